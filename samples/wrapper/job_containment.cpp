/*
 * Keeps track of the processes a job starts in its slot directory and makes sure they end,
 * including what an earlier run left behind. set_up_containment runs first and picks one of two
 * ways: a cgroup named after the slot's path, or the process table. The choice is kept in
 * job.cgroup, and an empty string there means the process table, which the later functions go by.
 * end_job_processes ends tasks, daemons and strays, and remove_containment then takes the emptied
 * cgroup away. kill_fd is shared between setup, removal and kill_contained_now.
 */
#include "samples/wrapper/job_containment.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "lib/base/time_utils.h"
#include "lib/os/cgroup.h"
#include "lib/os/process_control.h"
#include "lib/os/process_table.h"
#include "samples/wrapper/wrapper_log.h"

using namespace korvi;

namespace {

// Seconds a rerun waits for what an earlier run left to go after its SIGKILL.
constexpr double LEFTOVER_WAIT_SECONDS = 5;

// The job cgroup's cgroup.kill, opened ahead for kill_contained_now.
std::atomic<int> kill_fd{-1};

// Resolves symbolic links, so one directory gives one string and hence one cgroup name, and the
// result compares directly with the targets of /proc/<pid>/cwd. Returns "" on failure, which
// callers must check.
std::string real_path(const std::string& dir) {
    char* cwd = realpath(dir.c_str(), nullptr);
    if (!cwd) return "";
    std::string path = cwd;
    free(cwd);
    return path;
}

// FNV-1a: stable across runs and builds, which the name must be.
std::string slot_cgroup_name(const std::string& slot) {
    unsigned long long h = 1469598103934665603ULL;
    // Unsigned, so that a path byte above 127 is not sign-extended, which would make the hash
    // depend on the platform's char.
    for (unsigned char c : slot) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char name[40];
    snprintf(name, sizeof name, "korvi-slot-%016llx", h);
    return name;
}

// The '/' test keeps siblings apart: for slot "/s/1", "/s/1/tmp" is inside and "/s/10" is not. An
// empty slot would match every absolute path, so callers must rule it out first.
bool in_slot(const std::string& dir, const std::string& slot) {
    return dir == slot || (dir.size() > slot.size() && dir.compare(0, slot.size(), slot) == 0 &&
                           dir[slot.size()] == '/');
}

// Processes other than this one and its ancestors whose working directory is inside `slot`.
std::vector<int> processes_in_slot(const std::string& slot) {
    std::set<int> ancestors;
    PROC_MAP pm;
    procinfo_setup(pm, false);
    // Climbs from this process towards pid 1. A failed insert means a pid was seen before, which
    // ends the walk should the listing hold a loop. Ancestors are left out because the caller
    // kills whatever is returned.
    for (int p = getpid(); p > 1 && ancestors.insert(p).second;) {
        auto it = pm.find(p);
        if (it == pm.end()) break;
        p = it->second.parent_pid;
    }
    std::vector<int> found;
    char link[64], target[4096];
    for (const auto& entry : pm) {
        if (ancestors.count(entry.first)) continue;
        snprintf(link, sizeof link, "/proc/%d/cwd", entry.first);
        // readlink adds no terminator, so one byte is kept free for it. Processes that have gone
        // or whose link may not be read are skipped.
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (in_slot(target, slot)) found.push_back(entry.first);
    }
    return found;
}

// Neither gone nor a zombie (one that nobody reaps yet is done all the same).
bool still_running(int pid) {
    char name[64], buf[512];
    snprintf(name, sizeof name, "/proc/%d/stat", pid);
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // The name in parentheses may itself hold spaces and parentheses, so the state is looked for
    // after the last one: "12 (a) b) S 1" gives S.
    const char* close_paren = strrchr(buf, ')');
    return close_paren && close_paren[1] == ' ' && close_paren[2] != 'Z' && close_paren[2] != 'X';
}

// A run of the slot that was killed outright left these: they are stopped at once (nothing
// more can start), then killed, a few rounds for what started between the listings.
int end_leftovers_in_slot(const std::string& slot) {
    int ended = 0;
    // Four rounds of at most 5 s of waiting each bound the delay at about 20 s, even if a process
    // never goes.
    for (int round = 0; round < 4; ++round) {
        std::vector<int> pids = processes_in_slot(slot);
        if (pids.empty()) break;
        for (int p : pids) kill(p, SIGSTOP);
        for (int p : pids) kill(p, SIGKILL);
        ended += int(pids.size());
        const double until = monotonic_now() + LEFTOVER_WAIT_SECONDS;
        while (monotonic_now() < until) {
            bool left = false;
            for (int p : pids) left = left || still_running(p);
            if (!left) break;
            struct timespec ts = {0, 10000000};
            nanosleep(&ts, nullptr);
        }
    }
    return ended;
}

// For example, kind "task-" and index 2 give job.cgroup + "/task-2". Stays empty under the process
// table.
std::string member_cgroup(const JOB& job, const char* kind, int index) {
    if (job.cgroup.empty()) return "";
    return job.cgroup + "/" + kind + std::to_string(index);
}

}  // namespace

// Must build the same path as set_up_containment. It creates nothing and gives "" when the slot or
// a usable cgroup is lacking.
std::string slot_cgroup(const std::string& slot_dir) {
    const std::string slot = real_path(slot_dir);
    std::string why;
    const std::string own = usable_own_cgroup(why);
    if (slot.empty() || own.empty()) return "";
    return own + "/" + slot_cgroup_name(slot);
}

std::string daemon_cgroup(const JOB& job, int index) { return member_cgroup(job, "daemon-", index); }

std::string task_cgroup(const JOB& job, int index) { return member_cgroup(job, "task-", index); }

void set_up_containment(JOB& job) {
    job.cgroup.clear();
    const std::string slot = real_path(".");
    const char* forced = getenv(CONTAINMENT_VARIABLE);
    std::string why;
    std::string own;
    if (forced && !strcmp(forced, "process_table")) {
        why = std::string(CONTAINMENT_VARIABLE) + "=process_table";
    } else if (slot.empty()) {
        why = "the slot directory's path can't be read";
    } else {
        own = usable_own_cgroup(why);
    }
    if (!own.empty()) {
        const std::string dir = own + "/" + slot_cgroup_name(slot);
        // What a killed run of this slot left is ended before anything of this run starts.
        struct stat sb;
        if (stat(dir.c_str(), &sb) == 0) {
            // Looked at before the tree is ended, since afterwards it could no longer tell whether
            // there was anything to end.
            const bool left = cgroup_populated(dir);
            if (!cgroup_end_tree(dir, LEFTOVER_WAIT_SECONDS)) {
                report_stuck({dir}, {});
            } else if (left) {
                wrapper_logf("wrapper: ended what an earlier run left in %s", dir.c_str());
            }
        }
        if (cgroup_create(dir) == 0) {
            job.cgroup = dir;
            // If this open fails, kill_fd is negative and kill_contained_now does nothing;
            // containment itself goes on.
            kill_fd = open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
            wrapper_logf("wrapper: processes contained in cgroup %s", dir.c_str());
            return;
        }
        why = "can't make cgroup " + dir + ": " + strerror(errno);
    }
    // Also reached when making the cgroup failed. job.cgroup is still empty here, which selects
    // the process table from now on.
    if (!slot.empty()) {
        int ended = end_leftovers_in_slot(slot);
        if (ended) {
            wrapper_logf("wrapper: ended %d processes an earlier run left in the slot", ended);
        }
    }
    wrapper_logf("wrapper: processes tracked by the process table (%s)", why.c_str());
}

void end_job_processes(JOB& job, TASK* running, double kill_at) {
    if (!job.cgroup.empty()) {
        // Whatever was frozen with a multi-process task runs again, to act on its SIGTERM.
        cgroup_freeze(job.cgroup, false);
        std::vector<CGROUP_END> groups;
        std::vector<std::string> named;
        if (running && running->pid) groups.push_back({running->cgroup, running->pid});
        for (TASK& d : job.daemons) {
            if (d.pid) groups.push_back({d.cgroup, d.pid});
        }
        for (const CGROUP_END& g : groups) named.push_back(g.dir);
        // What finished tasks and ended daemons left has outlived its parent already.
        DIR* d = opendir(job.cgroup.c_str());
        while (d) {
            struct dirent* de = readdir(d);
            if (!de) break;
            if (de->d_type != DT_DIR || de->d_name[0] == '.') continue;
            std::string dir = job.cgroup + "/" + de->d_name;
            // Pid 0 stands for a group without a main process. With task-2 and daemon-0 alive and
            // task-1 left over, only task-1 is added here; the other two are already named.
            if (std::find(named.begin(), named.end(), dir) == named.end()) groups.push_back({dir, 0});
        }
        if (d) closedir(d);
        report_stuck(end_cgroups(groups, kill_at), {});
        for (const CGROUP_END& g : groups) {
            // A cgroup that still holds processes can't be removed, so a stuck one stays.
            if (!cgroup_populated(g.dir)) rmdir(g.dir.c_str());
        }
        // The orphans the wrapper adopted and that ended with the rest.
        reap_adopted_children(job, running);
    } else {
        std::vector<int> roots;
        if (running && running->pid) roots.push_back(running->pid);
        for (TASK& d : job.daemons) {
            if (d.pid) roots.push_back(d.pid);
        }
        // A stopped process acts on SIGTERM only once it is continued.
        if (running && running->suspended) running->resume(job);
        report_stuck({}, end_process_trees_until_gone(roots, job_processes, kill_at));
    }
    if (running) running->forget_process();
    for (TASK& d : job.daemons) d.forget_process();
}

// Reaps ended orphans only. The running task and the daemons are passed over, so that their exit
// statuses stay available to whoever waits for them.
void reap_adopted_children(const JOB& job, const TASK* running) {
    // The peek keeps the usual pass (no child has ended) to one system call.
    siginfo_t info;
    // With WNOHANG, waitid also returns 0 when no child has ended; a pid still 0 tells that case
    // apart.
    info.si_pid = 0;
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    std::vector<int> children;
    if (!wrapper_children(children)) return;
    for (int p : children) {
        if (running && p == running->pid) continue;
        bool daemon = false;
        for (const TASK& d : job.daemons) daemon = daemon || d.pid == p;
        if (daemon) continue;
        info.si_pid = 0;
        // WNOHANG leaves children that are still running alone instead of blocking on them.
        waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG);
    }
}

void report_stuck(const std::vector<std::string>& cgroups, const std::vector<int>& pids) {
    for (const std::string& dir : cgroups) {
        wrapper_logf("wrapper: processes in %s are stuck after SIGKILL; given up", dir.c_str());
    }
    for (int pid : pids) {
        wrapper_logf("wrapper: process %d is stuck after SIGKILL; given up", pid);
    }
}

void remove_containment(JOB& job) {
    if (job.cgroup.empty()) return;
    // Cleared before the close, so that a later kill_contained_now does not write to a descriptor
    // number that may have been reused.
    int fd = kill_fd.exchange(-1);
    if (fd >= 0) close(fd);
    if (!cgroup_remove_tree(job.cgroup)) {
        wrapper_logf("wrapper: cgroup %s is not empty, left in place", job.cgroup.c_str());
    }
}

// One atomic load and one write, with no allocation or lock. Writing "1" to cgroup.kill makes the
// kernel kill the whole subtree; under the process table there is no descriptor and nothing
// happens.
void kill_contained_now() {
    int fd = kill_fd.load();
    if (fd >= 0) {
        ssize_t ignored = write(fd, "1", 1);
        (void)ignored;
    }
}
