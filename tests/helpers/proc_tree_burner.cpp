// A small process tree for the process-table tests. It forks N children; every process of the
// tree burns the given CPU seconds, then the root prints "ready <root> <child>...\n" and the
// tree waits for signals.
//   --children N          number of children (default 0)
//   --burn S              CPU seconds each process burns before it is ready (default 0)
//   --ignore-term         the root ignores SIGTERM
//   --child-ignores-term  the children ignore SIGTERM
//   --reap-on-term        on SIGTERM the root ends its children, reaps them and exits 0, so
//                         that their CPU time reaches its parent's accounting
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double cpu_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

volatile double sink;

void burn(double seconds) {
    double x = 0;
    while (cpu_seconds() < seconds) {
        for (int i = 0; i < 100000; ++i) x += i * 0.5;
    }
    sink = x;
}

void wait_forever() {
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    int children = 0;
    double burn_seconds = 0;
    bool ignore_term = false, child_ignores_term = false, reap_on_term = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--children") && i + 1 < argc) {
            children = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--burn") && i + 1 < argc) {
            burn_seconds = atof(argv[++i]);
        } else if (!strcmp(argv[i], "--ignore-term")) {
            ignore_term = true;
        } else if (!strcmp(argv[i], "--child-ignores-term")) {
            child_ignores_term = true;
        } else if (!strcmp(argv[i], "--reap-on-term")) {
            reap_on_term = true;
        } else {
            fprintf(stderr, "proc_tree_burner: unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    int done[2];
    if (pipe(done)) return 1;
    std::vector<int> pids;
    for (int i = 0; i < children; ++i) {
        int pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            if (child_ignores_term) signal(SIGTERM, SIG_IGN);
            close(done[0]);
            burn(burn_seconds);
            if (write(done[1], "x", 1) != 1) _exit(1);
            close(done[1]);
            wait_forever();
        }
        pids.push_back(pid);
    }
    close(done[1]);
    if (ignore_term) signal(SIGTERM, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (reap_on_term) sigprocmask(SIG_BLOCK, &term, nullptr);

    burn(burn_seconds);
    char c;
    for (int i = 0; i < children; ++i) {
        if (read(done[0], &c, 1) != 1) return 1;
    }
    printf("ready %d", int(getpid()));
    for (int pid : pids) printf(" %d", pid);
    printf("\n");
    fflush(stdout);

    if (!reap_on_term) wait_forever();
    int sig;
    sigwait(&term, &sig);
    for (int pid : pids) kill(pid, SIGTERM);
    for (int pid : pids) waitpid(pid, nullptr, 0);
    return 0;
}
