// The job wrapper: runs the tasks of job.xml one after another in the slot directory, passes on
// the client's suspend, resume, quit and abort, reports weighted progress and CPU time, keeps
// its own checkpoint so that a restart skips finished tasks, and packs the output archive.
//
// Exit statuses: 0 done (or quit, abort, client lost); 1 fatal error of the wrapper; 195 a task
// failed; the low eight bits of the error code when the job file can't be read or a task or
// daemon can't be started. No daemon or task process outlives any of these ends.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "lib/file_system.h"
#include "lib/process_control.h"
#include "lib/time_utils.h"
#include "runtime/korvi_api.h"
#include "samples/wrapper/job_file.h"
#include "samples/wrapper/zip_io.h"

namespace {

const char* const CHECKPOINT_FILE = "wrapper_checkpoint.txt";
const char* const CHECKPOINT_TEMP = "wrapper_checkpoint.txt.temp";

// Ends the process at once. Once the runtime is up its timer thread is running, so no exit
// handlers or static destructors may run under it.
[[noreturn]] void exit_now(int status) {
    fflush(nullptr);
    _exit(status);
}

// With every weight 0, each task counts the same.
double task_weight(const TASK& task, bool equal_weights) {
    return equal_weights ? 1.0 : task.weight;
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

// Every daemon ends here, and with them whatever else is left of the job (what daemons and
// finished tasks started); one that ignores the termination signal is killed after a short
// grace. The processes of a task still running (`running`) are left to its own kill.
void kill_daemons(const TASK* running = nullptr) {
    std::vector<int> pids;
    for (TASK& d : daemons) {
        if (d.pid) pids.push_back(d.pid);
    }
    std::vector<int> tree, spared;
    get_descendants(getpid(), tree);
    if (running && running->pid) {
        get_descendants(running->pid, spared);
        spared.push_back(running->pid);
    }
    std::vector<int> targets = pids;
    for (int p : tree) {
        if (std::find(spared.begin(), spared.end(), p) == spared.end()) targets.push_back(p);
    }
    if (!pids.empty()) kill_all(pids);
    terminate_processes(targets, 3.0);
    for (TASK& d : daemons) d.pid = 0;
}

// The wrapper adopts what its tasks and daemons leave behind (it is their subreaper), so that
// the ends above reach those processes too. Adopted ones that end are reaped here; the task, the
// daemons and the runtime's graphics program are not: their ends belong to their owners.
// Orphans are reparented to the main thread, while the graphics program is a child of the timer
// thread, so only the main thread's children are looked at. The peek keeps the usual pass (no
// child has ended) to one system call.
void reap_adopted_children(const TASK& task) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/children", static_cast<int>(getpid()));
    FILE* f = fopen(path, "re");
    if (!f) return;
    std::vector<int> children;
    int child;
    while (fscanf(f, "%d", &child) == 1) children.push_back(child);
    fclose(f);
    for (int p : children) {
        if (p == task.pid) continue;
        bool daemon = false;
        for (const TASK& d : daemons) daemon = daemon || d.pid == p;
        if (daemon) continue;
        info.si_pid = 0;
        waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG);
    }
}

int start_daemons(int argc, char** argv) {
    for (TASK& d : daemons) {
        int retval = d.run(argc, argv);
        if (retval) return retval;
    }
    return 0;
}

// Applies the client's requests to the running task. A quit, an abort or the loss of the client
// ends the wrapper here with status 0, without a checkpoint: the task runs again next time.
void poll_korvi_messages(TASK& task) {
    KORVI_STATUS status;
    korvi_get_status(&status);
    if (status.client_lost || status.quit_requested || status.abort_requested) {
        // The daemons go first: while one runs, the task's kill waits its full ten seconds.
        kill_daemons(&task);
        task.kill();
        kill_daemons();
        exit_now(0);
    }
    if (status.suspended) {
        if (!task.suspended) task.stop();
    } else {
        if (task.suspended) task.resume();
    }
}

int main(int argc, char** argv) {
    // Processes that a task or daemon leaves behind stay in the wrapper's tree, so every way out
    // below can end them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    // ---- Start-up: arguments, job file, input archives, checkpoint, runtime, daemons ----

    // "--nthreads N" sets $NTHREADS; as the last argument it has no value and is ignored. All
    // arguments still reach the tasks that append them.
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--nthreads") && i + 1 < argc) {
            nthreads = atoi(argv[++i]);
        }
    }

    int retval = parse_job_file();
    if (retval) {
        fprintf(stderr, "%s can't parse job file: %d\n", msg_prefix().c_str(), retval);
        korvi_finish(retval);
    }

    if (do_unzip_inputs()) exit(1);

    int ntasks_completed;
    double checkpoint_cpu_time;
    retval = read_checkpoint(ntasks_completed, checkpoint_cpu_time);
    if (!zip_filename.empty()) {
        // The checkpoint file exists before the list is taken, so no later start takes it again.
        // A start that ended between the two (killed, power lost) ran no task, so the next start
        // takes the missing list: without it every file of the slot would count as output.
        if (retval) write_checkpoint(0, 0);
        if ((retval || !korvi_file_exists("initial_file_list")) && get_initial_file_list()) {
            exit(1);
        }
    }

    KORVI_OPTIONS options{};
    options.main_process = true;
    options.watch_heartbeat = true;
    options.handle_control_msgs = true;
    korvi_init_options(&options);

    fprintf(stderr, "%s wrapper: starting\n", msg_prefix().c_str());
    korvi_get_init_data(aid);

    const int ntasks = static_cast<int>(tasks.size());
    if (ntasks_completed > ntasks) {
        fprintf(stderr, "%s Checkpoint file: ntasks_completed too large: %d > %d\n",
                msg_prefix().c_str(), ntasks_completed, ntasks);
        korvi_finish(1);
    }

    double total_weight = 0;
    for (const TASK& t : tasks) total_weight += t.weight;
    const bool equal_weights = total_weight == 0;
    if (equal_weights) total_weight = ntasks;

    retval = start_daemons(argc, argv);
    if (retval == ERR_FILE_MISSING) {
        kill_daemons();
        exit_now(1);
    }
    if (retval) {
        fprintf(stderr, "%s start_daemons(): %d\n", msg_prefix().c_str(), retval);
        kill_daemons();
        korvi_finish(retval);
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
        const double frac_done = weight_completed / total_weight;
        double cpu = 0;
        task.starting_cpu_time = checkpoint_cpu_time;

        retval = task.run(argc, argv);
        if (retval == ERR_FILE_MISSING) {
            kill_daemons();
            exit_now(1);
        }
        if (retval) {
            kill_daemons();
            korvi_finish(retval);
        }

        for (int counter = 0;; counter++) {
            int status;
            if (task.poll(status)) {
                if (status) {
                    fprintf(stderr, "%s app exit status: 0x%x\n", msg_prefix().c_str(), status);
                    kill_daemons();
                    korvi_finish(195);
                }
                checkpoint_cpu_time = task.starting_cpu_time + task.final_cpu_time;
                korvi_report_app_status(checkpoint_cpu_time, checkpoint_cpu_time,
                                        weight / total_weight + frac_done);
                write_checkpoint(i + 1, checkpoint_cpu_time);
                weight_completed += weight;
                break;
            }
            poll_korvi_messages(task);
            reap_adopted_children(task);
            double delta = weight * task.fraction_done() / total_weight;
            if (counter % 10 == 0) cpu = task.cpu_time();
            korvi_report_app_status(task.starting_cpu_time + cpu, checkpoint_cpu_time,
                                    frac_done + delta);
            if (task.has_checkpointed()) {
                cpu = task.cpu_time();
                checkpoint_cpu_time = task.starting_cpu_time + cpu;
                write_checkpoint(i, checkpoint_cpu_time);
            }
            korvi_sleep(1.0);
            if (!task.suspended) task.elapsed_time += 1;
        }
    }

    // ---- End: daemons stopped, output archive, done ----

    kill_daemons();
    if (do_zip_outputs()) exit_now(1);
    korvi_finish(0);
}
