// The long stress runs of the runtime: every shape of native application (tests/helpers/
// stress_app) under a client that suspends and resumes it every 50 to 200 ms for --cycles
// cycles (1000 by default), then each end (quit, abort, finishing by itself), --jobs runs at a
// time. Prints one table row per run and every hang or fault; exits 1 if there was any.
//   bench_runtime_stress [--cycles N] [--jobs J] [--shapes a,b,...] [--ends quit,abort,nothing]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stress_client.h"

namespace {

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> parts;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, ',')) parts.push_back(part);
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    int cycles = 1000, jobs = 12;
    std::vector<std::string> shapes = split(
        "progress,lock_calls,critical,threads,parallel,trickle,finish,malloc_printf,"
        "threads_stdout,stderr,descendants,threads_critical");
    std::vector<std::string> ends = {"quit", "abort", "nothing"};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--cycles")) cycles = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--jobs")) jobs = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--shapes")) shapes = split(argv[i + 1]);
        else if (!strcmp(argv[i], "--ends")) ends = split(argv[i + 1]);
        else {
            fprintf(stderr, "bench_runtime_stress: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<STRESS_RUN> runs;
    for (const std::string& end : ends) {
        for (const std::string& shape : shapes) {
            STRESS_RUN run;
            run.program = KORVI_STRESS_APP;
            run.shape = shape;
            run.end = end == "quit" ? STRESS_END::QUIT
                      : end == "abort" ? STRESS_END::ABORT
                                       : STRESS_END::NOTHING;
            run.cycles = cycles;
            run.seed = unsigned(runs.size() + 1);
            runs.push_back(run);
        }
    }
    std::vector<STRESS_RESULT> results(runs.size());
    std::atomic<size_t> next{0};
    std::mutex out;
    printf("%s\n", stress_table_header().c_str());
    fflush(stdout);
    std::vector<std::thread> workers;
    for (int j = 0; j < jobs; j++) {
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < runs.size();) {
                results[i] = run_stress(runs[i]);
                std::lock_guard<std::mutex> g(out);
                printf("%s\n", stress_table_row(runs[i], results[i]).c_str());
                for (const std::string& h : results[i].hangs) printf("  hang: %s\n", h.c_str());
                for (const std::string& f : results[i].faults) printf("  fault: %s\n", f.c_str());
                fflush(stdout);
            }
        });
    }
    for (std::thread& t : workers) t.join();
    int bad = 0;
    for (const STRESS_RESULT& r : results) bad += r.ok() ? 0 : 1;
    printf("%zu runs, %d with a hang or fault\n", runs.size(), bad);
    return bad ? 1 : 0;
}
