// Packing and unpacking cost: a slot's worth of output files (compressible text and
// incompressible bytes) packed at the best compression, and unpacked again below a target.
#include "archive/korvi_zip.h"
#include "tests/support/test_files.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Makes the input for both benchmarks: `count` files of `size` bytes under a temporary directory,
// with `files` as the list to pack and `bytes` as their total. `root` is initialised from `tmp`,
// so `tmp` must stay declared first.
struct SANDBOX {
    TEMP_DIR tmp{"korvi_zip_bench"};
    const std::string root = tmp.path;
    std::vector<std::string> files;
    size_t bytes = 0;

    SANDBOX(int count, size_t size, bool text) {
        fs::create_directory(root + "/in");
        unsigned seed = 1;
        for (int i = 0; i < count; ++i) {
            std::string content(size, '\0');
            for (size_t j = 0; j < size; ++j) {
                // The fixed seed gives the same bytes on every run. It carries on from file to
                // file, so the files differ; unsigned overflow simply wraps.
                seed = seed * 1103515245u + 12345u;
                // The low bits of such a generator repeat quickly, hence the shift. Text draws on
                // 13 characters, under 4 bits of information per byte, so it compresses.
                content[j] = text ? "0123456789 .\n"[(seed >> 16) % 13] : char(seed >> 16);
            }
            std::string path = root + "/in/f" + std::to_string(i);
            // The temporary stream closes at the end of this statement, so the file is written out
            // before packing reads it.
            std::ofstream(path, std::ios::binary) << content;
            files.push_back(path);
            bytes += size;
        }
    }
};

void BM_Pack(benchmark::State& state) {
    SANDBOX box(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)),
                state.range(2) != 0);
    std::string archive = box.root + "/out.zip";
    for (auto _ : state) {
        if (korvi_zip(ZIP_PACK, archive, &box.files) != 0) state.SkipWithError("pack failed");
    }
    // Throughput counts uncompressed bytes: 100 files of 64 KiB make 6,553,600 per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.bytes));
}

void BM_Unpack(benchmark::State& state) {
    SANDBOX box(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)),
                state.range(2) != 0);
    std::string archive = box.root + "/out.zip";
    // Packed once, outside the timed loop.
    if (korvi_zip(ZIP_PACK, archive, &box.files) != 0) state.SkipWithError("pack failed");
    std::string target = box.root + "/t";
    for (auto _ : state) {
        // The target isn't cleared between iterations, so later ones unpack over existing files.
        if (korvi_zip(ZIP_UNPACK, archive, target) != 0) state.SkipWithError("unpack failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.bytes));
}

// files, bytes per file, text (1) or random bytes (0)
BENCHMARK(BM_Pack)->Args({100, 64 << 10, 1})->Args({100, 64 << 10, 0})->Args({1000, 1 << 10, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack)->Args({100, 64 << 10, 1})->Args({100, 64 << 10, 0})->Args({1000, 1 << 10, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
