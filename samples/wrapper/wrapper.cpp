// The job wrapper: runs the tasks of job.xml one after another in the slot directory, passes on
// the client's suspend, resume, quit and abort, reports weighted progress and CPU time, keeps
// its own checkpoint so that a restart skips finished tasks, and packs the output archive.
//
// Exit statuses: 0 done (or quit, abort, client lost); 1 fatal error of the wrapper; 195 a task
// failed; 143 and 130 after SIGTERM and SIGINT (ended like a quit, not finished); the low eight
// bits of the error code when the job file can't be read or a task or daemon can't be started.
// Every end goes through end_job, and no process of the job outlives any of them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvi/error_codes.h"
#include "lib/os/file_system.h"
#include "lib/os/process_control.h"
#include "lib/base/time_utils.h"
#include "korvi/korvi_api.h"
#include "samples/wrapper/job_file.h"
#include "samples/wrapper/zip_io.h"

using namespace korvi;

// The regular-expression engine's complaints, as every line of the wrapper, after the message
// prefix; the line that follows names the pattern.
int re_report(const char* msg) {
    return fprintf(stderr, "%s regular expression: %s\n", msg_prefix().c_str(), msg ? msg : "");
}

namespace {

const char* const CHECKPOINT_FILE = "wrapper_checkpoint.txt";
const char* const CHECKPOINT_TEMP = "wrapper_checkpoint.txt.temp";

// With every weight 0, each task counts the same.
double task_weight(const TASK& task, bool equal_weights) {
    return equal_weights ? 1.0 : task.weight;
}

// SIGTERM and SIGINT end the job like a quit. The handler only records the signal and wakes
// the run loop's pause through the pipe; the loop acts on it.
volatile sig_atomic_t stop_signal = 0;
int signal_pipe[2] = {-1, -1};

void record_stop_signal(int sig) {
    if (!stop_signal) stop_signal = sig;
    int saved_errno = errno;
    char byte = 1;
    ssize_t ignored = write(signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved_errno;
}

// A signal inherited as ignored (a job started in the background by a shell) stays ignored.
void catch_stop_signals() {
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        signal_pipe[0] = signal_pipe[1] = -1;
    }
    for (int sig : {SIGTERM, SIGINT}) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_IGN) continue;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = record_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

// Sleeps `seconds`, less when a stop signal comes.
void pause_pass(double seconds) {
    const double end = monotonic_now() + seconds;
    for (;;) {
        const double left = end - monotonic_now();
        if (stop_signal || left <= 0) return;
        struct pollfd p = {signal_pipe[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) > 0) {
            char buf[16];
            while (read(signal_pipe[0], buf, sizeof(buf)) > 0) {
            }
        }
    }
}

// What asks the job to end now, if anything: a stop signal first, then the client's quit,
// abort or loss. The exit status for it (128 + the signal, else 0) and a text for the log;
// -1 when nothing does.
int stop_request(const char*& why) {
    if (stop_signal) {
        why = stop_signal == SIGINT ? "SIGINT received" : "SIGTERM received";
        return 128 + stop_signal;
    }
    KORVI_STATUS status;
    korvi_get_status(&status);
    why = status.quit_requested    ? "quit requested"
          : status.abort_requested ? "abort requested"
          : status.client_lost     ? "client lost"
                                   : nullptr;
    return why ? 0 : -1;
}

// The CPU time reported to the client never goes down, whatever the samples say.
double reported_cpu_time = 0;

void report_status(double cpu, double checkpoint_cpu, double fraction) {
    reported_cpu_time = std::max(reported_cpu_time, cpu);
    korvi_report_app_status(reported_cpu_time, checkpoint_cpu, fraction);
}

}  // namespace

int read_checkpoint(int& ntasks_completed, double& cpu) {
    ntasks_completed = 0;
    cpu = 0;
    FILE* f = fopen(CHECKPOINT_FILE, "r");
    if (!f) return ERR_FOPEN;
    int n;
    double c;
    int nconverted = fscanf(f, "%d %lf", &n, &c);
    fclose(f);
    if (nconverted == 2) {
        ntasks_completed = n;
        cpu = c;
    }
    return 0;
}

// The new checkpoint replaces the old one only once it is safely on disk, so a crash or power
// loss mid-write leaves the previous checkpoint, never an empty file.
void write_checkpoint(int ntasks_completed, double cpu) {
    korvi_begin_critical_section();
    FILE* f = fopen(CHECKPOINT_TEMP, "w");
    if (!f) {
        korvi_end_critical_section();
        return;
    }
    bool ok = fprintf(f, "%d %f\n", ntasks_completed, cpu) > 0;
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(CHECKPOINT_TEMP, CHECKPOINT_FILE) != 0) {
        unlink(CHECKPOINT_TEMP);
        korvi_end_critical_section();
        return;
    }
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    korvi_checkpoint_completed();
}

// Ends the running task's tree (if `running`), the daemons and whatever else is left of the
// job (what daemons and finished tasks left behind), all at once and with the same grace.
void stop_job_processes(TASK* running) {
    std::vector<int> roots;
    if (running && running->pid) roots.push_back(running->pid);
    for (TASK& d : daemons) {
        if (d.pid) roots.push_back(d.pid);
    }
    end_process_trees_until_gone(roots, job_processes, TERM_GRACE_SECONDS);
    if (running) {
        running->pid = 0;
        running->suspended = false;
    }
    for (TASK& d : daemons) d.pid = 0;
}

// The one way out: the job's processes are ended, then the process, through korvi_finish
// (`finish`: last report, finish marker on 0) or at once through korvi_exit (a quit, a signal,
// a fatal error of the wrapper: no marker). The lock is released either way.
[[noreturn]] void end_job(int status, bool finish, TASK* running = nullptr) {
    stop_job_processes(running);
    if (finish) korvi_finish(status);
    korvi_exit(status);
}

// A quit, abort, loss of the client or stop signal ends the job here, without a checkpoint:
// the running task runs again next time.
void end_job_if_asked(TASK* running) {
    const char* why = nullptr;
    int status = stop_request(why);
    if (status < 0) return;
    fprintf(stderr, "%s wrapper: %s, ending the job\n", msg_prefix().c_str(), why);
    end_job(status, false, running);
}

// The wrapper adopts what its tasks and daemons leave behind (it is their subreaper), so that
// the ends above reach those processes too. Adopted ones that end are reaped here; the task, the
// daemons and the runtime's graphics program are not: their ends belong to their owners.
// The peek keeps the usual pass (no child has ended) to one system call.
void reap_adopted_children(const TASK& task) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    std::vector<int> children;
    if (!wrapper_children(children)) return;
    for (int p : children) {
        if (p == task.pid) continue;
        bool daemon = false;
        for (const TASK& d : daemons) daemon = daemon || d.pid == p;
        if (daemon) continue;
        info.si_pid = 0;
        waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG);
    }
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

int start_daemons(int argc, char** argv) {
    for (TASK& d : daemons) {
        int retval = d.run(argc, argv);
        if (retval) return retval;
    }
    return 0;
}

// Applies the client's requests to the running task; an end of the job is taken first.
void poll_korvi_messages(TASK& task) {
    end_job_if_asked(&task);
    KORVI_STATUS status;
    korvi_get_status(&status);
    if (status.suspended) {
        if (!task.suspended) task.stop();
    } else {
        if (task.suspended) task.resume();
    }
}

int main(int argc, char** argv) {
    // Asked alone, before anything touches the directory (no stderr.txt, no lock).
    if (argc == 2 && answer_version_or_help(argv[1])) return 0;
    // Processes that a task or daemon leaves behind stay in the wrapper's tree, so every way out
    // below can end them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // From here on every line, the start-up's errors too, goes to the slot's stderr.txt.
    korvi_init_runtime_diagnostics();
    // A quit or abort that lands in a checkpoint's critical section ends the job through
    // end_job like any other, not inside the runtime.
    korvi_set_quit_at_critical_section_end(0);
    catch_stop_signals();

    // ---- Start-up: arguments, job file, input archives, checkpoint, runtime, daemons ----
    // A stop signal that comes during a step is acted on once the step is done.

    // "--nthreads N" sets $NTHREADS; as the last argument it has no value and is ignored. All
    // arguments still reach the tasks that append them.
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--nthreads") && i + 1 < argc) {
            nthreads = atoi(argv[++i]);
        }
    }

    JOB_FILE_FAULT fault;
    int retval = parse_job_file(fault);
    if (fault.code) {
        fprintf(stderr, "%s %s\n", msg_prefix().c_str(), fault.message().c_str());
        end_job(1, false);
    }
    if (retval) {
        fprintf(stderr, "%s can't parse job file: %d\n", msg_prefix().c_str(), retval);
        end_job(retval, true);
    }
    end_job_if_asked(nullptr);

    if (do_unzip_inputs()) end_job(1, false);
    end_job_if_asked(nullptr);

    int ntasks_completed;
    double checkpoint_cpu_time;
    retval = read_checkpoint(ntasks_completed, checkpoint_cpu_time);
    if (!zip_filename.empty()) {
        // The checkpoint file exists before the list is taken, so no later start takes it again.
        // A start that ended between the two (killed, power lost) ran no task, so the next start
        // takes the missing list: without it every file of the slot would count as output.
        if (retval) write_checkpoint(0, 0);
        if ((retval || !korvi_file_exists("initial_file_list")) && get_initial_file_list()) {
            end_job(1, false);
        }
    }

    KORVI_OPTIONS options{};
    options.main_process = true;
    options.watch_heartbeat = true;
    options.handle_control_msgs = true;
    korvi_init_options(&options);

    fprintf(stderr, "%s wrapper: starting\n", msg_prefix().c_str());
    korvi_get_init_data(aid);
    end_job_if_asked(nullptr);

    const int ntasks = static_cast<int>(tasks.size());
    if (ntasks_completed > ntasks) {
        fprintf(stderr, "%s Checkpoint file: ntasks_completed too large: %d > %d\n",
                msg_prefix().c_str(), ntasks_completed, ntasks);
        end_job(1, true);
    }

    double total_weight = 0;
    for (const TASK& t : tasks) total_weight += t.weight;
    const bool equal_weights = total_weight == 0;
    if (equal_weights) total_weight = ntasks;

    // The job's CPU time goes on from where the client's count of earlier runs stands, if that
    // is ahead of the checkpoint (work done after the last checkpoint): what was reported
    // before a restart is never taken back.
    double job_cpu_time = std::max(checkpoint_cpu_time, aid.wu_cpu_time);

    retval = start_daemons(argc, argv);
    if (retval == ERR_FILE_MISSING) end_job(1, false);
    if (retval) {
        fprintf(stderr, "%s start_daemons(): %d\n", msg_prefix().c_str(), retval);
        end_job(retval, true);
    }

    // ---- Run loop: each unfinished task in turn, one pass a second ----

    double weight_completed = 0;
    for (int i = 0; i < ntasks; i++) {
        TASK& task = tasks[i];
        const double weight = task_weight(task, equal_weights);
        if (i < ntasks_completed) {
            weight_completed += weight;
            continue;
        }
        end_job_if_asked(nullptr);
        const double frac_done = weight_completed / total_weight;
        double cpu = 0;
        task.starting_cpu_time = job_cpu_time;

        retval = task.run(argc, argv);
        if (retval == ERR_FILE_MISSING) end_job(1, false);
        if (retval) end_job(retval, true);

        for (int counter = 0;; counter++) {
            int status;
            const bool ended = task.poll(status);
            // SIGTERM and SIGINT reach the task too (a batch system signals every process of
            // the job, Ctrl-C the process group), and many programs end with 0 on them: a task
            // that ends once one has come may not have finished, so it is not recorded and
            // runs again next time.
            if (ended && stop_signal) end_job_if_asked(nullptr);
            if (ended && status == 0) {
                // A task that has finished is recorded even when the job is asked to end now.
                checkpoint_cpu_time = task.starting_cpu_time + task.final_cpu_time;
                job_cpu_time = checkpoint_cpu_time;
                report_status(checkpoint_cpu_time, checkpoint_cpu_time,
                              weight / total_weight + frac_done);
                write_checkpoint(i + 1, checkpoint_cpu_time);
                weight_completed += weight;
                break;
            }
            if (ended) {
                // A task that fails just as a quit or abort comes does not fail the job: it ends
                // as asked.
                end_job_if_asked(nullptr);
                fprintf(stderr, "%s app exit status: 0x%x\n", msg_prefix().c_str(), status);
                end_job(195, true);
            }
            poll_korvi_messages(task);
            reap_adopted_children(task);
            double delta = weight * task.fraction_done() / total_weight;
            if (counter % 10 == 0) cpu = task.cpu_time();
            report_status(task.starting_cpu_time + cpu, checkpoint_cpu_time, frac_done + delta);
            if (task.has_checkpointed()) {
                cpu = task.cpu_time();
                checkpoint_cpu_time = task.starting_cpu_time + cpu;
                write_checkpoint(i, checkpoint_cpu_time);
            }
            pause_pass(1.0);
            if (!task.suspended) task.elapsed_time += 1;
        }
    }

    // ---- End: daemons stopped, output archive, done ----

    stop_job_processes(nullptr);
    end_job_if_asked(nullptr);
    if (do_zip_outputs()) end_job(1, false);
    end_job_if_asked(nullptr);
    end_job(0, true);
}
