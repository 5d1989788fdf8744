/*
 * Pulls items out of an XML byte stream and turns matched elements into numbers, flags and
 * strings. get_aux is the centre: it skips whitespace, hands a '<' to scan_tag, which branches off
 * to comments and CDATA, and anything else to copy_until_tag. The parse calls expect a start tag
 * in item_text, put there by get_tag, and read the value and end tag through get_aux into other
 * buffers. A name that doesn't match consumes nothing, but a failure after that does not rewind
 * the stream. A process-wide stop flag makes get_aux and the long scans behave as at the end of
 * input.
 */
#include "lib/xml/parse.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "korvi/error_codes.h"
#include "lib/base/string_utils.h"
#include "lib/xml/xml_text.h"

namespace korvi {

namespace {

// A fixed ASCII set, where isspace would depend on the locale.
inline bool is_ws_byte(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `tag` is the end tag "/name".
inline bool is_end_tag_of(const char* tag, const char* name) {
    return tag[0] == '/' && strcmp(tag + 1, name) == 0;
}

// volatile makes each test read memory again, so a change made by a signal handler is seen inside
// a running loop.
const volatile sig_atomic_t* stop_flag = nullptr;

inline bool stop_asked() { return stop_flag && *stop_flag; }

// Loops over bytes that make no item (a comment, CDATA past its buffer, text being skipped)
// look at the flag this often.
constexpr unsigned STOP_CHECK_BYTES = 65536;

// Fits a matching end tag: item_text is cut to 246 characters, so the slash, the name and the NUL
// take at most 248 bytes.
constexpr int VALUE_BUF = 256;
constexpr long VERBOSE_SKIPS = 100;
constexpr size_t STRING_BUF = 262144;

}  // namespace

void set_parse_stop_flag(const volatile sig_atomic_t* flag) { stop_flag = flag; }

XML_PARSER::XML_PARSER(MIOFILE* in) : item_is_tag(false), stream(in) { item_text[0] = 0; }

bool XML_PARSER::scan_nonws(int& c) {
    for (;;) {
        c = stream->_getc();
        // Covers both -1 at the end and a 0 byte from a file.
        if (c <= 0) return true;
        if (!is_ws_byte(c)) return false;
    }
}

int XML_PARSER::scan_comment() {
    // Only the last three bytes can complete "-->", so they are all the window we need.
    int a = 0, b = 0;
    for (unsigned n = 1;; n++) {
        int c = stream->_getc();
        if (c <= 0) return SCAN_EOF;
        if (n % STOP_CHECK_BYTES == 0 && stop_asked()) return SCAN_EOF;
        // a and b are the two bytes before c. For "--->" the window slides along and still holds
        // two dashes when '>' arrives. The dashes of the opening "<!--" are not in it, so "<!-->"
        // does not close the comment.
        if (a == '-' && b == '-' && c == '>') return SCAN_COMMENT;
        a = b;
        b = c;
    }
}

int XML_PARSER::scan_cdata(char* buf, int n) {
    int k = 0;
    for (unsigned nread = 1;; nread++) {
        int c = stream->_getc();
        if (c <= 0 || (nread % STOP_CHECK_BYTES == 0 && stop_asked())) {
            if (n > 0) buf[k] = 0;
            return SCAN_EOF;
        }
        bool stored = false;
        // Keeps one byte free, so the NUL written at buf[k] on an early end is in range.
        if (k < n - 1) {
            buf[k++] = static_cast<char>(c);
            stored = true;
        }
        // The end marker counts only when stored; once the buffer is full nothing new can
        // complete it, so the section then runs to the end of input.
        if (c == '>' && stored && k >= 3 && buf[k - 3] == ']' && buf[k - 2] == ']') {
            // The marker takes the last three stored bytes. After "ab]]>" k is 5, the NUL goes to
            // index 2 and "ab" remains.
            buf[k - 3] = 0;
            return SCAN_CDATA;
        }
    }
}

int XML_PARSER::scan_tag(char* tag_buf, int tag_len, char* attr_buf, int attr_len) {
    if (!tag_buf || tag_len < 1) return SCAN_OVERFLOW;
    // An attribute buffer without room for a NUL counts as none, which keeps each attr_buf[an]
    // below in range.
    if (attr_buf && attr_len < 1) attr_buf = nullptr;
    bool ws_seen = false;
    int nread = 0, tn = 0, an = 0;
    for (;;) {
        int c = stream->_getc();
        if (c <= 0) {
            tag_buf[tn] = 0;
            if (attr_buf) attr_buf[an] = 0;
            return SCAN_EOF;
        }
        nread++;
        if (c == '>') {
            tag_buf[tn] = 0;
            if (attr_buf) attr_buf[an] = 0;
            return SCAN_TAG;
        }
        bool to_tag = false, to_attr = false;
        if (is_ws_byte(c)) {
            // The first whitespace ends the name and is dropped; later whitespace belongs to the
            // attributes, so <a b="1" c="2"> gives the name "a" and the attributes b="1" c="2".
            to_attr = ws_seen && attr_buf;
            ws_seen = true;
        } else if (c == '/' || !ws_seen) {
            // A slash joins the name even after whitespace, so <a /> reads as "a/", just like
            // <a/>.
            to_tag = true;
        } else {
            to_attr = attr_buf != nullptr;
        }
        if (to_tag) {
            if (tn >= tag_len - 1) {
                tag_buf[tn] = 0;
                if (attr_buf) attr_buf[an] = 0;
                // A name that doesn't fit stops the scan with the rest of the tag unread, whereas
                // attributes that don't fit are cut and the scan goes on.
                return SCAN_OVERFLOW;
            }
            tag_buf[tn++] = static_cast<char>(c);
        } else if (to_attr && an < attr_len - 1) {
            attr_buf[an++] = static_cast<char>(c);
        }
        // Both counts are 3 only when the first three bytes all went into the name, so "!--" is
        // recognized only right after the '<'.
        if (nread == 3 && tn == 3 && !memcmp(tag_buf, "!--", 3)) {
            if (attr_buf) attr_buf[0] = 0;
            tag_buf[0] = 0;
            return scan_comment();
        }
        if (nread == 8 && tn == 8 && !memcmp(tag_buf, "![CDATA[", 8)) {
            if (attr_buf) attr_buf[0] = 0;
            // The contents overwrite the marker from the start of tag_buf. A buffer of 256 passes
            // 248: 247 bytes can be stored, the closing "]]>" among them, which leaves 244 for the
            // contents.
            return scan_cdata(tag_buf, tag_len - 8);
        }
    }
}

int XML_PARSER::copy_until_tag(char* buf, int n) {
    if (!buf || n < 1) return SCAN_OVERFLOW;
    int k = 0;
    for (;;) {
        int c = stream->_getc();
        if (c <= 0) {
            buf[k] = 0;
            return SCAN_EOF;
        }
        if (c == '<') {
            // Put back so that the next item starts with the tag this '<' opens.
            stream->_ungetc(c);
            buf[k] = 0;
            return SCAN_TEXT;
        }
        // Tested after the '<', so a run of exactly n - 1 bytes followed by a tag still fits.
        if (k >= n - 1) {
            buf[k] = 0;
            return SCAN_OVERFLOW;
        }
        buf[k++] = static_cast<char>(c);
    }
}

int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
    if (!buf || len < 1) return SCAN_OVERFLOW;
    if (attr_buf && attr_len > 0) attr_buf[0] = 0;
    for (;;) {
        // Tested for each item, comments included, because a long row of short ones would never
        // reach the byte count at which the scans look.
        if (stop_asked()) {
            buf[0] = 0;
            return SCAN_EOF;
        }
        int c;
        if (scan_nonws(c)) {
            buf[0] = 0;
            return SCAN_EOF;
        }
        if (c == '<') {
            int r = scan_tag(buf, len, attr_buf, attr_len);
            if (r == SCAN_COMMENT) continue;
            if (r == SCAN_TAG || r == SCAN_CDATA) strip_whitespace(buf);
            return r;
        }
        // The byte already read needs one place and copy_until_tag at least one more for its NUL.
        if (len < 2) {
            buf[0] = 0;
            return SCAN_OVERFLOW;
        }
        buf[0] = static_cast<char>(c);
        int r = copy_until_tag(buf + 1, len - 1);
        if (r == SCAN_TEXT) strip_whitespace(buf);
        return r;
    }
}

bool XML_PARSER::get(char* buf, int len, bool& is_tag, char* attr_buf, int attr_len) {
    switch (get_aux(buf, len, attr_buf, attr_len)) {
    case SCAN_TAG:
        is_tag = true;
        return false;
    case SCAN_CDATA:
    case SCAN_TEXT:
        is_tag = false;
        return false;
    default:
        // End of input and overflow both mean stop; is_tag keeps its earlier value.
        return true;
    }
}

bool XML_PARSER::get_tag(char* attr_buf, int attr_len) {
    bool stop = get(item_text, XML_ITEM_TEXT_SIZE, item_is_tag, attr_buf, attr_len);
    // Looking at 247 characters is enough to know that the item is longer than 246. The cut is
    // made after a stop as well, when a partial item may be in the buffer.
    if (strnlen(item_text, XML_GET_TAG_CUT + 1) > static_cast<size_t>(XML_GET_TAG_CUT)) {
        item_text[XML_GET_TAG_CUT] = 0;
    }
    return stop;
}

bool XML_PARSER::match_tag(const char* name) const { return strcmp(item_text, name) == 0; }

bool XML_PARSER::parse_start(const char* root) {
    // A UTF-8 byte-order mark may open the document (editors on Windows write one). Any
    // other text before the first tag makes it no document of ours anyway.
    int c = stream->_getc();
    if (c == 0xEF) {
        if (stream->_getc() != 0xBB || stream->_getc() != 0xBF) return false;
    } else {
        stream->_ungetc(c);
    }
    char tag[VALUE_BUF];
    int r = get_aux(tag, sizeof tag, nullptr, 0);
    if (r == SCAN_EOF || r == SCAN_OVERFLOW) return false;
    if (r != SCAN_TAG) {
        item_is_tag = false;
        return false;
    }
    item_is_tag = true;
    // No attribute buffer was given, so a declaration arrives as "?xml"; the substring test also
    // accepts "?xml?", which <?xml?> gives.
    if (strstr(tag, "?xml")) {
        r = get_aux(tag, sizeof tag, nullptr, 0);
        if (r != SCAN_TAG) {
            if (r == SCAN_TEXT || r == SCAN_CDATA) item_is_tag = false;
            return false;
        }
        item_is_tag = true;
    }
    return strcmp(tag, root) == 0;
}

namespace {

// The shared body of the number parsers: <name>number</name> or <name></name> (value 0).
template <typename T, typename Convert>
bool parse_number(XML_PARSER& xp, const char* name, T& x, Convert convert) {
    // For <n>0x10</n>, item_text is "n", the first get_aux gives the text "0x10", convert makes it
    // 16, and the second gives "/n", which confirms the element.
    if (strcmp(xp.item_text, name) != 0) return false;
    char buf[VALUE_BUF];
    int r = xp.get_aux(buf, sizeof buf, nullptr, 0);
    if (r == SCAN_EOF || r == SCAN_OVERFLOW) return false;
    if (r == SCAN_TAG) {
        xp.item_is_tag = true;
        if (!is_end_tag_of(buf, name)) return false;
        x = 0;
        return true;
    }
    xp.item_is_tag = false;
    // Holds the result until the end tag has confirmed it, so x is untouched on false. The
    // conversion has to come before the next read, which reuses buf.
    T val;
    if (!convert(buf, val)) return false;
    r = xp.get_aux(buf, sizeof buf, nullptr, 0);
    if (r == SCAN_TAG) {
        xp.item_is_tag = true;
        if (!is_end_tag_of(buf, name)) return false;
        x = val;
        return true;
    }
    if (r == SCAN_TEXT || r == SCAN_CDATA) xp.item_is_tag = false;
    return false;
}

// A conversion counts only if it set no error and took the whole, non-empty text.
inline bool whole(const char* buf, const char* end) { return end != buf && *end == 0; }

}  // namespace

bool XML_PARSER::parse_int(const char* name, int& x) {
    return parse_number(*this, name, x, [](const char* buf, int& v) {
        char* end;
        // strtol sets errno on an error but never clears it, so an older value would be taken for
        // a failure here.
        errno = 0;
        long n = strtol(buf, &end, 0);
        if (errno || !whole(buf, end) || n < INT_MIN || n > INT_MAX) return false;
        v = static_cast<int>(n);
        return true;
    });
}

bool XML_PARSER::parse_double(const char* name, double& x) {
    return parse_number(*this, name, x, [](const char* buf, double& v) {
        char* end;
        errno = 0;
        double d = strtod(buf, &end);
        // errno refuses values outside the range of a double, such as 1e999; the text "inf"
        // converts without an error and passes.
        if (errno || !whole(buf, end)) return false;
        v = d;
        return true;
    });
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& x) {
    return parse_number(*this, name, x, [](const char* buf, unsigned long& v) {
        char* end;
        errno = 0;
        unsigned long n = strtoul(buf, &end, 0);
        // strtoul accepts a minus sign and wraps: where long has 64 bits, "-1" becomes the largest
        // value and this bound refuses it.
        if (errno || !whole(buf, end) || n > 0xFFFFFFFFUL) return false;
        v = n;
        return true;
    });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& x) {
    return parse_number(*this, name, x, [](const char* buf, unsigned long long& v) {
        char* end;
        errno = 0;
        unsigned long long n = strtoull(buf, &end, 0);
        if (errno || !whole(buf, end)) return false;
        v = n;
        return true;
    });
}

bool XML_PARSER::parse_bool(const char* name, bool& b) {
    size_t nlen = strlen(name);
    // The order matters: item_text[nlen] is looked at only once the first nlen characters have
    // matched, and the byte after it only once a slash was found.
    if (strncmp(item_text, name, nlen) == 0 && item_text[nlen] == '/' &&
        item_text[nlen + 1] == 0) {
        b = true;
        return true;
    }
    if (strcmp(item_text, name) != 0) return false;
    char buf[VALUE_BUF];
    int r = get_aux(buf, sizeof buf, nullptr, 0);
    if (r == SCAN_EOF || r == SCAN_OVERFLOW) return false;
    if (r == SCAN_TAG) {
        item_is_tag = true;
        // Unlike in the number parsers, an end tag right here is no value: it has been consumed,
        // and b stays as it was.
        return false;
    }
    item_is_tag = false;
    char* end;
    long n = strtol(buf, &end, 0);  // out of range still counts as not 0
    if (!whole(buf, end)) return false;
    r = get_aux(buf, sizeof buf, nullptr, 0);
    if (r != SCAN_TAG) {
        if (r == SCAN_TEXT || r == SCAN_CDATA) item_is_tag = false;
        return false;
    }
    item_is_tag = true;
    if (!is_end_tag_of(buf, name)) return false;
    b = n != 0;
    return true;
}

bool XML_PARSER::parse_str_aux(const char* name, char* buf, int len) {
    int r = get_aux(buf, len, nullptr, 0);
    if (r == SCAN_EOF || r == SCAN_OVERFLOW) return false;
    if (r == SCAN_TAG) {
        if (!is_end_tag_of(buf, name)) return false;
        // The end tag itself was read into the caller's buffer, so it is wiped to leave the empty
        // value.
        buf[0] = 0;
        return true;
    }
    char end_tag[VALUE_BUF];
    int r2 = get_aux(end_tag, sizeof end_tag, nullptr, 0);
    if (r2 != SCAN_TAG) {
        if (r2 == SCAN_TEXT || r2 == SCAN_CDATA) item_is_tag = false;
        return false;
    }
    item_is_tag = true;
    if (!is_end_tag_of(end_tag, name)) return false;
    // Decoding is the last step and works in place, so after a false result buf may still hold
    // undecoded entities.
    if (r == SCAN_TEXT) xml_unescape(buf);
    return true;
}

namespace {

// <name/> or <name />, which get_tag hands out as "name/".
bool is_self_closing(const char* item, const char* name) {
    size_t n = strlen(item);
    return n > 0 && item[n - 1] == '/' && strlen(name) == n - 1 && !strncmp(item, name, n - 1);
}

}  // namespace

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    if (is_self_closing(item_text, name)) {
        if (buf && len > 0) buf[0] = 0;
        return true;
    }
    if (strcmp(item_text, name) != 0) return false;
    return parse_str_aux(name, buf, len);
}

bool XML_PARSER::parse_string(const char* name, std::string& out) {
    if (is_self_closing(item_text, name)) {
        out.clear();
        return true;
    }
    if (strcmp(item_text, name) != 0) return false;
    // Kept off the stack because of its size, and separate from out so that a failed read leaves
    // out alone.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[STRING_BUF]);
    if (!buf) return false;
    if (!parse_str_aux(name, buf.get(), static_cast<int>(STRING_BUF))) return false;
    out = buf.get();
    return true;
}

int XML_PARSER::copy_element(std::string& out) {
    size_t n = strlen(item_text);
    if (n > 0 && item_text[n - 1] == '/') {
        out = std::string("<") + item_text + ">";
        return 0;
    }
    // A slash left at this point marks an end tag such as "/a", or a name from which no end tag
    // can be built.
    if (strchr(item_text, '/')) return ERR_XML_PARSE;
    std::string end_tag = std::string("</") + item_text + ">";
    constexpr int AREA = 1024;
    char area[AREA];
    size_t k = 0;
    const size_t elen = end_tag.size();
    for (;;) {
        if (k >= AREA - 1) return ERR_XML_PARSE;
        int c = stream->_getc();
        if (c <= 0) return ERR_XML_PARSE;
        area[k++] = static_cast<char>(c);
        // Compares the tail of area after each byte. With the end tag "</a>", reading "x</a>"
        // makes k 5, and the NUL at index 1 leaves "x". Bytes are compared raw, so an end tag
        // inside a comment counts too.
        if (k >= elen && !memcmp(area + k - elen, end_tag.data(), elen)) {
            area[k - elen] = 0;
            break;
        }
    }
    strip_whitespace(area);
    out = std::string("<") + item_text + ">" + area + end_tag;
    return 0;
}

void XML_PARSER::skip_unexpected(const char* name, bool verbose, const char* where) {
    // Said for the first hundred of the process only: the count of a hostile file's tags is
    // no measure for a log.
    static std::atomic<long> said{0};
    if (verbose) {
        // Counting and taking the number are one atomic step, so with several threads exactly one
        // of them gets 101 and prints the closing line.
        const long n = ++said;
        if (n <= VERBOSE_SKIPS) {
            fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", name, where);
        } else if (n == VERBOSE_SKIPS + 1) {
            fprintf(stderr, "Unrecognized XML tags: more are skipped without a word\n");
        }
    }
    if (strchr(name, '/')) return;
    // The names of the elements still open, innermost last, each ended by a NUL in one text:
    // depth comes from the input, so it lives on the heap rather than on the call stack, and
    // it takes no more memory than the start tags took in the input.
    std::string open(name);
    open += '\0';
    char tag[VALUE_BUF];
    for (unsigned nread = 1; !open.empty(); nread++) {
        int c = stream->_getc();
        if (c <= 0) return;
        if (nread % STOP_CHECK_BYTES == 0 && stop_asked()) return;
        if (c != '<') continue;
        int r = scan_tag(tag, sizeof tag, nullptr, 0);
        // nread counts only bytes outside tags, so the flag is looked at again after each tag.
        if (r == SCAN_EOF || stop_asked()) return;
        // scan_tag has consumed comments and CDATA whole, so tags written inside them do not
        // count.
        if (r != SCAN_TAG) continue;
        size_t begin = 0;
        // The last NUL ends the innermost name, so the search starts just before it. For "a", NUL,
        // "bc", NUL the size is 5, the NUL at index 1 is found and begin is 2. With one name left
        // nothing is found and begin stays 0. An empty name leaves size 1, where size() - 2 would
        // wrap.
        if (open.size() >= 2) {
            const size_t last = open.rfind('\0', open.size() - 2);
            if (last != std::string::npos) begin = last + 1;
        }
        if (is_end_tag_of(tag, open.c_str() + begin)) {
            // Drops the innermost name with its NUL; once the outermost is gone the loop ends,
            // with the stream just past that end tag. An end tag that doesn't match the innermost
            // name is ignored.
            open.resize(begin);
        } else if (!strchr(tag, '/')) {
            open.append(tag, strlen(tag) + 1);
        }
    }
}

}  // namespace korvi
