// Proxy settings of the volunteer's machine (HTTP and SOCKS), as the init data file carries
// them. The two passwords are secrets: they appear only in the written proxy_info element,
// never in a log line or a description.
#pragma once

// The records are read and written through the library's XML parser and streams, which an
// application never needs: they are only named here.
namespace korvi {
class MIOFILE;
class XML_PARSER;
}  // namespace korvi

struct PROXY_INFO {
    bool configured;  // derived by parse: a server name was given
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];  // hosts reached without the proxy
    int autodetect_protocol;          // written only
    char autodetect_server_name[256]; // written only
    int autodetect_port;              // written only

    PROXY_INFO() { clear(); }
    // Strings empty, flags false, ports 80, autodetect_protocol 0.
    void clear();

    // Reads the body of a proxy_info element whose start tag was just returned. Every field is
    // zeroed first, so a port that is left out reads as 0, not 80; the autodetect fields are
    // neither read nor kept. Returns 0, or ERR_XML_PARSE if the input ends before
    // "/proxy_info" (the fields read so far stay).
    int parse(korvi::XML_PARSER& xp);
    // As parse, for configuration files that may leave the three flags out: a server name or
    // user name that is given turns its flag on.
    int parse_config(korvi::XML_PARSER& xp);
    // Writes the whole element (user names and passwords escaped, the rest as stored).
    // Always 0.
    int write(korvi::MIOFILE& out) const;

private:
    void zero_all();
};
