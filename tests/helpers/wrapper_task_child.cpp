// A task program for the wrapper's tests. Runs its commands in order:
//   args FILE         write argv[1..] (all arguments), one per line, to FILE, and end: the
//                     words after it are only data
//   env FILE          write the environment, one entry per line, to FILE
//   pwd FILE          write the working directory to FILE
//   nice FILE         write the nice value to FILE
//   echo TEXT         write TEXT and a newline to standard output
//   echoerr TEXT      the same to standard error
//   cat               copy standard input to standard output
//   frac X            append the line X to the file named by $FRAC_FILE (or "fraction.txt")
//   touch FILE        create FILE or change its modification time
//   pidfile FILE      append the process id to FILE
//   sleep S           sleep S seconds
//   spin S            burn CPU for S seconds
//   burn S            burn S seconds of CPU time, however long that takes
//   cpu FILE          append the CPU seconds (user and system) this process has used to FILE
//   ignore-term       ignore SIGTERM from now on
//   fork N CMD...     start N children that run the rest of the commands, then go on alone
//                     with nothing (the parent waits for them)
//   orphan CMD...     start a child that runs the rest of the commands and exit at once
//   exit N            exit with status N
//   kill-self SIG     send itself signal SIG
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/base/time_utils.h"

extern char** environ;

namespace {

// User and system time of this process so far, as the kernel accounts it.
double cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

FILE* open_or_die(const char* path, const char* mode) {
    FILE* f = fopen(path, mode);
    if (!f) {
        perror(path);
        exit(90);
    }
    return f;
}

int run(int argc, char** argv, int first, int all_argc, char** all_argv) {
    for (int i = first; i < argc; i++) {
        std::string cmd = argv[i];
        auto arg = [&]() -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "missing argument for %s\n", cmd.c_str());
                exit(91);
            }
            return argv[++i];
        };
        if (cmd == "args") {
            FILE* f = open_or_die(arg(), "w");
            for (int j = 1; j < all_argc; j++) fprintf(f, "%s\n", all_argv[j]);
            fclose(f);
            return 0;
        } else if (cmd == "env") {
            FILE* f = open_or_die(arg(), "w");
            for (char** e = environ; *e; e++) fprintf(f, "%s\n", *e);
            fclose(f);
        } else if (cmd == "pwd") {
            FILE* f = open_or_die(arg(), "w");
            char buf[4096];
            fprintf(f, "%s\n", getcwd(buf, sizeof(buf)) ? buf : "?");
            fclose(f);
        } else if (cmd == "nice") {
            FILE* f = open_or_die(arg(), "w");
            errno = 0;
            fprintf(f, "%d\n", getpriority(PRIO_PROCESS, 0));
            fclose(f);
        } else if (cmd == "echo") {
            printf("%s\n", arg());
            fflush(stdout);
        } else if (cmd == "echoerr") {
            fprintf(stderr, "%s\n", arg());
        } else if (cmd == "cat") {
            int c;
            while ((c = getchar()) != EOF) putchar(c);
            fflush(stdout);
        } else if (cmd == "frac") {
            const char* name = getenv("FRAC_FILE");
            FILE* f = open_or_die(name ? name : "fraction.txt", "a");
            fprintf(f, "%s\n", arg());
            fclose(f);
        } else if (cmd == "touch") {
            const char* path = arg();
            FILE* f = open_or_die(path, "a");
            fclose(f);
            utimes(path, nullptr);
        } else if (cmd == "pidfile") {
            FILE* f = open_or_die(arg(), "a");
            fprintf(f, "%d\n", getpid());
            fclose(f);
        } else if (cmd == "sleep") {
            double end = korvi::monotonic_now() + atof(arg());
            while (korvi::monotonic_now() < end) usleep(10000);
        } else if (cmd == "spin") {
            double end = korvi::monotonic_now() + atof(arg());
            volatile double x = 0;
            while (korvi::monotonic_now() < end) x = x + 1;
        } else if (cmd == "burn") {
            double seconds = atof(arg());
            volatile double x = 0;
            while (cpu_seconds() < seconds) x = x + 1;
        } else if (cmd == "cpu") {
            FILE* f = open_or_die(arg(), "a");
            fprintf(f, "%.6f\n", cpu_seconds());
            fclose(f);
        } else if (cmd == "ignore-term") {
            signal(SIGTERM, SIG_IGN);
        } else if (cmd == "fork") {
            int n = atoi(arg());
            std::vector<pid_t> kids;
            for (int k = 0; k < n; k++) {
                pid_t p = fork();
                if (p == 0) exit(run(argc, argv, i + 1, all_argc, all_argv));
                kids.push_back(p);
            }
            int status = 0, worst = 0;
            for (pid_t p : kids) {
                waitpid(p, &status, 0);
                if (status) worst = 1;
            }
            return worst;
        } else if (cmd == "orphan") {
            pid_t p = fork();
            if (p == 0) exit(run(argc, argv, i + 1, all_argc, all_argv));
            return 0;
        } else if (cmd == "exit") {
            return atoi(arg());
        } else if (cmd == "kill-self") {
            raise(atoi(arg()));
        } else {
            fprintf(stderr, "unknown command %s\n", cmd.c_str());
            return 92;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv, 1, argc, argv);
}
