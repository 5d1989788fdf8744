// Picking output files: 10,000 names like those of a slot directory matched against typical
// output patterns, by this engine and by the C library's POSIX matcher (extended syntax) in
// the same run. The closing lines give how many times faster this engine is per pattern.
#include "regexp/regexp.h"

#include <benchmark/benchmark.h>
#include <regex.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

const char* const PATTERNS[] = {"^out", "\\.log$", "^result_[0-9]+\\.dat$", "(a|b)*c"};
constexpr int NPATTERNS = sizeof PATTERNS / sizeof PATTERNS[0];

// The names a long job leaves behind: the client's and wrapper's files, numbered outputs,
// logs, checkpoints, backups and unpacked inputs, in a fixed pseudo-random mix.
const std::vector<std::string>& slot_names() {
    static const std::vector<std::string> names = [] {
        static const char* const fixed[] = {
            "job.xml", "init_data.xml", "korvi_lockfile", "stderr.txt", "stdout.txt",
            "wrapper_checkpoint.txt", "initial_file_list", "korvi_finish_called",
            "fraction_done", "checkpoint.txt", "temp.zip", "korvi_mmap_file"};
        static const char* const formats[] = {
            "out_%u.dat", "output_%u.txt", "result_%05u.dat", "result_%u.dat.bak",
            "result_%u.tmp", "model_%u.log", "run.%u.log", "run_%u.log.old",
            "checkpoint_%u.chk", "input_%u.zip", "abacus_%u.csv", "baobab_%u.cfg",
            "cache_%u.bin", "frame%06u.png", "sample_%u_ab.dat", "core.%u"};
        std::vector<std::string> v;
        for (const char* f : fixed) v.push_back(f);
        unsigned seed = 20260101;
        char buf[64];
        while (v.size() < 10000) {
            seed = seed * 1103515245u + 12345u;
            unsigned pick = (seed >> 16) % (sizeof formats / sizeof formats[0]);
            seed = seed * 1103515245u + 12345u;
            std::snprintf(buf, sizeof buf, formats[pick], (seed >> 8) % 100000);
            v.push_back(buf);
        }
        return v;
    }();
    return names;
}

// The benchmark's loop: `matches` over every name of the slot.
template <class MATCHES>
void match_names(benchmark::State& state, MATCHES matches) {
    const std::vector<std::string>& names = slot_names();
    long matched = 0;
    for (auto _ : state) {
        matched = 0;
        for (const std::string& n : names) matched += matches(n.c_str());
        benchmark::DoNotOptimize(matched);
    }
    state.counters["matched"] = static_cast<double>(matched);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}

void bm_korvi(benchmark::State& state, const char* pattern) {
    tag_regexp* r = nullptr;
    if (re_comp_w(&r, pattern) != 0) {
        state.SkipWithError("compile failed");
        return;
    }
    match_names(state, [r](const char* name) { return re_exec_w(r, name, 0, nullptr) == 1; });
    re_free(r);
}

void bm_glibc(benchmark::State& state, const char* pattern, int flags) {
    regex_t g;
    if (regcomp(&g, pattern, REG_EXTENDED | flags) != 0) {
        state.SkipWithError("compile failed");
        return;
    }
    match_names(state, [&g](const char* name) { return regexec(&g, name, 0, nullptr, 0) == 0; });
    regfree(&g);
}

// The wrapper compiles each pattern once per job.
void bm_korvi_compile(benchmark::State& state) {
    for (auto _ : state)
        for (const char* p : PATTERNS) {
            tag_regexp* r = nullptr;
            re_comp_w(&r, p);
            re_free(r);
        }
}

void bm_glibc_compile(benchmark::State& state) {
    for (auto _ : state)
        for (const char* p : PATTERNS) {
            regex_t g;
            if (regcomp(&g, p, REG_EXTENDED) == 0) regfree(&g);
        }
}

// Keeps each run's time and match count so that the ratios can be printed at the end.
class RATIO_REPORTER : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> time;
    std::map<std::string, double> matched;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // with repetitions the median stands for the benchmark
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
            std::string name = run.run_name.str();
            time[name] = run.GetAdjustedRealTime();
            auto it = run.counters.find("matched");
            if (it != run.counters.end()) matched[name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (const char* p : PATTERNS) {
        benchmark::RegisterBenchmark((std::string("korvi/") + p).c_str(), bm_korvi, p);
        benchmark::RegisterBenchmark((std::string("glibc/") + p).c_str(), bm_glibc, p, 0);
        benchmark::RegisterBenchmark((std::string("glibc_nosub/") + p).c_str(), bm_glibc, p,
                                     REG_NOSUB);
    }
    benchmark::RegisterBenchmark("korvi/compile", bm_korvi_compile);
    benchmark::RegisterBenchmark("glibc/compile", bm_glibc_compile);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RATIO_REPORTER reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    int status = 0;
    std::printf("\nglibc time / korvi time over %zu names (goal: 2 or more)\n",
                slot_names().size());
    for (int i = 0; i <= NPATTERNS; i++) {
        std::string p = i < NPATTERNS ? PATTERNS[i] : "compile";
        std::string k = "korvi/" + p, g = "glibc/" + p, n = "glibc_nosub/" + p;
        if (!reporter.time.count(k) || !reporter.time.count(g)) continue;
        std::printf("  %-24s %6.1fx", p.c_str(), reporter.time[g] / reporter.time[k]);
        if (reporter.time.count(n))
            std::printf("   (REG_NOSUB %6.1fx)", reporter.time[n] / reporter.time[k]);
        if (reporter.matched.count(k) && reporter.matched[k] != reporter.matched[g]) {
            std::printf("   MATCH COUNTS DIFFER: %.0f vs %.0f", reporter.matched[k],
                        reporter.matched[g]);
            status = 1;
        } else if (reporter.matched.count(k)) {
            std::printf("   %.0f matched", reporter.matched[k]);
        }
        std::printf("\n");
    }
    return status;
}
