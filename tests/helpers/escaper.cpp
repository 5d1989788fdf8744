// A task that leaves processes behind in every way a program can slip out of its parent's
// tree, then goes on. Usage: escaper PIDFILE KIND... -- COMMAND [ARG]
// Each KIND starts one process that sleeps for 300 s and appends its id to PIDFILE:
//   double-fork   a grandchild whose parent has exited
//   setsid        a child in a session of its own
//   nohup         "nohup sleep 300 &" from a shell
//   ignore-term   a child that ignores SIGTERM
//   stopped       a child that stops itself
//   short         a grandchild whose parent has exited and that ends after one second
// Once all of them are in PIDFILE the task itself runs COMMAND: "sleep S" or "exit N".
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* pidfile;

void record(pid_t pid) {
    FILE* f = fopen(pidfile, "a");
    if (!f) _exit(90);
    fprintf(f, "%d\n", static_cast<int>(pid));
    fclose(f);
}

[[noreturn]] void linger(int seconds) {
    for (int i = 0; i < seconds * 10; i++) usleep(100000);
    _exit(0);
}

int count_lines(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    int n = 0;
    for (int c; (c = fgetc(f)) != EOF;) n += c == '\n';
    fclose(f);
    return n;
}

// Runs body in a grandchild whose parent exits at once.
template <class F>
void orphan(F body) {
    pid_t p = fork();
    if (p == 0) {
        if (fork() == 0) body();
        _exit(0);
    }
    waitpid(p, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    pidfile = argv[1];
    int expected = 0;
    int i = 2;
    for (; i < argc && strcmp(argv[i], "--"); i++) {
        std::string kind = argv[i];
        expected++;
        if (kind == "double-fork") {
            orphan([] { record(getpid()); linger(300); });
        } else if (kind == "short") {
            orphan([] { record(getpid()); linger(1); });
        } else if (kind == "setsid") {
            if (fork() == 0) {
                setsid();
                record(getpid());
                linger(300);
            }
        } else if (kind == "nohup") {
            std::string cmd = "nohup sleep 300 >/dev/null 2>&1 & echo $! >> '" +
                              std::string(pidfile) + "'";
            if (system(cmd.c_str()) != 0) return 91;
        } else if (kind == "ignore-term") {
            if (fork() == 0) {
                signal(SIGTERM, SIG_IGN);
                record(getpid());
                linger(300);
            }
        } else if (kind == "stopped") {
            if (fork() == 0) {
                record(getpid());
                raise(SIGSTOP);
                linger(300);
            }
        } else {
            fprintf(stderr, "escaper: unknown kind %s\n", kind.c_str());
            return 92;
        }
    }
    while (count_lines(pidfile) < expected) usleep(10000);
    if (i + 2 < argc) {
        std::string cmd = argv[i + 1];
        int n = atoi(argv[i + 2]);
        if (cmd == "sleep") linger(n);
        if (cmd == "exit") return n;
    }
    return 0;
}
