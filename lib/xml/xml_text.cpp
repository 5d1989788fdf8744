/*
 * Handles tagged text by plain substring search, without building a tree. The value readers find a
 * tag with strstr and convert or copy what follows it; numbers share one checked converter, and
 * the bounded text copies go through one cutting helper. Both escape functions run the same loop,
 * and both replacement functions use the same splice, which saves the tail before overwriting it.
 * The stream functions collect or skip input until the end tag appears, so their result depends on
 * where the stream stands when they are called.
 */
#include "lib/xml/xml_text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvi/error_codes.h"
#include "lib/base/string_utils.h"

namespace korvi {

namespace {

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies at most len - 1 bytes of [p, p + n) to out and terminates it.
void copy_cut(char* out, int len, const char* p, size_t n) {
    // Needs len >= 1: with 0, the cast of -1 would become a huge limit and nothing would be cut.
    // The callers test len first.
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(out, p, n);
    out[n] = 0;
}

// The byte a decimal reference gives: the number read the way atoi reads it (blanks, a sign,
// digits), modulo 256 as a char conversion takes it, without atoi's overflow.
unsigned char decimal_reference(const char* p) {
    while (isspace(static_cast<unsigned char>(*p))) p++;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    unsigned v = 0;
    // Masking at each step cannot overflow and gives the same result as reducing the whole number
    // at the end: 300 goes 3, 30, 300 & 0xFF = 44.
    for (; is_digit(*p); p++) v = (v * 10 + static_cast<unsigned>(*p - '0')) & 0xFF;
    // A negative number wraps as a char would: -1 gives 255.
    return static_cast<unsigned char>(neg ? (256 - v) & 0xFF : v);
}

void escape_loop(const char* in, char* out, int len, bool all) {
    if (!out || len < 1) return;
    int k = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; p++) {
        // The longest escape, "&#255;", takes six characters and a terminator, so eight bytes are
        // enough.
        char e[8];
        int el;
        unsigned c = *p;
        if (c >= 0x80) {
            el = snprintf(e, sizeof e, "&#%u;", c);
        } else if (!all) {
            e[0] = static_cast<char>(c);
            el = 1;
        } else if (c == '&') {
            memcpy(e, "&amp;", el = 5);
        } else if (c == '<') {
            memcpy(e, "&lt;", el = 4);
        } else if (c == '\t' || c == '\n' || c == '\r') {
            el = snprintf(e, sizeof e, "&#%u;", c);
        } else if (c < 0x20) {
            el = 0;
        } else {
            e[0] = static_cast<char>(c);
            el = 1;
        }
        if (k + el > len - 1) break;  // only bites when len < 8
        memcpy(out + k, e, static_cast<size_t>(el));
        k += el;
        // Going on only while k <= len - 8 guarantees that the next escape of up to six bytes
        // fits. With len 16 the last pass starts at k = 8 at the latest and ends at 14, leaving
        // room for the terminator.
        if (k > len - 8) break;
    }
    out[k] = 0;
}

constexpr size_t CARRY = 4096;

// Writes `text` at p followed by the tail saved from `tail` (at most CARRY - 1 characters).
void splice(char* p, const char* text, const char* tail) {
    char carry[CARRY];
    // The tail lies in the buffer about to be overwritten, so it is copied out first; a longer or
    // shorter `text` would otherwise destroy or misplace it.
    size_t tl = strnlen(tail, CARRY - 1);
    memcpy(carry, tail, tl);
    carry[tl] = 0;
    size_t nl = strlen(text);
    memmove(p, text, nl);
    memcpy(p + nl, carry, tl + 1);
}

constexpr int LINE_SIZE = 256;  // lines of at most 255 characters

// The number that `read` (strtol or strtod) finds right after `tag` in `buf`, into x: only when
// the tag is there and the number converts without an error.
template <typename T, typename READ>
bool number_after(const char* buf, const char* tag, T& x, READ read) {
    const char* p = strstr(buf, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end;
    // strtol and strtod set errno on a range error but do not clear it on success, so a stale
    // value would reject a good number.
    errno = 0;
    T v = read(p, &end);
    // end == p means that nothing was converted, which would otherwise pass as 0.
    if (errno || end == p) return false;
    x = v;
    return true;
}

// Base 0 lets the prefix choose: "0x1F" reads as 31 and "010" as 8.
long read_long(const char* p, char** end) { return strtol(p, end, 0); }
double read_double(const char* p, char** end) { return strtod(p, end); }

}  // namespace

bool match_tag(const char* buf, const char* tag) { return strstr(buf, tag) != nullptr; }

bool parse_int(const char* buf, const char* tag, int& x) {
    long n;
    // A long can be wider than an int, so a value strtol accepts may still not fit. n is looked at
    // only after number_after has set it.
    if (!number_after(buf, tag, n, read_long) || n < INT_MIN || n > INT_MAX) return false;
    x = static_cast<int>(n);
    return true;
}

bool parse_double(const char* buf, const char* tag, double& x) {
    double d;
    // strtod accepts "inf" and "nan" without an error, hence the separate test.
    if (!number_after(buf, tag, d, read_double) || !korvi_is_finite(d)) return false;
    x = d;
    return true;
}

bool parse_bool(const char* buf, const char* name, bool& b) {
    if (!strstr(buf, name)) return false;
    // Fixed buffers, no allocation: the runtime's timer thread reads heartbeats with this
    // while the application's thread may be frozen inside the allocator.
    char empty[264], spaced[264], start[264];
    // The longest form adds four characters and a terminator to the name: 256 + 5 = 261 of 264
    // bytes, so none of the three tags is cut.
    if (strlen(name) > 256) return false;
    snprintf(empty, sizeof empty, "<%s/>", name);
    snprintf(spaced, sizeof spaced, "<%s />", name);
    snprintf(start, sizeof start, "<%s>", name);
    // The empty forms are looked for in the whole buffer first, so a <name/> anywhere wins over an
    // earlier <name>0</name>.
    if (strstr(buf, empty) || strstr(buf, spaced)) {
        b = true;
        return true;
    }
    long v;
    if (!number_after(buf, start, v, read_long)) return false;
    b = v != 0;
    return true;
}

bool parse_str(const char* buf, const char* tag, char* out, int len) {
    if (!out || len < 1) return false;
    const char* p = strstr(buf, tag);
    if (!p) return false;
    // Searching from the tag's start lets a caller pass "<name" without its bracket and so skip
    // attributes: <name a="1">text</name> gives "text".
    p = strchr(p, '>');
    if (!p) return false;
    p++;
    const char* q = strchr(p, '<');
    if (!q) return false;
    copy_cut(out, len, p, static_cast<size_t>(q - p));
    // Stripping comes before decoding, so a blank written as &#32; is still an escape at this
    // point and survives. The cut came earlier still, so len limits the escaped text, not the
    // decoded one.
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

bool parse_str(const char* buf, const char* tag, std::string& out) {
    char tmp[1024];
    if (!parse_str(buf, tag, tmp, sizeof tmp)) return false;
    out = tmp;
    return true;
}

void parse_attr(const char* buf, const char* name, char* out, int len) {
    if (!out || len < 1) return;
    out[0] = 0;
    const char* p = strstr(buf, name);
    if (!p) return;
    const char* q1 = strchr(p, '"');
    if (!q1) return;
    const char* q2 = strchr(q1 + 1, '"');
    if (!q2) return;
    // The value is copied raw: unlike parse_str, nothing is stripped or decoded here.
    copy_cut(out, len, q1 + 1, static_cast<size_t>(q2 - q1 - 1));
}

void xml_escape(const char* in, char* out, int len) { escape_loop(in, out, len, true); }

void non_ascii_escape(const char* in, char* out, int len) { escape_loop(in, out, len, false); }

// Decoding in place works because a reference is longer than the one byte it yields, so the write
// position never passes the read position.
void xml_unescape(char* buf) {
    const char* in = buf;
    char* out = buf;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        if (!strncmp(in, "&lt;", 4)) {
            *out++ = '<';
            in += 4;
        } else if (!strncmp(in, "&gt;", 4)) {
            *out++ = '>';
            in += 4;
        } else if (!strncmp(in, "&quot;", 6)) {
            *out++ = '"';
            in += 6;
        } else if (!strncmp(in, "&apos;", 6)) {
            *out++ = '\'';
            in += 6;
        } else if (!strncmp(in, "&amp;", 5)) {
            *out++ = '&';
            in += 5;
        } else if (in[1] == '#') {
            const char* digits = in + 2;
            unsigned char byte;
            const char* after;
            if ((digits[0] == 'x' || digits[0] == 'X') && hex_value(digits[1]) >= 0) {
                unsigned v = 0;
                const char* p = digits + 1;
                // Only the low eight bits are kept: &#x141; goes 0x1, 0x14, 0x41 and gives 'A'.
                for (; hex_value(*p) >= 0; p++) v = (v * 16 + static_cast<unsigned>(hex_value(*p))) & 0xFF;
                byte = static_cast<unsigned char>(v);
                after = p;
            } else if (digits[0] == 'x' || digits[0] == 'X') {
                *out++ = *in++;  // "&#x" without a hexadecimal digit is no reference
                continue;
            } else {
                // "&#" with no number after it reads as 0 and so ends the text below, as does
                // &#256;.
                byte = decimal_reference(digits);
                after = digits;
                while (is_digit(*after)) after++;
            }
            if (byte == 0) {
                *out = 0;
                return;
            }
            *out++ = static_cast<char>(byte);
            // The search covers the whole rest of the text, not just the reference: "&#65 b;c"
            // becomes "Ac".
            const char* semi = strchr(in, ';');
            in = semi ? semi + 1 : after;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

void xml_unescape(std::string& s) {
    std::string work(s);
    work.resize(s.size() + 17, '\0');
    xml_unescape(&work[0]);
    // The decoded text may be shorter than the work buffer, so it is taken up to its terminator;
    // leftover bytes behind it are dropped.
    s.assign(work.c_str());
}

int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out) {
    char line[LINE_SIZE];
    out.clear();
    while (in.fgets(line, sizeof line)) {
        if (strstr(line, end_tag)) return 0;
        out += line;
    }
    fprintf(stderr, "copy_element_contents(): no end tag\n");
    // The lines gathered so far stay in `out` on this failure.
    return ERR_XML_PARSE;
}

int copy_element_contents(MIOFILE& in, const char* end_tag, char* out, int len) {
    if (!out || len < 1) return ERR_XML_PARSE;
    char line[LINE_SIZE];
    out[0] = 0;
    int cur = 0;
    while (in.fgets(line, sizeof line)) {
        if (strstr(line, end_tag)) return 0;
        int n = static_cast<int>(strlen(line));
        // One byte more than the terminator is kept free: with len 10 and an empty buffer, a line
        // of 8 fits and one of 9 is refused.
        if (n >= len - cur - 1) return ERR_XML_PARSE;
        memcpy(out + cur, line, static_cast<size_t>(n) + 1);
        cur += n;
    }
    return ERR_XML_PARSE;
}

int copy_element_contents(FILE* in, const char* end_tag, std::string& out) {
    const size_t el = strlen(end_tag);
    out.clear();
    int c;
    while ((c = getc(in)) != EOF) {
        out += static_cast<char>(c);
        // Comparing the end of the text after each byte finds the tag wherever it falls, even in
        // the middle of a line, and leaves the stream right behind it.
        if (out.size() >= el && !out.compare(out.size() - el, el, end_tag)) {
            out.erase(out.size() - el);
            return 0;
        }
    }
    return ERR_XML_PARSE;
}

int copy_element_contents(FILE* in, const char* end_tag, char* out, int len) {
    if (!out || len < 1) return ERR_XML_PARSE;
    char line[LINE_SIZE];
    out[0] = 0;
    int cur = 0;
    int retval = 0;
    while (fgets(line, sizeof line, in)) {
        if (strstr(line, end_tag)) return retval;
        int n = static_cast<int>(strlen(line));
        if (n >= len - cur - 1) {
            // Reading goes on after the error so that the stream ends up past the element and the
            // caller can continue parsing there.
            retval = ERR_XML_PARSE;
            continue;
        }
        memcpy(out + cur, line, static_cast<size_t>(n) + 1);
        cur += n;
    }
    return ERR_XML_PARSE;
}

int dup_element(FILE* in, const char* name, char** out) {
    const std::string end_tag = std::string("</") + name + ">";
    // Grown in one string and handed out once: appending to a C text would rescan it on every
    // line, which makes megabytes of preferences cost minutes.
    std::string text = std::string("<") + name + ">\n";
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    // Both end of input and a NUL byte leave the loop with this value; only the end tag changes
    // it.
    int retval = ERR_XML_PARSE;
    while ((n = getline(&line, &cap, in)) >= 0) {
        // A NUL would cut the text short where it is read back: the element is malformed.
        if (memchr(line, 0, static_cast<size_t>(n))) break;
        if (strstr(line, end_tag.c_str())) {
            text += end_tag;
            text += '\n';
            retval = 0;
            break;
        }
        text.append(line, static_cast<size_t>(n));
    }
    // getline allocates and grows this buffer, so it is released here once for every way out of
    // the loop.
    free(line);
    if (retval) return retval;
    char* p = static_cast<char*>(malloc(text.size() + 1));
    if (!p) return ERR_MALLOC;
    memcpy(p, text.c_str(), text.size() + 1);
    *out = p;
    return 0;
}

int strcatdup(char*& p, const char* s) {
    size_t old = p ? strlen(p) : 0;
    size_t n = strlen(s);
    // realloc on a null p acts as malloc. The block may move, so s must not point into p.
    char* q = static_cast<char*>(realloc(p, old + n + 1));
    if (!q) {
        // A failed realloc leaves the old block allocated; it is freed here so that callers have
        // nothing to clean up.
        free(p);
        p = nullptr;
        return ERR_MALLOC;
    }
    memcpy(q + old, s, n + 1);
    p = q;
    return 0;
}

int skip_unrecognized(char* line, MIOFILE& in) {
    char* p = strchr(line, '<');
    if (!p) return ERR_XML_PARSE;
    // A second '<' is taken as the end tag on the same line, as in <a>1</a>, so no more input is
    // read.
    if (strchr(p + 1, '<')) return 0;
    char* q = strchr(p + 1, '>');
    if (!q) return ERR_XML_PARSE;
    if (q[-1] == '/') return 0;
    *q = 0;
    // The '>' has just been overwritten, so p + 1 is the bare tag text: "<foo>" awaits "</foo>".
    const std::string end_tag = std::string("</") + (p + 1) + ">";
    char buf[LINE_SIZE];
    while (in.fgets(buf, sizeof buf)) {
        if (strstr(buf, end_tag.c_str())) return 0;
    }
    return ERR_XML_PARSE;
}

bool remove_element(char* buf, const char* start_tag, const char* end_tag) {
    char* p = strstr(buf, start_tag);
    if (!p) return false;
    char* q = strstr(p + strlen(start_tag), end_tag);
    if (!q) return false;
    q += strlen(end_tag);
    // Source and destination overlap, hence memmove; the extra byte moves the terminator.
    // "a<x>1</x>b" becomes "ab".
    memmove(p, q, strlen(q) + 1);
    return true;
}

bool str_replace(char* buf, const char* old_text, const char* new_text) {
    char* p = strstr(buf, old_text);
    if (!p) return false;
    splice(p, new_text, p + strlen(old_text));
    return true;
}

void replace_element_contents(char* buf, const char* start_tag, const char* end_tag,
                              const char* replacement) {
    char* p = strstr(buf, start_tag);
    if (!p) return;
    p += strlen(start_tag);
    char* q = strstr(p, end_tag);
    if (!q) return;
    // The saved tail begins at the end tag, so both tags survive: "<a>1</a>" with "22" becomes
    // "<a>22</a>".
    splice(p, replacement, q);
}

void extract_venue(const char* in, const char* venue_name, char* out, int len) {
    if (!out || len < 1) return;
    const std::string start = std::string("<venue name=\"") + venue_name + "\">";
    const char* p = strstr(in, start.c_str());
    if (p) {
        p += start.size();
        copy_cut(out, len, p, strlen(p));
        char* q = strstr(out, "</venue");
        if (q) *q = 0;
        return;
    }
    size_t k = 0;
    const size_t cap = static_cast<size_t>(len - 1);
    auto append = [&](const char* s, size_t n) {
        // k never exceeds cap, so the subtraction cannot wrap; once the buffer is full, further
        // pieces add nothing.
        if (n > cap - k) n = cap - k;
        memcpy(out + k, s, n);
        k += n;
    };
    const char* cur = in;
    for (;;) {
        const char* v = strstr(cur, "<venue");
        if (!v) {
            append(cur, strlen(cur));
            break;
        }
        append(cur, static_cast<size_t>(v - cur));
        const char* e = strstr(v, "</venue>");
        if (!e) break;
        // Eight is the length of "</venue>"; the next piece starts right behind it, so text around
        // a block is joined.
        cur = e + 8;
    }
    out[k] = 0;
}

int copy_stream(FILE* in, FILE* out) {
    char buf[1024];
    for (;;) {
        size_t n = fread(buf, 1, sizeof buf, in);
        if (fwrite(buf, 1, n, out) < n) return ERR_FWRITE;
        // The block is written before this test, so a last partial block is not lost. Empty input
        // also returns 0.
        if (n < sizeof buf) return 0;
    }
}

char* sgets(char* buf, int len, char*& cursor) {
    if (!cursor || !buf || len < 1) return nullptr;
    char* nl = strchr(cursor, '\n');
    if (!nl) return nullptr;
    copy_cut(buf, len, cursor, static_cast<size_t>(nl - cursor));
    // The cursor passes the whole line even when the copy was cut, so the remainder is not
    // returned by the next call. A blank line gives an empty string, not null.
    cursor = nl + 1;
    return buf;
}

}  // namespace korvi
