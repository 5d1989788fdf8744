// Header-only, so that the build paths that the test programs are compiled with reach it.
// A job slot for the wrapper's tests: a fresh temporary directory, files in it, the wrapper
// run there as a real process, and a scan of /proc for processes of the job left behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <string>
#include <vector>

#include "lib/os/cgroup.h"
#include "samples/wrapper/job_containment.h"
#include "tests/support/test_files.h"

// Live (not zombie) processes whose parent chain leads to the calling process, from /proc.
// Call make_subreaper() first so that orphans of the processes under test stay in the tree.
std::vector<int> live_descendants();
void make_subreaper();

// The state letter of /proc/PID/stat, or 0 when the process is gone.
char proc_state(int pid);
// Stopped by a signal ('T'), or frozen with its cgroup.
bool proc_suspended(int pid);

// The process ids of a pid file, one a line (a last line without its end is left out: it may
// be half written).
std::vector<int> read_pid_file(const std::string& path);
// Those of `pids` that still run (neither gone nor a zombie), as "pid (state) ..."; empty
// when none does.
std::string survivors(const std::vector<int>& pids);

class JOB_SLOT {
public:
    JOB_SLOT();   // creates the directory
    ~JOB_SLOT();  // kills what is left of the job and removes the directory
    JOB_SLOT(const JOB_SLOT&) = delete;
    JOB_SLOT& operator=(const JOB_SLOT&) = delete;

    const std::string& dir() const { return dir_.path; }
    std::string path(const std::string& name) const { return dir_.file(name); }
    void put(const std::string& name, const std::string& text) const { put_file(path(name), text); }
    std::string get(const std::string& name) const { return dir_.read(name); }
    bool exists(const std::string& name) const;
    // Makes the slot the current directory until it goes.
    bool enter() { return dir_.enter(); }

    // Starts build/samples/wrapper/wrapper in the slot with the given arguments. Its own
    // standard error goes to a file beside the slot, as to a client's log: what the slot's
    // stderr.txt holds is what the wrapper put there. Returns the pid.
    int start_wrapper(const std::vector<std::string>& args = {});
    // Waits for the wrapper started above; returns its exit status, or -1 (after killing it)
    // when it did not end within timeout seconds, or 1000 + signal when a signal ended it.
    int wait_wrapper(double timeout);
    // Both in one.
    int run_wrapper(const std::vector<std::string>& args = {}, double timeout = 60);

    int wrapper_pid() const { return pid_; }
    // The program start_wrapper runs; empty: the built wrapper.
    std::string program;
    // The file that gets the wrapper's own standard error (what the client would log).
    std::string given_stderr() const { return dir() + ".stderr"; }

private:
    TEMP_DIR dir_{"korvi_slot"};
    int pid_ = 0;
};

// The wrapper as the build makes it.
inline const std::string WRAPPER = std::string(KORVI_BINARY_DIR) + "/samples/wrapper/wrapper";
// Absolute path of the test task program.
std::string task_child();
// A task element of job.xml: `application` (the test task program unless another is named)
// run with `command_line`, with the `extra` elements inside.
std::string task(const std::string& command_line, const std::string& extra = "",
                 const std::string& application = task_child());
// A job.xml holding the task and daemon elements of `body`.
std::string job(const std::string& body);

inline void make_subreaper() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

inline char proc_state(int pid) {
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    if (p == std::string::npos || p + 2 >= stat.size()) return 0;
    return stat[p + 2];
}

inline bool proc_suspended(int pid) {
    if (proc_state(pid) == 'T') return true;
    std::string mount = korvi::cgroup2_mount_point(read_all("/proc/self/mountinfo"));
    std::string path = korvi::cgroup2_path(read_all("/proc/" + std::to_string(pid) + "/cgroup"));
    if (mount.empty() || path.empty()) return false;
    return read_all(mount + path + "/cgroup.events").find("frozen 1") != std::string::npos;
}

inline std::vector<int> read_pid_file(const std::string& path) {
    std::vector<int> out;
    std::string text = read_all(path);
    for (size_t p = 0; p < text.size();) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) break;
        out.push_back(atoi(text.substr(p, e - p).c_str()));
        p = e + 1;
    }
    return out;
}

inline std::string survivors(const std::vector<int>& pids) {
    std::string out;
    for (int p : pids) {
        char state = proc_state(p);
        if (state != 0 && state != 'Z') out += std::to_string(p) + " (" + state + ") ";
    }
    return out;
}

inline std::vector<int> live_descendants() {
    struct PROC {
        int pid, ppid;
        char state;
    };
    std::vector<PROC> procs;
    DIR* d = opendir("/proc");
    if (!d) return {};
    while (struct dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = read_all(std::string("/proc/") + e->d_name + "/stat");
        size_t p = stat.rfind(')');
        if (p == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + p + 1, " %c %d", &state, &ppid) != 2) continue;
        procs.push_back({pid, ppid, state});
    }
    closedir(d);
    std::vector<int> out;
    std::vector<int> frontier = {getpid()};
    while (!frontier.empty()) {
        int parent = frontier.back();
        frontier.pop_back();
        for (const PROC& pr : procs) {
            if (pr.ppid == parent && pr.pid != parent) {
                frontier.push_back(pr.pid);
                if (pr.state != 'Z') out.push_back(pr.pid);
            }
        }
    }
    return out;
}

inline std::string task_child() {
    return std::string(KORVI_TEST_HELPERS_DIR) + "/wrapper_task_child";
}

inline std::string task(const std::string& command_line, const std::string& extra,
                        const std::string& application) {
    return "<task><application>" + application + "</application><command_line>" + command_line +
           "</command_line>" + extra + "</task>\n";
}

inline std::string job(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<job_desc>\n" + body + "</job_desc>\n";
}

inline JOB_SLOT::JOB_SLOT() = default;

inline JOB_SLOT::~JOB_SLOT() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int p : live_descendants()) kill(p, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // A wrapper killed outright leaves the job's cgroup for a rerun that never comes.
    const std::string cgroup = slot_cgroup(dir());
    if (!cgroup.empty()) korvi::cgroup_end_tree(cgroup, 5);
    unlink(given_stderr().c_str());
}

inline bool JOB_SLOT::exists(const std::string& name) const {
    struct stat sb;
    return lstat(path(name).c_str(), &sb) == 0;
}

inline int JOB_SLOT::start_wrapper(const std::vector<std::string>& args) {
    std::string wrapper =
        program.empty() ? WRAPPER : program;
    std::vector<std::string> words = {wrapper};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::string err = given_stderr();
    pid_ = fork();
    if (pid_ == 0) {
        if (chdir(dir().c_str()) != 0) _exit(120);
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) dup2(fd, 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execv(argv[0], argv.data());
        _exit(121);
    }
    return pid_;
}

inline int JOB_SLOT::wait_wrapper(double timeout) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status;
        int r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = 0;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 1000 + WTERMSIG(status);
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) / 1e9 > timeout) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
            return -1;
        }
        usleep(20000);
    }
}

inline int JOB_SLOT::run_wrapper(const std::vector<std::string>& args, double timeout) {
    start_wrapper(args);
    return wait_wrapper(timeout);
}
