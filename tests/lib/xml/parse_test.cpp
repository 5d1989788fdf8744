/*
 * Checks the XML parser from single scans up to whole-element calls. get_tag returns false when it
 * has an item and true when input ends or an item does not fit, leaving the item in item_text and
 * its kind in item_is_tag. The parse_ calls for values start from the opening tag that get_tag has
 * just read and consume the rest of the element, so a read loop alternates between the two. Most
 * tests run tables of short texts through a fresh DOC.
 */
#include "lib/xml/parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "korvi/error_codes.h"
#include "tests/support/test_random.h"

using namespace korvi;

namespace {

// A parser over an in-memory text that outlives it.
struct DOC {
    // The reader works on this string's characters, so init_buf_read is given the member and not
    // the moved-from parameter, and text is declared first so that it is destroyed last.
    std::string text;
    MIOFILE mf;
    XML_PARSER xp;
    explicit DOC(std::string t) : text(std::move(t)), xp(&mf) { mf.init_buf_read(text.c_str()); }
};

// The items get_tag yields, as "T:name" or "X:text", with attributes after '|'.
std::vector<std::string> items(const std::string& text) {
    DOC d(text);
    std::vector<std::string> out;
    char attr[256];
    while (!d.xp.get_tag(attr, sizeof attr)) {
        std::string s = (d.xp.item_is_tag ? "T:" : "X:") + std::string(d.xp.item_text);
        // The attribute area is looked at for tags only; for a text item it says nothing about
        // that item.
        if (d.xp.item_is_tag && attr[0]) s += std::string("|") + attr;
        out.push_back(s);
    }
    return out;
}

using V = std::vector<std::string>;

TEST(XmlParser, ItemShapes) {
    struct CASE { const char* in; V want; };
    // A slash in a tag is moved to the end of the name, whether it stood before a blank, after the
    // attributes or inside a quoted value. Text is trimmed, CDATA contents too, and text with no
    // '<' after it yields no item.
    const CASE cases[] = {
        {"<name>", {"T:name"}},
        {"</name>", {"T:/name"}},
        {"<name/>", {"T:name/"}},
        {"<name />", {"T:name/"}},
        {"<name/ >", {"T:name/"}},
        {"<name a=\"1\" b=\"2\">", {"T:name|a=\"1\" b=\"2\""}},
        {"<name a=\"x/y\">", {"T:name/|a=\"xy\""}},
        {"<name a=\"1\"/>", {"T:name/|a=\"1\""}},
        {"<?xml version=\"1.0\"?>", {"T:?xml|version=\"1.0\"?"}},
        {"<a><!-- x -->  <b>", {"T:a", "T:b"}},
        {"<!-- <a> -- > --><c>", {"T:c"}},
        {"<![CDATA[ a<b ]]>", {"X:a<b"}},
        {"<![CDATA[x]>]]>", {"X:x]>"}},
        {"< ![CDATA[x]]>", {"T:|![CDATA[x]]"}},  // the marker counts only right after '<'
        {"<a>  12.5 \n</a>", {"T:a", "X:12.5", "T:/a"}},
        {"\t<a>x &amp; y</a>", {"T:a", "X:x &amp; y", "T:/a"}},  // no decoding here
        {"<a>\xC3\xA9</a>", {"T:a", "X:\xC3\xA9", "T:/a"}},
        {"", {}},
        {"   \n ", {}},
        {"<a", {}},
        {"text without end", {}},
        {"<!-- never closed", {}},
        {"<![CDATA[never closed", {}},
    };
    for (const CASE& c : cases) EXPECT_EQ(items(c.in), c.want) << c.in;
}

TEST(XmlParser, NulByteEndsInputForGood) {
    // 8 + 1 + 3 = 12 bytes with the NUL in the middle. A file is used because a C string in memory
    // would simply end there and could not show that <b> is held back.
    std::string text("<a>1</a>\0<b>", 12);
    char path[] = "/tmp/korvi_parse_nulXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w+");
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    int n = 0;
    while (!xp.get_tag()) n++;
    // The three items are the tag, its text and the closing tag.
    EXPECT_EQ(n, 3);
    // What follows the NUL is never read as if nothing were missing.
    EXPECT_TRUE(mf.nul_seen);
    EXPECT_TRUE(xp.get_tag());
    fclose(f);
    unlink(path);
}

TEST(XmlParser, CutsAndOverflows) {
    const std::string t300(300, 'x');
    {
        DOC d("<a>" + t300 + "</a>");
        ASSERT_FALSE(d.xp.get_tag());
        ASSERT_FALSE(d.xp.get_tag());
        // item_text keeps 246 characters of a longer text without reporting the cut, so long
        // values have to be fetched with parse_str or parse_string, as the next block does.
        EXPECT_EQ(std::string(d.xp.item_text), t300.substr(0, 246));
    }
    {
        DOC d("<a>" + t300 + "</a>");
        ASSERT_FALSE(d.xp.get_tag());
        char buf[512];
        ASSERT_TRUE(d.xp.parse_str("a", buf, sizeof buf));
        EXPECT_EQ(std::string(buf), t300);
    }
    {
        DOC d("<" + std::string(4096, 'n') + ">");
        EXPECT_TRUE(d.xp.get_tag());  // 4096 characters do not fit with the terminator
    }
    {
        DOC d("<" + std::string(4095, 'n') + ">");
        EXPECT_FALSE(d.xp.get_tag());
        EXPECT_EQ(strlen(d.xp.item_text), 246u);
    }
    {
        DOC d(std::string(5000, 'x') + "<a>");
        // Text in front of a tag is bound by the same limit as a tag name: 5000 characters end the
        // reading instead of being cut.
        EXPECT_TRUE(d.xp.get_tag());
    }
    {
        // Attributes beyond the caller's area are dropped silently.
        DOC d("<a " + std::string(100, 'q') + ">");
        char attr[8];
        ASSERT_FALSE(d.xp.get_tag(attr, sizeof attr));
        EXPECT_STREQ(attr, "qqqqqqq");
    }
}

TEST(XmlParser, ScanCapacities) {
    // SMALL buffers: text up to len - 1 characters, CDATA contents up to len - 12.
    struct CASE { std::string in; int len; int want; std::string buf; };
    // With length 4, "abc" and its terminator fit and a fourth character is an overflow that keeps
    // the first three. For CDATA, 16 - 12 = 4 characters fit, and a fifth gives SCAN_EOF. With
    // length 1 there is room for an empty name only.
    const CASE cases[] = {
        {"abc<", 4, SCAN_TEXT, "abc"},
        {"abcd<", 4, SCAN_OVERFLOW, "abc"},
        {"<abc>", 4, SCAN_TAG, "abc"},
        {"<abcd>", 4, SCAN_OVERFLOW, "abc"},
        {"<![CDATA[abcd]]>", 16, SCAN_CDATA, "abcd"},
        {"<![CDATA[abcde]]>", 16, SCAN_EOF, ""},
        {"x", 1, SCAN_OVERFLOW, ""},
        {"<>", 1, SCAN_TAG, ""},
    };
    for (const CASE& c : cases) {
        DOC d(c.in);
        // One extra byte behind the stated length serves as a guard and must still be '#' after
        // the scan.
        std::vector<char> buf(static_cast<size_t>(c.len) + 1, '#');
        EXPECT_EQ(d.xp.get_aux(buf.data(), c.len, nullptr, 0), c.want) << c.in;
        // After SCAN_EOF the buffer's contents are not specified here, so they are not compared.
        if (c.want != SCAN_EOF) {
            EXPECT_EQ(std::string(buf.data()), c.buf) << c.in;
        }
        EXPECT_EQ(buf[static_cast<size_t>(c.len)], '#') << c.in;  // nothing past the buffer
    }
}

// Runs one parse call on the first element of `text`; returns whether it matched and
// what item the parser stands on afterwards.
template <typename F>
bool on_first(const std::string& text, F f) {
    // The document dies with this call, so the callback must store results in variables of the
    // caller and keep no pointer into the parser.
    DOC d(text);
    if (d.xp.get_tag()) return false;
    return f(d.xp);
}

TEST(XmlParser, ParseInt) {
    struct CASE { const char* in; bool ok; int want; };
    // The base follows the prefix: 0x1F is 31 and 010 is octal 8. An empty element counts as 0 but
    // an empty CDATA section is refused. Trailing characters, a wrong closing tag and values
    // outside 32 bits also fail.
    const CASE cases[] = {
        {"<a>  42 </a>", true, 42},   {"<a>0x1F</a>", true, 31},
        {"<a>010</a>", true, 8},      {"<a>-7</a>", true, -7},
        {"<a>4x</a>", false, 0},      {"<a></a>", true, 0},
        {"<a>2147483648</a>", false, 0}, {"<a>-2147483648</a>", true, INT32_MIN},
        {"<a>1</b>", false, 0},       {"<a>1", false, 0},
        {"<a>1 2</a>", false, 0},     {"<b>1</b>", false, 0},
        {"<a><![CDATA[5]]></a>", true, 5}, {"<a><![CDATA[]]></a>", false, 0},
    };
    for (const CASE& c : cases) {
        // 99 is no expected result, so finding it afterwards proves that a failed parse did not
        // write to the variable.
        int x = 99;
        EXPECT_EQ(on_first(c.in, [&](XML_PARSER& xp) { return xp.parse_int("a", x); }), c.ok)
            << c.in;
        EXPECT_EQ(x, c.ok ? c.want : 99) << c.in;
    }
}

TEST(XmlParser, ParseOtherNumbers) {
    double d = -1;
    EXPECT_TRUE(on_first("<d>12.5</d>", [&](XML_PARSER& xp) { return xp.parse_double("d", d); }));
    EXPECT_EQ(d, 12.5);
    EXPECT_TRUE(on_first("<d>1e3</d>", [&](XML_PARSER& xp) { return xp.parse_double("d", d); }));
    EXPECT_EQ(d, 1000);
    d = -1;
    // Overflow and underflow are both refused, so a tiny value does not quietly become 0.
    EXPECT_FALSE(on_first("<d>1e999</d>", [&](XML_PARSER& xp) { return xp.parse_double("d", d); }));
    EXPECT_FALSE(on_first("<d>1e-999</d>", [&](XML_PARSER& xp) { return xp.parse_double("d", d); }));
    EXPECT_FALSE(on_first("<d>abc</d>", [&](XML_PARSER& xp) { return xp.parse_double("d", d); }));
    EXPECT_EQ(d, -1);

    unsigned long ul = 1;
    // The accepted range ends at 2^32 - 1 even where unsigned long has 64 bits.
    EXPECT_TRUE(on_first("<u>4294967295</u>", [&](XML_PARSER& xp) { return xp.parse_ulong("u", ul); }));
    EXPECT_EQ(ul, 4294967295UL);
    EXPECT_FALSE(on_first("<u>4294967296</u>", [&](XML_PARSER& xp) { return xp.parse_ulong("u", ul); }));
    EXPECT_EQ(ul, 4294967295UL);

    unsigned long long ull = 1;
    EXPECT_TRUE(on_first("<u>18446744073709551615</u>",
                         [&](XML_PARSER& xp) { return xp.parse_ulonglong("u", ull); }));
    EXPECT_EQ(ull, 18446744073709551615ULL);
    EXPECT_FALSE(on_first("<u>18446744073709551616</u>",
                          [&](XML_PARSER& xp) { return xp.parse_ulonglong("u", ull); }));
    EXPECT_TRUE(on_first("<u></u>", [&](XML_PARSER& xp) { return xp.parse_ulonglong("u", ull); }));
    EXPECT_EQ(ull, 0u);
}

TEST(XmlParser, ParseBool) {
    struct CASE { const char* in; bool ok; bool want; };
    // A number too large for 64 bits still counts as true, being nonzero. Unlike parse_int, an
    // empty element is no match.
    const CASE cases[] = {
        {"<flag/>", true, true},          {"<flag />", true, true},
        {"<flag>1</flag>", true, true},   {"<flag>0</flag>", true, false},
        {"<flag>yes</flag>", false, false}, {"<flag></flag>", false, false},
        {"<flag>99999999999999999999</flag>", true, true},
        {"<flag>1</other>", false, false}, {"<flags/>", false, false},
    };
    for (const CASE& c : cases) {
        // Both starting values are tried; with one alone, a call that wrote nothing could pass for
        // a correct result, or a failed call that wrote the same value for an untouched one.
        for (bool start : {false, true}) {
            bool b = start;
            EXPECT_EQ(on_first(c.in, [&](XML_PARSER& xp) { return xp.parse_bool("flag", b); }), c.ok)
                << c.in;
            EXPECT_EQ(b, c.ok ? c.want : start) << c.in;
        }
    }
}

TEST(XmlParser, ParseStrAndString) {
    struct CASE { const char* in; bool ok; const char* want; };
    // Entities are decoded in plain text but left alone in CDATA, and both are trimmed. A
    // self-closing tag gives an empty value, while a nested element makes the call fail.
    const CASE cases[] = {
        {"<s>  a &amp; b &lt;c&gt; </s>", true, "a & b <c>"},
        {"<s><![CDATA[ x&amp;<y> ]]></s>", true, "x&amp;<y>"},
        {"<s></s>", true, ""},
        {"<s/>", true, ""},
        {"<s />", true, ""},
        {"<s>a<b/></s>", false, nullptr},
        {"<s>a</t>", false, nullptr},
        {"<s>a", false, nullptr},
        {"<t>a</t>", false, nullptr},
    };
    for (const CASE& c : cases) {
        char buf[64] = "untouched";
        EXPECT_EQ(on_first(c.in, [&](XML_PARSER& xp) { return xp.parse_str("s", buf, sizeof buf); }),
                  c.ok) << c.in;
        // The buffer is compared on success only, since a failed parse_str may have written part
        // of the value. parse_string is held to more: its target must stay unchanged on failure.
        if (c.ok) {
            EXPECT_STREQ(buf, c.want) << c.in;
        }
        std::string s = "untouched";
        EXPECT_EQ(on_first(c.in, [&](XML_PARSER& xp) { return xp.parse_string("s", s); }), c.ok)
            << c.in;
        EXPECT_EQ(s, c.ok ? c.want : "untouched") << c.in;
    }
    // Too long for the caller's buffer: not a match, first len - 1 characters kept.
    char small[4];
    EXPECT_FALSE(on_first("<s>abcdef</s>",
                          [&](XML_PARSER& xp) { return xp.parse_str("s", small, sizeof small); }));
    EXPECT_STREQ(small, "abc");
    // parse_string takes values far beyond the get_tag cut.
    std::string big(200000, 'v'), got;
    EXPECT_TRUE(on_first("<s>" + big + "</s>", [&](XML_PARSER& xp) { return xp.parse_string("s", got); }));
    EXPECT_EQ(got, big);
}

TEST(XmlParser, FailedParseLeavesLoopReadable) {
    // The reading loop passes over what a failed parse call left behind.
    DOC d("<rec><n>4x</n><m>7</m></rec>");
    int n = 0, m = 0;
    bool closed = false;
    ASSERT_FALSE(d.xp.get_tag());
    while (!d.xp.get_tag()) {
        if (d.xp.match_tag("/rec")) { closed = true; break; }
        // A failed call may have consumed input already. The loop then tries the remaining names
        // and reads on, so "4x" costs the value of n but neither m nor the closing tag.
        if (d.xp.parse_int("n", n)) continue;
        if (d.xp.parse_int("m", m)) continue;
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(m, 7);
}

TEST(XmlParser, ParseStart) {
    struct CASE { const char* in; bool want; };
    // A declaration, comments and blanks may come before the expected tag, but text or another tag
    // may not. The byte-order mark is accepted once, complete, and as the very first bytes: half a
    // mark, a second one or one after a blank is refused.
    const CASE cases[] = {
        {"<?xml version=\"1.0\"?><job_desc>", true},
        {"<!-- c --><job_desc>", true},
        {"<?xml version=\"1.0\"?>\n<!-- c -->\n<job_desc>", true},
        {"  <job_desc a=\"1\">", true},
        {"<jobs>", false},
        {"text<job_desc>", false},
        {"<?xml version=\"1.0\"?>text", false},
        {"", false},
        // A UTF-8 byte-order mark opens a document; CRLF line ends are whitespace.
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<job_desc>\r\n", true},
        {"\xEF\xBB\xBF<job_desc>", true},
        {"\xEF\xBB<job_desc>", false},
        {"\xEF\xBB\xBF\xEF\xBB\xBF<job_desc>", false},
        {" \xEF\xBB\xBF<job_desc>", false},
    };
    for (const CASE& c : cases) {
        DOC d(c.in);
        EXPECT_EQ(d.xp.parse_start("job_desc"), c.want) << c.in;
    }
}

TEST(XmlParser, CopyElement) {
    struct CASE { const char* in; int rc; const char* want; };
    // Copying ends at the first closing tag with the element's own name, so a nested <e> ends the
    // copy early. The outer tag loses its attributes while inner tags keep theirs, blanks between
    // items go, and entities stay undecoded.
    const CASE cases[] = {
        {"<e>\n <x a=\"1\">&amp;</x>\n</e>tail", 0, "<e><x a=\"1\">&amp;</x></e>"},
        {"<e a=\"1\"/>", 0, "<e/>"},
        {"<e><e>1</e></e>", 0, "<e><e>1</e>"},
        {"<e>no end", ERR_XML_PARSE, nullptr},
        {"/e>", ERR_XML_PARSE, nullptr},
    };
    for (const CASE& c : cases) {
        // The case starting with '/' becomes "<a/e>", a tag with a slash inside its name part.
        DOC d(c.in[0] == '/' ? std::string("<a") + c.in : c.in);
        ASSERT_FALSE(d.xp.get_tag());
        std::string out;
        EXPECT_EQ(d.xp.copy_element(out), c.rc) << c.in;
        if (c.want) {
            EXPECT_EQ(out, c.want) << c.in;
        }
    }
    // Content of 1100 characters makes the copy fail, although parse_string takes far longer
    // values.
    DOC big("<e>" + std::string(1100, 'x') + "</e>");
    ASSERT_FALSE(big.xp.get_tag());
    std::string out;
    EXPECT_EQ(big.xp.copy_element(out), ERR_XML_PARSE);
}

TEST(XmlParser, SkipUnexpected) {
    struct CASE { const char* in; const char* next; };
    // Nested elements of the same name are counted, so the first </x> does not end the skip as it
    // would end copy_element. A closing tag inside a comment or CDATA and a stray </y> do not
    // count, and a self-closing tag has nothing to skip.
    const CASE cases[] = {
        {"<x><x>1</x><y/></x><after>", "after"},
        {"<x><!-- </x> --><![CDATA[</x>]]></x><after>", "after"},
        {"<x></y><z>text</z></x><after>", "after"},
        {"<x/><after>", "after"},
        {"<x><><y/></></x><after>", "after"},  // an empty name is an element like any other
        {"<x><long_name_of_an_element><x></x></long_name_of_an_element></x><after>", "after"},
        {"<x a=\"1\"><b>", nullptr},  // end of input ends the skip silently
    };
    for (const CASE& c : cases) {
        DOC d(c.in);
        ASSERT_FALSE(d.xp.get_tag());
        // The argument points into the parser's own item_text, which reading on overwrites, so the
        // skip cannot depend on that name staying there.
        d.xp.skip_unexpected(d.xp.item_text, false, "test");
        if (c.next) {
            ASSERT_FALSE(d.xp.get_tag()) << c.in;
            EXPECT_STREQ(d.xp.item_text, c.next) << c.in;
        } else {
            EXPECT_TRUE(d.xp.get_tag()) << c.in;
        }
    }
}

TEST(XmlParser, SkipUnexpectedDeepNesting) {
    // A skip that called itself for each level would need 100000 stack frames here; the depth has
    // to be tracked without recursion.
    const int depth = 100000;
    std::string text;
    for (int i = 0; i < depth; i++) text += "<d>";
    for (int i = 0; i < depth; i++) text += "</d>";
    text += "<after>";
    DOC d(text);
    ASSERT_FALSE(d.xp.get_tag());
    d.xp.skip_unexpected("d", false, "test");
    ASSERT_FALSE(d.xp.get_tag());
    EXPECT_STREQ(d.xp.item_text, "after");
}

// Once the stop word is set every read ends, a skip in the middle too.
TEST(XmlParser, StopFlagEndsEveryRead) {
    // This type can be set from a signal handler and read by the parser without tearing.
    volatile sig_atomic_t stop = 0;
    set_parse_stop_flag(&stop);
    // The comment of 200000 dashes makes one long scan within the skip, so there is much to read
    // between two tags.
    const std::string deep = "<x><!--" + std::string(200000, '-') + "--><y>1</y></x><after>";
    {
        DOC d(deep);
        ASSERT_FALSE(d.xp.get_tag());
        d.xp.skip_unexpected("x", false, "test");
        ASSERT_FALSE(d.xp.get_tag());  // not stopped: the skip runs through
        EXPECT_STREQ(d.xp.item_text, "after");
    }
    {
        DOC d(deep);
        ASSERT_FALSE(d.xp.get_tag());
        stop = 1;
        d.xp.skip_unexpected("x", false, "test");
        // The stop shows up as an ordinary end of input, so loops over get_tag finish without a
        // check of their own.
        EXPECT_TRUE(d.xp.get_tag());
        EXPECT_NE(std::string(d.mf.read_buf).find("<after>"), std::string::npos);  // left unread
    }
    // The flag is shared by all parsers and points to a local variable here. Left set, it would
    // dangle after this test and disturb the ones that follow.
    set_parse_stop_flag(nullptr);
}

TEST(XmlParser, SkipUnexpectedVerboseMessage) {
    DOC d("<odd>1</odd>");
    ASSERT_FALSE(d.xp.get_tag());
    testing::internal::CaptureStderr();
    d.xp.skip_unexpected("odd", true, "GLOBAL_PREFS::parse_day");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized XML tag '<odd>' in GLOBAL_PREFS::parse_day; skipping\n");
    // The skip took the closing tag along, so nothing is left to read.
    EXPECT_TRUE(d.xp.get_tag());
}

}  // namespace

namespace {

// Hostile input: random bytes drawn mostly from markup characters, through every parse call
// with tight buffers. Under the sanitizers any read or write past a buffer fails the run.
TEST(XmlParser, RandomInputStaysInBounds) {
    const std::string alphabet = "<>/!-[]CDAT ?x=\"a&;#\n\t\x80\xFF";
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    TEST_RANDOM random(12345);
    for (int round = 0; round < 2000; round++) {
        const std::string text = random.text(alphabet, 599, 10);
        DOC d(text);
        // Sizes this small make cuts and overflows frequent even in short texts.
        char attr[5], small[7];
        int i;
        double x;
        bool b;
        unsigned long long u;
        std::string s;
        int guard = 0;
        // The guard ends a round after 1000 items, so a parser that stopped advancing would not
        // hang the test.
        while (!d.xp.get_tag(attr, sizeof attr) && guard++ < 1000) {
            // The first call that matches ends the chain; the others run only after failures, and
            // so also from the positions that failed calls leave behind.
            if (d.xp.parse_int("x", i) || d.xp.parse_double("a", x) || d.xp.parse_bool("x", b) ||
                d.xp.parse_ulonglong("a", u) || d.xp.parse_str("x", small, sizeof small) ||
                d.xp.parse_string("a", s)) {
                continue;
            }
            // Copying and skipping at random moments mixes the calls in orders that the tables
            // above do not cover.
            if (random.next() % 4 == 0) d.xp.copy_element(s);
            if (random.next() % 4 == 0) d.xp.skip_unexpected(d.xp.item_text, false, "fuzz");
        }
        // parse_start expects the beginning of a document, so it gets a fresh parser over the same
        // text.
        DOC again(text);
        again.xp.parse_start("x");
    }
}

}  // namespace
