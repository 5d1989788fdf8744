// Diagnostics of one process: standard error (and optionally standard output) redirected into
// logs of the working directory, time-stamped trace lines, and handlers that turn a fatal
// signal into a crash report and the exit status 193 (or set_signal_exit_code's value).
// Set up once, before other threads start; the crash report runs inside the signal handler on
// the thread that faulted and only uses calls that are safe there.
#pragma once

#include <cstdio>

namespace korvi {

constexpr int DIAG_KEPT_NO_EFFECT = 0x0007;    // accepted and kept in the set; no effect here
constexpr int DIAG_ARCHIVE_STDERR = 0x0008;    // copy the stderr log to its archive at start
constexpr int DIAG_ARCHIVE_STDOUT = 0x0010;
constexpr int DIAG_REDIRECT_STDERR = 0x0020;   // append to the log, unbuffered, size tracked
constexpr int DIAG_REDIRECT_STDOUT = 0x0040;   // append to the log, size tracked
constexpr int DIAG_OVERWRITE_STDERR = 0x0080;  // empty the log first, unbuffered
constexpr int DIAG_OVERWRITE_STDOUT = 0x0100;
constexpr int DIAG_TRACE_TO_STDERR = 0x0200;
constexpr int DIAG_TRACE_TO_STDOUT = 0x0400;
constexpr int DIAG_READ_INIT_DATA = 0x1000;    // settings from "init_data.xml"

// diagnostics_init(flags | DIAG_READ_INIT_DATA, "stdout", "stderr") and with "stdoutgfx",
// "stderrgfx" for a graphics program.
int korvi_init_diagnostics(int flags);
int korvi_init_graphics_diagnostics(int flags);

// Logs are "<name>.txt", archives "<name>.old". Returns 0; ERR_INVALID_PARAM if already
// initialised or if a stream is both redirected and overwritten (the initialised mark is set
// then all the same); ERR_FOPEN if a log cannot be reopened: the steps before took effect, the
// signal handlers are not installed.
int diagnostics_init(int flags, const char* stdout_name, const char* stderr_name);
// Clear the initialised mark; the streams stay redirected. Return 0.
int diagnostics_finish();
int korvi_finish_diag();

bool diagnostics_is_initialized();
int diagnostics_is_flag_set(int flag);  // flags AND flag
const char* diagnostics_get_korvi_dir();
const char* diagnostics_get_korvi_install_dir();  // always empty here
const char* diagnostics_get_symstore();
const char* diagnostics_get_proxy();  // "host:port" when the init data asks for a proxy
bool diagnostics_is_proxy_enabled();
// Bytes in each log as far as diagnostics know: the size at start plus what korvi_trace wrote.
void diagnostics_get_log_sizes(double& stdout_size, double& stderr_size);
// Sets the symbol-store location only while it is empty. 0.
int diagnostics_set_symstore(const char* location);
int diagnostics_set_aborted_via_gui();  // 0
bool diagnostics_is_aborted_via_gui();
void set_signal_exit_code(int code);
// A non-zero argument replaces that log's rotation threshold (both start at 2 MiB).
void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max);

// Rotates each append-mode log that has grown past its threshold: its text goes to the
// archive (replacing the old one) and the log starts empty. 0 or ERR_FOPEN.
int diagnostics_cycle_logs();

// "[<asctime>] TRACE: <message>\n" to the streams the trace flags name; nothing without them.
// The message is cut at 4095 characters.
void korvi_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Informational messages; nothing on this platform.
void korvi_info(const char* message);

// The handler of fatal signals: one line naming the signal, then for every signal but SIGHUP
// and SIGPIPE (which return) the crash report, "\nExiting...\n" and the end of the process
// with the exit code, without exit handlers. A fault inside the report ends the process at
// once with the same code.
void korvi_catch_signal(int sig);
// Replaces only the handler of `sig`, keeping its mask and flags; a signal that is ignored
// stays ignored unless forced.
void korvi_set_signal_handler(int sig, void (*handler)(int));
void korvi_set_signal_handler_force(int sig, void (*handler)(int));
// korvi_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and SIGPIPE. 0.
int korvi_install_signal_handlers();

// The crash report on standard error: executable, library version, machine, system, time,
// and the calling thread's backtrace (names demangled when /usr/bin/c++filt is there; bare
// addresses in a static executable, followed by its load address) and the loaded images.
// Works in a healthy process as well as inside a signal handler, and on a thread that must not
// wait on a lock another thread holds: it takes none. (The CamelCase name is the system's own.)
void PrintBacktrace();

// A line for threads that must not wait on a lock a frozen or interrupted thread may hold
// (stdio's, the allocator's, the time zone's): formatted into a fixed buffer, cut to fit, and
// written to standard error with one write(2).
class RAW_LINE {
public:
    // The message prefix "HH:MM:SS (pid):", local time from the UTC offset noted last.
    RAW_LINE& prefix();
    RAW_LINE& text(const char* s);
    RAW_LINE& number(long v);
    void write_stderr();

private:
    char buf_[512];
    size_t len_ = 0;
};
// Notes the local time's offset from UTC for RAW_LINE and the crash report. Takes the time
// zone's lock: call it where no frozen thread can hold that.
void diagnostics_note_utc_offset();

// Flushes `stream` if no other thread holds its lock, trying for up to `seconds`. False when
// it could not be flushed in that time.
bool flush_if_free(FILE* stream, double seconds);

// One whole line into `buf` (size bytes), resuming reads that a signal interrupted. `buf`, or
// null if nothing was read.
char* BT_PersistentFGets(char* buf, int size, FILE* stream);

// The executable's name (/proc/self/comm, completed from the path when the kernel cut it at 15
// characters, as the process table does) and path (/proc/self/exe), cut to fit; both empty
// where they cannot be read. Safe inside a signal handler. (The CamelCase name is the
// system's own.)
void GetNameOfAndPathToThisProcess(char* name, int name_size, char* path, int path_size);

}  // namespace korvi
