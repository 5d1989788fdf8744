// The job wrapper: runs the tasks of job.xml one after another in the slot directory, passes on
// the client's suspend, resume, quit and abort, reports weighted progress and CPU time, keeps
// its own checkpoint so that a restart skips finished tasks, and packs the output archive.
//
// Exit statuses: 0 done (or quit, abort, client lost); 1 fatal error of the wrapper; 2 the slot
// can't be written (nothing ran); 195 a task failed; 128 + the signal after SIGTERM (143), SIGINT (130), SIGHUP (129), SIGQUIT (131),
// SIGXCPU (152) and every other signal whose default would end it (ended like a quit, not
// finished); 193 after a crash of its own; the low eight bits of the error code when the job
// file can't be read or a task or daemon can't be started.
// Every end goes through end_job, and no process of the job outlives any of them.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvi/error_codes.h"
#include "lib/os/checked_write.h"
#include "lib/os/file_system.h"
#include "lib/os/process_control.h"
#include "lib/base/time_utils.h"
#include "korvi/korvi_api.h"
#include "runtime/runtime_state.h"
#include "samples/wrapper/checkpoint.h"
#include "samples/wrapper/job_containment.h"
#include "samples/wrapper/job_file.h"
#include "samples/wrapper/job_signals.h"
#include "samples/wrapper/wrapper_log.h"
#include "samples/wrapper/zip_io.h"

using namespace korvi;

// The regular-expression engine's complaints, as every line of the wrapper, after the message
// prefix; the line that follows names the pattern.
int re_report(const char* msg) {
    return fprintf(stderr, "%s regular expression: %s\n", msg_prefix().c_str(), msg ? msg : "");
}

namespace {

// Where the run stands: what the checkpoint holds and the progress arithmetic's sums.
struct PROGRESS {
    int ntasks_completed = 0;       // tasks to skip on this start
    double checkpoint_cpu_time = 0; // CPU seconds of the job at the last checkpoint
    double job_cpu_time = 0;        // CPU seconds of the job before the running task
    double total_weight = 0;        // denominator of every fraction
    bool equal_weights = false;     // every weight 0: each task counts the same
    double weight_completed = 0;    // weight of the tasks before the running one
};

double task_weight(const PROGRESS& progress, const TASK& task) {
    return progress.equal_weights ? 1.0 : task.weight;
}

// How end_job ends the process.
enum class END_HOW {
    FINISH,  // korvi_finish: a last report, and the finish marker on status 0
    EXIT,    // korvi_exit at once (a quit, a signal, a fatal error of the wrapper): no marker
};

// What asks the job to end now, if anything: a stop signal first, then the client's quit,
// abort or loss. The exit status for it (128 + the signal, else 0) and a text for the log;
// -1 when nothing does.
int stop_request(std::string& why) {
    if (int sig = stop_signal()) {
        why = std::string(signal_name(sig)) + " received";
        return 128 + sig;
    }
    KORVI_STATUS status;
    korvi_get_status(&status);
    why = status.quit_requested    ? "quit requested"
          : status.abort_requested ? "abort requested"
          : status.client_lost     ? "client lost"
                                   : "";
    return why.empty() ? -1 : 0;
}

// An end caused by a stop signal lets the job's processes have the grace from the signal's
// arrival, not from whenever the end begins (after a time-limit kill, say): ends that overlap
// share one grace.
double end_kill_at() {
    const double from = stop_signal() ? stop_signal_time() : monotonic_now();
    return from + TERM_GRACE_SECONDS;
}

// The CPU time reported to the client never goes down, whatever the samples say.
double reported_cpu_time = 0;

// The last report, kept to be sent again: a report finds the channel still holding the one
// before when tasks end quickly one after another, and it is then lost. During the run the
// next pass replaces it; after the last task nothing would.
struct LAST_REPORT {
    double cpu = 0, checkpoint_cpu = 0, fraction = 0;
    bool placed = true;
};
LAST_REPORT last_report;

void report_status(double cpu, double checkpoint_cpu, double fraction) {
    reported_cpu_time = std::max(reported_cpu_time, sane_seconds(cpu));
    last_report = {reported_cpu_time, sane_seconds(checkpoint_cpu), sane_fraction(fraction), false};
    last_report.placed = korvi_report_app_status(last_report.cpu, last_report.checkpoint_cpu,
                                                 last_report.fraction) == 0;
}

// The client takes a report about once a second: two seconds are enough for the last one.
void place_last_report() {
    const double give_up = monotonic_now() + 2.0;
    while (!last_report.placed && monotonic_now() < give_up) {
        korvi_sleep(0.05);
        last_report.placed = korvi_report_app_status(last_report.cpu, last_report.checkpoint_cpu,
                                                     last_report.fraction) == 0;
    }
}

}  // namespace

// The one way out: the job's processes are ended (the running task's, the daemons', what
// any of them left), its cgroups removed, then the process, as `how` says. The lock is
// released either way.
[[noreturn]] void end_job(JOB& job, int status, END_HOW how, TASK* running = nullptr) {
    check_log_stream();
    end_job_processes(job, running, end_kill_at());
    remove_containment(job);
    if (how == END_HOW::FINISH) {
        place_last_report();
        korvi_finish(status);
    }
    korvi_exit(status);
}

// A quit, abort, loss of the client or stop signal ends the job here, without a checkpoint:
// the running task runs again next time.
void end_job_if_asked(JOB& job, TASK* running) {
    std::string why;
    int status = stop_request(why);
    if (status < 0) return;
    wrapper_logf("wrapper: %s, ending the job", why.c_str());
    end_job(job, status, END_HOW::EXIT, running);
}

// "--version" and "--help": prints the answer and returns true; false for any other argument.
bool answer_version_or_help(const char* arg) {
    if (!strcmp(arg, "--version")) {
        printf("wrapper (KORVI) %s\n", KORVI_VERSION_STRING);
        return true;
    }
    if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
        printf("usage: wrapper [--nthreads N] [ARGS...]\n"
               "Runs the job described by job.xml in the current directory (the slot): its tasks\n"
               "one after another, its daemons beside them, input archives unpacked first and\n"
               "the output archive packed last. Diagnostics go to stderr.txt there.\n"
               "  --nthreads N  the value of $NTHREADS in job.xml\n"
               "  ARGS          passed on to tasks with <append_cmdline_args/>\n"
               "  --version     the package version (alone)\n"
               "job.xml is described in docs/job_xml.md (share/doc/korvi/docs/job_xml.md when\n"
               "installed); check one with korvi-jobcheck.\n");
        return true;
    }
    return false;
}

int start_daemons(JOB& job, int argc, char** argv) {
    for (size_t k = 0; k < job.daemons.size(); k++) {
        TASK& d = job.daemons[k];
        d.cgroup = daemon_cgroup(job, int(k));
        int retval = d.run(job, argc, argv);
        if (retval) return retval;
    }
    return 0;
}

// Applies the client's requests to the running task; an end of the job is taken first.
void poll_korvi_messages(JOB& job, TASK& task) {
    end_job_if_asked(job, &task);
    KORVI_STATUS status;
    korvi_get_status(&status);
    if (status.suspended) {
        if (!task.suspended) task.stop(job);
    } else {
        if (task.suspended) task.resume(job);
    }
}

// "--nthreads N" (or "--nthreads=N") sets $NTHREADS; as the last argument it has no value and is ignored. All
// arguments still reach the tasks that append them.
int nthreads_argument(int argc, char** argv) {
    int n = 1;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--nthreads") && i + 1 < argc) {
            n = atoi(argv[++i]);
        } else if (!strncmp(argv[i], "--nthreads=", 11)) {
            n = atoi(argv[i] + 11);
        }
    }
    return n;
}

// The job file into `job`; a file that can't be read ends the job.
void read_job(JOB& job) {
    JOB_FILE_FAULT fault;
    int retval = parse_job_file(job, fault);
    end_job_if_asked(job, nullptr);  // a stop signal cuts the reading short: that is no fault
    if (fault.code) {
        wrapper_log(fault.message());
        end_job(job, 1, END_HOW::EXIT);
    }
    if (retval) {
        wrapper_logf("can't parse job file: %d", retval);
        end_job(job, retval, END_HOW::FINISH);
    }
}

// The runtime's first tick has taken what the client sent before the start (a quit, a
// suspend), so that it is acted on before the first task. Bounded: a stalled timer thread
// holds nothing up for long.
void take_waiting_messages() {
    if (korvi_is_standalone()) return;
    const int start = korvi_rt::rt.interrupt_count;
    const double until = monotonic_now() + 0.5;
    while (korvi_rt::rt.interrupt_count == start && monotonic_now() < until) {
        struct timespec ts = {0, 5000000};
        nanosleep(&ts, nullptr);
    }
}

// Input archives, checkpoint (and the initial file list), runtime, containment (ending what an
// earlier run of the slot left), daemons. A stop signal that comes during a step is acted on
// once the step is done; during the slot-lock wait, at once.
PROGRESS start_job(JOB& job, int argc, char** argv) {
    if (do_unzip_inputs(job)) end_job(job, 1, END_HOW::EXIT);
    end_job_if_asked(job, nullptr);

    PROGRESS progress;
    int retval = read_checkpoint(progress.ntasks_completed, progress.checkpoint_cpu_time);
    if (!job.zip_filename.empty()) {
        // The checkpoint file exists before the list is taken, so no later start takes it again.
        // A start that ended between the two (killed, power lost) ran no task, so the next start
        // takes the missing list: without it every file of the slot would count as output.
        if (retval) write_checkpoint(0, 0);
        if ((retval || !korvi_file_exists("initial_file_list")) && get_initial_file_list()) {
            end_job(job, 1, END_HOW::EXIT);
        }
    }

    KORVI_OPTIONS options{};
    options.main_process = true;
    options.watch_heartbeat = true;
    options.handle_control_msgs = true;
    set_stop_ends_at_once(true);
    korvi_init_options(&options);
    set_stop_ends_at_once(false);

    wrapper_logf("wrapper: starting");
    korvi_get_init_data(job.aid);
    take_waiting_messages();
    end_job_if_asked(job, nullptr);

    const int ntasks = static_cast<int>(job.tasks.size());
    if (progress.ntasks_completed > ntasks) {
        wrapper_logf("Checkpoint file: ntasks_completed too large: %d > %d",
                     progress.ntasks_completed, ntasks);
        end_job(job, 1, END_HOW::FINISH);
    }

    for (const TASK& t : job.tasks) progress.total_weight += t.weight;
    progress.equal_weights = progress.total_weight == 0;
    if (progress.equal_weights) progress.total_weight = ntasks;
    for (int i = 0; i < progress.ntasks_completed; i++) {
        progress.weight_completed += task_weight(progress, job.tasks[i]);
    }
    // The job's CPU time goes on from where the client's count of earlier runs stands, if that
    // is ahead of the checkpoint (work done after the last checkpoint): what was reported
    // before a restart is never taken back.
    progress.job_cpu_time = std::max(progress.checkpoint_cpu_time, job.aid.wu_cpu_time);

    set_up_containment(job);
    // A crash of the wrapper takes the job's processes with it.
    catch_crashes(kill_contained_now);
    end_job_if_asked(job, nullptr);

    retval = start_daemons(job, argc, argv);
    if (retval == ERR_FILE_MISSING) end_job(job, 1, END_HOW::EXIT);
    if (retval) {
        wrapper_logf("start_daemons(): %d", retval);
        end_job(job, retval, END_HOW::FINISH);
    }
    return progress;
}

// Runs task `i` to its end: a pass a second (the client's requests, fraction done, CPU time,
// the task's checkpoints), and at once when the task ends or a signal comes. Returns once the
// task has finished and is recorded; every other end of it ends the job.
void run_task(JOB& job, PROGRESS& progress, int i, int argc, char** argv) {
    TASK& task = job.tasks[i];
    end_job_if_asked(job, nullptr);
    const double weight = task_weight(progress, task);
    const double frac_done = progress.weight_completed / progress.total_weight;
    double cpu = 0;
    task.starting_cpu_time = progress.job_cpu_time;
    task.cgroup = task_cgroup(job, i);

    int retval = task.run(job, argc, argv);
    if (retval == ERR_FILE_MISSING) end_job(job, 1, END_HOW::EXIT);
    if (retval) end_job(job, retval, END_HOW::FINISH);

    double next_pass = monotonic_now();
    for (int counter = 0;;) {
        int status;
        const bool ended = task.poll(job, status);
        // SIGTERM and the like reach the task too (a batch system signals every process of
        // the job, Ctrl-C the process group), and many programs end with 0 on them: a task
        // that ends once one has come may not have finished, so it is not recorded and runs
        // again next time. The loop wakes on the task's end, so one that ended on its own
        // before the signal has been recorded already.
        if (ended && stop_signal()) end_job_if_asked(job, nullptr);
        if (ended && status == 0) {
            // A task that has finished is recorded even when the job is asked to end now.
            progress.checkpoint_cpu_time = task.starting_cpu_time + task.final_cpu_time;
            progress.job_cpu_time = progress.checkpoint_cpu_time;
            report_status(progress.checkpoint_cpu_time, progress.checkpoint_cpu_time,
                          weight / progress.total_weight + frac_done);
            write_checkpoint(i + 1, progress.checkpoint_cpu_time);
            progress.weight_completed += weight;
            return;
        }
        if (ended) {
            // A task that fails just as a quit or abort comes does not fail the job: it ends
            // as asked.
            end_job_if_asked(job, nullptr);
            wrapper_logf("app exit status: 0x%x", status);
            end_job(job, 195, END_HOW::FINISH);
        }
        for (int sig : take_passed_on_signals()) kill(task.pid, sig);
        end_job_if_asked(job, &task);
        const double now = monotonic_now();
        if (now >= next_pass) {
            poll_korvi_messages(job, task);
            reap_adopted_children(job, &task);
            double delta = weight * task.fraction_done() / progress.total_weight;
            if (counter % 10 == 0) cpu = task.cpu_time();
            report_status(task.starting_cpu_time + cpu, progress.checkpoint_cpu_time,
                          frac_done + delta);
            retry_checkpoint();
            check_log_stream();
            if (task.has_checkpointed()) {
                cpu = task.cpu_time();
                progress.checkpoint_cpu_time = task.starting_cpu_time + cpu;
                write_checkpoint(i, progress.checkpoint_cpu_time);
            }
            counter++;
            next_pass = std::max(next_pass + 1.0, now);
        }
        const double before = monotonic_now();
        wait_for_event(task.pidfd, next_pass);
        if (!task.suspended) task.elapsed_time += monotonic_now() - before;
    }
}

// After the last task: daemons stopped, output archive, done.
[[noreturn]] void finish_job(JOB& job) {
    end_job_processes(job, nullptr, monotonic_now() + TERM_GRACE_SECONDS);
    // The last task's record, if the disk refused it, before packing can fail: a rerun then
    // goes on from there instead of running that task again.
    retry_checkpoint();
    end_job_if_asked(job, nullptr);
    if (do_zip_outputs(job)) end_job(job, 1, END_HOW::EXIT);
    end_job_if_asked(job, nullptr);
    end_job(job, 0, END_HOW::FINISH);
}

int main(int argc, char** argv) {
    // Asked alone, before anything touches the directory (no stderr.txt, no lock).
    if (argc == 2 && answer_version_or_help(argv[1])) return 0;
    // Processes that a task or daemon leaves behind stay in the wrapper's tree, so every way out
    // can end them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    keep_standard_streams();
#ifdef KORVI_WRITE_FAULTS
    arm_write_faults(getenv("KORVI_FAIL_WRITE"));
#endif
    // Nothing could be run or recorded: the wrapper says so and ends before it starts anything.
    if (int status = check_slot_writable()) return status;
    note_slot_before_start();
    // From here on every line, the start-up's errors too, goes to the slot's stderr.txt.
    report_log_start(korvi_init_runtime_diagnostics());
    // A quit or abort that lands in a checkpoint's critical section ends the job through
    // end_job like any other, not inside the runtime.
    korvi_set_quit_at_critical_section_end(0);
    catch_job_signals();

    JOB job;
    job.nthreads = nthreads_argument(argc, argv);
    read_job(job);
    PROGRESS progress = start_job(job, argc, argv);
    for (int i = progress.ntasks_completed; i < static_cast<int>(job.tasks.size()); i++) {
        run_task(job, progress, i, argc, argv);
    }
    finish_job(job);
}
