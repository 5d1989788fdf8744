// The job description: the TASK record (one task or daemon of job.xml with its run-time state),
// the JOB record that parse_job_file fills (tasks, daemons, archives, patterns, nthreads, the
// init data), and the macro substitution applied to task values. Used from the wrapper's main
// thread only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "korvi/init_data.h"
#include "regexp/regexp.h"

namespace korvi {
class XML_PARSER;
}  // namespace korvi

struct JOB;

// Where the readers of job.xml put a line about an item they pass over ("unexpected tag in
// job.xml: X"), without the message prefix: the readers print nothing themselves.
using JOB_FILE_NOTES = std::function<void(const std::string& line)>;
// The wrapper's notes: each line at once on standard error, after the message prefix.
void print_job_file_note(const std::string& line);

// A fault that makes a job file impossible to run, handed back by the readers instead of
// ending the process: an output pattern that does not compile, or a task number out of range.
// The wrapper prints message() and ends with status 1.
struct JOB_FILE_FAULT {
    int code = 0;         // the regular-expression engine's code, or ERR_XML_PARSE; 0: no fault
    std::string pattern;  // the pattern as written
    std::string text;     // the line for a number fault; empty for a pattern
    // text, else "output pattern "PATTERN" in job.xml does not compile: WHY (re_comp_w() failed:
    // CODE)"
    std::string message() const;
};

struct TASK;
// A task's weight and time_limit must be finite and not negative: NaN or a negative weight
// would reach the client as the fraction done, a negative limit would end the task at once as
// if it had finished. False with the fault filled ("job.xml: task APP: ELEMENT VALUE is not a
// number >= 0") for the first that is not.
bool check_task_numbers(const TASK& task, JOB_FILE_FAULT& fault);

// One program run. Strings grow as needed: no value of job.xml is cut or overruns a buffer.
struct TASK {
    std::string application;             // logical name of the program
    std::string exec_dir;                // working directory of the child; empty = the slot
    std::vector<std::string> env_vars;   // NAME=VALUE; when not empty, the child's whole environment
    std::string stdin_filename;
    std::string stdout_filename;         // appended to
    std::string stderr_filename;         // appended to
    std::string checkpoint_filename;     // a change of its modification time = a checkpoint
    std::string fraction_done_filename;  // last number in its last 32 bytes = fraction done
    std::string command_line;
    double weight = 1.0;
    bool daemon = false;
    bool append_cmdline_args = false;
    bool multi_process = false;
    double current_cpu_time = 0;   // highest process-tree CPU time seen, seconds
    double final_cpu_time = 0;     // CPU time of the finished task, seconds
    double starting_cpu_time = 0;  // CPU time of the job before this task, seconds
    bool suspended = false;
    double time_limit = 0;         // seconds of elapsed_time; 0 = none
    double elapsed_time = 0;       // seconds counted by the run loop while running unsuspended
    int pid = 0;                   // 0 while not started (and again once reaped)
    // Its own cgroup directory while it runs contained (see job_containment.h); empty when the
    // process table is the boundary.
    std::string cgroup;
    // A descriptor that becomes readable when the process ends (-1 where the kernel has none):
    // the run loop wakes on it.
    int pidfd = -1;
    struct stat last_stat {};
    double start_children_cpu = 0;  // reaped_children_cpu_time() when the task started
    bool first_checkpoint_check = true;

    // Called right after the parser read the opening tag "task": sets the defaults, then reads
    // up to and including "/task", trying the elements of task_elements in order. 0, or
    // ERR_XML_PARSE when the input ends first. Text between the elements goes to `notes`.
    // Macros are filled from `job` (nthreads; its init data is still empty then).
    int parse(korvi::XML_PARSER& xp, const JOB& job,
              const JOB_FILE_NOTES& notes = print_job_file_note);

    // Task process control (task.cpp). argc/argv are the wrapper's own command line; `job` is
    // the job the task belongs to (its init data, its daemons, its containment).
    // run: fills the init data macros of exec_dir, env_vars and command_line (in the record),
    // then appends the wrapper's arguments if asked and starts the child, in `cgroup` when that
    // is set. 0; ERR_FILE_MISSING (after "application %s missing") when the program file is
    // missing, on which the wrapper ends with status 1; or ERR_FORK. A redirection, exec_dir or
    // exec that fails ends the child, not run: the task then ends with that status.
    int run(const JOB& job, int argc, char** argv);
    // True once the task has ended or was ended for its time limit; status is then the raw
    // wait status (0 for a time-limit kill). A failed wait counts as a failure, never as 0.
    bool poll(const JOB& job, int& status);
    // A multi_process task is stopped whole with the daemons (the job's cgroup frozen, or every
    // descendant of the wrapper stopped); any other task's own process alone.
    void stop(const JOB& job);
    void resume(const JOB& job);
    // Ends the task's processes: its tree, and what it left behind, gently, within the grace
    // and about 6 s more; the daemons and their trees go on. A suspended task is continued
    // whole first.
    void kill(const JOB& job);
    // CPU seconds of the task so far, never decreasing. Contained: its cgroup's count (every
    // process that ran in it, live or ended). Otherwise its live tree with what each process of
    // it has waited for, plus the orphans the wrapper reaped since the start (a daemon's orphans
    // among them can't be told apart).
    double cpu_time();
    double fraction_done();   // in [0, 1]
    bool has_checkpointed();  // the checkpoint file changed since the last call
    // The process has been reaped: pid 0, pidfd closed, not suspended.
    void forget_process();
    // final_cpu_time of a task that has been reaped: the kernel's count for the reaped tree
    // since the start, or the highest sample if that is more.
    void set_final_cpu_time();
    // Fills *env with count + 1 pointers (the first count entries of env_vars, then null),
    // allocated with new[]; the texts are owned by env_vars.
    void set_up_env_vars(char*** env, int count);

private:
    // stop (true) or resume (false), and `suspended` after it.
    void set_stopped(const JOB& job, bool stopped);
};

// The wrapper's own children (tasks, daemons, the orphans it adopted as their subreaper), from
// its main thread's list: the runtime's graphics program, a child of the timer thread, is not
// among them. False, with `children` empty, where the kernel keeps no such list.
bool wrapper_children(std::vector<int>& children);
// The path of a task's file given by its logical name, resolved in the slot; a name that is not
// a regular file (a FIFO, a device, a socket) is taken as it is, without opening it.
void resolve_slot_name(const std::string& logical, std::string& path);
// Every process of the job: the wrapper's children and their descendants (where the kernel
// keeps no children lists, every descendant of the wrapper).
std::vector<int> job_processes();

// The elements of a task, in the order in which TASK::parse tries them, each with the field it
// fills; korvi-jobcheck reads the same table. A repeated element replaces the earlier value,
// except an ENV entry, which is appended.
struct TASK_ELEMENT {
    enum KIND {
        TEXT,         // a text kept as written
        MACRO_TEXT,   // a text that goes through macro_substitute
        ENV,          // a macro text appended to env_vars
        NUMBER,       // a double; a value that does not parse leaves the field
        FLAG,         // a boolean (the empty form is true); likewise
    };
    const char* name;
    KIND kind;
    std::string TASK::*text;  // TEXT, MACRO_TEXT
    double TASK::*number;     // NUMBER
    bool TASK::*flag;         // FLAG
};
extern const std::vector<TASK_ELEMENT> task_elements;
// The entry named `name`, or null.
const TASK_ELEMENT* find_task_element(const std::string& name);


// One job: what job.xml describes, the wrapper's settings for it and, once the runtime is up,
// its copy of the init data. The output patterns are owned (freed with the record), so a JOB
// is not copied.
struct JOB {
    std::vector<TASK> tasks;
    std::vector<TASK> daemons;
    std::vector<std::string> unzip_filenames;
    std::string zip_filename;
    std::vector<tag_regexp*> zip_patterns;
    int nthreads = 1;  // 1 unless "--nthreads N" was given
    // Filled once the runtime is up; project_dir is empty until then.
    APP_INIT_DATA aid;
    // The job's own cgroup directory while its processes are contained; empty when the process
    // table is the boundary (see job_containment.h).
    std::string cgroup;

    JOB() = default;
    JOB(const JOB&) = delete;
    JOB& operator=(const JOB&) = delete;
    ~JOB() { clear(); }
    // Empties the lists and frees the patterns; nthreads, aid and cgroup stay.
    void clear();
};

// Reads the job file (logical name job.xml) into `job`'s lists (appending; nthreads is read
// for the macros). 0, ERR_FOPEN when it can't be opened, ERR_XML_PARSE when it isn't a
// job_desc document or ends early (the lists keep what was read). On a fault (see
// parse_zip_output) reading stops there and the fault's code is returned. What the file holds
// besides the job goes to `notes`, in file order.
int parse_job_file(JOB& job, JOB_FILE_FAULT& fault,
                   const JOB_FILE_NOTES& notes = print_job_file_note);

// Read the elements unzip_input / zip_output after their opening tag into `job`; 0 at their
// closing tag, ERR_XML_PARSE at the end of input. parse_zip_output stops just after a filename
// that does not compile and returns the engine's code (negative), which it also puts in
// `fault`; called again, it reads on in the same element.
int parse_unzip_input(korvi::XML_PARSER& xp, JOB& job,
                      const JOB_FILE_NOTES& notes = print_job_file_note);
int parse_zip_output(korvi::XML_PARSER& xp, JOB& job, JOB_FILE_FAULT& fault,
                     const JOB_FILE_NOTES& notes = print_job_file_note);

// Replaces $PROJECT_DIR (job.aid.project_dir, or "." while it is empty) and $NTHREADS
// (job.nthreads). Applied while job.xml is read, before the init data is loaded:
// $PROJECT_DIR then gives ".".
void macro_substitute(const JOB& job, std::string& text);

// The macros that only the init data can fill, replaced when a task starts.
extern const char* const INIT_DATA_MACROS[3];

// Replaces $GPU_DEVICE_NUM and $GPU_OPENCL_DEV_INDEX (decimal, -1 when the init data names
// no device) and $GPU_TYPE (the text as given, empty when absent) with the values of `aid`.
// A replacement is never expanded again.
void init_data_macro_substitute(const APP_INIT_DATA& aid, std::string& text);

// Replaces every occurrence of target; the search goes on behind each inserted replacement, so
// a replacement containing the target is not expanded again. An empty target changes nothing.
void str_replace_all(std::string& text, const std::string& target, const std::string& replacement);

// The message prefix of every diagnostic line ("%H:%M:%S (pid):").
std::string msg_prefix();
