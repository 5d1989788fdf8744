#include "korvi/runtime_init.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/slot/channels.h"
#include "lib/slot/diagnostics.h"
#include "lib/slot/slot_files.h"
#include "korvi/error_codes.h"
#include "lib/os/file_system.h"
#include "korvi/init_data.h"
#include "lib/os/process_control.h"
#include "lib/base/time_utils.h"
#include "runtime/descendant_signals.h"
#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"

using namespace korvi;

namespace korvi_rt {

RUNTIME_STATE rt;

int checkpoint_period() {
    int p = (int)rt.aid.checkpoint_period;
    int m = rt.app_min_checkpoint_period.load();
    if (m > p) p = m;
    return p ? p : 300;
}

void append_number(char* buf, size_t size, const char* fmt, double x) {
    size_t n = strnlen(buf, size);
    if (n + 1 >= size) return;
    snprintf(buf + n, size - n, fmt, x);
}

void raise_cpu_time(std::atomic<double>& field, double seconds) {
    double old = field;
    while (seconds > old && !field.compare_exchange_weak(old, seconds)) {
    }
}

double process_cpu_time() {
    double cpu = 0;
    korvi_calling_thread_cpu_time(cpu);
    return cpu;
}

}  // namespace korvi_rt

using namespace korvi_rt;

namespace {

// 0x227: stderr appended to its log, traces to stderr.
constexpr int DIAG_FLAGS = DIAG_KEPT_NO_EFFECT | DIAG_REDIRECT_STDERR | DIAG_TRACE_TO_STDERR;
constexpr int LOCK_RETRY_SECONDS = 35;

void acquire_slot_lock() {
    char buf[256];
    int retval = rt.file_lock.lock(LOCK_FILE);
    if (retval) {
        fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
                korvi_msg_prefix(buf, sizeof(buf)), retval, LOCK_RETRY_SECONDS);
        korvi_sleep(LOCK_RETRY_SECONDS);
        retval = rt.file_lock.lock(LOCK_FILE);
    }
    if (retval) {
        fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
                korvi_msg_prefix(buf, sizeof(buf)), retval);
        korvi_temporary_exit(600, "Waiting to acquire lock");
        // Never run without the lock, even when the marker cannot be written.
        korvi_exit(0);
    }
}

// Attaches the block named by the init data; false when it is missing or too small to hold
// a SHARED_AREA (touching past a short block would fault).
bool attach_shared_area() {
    void* p = nullptr;
    if (rt.aid.shm_key == -1) {
        if (shmem_mmap_size(MMAP_FILE) < (long)sizeof(SHARED_AREA)) return false;
        if (attach_shmem_mmap(MMAP_FILE, &p)) return false;
    } else {
        long size = shmem_size(rt.aid.shm_key);
        if (size >= 0 && size < (long)sizeof(SHARED_AREA)) return false;
        if (attach_shmem(rt.aid.shm_key, &p)) return false;
    }
    rt.app_client_shm->area = (SHARED_AREA*)p;
    return true;
}

// The supervisor's own exit status for a child that ended by itself: the child's exit code,
// or 128 + the signal that ended it.
int supervisor_exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 1;
}

// The supervisor acts on the same events and table as the timer thread, on the child as a
// whole: it stops and continues it, and kills it for a quit or an abort.
void supervise_control_msg(pid_t child, const char* msg, SUSPENSION& state) {
    int events = decode_control_msg(msg);
    for (CONTROL_EVENT e : {EV_SUSPEND, EV_RESUME, EV_QUIT, EV_ABORT}) {
        if (!(events & e)) continue;
        CONTROL_STEP step = control_step(state, e, false);
        state = step.next;
        if (step.action == ACT_HOLD) kill(child, SIGSTOP);
        if (step.action == ACT_RELEASE) kill(child, SIGCONT);
        if (step.action == ACT_EXIT) {
            kill(child, SIGKILL);
            exit(step.exit_status);  // the system has the supervisor end here, with this status
        }
    }
}

[[noreturn]] void run_supervisor(pid_t child) {
    char buf[MSG_CHANNEL_BUF_SIZE];
    SUSPENSION state = RUNNING;
    for (;;) {
        korvi_sleep(0.1);
        int count = ++rt.interrupt_count;
        if (rt.app_client_shm) {
            handle_heartbeat_msg();
            if (rt.app_client_shm->area->control_request.get_msg(buf)) {
                supervise_control_msg(child, buf, state);
            }
            if (client_dead()) {
                kill(child, SIGKILL);
                exit(0);  // the system has the supervisor end with its client, status 0
            }
        }
        if (count % 10 == 0) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                korvi_finish(supervisor_exit_status(status));
            }
        }
    }
}

}  // namespace

// Every service but the supervisor and descendant management.
static KORVI_OPTIONS default_options() {
    KORVI_OPTIONS opts;
    opts.main_process = 1;
    opts.watch_heartbeat = 1;
    opts.send_trickle_ups = 1;
    opts.receive_trickle_downs = 1;
    opts.handle_control_msgs = 1;
    opts.report_status = 1;
    opts.act_on_control_msgs = 1;
    return opts;
}

int korvi_init_runtime_diagnostics() {
    if (diagnostics_is_initialized()) return 0;
    return korvi_init_diagnostics(DIAG_FLAGS);
}

int korvi_init() {
    int retval = korvi_init_runtime_diagnostics();
    if (retval) return retval;
    rt.options = default_options();
    return korvi_init_options(&rt.options);
}

int korvi_init_parallel() {
    KORVI_OPTIONS opts = default_options();
    opts.fork_supervisor = 1;
    return korvi_init_options(&opts);
}

int korvi_init_options(KORVI_OPTIONS* opts) {
    int retval;
    rt.options = *opts;
    if (!rt.options.fork_supervisor) {
        retval = korvi_init_options_general(rt.options);
        if (retval) return retval;
        retval = start_timer_thread();
        if (retval) return retval;
        return start_worker_signals();
    }

    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        perror("korvi_init_options fork");
        return ERR_FORK;
    }
    if (child == 0) {
        // The child must not outlive a supervisor that was killed from outside.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        rt.options.main_process = 0;
        rt.options.watch_heartbeat = 0;
        rt.options.handle_control_msgs = 0;
        rt.options.fork_supervisor = 0;
        rt.options.manage_descendants = 0;
        return korvi_init_options(&rt.options);
    }
    rt.options.report_status = 0;
    retval = korvi_init_options_general(rt.options);
    if (retval) {
        kill(child, SIGKILL);
        return retval;
    }
    run_supervisor(child);
}

int korvi_init_options_general(KORVI_OPTIONS& opts) {
    char buf[256];
    rt.options = opts;
    int retval = korvi_init_runtime_diagnostics();
    if (retval) return retval;
    rt.korvi_status.client_lost = 0;
    rt.korvi_status.suspended = 0;
    rt.korvi_status.quit_requested = 0;
    rt.korvi_status.abort_requested = 0;

    if (rt.options.main_process) acquire_slot_lock();

    if (korvi_parse_init_data_file()) {
        rt.standalone = true;
    } else if (rt.standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
                korvi_msg_prefix(buf, sizeof(buf)));
    } else {
        rt.app_client_shm = new APP_CLIENT_SHM;
        if (!attach_shared_area()) {
            delete rt.app_client_shm;
            rt.app_client_shm = nullptr;
            fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                    korvi_msg_prefix(buf, sizeof(buf)), -1);
            rt.standalone = true;
        }
    }

    rt.initial_wu_cpu_time = rt.aid.wu_cpu_time;
    rt.last_checkpoint_cpu_time = rt.aid.wu_cpu_time;
    rt.last_wu_cpu_time = rt.aid.wu_cpu_time;
    rt.fraction_done = -1;
    rt.time_until_checkpoint = checkpoint_period();
    if (rt.standalone) rt.options.watch_heartbeat = 0;
    rt.heartbeat_giveup_count = rt.interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    return 0;
}

int korvi_get_status(KORVI_STATUS* s) {
    s->client_lost = rt.korvi_status.client_lost;
    s->suspended = rt.korvi_status.suspended;
    s->quit_requested = rt.korvi_status.quit_requested;
    s->reread_app_info = rt.korvi_status.reread_app_info;
    s->abort_requested = rt.korvi_status.abort_requested;
    s->wss = rt.korvi_status.wss;
    s->max_wss = rt.korvi_status.max_wss;
    s->suspend_network = rt.korvi_status.suspend_network;
    return 0;
}

int korvi_parse_init_data_file() {
    char buf[256];
    rt.aid.clear();
    rt.aid.checkpoint_period = 300.0;
    FILE* f = korvi_file_exists(INIT_DATA_FILE) ? korvi_fopen(INIT_DATA_FILE, "r") : nullptr;
    if (!f) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                korvi_msg_prefix(buf, sizeof(buf)));
        return ERR_FOPEN;
    }
    int retval = parse_init_data_file(f, rt.aid);
    fclose(f);
    if (retval) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                korvi_msg_prefix(buf, sizeof(buf)));
        return retval;
    }
    return 0;
}

void korvi_finish(int status) {
    char buf[256];
    rt.fraction_done = 1;
    fprintf(stderr, "%s called korvi_finish\n", korvi_msg_prefix(buf, sizeof(buf)));
    rt.finishing = true;
    korvi_sleep(2.0);
    // A suspension that came before or during the pause is served first; the process goes back
    // to the client as soon as it is resumed, or ends at once on a quit or abort meanwhile.
    if (rt.options.act_on_control_msgs) {
        while (rt.korvi_status.suspended && !rt.exit_claimed) korvi_sleep(0.05);
    }
    end_process(status, true, true);
}

int korvi_temporary_exit(int delay, const char* reason) {
    FILE* f = korvi_fopen(TEMPORARY_EXIT_FILE, "w");
    if (!f) return ERR_FOPEN;
    fprintf(f, "%d\n", delay);
    if (reason) fprintf(f, "%s\n", reason);
    fclose(f);
    korvi_exit(0);
}

void korvi_exit(int status) { end_process(status, true, false); }

namespace korvi_rt {

void end_process(int status, bool application_thread, bool finish_marker) {
    if (rt.exit_claimed.exchange(true)) {
        // Another thread is ending the process; this one must not go on meanwhile.
        for (;;) pause();
    }
    // From here the timer thread takes no more messages, and a held worker goes on (its
    // handler sees exit_claimed), so that the locks it holds come free for the flush below.
    rt.korvi_disable_timer_thread = true;
    if (finish_marker && rt.options.main_process && status == 0) {
        int fd = open(FINISH_CALLED_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) close(fd);
    }
    if (rt.have_graphics_app) {
        for (GRAPHICS_APP* ga : {&rt.ga_full, &rt.ga_win}) {
            int pid = ga->pid;
            if (pid > 0 && kill(pid, 0) == 0) kill(pid, SIGKILL);
            ga->pid = 0;
        }
    }
    if (rt.options.main_process && rt.file_lock.locked) {
        int retval = rt.file_lock.unlock(LOCK_FILE);
        if (retval) {
            const char* why = strerrordesc_np(errno);
            RAW_LINE().prefix().text(" Can't unlock lockfile (").number(retval).text(")\n")
                .write_stderr();
            RAW_LINE().text("file unlock failed: ").text(why ? why : "unknown error").text("\n")
                .write_stderr();
        }
    }
    if (rt.options.manage_descendants) signal_descendants(SIGTERM, SIGCONT);
    korvi_finish_diag();
    char buf[64];
    snprintf(buf, sizeof(buf), "Exit Status: %d", status);
    korvi_info(buf);
    if (application_thread) {
        fflush(nullptr);
    } else {
        flush_if_free(stdout, 0.5);
        flush_if_free(stderr, 0.5);
    }
    _exit(status);
}

}  // namespace korvi_rt

char* korvi_msg_prefix(char* buf, int len) {
    if (len <= 0) return buf;
    time_t x = time(nullptr);
    if (x == (time_t)-1) {
        snprintf(buf, len, "%s", "time() failed");
        return buf;
    }
    struct tm tm;
    if (!localtime_r(&x, &tm)) {
        snprintf(buf, len, "%s", "localtime() failed");
        return buf;
    }
    char tbuf[64];
    if (!strftime(tbuf, sizeof(tbuf), "%H:%M:%S", &tm)) {
        snprintf(buf, len, "%s", "strftime() failed");
        return buf;
    }
    if (snprintf(buf, len, "%s (%d):", tbuf, (int)getpid()) < 0) {
        snprintf(buf, len, "%s", "sprintf() failed");
    }
    buf[len - 1] = 0;
    return buf;
}
