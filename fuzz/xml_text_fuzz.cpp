// The text-level XML readers over arbitrary buffers and tag names: tagged values, attributes,
// venues, line reading, element copies and the in-place edits never write past the capacity
// they are given or read past a terminator. The input is a selector byte, a tag name up to a
// newline, and the text.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/xml/miofile.h"
#include "lib/xml/xml_text.h"

using namespace korvi;

namespace xml_text_fuzz {

// An exact-size heap copy of s, with `room` spare bytes after its terminator.
std::unique_ptr<char[]> copy_of(const std::string& s, size_t room = 0) {
    std::unique_ptr<char[]> p(new char[s.size() + 1 + room]);
    memcpy(p.get(), s.c_str(), s.size() + 1);
    return p;
}

void check_within(const char* out, int len) {
    FUZZ_CHECK(strnlen(out, len) < static_cast<size_t>(len));
}

void searches(const char* buf, const std::string& tag, int len) {
    const std::string bare = tag.size() > 2 ? tag.substr(1, tag.size() - 2) : tag;
    match_tag(buf, tag.c_str());
    int i;
    parse_int(buf, tag.c_str(), i);
    double d;
    if (parse_double(buf, tag.c_str(), d)) FUZZ_CHECK(std::isfinite(d));
    bool b;
    parse_bool(buf, bare.c_str(), b);

    std::unique_ptr<char[]> out(new char[len]);
    if (parse_str(buf, tag.c_str(), out.get(), len)) check_within(out.get(), len);
    std::string s;
    if (parse_str(buf, tag.c_str(), s)) FUZZ_CHECK(s.size() <= 1023);
    parse_attr(buf, bare.c_str(), out.get(), len);
    check_within(out.get(), len);
    extract_venue(buf, bare.c_str(), out.get(), len);
    check_within(out.get(), len);
}

void reading(const std::string& text, const std::string& tag, int len) {
    std::unique_ptr<char[]> buf = copy_of(text);
    std::unique_ptr<char[]> out(new char[len]);
    char* cursor = buf.get();
    while (char* line = sgets(out.get(), len, cursor)) {
        check_within(line, len);
        FUZZ_CHECK(cursor > buf.get() && cursor <= buf.get() + text.size());
    }

    MIOFILE in;
    in.init_buf_read(buf.get());
    if (copy_element_contents(in, tag.c_str(), out.get(), len) == 0) check_within(out.get(), len);
    in.init_buf_read(buf.get());
    std::string s;
    copy_element_contents(in, tag.c_str(), s);

    // The line where an unwanted start tag was found, then the lines after it.
    const size_t nl = text.find('\n');
    std::unique_ptr<char[]> line = copy_of(text.substr(0, nl == std::string::npos ? 0 : nl + 1));
    in.init_buf_read(nl == std::string::npos ? "" : buf.get() + nl + 1);
    skip_unrecognized(line.get(), in);
}

void edits(const std::string& text, const std::string& tag) {
    const std::string end_tag = tag.size() > 1 ? "</" + tag.substr(1) : "</x>";
    const std::string replacement = text.substr(0, text.size() / 3);
    std::unique_ptr<char[]> buf = copy_of(text);
    remove_element(buf.get(), tag.c_str(), end_tag.c_str());
    FUZZ_CHECK(strlen(buf.get()) <= text.size());

    buf = copy_of(text, replacement.size());
    str_replace(buf.get(), tag.c_str(), replacement.c_str());
    FUZZ_CHECK(strlen(buf.get()) <= text.size() + replacement.size());

    buf = copy_of(text, replacement.size());
    replace_element_contents(buf.get(), tag.c_str(), end_tag.c_str(), replacement.c_str());
    FUZZ_CHECK(strlen(buf.get()) <= text.size() + replacement.size());
}

int run(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int len = 1 + data[0] % 300;
    const std::string input = fuzz_support::text_of(data + 1, size - 1);
    const size_t nl = input.find('\n');
    if (nl == std::string::npos || nl > 32) return 0;
    const std::string tag = input.substr(0, nl);
    const std::string text = input.substr(nl + 1);

    std::unique_ptr<char[]> buf = copy_of(text);
    searches(buf.get(), tag, len);
    reading(text, tag, len);
    edits(text, tag);
    return 0;
}

}  // namespace xml_text_fuzz

KORVI_FUZZ_ENTRY(xml_text_fuzz::run)
