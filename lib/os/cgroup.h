// Process trees held by cgroup v2: finding the hierarchy and the caller's own cgroup, making and
// removing cgroups below it, and the core files every cgroup has without any controller
// (cgroup.procs, cgroup.events, cgroup.kill, cgroup.freeze, cpu.stat). The promise a caller
// builds on: no process leaves its cgroup by forking, setsid or double-forking, so what a
// cgroup holds is exactly what was started in it and has not ended.
// Directories are absolute paths in the mounted hierarchy. Calls that fail leave errno set.
#pragma once

#include <string>
#include <vector>

namespace korvi {

// The mount point of the cgroup v2 hierarchy in a /proc/PID/mountinfo text (the first
// "cgroup2" entry, wherever it is mounted: unified or hybrid layouts); empty when there is none.
std::string cgroup2_mount_point(const std::string& mountinfo);

// The v2 path ("/a/b") in a /proc/PID/cgroup text: the "0::" line; empty when there is none.
std::string cgroup2_path(const std::string& proc_cgroup);

// The directory of the calling process's own cgroup v2 when it can hold cgroups of the
// caller's (the caller may create directories there and move processes below it: the root
// cgroup, or one without controllers enabled for its children); empty otherwise, with the
// reason in `why`.
std::string usable_own_cgroup(std::string& why);

// Creates the cgroup `dir` (an existing one is fine). 0, or -1.
int cgroup_create(const std::string& dir);

// Opens `dir`/cgroup.procs for writing (close-on-exec): a child writes "0" there before it
// runs its program, and so starts inside. The descriptor, or -1.
int cgroup_procs_fd(const std::string& dir);

// Whether any process lives in `dir` or below ("populated 1" in cgroup.events). False when it
// can't be read (the cgroup is gone).
bool cgroup_populated(const std::string& dir);

// Waits until `dir` is empty or `seconds` have passed, woken by the kernel's note on
// cgroup.events. True once it is empty.
bool cgroup_wait_empty(const std::string& dir, double seconds);

// The processes in `dir` itself (not below), as cgroup.procs lists them.
std::vector<int> cgroup_processes(const std::string& dir);

// SIGKILL to every process in `dir` and below, atomically with respect to forks (cgroup.kill;
// where the kernel has none, the tree is frozen, each process killed, and thawed). 0, or -1.
int cgroup_kill(const std::string& dir);

// Freezes (`frozen`) or thaws `dir` and everything below; a frozen process runs no code until
// thawed, but SIGKILL still ends it. 0, or -1.
int cgroup_freeze(const std::string& dir, bool frozen);

// CPU seconds (user and system) used in `dir` and below since it was made, by live and ended
// processes alike ("usage_usec" of cpu.stat); never decreases. -1 when it can't be read.
double cgroup_cpu_seconds(const std::string& dir);

// Removes `dir` and the cgroups below it, deepest first; a populated one stays (with its
// ancestors). True when `dir` is gone.
bool cgroup_remove_tree(const std::string& dir);

// One cgroup to end gently, with the process whose end lets the rest of it have its SIGTERM
// (a child of the caller; 0 for a cgroup whose first process has ended already).
struct CGROUP_END {
    std::string dir;
    int root = 0;
};

// Ends the processes of `groups` as a process tree is ended: SIGTERM (and SIGCONT) to each
// root at once, to every other process of its cgroup once the root has ended (at once in a
// cgroup without a root), and to what appears there since; cgroup_kill at `kill_at` (monotonic
// seconds, at least a second after the first SIGTERM) on every cgroup still populated, and at
// once on one whose processes hand over to new ones on each SIGTERM (after HANDOVER_LIMIT
// rounds). Returns
// when all are empty, or 5 s after their kill with what is stuck in the kernel given up: the
// cgroups still populated then are returned. The roots are reaped, their statuses lost. The
// caller thaws a frozen ancestor first.
std::vector<std::string> end_cgroups(const std::vector<CGROUP_END>& groups, double kill_at);

// Ends everything in `dir` and below at once (cgroup_kill), waits up to `seconds` for it to be
// gone and removes the cgroups. True when nothing is left; what is stuck in the kernel stays.
bool cgroup_end_tree(const std::string& dir, double seconds);

}  // namespace korvi
