// The runtime's process-wide state, shared by initialisation, the timer thread and the
// application calls. Internal to the runtime (tests read it too); an application uses the
// calls of korvi_api.h instead.
// Every word that one thread writes while the other runs is a std::atomic (relaxed order is
// enough: a value may be seen a tick late). Plain members are written only during
// initialisation, before the timer thread starts, or are guarded by `mutex` as marked.
// The state lives in its own namespace so that it cannot clash with an application's globals
// (the wrapper has an `aid` of its own).
#pragma once

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <vector>

#include "lib/slot/channels.h"
#include "lib/os/file_system.h"
#include "korvi/init_data.h"
#include "korvi/app_calls.h"
#include "korvi/runtime_init.h"

namespace korvi_rt {

// One way of running the slot's graphics program.
struct GRAPHICS_APP {
    bool fullscreen;
    std::atomic<int> pid{0};  // running instance, 0 when none
    explicit GRAPHICS_APP(bool full) : fullscreen(full) {}
    // Starts the program at `path` (at most 1023 characters) without waiting, as "graphics_app"
    // plus "--fullscreen" for the full-screen instance. 0 on success; pid is 0 on failure.
    int run(const char* path);
};

// The attached shared area; null when standalone. Set during initialisation only.
extern korvi::APP_CLIENT_SHM* app_client_shm;
// While true the timer thread only sleeps.
extern std::atomic<bool> korvi_disable_timer_thread;
// Lower bound of the checkpoint interval in seconds.
extern std::atomic<int> app_min_checkpoint_period;

// The runtime's own status record: the same fields, each a word that the timer thread writes
// and the application reads without a lock (a read may be one tick late).
struct KORVI_SHARED_STATUS {
    std::atomic<int> client_lost{0};
    std::atomic<int> suspended{0};
    std::atomic<int> quit_requested{0};
    std::atomic<int> reread_app_info{0};
    std::atomic<int> abort_requested{0};
    std::atomic<double> wss{0};
    std::atomic<double> max_wss{0};
    std::atomic<int> suspend_network{0};
    // Every field back to 0, as before initialisation.
    void clear() {
        client_lost = 0;
        suspended = 0;
        quit_requested = 0;
        reread_app_info = 0;
        abort_requested = 0;
        wss = 0;
        max_wss = 0;
        suspend_network = 0;
    }
};
extern KORVI_SHARED_STATUS korvi_status;

extern const char* api_version;

// Written during initialisation only.
extern KORVI_OPTIONS options;
extern APP_INIT_DATA aid;
extern korvi::FILE_LOCK file_lock;
extern std::atomic<bool> standalone;

// CPU seconds. The last two only ever grow (raise_cpu_time): from the process's own CPU time,
// and from what the application reports itself (a supervisor such as the wrapper counts its
// children's), so that no later report of the runtime takes back what was reported before.
extern std::atomic<double> initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<double> fraction_done;  // -1: none reported yet

extern std::atomic<int> time_until_checkpoint;  // seconds
extern std::atomic<int> heartbeat_giveup_count; // tick
extern std::atomic<bool> finishing;

extern std::atomic<int> interrupt_count;          // ticks since start
extern std::atomic<int> running_interrupt_count;  // ticks while not suspended
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> in_critical_section;      // nesting depth, never negative
extern std::atomic<bool> suspend_request;         // written under `mutex`

// The application's thread that the runtime holds while suspended: the one that initialised
// it (0 before, and in tests that drive ticks by hand). Set before the timer thread starts.
extern int worker_tid;
// The worker is inside its signal handler, held while suspended (set by the handler).
extern std::atomic<bool> worker_held;
// A signal is on its way to the worker (set by the timer thread, cleared by the handler).
extern std::atomic<bool> worker_signalled;
// Some thread has begun to end the process; every other way out then waits for it.
extern std::atomic<bool> exit_claimed;
// The timer thread has sent the last report of a finishing application.
extern std::atomic<bool> last_report_sent;
// A "<upload_file_status/>" notice waits for a moment when the scan may allocate.
extern std::atomic<bool> upload_scan_pending;

// True while the worker may be frozen at an arbitrary point, holding any lock of the process
// (the allocator's, stdio's): the timer thread then leaves out everything that allocates or
// opens streams until the worker runs again.
bool worker_may_be_frozen();
// Sends the worker its signal so that it holds itself while suspended; nothing if one is
// already on its way or being served.
void signal_worker();

// What a control message asks for, decoded once; the timer thread and the supervisor of
// korvi_init_parallel both act on these through control_step.
enum CONTROL_EVENT {
    EV_SUSPEND = 1,
    EV_RESUME = 2,
    EV_QUIT = 4,
    EV_ABORT = 8,
    EV_REREAD = 16,
    EV_NETWORK = 32,
};
// The events of one message, as a set of CONTROL_EVENT bits.
int decode_control_msg(const char* msg);

// Where the suspension stands.
enum SUSPENSION { RUNNING, SUSPEND_PENDING, SUSPENDED };
// What to do on one event.
enum CONTROL_ACTION {
    ACT_NONE,
    ACT_HOLD,     // stop the computation (the worker, the descendants; the supervisor's child)
    ACT_PEND,     // a critical section is open: hold at its end
    ACT_DROP,     // the pending suspension is called off
    ACT_RELEASE,  // let the computation go on
    ACT_EXIT,     // end the process with the step's status
};
struct CONTROL_STEP {
    SUSPENSION next;
    CONTROL_ACTION action;
    int exit_status;
};
// The table of suspension state x event: `critical` says whether a critical section is open
// (a pending suspension, a quit or abort that waits for its end). Events without a row
// (reread, network) leave the state and do nothing here.
CONTROL_STEP control_step(SUSPENSION state, CONTROL_EVENT event, bool critical);

// The one way out: graphics programs killed, the slot lock released, the descendants ended
// (manage_descendants), the standard streams flushed, and the process ended with `status`.
// Runs once; a second caller waits for the first to end the process. On an application
// thread every stream is flushed; elsewhere (the timer thread) only stdout and stderr, and
// only where their locks come free within half a second, so that nothing waits on a frozen
// thread. `finish_marker` writes "korvi_finish_called" first (main process, status 0).
[[noreturn]] void end_process(int status, bool application_thread, bool finish_marker);

// The runtime's one lock: the suspend decision, and the two lists/texts below that both
// threads touch.
extern std::mutex mutex;

// `mutex` as the application's thread takes it: SIGALRM stays blocked while it is held. The
// worker signal handler runs on that thread and may wait there for a resume, which the timer
// thread can only deliver under `mutex`; with the signal blocked the handler never waits while
// its own thread holds the lock, and a signal that came meanwhile runs once it is released.
class APP_LOCK {
public:
    APP_LOCK();
    ~APP_LOCK();
    APP_LOCK(const APP_LOCK&) = delete;
    APP_LOCK& operator=(const APP_LOCK&) = delete;

private:
    sigset_t old_mask_;
};

// Whether the end of the outermost critical section carries out a recorded quit or abort
// without act_on_control_msgs (korvi_set_quit_at_critical_section_end).
extern std::atomic<bool> quit_at_critical_section_end;

extern std::atomic<bool> have_trickle_down;
extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> have_network;
extern std::atomic<bool> want_network;
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;  // guarded by `mutex`

extern std::atomic<bool> have_graphics_app;
extern char graphics_app_path[1024];  // timer thread only
extern bool graphics_app_resolved;    // timer thread only: "graphics_app" was looked up
extern GRAPHICS_APP ga_win;
extern GRAPHICS_APP ga_full;

extern std::atomic<void (*)()> timer_callback;
extern char web_graphics_url[256];     // guarded by `mutex`
extern char remote_desktop_addr[256];  // guarded by `mutex`
extern std::atomic<bool> send_web_graphics_url;
extern std::atomic<bool> send_remote_desktop_addr;

// User plus system CPU seconds of the whole process.
double process_cpu_time();
// Sets `field` to `seconds` if that is more.
void raise_cpu_time(std::atomic<double>& field, double seconds);
// Seconds of a full checkpoint period: the larger of the init data's period and the
// application's minimum, 300 when both are 0.
int checkpoint_period();
// Appends `fmt` formatted with `x` to the text in buf, cut to fit `size`.
void append_number(char* buf, size_t size, const char* fmt, double x);

}  // namespace korvi_rt
