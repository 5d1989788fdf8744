// Shared pieces of the fuzz targets. Each target's body is a plain function, so that the
// regression test of the ordinary build can replay saved inputs through the very same checks;
// the libFuzzer entry point exists only in the fuzzing build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A broken property is a crash to the fuzzer and a failed test to the replay.
#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

#ifdef KORVI_FUZZ_DRIVER
#define KORVI_FUZZ_ENTRY(body)                                                    \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {     \
        return body(data, size);                                                  \
    }
#else
#define KORVI_FUZZ_ENTRY(body)
#endif

namespace fuzz_support {

// The input up to its first NUL byte (all of it when there is none).
inline std::string text_of(const uint8_t* data, size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);
    return s.substr(0, s.find('\0'));
}

}  // namespace fuzz_support
