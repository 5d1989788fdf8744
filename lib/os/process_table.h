// The machine's process table as one snapshot read from /proc, and the totals the client side
// needs from it: CPU time of a process tree, memory, and the load of everything else.
// Processes come and go while /proc is read: an entry that vanishes or cannot be read is left
// out of the snapshot, never an error. Each caller builds its own table; only the brand id is
// shared between threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <vector>

namespace korvi {

// The resource usage of one process, or a total over several. Copied by value, children included.
struct PROCINFO {
    int pid;
    int parent_pid;
    double virtual_size;   // bytes
    double resident_size;  // bytes
    unsigned long page_ins;  // major page faults
    double user_time;      // CPU seconds in user mode
    double kernel_time;    // CPU seconds in the kernel; every total adds it in
    // CPU seconds (user and kernel) of the children it has waited for, theirs included: what
    // finished steps of a shell script used. Tree totals add it in; the other load does not.
    double children_cpu_time;
    bool is_korvi_process;  // client side: not counted as other load
    bool is_low_priority;   // priority (31 - nice) below 13
    char command[256];     // the executable's name
    bool scanned;          // visited mark of the tree walks over one table
    std::vector<int> children;  // direct children present in the same table, ascending

    PROCINFO() { clear(); }
    // All numbers 0, flags false, command and children empty.
    void clear();
};

// Ordered by process id; every walk visits children in ascending id.
typedef std::map<int, PROCINFO> PROC_MAP;

// Selects one extra process name that counts as a client process: 1 "Lumarid Desktop",
// 2 "Ostrevan Desktop", anything else none. -1 until the first snapshot reads the brand file.
extern std::atomic<long> iBrandID;

// Fills `pm` (which it empties first) from /proc, with every record's children: one read of
// /proc/PID/stat per process. Names the kernel cut at 15 characters are completed from the
// executable's file name unless `full_names` is false (for callers that only walk the tree).
// Returns 0, or ERR_FOPEN if /proc cannot be opened, ERR_FGETS if reading its directory fails
// (the records read so far stay in `pm`).
int procinfo_setup(PROC_MAP& pm, bool full_names = true);

// Reads one /proc/PID/stat text into `p` (cleared first): ids, sizes (resident pages times the
// page size), major faults, user and kernel seconds, the waited-for children's seconds, low
// priority, and the name between the outermost parentheses. Leaves is_korvi_process alone.
// Returns false if the text is malformed.
bool procinfo_parse_stat(const char* text, PROCINFO& p);

// Whether a process of this name is on the client side: the name contains "korvi" in any case,
// or the brand of iBrandID names it exactly.
bool procinfo_is_korvi_name(const char* command);

// The kernel keeps only 15 characters of a process name. When `name` has exactly 15 and the file
// name of `exe` (the executable's path as /proc/PID/exe reads, " (deleted)" allowed) begins with
// them, `name` becomes that file name, cut to `size`; otherwise (a renamed process) it stays.
// Async-signal-safe.
void complete_process_name(char* name, size_t size, const char* exe);

// Replaces `children` with the direct children of `pid` (those of each of its threads, zombies
// included) in ascending id, from the kernel's lists /proc/PID/task/TID/children: a few small
// reads instead of a snapshot of every process. False, with `children` empty, when `pid` is
// gone or the kernel keeps no such lists; callers then take a snapshot.
bool procinfo_children(int pid, std::vector<int>& children);

// Fills every record's children list (appending) in ascending child id.
void find_children(PROC_MAP& pm);

// Adds the descendants of the record at `parent` into `totals`: CPU times (children_cpu_time
// too) summed, memory as the largest single descendant's. Marks every descendant visited and
// client-side; a descendant already visited is passed over, so no process is counted twice.
void add_child_totals(PROCINFO& totals, PROC_MAP& pm, PROC_MAP::iterator parent);

// Adds the application's processes into `totals`, which the caller prepares with `pid` set:
// the process totals.pid and those in `other_pids` (either may be null) with their CPU times
// and memory summed, plus their descendants. A process named exactly `graphics_name` is
// marked client-side.
void procinfo_app(PROCINFO& totals, const std::vector<int>* other_pids, PROC_MAP& pm,
                  const char* graphics_name);

// Clears `totals` and sums every process that is not client-side, not low priority and not a
// VirtualBox service process. Processes an earlier procinfo_app on `pm` marked are left out.
void procinfo_non_korvi(PROCINFO& totals, PROC_MAP& pm);

// CPU seconds that `pid` and its descendants present now account for: each one's own and that
// of the children it has waited for, so finished steps still count; 0 if `pid` can't be read.
// No process is counted twice, even while its parent reaps it: a process is read after its
// parent, and one the kernel is reaping is left to its parent's figure. Processes that left
// the tree without being waited for (orphans adopted by a subreaper) count only in the
// adopter's reaped_children_cpu_time once it has reaped them. Cost: a few small reads per
// process of the tree where the kernel keeps children lists, else one snapshot of every
// process.
double process_tree_cpu_time(int pid);

// User plus kernel CPU seconds of the calling process's children that have ended and were
// waited for (by any of its threads), with those they waited for in turn: the kernel's own
// accounting. Never decreases; 0 if the system can't say.
double reaped_children_cpu_time();

}  // namespace korvi
