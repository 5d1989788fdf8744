// Skipping deeply nested unknown elements: time, and the peak memory it takes as a multiple of
// the input (counter rss_per_input_byte, from the growth of the process's peak resident size;
// run it alone, first, for a clean figure). The input is 8 Mi levels of "<u>" ... "</u>" (56 MiB)
// inside one unknown element, read through a stdio MIOFILE as job.xml is.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "lib/xml/miofile.h"
#include "lib/xml/parse.h"

using namespace korvi;

namespace {

long peak_rss_kib() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void BM_skip_deep_nesting(benchmark::State& state) {
    const size_t depth = static_cast<size_t>(state.range(0)) << 20;  // levels; 7 bytes each
    FILE* f = tmpfile();
    if (!f) {
        state.SkipWithError("tmpfile failed");
        return;
    }
    fputs("<outer>", f);
    for (size_t i = 0; i < depth; i++) fputs("<u>", f);
    for (size_t i = 0; i < depth; i++) fputs("</u>", f);
    fputs("</outer><after/>", f);
    fflush(f);
    const double input = static_cast<double>(ftell(f));
    const long before = peak_rss_kib();
    for (auto _ : state) {
        rewind(f);
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        xp.get_tag();
        xp.skip_unexpected("outer", false, "bench");
        if (xp.get_tag() || !xp.match_tag("after/")) state.SkipWithError("skip went wrong");
    }
    state.counters["rss_per_input_byte"] =
        static_cast<double>(peak_rss_kib() - before) * 1024 / input;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input));
    fclose(f);
}

}  // namespace

BENCHMARK(BM_skip_deep_nesting)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
