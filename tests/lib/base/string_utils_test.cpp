#include "lib/base/string_utils.h"

#include "korvi/error_codes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace korvi;

namespace {

std::vector<std::string> split_in_place(const std::string& line, int max_argv = 64) {
    // The buffer is exactly as long as the line, so that ASan sees any read past its end.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back(0);
    std::vector<char*> argv(static_cast<size_t>(max_argv), reinterpret_cast<char*>(1));
    int n = parse_command_line(buf.data(), argv.data(), max_argv);
    EXPECT_EQ(argv[static_cast<size_t>(n)], nullptr);
    std::vector<std::string> words;
    for (int i = 0; i < n; ++i) words.emplace_back(argv[static_cast<size_t>(i)]);
    return words;
}

}  // namespace

TEST(ParseCommandLine, SplittingRules) {
    using W = std::vector<std::string>;
    struct CASE { const char* line; W words; };
    const CASE cases[] = {
        {"prog -a \"x y\" 'p q'  last", {"prog", "-a", "x y", "p q", "last"}},
        {"a\"b c\"", {"a\"b", "c\""}},
        {"\"ab\"cd", {"ab", "cd"}},
        {"   \t\r\n ", {}},
        {"", {}},
        {"x \"\" y", {"x", "\" y"}},
        {"x \"", {"x", ""}},
        {"x 'unclosed \"word", {"x", "unclosed \"word"}},
        {"'it''s'", {"it", "s"}},  // the second word starts at ', taken untested
        {"back\\ slash", {"back\\", "slash"}},
        {"\xc3\xa9t\xc3\xa9 \xa0x", {"\xc3\xa9t\xc3\xa9", "\xa0x"}},  // high bytes are not blanks
        {"'", {""}},
        {"\"\"", {"\""}},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(split_in_place(c.line), c.words) << c.line;
        EXPECT_EQ(parse_command_line(std::string(c.line)), c.words) << c.line;
    }
}

TEST(ParseCommandLine, BoundedFormStopsAtCapacity) {
    EXPECT_EQ(split_in_place("a b c d", 3), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_in_place("a b", 1), std::vector<std::string>{});
    // The worst case of (n + 1) / 2 words fits the bound that callers size argv by.
    const std::string line = "a b c d e";
    EXPECT_EQ(split_in_place(line, static_cast<int>((line.size() + 1) / 2 + 1)).size(), 5u);
}

TEST(StripWhitespace, BothFormsTrimAsciiOnly) {
    struct CASE { const char* in; const char* out; };
    const CASE cases[] = {
        {"  a b \t\r\n", "a b"}, {"\v\f", ""}, {"", ""}, {"x", "x"}, {" \xa0x\xa0 ", "\xa0x\xa0"},
    };
    for (const CASE& c : cases) {
        char buf[64];
        std::strcpy(buf, c.in);
        strip_whitespace(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        std::string s = c.in;
        strip_whitespace(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(StringHelpers, StrcpyOverlapClosesGapAndStripTranslation) {
    char buf[] = "abcdef";
    strcpy_overlap(buf + 1, buf + 3);
    EXPECT_STREQ(buf, "adef");

    char t[] = "x _(\"Hello\") and _(\"World\")!";
    strip_translation(t);
    EXPECT_STREQ(t, "x Hello and World!");
}

TEST(StringSubstitute, ReplacesAndReportsOverflow) {
    char dst[32];
    EXPECT_EQ(string_substitute("a$Xb$X", dst, sizeof dst, "$X", "yy"), 0);
    EXPECT_STREQ(dst, "ayybyy");
    EXPECT_EQ(string_substitute("abc", dst, sizeof dst, "", "zz"), 0);  // empty pattern
    EXPECT_STREQ(dst, "abc");

    // The check reserves room for a whole replacement even when the pattern never occurs.
    char small[5];
    EXPECT_EQ(string_substitute("abc", small, sizeof small, "q", "1234"), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(string_substitute("abcdef", small, sizeof small, "q", "r"), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "abc");  // output so far, terminated
}

TEST(StringHelpers, PushUnique) {
    std::vector<std::string> v;
    push_unique("a", v);
    push_unique("b", v);
    push_unique("a", v);
    EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
}

TEST(NbytesToString, UnitsAndCut) {
    struct CASE { double n, total; const char* text; };
    const CASE cases[] = {
        {1536, 0, "1.50 KB"},      {512, 2048, "0.50/2.00 KB"}, {1023, 0, "1023 bytes"},
        {3 * 1048576.0, 0, "3.00 MB"}, {1099511627776.0, 0, "1.00 TB"}, {5, 10, "5/10 bytes"},
        {1073741824.0, 2147483648.0, "1.00/2.00 GB"}, {512, 1048576.0, "0.00/1.00 MB"},
    };
    for (const CASE& c : cases) {
        char buf[64];
        nbytes_to_string(c.n, c.total, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text);
    }
    char cut[4];
    nbytes_to_string(1536, 0, cut, sizeof cut);
    EXPECT_STREQ(cut, "1.5");
}

TEST(NdaysToString, PiecesAndErrors) {
    struct CASE { double days; int unit; const char* text; };
    const CASE cases[] = {
        {1.5, 2, "1 days 12.00 hr "},
        {0.5, 3, "0.50 day "},
        {400, 4, "1.095 yr "},
        {2.5, 0, "2 days 12 hr 0.00 sec "},
        {0, 0, "0.00 sec "},
    };
    for (const CASE& c : cases) {
        char buf[256];
        EXPECT_EQ(ndays_to_string(c.days, c.unit, buf), 0);
        EXPECT_STREQ(buf, c.text) << c.days << " " << c.unit;
    }
    char buf[8] = "keep";
    EXPECT_EQ(ndays_to_string(-1, 0, buf), ERR_NULL);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(ndays_to_string(std::nan(""), 0, buf), ERR_NULL);
    EXPECT_EQ(ndays_to_string(1, 0, nullptr), ERR_NULL);
    // A huge duration stays inside the buffer it is given.
    EXPECT_EQ(ndays_to_string(1e300, 4, buf, sizeof buf), 0);
    EXPECT_EQ(std::strlen(buf), sizeof buf - 1);
}

TEST(Numbers, FiniteAndRandNormal) {
    EXPECT_TRUE(korvi_is_finite(1.5));
    EXPECT_FALSE(korvi_is_finite(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(korvi_is_finite(-std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(korvi_is_finite(std::nan("")));

    std::srand(12345);
    double sum = 0, sum2 = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const double x = rand_normal();
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        sum2 += x * x;
    }
    EXPECT_NEAR(sum / n, 0, 0.05);
    EXPECT_NEAR(sum2 / n, 1, 0.05);
}

TEST(UpdateAverage, FirstCallAndHalfLife) {
    double avg = 0, avg_time = 0;
    const double day = 86400, half_life = 7 * day;
    update_average(1000 + day, 1000, 10, half_life, avg, avg_time);
    EXPECT_DOUBLE_EQ(avg, 10);
    EXPECT_EQ(avg_time, 1000 + day);

    update_average(1000 + day + half_life, 0, 0, half_life, avg, avg_time);
    EXPECT_NEAR(avg, 5, 1e-9);
    EXPECT_EQ(avg_time, 1000 + day + half_life);

    // No time since the last update: the work counts at the half-life rate, no division by 0.
    const double before = avg;
    update_average(avg_time, 0, 1, half_life, avg, avg_time);
    EXPECT_NEAR(avg, before + 0.6931471805599453 * day / half_life, 1e-9);

    // A first call with no elapsed time leaves the average alone instead of making it infinite.
    double a2 = 3, t2 = 0;
    update_average(50, 50, 10, half_life, a2, t2);
    EXPECT_EQ(a2, 3);
    EXPECT_EQ(t2, 50);
}
