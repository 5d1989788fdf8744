#include "lib/os/process_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "korvi/error_codes.h"
#include "lib/os/process_table.h"
#include "lib/base/time_utils.h"

namespace korvi {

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
    bool stopped = false;  // stopped by a signal or a tracer
    int parent_pid = 0;
    unsigned long long start_time = 0;
};

STAT_ID read_stat_id(int pid) {
    STAT_ID id;
    PROC_STAT st;
    if (!read_proc_stat(pid, st)) return id;
    id.readable = true;
    id.running = st.state != 'Z' && st.state != 'X' && st.state != 'x';
    id.stopped = st.state == 'T' || st.state == 't';
    id.parent_pid = st.parent_pid;
    id.start_time = st.start_time;
    return id;
}

// One process to end, known by its start time so that a later process with the same id is
// never signalled. `tree` is the index of the root whose end it waits for, or -1 once it is due.
struct MEMBER {
    int pid = 0;
    unsigned long long start_time = 0;
    int tree = -1;
    int root = -1;  // the index of the root it is, or -1
    double term_sent = 0;  // monotonic seconds, 0 = not yet
    double kill_sent = 0;
    int generation = 0;     // hand-overs between the first process of its line and it
    bool no_grace = false;  // SIGKILL without a SIGTERM first
    bool given_up = false;
};

// Gone: no longer there, a later process under the same id, or a zombie. The caller's own
// children among the zombies are reaped.
bool member_gone(const MEMBER& m, int self) {
    STAT_ID id = read_stat_id(m.pid);
    if (!id.readable || id.start_time != m.start_time) return true;
    if (id.running) return false;
    if (id.parent_pid == self) {
        int ignored;
        while (waitpid(m.pid, &ignored, WNOHANG) < 0 && errno == EINTR) {
        }
    }
    return true;
}

// SIGSTOP, then a short wait until the process shows as stopped or gone (a process in a system
// call takes the signal on its way out of it).
void stop_for_kill(int pid, unsigned long long start_time) {
    send_signal(pid, SIGSTOP);
    const double until = monotonic_now() + 0.1;
    for (;;) {
        STAT_ID id = read_stat_id(pid);
        if (!id.readable || id.start_time != start_time || !id.running || id.stopped) return;
        if (monotonic_now() >= until) return;
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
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
    auto descendants = [] {
        std::vector<int> pids;
        get_descendants(getpid(), pids);
        return pids;
    };
    if (child_pid == 0) {
        std::vector<int> pids = descendants();
        kill_all(pids);
        return;
    }
    end_process_trees_until_gone({child_pid}, descendants, monotonic_now() + TERM_GRACE_SECONDS);
}

std::vector<int> end_process_trees_until_gone(const std::vector<int>& roots,
                                              const std::function<std::vector<int>()>& list,
                                              double kill_at) {
    std::vector<int> given_up = end_process_trees(roots, list(), kill_at);
    // What a later round finds was started, or handed over to, while the last one ended its
    // parents: after a few such rounds there is no grace left for it (stopped, then SIGKILL),
    // and nothing stopped so can hand over again. Hence HANDOVER_LIMIT ends with grace (the
    // first call and the rounds before HANDOVER_LIMIT), then two without: the second takes what
    // was started between the first one's read of the list and its stop.
    for (int round = 1; round <= HANDOVER_LIMIT + 1; ++round) {
        std::vector<int> left;
        for (int p : list()) {
            if (std::find(given_up.begin(), given_up.end(), p) == given_up.end()) left.push_back(p);
        }
        if (left.empty()) break;
        std::vector<int> more = end_process_trees({}, left, round < HANDOVER_LIMIT ? kill_at : 0);
        given_up.insert(given_up.end(), more.begin(), more.end());
    }
    return given_up;
}

std::vector<int> end_process_trees(const std::vector<int>& roots, const std::vector<int>& others,
                                   double kill_at) {
    const int self = getpid();
    std::vector<int> given_up;
    // The later a process gets its SIGTERM, the less of the time is left for it, though never
    // less than a second: the whole end takes about the grace, not the grace per generation.
    std::vector<MEMBER> members;
    auto add = [&](int pid, int tree, int generation) {
        if (pid <= 0) return;
        for (const MEMBER& m : members) {
            if (m.pid == pid) return;
        }
        STAT_ID id = read_stat_id(pid);
        if (!id.readable) return;
        MEMBER m;
        m.pid = pid;
        m.start_time = id.start_time;
        m.tree = tree;
        m.generation = generation;
        // Appearing after the deadline, or deep in a chain of hand-overs: no grace is left.
        m.no_grace = generation > HANDOVER_LIMIT || monotonic_now() >= kill_at;
        members.push_back(m);
    };
    std::vector<int> children;
    // What a member has started since it was listed belongs to the job as much as it does:
    // a root's new children wait for the root's end, the others' are due with their parent.
    auto add_new_children = [&](size_t k, const std::vector<bool>& root_ended) {
        if (!procinfo_children(members[k].pid, children)) return;
        const MEMBER m = members[k];
        const int tree = m.root >= 0 && !root_ended[size_t(m.root)] ? m.root : m.tree;
        // A child started after its parent's SIGTERM is a hand-over, one generation on.
        const int generation = m.term_sent != 0 ? m.generation + 1 : m.generation;
        for (int c : children) add(c, tree, generation);
    };
    // The roots, their trees as they stand now, then the rest of `others`: being in no root's
    // tree, each of those has outlived its parent already and is due at once.
    for (int r : roots) {
        const size_t before = members.size();
        add(r, -1, 0);
        if (members.size() > before) members.back().root = int(before);
    }
    const std::vector<MEMBER> root_members = members;
    std::vector<int> tree;
    for (size_t i = 0; i < root_members.size(); ++i) {
        get_descendants(root_members[i].pid, tree);
        for (int p : tree) add(p, int(i), 0);
    }
    for (int p : others) add(p, -1, 0);
    std::vector<bool> root_ended(root_members.size(), false);

    for (double pause = 0.02;; pause = std::min(pause * 1.5, 0.1)) {
        for (size_t i = 0; i < root_members.size(); ++i) {
            // A root that had its SIGKILL no longer holds its tree back, stuck or not.
            if (root_ended[i] ||
                (!member_gone(root_members[i], self) && members[i].kill_sent == 0)) {
                continue;
            }
            root_ended[i] = true;
            // What the tree started since the kill began was added pass by pass below.
            for (MEMBER& m : members) {
                if (m.tree == int(i)) m.tree = -1;
            }
        }
        const double now = monotonic_now();
        bool left = false;
        // Members added in this pass are handled in the next one.
        const size_t known = members.size();
        for (size_t k = 0; k < known; ++k) {
            if (member_gone(members[k], self)) continue;
            // One stuck in the kernel past its kill's wait is given up.
            if (members[k].kill_sent != 0 && now >= members[k].kill_sent + KILL_WAIT_SECONDS) {
                if (!members[k].given_up) given_up.push_back(members[k].pid);
                members[k].given_up = true;
                continue;
            }
            left = true;
            // add_new_children may grow `members`: no reference into it is held across a call.
            if (members[k].kill_sent == 0) add_new_children(k, root_ended);
            if (members[k].tree >= 0) continue;  // waits for its root to end
            if (members[k].term_sent == 0 && !members[k].no_grace) {
                terminate(members[k].pid);
                members[k].term_sent = now;
            } else if (members[k].kill_sent == 0) {
                if (!members[k].no_grace &&
                    now < std::max(kill_at, members[k].term_sent + 1.0)) {
                    continue;
                }
                // Stopped first, so that no child it starts between the last look and the kill
                // escapes: its children are then listed, and the kill follows.
                stop_for_kill(members[k].pid, members[k].start_time);
                add_new_children(k, root_ended);
                send_signal(members[k].pid, SIGKILL);
                members[k].kill_sent = now;
            }
        }
        if (!left) return given_up;
        sleep_seconds(pause);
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

bool read_proc_stat(int pid, PROC_STAT& stat) {
    if (pid <= 0) return false;
    char path[32] = "/proc/";
    char digits[16];
    int n = 0;
    for (int v = pid; v > 0; v /= 10) digits[n++] = char('0' + v % 10);
    int len = 6;
    while (n > 0) path[len++] = digits[--n];
    memcpy(path + len, "/stat", 6);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t got;
    do {
        got = read(fd, buf, sizeof buf - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) return false;
    buf[got] = 0;
    // The name may hold blanks and parentheses: fields count from after its last ')'.
    const char* p = strrchr(buf, ')');
    if (!p || p[1] != ' ' || !p[2]) return false;
    const char state = p[2];
    p += 3;
    // Fields 4 (parent) to 22 (start time); some of those between may be negative.
    unsigned long long field[23] = {};
    for (int i = 4; i <= 22; ++i) {
        while (*p == ' ') ++p;
        const bool negative = *p == '-';
        if (negative) ++p;
        if (*p < '0' || *p > '9') return false;
        unsigned long long v = 0;
        for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + unsigned(*p - '0');
        field[i] = negative ? 0 : v;
    }
    stat.state = state;
    stat.parent_pid = int(field[4]);
    stat.user_ticks = field[14];
    stat.system_ticks = field[15];
    stat.start_time = field[22];
    return true;
}

double linux_cpu_time(int pid) {
    PROC_STAT st;
    if (!read_proc_stat(pid, st)) return 0;
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) ticks = 100;
    return double(st.user_ticks + st.system_ticks) / double(ticks);
}

int korvi_calling_thread_cpu_time(double& cpu) {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru)) return ERR_GETRUSAGE;
    cpu = double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6 +
          double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
    return 0;
}

}  // namespace korvi
