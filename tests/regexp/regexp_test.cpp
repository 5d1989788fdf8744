/*
 * Runs a regular expression library through tables of patterns, texts and expected codes, offsets
 * and messages. re_comp_w turns a pattern into a heap object, re_exec_w runs it and fills regmatch
 * slots, and the substitution functions expand a template from those slots. Some tests look inside
 * the compiled object, at its program bytes and the search hints derived from them. Failures also
 * print to stderr, so tests that provoke them capture it before the call. The last tests cover
 * nesting depth, sharing between threads and random patterns.
 */
#include "regexp/regexp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lets unique_ptr release an expression through re_free. unique_ptr skips the deleter for null, so
// a failed compile needs no special handling.
struct FREER {
    void operator()(tag_regexp* r) const { re_free(r); }
};
using REGEXP = std::unique_ptr<tag_regexp, FREER>;

// A failed compile is recorded here, but the function still returns, with a null pointer. Tests
// that must not go on check the pointer themselves.
REGEXP compile(const std::string& pattern) {
    tag_regexp* r = nullptr;
    int rv = re_comp_w(&r, pattern.c_str());
    EXPECT_EQ(rv, 0) << "pattern " << pattern;
    return REGEXP(r);
}

// Reads the program as unsigned bytes, because a value such as the marker 156 would be negative in
// a signed char. The caller must keep n within the program, as no size is checked.
std::vector<unsigned char> program_bytes(const tag_regexp* r, size_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(r->program);
    return std::vector<unsigned char>(p, p + n);
}

TEST(Regexp, MatchTable) {
    // result is the return value of re_exec_w. begin and end are byte offsets of the whole match,
    // with end one past the last byte, or -1 when there is none.
    struct CASE {
        const char* pattern;
        const char* text;
        int result;
        int begin, end;
    };
    // The leftmost start wins, then the first alternative that lets the rest succeed, not the
    // longest one. In the row (a|ab)(c|bcd) on abcd, a matches, c fails at b, and bcd completes 0
    // to 4. Repetition is greedy but gives back: [0-9]+0 on 1000 first takes four digits, then
    // returns one for the final 0. A caret is an anchor even in mid-pattern, and [a-c-e] chains
    // two ranges through c.
    const CASE cases[] = {
        // anchors, any, literals
        {"^out.*\\.dat$", "out_1.dat", 1, 0, 9},
        {"^out.*\\.dat$", "xout.dat", 0, -1, -1},
        {"^out.*\\.dat$", "out.data", 0, -1, -1},
        {"abc", "xxabcx", 1, 2, 5},
        {"ABC", "abc", 0, -1, -1},
        {"", "abc", 1, 0, 0},
        {"x*", "", 1, 0, 0},
        {"$", "abc", 1, 3, 3},
        {"^", "abc", 1, 0, 0},
        {"a^b", "a^b", 0, -1, -1},
        {"a$", "aa", 1, 1, 2},
        {".", "", 0, -1, -1},
        {"a.c", "a\nc", 1, 0, 3},
        {".*", "abc", 1, 0, 3},
        {"\\.log$", "run.1.log", 1, 5, 9},
        {"\\.log$", "run.log.1", 0, -1, -1},
        // sets and ranges
        {"[]a]+", "x]a]y", 1, 1, 4},
        {"[a-]+", "b-a-c", 1, 1, 4},
        {"[a-c-e]+", "xabcdef", 1, 1, 6},
        {"[^a-c]+", "abcxyz", 1, 3, 6},
        {"[^]a]", "]ab", 1, 2, 3},
        {"[^-]", "-x", 1, 1, 2},
        {"[\\d]+", "a\\dd", 1, 1, 4},
        {"[a-a]", "ba", 1, 1, 2},
        {"[\x80-\xff]+", "a\xc3\xa9z", 1, 1, 3},
        {"[0-9]+0", "1000", 1, 0, 4},
        // classes and negated classes
        {"\\d+", "ab123", 1, 2, 5},
        {"\\D+", "ab123", 1, 0, 2},
        {"\\w", "-_", 1, 1, 2},
        {"\\W+", "ab--c", 1, 2, 4},
        {"\\s", "a\tb", 1, 1, 2},
        {"\\u\\l", "abCd", 1, 2, 4},
        {"\\x+", "zzBeEf9g", 1, 2, 7},
        {"\\n+", "ab.,;c", 1, 2, 5},
        {"\\c", "a\x01", 1, 1, 2},
        {"\\b+", "a \t b", 1, 1, 4},
        {"\\g+", " ab ", 1, 1, 3},
        {"\\p+", "\x01 a\x02", 1, 1, 3},
        {"\\m+", "..a1..", 1, 2, 4},
        {"\\a+", "12ab3", 1, 2, 4},
        {"\\a", "\xc3\xa9", 0, -1, -1},   // bytes above 127 belong to no class
        {"\\A", "\xc3\xa9", 1, 0, 1},
        // word boundaries
        {"\\<foo", "a foo", 1, 2, 5},
        {"\\<foo", "afoo", 0, -1, -1},
        {"\\<", "  x", 1, 2, 2},
        {"o\\>", "foo bar", 1, 2, 3},
        {"\\>", "abc", 1, 3, 3},
        {"\\>", " ab", 1, 0, 0},  // looks only at the next character
        // escapes
        {"\\.", "a.b", 1, 1, 2},
        {"\\t", "tab", 1, 0, 1},
        {"\\\\", "a\\b", 1, 1, 2},
        {"\\*+", "a**", 1, 1, 3},
        // greedy repetition and alternation order
        {"a|ab", "abc", 1, 0, 1},
        {"ab|a", "abc", 1, 0, 2},
        {"a*b", "aaab", 1, 0, 4},
        {"a*ab", "aaab", 1, 0, 4},
        {"a+", "baaa", 1, 1, 4},
        {"ab?c", "ac", 1, 0, 2},
        {"ab?c", "abc", 1, 0, 3},
        {"(a|b)*c", "xabac", 1, 1, 5},
        {"(a|b)*c", "xabab", 0, -1, -1},
        {"(ab)+", "ababx", 1, 0, 4},
        {"(a|ab)c", "abc", 1, 0, 3},
        {"(a|ab)(c|bcd)", "abcd", 1, 0, 4},
        {"x(y|)z", "xz", 1, 0, 2},
        {"(x?)y", "y", 1, 0, 1},
        // attempts skipped by the first-byte map, and failures remembered across attempts
        {"\\<ab|b", "xab", 1, 2, 3},
        {"(^a|b)c", "bc", 1, 0, 2},
        {"x*$", "ab", 1, 2, 2},
        {"a?$", "ba", 1, 1, 2},
        {"(a|b)*c", "baobab_1.cfg", 1, 9, 10},
        {"(a|b)*c", "aab", 0, -1, -1},
        {"[^a]+b|x", "aab", 0, -1, -1},
        {"\\W*y", "ab-y", 1, 2, 4},
        {"^result_[0-9]+\\.dat$", "result_0042.dat", 1, 0, 15},
        {"^result_[0-9]+\\.dat$", "result_.dat", 0, -1, -1},
        {"^result_[0-9]+\\.dat$", "result_12.dat.bak", 0, -1, -1},
    };
    for (const CASE& c : cases) {
        REGEXP r = compile(c.pattern);
        ASSERT_TRUE(r) << c.pattern;
        // 7 is not an expected offset in slot 1, so a write beyond nmatch would be visible there.
        regmatch m[2] = {{7, 7}, {7, 7}};
        EXPECT_EQ(re_exec_w(r.get(), c.text, 1, m), c.result) << c.pattern << " on " << c.text;
        EXPECT_EQ(m[0].begin, c.begin) << c.pattern << " on " << c.text;
        EXPECT_EQ(m[0].end, c.end) << c.pattern << " on " << c.text;
        EXPECT_EQ(m[1].begin, 7) << "slot past nmatch written";
        // With no slots wanted the array may be null, and the answer must be the same.
        EXPECT_EQ(re_exec_w(r.get(), c.text, 0, nullptr), c.result) << c.pattern;
    }
}

TEST(Regexp, GroupSlots) {
    // slot is the index into the match array: 0 is the whole match, and groups count from 1 by
    // their opening parenthesis.
    struct CASE {
        const char* pattern;
        const char* text;
        int slot;
        int begin, end;
    };
    // In x(a*)(a*) on xaa the first group takes both letters, 1 to 3, and the second matches empty
    // at 3. Two-digit groups are included because they are encoded differently in the program.
    const CASE cases[] = {
        {"(a)*", "aaa", 1, 2, 3},  // the last repetition
        {"(a)|b", "b", 1, -1, -1}, // took no part
        {"((a)b)", "xab", 1, 1, 3},
        {"((a)b)", "xab", 2, 1, 2},
        {"x(a*)(a*)", "xaa", 1, 1, 3},
        {"x(a*)(a*)", "xaa", 2, 3, 3},
        {"(b+)", "abbc", 1, 1, 3},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "-abcdefghijk", 9, 9, 10},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "-abcdefghijk", 10, 10, 11},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "-abcdefghijk", 11, 11, 12},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "-abcdefghijk", 12, -1, -1},  // past nsub
        {"()()()()()()()()()(x)+", "axxb", 10, 2, 3},
    };
    for (const CASE& c : cases) {
        REGEXP r = compile(c.pattern);
        ASSERT_TRUE(r);
        regmatch m[16];
        // Sixteen slots are more than the expression has; the surplus ones must come back as -1,
        // which the row for slot 12 checks.
        EXPECT_EQ(re_exec_w(r.get(), c.text, 16, m), 1) << c.pattern;
        EXPECT_EQ(m[c.slot].begin, c.begin) << c.pattern << " slot " << c.slot;
        EXPECT_EQ(m[c.slot].end, c.end) << c.pattern << " slot " << c.slot;
    }
    // The count includes the whole match, so eleven groups give 12 and none gives 1. The temporary
    // lives until the statement ends, which keeps the raw pointer valid during the call.
    EXPECT_EQ(re_nsubexp(compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)").get()), 12);
    EXPECT_EQ(re_nsubexp(compile("abc").get()), 1);
}

TEST(Regexp, SlotsAreClearedWhenNothingMatches) {
    REGEXP r = compile("(x)yz");  // rejected by the required-literal search
    // Slots start with plausible offsets, so a rejection before matching begins would leave
    // misleading values if it did not clear them.
    regmatch m[2] = {{3, 4}, {5, 6}};
    EXPECT_EQ(re_exec_w(r.get(), "abc", 2, m), 0);
    EXPECT_EQ(m[0].begin, -1);
    EXPECT_EQ(m[1].end, -1);
}

TEST(Regexp, MaximumGroupCount) {
    std::string groups;
    // The expected count of 256 is 255 groups plus the whole match.
    for (int i = 0; i < RE_MAX_GROUPS; i++) groups += "(a)";
    REGEXP r = compile(groups);
    ASSERT_TRUE(r);
    EXPECT_EQ(re_nsubexp(r.get()), 256);
    std::vector<regmatch> m(256);
    EXPECT_EQ(re_exec_w(r.get(), std::string(300, 'a').c_str(), 256, m.data()), 1);
    // Each group takes one letter, so the 255th covers offset 254 only.
    EXPECT_EQ(m[255].begin, 254);
    EXPECT_EQ(m[255].end, 255);

    // An arbitrary address that is only compared, never followed. A failed compile must not store
    // into out.
    tag_regexp* out = reinterpret_cast<tag_regexp*>(&groups);  // must stay untouched
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_comp_w(&out, (groups + "(a)").c_str()), RE_ERR_TOO_BIG);
    // The group limit also applies to nesting, so a thousand open parentheses are refused by the
    // same check as a long flat list.
    EXPECT_EQ(re_comp_w(&out, (std::string(1000, '(') + "a" + std::string(1000, ')')).c_str()),
              RE_ERR_TOO_BIG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: Too many () (more than 255 groups)\n"
              "REGEXP ERROR: Too many () (more than 255 groups)\n");
    EXPECT_EQ(out, reinterpret_cast<tag_regexp*>(&groups));
}

TEST(Regexp, CompileErrors) {
    struct CASE {
        const char* pattern;
        int code;
        const char* message;
    };
    // A range may continue from its own end: [a-c-b] reads as a-c and then c-b, which runs
    // backwards. Code -7 covers three cases: a doubled operator, a repeated operand that can match
    // empty (which could loop without advancing), and an operator with nothing before it.
    const CASE cases[] = {
        {"[z-a]", -5, "invalid [] range"},
        {"[a-c-b]", -5, "invalid [] range"},
        {"[abc", -6, "unmatched []"},
        {"[a-", -6, "unmatched []"},
        {"[]", -6, "unmatched []"},
        {"a**", -7, "nested *?+"},
        {"a?+", -7, "nested *?+"},
        {"(a*)*", -7, "*+ operand could be empty"},
        {"(a?)+", -7, "*+ operand could be empty"},
        {"^*", -7, "*+ operand could be empty"},
        {"()*", -7, "*+ operand could be empty"},
        {"(a|)+", -7, "*+ operand could be empty"},
        {"*a", -7, "?+* follows nothing"},
        {"a|*", -7, "?+* follows nothing"},
        {"(+)", -7, "?+* follows nothing"},
        {"ab\\", -8, "trailing \\"},
        {"(ab", -4, "unterminated ()"},
        {"((a)", -4, "unterminated ()"},
        {"ab)", -4, "unmatched ()"},
        {"a|b)", -4, "unmatched ()"},
    };
    for (const CASE& c : cases) {
        tag_regexp* out = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(re_comp_w(&out, c.pattern), c.code) << c.pattern;
        // The whole captured text is compared, so each failure must print exactly one line.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("REGEXP ERROR: ") + c.message + "\n")
            << c.pattern;
        EXPECT_EQ(out, nullptr) << c.pattern;
    }
    testing::internal::CaptureStderr();
    tag_regexp* out = nullptr;
    EXPECT_EQ(re_comp_w(nullptr, "a"), -1);
    EXPECT_EQ(re_comp_w(&out, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: Invalid out regexp pointer\nREGEXP ERROR: Invalid expression\n");
}

TEST(Regexp, ProgramSizeLimit) {
    // marker, branch, literal header and NUL, end: 11 bytes around the literal's text
    REGEXP r = compile(std::string(RE_MAX_PROGRAM - 12, 'a'));
    ASSERT_TRUE(r);
    EXPECT_EQ(re_exec_w(r.get(), std::string(RE_MAX_PROGRAM, 'a').c_str(), 0, nullptr), 1);

    tag_regexp* out = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_comp_w(&out, std::string(RE_MAX_PROGRAM - 11, 'a').c_str()), RE_ERR_TOO_BIG);
    // ranges grow the program much faster than the pattern
    std::string sets;
    // A set stores its members one by one, so these five pattern characters become 255 member
    // bytes; 200 sets need over 51000 bytes from a pattern of only 1000.
    for (int i = 0; i < 200; i++) sets += "[\x01-\xff]";
    EXPECT_EQ(re_comp_w(&out, sets.c_str()), RE_ERR_TOO_BIG);
    // a syntax error anywhere wins over the size
    EXPECT_EQ(re_comp_w(&out, (sets + "[").c_str()), RE_ERR_BRACKETS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: regexp too big\nREGEXP ERROR: regexp too big\n"
              "REGEXP ERROR: unmatched []\n");
    EXPECT_EQ(out, nullptr);
}

TEST(Regexp, ProgramLayout) {
    struct CASE {
        const char* pattern;
        std::vector<unsigned char> bytes;
    };
    // After the marker, a node is an opcode, a two-byte distance with the high byte first, and an
    // optional operand. For a, the branch at index 1 has distance 8 and the literal at 4 has
    // distance 5; both lead to the end node at 9. In the group row, the node at 21 has distance 17
    // and points backwards, to the branch at 4. A set lists a shared range end such as c only
    // once.
    const CASE cases[] = {
        {"a", {156, 6, 0, 8, 8, 0, 5, 'a', 0, 0, 0, 0}},
        {"a*", {156, 6, 0, 11, 10, 0, 8, 8, 0, 0, 'a', 0, 0, 0, 0}},
        {"\\D", {156, 6, 0, 7, 12, 0, 4, 4 | CLASS_NEGATED, 0, 0, 0}},
        {"[a-c-e]", {156, 6, 0, 12, 4, 0, 9, 'a', 'b', 'c', 'd', 'e', 0, 0, 0, 0}},
        // x* of a group: branch(open, x, close, back to the branch), branch(empty)
        {"(x)*", {156, 6, 0, 29, 6, 0, 20, 21, 0, 3, 6, 0, 8, 8, 0, 5, 'x', 0, 31, 0, 3,
                  7, 0, 17, 6, 0, 3, 9, 0, 3, 0, 0, 0}},
    };
    for (const CASE& c : cases) {
        REGEXP r = compile(c.pattern);
        ASSERT_TRUE(r);
        // Only the leading bytes given in the row are compared.
        EXPECT_EQ(program_bytes(r.get(), c.bytes.size()), c.bytes) << c.pattern;
    }
    // groups from 10 on carry their number as an operand
    REGEXP r = compile("()()()()()()()()()(x)");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(r->program);
    // The distance is 4 instead of 3 because the group number takes one extra byte after the
    // header.
    const unsigned char open10[] = {NODE_OPEN, 0, 4, 10, NODE_BRANCH};
    // Skips the marker (1), the first branch header (3) and nine empty groups of four 3-byte nodes
    // each, which is offset 112.
    EXPECT_EQ(std::memcmp(p + 1 + 3 + 9 * 12, open10, sizeof open10), 0);  // after 9 "()"
}

TEST(Regexp, Analysis) {
    REGEXP lit = compile("\\.log$");
    // With a fixed first character the search can start from that, and no required literal is
    // recorded.
    EXPECT_EQ(lit->first_char, '.');
    EXPECT_EQ(lit->anchored, 0);
    EXPECT_EQ(lit->must_text, nullptr);
    REGEXP anchored = compile("^out");
    // A NUL means that no first character is known; an anchored pattern is tried at the start
    // only.
    EXPECT_EQ(anchored->first_char, '\0');
    EXPECT_NE(anchored->anchored, 0);
    REGEXP rep = compile("(a|b)*c");
    ASSERT_NE(rep->must_text, nullptr);
    // must_len delimits the literal, so it is not read as a C string.
    EXPECT_EQ(std::string(rep->must_text, rep->must_len), "c");
    REGEXP later = compile(".*ab.*cd");
    ASSERT_NE(later->must_text, nullptr);
    // ab and cd are equally long, and the later one is kept.
    EXPECT_EQ(std::string(later->must_text, later->must_len), "cd");
    // One alternative can match empty text, so neither hint may be set; a hint taken from abc
    // would wrongly reject zzz, which matches at 0.
    REGEXP two = compile("abc|x*");
    EXPECT_EQ(two->first_char, '\0');
    EXPECT_EQ(two->must_text, nullptr);
    EXPECT_EQ(re_exec_w(two.get(), "zzz", 0, nullptr), 1);
}

TEST(Regexp, Substitution) {
    struct CASE {
        const char* pattern;
        const char* text;
        const char* templ;
        const char* result;
    };
    // The result holds only the expanded template, not the text around the match. An ampersand or
    // \0 inserts the whole match, \1 to \9 a group, and a group that took no part inserts nothing.
    // A backslash before another letter, or at the very end, is kept as it is.
    const CASE cases[] = {
        {"(b+)", "abbc", "[&|\\1]", "[bb|bb]"},
        {"b", "abc", "\\&", "&"},
        {"b", "abc", "\\\\", "\\"},
        {"b", "abc", "\\x&\\", "\\xb\\"},
        {"(x)|b", "b", "<\\1>", "<>"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)", "abcdefghi", "\\9\\8\\1\\0", "ihaabcdefghi"},
        {"x*", "abc", "[&]", "[]"},
    };
    for (const CASE& c : cases) {
        REGEXP r = compile(c.pattern);
        // Ten slots are needed because a template can name \0 to \9.
        regmatch m[10];
        // Counts the bytes needed, including the NUL, and fills m for the expansion that follows.
        EXPECT_EQ(re_subcount_w(r.get(), c.text, c.templ, m),
                  static_cast<int>(std::strlen(c.result)) + 1)
            << c.pattern;
        // Sized to exactly that count, so an overrun would leave the string's storage for a memory
        // checker to see.
        std::string dst(std::strlen(c.result) + 1, '#');
        EXPECT_EQ(re_dosub_w(c.text, c.templ, m, &dst[0]), 1);
        EXPECT_STREQ(dst.c_str(), c.result) << c.pattern;
        char* out = nullptr;
        // Matches, measures, allocates and expands in one call. The caller releases the result
        // with re_cfree.
        EXPECT_EQ(re_sub_w(r.get(), c.text, c.templ, &out), 1);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.result);
        re_cfree(out);
    }
    REGEXP r = compile("z");
    // A junk value that is never followed; re_sub_w must replace it with null when nothing
    // matches.
    char* out = reinterpret_cast<char*>(&r);
    regmatch m[10];
    // 0 means no match. An empty replacement would give 1, because the NUL is counted.
    EXPECT_EQ(re_subcount_w(r.get(), "abc", "&", m), 0);
    EXPECT_EQ(re_sub_w(r.get(), "abc", "&", &out), 0);
    EXPECT_EQ(out, nullptr);
}

TEST(Regexp, SubstitutionErrors) {
    REGEXP r = compile("b");
    regmatch m[10];
    for (regmatch& s : m) s = regmatch{-1, -1};
    char buf[16];
    char* out = buf;
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_sub_w(r.get(), nullptr, "&", &out), -1);
    // Even with a bad argument, a valid out pointer is set to null.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(re_sub_w(r.get(), "abc", "&", nullptr), -1);
    EXPECT_EQ(re_subcount_w(r.get(), "abc", "&", nullptr), -1);
    EXPECT_EQ(re_dosub_w("abc", nullptr, m, buf), -1);
    // Slots come from the caller, so they are checked against the text: this one ends at 4 while
    // abc has 3 bytes.
    m[3] = regmatch{1, 4};  // past the end of "abc"
    EXPECT_EQ(re_dosub_w("abc", "\\3", m, buf), -99);
    // A null destination is accepted and the slot check still runs, hence -99 and not -1.
    EXPECT_EQ(re_dosub_w("abc", "\\3", m, nullptr), -99);
    // Overwriting the marker makes each entry point below refuse the program before using it.
    r->program[0] = 0;
    EXPECT_EQ(re_sub_w(r.get(), "abc", "&", &out), -1);
    EXPECT_EQ(re_subcount_w(r.get(), "abc", "&", m), -1);
    EXPECT_EQ(re_exec_w(r.get(), "abc", 0, nullptr), -1);
    EXPECT_EQ(re_nsubexp(r.get()), -1);
    // The marker is restored, so the remaining failures come from the null arguments alone.
    r->program[0] = static_cast<char>(REGEXP_MARKER);
    EXPECT_EQ(re_exec_w(nullptr, "abc", 0, nullptr), -1);
    EXPECT_EQ(re_nsubexp(nullptr), -1);
    // One line per failing call, in call order. The wording tells the substitution functions
    // (damaged) from re_exec_w and re_nsubexp (corrupted).
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: NULL parameter to regsub\n"
              "REGEXP ERROR: NULL parameter to regsub\n"
              "REGEXP ERROR: NULL parameter to regsub\n"
              "REGEXP ERROR: NULL parameter to regsub\n"
              "REGEXP ERROR: match slot reaches past the end of the text\n"
              "REGEXP ERROR: match slot reaches past the end of the text\n"
              "REGEXP ERROR: damaged regexp\n"
              "REGEXP ERROR: damaged regexp\n"
              "REGEXP ERROR: corrupted regexp\n"
              "REGEXP ERROR: corrupted regexp\n"
              "REGEXP ERROR: NULL argument to regexec\n"
              "REGEXP ERROR: NULL argument to re_nsubexp\n");
}

TEST(Regexp, ErrorTexts) {
    struct CASE {
        int code;
        const char* text;
    };
    // Zero and positive codes both mean success. An unknown code is shown as its magnitude in
    // hexadecimal, so -50 gives 0x32. INT_MIN has no positive int counterpart and must still print
    // as 0x80000000.
    const CASE cases[] = {
        {0, "no errors detected"},
        {7, "no errors detected"},
        {-1, "invalid argument"},
        {-2, "regular expression too big"},
        {-3, "out of memory"},
        {-4, "parenteses () not balanced"},
        {-5, "invalid character range"},
        {-6, "brackets [] not balanced"},
        {-7, "quantifier operator invalid"},
        {-8, "invalid escape \\ sequence"},
        {-99, "internal error!"},
        {-50, "unknown error code (0x32)!"},
        {-9, "unknown error code (0x9)!"},
        {INT_MIN, "unknown error code (0x80000000)!"},
    };
    for (const CASE& c : cases) {
        char buf[64];
        // The return value is the buffer size less one, whatever the length of the message.
        EXPECT_EQ(re_error(c.code, nullptr, buf, sizeof buf), 63);
        EXPECT_STREQ(buf, c.text) << c.code;
    }
    char small[8] = "#######";
    // Five bytes hold four characters and the NUL, and the sixth byte must keep its filler.
    EXPECT_EQ(re_error(0, nullptr, small, 5), 4);
    EXPECT_STREQ(small, "no e");
    EXPECT_EQ(small[5], '#');
    // A single byte has room for the NUL only, giving an empty string and a result of 0.
    EXPECT_EQ(re_error(-50, nullptr, small, 1), 0);
    EXPECT_STREQ(small, "");
    // With no bytes or no buffer there is nowhere to put even the NUL, so the call reports -1.
    EXPECT_EQ(re_error(-1, nullptr, small, 0), -1);
    EXPECT_EQ(re_error(-1, nullptr, nullptr, 8), -1);
}

TEST(Regexp, DeepMatchesFailInsteadOfOverflowingTheStack) {
    const std::string long_a(200000, 'a');
    struct CASE {
        const char* pattern;
        int nmatch;
    };
    // the error ends the search also where attempts follow a first character ("a...")
    const CASE deep[] = {{"(a)*", 2}, {"(a)*", 0}, {"(a|b)*c", 0}, {"x?(aa?)+$", 0},
                         {"a(a|b)*d", 1}};
    for (const CASE& c : deep) {
        REGEXP r = compile(c.pattern);
        regmatch m[2];
        testing::internal::CaptureStderr();
        int rv = re_exec_w(r.get(), (long_a + "c").c_str(), c.nmatch, m);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rv, RE_ERR_MEMORY) << c.pattern;
        EXPECT_EQ(err, "REGEXP ERROR: match nested too deep\n") << c.pattern;
    }
    // simple repetitions are counted in one sweep and go as long as the text
    REGEXP star = compile("^a*c$");
    EXPECT_EQ(re_exec_w(star.get(), (long_a + "c").c_str(), 0, nullptr), 1);
    // and a loop over a whole path, as the wrapper matches (one slot), is within the bound
    REGEXP loop = compile("(a|b)*c");
    regmatch m[2];
    EXPECT_EQ(re_exec_w(loop.get(), (std::string(4096, 'b') + "c").c_str(), 1, m), 1);
    EXPECT_EQ(m[0].end, 4097);
    // Recording the group as well is still within the bound for 3000 repetitions; the last one
    // begins at 2999.
    EXPECT_EQ(re_exec_w(loop.get(), (std::string(3000, 'a') + "c").c_str(), 2, m), 1);
    EXPECT_EQ(m[1].begin, 2999);
}

TEST(Regexp, OneExpressionSharedByThreads) {
    REGEXP r = compile("^result_([0-9]+)\\.dat$");
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counters need no lock.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                // Multiplying by 4 and adding t gives every thread different names, so a slot
                // leaking from one match into another would show as a wrong offset.
                std::string name = "result_" + std::to_string(i * 4 + t) + ".dat";
                regmatch m[2];
                // The digits begin after the seven characters of result_ and end before the four
                // of .dat.
                if (re_exec_w(r.get(), name.c_str(), 2, m) == 1 && m[1].begin == 7 &&
                    m[1].end == static_cast<int>(name.size()) - 4)
                    good[t]++;
            }
        });
    // All threads must finish before the counters are read and before r is released.
    for (std::thread& t : threads) t.join();
    for (int g : good) EXPECT_EQ(g, 2000);
}

// Random patterns and texts from the characters that matter: nothing may crash, leak or
// step out of bounds (run under the sanitizers), and results stay in the documented range.
TEST(Regexp, RandomPatternsStayInBounds) {
    const char alphabet[] = "ab^$.[]()|?+*\\-dDw<>\x80\xff";
    // The fixed seed and plain remainders give the same sequence on every run and platform, so a
    // failing pattern can be reproduced.
    std::mt19937 rng(12345);
    auto random_text = [&](size_t max) {
        std::string s;
        size_t n = rng() % (max + 1);
        // The terminating NUL of the array is left out of the choice, since it would cut the text
        // short.
        for (size_t i = 0; i < n; i++) s += alphabet[rng() % (sizeof alphabet - 1)];
        return s;
    };
    int compiled = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20000; i++) {
        std::string pattern = random_text(12);
        tag_regexp* r = nullptr;
        int rv = re_comp_w(&r, pattern.c_str());
        // Too big (-2) and out of memory (-3) are not acceptable for patterns of at most 12
        // characters.
        ASSERT_TRUE(rv == 0 || rv == -4 || rv == -5 || rv == -6 || rv == -7 || rv == -8)
            << pattern << " gave " << rv;
        // A failed compile stores nothing, so there is nothing to free.
        if (rv != 0) continue;
        compiled++;
        for (int j = 0; j < 4; j++) {
            std::string text = random_text(12);
            regmatch m[12];
            int mv = re_exec_w(r, text.c_str(), 12, m);
            ASSERT_TRUE(mv == 0 || mv == 1) << pattern << " on " << text << " gave " << mv;
            if (mv == 1) {
                ASSERT_TRUE(m[0].begin >= 0 && m[0].begin <= m[0].end &&
                            m[0].end <= static_cast<int>(text.size()));
                char* out = nullptr;
                // Groups that the pattern lacks have slots of -1 and expand to nothing, so the
                // same template works for every pattern.
                ASSERT_EQ(re_sub_w(r, text.c_str(), "<&\\1\\2\\\\>", &out), 1);
                re_cfree(out);
            }
        }
        // The pointer is raw here, so it is released by hand once its four texts are done.
        re_free(r);
    }
    // Captured only to keep thousands of error lines out of the output; the text is discarded.
    testing::internal::GetCapturedStderr();
    // Guards the test itself: if nearly every pattern were rejected, the matcher would hardly be
    // exercised.
    EXPECT_GT(compiled, 1000);
}

}  // namespace
