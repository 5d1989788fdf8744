// xml_escape, non_ascii_escape and xml_unescape over arbitrary texts and capacities: output
// stays within the capacity given, unescaping never grows a text, and a text escaped whole
// unescapes back to itself.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/xml/xml_text.h"

using namespace korvi;

namespace xml_escape_fuzz {

// Escapes into a heap buffer of exactly `len` bytes and returns the text written.
std::string escape(void (*fn)(const char*, char*, int), const std::string& in, int len) {
    std::unique_ptr<char[]> out(new char[len]);
    fn(in.c_str(), out.get(), len);
    const size_t n = strnlen(out.get(), len);
    FUZZ_CHECK(n < static_cast<size_t>(len));
    if (len >= 8) FUZZ_CHECK(n <= static_cast<size_t>(len) - 2);
    return std::string(out.get(), n);
}

// Bytes that the escape drops instead of encoding.
bool has_dropped_byte(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
    }
    return false;
}

int run(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int len = 1 + ((data[0] | data[1] << 8) % 2048);
    const std::string text = fuzz_support::text_of(data + 2, size - 2);

    escape(xml_escape, text, len);
    escape(non_ascii_escape, text, len);

    // Unescaping in place, in a buffer of exactly the text's size.
    std::unique_ptr<char[]> buf(new char[text.size() + 1]);
    memcpy(buf.get(), text.c_str(), text.size() + 1);
    xml_unescape(buf.get());
    FUZZ_CHECK(strlen(buf.get()) <= text.size());
    std::string s = text;
    xml_unescape(s);
    FUZZ_CHECK(s == buf.get());

    // Every escape is at most 6 bytes per input byte, so this capacity holds the whole text.
    const int whole = static_cast<int>(text.size()) * 6 + 16;
    std::string escaped = escape(xml_escape, text, whole);
    if (!has_dropped_byte(text)) {
        xml_unescape(escaped);
        FUZZ_CHECK(escaped == text);
    }
    return 0;
}

}  // namespace xml_escape_fuzz

KORVI_FUZZ_ENTRY(xml_escape_fuzz::run)
