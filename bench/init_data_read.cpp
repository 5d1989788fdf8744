// Reading "init_data.xml" with 1, 4 and 16 MiB of project preferences, the part of the wrapper's
// start-up that grows with them: parse_init_data_file from a stdio file, then the copy the
// wrapper takes of the record. The reader must stay linear in the size of the preferences.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "korvi/init_data.h"

namespace {

// An init data file whose project preferences hold `mib` MiB of 100-character lines.
FILE* make_init_data(int mib) {
    FILE* f = tmpfile();
    if (!f) return nullptr;
    fputs("<app_init_data>\n<project_name>bench</project_name>\n<project_preferences>\n", f);
    const std::string line = "<pref_" + std::string(84, 'x') + ">1</pref>\n";
    const size_t target = static_cast<size_t>(mib) << 20;
    for (size_t n = 0; n < target; n += line.size()) fputs(line.c_str(), f);
    fputs("</project_preferences>\n<wu_cpu_time>12.5</wu_cpu_time>\n</app_init_data>\n", f);
    fflush(f);
    return f;
}

void BM_read_project_preferences(benchmark::State& state) {
    FILE* f = make_init_data(static_cast<int>(state.range(0)));
    if (!f) {
        state.SkipWithError("tmpfile failed");
        return;
    }
    for (auto _ : state) {
        rewind(f);
        APP_INIT_DATA aid;
        if (parse_init_data_file(f, aid) != 0) {
            state.SkipWithError("parse failed");
            break;
        }
        APP_INIT_DATA copy = aid;
        benchmark::DoNotOptimize(copy.project_preferences);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) << 20));
    fclose(f);
}

}  // namespace

BENCHMARK(BM_read_project_preferences)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_MAIN();
