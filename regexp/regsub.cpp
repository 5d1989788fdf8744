// Substitution: builds a text from a template and the slots of a match.
#include "regexp/regexp.h"

#include <cstdint>
#include <cstring>

namespace {

// One digit can name slots 0 to 9, so ten slots cover every reference a template can make.
constexpr int SUB_SLOTS = 10;

bool damaged(const tag_regexp* r) {
    return static_cast<unsigned char>(r->program[0]) != REGEXP_MARKER;
}

}  // namespace

int re_subcount_w(const tag_regexp* r, const char* text, const char* templ, regmatch* pmatch) {
    if (!r || !text || !templ || !pmatch) {
        re_report("NULL parameter to regsub");
        return RE_ERR_ARGUMENT;
    }
    if (damaged(r)) {
        re_report("damaged regexp");
        return RE_ERR_ARGUMENT;
    }
    int rv = re_exec_w(r, text, SUB_SLOTS, pmatch);
    if (rv <= 0) return rv;
    // The null destination makes this a measuring pass over the slots just filled, so counting and
    // writing share one parser and can't disagree on the size.
    return re_dosub_w(text, templ, pmatch, nullptr);
}

int re_dosub_w(const char* text, const char* templ, regmatch* pmatch, char* dst) {
    if (!text || !templ || !pmatch) {
        re_report("NULL parameter to regsub");
        return RE_ERR_ARGUMENT;
    }
    size_t text_len = std::strlen(text);
    size_t out = 0;  // characters produced so far
    for (const char* src = templ; *src != '\0';) {
        char c = *src++;
        int slot = -1;
        if (c == '&') {
            slot = 0;
        } else if (c == '\\' && *src >= '0' && *src <= '9') {
            // Only one digit is taken: "\12" is slot 1 followed by the character 2.
            slot = *src++ - '0';
        } else if (c == '\\' && (*src == '\\' || *src == '&')) {
            // A backslash that ends the template sees the NUL here, matches no case and is copied
            // as itself.
            c = *src++;
        }
        if (slot < 0) {
            if (dst) dst[out] = c;
            out++;
            continue;
        }
        const regmatch& m = pmatch[slot];
        // Groups that the pattern lacks or the match skipped hold -1 and add nothing to the
        // result.
        if (m.begin < 0 || m.end < 0 || m.begin >= m.end) continue;  // unset or empty
        // Since begin is below end here, checking end alone keeps the whole copy inside text.
        if (static_cast<size_t>(m.end) > text_len) {
            re_report("match slot reaches past the end of the text");
            return RE_ERR_INTERNAL;
        }
        size_t len = static_cast<size_t>(m.end - m.begin);
        if (dst) std::memcpy(dst + out, text + m.begin, len);
        out += len;
    }
    if (!dst) {
        if (out >= static_cast<size_t>(INT32_MAX)) {
            re_report("substitution too long");
            return RE_ERR_MEMORY;
        }
        // With "&" matching "b", the template "<&>" produces 3 characters and returns 4.
        return static_cast<int>(out + 1);
    }
    dst[out] = '\0';
    return 1;
}

int re_sub_w(const tag_regexp* r, const char* text, const char* templ, char** out) {
    if (!out) {
        re_report("NULL parameter to regsub");
        return RE_ERR_ARGUMENT;
    }
    *out = nullptr;
    regmatch slots[SUB_SLOTS];
    // The count checks the other arguments and the program.
    int size = re_subcount_w(r, text, templ, slots);
    // Zero can only mean no match, because an empty substitution still counts 1 for its NUL.
    if (size <= 0) return size;
    char* buf = static_cast<char*>(re_malloc(static_cast<size_t>(size)));
    if (!buf) {
        re_report("out of memory allocating substitute destination");
        return RE_ERR_MEMORY;
    }
    int rv = re_dosub_w(text, templ, slots, buf);
    if (rv < 0) {
        // The buffer reaches the caller only on success, so a failure has to release it here.
        re_cfree(buf);
        return rv;
    }
    *out = buf;
    return 1;
}
