// What one pass of the wrapper's run loop costs while a task runs: reading the task's
// fraction-done file, testing its checkpoint file, and (every tenth pass) the CPU time of its
// process tree. The loop sleeps a second per pass, so these are its whole running cost.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "samples/wrapper/job_file.h"
#include "tests/support/test_files.h"

using namespace korvi;

namespace {

// A slot directory with a long fraction-done file (only its tail is read) and a checkpoint
// file, and a task that names both.
struct SLOT {
    TEMP_DIR dir{"korvi_bench_pass"};
    TASK task;
    SLOT() {
        std::string fractions;
        char line[32];
        for (int i = 0; i < 100000; i++) {
            snprintf(line, sizeof line, "%f\n", i / 100000.0);
            fractions += line;
        }
        dir.write("frac.txt", fractions);
        dir.write("ckpt", "");
        task.fraction_done_filename = dir.file("frac.txt");
        task.checkpoint_filename = dir.file("ckpt");
    }
};

void BM_FractionDone(benchmark::State& state) {
    SLOT slot;
    for (auto _ : state) benchmark::DoNotOptimize(slot.task.fraction_done());
}
BENCHMARK(BM_FractionDone);

void BM_HasCheckpointed(benchmark::State& state) {
    SLOT slot;
    for (auto _ : state) benchmark::DoNotOptimize(slot.task.has_checkpointed());
}
BENCHMARK(BM_HasCheckpointed);

// The process-tree CPU time of a task with three processes.
void BM_TaskCpuTime(benchmark::State& state) {
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);  // one group, so that all of it can be ended at once
        fork();
        fork();
        pause();
        _exit(0);
    }
    usleep(100000);
    TASK t;
    t.pid = child;
    for (auto _ : state) benchmark::DoNotOptimize(t.cpu_time());
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
}
BENCHMARK(BM_TaskCpuTime)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
