/*
 * Starts a program with fork and execv, drains its two output pipes together with poll until both
 * reach end of file, and only then reaps it for its status. Draining both at once keeps the
 * program from blocking on one full pipe while the test waits on the other. The status stays -1
 * when a pipe or the fork fails, or when the deadline passes first; in that last case the output
 * read so far is still returned.
 */
#include "tests/support/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/time_utils.h"

using namespace korvi;

TOOL_RESULT run_tool(const std::vector<std::string>& argv, const std::string& cwd, double timeout) {
    TOOL_RESULT r;
    int out[2], err[2];
    // Close-on-exec drops the original pipe descriptors in the program; the copies that dup2 puts
    // on 1 and 2 do not inherit the flag and stay open.
    if (pipe2(out, O_CLOEXEC)) return r;
    if (pipe2(err, O_CLOEXEC)) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    pid_t pid = fork();
    if (pid < 0) {
        // Waiting on a pid of -1 below would reap some other child of the test.
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        return r;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str())) _exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write ends, or the reads below would never see end of file.
    close(out[1]);
    close(err[1]);
    double deadline = dtime() + timeout;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        // A pipe at its end is left out: its lasting POLLHUP would spin the loop until the
        // other one ends.
        struct pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0},
                                {err_open ? err[0] : -1, POLLIN, 0}};
        int left = (int)((deadline - dtime()) * 1000);
        if (left <= 0) break;
        if (poll(fds, 2, left) < 0 && errno != EINTR) break;
        char buf[4096];
        for (int i = 0; i < 2; i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, n);
            } else {
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    if (out_open || err_open) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return r;
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}
