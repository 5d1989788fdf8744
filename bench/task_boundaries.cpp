// What a task boundary costs the wrapper: a job of N tasks that each end at once (the stamp
// program, or any program named), run standalone in a fresh slot, against a shell loop running
// the same program N times. Each boundary includes the task's start, the wake on its end and
// the checkpoint written and fsynced. The start-up and end of the wrapper are taken out by
// timing a job of one task too. Both containments are measured: cgroups (where the host gives
// them) and the process table.
//
//   task_boundaries [--tasks 1000] [--program PATH] [--wrapper PATH] [--reps 3]
//
// Prints "key=value" lines; the goal is at most 10 ms a boundary.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/base/time_utils.h"
#include "tests/support/test_files.h"

namespace {

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "task_boundaries: %s: %s\n", what.c_str(), strerror(errno));
    exit(2);
}

std::string own_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) die("readlink /proc/self/exe");
    buf[n] = 0;
    std::string path = buf;
    return path.substr(0, path.rfind('/'));
}

// Runs argv in `dir` with `containment` (empty: the host decides) and waits; the seconds.
double run(const std::string& dir, const std::vector<std::string>& args,
           const std::string& containment) {
    const double start = korvi::monotonic_now();
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        // The stamp program prints a time stamp per run: not wanted here.
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
        if (containment.empty()) {
            unsetenv("KORVI_CONTAINMENT");
        } else {
            setenv("KORVI_CONTAINMENT", containment.c_str(), 1);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "task_boundaries: %s ended with status 0x%x\n", args[0].c_str(), status);
        exit(1);
    }
    return korvi::monotonic_now() - start;
}

// The job.xml of `ntasks` runs of `program`.
std::string job_of(int ntasks, const std::string& program) {
    std::string job = "<job_desc>\n";
    for (int i = 0; i < ntasks; i++) {
        job += "<task><application>" + program + "</application></task>\n";
    }
    return job + "</job_desc>\n";
}

double best_wrapper_run(const std::string& wrapper, int ntasks, const std::string& program,
                        const std::string& containment, int reps) {
    double best = 1e30;
    for (int r = 0; r < reps; r++) {
        TEMP_DIR slot("korvi_bench_boundaries");
        slot.write("job.xml", job_of(ntasks, program));
        best = std::min(best, run(slot.path, {wrapper}, containment));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    int ntasks = 1000, reps = 3;
    std::string dir = own_dir();
    std::string program = dir + "/bench_stamp";
    std::string wrapper = dir + "/../samples/wrapper/wrapper";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--tasks") {
            ntasks = atoi(argv[i + 1]);
        } else if (key == "--program") {
            program = argv[i + 1];
        } else if (key == "--wrapper") {
            wrapper = argv[i + 1];
        } else if (key == "--reps") {
            reps = atoi(argv[i + 1]);
        } else {
            fprintf(stderr, "usage: task_boundaries [--tasks N] [--program PATH] "
                            "[--wrapper PATH] [--reps N]\n");
            return 2;
        }
    }
    if (ntasks < 2 || reps < 1) return 2;

    // The same program from a shell loop: what a boundary costs with nothing but fork and exec.
    double shell = 1e30;
    for (int r = 0; r < reps; r++) {
        const std::string loop = "i=0; while [ $i -lt " + std::to_string(ntasks) + " ]; do '" +
                                 program + "'; i=$((i+1)); done";
        shell = std::min(shell, run("/tmp", {"/bin/sh", "-c", loop}, ""));
    }
    printf("tasks=%d\nprogram=%s\n", ntasks, program.c_str());
    printf("shell_loop_ms_per_task=%.3f\n", shell / ntasks * 1000);
    for (const char* containment : {"", "process_table"}) {
        const char* name = *containment ? containment : "host";
        const double one = best_wrapper_run(wrapper, 1, program, containment, reps);
        const double all = best_wrapper_run(wrapper, ntasks, program, containment, reps);
        printf("%s_wrapper_seconds_1_task=%.3f\n", name, one);
        printf("%s_wrapper_seconds_%d_tasks=%.3f\n", name, ntasks, all);
        printf("%s_ms_per_boundary=%.3f\n", name, (all - one) / (ntasks - 1) * 1000);
    }
    return 0;
}
