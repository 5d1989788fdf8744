// What holds the job's processes, so that none outlives the job. Where the wrapper's own
// cgroup v2 is writable, the job gets a cgroup below it named after the slot
// ("korvi-slot-" and a hash of the slot directory's real path), and each task and daemon one of
// its own below that ("task-N", "daemon-N"): what they start stays there, however it forks. The
// slot's name lets a later run in the slot find and end what a killed wrapper left; wrappers in
// other slots never touch it. Elsewhere, or when KORVI_CONTAINMENT=process_table is set in the
// environment, the process table is the boundary: the wrapper's descendants (it is their
// subreaper), and on a rerun the processes whose working directory is inside the slot.
#pragma once

#include <string>
#include <vector>

#include "samples/wrapper/job_file.h"

// The environment variable that forces the process table ("process_table"); anything else, or
// nothing, lets the host decide.
constexpr const char* CONTAINMENT_VARIABLE = "KORVI_CONTAINMENT";

// Picks the containment for the job of the current directory (the slot), ends what an earlier
// run of the slot left running (before any task or daemon starts), and sets job.cgroup when the
// job is contained. Prints one line naming the mode (and why not cgroups, where not).
void set_up_containment(JOB& job);

// The cgroup a wrapper started here (a child of the caller, in the caller's own cgroup) gives
// the job of `slot_dir`, whether it exists or not; "" where the caller's cgroup is not usable.
std::string slot_cgroup(const std::string& slot_dir);

// The cgroup for the daemon or task `index` of the job, "" when the job is not contained.
std::string daemon_cgroup(const JOB& job, int index);
std::string task_cgroup(const JOB& job, int index);

// Ends the running task's tree (if `running`), the daemons and whatever else is left of the job
// (what daemons and finished tasks left behind), all at once, gently, with SIGKILL at `kill_at`
// (monotonic seconds). Bounded: about max(kill_at, now + 1) + 6 s at most, whatever is stuck.
void end_job_processes(JOB& job, TASK* running, double kill_at);

// Reaps the adopted children (what the tasks and daemons left behind, the wrapper being their
// subreaper) that have ended; the running task (null: none), the daemons and the runtime's
// graphics program are left to their owners.
void reap_adopted_children(const JOB& job, const TASK* running);

// One line for each cgroup or process an end gave up (stuck in the kernel after SIGKILL).
void report_stuck(const std::vector<std::string>& cgroups, const std::vector<int>& pids);

// Removes the job's cgroups, once end_job_processes has emptied them.
void remove_containment(JOB& job);

// SIGKILL to everything the job contains, at once; async-signal-safe (for a crash of the
// wrapper). Nothing where the job is not contained: there its direct children end with the
// wrapper (their death signal) and a rerun ends the rest.
void kill_contained_now();
