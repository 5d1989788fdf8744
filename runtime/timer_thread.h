// The timer thread and the worker signal: every 0.1 s (a tick) the timer thread takes the
// client's heartbeat, control, graphics and trickle-down messages, watches whether the client
// is alive, counts down the checkpoint period and sends the runtime's own messages, and ends
// the process itself on a quit, an abort or the loss of the client. SIGALRM goes to the
// application's thread only to hold it while suspended. Internal to the runtime. Every incoming
// message is outside input: it is taken into a local, terminated buffer and never read past it.
#pragma once

#include <pthread.h>

namespace korvi_rt {

// Stack of the timer thread: 32 KiB (the abort path's backtrace fits; 16 KiB does not).
// Sanitizer builds get 256 KiB: their instrumented frames are several times larger (under the
// address sanitizer 16 KiB fails even for plain ticks), so 32 KiB would leave little margin.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int TIMER_THREAD_STACK_SIZE = 256 * 1024;
#else
constexpr int TIMER_THREAD_STACK_SIZE = 32768;
#endif

// Ticks (30 s) without a heartbeat after which the client counts as gone.
constexpr int HEARTBEAT_GIVEUP_TICKS = 300;

// The thread's body; blocks SIGALRM for itself, then ticks until the process ends.
void* timer_thread(void*);
// One tick's work after the sleep (everything but the sleep itself), so that tests can drive
// ticks. May end the process through exit_from_timer_thread.
void timer_tick();
// Makes the calling thread the worker and starts the timer thread. 0, or the pthread_create
// error (after a message without line end).
int start_timer_thread();
// Installs worker_signal_handler for SIGALRM. No periodic signal: sleeps and polls of the
// application run undisturbed. 0, or -1 after printing the system error.
int start_worker_signals();

void worker_signal_handler(int);

// Takes one waiting heartbeat message, if any, into korvi_status and the give-up tick.
void handle_heartbeat_msg();
// True when the client counts as gone (see the ticks it looks at in the source). Prints the
// reason.
bool client_dead();
// Handles one control message; takes `mutex`. May end the process (quit, abort with
// act_on_control_msgs and no critical section).
void handle_control_msg(const char* msg);
// Stops the descendants (manage_descendants); with `wait`, sleeps while suspended (not in a
// signal handler).
void suspend_activities(bool wait);
// Sends a status report on app_status. False when the channel still held an unread report (this
// one is then dropped); true when placed, and standalone.
bool update_app_progress(double cpu, double checkpoint_cpu);
// Reads every "korvi_ufs_" file of the current directory into the upload status list.
void handle_upload_file_status();
// Ends the process from the timer thread (end_process).
[[noreturn]] void exit_from_timer_thread(int status);

}  // namespace korvi_rt
