#include "lib/process_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "lib/error_codes.h"
#include "lib/process_table.h"

namespace {

int send_signal(int pid, int sig) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    return kill(pid, sig);
}

void terminate(int pid) {
    send_signal(pid, SIGTERM);
    // A stopped process cannot act on SIGTERM until it runs again.
    send_signal(pid, SIGCONT);
}

// Depth-first pre-order, siblings ascending; iterative, because the runtime's timer thread
// that calls this has a small stack and a chain of processes may be deep.
void walk_descendants(PROC_MAP& pm, int pid, std::vector<int>& pids) {
    auto root = pm.find(pid);
    if (root == pm.end() || root->second.scanned) return;
    root->second.scanned = true;
    std::vector<int> pending(root->second.children.rbegin(), root->second.children.rend());
    while (!pending.empty()) {
        auto it = pm.find(pending.back());
        pending.pop_back();
        // A record listed under itself, or reached twice, is not listed again.
        if (it == pm.end() || it->second.scanned) continue;
        it->second.scanned = true;
        pids.push_back(it->first);
        pending.insert(pending.end(), it->second.children.rbegin(), it->second.children.rend());
    }
}

// What tells one process from a later one that got the same id: its start time in clock ticks.
struct STAT_ID {
    bool readable = false;
    bool running = false;  // neither a zombie nor dead
    int parent_pid = 0;
    unsigned long long start_time = 0;
};

STAT_ID read_stat_id(int pid) {
    STAT_ID id;
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/stat", pid);
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return id;
    char buf[1024];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return id;
    buf[n] = 0;
    const char* s = strrchr(buf, ')');
    if (!s || s[1] != ' ' || !s[2]) return id;
    char state = s[2];
    s += 3;
    // Fields 4 (parent) to 22 (start time).
    unsigned long long f[23];
    for (int i = 4; i <= 22; ++i) {
        char* end;
        f[i] = strtoull(s, &end, 10);
        if (end == s) return id;
        s = end;
    }
    id.readable = true;
    id.running = state != 'Z' && state != 'X' && state != 'x';
    id.parent_pid = int(f[4]);
    id.start_time = f[22];
    return id;
}

struct MEMBER {
    int pid;
    unsigned long long start_time;
    bool direct;
    bool signalled;
};

bool still_running(const MEMBER& m) {
    STAT_ID id = read_stat_id(m.pid);
    return id.readable && id.running && id.start_time == m.start_time;
}

void add_members(const std::vector<int>& pids, int self, std::vector<MEMBER>& members) {
    for (int pid : pids) {
        bool known = false;
        for (const MEMBER& m : members) {
            if (m.pid == pid) {
                known = true;
                break;
            }
        }
        if (known) continue;
        STAT_ID id = read_stat_id(pid);
        if (!id.readable || !id.running) continue;
        members.push_back({pid, id.start_time, id.parent_pid == self, false});
    }
}

void sleep_seconds(double seconds) {
    struct timespec ts;
    ts.tv_sec = time_t(seconds);
    ts.tv_nsec = long((seconds - double(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

}  // namespace

void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    std::vector<int> children;
    if (pid > 0 && procinfo_children(pid, children)) {
        // The processes' own children lists: a few reads per process of the tree rather than
        // one per process of the machine, in the same order as the snapshot walk.
        std::set<int> seen = {pid};
        std::vector<int> pending(children.rbegin(), children.rend());
        while (!pending.empty()) {
            int p = pending.back();
            pending.pop_back();
            if (!seen.insert(p).second) continue;
            pids.push_back(p);
            if (procinfo_children(p, children)) {
                pending.insert(pending.end(), children.rbegin(), children.rend());
            }
        }
        return;
    }
    PROC_MAP pm;
    if (procinfo_setup(pm, false)) return;
    walk_descendants(pm, pid, pids);
}

int suspend_or_resume_process(int pid, bool resume) {
    return send_signal(pid, resume ? SIGCONT : SIGSTOP);
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<int> pids;
    get_descendants(getpid(), pids);
    for (int pid : pids) send_signal(pid, resume ? SIGCONT : SIGSTOP);
}

void kill_all(std::vector<int>& pids) {
    for (int pid : pids) terminate(pid);
}

bool any_process_exists(std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid <= 0) continue;
        int status;
        if (waitpid(pid, &status, WNOHANG) != -1) return true;
    }
    return false;
}

void kill_descendants(int child_pid) {
    int self = getpid();
    std::vector<int> pids;
    get_descendants(self, pids);
    if (child_pid == 0) {
        kill_all(pids);
        return;
    }
    std::vector<MEMBER> members;
    add_members(pids, self, members);
    terminate(child_pid);
    for (MEMBER& m : members) {
        if (m.pid == child_pid) m.signalled = true;
    }

    for (int round = 0; round < 10; ++round) {
        if (!any_process_exists(pids)) {
            // The direct children are gone; what else of the tree still runs has outlived its
            // parent and would otherwise be left behind.
            bool left = false;
            for (MEMBER& m : members) {
                if (m.direct || !still_running(m)) continue;
                left = true;
                if (!m.signalled) {
                    terminate(m.pid);
                    m.signalled = true;
                }
            }
            if (!left) return;
        }
        sleep_seconds(1);
    }

    // Time is up: a last request to whatever remains, then SIGKILL, which cannot be ignored.
    std::vector<int> fresh;
    get_descendants(self, fresh);
    add_members(fresh, self, members);
    for (const MEMBER& m : members) {
        if (still_running(m)) terminate(m.pid);
    }
    for (int step = 0; step < 10; ++step) {
        bool left = false;
        for (const MEMBER& m : members) {
            if (still_running(m)) {
                left = true;
                break;
            }
        }
        if (!left) return;
        sleep_seconds(0.1);
    }
    for (const MEMBER& m : members) {
        if (still_running(m)) send_signal(m.pid, SIGKILL);
    }
}

bool process_exists(int pid) {
    if (pid <= 0) return false;
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

int get_exit_status(int pid) {
    if (pid <= 0) return -1;
    int status;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return -1;
    }
}

int kill_program(int pid) {
    return send_signal(pid, SIGKILL);
}

int run_program(const char* dir, const char* file, int /*argc*/, char* const argv[], double wait,
                int& pid) {
    int child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        // Only async-signal-safe calls here: the parent may have other threads holding locks.
        // A thread that blocks signals (the runtime's timer thread blocks SIGALRM) must not
        // hand its mask on to the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dir && chdir(dir) < 0) _exit(errno);
        execv(file, argv);
        int e = errno;
        const char* reason = strerrordesc_np(e);
        if (!reason) reason = "Unknown error";
        ssize_t r = write(STDERR_FILENO, "execv: ", 7);
        r = write(STDERR_FILENO, reason, strlen(reason));
        r = write(STDERR_FILENO, "\n", 1);
        (void)r;
        _exit(e);
    }
    if (wait != 0) {
        sleep_seconds(3);
        int status;
        if (waitpid(child, &status, WNOHANG) == child) return -1;
    }
    pid = child;
    return 0;
}

double linux_cpu_time(int pid) {
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/stat", pid);
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    // The name may hold blanks: count fields from after its closing parenthesis.
    const char* s = strrchr(buf, ')');
    if (!s || s[1] != ' ' || !s[2]) return 0;
    s += 3;
    unsigned long long f[16];
    for (int i = 4; i <= 15; ++i) {
        char* end;
        f[i] = strtoull(s, &end, 10);
        if (end == s) return 0;
        s = end;
    }
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) ticks = 100;
    return double(f[14] + f[15]) / double(ticks);
}

int korvi_calling_thread_cpu_time(double& cpu) {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru)) return ERR_GETRUSAGE;
    cpu = double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6 +
          double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
    return 0;
}
