#include "lib/base/url_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace korvi;

TEST(ParseUrl, Parts) {
    struct CASE {
        const char* url;
        int protocol;
        const char *user, *password, *host;
        int port;
        const char* file;
    };
    const CASE cases[] = {
        {"https://me:secret@server:8443/a/b", 2, "me", "secret", "server", 8443, "a/b"},
        {"socks://proxy", 3, "", "", "proxy", 80, ""},
        {"proxy.example:3128", 0, "", "", "proxy.example", 3128, ""},
        {"plain", 0, "", "", "plain", 80, ""},
        {"https://h/", 2, "", "", "h", 443, ""},
        {"http://only@h", 1, "only", "", "h", 80, ""},
        {"http://h/path@x", 1, "", "", "h", 80, "path@x"},
    };
    for (const CASE& c : cases) {
        PARSED_URL p;
        std::memset(&p, 'z', sizeof p);
        parse_url(c.url, p);
        EXPECT_EQ(p.protocol, c.protocol) << c.url;
        EXPECT_STREQ(p.user, c.user) << c.url;
        EXPECT_STREQ(p.password, c.password) << c.url;
        EXPECT_STREQ(p.host, c.host) << c.url;
        EXPECT_EQ(p.port, c.port) << c.url;
        EXPECT_STREQ(p.file, c.file) << c.url;
    }
    PARSED_URL p;
    const std::string long_url = "http://" + std::string(1000, 'h');
    parse_url(long_url.c_str(), p);
    EXPECT_EQ(std::strlen(p.host), 255u);
}

TEST(EscapeUrl, KeepsLettersAndDigitsOnly) {
    struct CASE {
        const char* in;
        size_t size;  // of the output buffer, exactly, so that an overrun shows
        const char* want;
    } cases[] = {
        {"a b-c", 64, "a%20b%2Dc"},
        {"\xc3", 64, "%C3"},
        {"", 64, ""},
        {"abc", 3, ""},
        {"ab  ", 6, "ab%20"},  // room is checked before each byte
    };
    for (const CASE& c : cases) {
        std::vector<char> out(c.size, '#');
        escape_url(c.in, out.data(), static_cast<int>(c.size));
        EXPECT_STREQ(out.data(), c.want) << c.in;
    }
    std::string s = "x/y";
    escape_url(s);
    EXPECT_EQ(s, "x%2Fy");
}

TEST(UnescapeUrl, DecodesAndNeverReadsPastTheEnd) {
    struct CASE { const char* in; const char* out; };
    const CASE cases[] = {
        {"a%20b%2dc", "a b-c"}, {"%41%42", "AB"}, {"100%", "100%"}, {"x%4", "x%4"},
        {"%", "%"}, {"plain", "plain"}, {"%%41", "T1"},  // digits are not validated
    };
    for (const CASE& c : cases) {
        // Heap copy of exact size, so that ASan catches any read past the terminator.
        std::vector<char> buf(c.in, c.in + std::strlen(c.in) + 1);
        unescape_url(buf.data(), 1024);
        EXPECT_STREQ(buf.data(), c.out) << c.in;
        std::string s = c.in;
        unescape_url(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
    char lim[] = "abcdef";
    unescape_url(lim, 3);
    EXPECT_STREQ(lim, "abc");
}

TEST(MasterUrl, CanonicalizeAndValidate) {
    struct CASE { const char* in; const char* out; };
    const CASE cases[] = {
        {"HTTPS://a.b//c", "https://a.b/c/"}, {"ftp://x.y/", "http://x.y/"},
        {"x.y", "http://x.y/"},               {"http://a.b///c//", "http://a.b/c/"},
        {"", "http:///"},
    };
    for (const CASE& c : cases) {
        char buf[1024];
        std::strcpy(buf, c.in);
        canonicalize_master_url(buf, sizeof buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        std::string s = c.in;
        canonicalize_master_url(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
    char cut[10] = "a.b/c";
    canonicalize_master_url(cut, sizeof cut);
    EXPECT_STREQ(cut, "http://a.");

    EXPECT_TRUE(valid_master_url("http://a.b/"));
    EXPECT_TRUE(valid_master_url("https://a.b/c/"));
    for (const char* bad : {"http://a.b", "http://.b/", "http://a./", "ftp://a.b/", "http://ab/", ""})
        EXPECT_FALSE(valid_master_url(bad)) << bad;
}

TEST(ReadableUrl, ProjectDirectoryNames) {
    char out[64];
    escape_project_url("http://a.b/proj/", out);
    EXPECT_STREQ(out, "a.b_proj");
    escape_url_readable("http://a.b/proj/", out);
    EXPECT_STREQ(out, "a.b_proj_");
    escape_project_url("no-scheme_x.y?q=1&", out);
    EXPECT_STREQ(out, "no-scheme_x.y_q_1");
    escape_project_url("http://", out);
    EXPECT_STREQ(out, "");
    escape_project_url("a//", out);
    EXPECT_STREQ(out, "a_");  // one trailing "_" only
}

TEST(C2x, DecimalToHex) {
    struct CASE { const char* in; const char* out; };
    const CASE cases[] = {{"0", "00"}, {"10", "0A"}, {"255", "FF"}, {"171", "AB"}, {"999", "FF"}};
    for (const CASE& c : cases) {
        char buf[8];
        std::strcpy(buf, c.in);
        c2x(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}
