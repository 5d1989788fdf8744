#include "runtime/timer_thread.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "lib/slot/channels.h"
#include "lib/slot/diagnostics.h"
#include "lib/os/file_system.h"
#include "korvi/logical_names.h"
#include "lib/os/process_control.h"
#include "lib/base/string_utils.h"
#include "lib/base/time_utils.h"
#include "lib/xml/xml_text.h"
#include "runtime/descendant_signals.h"
#include "runtime/runtime_state.h"

using namespace korvi;

namespace korvi_rt {


namespace {

constexpr double TIMER_PERIOD = 0.1;

bool running(GRAPHICS_APP& ga) {
    int pid = ga.pid;
    return pid && process_exists(pid);
}

void kill_graphics(GRAPHICS_APP& ga) {
    int pid = ga.pid;
    if (pid && process_exists(pid)) kill_program(pid);
    ga.pid = 0;
}

void handle_graphics_messages() {
    SHARED_AREA* area = rt.app_client_shm->area;
    if (!rt.graphics_app_resolved) {
        rt.graphics_app_resolved = true;
        korvi_resolve_filename("graphics_app", rt.graphics_app_path, sizeof(rt.graphics_app_path));
        if (!strcmp(rt.graphics_app_path, "graphics_app")) {
            rt.have_graphics_app = false;
        } else {
            rt.have_graphics_app = true;
            area->graphics_reply.send_msg(xml_graphics_modes[MODE_HIDE_GRAPHICS]);
        }
    }
    if (!rt.have_graphics_app) return;
    char buf[MSG_CHANNEL_BUF_SIZE];
    if (!area->graphics_request.get_msg(buf)) return;
    GRAPHICS_MSG m;
    rt.app_client_shm->decode_graphics_msg(buf, m);
    switch (m.mode) {
    case MODE_HIDE_GRAPHICS:
        if (running(rt.ga_full)) {
            kill_graphics(rt.ga_full);
        } else {
            rt.ga_full.pid = 0;
            kill_graphics(rt.ga_win);
        }
        break;
    case MODE_WINDOW:
        if (!running(rt.ga_win)) {
            rt.ga_win.pid = 0;
            rt.ga_win.run(rt.graphics_app_path);
        }
        break;
    case MODE_FULLSCREEN:
        if (!running(rt.ga_full)) {
            rt.ga_full.pid = 0;
            rt.ga_full.run(rt.graphics_app_path);
        }
        break;
    case MODE_BLANKSCREEN:
        kill_graphics(rt.ga_full);
        break;
    default:
        break;
    }
    area->graphics_reply.send_msg(xml_graphics_modes[m.mode]);
}

void handle_trickle_down_msg() {
    char buf[MSG_CHANNEL_BUF_SIZE];
    if (!rt.app_client_shm->area->trickle_down.get_msg(buf)) return;
    korvi_info("Received Trickle Down Message");
    if (strstr(buf, "<have_trickle_down/>")) rt.have_trickle_down = true;
    if (strstr(buf, "<upload_file_status/>")) rt.upload_scan_pending = true;
}

// Holds the worker again where it got away while suspended: its handler lets it go while a
// critical section is open, and the section may have ended on another thread since.
void hold_worker_if_due() {
    if (!rt.options.act_on_control_msgs || rt.exit_claimed) return;
    if (rt.korvi_status.suspended && rt.in_critical_section == 0 && !rt.worker_held) {
        signal_worker();
    }
}

void send_trickle_up_notice() {
    korvi_info("Sending Trickle Up Message");
    if (rt.standalone || !rt.app_client_shm) return;
    // Taken before sending and given back on failure, so that a notice raised meanwhile by
    // the application's thread is never lost.
    bool tu = rt.have_new_trickle_up.exchange(false);
    bool uf = rt.have_new_upload_file.exchange(false);
    char text[MSG_CHANNEL_BUF_SIZE] = "";
    if (tu) strcat(text, "<have_new_trickle_up/>\n");
    if (uf) strcat(text, "<have_new_upload_file/>\n");
    if (!text[0]) return;
    if (!rt.app_client_shm->area->trickle_up.send_msg(text)) {
        if (tu) rt.have_new_trickle_up = true;
        if (uf) rt.have_new_upload_file = true;
    }
}

// `value` is guarded by rt.mutex; `pending` stays set until the channel was free to take it.
void send_graphics_text(MSG_CHANNEL& ch, std::atomic<bool>& pending, const char* tag,
                        const char* value) {
    if (!pending || ch.has_msg()) return;
    char text[MSG_CHANNEL_BUF_SIZE];
    std::lock_guard<std::mutex> g(rt.mutex);
    snprintf(text, sizeof(text), "<%s>%s</%s>", tag, value, tag);
    ch.send_msg(text);
    pending = false;
}

void send_graphics_texts() {
    if (!rt.app_client_shm) return;
    MSG_CHANNEL& ch = rt.app_client_shm->area->graphics_reply;
    send_graphics_text(ch, rt.send_web_graphics_url, "web_graphics_url", rt.web_graphics_url);
    send_graphics_text(ch, rt.send_remote_desktop_addr, "remote_desktop_addr",
                       rt.remote_desktop_addr);
}

void check_client() {
    if (rt.in_critical_section == 0 && rt.options.watch_heartbeat && client_dead()) {
        if (rt.options.act_on_control_msgs) exit_from_timer_thread(0);
        rt.korvi_status.client_lost = 1;
    }
}

void once_a_second() {
    if (!rt.ready_to_checkpoint) {
        if (rt.time_until_checkpoint.fetch_sub(1) - 1 <= 0) rt.ready_to_checkpoint = true;
    }
    check_client();
    if (rt.options.report_status && !rt.korvi_status.suspended) {
        raise_cpu_time(rt.last_wu_cpu_time, process_cpu_time() + rt.initial_wu_cpu_time);
        update_app_progress(rt.last_wu_cpu_time, rt.last_checkpoint_cpu_time);
    }
    int pid = rt.ga_win.pid;
    if (pid && !process_exists(pid)) {
        rt.ga_win.pid = 0;
        if (rt.app_client_shm) {
            MSG_CHANNEL& reply = rt.app_client_shm->area->graphics_reply;
            reply.send_msg(xml_graphics_modes[MODE_HIDE_GRAPHICS]);
        }
    }
    if (rt.options.send_trickle_ups) send_trickle_up_notice();
    // The application's callback may allocate or print: not while its thread may be frozen.
    void (*cb)() = rt.timer_callback;
    if (cb && !worker_may_be_frozen()) cb();
    send_graphics_texts();
    if (rt.interrupt_count % 600 == 0 && !worker_may_be_frozen()) diagnostics_note_utc_offset();
}

}  // namespace

int GRAPHICS_APP::run(const char* path) {
    char file[1024];
    snprintf(file, sizeof(file), "%s", path);
    char name[] = "graphics_app";
    char full[] = "--fullscreen";
    char* argv[3] = {name, fullscreen ? full : nullptr, nullptr};
    int argc = fullscreen ? 2 : 1;
    int new_pid = 0;
    int retval = run_program(nullptr, file, argc, argv, 0, new_pid);
    pid = retval ? 0 : new_pid;
    return retval;
}

void* timer_thread(void*) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    for (;;) {
        korvi_sleep(TIMER_PERIOD);
        timer_tick();
    }
    return nullptr;
}

void take_control_msg() {
    if (!rt.app_client_shm || !rt.options.handle_control_msgs) return;
    char buf[MSG_CHANNEL_BUF_SIZE];
    if (rt.app_client_shm->area->control_request.get_msg(buf)) handle_control_msg(buf);
}

void timer_tick() {
    if (rt.korvi_disable_timer_thread) return;
    if (rt.finishing) {
        // The last report once; heartbeats, suspensions, quits, aborts and the loss of the
        // client are still taken while the application finishes, so that it can neither be
        // held for good nor miss an end.
        // Tried again on later ticks while the client has not yet taken the report before it.
        if (!rt.last_report_sent) {
            raise_cpu_time(rt.last_wu_cpu_time, process_cpu_time() + rt.initial_wu_cpu_time);
            rt.last_report_sent = update_app_progress(rt.last_wu_cpu_time, rt.last_checkpoint_cpu_time);
        }
        int count = ++rt.interrupt_count;
        if (rt.app_client_shm && rt.options.watch_heartbeat) handle_heartbeat_msg();
        take_control_msg();
        hold_worker_if_due();
        if (count % 10 == 0) check_client();
        return;
    }
    int count = ++rt.interrupt_count;
    if (!rt.korvi_status.suspended) ++rt.running_interrupt_count;
    if (rt.app_client_shm) {
        if (rt.options.watch_heartbeat) handle_heartbeat_msg();
        if (rt.options.receive_trickle_downs) handle_trickle_down_msg();
        take_control_msg();
        // The graphics program is started with fork, which takes the allocator's locks.
        if (!worker_may_be_frozen()) handle_graphics_messages();
    }
    if (rt.upload_scan_pending && !worker_may_be_frozen()) {
        rt.upload_scan_pending = false;
        handle_upload_file_status();
    }
    hold_worker_if_due();
    if (count % 10 == 0) once_a_second();
}

int start_timer_thread() {
    char buf[256];
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = TIMER_THREAD_STACK_SIZE;
    long min = sysconf(_SC_THREAD_STACK_MIN);
    if (min > 0 && (size_t)min > stack) stack = (size_t)min;
    pthread_attr_setstacksize(&attr, stack);
    // Nobody joins it: it runs until the process ends, or ends itself before the process does.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The initialising thread is the worker; known before the timer thread can signal it.
    rt.worker_tid = (int)syscall(SYS_gettid);
    // The thread starts with SIGALRM blocked, so that no signal for the worker can reach it
    // before its own mask is in place.
    sigset_t mask, old;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, &old);
    int retval = pthread_create(&rt.timer_thread_handle, &attr, timer_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                korvi_msg_prefix(buf, sizeof(buf)), retval);
        return retval;
    }
    return 0;
}

int start_worker_signals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    int retval = sigaction(SIGALRM, &sa, nullptr);
    if (retval) {
        perror("korvi start_timer_thread() sigaction");
        return retval;
    }
    return 0;
}

bool worker_may_be_frozen() {
    return rt.options.act_on_control_msgs &&
           (rt.korvi_status.suspended || rt.worker_held || rt.worker_signalled);
}

void signal_worker() {
    if (!rt.worker_tid || rt.worker_signalled.exchange(true)) return;
    // To the worker itself; should it have ended, to the process (the timer thread blocks
    // the signal, so another thread of the application takes it).
    if (syscall(SYS_tgkill, (int)getpid(), rt.worker_tid, SIGALRM) != 0) kill(getpid(), SIGALRM);
}

// Async-signal-safe only: the worker may have been interrupted anywhere, holding any lock.
// It waits here, on flags and with nanosleep, while the client keeps the application
// suspended; whoever ends the process lets it go first.
void worker_signal_handler(int) {
    int saved_errno = errno;
    rt.worker_held = true;
    rt.worker_signalled = false;
    if (rt.options.act_on_control_msgs) {
        while (rt.korvi_status.suspended && rt.in_critical_section == 0 && !rt.exit_claimed) {
            struct timespec ts = {0, 20 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    rt.worker_held = false;
    errno = saved_errno;
}

void handle_heartbeat_msg() {
    char buf[MSG_CHANNEL_BUF_SIZE];
    if (!rt.app_client_shm->area->heartbeat.get_msg(buf)) return;
    rt.korvi_status.suspend_network = 0;
    if (strstr(buf, "<heartbeat/>")) {
        rt.heartbeat_giveup_count = rt.interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    }
    double x;
    if (parse_double(buf, "<wss>", x)) rt.korvi_status.wss = x;
    if (parse_double(buf, "<max_wss>", x)) rt.korvi_status.max_wss = x;
    bool b;
    if (parse_bool(buf, "suspend_network", b)) rt.korvi_status.suspend_network = b;
}

bool client_dead() {
    if (rt.aid.client_pid) {
        if (rt.interrupt_count % 100 == 0) {
            if (kill(rt.aid.client_pid, 0) == -1 && errno == ESRCH) {
                RAW_LINE().prefix().text(" KORVI client no longer exists - exiting\n")
                    .write_stderr();
                return true;
            }
        }
        return false;
    }
    if (rt.interrupt_count > rt.heartbeat_giveup_count) {
        RAW_LINE().prefix().text(" No heartbeat from client for 30 sec - exiting\n").write_stderr();
        return true;
    }
    return false;
}

int decode_control_msg(const char* msg) {
    int events = 0;
    if (strstr(msg, "<suspend/>")) events |= EV_SUSPEND;
    if (strstr(msg, "<resume/>")) events |= EV_RESUME;
    if (strstr(msg, "<quit/>")) events |= EV_QUIT;
    if (strstr(msg, "<abort/>")) events |= EV_ABORT;
    if (strstr(msg, "<reread_app_info/>")) events |= EV_REREAD;
    if (strstr(msg, "<network_available/>")) events |= EV_NETWORK;
    return events;
}

CONTROL_STEP control_step(SUSPENSION state, CONTROL_EVENT event, bool critical) {
    switch (event) {
    case EV_SUSPEND:
        if (critical && state == SUSPENDED) return {SUSPENDED, ACT_NONE, 0};
        if (critical) return {SUSPEND_PENDING, ACT_PEND, 0};
        return {SUSPENDED, ACT_HOLD, 0};
    case EV_RESUME:
        if (state == SUSPENDED) return {RUNNING, ACT_RELEASE, 0};
        if (state == SUSPEND_PENDING) return {RUNNING, ACT_DROP, 0};
        return {RUNNING, ACT_NONE, 0};
    case EV_QUIT:
        return {state, critical ? ACT_NONE : ACT_EXIT, 0};
    case EV_ABORT:
        return {state, critical ? ACT_NONE : ACT_EXIT, 194};
    default:
        return {state, ACT_NONE, 0};
    }
}

void handle_control_msg(const char* msg) {
    int events = decode_control_msg(msg);
    const bool act = rt.options.act_on_control_msgs != 0;
    bool hold = false, release = false;
    int exit_status = -1;
    {
        std::unique_lock<std::mutex> lock(rt.mutex);
        // A quit or abort that waited for a critical section is looked at again with every
        // message; the end of the section also acts on it.
        if (rt.korvi_status.quit_requested) events |= EV_QUIT;
        if (rt.korvi_status.abort_requested) events |= EV_ABORT;
        // Without act_on_control_msgs the messages are only recorded: no section holds them.
        const bool critical = act && rt.in_critical_section != 0;
        SUSPENSION state = rt.korvi_status.suspended ? SUSPENDED
                           : rt.suspend_request      ? SUSPEND_PENDING
                                                  : RUNNING;
        for (CONTROL_EVENT e : {EV_SUSPEND, EV_RESUME, EV_QUIT, EV_ABORT}) {
            if (!(events & e)) continue;
            korvi_info(e == EV_SUSPEND  ? "Received suspend message"
                       : e == EV_RESUME ? "Received resume message"
                       : e == EV_QUIT   ? "Received quit message"
                                        : "Received abort message");
            CONTROL_STEP step = control_step(state, e, critical);
            if (e == EV_QUIT) rt.korvi_status.quit_requested = 1;
            if (e == EV_ABORT) rt.korvi_status.abort_requested = 1;
            if (act) {
                if (step.action == ACT_HOLD || step.action == ACT_RELEASE) {
                    hold = step.action == ACT_HOLD;
                    release = !hold;
                }
                if (step.action == ACT_EXIT && exit_status < 0) exit_status = step.exit_status;
            }
            state = step.next;
            rt.korvi_status.suspended = state == SUSPENDED;
            rt.suspend_request = state == SUSPEND_PENDING;
        }
        if (events & EV_REREAD) rt.korvi_status.reread_app_info = 1;
        if (events & EV_NETWORK) rt.have_network = false;  // the pending request is answered
    }
    // Outside the lock: none of this needs it, and the worker must never wait for it.
    if (hold) {
        if (rt.options.manage_descendants) signal_descendants(SIGSTOP);
        signal_worker();
    }
    if (release && rt.options.manage_descendants) signal_descendants(SIGCONT);
    if (exit_status == 194) {
        diagnostics_set_aborted_via_gui();
        PrintBacktrace();
    }
    if (exit_status >= 0) exit_from_timer_thread(exit_status);
}

void suspend_activities(bool wait) {
    if (rt.options.manage_descendants) signal_descendants(SIGSTOP);
    if (wait) {
        while (rt.korvi_status.suspended && !rt.exit_claimed) korvi_sleep(0.05);
    }
}

bool update_app_progress(double cpu, double checkpoint_cpu) {
    if (rt.standalone || !rt.app_client_shm) return true;
    char buf[MSG_CHANNEL_SIZE];
    snprintf(buf, sizeof(buf),
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
             cpu, checkpoint_cpu);
    if (rt.want_network) append_number(buf, sizeof(buf), "<want_network>1</want_network>\n", 0);
    double fd = rt.fraction_done;
    if (fd >= 0) {
        double start = rt.aid.fraction_done_start;
        double end = rt.aid.fraction_done_end;
        append_number(buf, sizeof(buf), "<fraction_done>%e</fraction_done>\n", start + fd * (end - start));
    }
    double sent = rt.bytes_sent;
    double received = rt.bytes_received;
    if (sent) append_number(buf, sizeof(buf), "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received) append_number(buf, sizeof(buf), "<bytes_received>%f</bytes_received>\n", received);
    return rt.app_client_shm->area->app_status.send_msg(buf);
}

void handle_upload_file_status() {
    char buf[256];
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return;
    DirScanner scanner(cwd);
    free(cwd);
    std::string name;
    while (scanner.scan(name)) {
        if (name.size() > 255 || name.compare(0, 10, "korvi_ufs_")) continue;
        std::string logical = name.substr(10);
        FILE* f = korvi_fopen(name.c_str(), "r");
        if (!f) {
            RAW_LINE().prefix().text(" handle_file_upload_status: can't open ").text(name.c_str())
                .text("\n").write_stderr();
            continue;
        }
        char* line = fgets(buf, sizeof(buf), f);
        fclose(f);
        const char* p = line ? strstr(buf, "<status>") : nullptr;
        long status = 0;
        bool ok = false;
        if (p) {
            p += strlen("<status>");
            char* end = nullptr;
            errno = 0;
            status = strtol(p, &end, 0);
            ok = !errno && status >= INT_MIN && status <= INT_MAX;
        }
        if (!ok) {
            if (line) buf[strcspn(buf, "\n")] = 0;
            RAW_LINE().prefix().text(" handle_upload_file_status: can't parse ")
                .text(line ? buf : name.c_str()).text("\n").write_stderr();
            continue;
        }
        std::lock_guard<std::mutex> g(rt.mutex);
        // Lookups take the first entry of a name, so a repeat of the same entry adds nothing;
        // keeping it out bounds the list however often the client asks.
        bool known = false;
        for (const UPLOAD_FILE_STATUS& u : rt.upload_file_status) {
            if (u.name == logical && u.status == (int)status) known = true;
        }
        if (!known) rt.upload_file_status.push_back(UPLOAD_FILE_STATUS{logical, (int)status});
    }
}

void exit_from_timer_thread(int status) { end_process(status, false, false); }

}  // namespace korvi_rt
