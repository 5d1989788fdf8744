// The runtime's process-wide state, shared by initialisation, the timer thread and the
// application calls. Internal to the runtime (tests read it too); an application uses the
// calls of korvi_api.h instead.
// One record, RUNTIME_STATE; each member says which thread writes it and what guards it.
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

// `mutex` as the application's thread takes it: SIGALRM stays blocked while it is held. The
// worker signal handler runs on that thread and may hold it there for a suspension, which the
// timer thread can only end under `mutex`; with the signal blocked the worker is never held
// while its own thread holds the lock, and a signal that came meanwhile runs once it is
// released.
class APP_LOCK {
public:
    APP_LOCK();
    ~APP_LOCK();
    APP_LOCK(const APP_LOCK&) = delete;
    APP_LOCK& operator=(const APP_LOCK&) = delete;

private:
    sigset_t old_mask_;
};

// The whole process-wide state of the runtime, one instance (`rt`). Threads: "init" is the
// application's thread during initialisation, before the timer thread starts; "app" any
// application thread; "timer" the timer thread (or the supervisor's loop); "handler" the
// worker signal handler. Members that one thread writes while another runs are atomics
// (relaxed: a value may be seen a tick late) unless a lock is named.
struct RUNTIME_STATE {
    // Written by init only, read by all.
    KORVI_OPTIONS options;
    APP_INIT_DATA aid;
    korvi::APP_CLIENT_SHM* app_client_shm = nullptr;  // null when standalone
    std::atomic<bool> standalone{false};
    int worker_tid = 0;  // the thread held while suspended; 0 before (and in tick tests)
    const char* api_version = "API_VERSION_7.2.1";
    // Written by init (lock) and by whoever wins exit_claimed (unlock).
    korvi::FILE_LOCK file_lock;

    // The runtime's one lock: the suspension decision (suspend_request with the suspended
    // flag) and the texts and list marked below. Never held by a thread the runtime holds
    // (APP_LOCK), so the timer thread's wait on it is short.
    std::mutex mutex;

    // What the client asked for. Written by timer (under mutex for the control messages),
    // read by all.
    KORVI_SHARED_STATUS korvi_status;
    std::atomic<bool> suspend_request{false};  // written under mutex, by timer and app
    std::atomic<bool> quit_at_critical_section_end{true};  // app

    // Holding the worker. worker_signalled: set by timer, cleared by handler; worker_held:
    // handler only.
    std::atomic<bool> worker_signalled{false};
    std::atomic<bool> worker_held{false};
    // Ending the process: set once by whichever thread ends it (end_process).
    std::atomic<bool> exit_claimed{false};
    // Timer: takes no more messages (set by end_process, and in tests).
    std::atomic<bool> korvi_disable_timer_thread{false};
    std::atomic<bool> finishing{false};         // app (korvi_finish)
    std::atomic<bool> last_report_sent{false};  // timer

    // Progress and CPU seconds. fraction_done: app; the CPU times only ever grow
    // (raise_cpu_time), from the process's own CPU time (timer, app at a checkpoint) and from
    // what the application reports (a supervisor such as the wrapper counts its children's),
    // so that no later report takes back what was reported before.
    std::atomic<double> fraction_done{-1};  // -1: none reported yet
    std::atomic<double> initial_wu_cpu_time{0};  // init
    std::atomic<double> last_wu_cpu_time{0};
    std::atomic<double> last_checkpoint_cpu_time{0};

    // Ticks and checkpoints. Counters: timer. time_until_checkpoint: timer counts down, app
    // restarts and raises it; app_min_checkpoint_period: app (also before init).
    std::atomic<int> interrupt_count{0};          // ticks since start
    std::atomic<int> running_interrupt_count{0};  // ticks while not suspended
    std::atomic<int> heartbeat_giveup_count{0};   // tick after which the client is lost
    std::atomic<int> time_until_checkpoint{0};    // seconds
    std::atomic<int> app_min_checkpoint_period{0};
    std::atomic<bool> ready_to_checkpoint{false};  // set by timer, cleared by app
    std::atomic<int> in_critical_section{0};       // app, any thread; never negative

    // Trickle messages, uploads and the network: the notices are set by app and cleared by
    // timer, the others the other way round, unless marked.
    std::atomic<bool> have_trickle_down{true};
    std::atomic<bool> have_new_trickle_up{false};
    std::atomic<bool> have_new_upload_file{false};
    std::atomic<bool> upload_scan_pending{false};  // timer only
    // A network request is pending (the system's name): set by korvi_need_network, cleared
    // when the client says "<network_available/>".
    std::atomic<bool> have_network{false};
    std::atomic<bool> want_network{false};  // app
    std::atomic<double> bytes_sent{0};      // app
    std::atomic<double> bytes_received{0};  // app
    std::vector<UPLOAD_FILE_STATUS> upload_file_status;  // guarded by mutex

    // Graphics. The path and its lookup: timer only; the pids: timer, and the exit.
    std::atomic<bool> have_graphics_app{false};
    char graphics_app_path[1024] = "";
    bool graphics_app_resolved = false;
    GRAPHICS_APP ga_win{false};
    GRAPHICS_APP ga_full{true};
    char web_graphics_url[256] = "";     // guarded by mutex
    char remote_desktop_addr[256] = "";  // guarded by mutex
    std::atomic<bool> send_web_graphics_url{false};     // set by app, cleared by timer
    std::atomic<bool> send_remote_desktop_addr{false};  // set by app, cleared by timer
    std::atomic<void (*)()> timer_callback{nullptr};    // app

    pthread_t timer_thread_handle{};  // init
};
extern RUNTIME_STATE rt;

// User plus system CPU seconds of the whole process.
double process_cpu_time();
// Sets `field` to `seconds` if that is more.
void raise_cpu_time(std::atomic<double>& field, double seconds);
// Seconds of a full checkpoint period: the larger of the init data's period and the
// application's minimum, 300 when both are 0.
int checkpoint_period();
// Appends `fmt` formatted with `x` to the text in buf, cut to fit `size`.
void append_number(char* buf, size_t size, const char* fmt, double x);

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

}  // namespace korvi_rt
