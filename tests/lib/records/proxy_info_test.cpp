/*
 * Checks that a proxy record survives the trip between its fields and its XML form. Text goes
 * through parse or parse_config into a PROXY_INFO, and written turns a record back into text so
 * that whole outputs can be compared. The cases fix the defaults, the escaping of passwords and
 * what remains after a truncated element.
 */
#include "korvi/proxy_info.h"

#include "korvi/error_codes.h"
#include "tests/support/xml_doc.h"

#include <gtest/gtest.h>

#include <string>

using namespace korvi;

namespace {

std::string written(const PROXY_INFO& p) {
    char buf[8192];
    MIOFILE out;
    out.init_buf_write(buf, sizeof(buf));
    EXPECT_EQ(p.write(out), 0);
    return buf;
}

}  // namespace

TEST(ProxyInfo, ServerNameAloneAndConfigVariant) {
    const char text[] = "<proxy_info><http_server_name>px</http_server_name></proxy_info>";
    PROXY_INFO p;
    XML_DOC d(text);
    ASSERT_EQ(p.parse(d.xp), 0);
    EXPECT_TRUE(p.configured);
    EXPECT_FALSE(p.use_http_proxy);
    EXPECT_EQ(p.http_server_port, 0);  // zeroed, not the 80 of clear
    EXPECT_EQ(p.socks_server_port, 0);

    // The same record is parsed again, and now the use flags follow from the names present: an
    // HTTP server name turns on use_http_proxy, and without a user name use_http_auth stays false.
    XML_DOC c(std::string(text) + "\n");
    ASSERT_EQ(p.parse_config(c.xp), 0);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_FALSE(p.use_socks_proxy);
    EXPECT_FALSE(p.use_http_auth);

    XML_DOC c2("<proxy_info><socks_server_name>s</socks_server_name><http_user_name>u"
           "</http_user_name></proxy_info>");
    // The previous call left use_http_proxy true and here it must end false, so parse_config may
    // not carry flags over from earlier contents.
    ASSERT_EQ(p.parse_config(c2.xp), 0);
    EXPECT_TRUE(p.use_socks_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_FALSE(p.use_http_proxy);
}

TEST(ProxyInfo, SecretsAreEscapedAndReadBackUnchanged) {
    PROXY_INFO p;
    snprintf(p.http_user_passwd, sizeof(p.http_user_passwd), "a<b&c");
    // These five characters are the value itself. Writing escapes the leading ampersand once and
    // reading undoes it once; a second unescape would leave a bare ampersand.
    snprintf(p.socks5_user_passwd, sizeof(p.socks5_user_passwd), "&amp;");
    snprintf(p.http_server_name, sizeof(p.http_server_name), "proxy.example");
    p.use_http_auth = true;
    std::string w = written(p);
    EXPECT_NE(w.find("    <http_user_passwd>a&lt;b&amp;c</http_user_passwd>\n"), std::string::npos);
    EXPECT_NE(w.find("    <socks5_user_passwd>&amp;amp;</socks5_user_passwd>\n"),
              std::string::npos);

    PROXY_INFO q;
    XML_DOC d(w);
    ASSERT_EQ(q.parse(d.xp), 0);
    EXPECT_STREQ(q.http_user_passwd, "a<b&c");
    EXPECT_STREQ(q.socks5_user_passwd, "&amp;");
    EXPECT_TRUE(q.use_http_auth);
    // p kept its default port, so 80 was written out and comes back as a parsed value.
    EXPECT_EQ(q.http_server_port, 80);
    EXPECT_EQ(written(q), w);
}

TEST(ProxyInfo, EmptyRecordWritesTheNineValueLines) {
    PROXY_INFO p;
    EXPECT_EQ(written(p),
              "<proxy_info>\n"
              "    <socks_server_name></socks_server_name>\n"
              "    <socks_server_port>80</socks_server_port>\n"
              "    <http_server_name></http_server_name>\n"
              "    <http_server_port>80</http_server_port>\n"
              "    <socks5_user_name></socks5_user_name>\n"
              "    <socks5_user_passwd></socks5_user_passwd>\n"
              "    <http_user_name></http_user_name>\n"
              "    <http_user_passwd></http_user_passwd>\n"
              "    <no_proxy></no_proxy>\n"
              "</proxy_info>\n");
}

TEST(ProxyInfo, CutOffElementKeepsWhatWasRead) {
    PROXY_INFO p;
    // The closing proxy_info tag is absent, so parse reports an error although both fields were
    // already stored.
    XML_DOC d("<proxy_info><use_socks_proxy/><socks_server_port>1080</socks_server_port>");
    EXPECT_EQ(p.parse(d.xp), ERR_XML_PARSE);
    EXPECT_TRUE(p.use_socks_proxy);
    EXPECT_EQ(p.socks_server_port, 1080);
}
