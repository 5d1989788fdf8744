// The wrapper's signals. Every catchable signal whose default would end the process ends the
// job instead, as a stop signal (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXCPU, SIGXFSZ, ...: exit
// status 128 + the signal); SIGUSR1 and SIGUSR2 are passed on to the running task's own
// process, and the job goes on. The handlers only record and wake the run loop through a
// self-pipe; the loop acts. A signal the wrapper inherited as ignored stays ignored.
#pragma once

#include <vector>

// The signals the wrapper catches (stop signals and the two passed on); children set them back
// to their defaults before their program runs.
const std::vector<int>& caught_signals();

// Installs the handlers and the self-pipe. Once, before any child starts.
void catch_job_signals();

// The first stop signal that came, or 0; and when (monotonic seconds), so that an end that
// starts late (after a time-limit kill) still ends within the grace of the signal.
int stop_signal();
double stop_signal_time();

// While set, a stop signal ends the process in the handler itself, with one line and its exit
// status: for the slot-lock wait of the runtime's start, where nothing of the job runs yet and
// no loop would see the signal for half a minute.
void set_stop_ends_at_once(bool at_once);

// Sleeps until `until` (monotonic seconds), a caught signal, or `pidfd` turning readable
// (-1: none), whichever comes first.
void wait_for_event(int pidfd, double until);

// SIGUSR1 / SIGUSR2 that came since the last call, in that order, each once.
std::vector<int> take_passed_on_signals();

// Installs `before_report` to run first in the handler of a crash (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, SIGSYS), before the crash report and the end of the process. It must be
// async-signal-safe. Call after the runtime is up (its diagnostics install the report).
void catch_crashes(void (*before_report)());

// "SIGTERM", "SIGRTMIN+3" and the like.
const char* signal_name(int sig);
