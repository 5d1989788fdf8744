/*
 * Turns signals into flags that the main loop reads at its own pace. The handler records the first
 * stop signal with its time, or marks SIGUSR1 or SIGUSR2 as pending, then writes a byte to a pipe
 * so that wait_for_event wakes from poll. catch_job_signals must run before the first wait, since
 * it makes the pipe and installs the handler. The first stop is never cleared, so after it
 * wait_for_event returns at once. Crash signals take a separate path through on_crash.
 */
#include "samples/wrapper/job_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/base/time_utils.h"
#include "lib/slot/diagnostics.h"
#include "lib/xml/parse.h"

namespace {

int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t first_stop = 0;
std::atomic<double> first_stop_time{0};
volatile sig_atomic_t stop_ends_at_once = 0;
volatile sig_atomic_t usr1_pending = 0;
volatile sig_atomic_t usr2_pending = 0;
void (*crash_hook)() = nullptr;

static_assert(std::atomic<double>::is_always_lock_free, "used in a signal handler");

const std::vector<int>& stop_signals() {
    static const std::vector<int> list = [] {
        std::vector<int> v = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGXCPU,   SIGXFSZ,
                              SIGVTALRM, SIGPROF, SIGPWR, SIGSTKFLT, SIGIO};
        // Real-time signals end a process by default too.
        for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) v.push_back(s);
        return v;
    }();
    return list;
}

void put(const char* text) {
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

// A stop signal while starting ends the process at once: nothing of the job runs yet.
[[noreturn]] void end_while_starting(int sig) {
    put("wrapper: ");
    put(signal_name(sig));
    put(" received while starting, ending the job\n");
    // _exit skips exit handlers and stdio flushing, which are not safe inside a signal handler.
    // SIGTERM (15) gives status 143.
    _exit(128 + sig);
}

void wake() {
    char byte = 1;
    // A full pipe makes the write fail, which loses nothing: the bytes already in it wake the
    // reader.
    ssize_t ignored = write(signal_pipe[1], &byte, 1);
    (void)ignored;
}

void record_signal(int sig) {
    int saved_errno = errno;
    if (sig == SIGUSR1) {
        usr1_pending = 1;
    } else if (sig == SIGUSR2) {
        usr2_pending = 1;
    } else if (stop_ends_at_once) {
        end_while_starting(sig);
    } else if (!first_stop) {
        // The time is stored before the flag, so code that sees first_stop set also finds its
        // time.
        first_stop_time = korvi::monotonic_now();
        first_stop = sig;
    }
    wake();
    // The interrupted code may be about to read errno, which the write can change.
    errno = saved_errno;
}

void on_crash(int sig) {
    if (crash_hook) crash_hook();
    korvi::korvi_catch_signal(sig);
}

}  // namespace

const std::vector<int>& caught_signals() {
    static const std::vector<int> list = [] {
        std::vector<int> v = stop_signals();
        v.push_back(SIGUSR1);
        v.push_back(SIGUSR2);
        return v;
    }();
    return list;
}

void catch_job_signals() {
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) signal_pipe[0] = signal_pipe[1] = -1;
    // However large job.xml or the init data, reading them stops at the signal.
    korvi::set_parse_stop_flag(&first_stop);
    for (int sig : caught_signals()) {
        struct sigaction sa;
        // A signal ignored at the start stays ignored, as SIGHUP is under nohup.
        if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_IGN) continue;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = record_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
        // Named now: the handler only reads the name.
        signal_name(sig);
    }
}

int stop_signal() { return first_stop; }

double stop_signal_time() { return first_stop_time; }

void set_stop_ends_at_once(bool at_once) {
    // Set before the test: in the reverse order a signal arriving between the two would be
    // recorded without ending the process.
    stop_ends_at_once = at_once;
    // One that came just before is acted on now.
    if (at_once && first_stop) end_while_starting(first_stop);
}

void wait_for_event(int pidfd, double until) {
    for (;;) {
        const double left = until - korvi::monotonic_now();
        if (first_stop || usr1_pending || usr2_pending || left <= 0) return;
        struct pollfd p[2] = {{signal_pipe[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
        // The cast cuts off fractions, so one is added: 0.25 s left gives 251 ms, and 0.0004 s
        // gives 1 ms instead of a busy loop of zero waits.
        int n = poll(p, pidfd >= 0 ? 2 : 1, static_cast<int>(left * 1000) + 1);
        if (n > 0 && (p[0].revents & POLLIN)) {
            char buf[16];
            // Read until nothing is left, as bytes left behind would end the next poll at once.
            while (read(signal_pipe[0], buf, sizeof(buf)) > 0) {
            }
        }
        if (n > 0 && pidfd >= 0 && p[1].revents) return;
    }
}

std::vector<int> take_passed_on_signals() {
    std::vector<int> sigs;
    if (usr1_pending) {
        // Cleared before it is reported, so a signal arriving afterwards is kept for the next
        // call. Several before one call count as one.
        usr1_pending = 0;
        sigs.push_back(SIGUSR1);
    }
    if (usr2_pending) {
        usr2_pending = 0;
        sigs.push_back(SIGUSR2);
    }
    return sigs;
}

void catch_crashes(void (*before_report)()) {
    crash_hook = before_report;
    for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGFPE}) {
        korvi::korvi_set_signal_handler_force(sig, on_crash);
    }
}

const char* signal_name(int sig) {
    static char rt_names[64][16];
    if (sig >= SIGRTMIN && sig <= SIGRTMAX && sig < 64 + SIGRTMIN) {
        // Formatted once each, outside any handler's need to allocate.
        char* name = rt_names[sig - SIGRTMIN];
        if (!name[0]) {
            int n = sig - SIGRTMIN;
            memcpy(name, "SIGRTMIN+", 9);
            name[9] = char('0' + n / 10);
            name[10] = char('0' + n % 10);
            name[11] = 0;
        }
        return name;
    }
    const char* abbrev = sigabbrev_np(sig);
    if (!abbrev) return "an unknown signal";
    static char names[65][16];
    if (sig < 0 || sig > 64) return abbrev;
    char* name = names[sig];
    if (!name[0]) {
        memcpy(name, "SIG", 3);
        // Copies at most 12 characters after "SIG"; the sixteenth byte stays zero from static
        // storage and ends the name.
        strncpy(name + 3, abbrev, sizeof names[0] - 4);
    }
    return name;
}
