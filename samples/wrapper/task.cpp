// Starting and supervising a task or daemon as a child process.
//
// Everything the child needs (paths, messages, argument and environment vectors) is built in the
// parent before the fork: the runtime's timer thread may hold a lock of the allocator at that
// moment, so the child sticks to async-signal-safe calls until the new image runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/error_codes.h"
#include "lib/file_system.h"
#include "lib/logical_names.h"
#include "lib/process_control.h"
#include "lib/process_table.h"
#include "lib/string_utils.h"
#include "samples/wrapper/job_file.h"

namespace {

void write_text(int fd, const char* text) {
    const char* p = text;
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// One redirection of a standard stream, resolved in the slot directory before the fork.
struct REDIRECT {
    int target_fd;
    std::string path;
    int flags;
    std::string failure_message;
};

// Runs in the child between fork and exec.
[[noreturn]] void exec_child(pid_t wrapper, const std::vector<REDIRECT>& redirects,
                             const char* path, char** argv, char** envp,
                             const std::string& exec_dir, const std::string& chdir_message) {
    // A wrapper killed outright (SIGKILL, a crash) takes its task and daemons with it: the
    // restarted wrapper runs the unfinished task again and must not find the old one still at
    // work on the same files. If the wrapper is gone already, so is this child.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != wrapper) _exit(ERR_EXEC);

    // The wrapper's signal mask and ignored signals must not leak into the task.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);

    for (const REDIRECT& r : redirects) {
        int fd = open(r.path.c_str(), r.flags, 0666);
        if (fd < 0 || (fd != r.target_fd && dup2(fd, r.target_fd) < 0)) {
            write_text(STDERR_FILENO, r.failure_message.c_str());
            _exit(ERR_FOPEN);
        }
        if (fd != r.target_fd) close(fd);
    }
    setpriority(PRIO_PROCESS, 0, 19);
    if (!exec_dir.empty() && chdir(exec_dir.c_str()) != 0) {
        write_text(STDERR_FILENO, chdir_message.c_str());
        _exit(1);
    }
    if (envp) {
        execve(path, argv, envp);
    } else {
        execv(path, argv);
    }
    const char* reason = strerrordesc_np(errno);
    write_text(STDERR_FILENO, "execv() failed: ");
    write_text(STDERR_FILENO, reason ? reason : "unknown error");
    write_text(STDERR_FILENO, "\n");
    _exit(ERR_EXEC);
}

// Whether the child pid is still ours (running, or ended and not yet reaped).
bool child_exists(int pid) {
    siginfo_t info;
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reaps the child if it has ended; true once it is gone.
bool child_gone(int pid) {
    int ignored;
    int r;
    do {
        r = waitpid(pid, &ignored, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

// A process that is not our child is gone when /proc no longer has it or it is a zombie
// waiting for its own parent.
bool other_gone(int pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return true;
    char buf[512];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* close_paren = strrchr(buf, ')');
    if (!close_paren || close_paren[1] != ' ') return true;
    char state = close_paren[2];
    return state == 'Z' || state == 'X';
}

}  // namespace

void terminate_processes(const std::vector<int>& pids, double grace_seconds) {
    std::vector<int> kids, rest;
    for (int p : pids) {
        if (p <= 0) continue;
        if (child_exists(p)) {
            kids.push_back(p);
        } else if (!other_gone(p)) {
            rest.push_back(p);
        }
    }
    for (int p : kids) { ::kill(p, SIGTERM); ::kill(p, SIGCONT); }
    for (int p : rest) { ::kill(p, SIGTERM); ::kill(p, SIGCONT); }
    const double deadline = monotonic_seconds() + grace_seconds;
    for (;;) {
        std::vector<int> k2, r2;
        for (int p : kids) if (!child_gone(p)) k2.push_back(p);
        for (int p : rest) if (!other_gone(p)) r2.push_back(p);
        kids.swap(k2);
        rest.swap(r2);
        if ((kids.empty() && rest.empty()) || monotonic_seconds() >= deadline) break;
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    for (int p : rest) ::kill(p, SIGKILL);
    for (int p : kids) {
        ::kill(p, SIGKILL);
        int ignored;
        while (waitpid(p, &ignored, 0) < 0 && errno == EINTR) {
        }
    }
}

void TASK::set_up_env_vars(char*** env, int count) {
    char** e = new char*[count + 1]();
    for (int i = 0; i < count; i++) e[i] = const_cast<char*>(env_vars[i].c_str());
    *env = e;
}

int TASK::run(int argc, char** argv) {
    if (!fraction_done_filename.empty()) korvi_delete_file(fraction_done_filename.c_str());

    // job.xml was read before the init data; what only the init data can say is filled in now,
    // before the wrapper's own arguments join the command line.
    init_data_macro_substitute(exec_dir);
    for (std::string& e : env_vars) init_data_macro_substitute(e);
    init_data_macro_substitute(command_line);

    std::string app_path;
    const std::string macro = "$PROJECT_DIR";
    std::string::size_type at = application.find(macro);
    if (at != std::string::npos) {
        app_path = aid.project_dir + application.substr(at + macro.size());
    } else {
        korvi_resolve_filename_s(application.c_str(), app_path);
    }
    if (!korvi_file_exists(app_path.c_str())) {
        fprintf(stderr, "application %s missing\n", app_path.c_str());
        return ERR_FILE_MISSING;
    }

    if (append_cmdline_args) {
        for (int i = 1; i < argc; i++) {
            command_line += " ";
            command_line += argv[i];
        }
    }
    fprintf(stderr, "%s wrapper: running %s (%s)\n", msg_prefix().c_str(), app_path.c_str(),
            command_line.c_str());

    std::vector<REDIRECT> redirects;
    struct STREAM { const std::string& logical; int fd; int flags; const char* label; };
    const STREAM streams[] = {
        {stdout_filename, STDOUT_FILENO, O_WRONLY | O_CREAT | O_APPEND, "stdout"},
        {stdin_filename, STDIN_FILENO, O_RDONLY, "stdin"},
        {stderr_filename, STDERR_FILENO, O_WRONLY | O_CREAT | O_APPEND, "stderr"},
    };
    for (const STREAM& s : streams) {
        if (s.logical.empty()) continue;
        REDIRECT r;
        r.target_fd = s.fd;
        r.flags = s.flags;
        korvi_resolve_filename_s(s.logical.c_str(), r.path);
        r.failure_message = "Can't open " + r.path + " for " + s.label + "; exiting\n";
        redirects.push_back(r);
    }
    std::string chdir_message = msg_prefix() + " chdir() to " + exec_dir + " failed\n";

    std::vector<std::string> words = parse_command_line(command_line);
    std::vector<char*> child_argv;
    child_argv.push_back(const_cast<char*>(app_path.c_str()));
    for (std::string& w : words) child_argv.push_back(&w[0]);
    child_argv.push_back(nullptr);

    char** envp = nullptr;
    if (!env_vars.empty()) set_up_env_vars(&envp, static_cast<int>(env_vars.size()));

    start_children_cpu = reaped_children_cpu_time();
    const pid_t wrapper = getpid();
    int child = fork();
    if (child < 0) {
        perror("fork()");
        delete[] envp;
        return ERR_FORK;
    }
    if (child == 0) {
        exec_child(wrapper, redirects, app_path.c_str(), child_argv.data(), envp, exec_dir,
                   chdir_message);
    }
    delete[] envp;
    pid = child;
    suspended = false;
    elapsed_time = 0;
    return 0;
}

bool TASK::poll(int& status) {
    if (time_limit != 0 && elapsed_time > time_limit) {
        fprintf(stderr, "%s task %s reached time limit %.0f\n", msg_prefix().c_str(),
                application.c_str(), time_limit);
        kill();
        status = 0;
        return true;
    }
    int wstatus = 0;
    int r;
    do {
        r = waitpid(pid, &wstatus, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) {
        // The task's end can't be learnt: report it as a failure, never as success.
        fprintf(stderr, "%s waitpid() for task %s failed: %s\n", msg_prefix().c_str(),
                application.c_str(), strerror(errno));
        wstatus = -1;
    }
    final_cpu_time = reaped_children_cpu_time() - start_children_cpu;
    if (current_cpu_time > final_cpu_time) final_cpu_time = current_cpu_time;
    status = wstatus;
    return true;
}

void TASK::stop() {
    if (multi_process) {
        suspend_or_resume_descendants(false);
    } else {
        suspend_or_resume_process(pid, false);
    }
    suspended = true;
}

void TASK::resume() {
    if (multi_process) {
        suspend_or_resume_descendants(true);
    } else {
        suspend_or_resume_process(pid, true);
    }
    suspended = false;
}

void TASK::kill() {
    // A stopped process keeps a termination signal pending until it is continued.
    if (suspended) resume();
    // The task's processes: every descendant of the wrapper outside the daemons' trees. Those
    // the task left behind were adopted by the wrapper, so they are in this snapshot too.
    std::vector<int> all, daemon_trees;
    get_descendants(getpid(), all);
    for (const TASK& d : daemons) {
        if (!d.pid) continue;
        std::vector<int> sub;
        get_descendants(d.pid, sub);
        daemon_trees.push_back(d.pid);
        daemon_trees.insert(daemon_trees.end(), sub.begin(), sub.end());
    }
    std::vector<int> job = {pid};
    for (int p : all) {
        if (p != pid && std::find(daemon_trees.begin(), daemon_trees.end(), p) == daemon_trees.end()) {
            job.push_back(p);
        }
    }
    kill_descendants(pid);
    // Whatever ignored the termination signal goes now: nothing of the task outlives it.
    terminate_processes(job, 2.0);
}

double TASK::cpu_time() {
    // The live tree, with what each of its processes has waited for, plus the orphans the
    // wrapper has reaped since the start: those have left the tree, and nothing else counts them.
    double x = process_tree_cpu_time(pid) + (reaped_children_cpu_time() - start_children_cpu);
    if (x > current_cpu_time) current_cpu_time = x;
    return current_cpu_time;
}

double TASK::fraction_done() {
    if (fraction_done_filename.empty()) return 0;
    FILE* f = fopen(fraction_done_filename.c_str(), "r");
    if (!f) return 0;
    if (fseek(f, -32, SEEK_END) != 0) rewind(f);
    double frac = 0;
    char buf[256];
    while (fgets(buf, sizeof(buf), f)) {
        double x;
        // NaN would pass any clamp unchanged; such a line counts as no number.
        if (sscanf(buf, "%lf", &x) == 1 && !std::isnan(x)) frac = x;
    }
    fclose(f);
    if (frac < 0) return 0;
    if (frac > 1) return 1;
    return frac;
}

bool TASK::has_checkpointed() {
    if (checkpoint_filename.empty()) return false;
    struct stat sbuf;
    if (stat(checkpoint_filename.c_str(), &sbuf) != 0) return false;
    bool changed = !first_checkpoint_check && sbuf.st_mtime != last_stat.st_mtime;
    first_checkpoint_check = false;
    last_stat = sbuf;
    return changed;
}
