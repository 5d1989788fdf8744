// Starting and supervising a task or daemon as a child process.
//
// Everything the child needs (paths, messages, argument and environment vectors) is built in the
// parent before the fork: the runtime's timer thread may hold a lock of the allocator at that
// moment, so the child sticks to async-signal-safe calls until the new image runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvi/error_codes.h"
#include "lib/os/cgroup.h"
#include "lib/os/checked_write.h"
#include "lib/os/file_system.h"
#include "korvi/logical_names.h"
#include "lib/os/process_control.h"
#include "lib/os/process_table.h"
#include "lib/base/string_utils.h"
#include "lib/base/time_utils.h"
#include "samples/wrapper/job_containment.h"
#include "samples/wrapper/job_file.h"
#include "samples/wrapper/job_signals.h"
#include "samples/wrapper/wrapper_log.h"

using namespace korvi;

namespace {

void write_text(int fd, const char* text) { write_whole_uncounted(fd, text, strlen(text)); }

// One redirection of a standard stream, resolved in the slot directory before the fork.
struct REDIRECT {
    int target_fd;
    std::string path;
    int flags;
    std::string failure_message;
};

// What the child does between fork and exec, all of it built before the fork.
struct CHILD_PLAN {
    std::string path;                // the program
    std::vector<std::string> words;  // its arguments, which argv points into
    std::vector<char*> argv;
    char** envp = nullptr;  // null: the wrapper's environment
    std::vector<REDIRECT> redirects;
    std::string exec_dir;
    std::string chdir_message;
    std::string exec_message;
    int cgroup_fd = -1;  // cgroup.procs of the task's cgroup, -1 when it runs in none
    std::string cgroup_message;

    CHILD_PLAN() = default;
    CHILD_PLAN(const CHILD_PLAN&) = delete;
    CHILD_PLAN& operator=(const CHILD_PLAN&) = delete;
    ~CHILD_PLAN() { release(); }
    // What the parent holds for the child, given up once the child has it.
    void release() {
        delete[] envp;
        envp = nullptr;
        if (cgroup_fd >= 0) close(cgroup_fd);
        cgroup_fd = -1;
    }
};

// Runs in the child between fork and exec.
[[noreturn]] void exec_child(pid_t wrapper, const CHILD_PLAN& plan) {
    // A wrapper killed outright (SIGKILL, a crash) takes its task and daemons with it: the
    // restarted wrapper runs the unfinished task again and must not find the old one still at
    // work on the same files. If the wrapper is gone already, so is this child.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != wrapper) _exit(ERR_EXEC);
    // Into its cgroup before it can start anything: nothing it starts is ever outside.
    if (plan.cgroup_fd >= 0 && write(plan.cgroup_fd, "0", 1) != 1) {
        write_text(STDERR_FILENO, plan.cgroup_message.c_str());
        _exit(ERR_EXEC);
    }

    // The wrapper's signal mask and ignored signals must not leak into the task, nor may its
    // handlers run here: the signals it catches were blocked over the fork, and one that came
    // since is meant for this child and acts on it once they are unblocked. A signal the
    // wrapper inherited as ignored stays ignored.
    for (int sig : caught_signals()) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN) signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);

    for (const REDIRECT& r : plan.redirects) {
        int fd;
        do {
            fd = open(r.path.c_str(), r.flags, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 || (fd != r.target_fd && dup2(fd, r.target_fd) < 0)) {
            write_text(STDERR_FILENO, r.failure_message.c_str());
            _exit(ERR_FOPEN);
        }
        if (fd != r.target_fd) close(fd);
    }
    setpriority(PRIO_PROCESS, 0, 19);
    if (!plan.exec_dir.empty() && chdir(plan.exec_dir.c_str()) != 0) {
        write_text(STDERR_FILENO, plan.chdir_message.c_str());
        _exit(1);
    }
    if (plan.envp) {
        execve(plan.path.c_str(), plan.argv.data(), plan.envp);
    } else {
        execv(plan.path.c_str(), plan.argv.data());
    }
    const char* reason = strerrordesc_np(errno);
    write_text(STDERR_FILENO, plan.exec_message.c_str());
    write_text(STDERR_FILENO, reason ? reason : "unknown error");
    write_text(STDERR_FILENO, "\n");
    _exit(ERR_EXEC);
}

// job.xml was read before the init data; what only the init data can say is filled in now,
// before the wrapper's own arguments join the command line.
void fill_init_data_macros(TASK& task, const APP_INIT_DATA& aid) {
    init_data_macro_substitute(aid, task.exec_dir);
    for (std::string& e : task.env_vars) init_data_macro_substitute(aid, e);
    init_data_macro_substitute(aid, task.command_line);
}

// The program's path, from the project directory or the slot; ERR_FILE_MISSING after a
// message when there is no such file.
int find_program(const TASK& task, const JOB& job, std::string& app_path) {
    const std::string macro = "$PROJECT_DIR";
    std::string::size_type at = task.application.find(macro);
    if (at != std::string::npos) {
        app_path = job.aid.project_dir + task.application.substr(at + macro.size());
    } else {
        resolve_slot_name(task.application, app_path);
    }
    if (!korvi_file_exists(app_path.c_str())) {
        wrapper_logf("application %s missing", app_path.c_str());
        return ERR_FILE_MISSING;
    }
    // The program found in the slot is the one that runs, also after the change into exec_dir.
    if (!task.exec_dir.empty() && app_path[0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (cwd) {
            app_path = std::string(cwd) + "/" + app_path;
            free(cwd);
        }
    }
    return 0;
}

void add_redirects(const TASK& task, std::vector<REDIRECT>& redirects) {
    struct STREAM { const std::string& logical; int fd; int flags; const char* label; };
    const STREAM streams[] = {
        {task.stdout_filename, STDOUT_FILENO, O_WRONLY | O_CREAT | O_APPEND, "stdout"},
        {task.stdin_filename, STDIN_FILENO, O_RDONLY, "stdin"},
        {task.stderr_filename, STDERR_FILENO, O_WRONLY | O_CREAT | O_APPEND, "stderr"},
    };
    for (const STREAM& s : streams) {
        if (s.logical.empty()) continue;
        REDIRECT r;
        r.target_fd = s.fd;
        r.flags = s.flags;
        resolve_slot_name(s.logical, r.path);
        r.failure_message = "Can't open " + r.path + " for " + s.label + "; exiting\n";
        redirects.push_back(r);
    }
}

// The cgroup the task runs in, made and opened for the child to enter; false after a message.
bool open_cgroup(const std::string& cgroup, CHILD_PLAN& plan) {
    if (cgroup_create(cgroup) != 0 || (plan.cgroup_fd = cgroup_procs_fd(cgroup)) < 0) {
        wrapper_logf("can't make cgroup %s: %s", cgroup.c_str(), strerror(errno));
        return false;
    }
    plan.cgroup_message = "can't enter cgroup " + cgroup + "; exiting\n";
    return true;
}

// The child, or -1 with errno set. The signals the wrapper catches are blocked over the fork,
// so that none of its handlers runs in the child.
pid_t fork_child(const CHILD_PLAN& plan) {
    const pid_t wrapper = getpid();
    sigset_t caught, old_mask;
    sigemptyset(&caught);
    for (int sig : caught_signals()) sigaddset(&caught, sig);
    sigprocmask(SIG_BLOCK, &caught, &old_mask);
    pid_t child = fork();
    if (child == 0) exec_child(wrapper, plan);
    int fork_errno = errno;
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    errno = fork_errno;
    return child;
}

}  // namespace

bool wrapper_children(std::vector<int>& children) {
    children.clear();
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/children", static_cast<int>(getpid()));
    FILE* f = fopen(path, "re");
    if (!f) return false;
    int child;
    while (fscanf(f, "%d", &child) == 1) children.push_back(child);
    fclose(f);
    return true;
}

void resolve_slot_name(const std::string& logical, std::string& path) {
    // Resolving reads the file (a link file names another): one that is not a regular file is
    // taken as it is, never opened here.
    struct stat sb;
    if (stat(logical.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
        path = logical;
        return;
    }
    korvi_resolve_filename_s(logical.c_str(), path);
}

std::vector<int> job_processes() {
    std::vector<int> children, pids, tree;
    if (!wrapper_children(children)) {
        get_descendants(getpid(), pids);
        return pids;
    }
    for (int c : children) {
        pids.push_back(c);
        get_descendants(c, tree);
        pids.insert(pids.end(), tree.begin(), tree.end());
    }
    return pids;
}

void TASK::set_up_env_vars(char*** env, int count) {
    char** e = new char*[count + 1]();
    for (int i = 0; i < count; i++) e[i] = const_cast<char*>(env_vars[i].c_str());
    *env = e;
}

int TASK::run(const JOB& job, int argc, char** argv) {
    if (!fraction_done_filename.empty()) korvi_delete_file(fraction_done_filename.c_str());
    fill_init_data_macros(*this, job.aid);
    CHILD_PLAN plan;
    if (int rc = find_program(*this, job, plan.path)) return rc;
    if (append_cmdline_args) {
        for (int i = 1; i < argc; i++) {
            command_line += " ";
            command_line += argv[i];
        }
    }
    wrapper_logf("wrapper: running %s (%s)", plan.path.c_str(), command_line.c_str());

    add_redirects(*this, plan.redirects);
    plan.exec_dir = exec_dir;
    plan.chdir_message = msg_prefix() + " chdir() to " + exec_dir + " failed\n";
    plan.exec_message = msg_prefix() + " execv() failed for " + plan.path + ": ";
    plan.words = parse_command_line(command_line);
    plan.argv.push_back(const_cast<char*>(plan.path.c_str()));
    for (std::string& w : plan.words) plan.argv.push_back(&w[0]);
    plan.argv.push_back(nullptr);
    if (!env_vars.empty()) set_up_env_vars(&plan.envp, static_cast<int>(env_vars.size()));
    if (!cgroup.empty() && !open_cgroup(cgroup, plan)) return ERR_FORK;

    start_children_cpu = reaped_children_cpu_time();
    const pid_t child = fork_child(plan);
    int fork_errno = errno;
    plan.release();
    if (child < 0) {
        errno = fork_errno;
        perror("fork()");
        return ERR_FORK;
    }
    pid = child;
    pidfd = int(syscall(SYS_pidfd_open, child, 0));
    suspended = false;
    elapsed_time = 0;
    return 0;
}

void TASK::forget_process() {
    pid = 0;
    if (pidfd >= 0) close(pidfd);
    pidfd = -1;
    suspended = false;
}

bool TASK::poll(const JOB& job, int& status) {
    if (time_limit != 0 && elapsed_time > time_limit) {
        wrapper_logf("task %s reached time limit %.0f", application.c_str(), time_limit);
        kill(job);
        // The task was reaped: its CPU time counts as for a normal end.
        set_final_cpu_time();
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
        wrapper_logf("waitpid() for task %s failed: %s", application.c_str(), strerror(errno));
        wstatus = -1;
    }
    set_final_cpu_time();
    status = wstatus;
    forget_process();
    return true;
}

void TASK::set_final_cpu_time() {
    if (!cgroup.empty()) {
        // What it left running goes on counting there, but the task's figure is taken now.
        final_cpu_time = std::max(cgroup_cpu_seconds(cgroup), current_cpu_time);
        if (!cgroup_populated(cgroup)) cgroup_remove_tree(cgroup);
        return;
    }
    final_cpu_time = reaped_children_cpu_time() - start_children_cpu;
    if (current_cpu_time > final_cpu_time) final_cpu_time = current_cpu_time;
}

void TASK::stop(const JOB& job) { set_stopped(job, true); }

void TASK::resume(const JOB& job) { set_stopped(job, false); }

void TASK::set_stopped(const JOB& job, bool stopped) {
    if (multi_process && !job.cgroup.empty()) {
        // At once and whole, however fast the tree forks.
        cgroup_freeze(job.cgroup, stopped);
    } else if (multi_process) {
        if (stopped) {
            suspend_descendants();
        } else {
            resume_descendants();
        }
    } else {
        // Its flag says whether the process is to run.
        suspend_or_resume_process(pid, !stopped);
    }
    suspended = stopped;
}

void TASK::kill(const JOB& job) {
    // A tree that is stopped whole runs again whole before its SIGTERM: a shell that forwards
    // the signal to a stopped child and waits would wait for the grace.
    if (suspended) resume(job);
    const double kill_at = monotonic_now() + TERM_GRACE_SECONDS;
    if (!cgroup.empty()) {
        report_stuck(end_cgroups({{cgroup, pid}}, kill_at), {});
        forget_process();
        return;
    }
    // The task's processes: the job's, less the daemons' trees. What the task left behind was
    // adopted by the wrapper, so it is among them. The daemons go on.
    auto own = [&job] {
        std::vector<int> daemon_trees, sub, pids;
        for (const TASK& d : job.daemons) {
            if (!d.pid) continue;
            get_descendants(d.pid, sub);
            daemon_trees.push_back(d.pid);
            daemon_trees.insert(daemon_trees.end(), sub.begin(), sub.end());
        }
        for (int p : job_processes()) {
            if (std::find(daemon_trees.begin(), daemon_trees.end(), p) == daemon_trees.end()) {
                pids.push_back(p);
            }
        }
        return pids;
    };
    report_stuck({}, end_process_trees_until_gone({pid}, own, kill_at));
    forget_process();
}

double TASK::cpu_time() {
    if (!cgroup.empty()) {
        current_cpu_time = std::max(current_cpu_time, cgroup_cpu_seconds(cgroup));
        return current_cpu_time;
    }
    // The live tree, with what each of its processes has waited for, plus the orphans the
    // wrapper has reaped since the start: those have left the tree, and nothing else counts them.
    double x = process_tree_cpu_time(pid) + (reaped_children_cpu_time() - start_children_cpu);
    if (x > current_cpu_time) current_cpu_time = x;
    return current_cpu_time;
}

double TASK::fraction_done() {
    if (fraction_done_filename.empty()) return 0;
    // Never blocks: a FIFO (or device) the task made under the name counts as no number.
    int fd = open(fraction_done_filename.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat sb;
    FILE* f = nullptr;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || !(f = fdopen(fd, "r"))) {
        close(fd);
        return 0;
    }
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
