// URL helpers: splitting a proxy or server URL into parts, percent-escaping, the canonical
// form of a project's master URL, and the file-name-safe form that names a project's
// directory. All work on caller buffers and keep no state; every output is cut, never overrun.
#pragma once

#include <string>

namespace korvi {

struct PARSED_URL {
    int protocol;       // 0 none recognised, 1 http, 2 https, 3 socks
    char user[256];     // user name before "@", or empty
    char password[256]; // password between ":" and "@", or empty
    char host[256];
    int port;           // from the URL, else 443 for https and 80 for every other protocol
    char file[256];     // path after the first "/" of the host part, without that "/"
};

// Splits url into purl. Text after the scheme is taken to 255 characters; each field is cut
// to 255. User information is looked for only before the first "/" of the host part.
void parse_url(const char* url, PARSED_URL& purl);

// Percent-escapes every byte that is not an ASCII letter or digit as "%XX" (upper case).
// out holds at most len - 1 characters; empty when in is empty or len <= 3. The string form
// is cut to 1023 characters as well.
void escape_url(const char* in, char* out, int len);
void escape_url(std::string& url);

// Decodes "%XX" sequences in place (hex digits are not validated; a-f count as A-F). A "%"
// followed by fewer than two characters is kept as it stands. At most len characters are
// produced. The string form works on the first 1023 characters.
void unescape_url(char* s, int len);
void unescape_url(std::string& url);

// The canonical master URL: scheme "https" when the original scheme had five letters, "http"
// for any other scheme or none; no doubled slashes; one trailing "/". Cut to len - 1.
void canonicalize_master_url(char* url, int len);
void canonicalize_master_url(std::string& url);

// True for "http://" or "https://" URLs with a host part holding a "." that is neither its
// first character nor followed at once by "/", then a "/", and ending with "/".
bool valid_master_url(const char* url);

// The URL after its "://" (or all of it), with every byte other than ASCII letters, digits,
// "-", "." and "_" written as "_". REQUIRES: out as large as in.
void escape_url_readable(const char* in, char* out);

// escape_url_readable without one trailing "_": the name of a project's directory.
// REQUIRES: out as large as in.
void escape_project_url(const char* in, char* out);

// Replaces the decimal number text s (0 to 255; others are clamped) by its two upper-case
// hexadecimal digits. REQUIRES: s has room for 3 bytes.
void c2x(char* s);

}  // namespace korvi
