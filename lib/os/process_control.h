// Operations on processes and process trees: list, stop, continue and end the descendants of a
// process, start and watch single child processes, and CPU time. Trees are read from /proc
// afresh on every call (each process's own children lists, or a snapshot of every process
// where the kernel keeps no such lists); processes may start and end between the reading and
// the signals sent on its basis, and signals to processes that have gone fail silently.
// No call ever signals a process id of 0 or below (that would reach a whole process group or
// every process of the user): such ids are refused with -1 and errno EINVAL.
#pragma once

#include <functional>
#include <vector>

namespace korvi {

// Replaces `pids` with all descendants of `pid` (not `pid` itself), depth-first pre-order with
// siblings in ascending id. Empty if no snapshot could be taken or `pid` is not in it.
void get_descendants(int pid, std::vector<int>& pids);

// SIGCONT if `resume`, else SIGSTOP to `pid`; the result of the send (0 on success).
int suspend_or_resume_process(int pid, bool resume);

// Stops or continues every descendant of the calling process, in get_descendants order.
// (The system's name; its bool means "resume", so callers use the two below.)
void suspend_or_resume_descendants(bool resume);
inline void suspend_descendants() { suspend_or_resume_descendants(false); }
inline void resume_descendants() { suspend_or_resume_descendants(true); }

// Seconds a process may go on after its termination signal before it is killed.
constexpr double TERM_GRACE_SECONDS = 10;

// Seconds a process (or a cgroup) is still waited for after SIGKILL; one that outlasts it is
// stuck in the kernel, and the caller must not hang with it.
constexpr double KILL_WAIT_SECONDS = 5;

// Ends the descendants of the calling process. With `child_pid` 0: kill_all on them and return
// at once. Otherwise end_process_trees with `child_pid` as the one root and every descendant
// of the caller as the others, with the grace above from now.
void kill_descendants(int child_pid);

// Ends the trees of `roots` (children of the caller) and the processes of `others`, gently.
// SIGTERM, and SIGCONT so that a stopped process can act on it, go at once to each root and to
// each process of `others` that is in no root's tree (it has outlived its parent already); to
// the rest of a root's tree, and what it has started since, as soon as the root has ended or
// has had its SIGKILL. What any of them starts while the kill waits is ended with it. A process
// still running at `kill_at` (monotonic seconds; at least a second after its own SIGTERM) is
// stopped, so that it can start nothing more, and gets SIGKILL; so does, at once, one that
// appears after `kill_at` or after HANDOVER_LIMIT generations that each ended on their SIGTERM
// and left a child (a tree that keeps handing over). Returns once all of them are gone, or
// given up: one stuck in the kernel 5 s after its SIGKILL; those are returned. So it ends
// within about max(kill_at, now + 1) + 5 s. The caller's children among them are reaped and
// their statuses lost.
std::vector<int> end_process_trees(const std::vector<int>& roots, const std::vector<int>& others,
                                   double kill_at);

// Generations of a tree that may end on SIGTERM and hand over to a child before the rest gets
// SIGKILL without one. Three lets an honest clean-up through (a shell's trap starting a script
// that starts the program's own shutdown) and keeps a tree that forks on every SIGTERM from
// holding the kill off past a few rounds.
constexpr int HANDOVER_LIMIT = 3;

// end_process_trees with `list()` as the others, then again on what `list()` still finds (with
// the same `kill_at`, and without grace after HANDOVER_LIMIT rounds: a tree that hands over
// to a new child on each SIGTERM; what was given up is not waited for again).
// A process that ends while the trees are being read hands its children to the caller, a
// subreaper, between two reads, where neither finds them; `list` says what belongs to the kill
// (the job, the task without the daemons). Returns what was given up.
std::vector<int> end_process_trees_until_gone(const std::vector<int>& roots,
                                              const std::function<std::vector<int>()>& list,
                                              double kill_at);

// SIGTERM and then SIGCONT to each listed process, without waiting. Callers that need the
// processes gone make sure of it themselves.
void kill_all(std::vector<int>& pids);

// Whether any listed process is still a child of the caller that has not been reaped: a child
// that has just ended is reaped by this call and counts as existing this once; a process that
// is not a direct child counts as gone.
bool any_process_exists(std::vector<int>& pids);

// Whether the child `pid` is still running. A child that has ended is reaped (status lost).
bool process_exists(int pid);

// Waits for the child `pid` to end and returns its raw wait status; -1 if there is no such child.
int get_exit_status(int pid);

// SIGKILL to `pid`; the result of the send (0 on success).
int kill_program(int pid);

// Starts `file` with `argv` (null-terminated; `argc` is not used) as a child, in `dir` if given,
// with every signal unblocked. If `wait` is non-zero, waits 3 s and returns -1 (pid not set) if
// the child has already ended. Otherwise sets `pid` to the child's id and returns 0. A failed
// fork returns ERR_FORK with `pid` untouched. A child that cannot change directory or start the
// program ends with the system error number as exit status ("execv: <reason>" on stderr).
int run_program(const char* dir, const char* file, int argc, char* const argv[], double wait,
                int& pid);

// The fields of /proc/PID/stat that the process code needs, read without allocating or taking
// a lock, so that a thread may read them while another thread of the process is frozen. False
// when the process has gone or its line does not read.
struct PROC_STAT {
    char state = 0;  // 'R', 'S', 'T', 'Z', ...
    int parent_pid = 0;
    unsigned long long user_ticks = 0;
    unsigned long long system_ticks = 0;
    unsigned long long start_time = 0;  // clock ticks after boot
};
bool read_proc_stat(int pid, PROC_STAT& stat);

// CPU seconds (user plus system) of one process from /proc; 0 if it cannot be read.
double linux_cpu_time(int pid);

// User plus system CPU seconds of the calling process (all threads). 0 or ERR_GETRUSAGE.
int korvi_calling_thread_cpu_time(double& cpu);

}  // namespace korvi
