#include "runtime/timer_thread.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
#include "runtime/runtime_state.h"

using namespace korvi;

namespace korvi_rt {

std::atomic<int> interrupt_count{0};
std::atomic<int> running_interrupt_count{0};
std::atomic<bool> ready_to_checkpoint{false};
std::atomic<int> in_critical_section{0};
std::atomic<bool> suspend_request{false};
std::atomic<bool> worker_thread_exit_flag{false};
std::atomic<int> worker_thread_exit_status{0};
std::mutex mutex;
std::atomic<bool> have_trickle_down{true};
std::atomic<bool> have_new_trickle_up{false};
std::atomic<bool> have_new_upload_file{false};
std::atomic<bool> have_network{false};
std::atomic<bool> want_network{false};
std::atomic<double> bytes_sent{0};
std::atomic<double> bytes_received{0};
std::vector<UPLOAD_FILE_STATUS> upload_file_status;
std::atomic<bool> have_graphics_app{false};
char graphics_app_path[1024];
bool graphics_app_resolved = false;
GRAPHICS_APP ga_win(false);
GRAPHICS_APP ga_full(true);
std::atomic<void (*)()> timer_callback{nullptr};
char web_graphics_url[256];
char remote_desktop_addr[256];
std::atomic<bool> send_web_graphics_url{false};
std::atomic<bool> send_remote_desktop_addr{false};


pthread_t timer_thread_handle;

namespace {

constexpr double TIMER_PERIOD = 0.1;
constexpr int HEARTBEAT_GIVEUP_TICKS = 300;

// Reads the number right after `tag` in `msg`; false when there is none, it does not convert,
// or it is out of range or not finite.
bool number_after(const char* msg, const char* tag, double& x) {
    const char* p = strstr(msg, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end = nullptr;
    errno = 0;
    double v = strtod(p, &end);
    if (end == p || errno || !korvi_is_finite(v)) return false;
    x = v;
    return true;
}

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
    SHARED_AREA* area = app_client_shm->area;
    if (!graphics_app_resolved) {
        graphics_app_resolved = true;
        korvi_resolve_filename("graphics_app", graphics_app_path, sizeof(graphics_app_path));
        if (!strcmp(graphics_app_path, "graphics_app")) {
            have_graphics_app = false;
        } else {
            have_graphics_app = true;
            area->graphics_reply.send_msg(xml_graphics_modes[MODE_HIDE_GRAPHICS]);
        }
    }
    if (!have_graphics_app) return;
    char buf[MSG_CHANNEL_BUF_SIZE];
    if (!area->graphics_request.get_msg(buf)) return;
    GRAPHICS_MSG m;
    app_client_shm->decode_graphics_msg(buf, m);
    switch (m.mode) {
    case MODE_HIDE_GRAPHICS:
        if (running(ga_full)) {
            kill_graphics(ga_full);
        } else {
            ga_full.pid = 0;
            kill_graphics(ga_win);
        }
        break;
    case MODE_WINDOW:
        if (!running(ga_win)) {
            ga_win.pid = 0;
            ga_win.run(graphics_app_path);
        }
        break;
    case MODE_FULLSCREEN:
        if (!running(ga_full)) {
            ga_full.pid = 0;
            ga_full.run(graphics_app_path);
        }
        break;
    case MODE_BLANKSCREEN:
        kill_graphics(ga_full);
        break;
    default:
        break;
    }
    area->graphics_reply.send_msg(xml_graphics_modes[m.mode]);
}

void handle_trickle_down_msg() {
    char buf[MSG_CHANNEL_BUF_SIZE];
    if (!app_client_shm->area->trickle_down.get_msg(buf)) return;
    korvi_info("Received Trickle Down Message");
    if (strstr(buf, "<have_trickle_down/>")) have_trickle_down = true;
    if (strstr(buf, "<upload_file_status/>")) handle_upload_file_status();
}

void send_trickle_up_notice() {
    korvi_info("Sending Trickle Up Message");
    if (standalone || !app_client_shm) return;
    // Taken before sending and given back on failure, so that a notice raised meanwhile by
    // the application's thread is never lost.
    bool tu = have_new_trickle_up.exchange(false);
    bool uf = have_new_upload_file.exchange(false);
    char text[MSG_CHANNEL_BUF_SIZE] = "";
    if (tu) strcat(text, "<have_new_trickle_up/>\n");
    if (uf) strcat(text, "<have_new_upload_file/>\n");
    if (!text[0]) return;
    if (!app_client_shm->area->trickle_up.send_msg(text)) {
        if (tu) have_new_trickle_up = true;
        if (uf) have_new_upload_file = true;
    }
}

void send_graphics_texts() {
    if (!app_client_shm) return;
    MSG_CHANNEL& ch = app_client_shm->area->graphics_reply;
    char text[MSG_CHANNEL_BUF_SIZE];
    if (send_web_graphics_url && !ch.has_msg()) {
        std::lock_guard<std::mutex> g(mutex);
        snprintf(text, sizeof(text), "<web_graphics_url>%s</web_graphics_url>", web_graphics_url);
        ch.send_msg(text);
        send_web_graphics_url = false;
    }
    if (send_remote_desktop_addr && !ch.has_msg()) {
        std::lock_guard<std::mutex> g(mutex);
        snprintf(text, sizeof(text), "<remote_desktop_addr>%s</remote_desktop_addr>",
                 remote_desktop_addr);
        ch.send_msg(text);
        send_remote_desktop_addr = false;
    }
}

void once_a_second() {
    if (!ready_to_checkpoint) {
        if (time_until_checkpoint.fetch_sub(1) - 1 <= 0) ready_to_checkpoint = true;
    }
    if (in_critical_section == 0 && options.watch_heartbeat && client_dead()) {
        if (options.act_on_control_msgs) exit_from_timer_thread(0);
        korvi_status.client_lost = 1;
    }
    if (options.report_status && !korvi_status.suspended) {
        raise_cpu_time(last_wu_cpu_time, process_cpu_time() + initial_wu_cpu_time);
        update_app_progress(last_wu_cpu_time, last_checkpoint_cpu_time);
    }
    int pid = ga_win.pid;
    if (pid && !process_exists(pid)) {
        ga_win.pid = 0;
        if (app_client_shm) {
            app_client_shm->area->graphics_reply.send_msg(xml_graphics_modes[MODE_HIDE_GRAPHICS]);
        }
    }
    if (options.send_trickle_ups) send_trickle_up_notice();
    void (*cb)() = timer_callback;
    if (cb) cb();
    send_graphics_texts();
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

void timer_tick() {
    if (korvi_disable_timer_thread) return;
    if (finishing) {
        raise_cpu_time(last_wu_cpu_time, process_cpu_time() + initial_wu_cpu_time);
        update_app_progress(last_wu_cpu_time, last_checkpoint_cpu_time);
        korvi_disable_timer_thread = true;
        return;
    }
    int count = ++interrupt_count;
    if (!korvi_status.suspended) ++running_interrupt_count;
    if (app_client_shm) {
        if (options.watch_heartbeat) handle_heartbeat_msg();
        if (options.receive_trickle_downs) handle_trickle_down_msg();
        if (options.handle_control_msgs) {
            char buf[MSG_CHANNEL_BUF_SIZE];
            if (app_client_shm->area->control_request.get_msg(buf)) handle_control_msg(buf);
        }
        handle_graphics_messages();
    }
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
    // The thread starts with SIGALRM blocked, so that no tick's signal can reach it before
    // its own mask is in place.
    sigset_t mask, old;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, &old);
    int retval = pthread_create(&timer_thread_handle, &attr, timer_thread, nullptr);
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
    // Without act_on_control_msgs the handler never has anything to do (the exit flag is set
    // only when the runtime acts on control messages), and ten signals a second would be most
    // of what an otherwise idle supervisor such as the wrapper costs.
    if (!options.act_on_control_msgs) return 0;
    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = (int)(TIMER_PERIOD * 1e6);
    value.it_interval = value.it_value;
    retval = setitimer(ITIMER_REAL, &value, nullptr);
    if (retval) {
        perror("korvi start_timer_thread() setitimer");
        return retval;
    }
    return 0;
}

void worker_signal_handler(int) {
    if (worker_thread_exit_flag) korvi_exit(worker_thread_exit_status);
    if (options.act_on_control_msgs) {
        while (korvi_status.suspended && in_critical_section == 0) {
            // A quit or abort that arrives while suspended must still end the process: this
            // signal is blocked while its handler waits, so look for the exit here too.
            if (worker_thread_exit_flag) korvi_exit(worker_thread_exit_status);
            korvi_sleep(1.0);
        }
    }
}

void handle_heartbeat_msg() {
    char buf[MSG_CHANNEL_BUF_SIZE];
    if (!app_client_shm->area->heartbeat.get_msg(buf)) return;
    korvi_status.suspend_network = 0;
    if (strstr(buf, "<heartbeat/>")) {
        heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    }
    double x;
    if (number_after(buf, "<wss>", x)) korvi_status.wss = x;
    if (number_after(buf, "<max_wss>", x)) korvi_status.max_wss = x;
    bool b;
    if (parse_bool(buf, "suspend_network", b)) korvi_status.suspend_network = b;
}

bool client_dead() {
    char buf[256];
    if (aid.client_pid) {
        if (interrupt_count % 100 == 0) {
            if (kill(aid.client_pid, 0) == -1 && errno == ESRCH) {
                fprintf(stderr, "%s KORVI client no longer exists - exiting\n",
                        korvi_msg_prefix(buf, sizeof(buf)));
                return true;
            }
        }
        return false;
    }
    if (interrupt_count > heartbeat_giveup_count) {
        fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n",
                korvi_msg_prefix(buf, sizeof(buf)));
        return true;
    }
    return false;
}

void handle_control_msg(const char* msg) {
    mutex.lock();
    if (strstr(msg, "<suspend/>")) {
        korvi_info("Received suspend message");
        if (options.act_on_control_msgs) {
            if (in_critical_section) {
                suspend_request = true;
            } else {
                korvi_status.suspended = 1;
                suspend_request = false;
                suspend_activities(false);
            }
        } else {
            korvi_status.suspended = 1;
        }
    }
    if (strstr(msg, "<resume/>")) {
        korvi_info("Received resume message");
        if (options.act_on_control_msgs) {
            if (korvi_status.suspended) {
                if (options.manage_descendants) suspend_or_resume_descendants(true);
            } else if (suspend_request) {
                suspend_request = false;
            }
        }
        korvi_status.suspended = 0;
    }
    if (korvi_status.quit_requested || strstr(msg, "<quit/>")) {
        korvi_info("Received quit message");
        korvi_status.quit_requested = 1;
        if (!in_critical_section && options.act_on_control_msgs) {
            mutex.unlock();
            exit_from_timer_thread(0);
        }
    }
    if (korvi_status.abort_requested || strstr(msg, "<abort/>")) {
        korvi_info("Received abort message");
        korvi_status.abort_requested = 1;
        if (!in_critical_section && options.act_on_control_msgs) {
            diagnostics_set_aborted_via_gui();
            PrintBacktrace();
            mutex.unlock();
            exit_from_timer_thread(194);
        }
    }
    if (strstr(msg, "<reread_app_info/>")) korvi_status.reread_app_info = 1;
    if (strstr(msg, "<network_available/>")) have_network = false;
    mutex.unlock();
}

void suspend_activities(bool wait) {
    if (options.manage_descendants) suspend_or_resume_descendants(false);
    if (wait) {
        while (korvi_status.suspended) korvi_sleep(1.0);
    }
}

void update_app_progress(double cpu, double checkpoint_cpu) {
    if (standalone || !app_client_shm) return;
    char buf[MSG_CHANNEL_SIZE];
    snprintf(buf, sizeof(buf),
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
             cpu, checkpoint_cpu);
    if (want_network) append_number(buf, sizeof(buf), "<want_network>1</want_network>\n", 0);
    double fd = fraction_done;
    if (fd >= 0) {
        double start = aid.fraction_done_start;
        double end = aid.fraction_done_end;
        append_number(buf, sizeof(buf), "<fraction_done>%e</fraction_done>\n", start + fd * (end - start));
    }
    double sent = bytes_sent;
    double received = bytes_received;
    if (sent) append_number(buf, sizeof(buf), "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received) append_number(buf, sizeof(buf), "<bytes_received>%f</bytes_received>\n", received);
    app_client_shm->area->app_status.send_msg(buf);
}

void handle_upload_file_status() {
    char buf[256];
    char prefix[256];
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
            fprintf(stderr, "%s handle_file_upload_status: can't open %s\n",
                    korvi_msg_prefix(prefix, sizeof(prefix)), name.c_str());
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
            fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n",
                    korvi_msg_prefix(prefix, sizeof(prefix)), line ? buf : name.c_str());
            continue;
        }
        std::lock_guard<std::mutex> g(mutex);
        // Lookups take the first entry of a name, so a repeat of the same entry adds nothing;
        // keeping it out bounds the list however often the client asks.
        bool known = false;
        for (const UPLOAD_FILE_STATUS& u : upload_file_status) {
            if (u.name == logical && u.status == (int)status) known = true;
        }
        if (!known) upload_file_status.push_back(UPLOAD_FILE_STATUS{logical, (int)status});
    }
}

void exit_from_timer_thread(int status) {
    worker_thread_exit_status = status;
    worker_thread_exit_flag = true;
    pthread_exit(nullptr);
}

}  // namespace korvi_rt
