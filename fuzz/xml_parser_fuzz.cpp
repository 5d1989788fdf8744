// The XML pull parser over arbitrary bytes, read from a stdio stream (0 bytes included) or a
// text in memory, with every kind of parse call applied to the tags it meets: no read or write
// outside a buffer, values cut to their capacity, and every step makes progress.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/xml/miofile.h"
#include "lib/xml/parse.h"

using namespace korvi;

namespace xml_parser_fuzz {

// Applies one of the parse calls, chosen by `which`, to the start tag in item_text.
void parse_element(XML_PARSER& xp, unsigned which) {
    // The calls compare against their name argument while they overwrite item_text.
    const std::string name = xp.item_text;
    int i;
    double d;
    unsigned long ul;
    unsigned long long ull;
    bool b;
    std::string s;
    switch (which % 10) {
    case 0: xp.parse_int(name.c_str(), i); break;
    case 1: xp.parse_double(name.c_str(), d); break;
    case 2: xp.parse_ulong(name.c_str(), ul); break;
    case 3: xp.parse_ulonglong(name.c_str(), ull); break;
    case 4: xp.parse_bool(name.c_str(), b); break;
    case 5: {
        const int len = 1 + static_cast<int>(which / 10 % 300);
        std::unique_ptr<char[]> buf(new char[len]);
        memset(buf.get(), 'x', len);
        if (xp.parse_str(name.c_str(), buf.get(), len)) {
            FUZZ_CHECK(strnlen(buf.get(), len) < static_cast<size_t>(len));
        }
        break;
    }
    case 6:
        if (xp.parse_string(name.c_str(), s)) FUZZ_CHECK(s.size() <= 262143);
        break;
    case 7: xp.copy_element(s); break;
    case 8: xp.skip_unexpected(name.c_str(), false, "fuzz"); break;
    default: break;  // leave the element's contents to the loop
    }
}

void drive(XML_PARSER& xp, const uint8_t* data, size_t size) {
    char attrs[64];
    const bool with_root = size > 1 && (data[1] & 1);
    if (with_root && !xp.parse_start("root")) return;
    // Each item consumes at least one byte, so more items than bytes means a stall.
    size_t items = 0;
    unsigned which = size > 2 ? data[2] : 0;
    while (!xp.get_tag(attrs, sizeof(attrs))) {
        FUZZ_CHECK(++items <= size + 1);
        FUZZ_CHECK(strlen(xp.item_text) <= static_cast<size_t>(XML_GET_TAG_CUT));
        FUZZ_CHECK(strlen(attrs) < sizeof(attrs));
        if (!xp.item_is_tag || xp.item_text[0] == '/') continue;
        which = which * 31 + static_cast<unsigned char>(xp.item_text[0]) + 7;
        parse_element(xp, which);
    }
}

int run(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    MIOFILE mf;
    XML_PARSER xp(&mf);
    if (data[0] & 1) {
        // fmemopen refuses an empty buffer; the stream never writes to it.
        std::string bytes(reinterpret_cast<const char*>(data), size);
        FILE* f = fmemopen(&bytes[0], bytes.size(), "r");
        if (!f) return 0;
        mf.init_file(f);
        drive(xp, data, size);
        fclose(f);
    } else {
        const std::string text = fuzz_support::text_of(data, size);
        std::unique_ptr<char[]> copy(new char[text.size() + 1]);
        memcpy(copy.get(), text.c_str(), text.size() + 1);
        mf.init_buf_read(copy.get());
        drive(xp, data, size);
    }
    return 0;
}

}  // namespace xml_parser_fuzz

KORVI_FUZZ_ENTRY(xml_parser_fuzz::run)
