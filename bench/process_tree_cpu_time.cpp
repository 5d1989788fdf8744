// Cost of one process-tree CPU-time sample, which reads the whole process table, with and
// without 1,000 extra sleeping processes on the machine.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "lib/os/process_table.h"

using namespace korvi;

namespace {

std::vector<int> extras;

int spawn_sleeper(int grandchildren) {
    int pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (int i = 0; i < grandchildren; ++i) {
            if (fork() == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                break;
            }
        }
        for (;;) pause();
    }
    return pid;
}

void end_process(int pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

void set_extras(size_t n) {
    while (extras.size() < n) extras.push_back(spawn_sleeper(0));
    while (extras.size() > n) {
        end_process(extras.back());
        extras.pop_back();
    }
}

int count_processes() {
    int n = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ++n;
    }
    closedir(d);
    return n;
}

void BM_ProcessTreeCpuTime(benchmark::State& state) {
    set_extras(size_t(state.range(0)));
    // The task: a root with two children, as a multi-process task would be.
    int task = spawn_sleeper(2);
    usleep(100000);
    for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time(task));
    state.counters["processes"] = count_processes();
    end_process(task);
    set_extras(0);
}

}  // namespace

BENCHMARK(BM_ProcessTreeCpuTime)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
