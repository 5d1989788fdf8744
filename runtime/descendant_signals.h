// Signals to every descendant of this process, found in /proc with plain system calls into
// fixed storage: no allocation and no lock that another thread of the process could hold, so
// that the timer thread and the exit may use it while the application's thread is frozen.
// Internal to the runtime.
#pragma once

namespace korvi_rt {

// Sends `sig`, then `then` unless it is 0, to each descendant. Callers are serialised by a
// flag that only this function holds, and never inside a signal handler; at most
// MAX_PROCESSES processes of the system are looked at.
void signal_descendants(int sig, int then = 0);

constexpr int MAX_PROCESSES = 65536;

}  // namespace korvi_rt
