/*
 * Splits URLs into fields, escapes and unescapes them, brings master URLs to one form and checks
 * that form, and derives names from URLs. The functions work on C strings; the std::string
 * overloads copy into a 1024-byte buffer, call the C form and assign the result back, so they cut
 * long input. parse_url and canonicalize_master_url also edit a local copy.
 */
#include "lib/base/url_utils.h"

#include "lib/base/string_utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvi {

namespace {

bool is_alnum_ascii(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Folds lower case first, so 'a' and 'A' both give 65 - 55 = 10. Other characters are not
// rejected; unescape_url masks the combined value to one byte.
int hex_value(unsigned char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    return c >= 'A' ? c - 55 : c - 48;
}

}  // namespace

void parse_url(const char* url, PARSED_URL& purl) {
    if (std::strncmp(url, "http://", 7) == 0) {
        purl.protocol = 1;
        url += 7;
    } else if (std::strncmp(url, "https://", 8) == 0) {
        purl.protocol = 2;
        url += 8;
    } else if (std::strncmp(url, "socks://", 8) == 0) {
        purl.protocol = 3;
        url += 8;
    } else {
        purl.protocol = 0;
    }
    // Fields are split off by writing NUL over their separators in this copy, which holds at most
    // 255 characters after the scheme. The order matters: user information first, then path, then
    // port, and what is left is the host.
    char buf[256];
    copy_cut(buf, sizeof buf, url);

    purl.user[0] = 0;
    purl.password[0] = 0;
    char* host = buf;
    // An "@" in the path (after the first "/") is part of the path, not user information.
    char* at = std::strchr(buf, '@');
    char* slash = std::strchr(buf, '/');
    if (at && (!slash || at < slash)) {
        *at = 0;
        char* colon = std::strchr(buf, ':');
        if (colon) {
            *colon = 0;
            copy_cut(purl.password, sizeof purl.password, colon + 1);
        }
        copy_cut(purl.user, sizeof purl.user, buf);
        host = at + 1;
    }

    // The path is cut off before the port is looked for, so that a colon in it is not taken for
    // one: host/a:b has file a:b and the default port.
    slash = std::strchr(host, '/');
    if (slash) {
        copy_cut(purl.file, sizeof purl.file, slash + 1);
        *slash = 0;
    } else {
        purl.file[0] = 0;
    }

    char* colon = std::strchr(host, ':');
    if (colon) {
        purl.port = static_cast<int>(std::atol(colon + 1));
        *colon = 0;
    } else {
        purl.port = purl.protocol == 2 ? 443 : 80;
    }
    copy_cut(purl.host, sizeof purl.host, host);
}

void escape_url(const char* in, char* out, int len) {
    static const char hex[] = "0123456789ABCDEF";
    if (len <= 0) return;
    // An escape takes three characters and the terminator one, so a len of 3 or less has no room
    // for any.
    if (!in[0] || len <= 3) {
        out[0] = 0;
        return;
    }
    int n = 0;
    // With n at most len - 4, even a full escape ends by len - 2 and the terminator still fits. A
    // space becomes %20.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p && n < len - 3;
         ++p) {
        if (is_alnum_ascii(*p)) {
            out[n++] = static_cast<char>(*p);
        } else {
            out[n++] = '%';
            out[n++] = hex[*p >> 4];
            out[n++] = hex[*p & 15];
        }
    }
    out[n] = 0;
}

void escape_url(std::string& url) {
    char buf[1024];
    escape_url(url.substr(0, 1023).c_str(), buf, sizeof buf);
    url = buf;
}

void unescape_url(char* s, int len) {
    int in = 0, out = 0;
    // Reading and writing share the buffer: an escape consumes three characters and yields one, so
    // out never passes in. The terminator may land on s[len], so the buffer needs len + 1 bytes.
    while (s[in] && out < len) {
        // Both characters must be there: a "%" at the end stays literal, and the scan never
        // steps over the terminator.
        if (s[in] == '%' && s[in + 1] && s[in + 2]) {
            // For %41 this is 4 * 16 + 1 = 65, the letter A.
            const int hi = hex_value(static_cast<unsigned char>(s[in + 1]));
            const int lo = hex_value(static_cast<unsigned char>(s[in + 2]));
            s[out++] = static_cast<char>(static_cast<unsigned>(hi * 16 + lo) & 0xff);
            in += 3;
        } else {
            s[out++] = s[in++];
        }
    }
    s[out] = 0;
}

void unescape_url(std::string& url) {
    char buf[1024];
    copy_cut(buf, sizeof buf, url.c_str());
    // One less than the buffer, for the terminator written at s[len].
    unescape_url(buf, sizeof buf - 1);
    url = buf;
}

void canonicalize_master_url(char* url, int len) {
    char buf[1024];
    bool secure = false;
    const char* sep = std::strstr(url, "://");
    if (sep) {
        // The scheme is told by its length: "https" puts the separator at offset 5, "http" at 4.
        secure = sep - url == 5;
        copy_cut(buf, sizeof buf, sep + 3);
    } else {
        copy_cut(buf, sizeof buf, url);
    }
    // Each pass drops one slash and searches from the front again, so a///b becomes a//b and then
    // a/b. The ranges overlap, hence memmove; the extra 1 carries the terminator along.
    char* p;
    while ((p = std::strstr(buf, "//")) != nullptr) std::memmove(p, p + 1, std::strlen(p + 1) + 1);
    const size_t n = std::strlen(buf);
    // The bound leaves room in buf for both the slash and the terminator.
    if ((n == 0 || buf[n - 1] != '/') && n <= 1021) {
        buf[n] = '/';
        buf[n + 1] = 0;
    }
    if (len <= 0) return;
    std::snprintf(url, static_cast<size_t>(len), "http%s://%s", secure ? "s" : "", buf);
}

void canonicalize_master_url(std::string& url) {
    char buf[1024];
    copy_cut(buf, sizeof buf, url.c_str());
    canonicalize_master_url(buf, sizeof buf);
    url = buf;
}

bool valid_master_url(const char* url) {
    const char* p;
    if (std::strncmp(url, "http://", 7) == 0) {
        p = url + 7;
    } else if (std::strncmp(url, "https://", 8) == 0) {
        p = url + 8;
    } else {
        return false;
    }
    // The host needs a dot that is not its first character, with something between it and the next
    // slash: a.b/ passes, while localhost/ fails.
    const char* dot = std::strchr(p, '.');
    if (!dot || dot == p) return false;
    const char* slash = std::strchr(dot, '/');
    if (!slash || slash == dot + 1) return false;
    const size_t n = std::strlen(url);
    return url[n - 1] == '/';
}

void escape_url_readable(const char* in, char* out) {
    const char* sep = std::strstr(in, "://");
    if (sep) in = sep + 3;
    // One character is written for each one read, so out needs no more than strlen(in) + 1 bytes.
    char* o = out;
    for (; *in; ++in) {
        const unsigned char c = static_cast<unsigned char>(*in);
        *o++ = is_alnum_ascii(c) || c == '-' || c == '.' || c == '_' ? static_cast<char>(c) : '_';
    }
    *o = 0;
}

void escape_project_url(const char* in, char* out) {
    escape_url_readable(in, out);
    const size_t n = std::strlen(out);
    // The closing slash of a URL has become an underscore by now; one is dropped, so a.b/x/ gives
    // a.b_x.
    if (n > 0 && out[n - 1] == '_') out[n - 1] = 0;
}

// Replaces a decimal number by its two hex digits in place: "200" gives 12 and 8, so "C8". The
// buffer needs 3 bytes even for a one-digit number, as "7" grows to "07".
void c2x(char* s) {
    static const char hex[] = "0123456789ABCDEF";
    int n = std::atoi(s);
    if (n < 0) n = 0;
    if (n > 255) n = 255;
    s[0] = hex[n / 16];
    s[1] = hex[n % 16];
    s[2] = 0;
}

}  // namespace korvi
