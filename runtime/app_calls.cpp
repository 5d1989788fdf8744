#include "korvi/app_calls.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "korvi/error_codes.h"
#include "lib/base/time_utils.h"
#include "lib/os/file_system.h"
#include "korvi/init_data.h"
#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"

using namespace korvi;

using namespace korvi_rt;

int korvi_fraction_done(double fraction) {
    rt.fraction_done = fraction;
    return 0;
}

double korvi_get_fraction_done() { return rt.fraction_done; }

int korvi_time_to_checkpoint() {
    if (!rt.ready_to_checkpoint) return 0;
    korvi_begin_critical_section();
    return 1;
}

int korvi_checkpoint_completed() {
    double cpu = process_cpu_time() + rt.aid.wu_cpu_time;
    raise_cpu_time(rt.last_wu_cpu_time, cpu);
    raise_cpu_time(rt.last_checkpoint_cpu_time, cpu);
    rt.time_until_checkpoint = checkpoint_period();
    korvi_end_critical_section();
    rt.ready_to_checkpoint = false;
    return 0;
}

namespace korvi_rt {

APP_LOCK::APP_LOCK() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old_mask_);
    rt.mutex.lock();
}

APP_LOCK::~APP_LOCK() {
    rt.mutex.unlock();
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace korvi_rt

namespace {

// Sections of the calling thread: only a thread's first section waits at its start.
thread_local int own_depth = 0;

// A quit, an abort or a suspension waits for the end of the sections; threads that take turns
// would keep one open for ever.
bool waits_for_sections() {
    const bool act = rt.options.act_on_control_msgs != 0;
    if ((act || rt.quit_at_critical_section_end) &&
        (rt.korvi_status.quit_requested || rt.korvi_status.abort_requested)) {
        return true;
    }
    return act && rt.suspend_request;
}

// Before a thread's first section: while suspended, wait for the resume; while something
// waits for the sections of other threads to end, let them end first, for up to a second (the
// caller may hold a lock that one of them needs, so the wait can't be for ever).
void wait_at_section_start() {
    const double give_up = korvi::monotonic_now() + 1;
    for (;;) {
        if (rt.options.act_on_control_msgs && rt.korvi_status.suspended && !rt.exit_claimed) {
            korvi_sleep(0.02);
        } else if (waits_for_sections() && rt.in_critical_section > 0 &&
                   korvi::monotonic_now() < give_up) {
            korvi_sleep(0.002);
        } else {
            return;
        }
    }
}

// The timer thread sends the text to the client once `pending` is set.
template <size_t N>
void set_graphics_text(char (&text)[N], std::atomic<bool>& pending, const char* value) {
    if (rt.standalone) return;
    APP_LOCK lock;
    snprintf(text, N, "%s", value);
    pending = true;
}

}  // namespace

void korvi_begin_critical_section() {
    if (own_depth == 0) wait_at_section_start();
    own_depth++;
    rt.in_critical_section.fetch_add(1);
}

void korvi_end_critical_section() {
    if (own_depth > 0) own_depth--;
    // Any thread may enter and leave: one atomic step down, never below 0.
    int depth = rt.in_critical_section.load();
    while (depth > 0 && !rt.in_critical_section.compare_exchange_weak(depth, depth - 1)) {
    }
    if (depth > 1) return;
    if (rt.options.act_on_control_msgs || rt.quit_at_critical_section_end) {
        if (rt.korvi_status.quit_requested) korvi_exit(0);
        if (rt.korvi_status.abort_requested) korvi_exit(194);
    }
    if (!rt.options.act_on_control_msgs) return;
    bool suspend = false;
    {
        APP_LOCK lock;
        if (rt.suspend_request) {
            rt.suspend_request = false;
            rt.korvi_status.suspended = 1;
            suspend = true;
        }
    }
    if (suspend) suspend_activities(true);
}

void korvi_set_quit_at_critical_section_end(int on) {
    rt.quit_at_critical_section_end = on != 0;
}

int korvi_set_min_checkpoint_period(int seconds) {
    rt.app_min_checkpoint_period = seconds;
    int t = rt.time_until_checkpoint;
    while (t < seconds && !rt.time_until_checkpoint.compare_exchange_weak(t, seconds)) {
    }
    return 0;
}

int korvi_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction) {
    return korvi_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction, 0, 0, 0);
}

int korvi_report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                double fraction, int other_pid, double sent,
                                double received) {
    // The runtime's own last report (at korvi_finish) goes on from these figures.
    raise_cpu_time(rt.last_wu_cpu_time, cpu_time);
    raise_cpu_time(rt.last_checkpoint_cpu_time, checkpoint_cpu_time);
    if (rt.standalone || !rt.app_client_shm) return 0;
    char buf[MSG_CHANNEL_SIZE];
    snprintf(buf, sizeof(buf),
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu_time, checkpoint_cpu_time, fraction);
    if (other_pid) {
        size_t n = strlen(buf);
        snprintf(buf + n, sizeof(buf) - n, "<other_pid>%d</other_pid>\n", other_pid);
    }
    if (sent) append_number(buf, sizeof(buf), "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received) {
        append_number(buf, sizeof(buf), "<bytes_received>%f</bytes_received>\n", received);
    }
    return rt.app_client_shm->area->app_status.send_msg(buf) ? 0 : ERR_WRITE;
}

void korvi_network_usage(double sent, double received) {
    rt.bytes_sent = sent;
    rt.bytes_received = received;
}

void korvi_need_network() {
    rt.want_network = true;
    rt.have_network = true;
}

int korvi_network_poll() { return rt.have_network ? 1 : 0; }

void korvi_network_done() { rt.want_network = false; }

int korvi_is_standalone() { return rt.standalone ? 1 : 0; }

int korvi_wu_cpu_time(double& cpu) {
    cpu = rt.last_wu_cpu_time;
    return 0;
}

double korvi_elapsed_time() { return rt.running_interrupt_count * 0.1; }

double korvi_worker_thread_cpu_time() { return process_cpu_time(); }

int korvi_send_trickle_up(const char* variety, const char* text) {
    if (!rt.options.send_trickle_ups) return ERR_NO_OPTION;
    FILE* f = korvi_fopen("trickle_up.xml", "w");
    if (!f) return ERR_FOPEN;
    fprintf(f, "<variety>%s</variety>\n", variety);
    size_t len = strlen(text);
    size_t n = len ? fwrite(text, 1, len, f) : 0;
    if (fclose(f)) n = 0;
    if (len == 0 || n != len) return ERR_WRITE;
    rt.have_new_trickle_up = true;
    return 0;
}

int korvi_receive_trickle_down(char* buf, int len) {
    // A buffer that can't hold one character is refused before the notice is used up.
    if (!buf || len < 1) return 0;
    if (!rt.options.receive_trickle_downs || !rt.have_trickle_down) return 0;
    // Cleared before the scan, so that a notice the timer thread records meanwhile survives.
    rt.have_trickle_down = false;
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) {
        rt.have_trickle_down = true;
        return 0;
    }
    DirScanner scanner(cwd);
    free(cwd);
    std::string name;
    while (scanner.scan(name)) {
        if (name.find("trickle_down") != std::string::npos) {
            strncpy(buf, name.c_str(), len);
            rt.have_trickle_down = true;
            return 1;
        }
    }
    return 0;
}

int korvi_upload_file(const std::string& name) {
    if (name.size() > 245) return ERR_FOPEN;
    std::string path = "korvi_ufr_" + name;
    FILE* f = korvi_fopen(path.c_str(), "w");
    if (!f) return ERR_FOPEN;
    fclose(f);
    rt.have_new_upload_file = true;
    return 0;
}

int korvi_upload_status(const std::string& name) {
    APP_LOCK lock;
    for (const UPLOAD_FILE_STATUS& u : rt.upload_file_status) {
        if (u.name == name) return u.status;
    }
    return ERR_NOT_FOUND;
}

void korvi_web_graphics_url(const char* url) {
    set_graphics_text(rt.web_graphics_url, rt.send_web_graphics_url, url);
}

void korvi_remote_desktop_addr(const char* addr) {
    set_graphics_text(rt.remote_desktop_addr, rt.send_remote_desktop_addr, addr);
}

void korvi_register_timer_callback(void (*f)()) { rt.timer_callback = f; }

int korvi_get_init_data(APP_INIT_DATA& out) {
    out = rt.aid;
    return 0;
}

int korvi_get_init_data_p(APP_INIT_DATA* out) {
    *out = rt.aid;
    return 0;
}
