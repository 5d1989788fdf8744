/*
 * Feeds literal inputs to the XML text helpers and checks both the return value and the output
 * they leave behind. Outputs are often seeded with a known value first, so a failed call that
 * changes its output, or a write past the given length, shows up. Tests on a MIOFILE or stdio
 * stream read on after the call to pin down where the helper left the position. The last test
 * sends random text through many of the same helpers with tiny lengths and checks no results, so
 * it can fail only by crashing or through a memory checker.
 */
#include "lib/xml/xml_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvi/error_codes.h"
#include "tests/support/test_random.h"

using namespace korvi;

namespace {

// A stdio stream holding `text`, positioned at its start.
FILE* stream_of(const std::string& text) {
    // The file is removed when it is closed, so each test owns the returned stream and must end
    // with fclose.
    FILE* f = tmpfile();
    // Writing by size keeps embedded NUL bytes, which the dup_element test needs.
    fwrite(text.data(), 1, text.size(), f);
    // An update stream needs a reposition between writing and reading; this also flushes the text.
    rewind(f);
    return f;
}

TEST(XmlText, SearchingNumbers) {
    int i = 5;
    // Blanks before the number are skipped and the 0x prefix selects base 16, so 0x10 gives 16.
    EXPECT_TRUE(parse_int("<a> 0x10</a>", "<a>", i));
    EXPECT_EQ(i, 16);
    // The tag may stand anywhere in the text and no matching end tag is required.
    EXPECT_TRUE(parse_int("x<a>-3<b>", "<a>", i));
    EXPECT_EQ(i, -3);
    // Seeded again so that the last check proves none of the three failures touched it.
    i = 5;
    EXPECT_FALSE(parse_int("<a>abc</a>", "<a>", i));
    // This value is beyond a 32-bit int and must be refused, not clamped or wrapped.
    EXPECT_FALSE(parse_int("<a>99999999999</a>", "<a>", i));
    EXPECT_FALSE(parse_int("<b>1</b>", "<a>", i));
    EXPECT_EQ(i, 5);
    double d = 1;
    EXPECT_TRUE(parse_double("<wss>2.5e3</wss>", "<wss>", d));
    // 2500 is exact in binary floating point, so plain equality is enough.
    EXPECT_EQ(d, 2500);
    d = 1;
    // strtod would accept inf and nan as numbers, and 1e999 overflows a double; all must be
    // refused like the empty element.
    for (const char* bad : {"<wss>inf</wss>", "<wss>nan</wss>", "<wss>1e999</wss>", "<wss></wss>"})
        EXPECT_FALSE(parse_double(bad, "<wss>", d)) << bad;
    EXPECT_EQ(d, 1);
    EXPECT_TRUE(match_tag("<heartbeat/>", "<heartbeat/>"));
    EXPECT_FALSE(match_tag("<heartbeat/>", "<quit/>"));
}

TEST(XmlText, SearchingBool) {
    // ok is the expected return value; want is the value stored, and counts only when ok is true.
    struct CASE { const char* buf; bool ok; bool want; };
    const CASE cases[] = {
        {"<suspend_network/>", true, true},
        {"<suspend_network />", true, true},
        {"<suspend_network>0</suspend_network>", true, false},
        {"<suspend_network>2</suspend_network>", true, true},
        {"<suspend_network>abc", false, false},
        {"no such element", false, false},
        {"suspend_network alone", false, false},
    };
    for (const CASE& c : cases) {
        // Both starting values are tried because a single one could equal the expected result by
        // chance. On failure b must still hold whichever value it started with.
        for (bool start : {false, true}) {
            bool b = start;
            EXPECT_EQ(parse_bool(c.buf, "suspend_network", b), c.ok) << c.buf;
            EXPECT_EQ(b, c.ok ? c.want : start) << c.buf;
        }
    }
}

TEST(XmlText, SearchingStrAndAttr) {
    char out[256];
    // The surrounding blanks are stripped and the ampersand entity is decoded.
    EXPECT_TRUE(parse_str("<soft_link>  ../../projects/x/f&amp;g  </soft_link>", "<soft_link>", out,
                          sizeof out));
    EXPECT_STREQ(out, "../../projects/x/f&g");
    char small[6];
    // Five characters fit beside the NUL: two blanks and abc. Stripping then leaves three
    // characters, and the freed room is not refilled from the source.
    EXPECT_TRUE(parse_str("<a>  abcdefgh</a>", "<a>", small, sizeof small));
    EXPECT_STREQ(small, "abc");  // cut to 5 before stripping
    // A sentinel for the next three calls: a missing end or start tag must leave the output alone.
    strcpy(out, "keep");
    EXPECT_FALSE(parse_str("<a>no end", "<a>", out, sizeof out));
    EXPECT_FALSE(parse_str("<a", "<a", out, sizeof out));
    EXPECT_FALSE(parse_str("<b>x</b>", "<a>", out, sizeof out));
    EXPECT_STREQ(out, "keep");
    std::string s;
    // The std::string form is bounded as well: 2000 characters come back as 1023.
    EXPECT_TRUE(parse_str(("<a>" + std::string(2000, 'q') + "</a>").c_str(), "<a>", s));
    EXPECT_EQ(s, std::string(1023, 'q'));

    struct CASE { const char* buf; const char* name; int len; const char* want; };
    const CASE cases[] = {
        {"<venue name=\"home\">", "name", 256, "home"},
        {"<x myname=\"a\" name=\"b\">", "name", 256, "a"},  // substring search
        {"<x name='a'>", "name", 256, ""},
        {"<x name=\"open>", "name", 256, ""},
        {"<x>", "name", 256, ""},
        {"<x name=\"abcdef\">", "name", 4, "abc"},
    };
    for (const CASE& c : cases) {
        // Unlike parse_str, parse_attr clears its output when it finds no properly quoted value,
        // so stale must not survive in any row. A length of 4 leaves three characters and the NUL.
        char a[256] = "stale";
        parse_attr(c.buf, c.name, a, c.len);
        EXPECT_STREQ(a, c.want) << c.buf;
    }
}

TEST(XmlText, Escape) {
    char out[64];
    // Tab and the byte 0xE9 become decimal references, 9 and 233.
    xml_escape("a<b&c\t\xE9", out, sizeof out);
    EXPECT_STREQ(out, "a&lt;b&amp;c&#9;&#233;");
    // Control byte 1 is dropped, newline and carriage return become references, and the
    // greater-than sign and both quotes pass unchanged.
    xml_escape("x\x01y\n\r>\"'", out, sizeof out);
    EXPECT_STREQ(out, "xy&#10;&#13;>\"'");
    // This variant changes only bytes above 127 and works byte by byte, so one two-byte UTF-8
    // character becomes two references. Markup characters and control byte 1 stay.
    non_ascii_escape("a<&\x01\xC3\xA9", out, sizeof out);
    EXPECT_STREQ(out, "a<&\x01&#195;&#169;");

    char buf[32];
    memset(buf, '#', sizeof buf);
    // Nine letters and the NUL take 10 of the 16 bytes: copying stops early and keeps room in
    // reserve for an escape, even though plain letters would still fit.
    xml_escape("abcdefghijklmnopqrst", buf, 16);
    EXPECT_STREQ(buf, "abcdefghi");
    // Never more than len - 2 characters, whatever the bytes.
    memset(buf, '#', sizeof buf);
    // Each 0xFF takes six characters. Two make 12, within the limit of 14; a third would reach 18.
    xml_escape("\xFF\xFF\xFF\xFF\xFF\xFF", buf, 16);
    EXPECT_STREQ(buf, "&#255;&#255;");
    // The filler just behind the given length shows that nothing was written there.
    EXPECT_EQ(buf[16], '#');
    // Below 8 bytes nothing is written past the buffer: an escape goes in only if it fits.
    struct SMALL { const char* in; int len; const char* want; };
    // The reference for 0xE9 needs six characters and a NUL, so 7 bytes hold it and 6 give an
    // empty string. With 6 bytes the ampersand entity fills the buffer and the x is lost.
    const SMALL smalls[] = {
        {"\xE9", 7, "&#233;"}, {"\xE9", 6, ""}, {"&x", 6, "&amp;"},
        {"abc", 3, "a"},       {"abc", 1, ""},
    };
    for (const SMALL& c : smalls) {
        memset(buf, '#', sizeof buf);
        xml_escape(c.in, buf, c.len);
        EXPECT_STREQ(buf, c.want) << c.in << " " << c.len;
        EXPECT_EQ(buf[c.len], '#');
    }
    memset(buf, '#', sizeof buf);
    // With length 0 not even a terminating NUL may be written.
    xml_escape("abc", buf, 0);
    EXPECT_EQ(buf[0], '#');
}

TEST(XmlText, Unescape) {
    struct CASE { const char* in; const char* want; };
    // References wrap to one byte: 321 - 256 is 65, the letter A, and hexadecimal 141 is also 321.
    // Likewise -191 + 256 is 65. In the row with a blank after 65, the A is written and everything
    // up to the semicolon is dropped, so the b disappears.
    const CASE cases[] = {
        {"&lt;a&gt; &quot;x&quot; &apos; &amp;amp; &#65;&#66;", "<a> \"x\" ' &amp; AB"},
        {"&copy; & &am", "&copy; & &am"},
        {"&#233;", "\xE9"},
        {"&#321;x", "Ax"},         // modulo 256
        {"a&#65 b; c", "aA c"},     // resumes after the next ';' anywhere
        {"a&#65b", "aAb"},          // no ';' at all: after the digits
        {"a&#0;b", "a"},            // byte 0 ends the text
        {"a&#256;b", "a"},
        {"a&#;b", "a"},
        {"&#x41;&#X62;&#x3c;", "Ab<"},  // hexadecimal references are decoded
        {"&#x141;", "A"},
        {"&#x0;z", ""},
        {"&#xg;", "&#xg;"},         // no hexadecimal digit: not a reference
        {"&#-191;", "A"},           // atoi's sign, taken as a char takes it
        {"", ""},
    };
    for (const CASE& c : cases) {
        std::string buf = c.in;
        // The pointer form edits in place and needs a writable copy. For the empty row, the
        // address is that of the string's own NUL.
        xml_unescape(&buf[0]);
        EXPECT_STREQ(buf.c_str(), c.want) << c.in;
        std::string s = c.in;
        xml_unescape(s);
        // Comparing whole strings also checks the size, so a reference to byte 0 must shorten the
        // string and not merely place a NUL in it.
        EXPECT_EQ(s, c.want) << c.in;
    }
    // Escaping then unescaping gives the bytes back (control bytes other than tab, newline,
    // carriage return are dropped by the escape).
    std::string all;
    // Starts at 1 because a NUL would end the C string given to xml_escape.
    for (int b = 1; b < 256; b++)
        if (b >= 0x20 || b == 9 || b == 10 || b == 13) all += static_cast<char>(b);
    // The 227 bytes grow to at most six characters each, 1362 in all, so nothing is cut and the
    // round trip can be exact.
    char esc[4096];
    xml_escape(all.c_str(), esc, sizeof esc);
    std::string back = esc;
    xml_unescape(back);
    EXPECT_EQ(back, all);
}

TEST(XmlText, CopyElementContentsMiofile) {
    const char* text = "line one\n  two</e> dropped\nafter\n";
    MIOFILE in;
    in.init_buf_read(text);
    std::string out = "old";
    // The line holding the end tag is discarded whole, including the text before the tag. The old
    // contents of out are replaced, not extended.
    EXPECT_EQ(copy_element_contents(in, "</e>", out), 0);
    EXPECT_EQ(out, "line one\n");
    char rest[16];
    // Reading on gives the following line, so the rest of the end tag's line was consumed.
    ASSERT_NE(in.fgets(rest, sizeof rest), nullptr);
    EXPECT_STREQ(rest, "after\n");

    in.init_buf_read("a\nb\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_element_contents(in, "</e>", out), ERR_XML_PARSE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "copy_element_contents(): no end tag\n");

    // Buffer form: the text stays within len - 2; a line that does not fit ends it.
    char buf[9];
    in.init_buf_read("abc\nde\n</e>\n");
    EXPECT_EQ(copy_element_contents(in, "</e>", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abc\nde\n");
    in.init_buf_read("abc\ndefg\n</e>\n");
    EXPECT_EQ(copy_element_contents(in, "</e>", buf, sizeof buf), ERR_XML_PARSE);
    EXPECT_STREQ(buf, "abc\n");
    in.init_buf_read("abc\n");
    EXPECT_EQ(copy_element_contents(in, "</e>", buf, sizeof buf), ERR_XML_PARSE);
}

TEST(XmlText, CopyElementContentsFile) {
    // On a stdio stream this form stops right after the tag and keeps the text before it on the
    // same line, unlike the MIOFILE form.
    FILE* f = stream_of("x <y/></e>rest");
    std::string out;
    EXPECT_EQ(copy_element_contents(f, "</e>", out), 0);
    EXPECT_EQ(out, "x <y/>");
    EXPECT_EQ(fgetc(f), 'r');  // nothing after the end tag is consumed
    fclose(f);
    f = stream_of("no end");
    EXPECT_EQ(copy_element_contents(f, "</e>", out), ERR_XML_PARSE);
    fclose(f);

    char buf[8];
    f = stream_of("ab\ntoo long line\ncd\n</e>\nafter\n");
    // An overlong line makes the call fail, yet reading goes on through the end tag's line, so the
    // stream is left at a usable place, as the next read confirms.
    EXPECT_EQ(copy_element_contents(f, "</e>", buf, sizeof buf), ERR_XML_PARSE);
    EXPECT_STREQ(buf, "ab\ncd\n");  // the long line skipped, later lines kept
    char rest[16];
    ASSERT_NE(fgets(rest, sizeof rest, f), nullptr);
    EXPECT_STREQ(rest, "after\n");
    fclose(f);
    f = stream_of("ab\n</e>\n");
    EXPECT_EQ(copy_element_contents(f, "</e>", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "ab\n");
    fclose(f);
}

TEST(XmlText, DupElementAndStrcatdup) {
    FILE* f = stream_of("  <a>1</a>\nx</project_preferences> y\nnext\n");
    char* out = nullptr;
    // The opening tag is not in the stream; dup_element writes it itself. The line with the end
    // tag is replaced by a plain end tag, losing the x and y around it.
    ASSERT_EQ(dup_element(f, "project_preferences", &out), 0);
    EXPECT_STREQ(out, "<project_preferences>\n  <a>1</a>\n</project_preferences>\n");
    // The result is on the C heap and belongs to the caller, so free must release it.
    free(out);
    fclose(f);
    f = stream_of("<a>1</a>\n");
    out = nullptr;
    EXPECT_EQ(dup_element(f, "project_preferences", &out), ERR_XML_PARSE);
    EXPECT_EQ(out, nullptr);
    fclose(f);
    // Lines are taken whole, however long; a NUL in one is a fault, not a line cut short.
    const std::string long_line(10000, 'p');
    f = stream_of(long_line + "\n</project_preferences>\n");
    ASSERT_EQ(dup_element(f, "project_preferences", &out), 0);
    EXPECT_EQ(std::string(out),
              "<project_preferences>\n" + long_line + "\n</project_preferences>\n");
    free(out);
    fclose(f);
    // The old pointer was just freed; clearing it lets the later check prove that failure stores
    // nothing.
    out = nullptr;
    // The explicit count carries the NUL, where a plain C string would end: 10 bytes for the first
    // line and 23 for the second.
    f = stream_of(std::string("<a>1\0</a>\n</project_preferences>\n", 33));
    EXPECT_EQ(dup_element(f, "project_preferences", &out), ERR_XML_PARSE);
    EXPECT_EQ(out, nullptr);
    fclose(f);

    char* p = nullptr;
    char s1[] = "ab", s2[] = "cd";
    // A null pointer counts as empty text. Each call may move the buffer and updates p, so only
    // the final p is freed.
    EXPECT_EQ(strcatdup(p, s1), 0);
    EXPECT_EQ(strcatdup(p, s2), 0);
    EXPECT_STREQ(p, "abcd");
    free(p);
}

TEST(XmlText, SkipUnrecognized) {
    // rc is the expected return value; next is the line that must be read after skipping, or null
    // where the position is not checked.
    struct CASE { const char* line; const char* rest; int rc; const char* next; };
    const CASE cases[] = {
        {"no tag", "", ERR_XML_PARSE, nullptr},
        {"<x>1</x>", "after\n", 0, "after\n"},
        {"<x/>", "after\n", 0, "after\n"},
        {"<x", "after\n", ERR_XML_PARSE, nullptr},
        {"<x>", "a\n</x>\nafter\n", 0, "after\n"},
        {"<x>", "a\n", ERR_XML_PARSE, nullptr},
        {"<x a=\"1\">", "</x>\n", ERR_XML_PARSE, nullptr},  // attributes join the end tag
    };
    for (const CASE& c : cases) {
        char line[64];
        strcpy(line, c.line);
        MIOFILE in;
        in.init_buf_read(c.rest);
        EXPECT_EQ(skip_unrecognized(line, in), c.rc) << c.line;
        if (c.next) {
            char buf[64];
            ASSERT_NE(in.fgets(buf, sizeof buf), nullptr) << c.line;
            EXPECT_STREQ(buf, c.next) << c.line;
        }
    }
}

TEST(XmlText, InPlaceEdits) {
    char buf[128] = "a<x>1</x>b<x>2</x>";
    // Only the first matching pair goes, with its contents. If either tag is missing, the text
    // stays as it was.
    EXPECT_TRUE(remove_element(buf, "<x>", "</x>"));
    EXPECT_STREQ(buf, "ab<x>2</x>");
    EXPECT_FALSE(remove_element(buf, "<y>", "</y>"));
    EXPECT_FALSE(remove_element(buf, "<x>", "</z>"));
    EXPECT_STREQ(buf, "ab<x>2</x>");

    // The replacement is five characters longer, so the tail moves right. No size is passed; the
    // caller must supply the room.
    EXPECT_TRUE(str_replace(buf, "<x>", "<longer>"));
    EXPECT_STREQ(buf, "ab<longer>2</x>");
    EXPECT_TRUE(str_replace(buf, "<longer>2", ""));
    EXPECT_STREQ(buf, "ab</x>");
    EXPECT_FALSE(str_replace(buf, "zz", "y"));

    strcpy(buf, "<p><q>old</q></p>");
    replace_element_contents(buf, "<q>", "</q>", "new text");
    EXPECT_STREQ(buf, "<p><q>new text</q></p>");
    // This function gives no result to test, so the unchanged text is the only sign that a missing
    // start or end tag was handled.
    replace_element_contents(buf, "<r>", "</r>", "x");
    replace_element_contents(buf, "<q>", "</r>", "x");
    EXPECT_STREQ(buf, "<p><q>new text</q></p>");

    // The carried tail is bounded: 4095 characters survive, nothing is written beyond.
    std::string big = "K" + std::string(6000, 't');
    // Sixteen spare bytes let the text grow within the allocation.
    std::vector<char> area(big.size() + 16, '#');
    memcpy(area.data(), big.c_str(), big.size() + 1);
    EXPECT_TRUE(str_replace(area.data(), "K", "LL"));
    EXPECT_EQ(strlen(area.data()), 2u + 4095u);
    EXPECT_EQ(std::string(area.data(), 2), "LL");
    big = "<q>x</q>" + std::string(6000, 't');
    area.assign(big.size() + 16, '#');
    memcpy(area.data(), big.c_str(), big.size() + 1);
    replace_element_contents(area.data(), "<q>", "</q>", "yy");
    // The carried tail begins at the end tag, so its four characters count towards the 4095.
    EXPECT_EQ(strlen(area.data()), 3u + 2u + 4095u);
    EXPECT_EQ(std::string(area.data(), 9), "<q>yy</q>");
}

TEST(XmlText, ExtractVenue) {
    const char* prefs = "<a>1</a><venue name=\"home\"><a>2</a></venue><b>3</b>";
    char out[64];
    extract_venue(prefs, "home", out, sizeof out);
    EXPECT_STREQ(out, "<a>2</a>");
    // With no such venue, the result is the general text with the venue elements cut out.
    extract_venue(prefs, "work", out, sizeof out);
    EXPECT_STREQ(out, "<a>1</a><b>3</b>");
    // A venue that is never closed swallows everything after its opening tag.
    extract_venue("<a>1</a><venue name=\"x\"><a>2</a>", "work", out, sizeof out);
    EXPECT_STREQ(out, "<a>1</a>");
    char small[6];
    // Both paths keep five characters and a NUL, even if that splits a tag.
    extract_venue(prefs, "work", small, sizeof small);
    EXPECT_STREQ(small, "<a>1<");
    extract_venue(prefs, "home", small, sizeof small);
    EXPECT_STREQ(small, "<a>2<");
}

TEST(XmlText, CopyStreamAndSgets) {
    std::string data(5000, 'd');
    FILE* in = stream_of(data);
    FILE* out = tmpfile();
    EXPECT_EQ(copy_stream(in, out), 0);
    EXPECT_EQ(ftell(out), 5000);
    fclose(out);
    // The first copy left the input at its end.
    rewind(in);
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Writes to this device fail for lack of space. Without buffering the failure reaches the
    // write itself instead of waiting for a flush.
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(copy_stream(in, full), ERR_FWRITE);
    fclose(full);
    fclose(in);

    char text[] = "x\nlonger line\ny";
    char* cursor = text;
    char buf[5];
    EXPECT_STREQ(sgets(buf, sizeof buf, cursor), "x");
    // Four characters fit, and the rest of that line is skipped. The final y has no newline, so
    // the next call returns null and leaves the cursor on it.
    EXPECT_STREQ(sgets(buf, sizeof buf, cursor), "long");
    EXPECT_EQ(sgets(buf, sizeof buf, cursor), nullptr);
    EXPECT_STREQ(cursor, "y");
    EXPECT_STREQ(text, "x\nlonger line\ny");
}

}  // namespace

namespace {

TEST(XmlText, RandomInputStaysInBounds) {
    const std::string alphabet = "<>/&;#x0123456789amplt\"venue name=\"</venue>\n\x80";
    TEST_RANDOM random(777);
    for (int round = 0; round < 2000; round++) {
        std::string text = random.text(alphabet, 299);
        char out[9];
        // The length is at most 9, the real size of out, and can be 0.
        int len = static_cast<int>(random.next() % 10);
        parse_str(text.c_str(), "<a>", out, len);
        parse_attr(text.c_str(), "name", out, len);
        xml_escape(text.c_str(), out, len);
        non_ascii_escape(text.c_str(), out, len);
        extract_venue(text.c_str(), "v", out, len);
        std::string s = text;
        xml_unescape(s);
        // A vector of exactly the text and its NUL lets a memory checker notice a step past the
        // end.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        xml_unescape(buf.data());
        char* cursor = &text[0];
        while (sgets(out, len, cursor)) {
        }
        bool b;
        int i;
        double d;
        parse_bool(text.c_str(), "a", b);
        parse_int(text.c_str(), "<a>", i);
        parse_double(text.c_str(), "<a>", d);
    }
}

}  // namespace
