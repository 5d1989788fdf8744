// parse_command_line over arbitrary lines and argument-array sizes: words stay inside the
// line, the array is never overrun and always ends with a null entry, and the string form
// splits exactly as the buffer form does.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/base/string_utils.h"

using namespace korvi;

namespace command_line_fuzz {

// Splits `text` with a heap copy of exactly its size, so that a read past the terminator or a
// write past argv shows at once.
std::vector<std::string> split(const std::string& text, int max_argv) {
    const size_t len = text.size();
    std::unique_ptr<char[]> line(new char[len + 1]);
    memcpy(line.get(), text.c_str(), len + 1);
    std::unique_ptr<char*[]> argv(new char*[max_argv]);
    const int n = parse_command_line(line.get(), argv.get(), max_argv);
    FUZZ_CHECK(n >= 0 && n <= max_argv - 1);
    FUZZ_CHECK(argv[n] == nullptr);
    FUZZ_CHECK(static_cast<size_t>(n) <= (len + 1) / 2);
    std::vector<std::string> words;
    const char* previous_end = line.get();
    for (int i = 0; i < n; i++) {
        FUZZ_CHECK(argv[i] >= previous_end && argv[i] <= line.get() + len);
        const size_t word_len = strlen(argv[i]);
        FUZZ_CHECK(argv[i] + word_len <= line.get() + len);
        previous_end = argv[i] + word_len;
        words.emplace_back(argv[i], word_len);
    }
    return words;
}

int run(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int max_argv = 1 + data[0] % 32;
    const std::string text = fuzz_support::text_of(data + 1, size - 1);

    split(text, max_argv);
    // With room for every word the two forms agree.
    const std::vector<std::string> all = split(text, static_cast<int>(text.size()) + 2);
    FUZZ_CHECK(parse_command_line(text) == all);
    return 0;
}

}  // namespace command_line_fuzz

KORVI_FUZZ_ENTRY(command_line_fuzz::run)
