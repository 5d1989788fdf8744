// Texts of the regular-expression engine's result codes.
#include "regexp/regexp.h"

#include <cstdio>
#include <cstring>

int re_error(int code, const tag_regexp* r, char* buf, int size) {
    (void)r;
    if (!buf || size < 1) return -1;
    // Declared outside the switch because `text` may point into it until the copy below.
    char unknown[48];
    const char* text;
    switch (code) {
    case RE_ERR_ARGUMENT: text = "invalid argument"; break;
    case RE_ERR_TOO_BIG: text = "regular expression too big"; break;
    case RE_ERR_MEMORY: text = "out of memory"; break;
    case RE_ERR_PARENS: text = "parenteses () not balanced"; break;
    case RE_ERR_RANGE: text = "invalid character range"; break;
    case RE_ERR_BRACKETS: text = "brackets [] not balanced"; break;
    case RE_ERR_QUANTIFIER: text = "quantifier operator invalid"; break;
    case RE_ERR_ESCAPE: text = "invalid escape \\ sequence"; break;
    case RE_ERR_INTERNAL: text = "internal error!"; break;
    default:
        // Zero and any positive code without a case of its own count as success; other negative
        // codes are printed by magnitude, so -100 shows as 0x64.
        if (code >= 0) {
            text = "no errors detected";
        } else {
            // negated in unsigned arithmetic so that INT_MIN has a value too
            std::snprintf(unknown, sizeof unknown, "unknown error code (0x%x)!",
                          0u - static_cast<unsigned>(code));
            text = unknown;
        }
    }
    size_t n = std::strlen(text);
    // One byte is reserved for the terminator, so size 1 gives an empty string.
    size_t room = static_cast<size_t>(size) - 1;
    if (n > room) n = room;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    // The result is the buffer's room, not the length written: size 100 returns 99 for every text.
    return size - 1;
}
