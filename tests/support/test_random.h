// Random test inputs from a fixed seed: the same on every machine and in every run, so that an
// input that breaks something breaks it again.
#pragma once

#include <string>

struct TEST_RANDOM {
    unsigned seed;

    explicit TEST_RANDOM(unsigned s) : seed(s) {}
    // 15 bits, from the C standard's example generator.
    unsigned next() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    }
    // Up to max_len characters of `alphabet`; with raw_one_in N, about one in N is any byte.
    std::string text(const std::string& alphabet, size_t max_len, unsigned raw_one_in = 0) {
        std::string s;
        const size_t n = next() % (max_len + 1);
        for (size_t i = 0; i < n; i++) {
            const unsigned r = next();
            s += raw_one_in && r % raw_one_in == 0 ? static_cast<char>(next() % 256)
                                                   : alphabet[r % alphabet.size()];
        }
        return s;
    }
};
