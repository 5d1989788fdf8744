#include "lib/os/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "lib/base/time_utils.h"
#include "lib/os/process_control.h"

namespace korvi {

namespace {

bool read_text(const std::string& path, std::string& text) {
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            close(fd);
            errno = e;
            return n == 0;
        }
        text.append(buf, size_t(n));
    }
}

int write_text(const std::string& path, const char* text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n;
    do {
        n = write(fd, text, strlen(text));
    } while (n < 0 && errno == EINTR);
    int e = errno;
    close(fd);
    errno = e;
    return n < 0 ? -1 : 0;
}

// The value after `key` and a blank in a "key value" per line text; false without it.
bool keyed_value(const std::string& text, const char* key, unsigned long long& value) {
    std::istringstream in(text);
    std::string k;
    unsigned long long v;
    while (in >> k >> v) {
        if (k == key) {
            value = v;
            return true;
        }
    }
    return false;
}

// Mount points in mountinfo escape blanks and the like as octal (\040).
std::string unescape_octal(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// `dir` is a copy: callers pass an element of `out`, which the additions may move.
void subdirectories(std::string dir, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* de = readdir(d)) {
        if (de->d_type != DT_DIR || !strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) {
            continue;
        }
        out.push_back(dir + "/" + de->d_name);
    }
    closedir(d);
}

}  // namespace

std::string cgroup2_mount_point(const std::string& mountinfo) {
    std::istringstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        // ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER_OPTIONS
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream after(line.substr(dash + 3));
        std::string fstype;
        after >> fstype;
        if (fstype != "cgroup2") continue;
        std::istringstream before(line.substr(0, dash));
        std::string id, parent, dev, root, mount_point;
        if (!(before >> id >> parent >> dev >> root >> mount_point)) continue;
        return unescape_octal(mount_point);
    }
    return "";
}

std::string cgroup2_path(const std::string& proc_cgroup) {
    std::istringstream in(proc_cgroup);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "0::") == 0) return line.substr(3);
    }
    return "";
}

std::string usable_own_cgroup(std::string& why) {
    std::string mountinfo, own;
    if (!read_text("/proc/self/mountinfo", mountinfo) || !read_text("/proc/self/cgroup", own)) {
        why = std::string("can't read /proc/self: ") + strerror(errno);
        return "";
    }
    const std::string mount = cgroup2_mount_point(mountinfo);
    if (mount.empty()) {
        why = "no cgroup v2 hierarchy is mounted";
        return "";
    }
    std::string path = cgroup2_path(own);
    if (path.empty() || path[0] != '/') {
        why = "the process is in no cgroup v2";
        return "";
    }
    // "/" stands for the root cgroup itself; a cgroup namespace's root shows as "/" too.
    std::string dir = mount + (path == "/" ? "" : path);
    struct stat sb;
    if (stat((dir + "/cgroup.procs").c_str(), &sb) != 0) {
        why = "own cgroup " + dir + " is not visible (another cgroup namespace?)";
        return "";
    }
    if (access(dir.c_str(), W_OK) != 0 || access((dir + "/cgroup.procs").c_str(), W_OK) != 0) {
        why = "own cgroup " + dir + " is not writable";
        return "";
    }
    // Below a cgroup that enables controllers for its children, a process may live only in
    // leaves; the caller stays where it is, so it can't start children below it. The root is
    // exempt.
    std::string controllers;
    if (path != "/" && read_text(dir + "/cgroup.subtree_control", controllers) &&
        controllers.find_first_not_of(" \n") != std::string::npos) {
        why = "own cgroup " + dir + " enables controllers for its children";
        return "";
    }
    return dir;
}

int cgroup_create(const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    return 0;
}

int cgroup_procs_fd(const std::string& dir) {
    return open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
}

bool cgroup_populated(const std::string& dir) {
    std::string text;
    unsigned long long populated = 0;
    return read_text(dir + "/cgroup.events", text) && keyed_value(text, "populated", populated) &&
           populated != 0;
}

bool cgroup_wait_empty(const std::string& dir, double seconds) {
    const double until = monotonic_now() + seconds;
    int fd = open((dir + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // gone with its cgroup
    bool empty = false;
    for (;;) {
        char buf[256];
        ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            empty = true;
            break;
        }
        buf[n] = 0;
        unsigned long long populated = 1;
        if (keyed_value(buf, "populated", populated) && populated == 0) {
            empty = true;
            break;
        }
        const double left = until - monotonic_now();
        if (left <= 0) break;
        // The kernel wakes a poll on cgroup.events when it changes; the cap only bounds a
        // missed note.
        struct pollfd p = {fd, POLLPRI, 0};
        poll(&p, 1, int(std::min(left, 0.1) * 1000) + 1);
    }
    close(fd);
    return empty;
}

std::vector<int> cgroup_processes(const std::string& dir) {
    std::vector<int> pids;
    std::string text;
    if (!read_text(dir + "/cgroup.procs", text)) return pids;
    std::istringstream in(text);
    int pid;
    while (in >> pid) {
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

int cgroup_kill(const std::string& dir) {
    if (write_text(dir + "/cgroup.kill", "1") == 0) return 0;
    if (errno != ENOENT) return -1;
    // A kernel without cgroup.kill: frozen, nothing forks between the listing and the kill.
    if (cgroup_freeze(dir, true) != 0) return -1;
    std::vector<std::string> dirs = {dir};
    for (size_t i = 0; i < dirs.size(); ++i) {
        subdirectories(dirs[i], dirs);
        for (int pid : cgroup_processes(dirs[i])) kill(pid, SIGKILL);
    }
    return cgroup_freeze(dir, false);
}

int cgroup_freeze(const std::string& dir, bool frozen) {
    return write_text(dir + "/cgroup.freeze", frozen ? "1" : "0");
}

double cgroup_cpu_seconds(const std::string& dir) {
    std::string text;
    unsigned long long usec = 0;
    if (!read_text(dir + "/cpu.stat", text) || !keyed_value(text, "usage_usec", usec)) return -1;
    return double(usec) / 1e6;
}

bool cgroup_remove_tree(const std::string& dir) {
    std::vector<std::string> dirs = {dir};
    for (size_t i = 0; i < dirs.size(); ++i) subdirectories(dirs[i], dirs);
    // Children were listed after their parents: the reverse order removes leaves first.
    for (size_t i = dirs.size(); i-- > 0;) rmdir(dirs[i].c_str());
    struct stat sb;
    return stat(dir.c_str(), &sb) != 0;
}

namespace {

// How far the end of one cgroup has come.
struct CGROUP_ENDING {
    bool done = false;
    bool root_ended = false;
    double term_sent = 0;
    double kill_sent = 0;
    std::vector<std::pair<int, int>> signalled;  // pid, generation
};

void terminate(int pid) {
    kill(pid, SIGTERM);
    kill(pid, SIGCONT);
}

// SIGTERM to the processes that appeared since the last round. A process that appears after
// the kill began was started by one that had its SIGTERM (a generation on from it), or by one
// that has ended since (its orphan, now the caller's: a generation on from the latest that
// ended). A line that keeps handing over gets no SIGTERM after HANDOVER_LIMIT generations:
// false then, with nothing sent.
bool terminate_newcomers(const std::string& dir, CGROUP_ENDING& st) {
    std::vector<int> fresh;
    int deepest = 0;
    for (int pid : cgroup_processes(dir)) {
        bool known = false;
        for (const auto& m : st.signalled) known = known || m.first == pid;
        if (!known) fresh.push_back(pid);
    }
    for (const auto& m : st.signalled) deepest = std::max(deepest, m.second);
    bool hand_over = false;
    std::vector<std::pair<int, int>> born;
    for (int pid : fresh) {
        PROC_STAT stat;
        const int parent = read_proc_stat(pid, stat) ? stat.parent_pid : 0;
        int generation = deepest + 1;
        for (const auto& m : st.signalled) {
            if (m.first == parent) generation = m.second + 1;
        }
        hand_over = hand_over || generation > HANDOVER_LIMIT;
        born.push_back({pid, generation});
    }
    if (hand_over) return false;
    for (const auto& b : born) {
        terminate(b.first);
        st.signalled.push_back(b);
    }
    return true;
}

// One round for one cgroup at `now`; true while it is still to be waited for.
bool end_round(const CGROUP_END& g, CGROUP_ENDING& st, double now, double kill_at,
               std::vector<std::string>& given_up) {
    if (!st.root_ended) {
        int status;
        int r;
        do {
            r = waitpid(g.root, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        st.root_ended = r != 0;
    }
    if (!cgroup_populated(g.dir)) {
        st.done = true;
        return false;
    }
    if (st.kill_sent != 0) {
        if (now < st.kill_sent + KILL_WAIT_SECONDS) return true;
        given_up.push_back(g.dir);
        st.done = true;
        return false;
    }
    if (now >= std::max(kill_at, st.term_sent + 1.0) ||
        (st.root_ended && !terminate_newcomers(g.dir, st))) {
        cgroup_kill(g.dir);
        st.kill_sent = now;
    }
    return true;
}

}  // namespace

std::vector<std::string> end_cgroups(const std::vector<CGROUP_END>& groups, double kill_at) {
    std::vector<std::string> given_up;
    std::vector<CGROUP_ENDING> state(groups.size());
    const double start = monotonic_now();
    for (size_t i = 0; i < groups.size(); ++i) {
        cgroup_freeze(groups[i].dir, false);
        if (groups[i].root > 0) {
            terminate(groups[i].root);
            state[i].signalled.push_back({groups[i].root, 0});
        }
        state[i].root_ended = groups[i].root <= 0;
        state[i].term_sent = start;
    }
    for (double pause = 0.01;; pause = std::min(pause * 1.5, 0.1)) {
        const double now = monotonic_now();
        bool left = false;
        for (size_t i = 0; i < groups.size(); ++i) {
            if (state[i].done) continue;
            if (end_round(groups[i], state[i], now, kill_at, given_up)) left = true;
        }
        if (!left) break;
        struct timespec ts = {0, long(pause * 1e9)};
        nanosleep(&ts, nullptr);
    }
    // A root that ended after its cgroup emptied is reaped too.
    for (size_t i = 0; i < groups.size(); ++i) {
        if (state[i].root_ended || groups[i].root <= 0) continue;
        int status;
        waitpid(groups[i].root, &status, WNOHANG);
    }
    return given_up;
}

bool cgroup_end_tree(const std::string& dir, double seconds) {
    struct stat sb;
    if (stat(dir.c_str(), &sb) != 0) return true;
    if (cgroup_populated(dir)) {
        // A frozen tree is killed all the same: SIGKILL ends frozen processes.
        cgroup_kill(dir);
        cgroup_wait_empty(dir, seconds);
    }
    return cgroup_remove_tree(dir);
}

}  // namespace korvi
