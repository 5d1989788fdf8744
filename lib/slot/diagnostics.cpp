#include "lib/slot/diagnostics.h"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "korvi/error_codes.h"
#include "lib/base/string_utils.h"
#include "lib/os/checked_write.h"
#include "lib/os/file_system.h"
#include "lib/xml/miofile.h"
#include "lib/os/process_table.h"
#include "lib/xml/xml_text.h"
#include "lib/slot/slot_files.h"

namespace korvi {

namespace {

const char* const KORVI_LIBRARY_VERSION = "7.2.1";
const char* const DEMANGLER = "/usr/bin/c++filt";

bool diagnostics_initialized = false;
int flags = 0;
char stdout_log[1024];
char stdout_archive[1024];
char stderr_log[1024];
char stderr_archive[1024];
FILE* stdout_file = nullptr;
FILE* stderr_file = nullptr;
double stdout_file_size = 0;
double stderr_file_size = 0;
double max_stdout_file_size = 2048.0 * 1024;
double max_stderr_file_size = 2048.0 * 1024;
std::atomic<int> signal_exit_code{193};
char korvi_dir[1024];
char korvi_install_dir[1024];
char symstore[256];
bool korvi_proxy_enabled = false;
char korvi_proxy[256];
std::atomic<bool> aborted_via_gui{false};

// The thread that is writing a crash report from the signal handler, 0 when none.
std::atomic<long> report_thread{0};
// The local time's offset from UTC, taken outside signal handlers, where localtime may not run.
std::atomic<long> utc_offset{0};
// Where the executable is loaded, 0 when at its link address. Frames of a static executable
// have no names: less this, they are the addresses a symbolizer looks up in the file.
std::atomic<unsigned long> exe_load_address{0};

// Writers for the crash report: plain write(2), safe inside a signal handler.
void put(const char* s, size_t n) { write_whole_uncounted(STDERR_FILENO, s, n); }

void put(const char* s) { put(s, strlen(s)); }

void put_hex(unsigned long v) {
    char buf[24];
    char* p = buf + sizeof buf;
    do {
        *--p = "0123456789abcdef"[v % 16];
        v /= 16;
    } while (v);
    *--p = 'x';
    *--p = '0';
    put(p, size_t(buf + sizeof buf - p));
}

// `v` in decimal at the end of buf, terminated; its first character.
char* format_decimal(long v, char (&buf)[24]) {
    char* p = buf + sizeof buf;
    *--p = 0;
    unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
    do {
        *--p = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    return p;
}

void put_int(long v) {
    char buf[24];
    put(format_decimal(v, buf));
}

void pause_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// Reads up to size-1 bytes of a small file with plain calls; the length, or -1.
ssize_t read_file(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t len = 0;
    while (len + 1 < size) {
        ssize_t n = read(fd, buf + len, size - 1 - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += size_t(n);
    }
    close(fd);
    buf[len] = 0;
    return ssize_t(len);
}

void note_load_address() {
    unsigned long address = 0;
    // The first object reported is the executable itself.
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* out) {
            *static_cast<unsigned long*>(out) = info->dlpi_addr;
            return 1;
        },
        &address);
    exe_load_address.store(address, std::memory_order_relaxed);
}

void note_utc_offset() {
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm)) utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
}

// The time as asctime prints it ("Tue Dec 22 03:24:08 2026\n"), from the offset noted last,
// without the locks of localtime.
void format_asctime(time_t t, char out[32]) {
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    long long s = (long long)t + utc_offset.load(std::memory_order_relaxed);
    long long d = s >= 0 ? s / 86400 : (s - 86399) / 86400;
    long long secs = s - d * 86400;
    int weekday = int(((d % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    // Civil date from days since 1970-01-01.
    long long z = d + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int day = int(doy - (153 * mp + 2) / 5 + 1);
    int month = int(mp < 10 ? mp + 3 : mp - 9);
    if (month <= 2) ++y;
    int hh = int(secs / 3600), mm = int(secs / 60 % 60), ss = int(secs % 60);
    char* p = out;
    memcpy(p, days + weekday * 3, 3);
    p += 3;
    *p++ = ' ';
    memcpy(p, months + (month - 1) * 3, 3);
    p += 3;
    *p++ = ' ';
    *p++ = day >= 10 ? char('0' + day / 10) : ' ';
    *p++ = char('0' + day % 10);
    *p++ = ' ';
    for (int v : {hh, mm, ss}) {
        *p++ = char('0' + v / 10);
        *p++ = char('0' + v % 10);
        *p++ = ':';
    }
    p[-1] = ' ';
    char year[8];
    int n = 0;
    long long yy = y;
    do {
        year[n++] = char('0' + yy % 10);
        yy /= 10;
    } while (yy > 0 && n < 7);
    while (n > 0) *p++ = year[--n];
    *p++ = '\n';
    *p = 0;
}

// The report may run on a small alternate signal stack: its larger buffers are static. Only
// one report runs at a time in a crash; a healthy report at the same moment may garble text.
char os_release_buf[4096];
char maps_buf[4096];
char report_name[256];
char report_path[1024];

void print_system_version(const struct utsname* uts) {
    char* buf = os_release_buf;
    const size_t buf_size = sizeof os_release_buf;
    if (read_file("/etc/os-release", buf, buf_size) < 0) return;
    const char* value = nullptr;
    for (char* line = buf; line && *line;) {
        char* next = strchr(line, '\n');
        if (next) *next++ = 0;
        if (!strncmp(line, "PRETTY_NAME=", 12)) {
            value = line + 12;
            break;
        }
        line = next;
    }
    if (!value || !*value) {
        put("\n");
        return;
    }
    size_t len = strlen(value);
    if (len >= 2 && (value[0] == '"' || value[0] == '\'') && value[len - 1] == value[0]) {
        ++value;
        len -= 2;
    }
    put("System version: ");
    put(value, len);
    if (uts) {
        put(" kernel ");
        put(uts->release);
    }
    put("\n");
}

// The frames through the demangler when it is there, else as they are. The demangler's child
// is made by the bare system call: the library's fork runs fork handlers and takes the
// allocator's locks, which a crash may hold; the child only sets up its streams and execs.
void print_frames(void* const* frames, int n) {
    if (access(DEMANGLER, X_OK) == 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            static char arg0[] = "c++filt";
            static char* const argv[] = {arg0, nullptr};
            static char* const envp[] = {nullptr};
            int pid = int(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
            if (pid == 0) {
                dup2(fds[0], STDIN_FILENO);
                dup2(STDERR_FILENO, STDOUT_FILENO);
                execve(DEMANGLER, argv, envp);
                _exit(127);
            }
            close(fds[0]);
            if (pid > 0) {
                // A demangler that could not start must not end us with SIGPIPE.
                struct sigaction ignore, old;
                memset(&ignore, 0, sizeof ignore);
                ignore.sa_handler = SIG_IGN;
                sigaction(SIGPIPE, &ignore, &old);
                backtrace_symbols_fd(frames, n, fds[1]);
                close(fds[1]);
                sigaction(SIGPIPE, &old, nullptr);
                int status = 0;
                int waited = 0;
                for (int i = 0; i < 500 && waited == 0; ++i) {
                    waited = waitpid(pid, &status, WNOHANG);
                    if (waited == 0) pause_ms(10);
                }
                if (waited == 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                }
                if (waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
                // Reaped elsewhere (SIGCHLD ignored): its status is unknown, its output written.
                if (waited < 0) return;
                put("\n");
            } else {
                close(fds[1]);
            }
        }
    }
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// The executable mappings of /proc/self/maps: address range and file.
void print_images() {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    put("Loaded images:\n");
    char* buf = maps_buf;
    const size_t buf_size = sizeof maps_buf;
    size_t held = 0;
    for (;;) {
        ssize_t r = read(fd, buf + held, buf_size - 1 - held);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        held += size_t(r);
        buf[held] = 0;
        char* line = buf;
        char* end;
        while ((end = strchr(line, '\n'))) {
            *end = 0;
            // start-end perms offset dev inode path
            char* range_end = strchr(line, ' ');
            if (range_end && range_end[1] && range_end[3] == 'x') {
                char* path = range_end;
                for (int field = 0; field < 4 && path; ++field) {
                    path = strchr(path + 1, ' ');
                }
                while (path && *path == ' ') ++path;
                if (path && *path) {
                    put(line, size_t(range_end - line));
                    put(" ");
                    put(path);
                    put("\n");
                }
            }
            line = end + 1;
        }
        held = strlen(line);
        memmove(buf, line, held);
        if (held == buf_size - 1) held = 0;  // a line longer than the buffer is dropped
    }
    close(fd);
}

// freopen closes the stream's descriptor before it tries the file, so a log that can't be
// opened would leave fd 1 or 2 closed, and the next file opened (a task's) would take its
// number. The file is opened first; the stream moves onto it only when that worked.
FILE* reopen_log(const char* log, bool append, FILE* stream) {
    const int fd = open(log, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) return nullptr;
    fflush(stream);
    const int target = fileno(stream);
    if (fd == target) {
        // The stream's number was free (started with it closed): the file took it, and keeps
        // it, open across exec as the stream's own descriptor would be.
        fcntl(fd, F_SETFD, 0);
    } else {
        const int rc = dup2(fd, target);
        const int saved = errno;
        close(fd);
        if (rc < 0) {
            errno = saved;
            return nullptr;
        }
    }
    clearerr(stream);
    return stream;
}

}  // namespace

int korvi_init_diagnostics(int f) {
    return diagnostics_init(f | DIAG_READ_INIT_DATA, "stdout", "stderr");
}

int korvi_init_graphics_diagnostics(int f) {
    return diagnostics_init(f | DIAG_READ_INIT_DATA, "stdoutgfx", "stderrgfx");
}

int diagnostics_init(int f, const char* stdout_name, const char* stderr_name) {
    if (diagnostics_initialized) return ERR_INVALID_PARAM;
    diagnostics_initialized = true;
    flags = f;

    snprintf(stdout_log, sizeof stdout_log, "%.1019s.txt", stdout_name);
    snprintf(stdout_archive, sizeof stdout_archive, "%.1019s.old", stdout_name);
    snprintf(stderr_log, sizeof stderr_log, "%.1019s.txt", stderr_name);
    snprintf(stderr_archive, sizeof stderr_archive, "%.1019s.old", stderr_name);
    korvi_dir[0] = 0;
    korvi_install_dir[0] = 0;
    symstore[0] = 0;
    korvi_proxy[0] = 0;
    korvi_proxy_enabled = false;

    if ((f & DIAG_REDIRECT_STDERR) && (f & DIAG_OVERWRITE_STDERR)) return ERR_INVALID_PARAM;
    if ((f & DIAG_REDIRECT_STDOUT) && (f & DIAG_OVERWRITE_STDOUT)) return ERR_INVALID_PARAM;

    if (f & DIAG_ARCHIVE_STDERR) korvi_copy(stderr_log, stderr_archive);
    if (f & DIAG_ARCHIVE_STDOUT) korvi_copy(stdout_log, stdout_archive);

    if (f & DIAG_REDIRECT_STDERR) {
        stderr_file_size = 0;
        file_size(stderr_log, stderr_file_size);
        stderr_file = reopen_log(stderr_log, true, stderr);
        if (!stderr_file) return ERR_FOPEN;
        setbuf(stderr_file, nullptr);
    }
    if (f & DIAG_OVERWRITE_STDERR) {
        stderr_file = reopen_log(stderr_log, false, stderr);
        if (!stderr_file) return ERR_FOPEN;
        setbuf(stderr_file, nullptr);
    }
    if (f & DIAG_REDIRECT_STDOUT) {
        stdout_file_size = 0;
        file_size(stdout_log, stdout_file_size);
        stdout_file = reopen_log(stdout_log, true, stdout);
        if (!stdout_file) return ERR_FOPEN;
    }
    if (f & DIAG_OVERWRITE_STDOUT) {
        stdout_file = reopen_log(stdout_log, false, stdout);
        if (!stdout_file) return ERR_FOPEN;
    }

    korvi_install_signal_handlers();

    if (f & DIAG_READ_INIT_DATA) {
        FILE* init = fopen(korvi::INIT_DATA_FILE, "re");
        char proxy_host[256] = "";
        int proxy_port = 0;
        if (init) {
            MIOFILE mf;
            mf.init_file(init);
            char line[256];
            while (mf.fgets(line, sizeof line)) {
                if (strstr(line, "</app_init_data>")) break;
                if (parse_str(line, "<korvi_dir>", korvi_dir, sizeof korvi_dir)) continue;
                if (parse_str(line, "<symstore>", symstore, sizeof symstore)) continue;
                if (strstr(line, "<use_http_proxy/>")) {
                    korvi_proxy_enabled = true;
                    continue;
                }
                if (parse_str(line, "<http_server_name>", proxy_host, sizeof proxy_host)) continue;
                if (strstr(line, "<http_server_port>")) {
                    int port;
                    if (parse_int(line, "<http_server_port>", port)) proxy_port = port;
                }
            }
            fclose(init);
        }
        if (korvi_proxy_enabled) {
            snprintf(korvi_proxy, sizeof korvi_proxy, "%.240s:%d", proxy_host, proxy_port);
        }
    }
    return 0;
}

int diagnostics_finish() {
    diagnostics_initialized = false;
    return 0;
}

int korvi_finish_diag() { return diagnostics_finish(); }

bool diagnostics_is_initialized() { return diagnostics_initialized; }
int diagnostics_is_flag_set(int flag) { return flags & flag; }
const char* diagnostics_get_korvi_dir() { return korvi_dir; }
const char* diagnostics_get_korvi_install_dir() { return korvi_install_dir; }
const char* diagnostics_get_symstore() { return symstore; }
const char* diagnostics_get_proxy() { return korvi_proxy; }
bool diagnostics_is_proxy_enabled() { return korvi_proxy_enabled; }

void diagnostics_get_log_sizes(double& stdout_size, double& stderr_size) {
    stdout_size = stdout_file_size;
    stderr_size = stderr_file_size;
}

int diagnostics_set_symstore(const char* location) {
    if (!symstore[0]) copy_cut(symstore, sizeof symstore, location);
    return 0;
}

int diagnostics_set_aborted_via_gui() {
    aborted_via_gui.store(true, std::memory_order_relaxed);
    return 0;
}

bool diagnostics_is_aborted_via_gui() { return aborted_via_gui.load(std::memory_order_relaxed); }

void set_signal_exit_code(int code) { signal_exit_code.store(code, std::memory_order_relaxed); }

void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max) {
    if (stdout_max) max_stdout_file_size = stdout_max;
    if (stderr_max) max_stderr_file_size = stderr_max;
}

namespace {

// The log's text to the archive, then the log empty again and still appended to, so that
// children writing into the same file do not overwrite our lines or we theirs.
int rotate(FILE* stream, FILE*& file, const char* log, const char* archive, double& size,
           bool unbuffered) {
    if (!file) return ERR_FOPEN;
    fflush(stream);
    korvi_copy(log, archive);
    size = 0;
    if (truncate(log, 0) < 0 && errno != ENOENT) return ERR_FOPEN;
    file = reopen_log(log, true, stream);
    if (!file) return ERR_FOPEN;
    if (unbuffered) setbuf(file, nullptr);
    return 0;
}

}  // namespace

int diagnostics_cycle_logs() {
    if ((flags & DIAG_REDIRECT_STDERR) && stderr_file_size > max_stderr_file_size) {
        int retval =
            rotate(stderr, stderr_file, stderr_log, stderr_archive, stderr_file_size, true);
        if (retval) return retval;
    }
    if ((flags & DIAG_REDIRECT_STDOUT) && stdout_file_size > max_stdout_file_size) {
        int retval =
            rotate(stdout, stdout_file, stdout_log, stdout_archive, stdout_file_size, false);
        if (retval) return retval;
    }
    return 0;
}

void korvi_trace(const char* format, ...) {
    if (!(flags & (DIAG_TRACE_TO_STDERR | DIAG_TRACE_TO_STDOUT))) return;
    time_t now = time(nullptr);
    struct tm tm;
    char when[64] = "";
    if (localtime_r(&now, &tm)) asctime_r(&tm, when);
    for (int i = int(strlen(when)) - 1; i >= 0 && (when[i] == '\n' || when[i] == '\r'); --i) {
        when[i] = 0;
    }
    char message[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (flags & DIAG_TRACE_TO_STDERR) {
        int n = fprintf(stderr, "[%s] TRACE: %s\n", when, message);
        if (n > 0) stderr_file_size += n;
    }
    if (flags & DIAG_TRACE_TO_STDOUT) {
        int n = fprintf(stdout, "[%s] TRACE: %s\n", when, message);
        if (n > 0) stdout_file_size += n;
    }
}

void korvi_info(const char*) {}

void korvi_catch_signal(int sig) {
    int saved_errno = errno;
    const char* line = nullptr;
    switch (sig) {
    case SIGHUP:
        put("SIGHUP: terminal line hangup\n");
        errno = saved_errno;
        return;
    case SIGPIPE:
        put("SIGPIPE: write on a pipe with no reader\n");
        errno = saved_errno;
        return;
    case SIGINT: line = "SIGINT: interrupt program\n"; break;
    case SIGILL: line = "SIGILL: illegal instruction\n"; break;
    case SIGABRT: line = "SIGABRT: abort called\n"; break;
    case SIGBUS: line = "SIGBUS: bus error\n"; break;
    case SIGSEGV: line = "SIGSEGV: segmentation violation\n"; break;
    case SIGSYS: line = "SIGSYS: system call given invalid argument\n"; break;
    default: break;
    }
    int code = signal_exit_code.load(std::memory_order_relaxed);
    long self = syscall(SYS_gettid);
    long writer = 0;
    if (!report_thread.compare_exchange_strong(writer, self)) {
        if (writer == self) {
            // A fault inside our own report: no second report, no loop.
            if (line) put(line);
            put("\nExiting...\n");
            _exit(code);
        }
        // Another thread is writing the report and will end the process.
        pause_ms(30000);
        _exit(code);
    }
    // A fault inside the report must come back here rather than meet a blocked signal.
    sigset_t fatal;
    sigemptyset(&fatal);
    for (int s : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGFPE}) sigaddset(&fatal, s);
    pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);

    if (line) {
        put(line);
    } else {
        put("unknown signal ");
        put_int(sig);
        put("\n");
    }
    PrintBacktrace();
    put("\nExiting...\n");
    _exit(code);
}

void korvi_set_signal_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa)) return;
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) return;
    sa.sa_flags &= ~SA_SIGINFO;
    sa.sa_handler = handler;
    sigaction(sig, &sa, nullptr);
}

void korvi_set_signal_handler_force(int sig, void (*handler)(int)) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa)) return;
    sa.sa_flags &= ~SA_SIGINFO;
    sa.sa_handler = handler;
    sigaction(sig, &sa, nullptr);
}

int korvi_install_signal_handlers() {
    // The first backtrace loads the unwinder, which allocates: do it now, not in a handler.
    void* frame[2];
    backtrace(frame, 2);
    note_utc_offset();
    note_load_address();
    for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE}) {
        korvi_set_signal_handler(sig, korvi_catch_signal);
    }
    return 0;
}

void PrintBacktrace() {
    // What the program wrote before goes first, unless another thread is in the middle of a
    // line: the offset and load address were noted at start, without the locks they take.
    if (report_thread.load() == 0) flush_if_free(stderr, 0);
    GetNameOfAndPathToThisProcess(report_name, sizeof report_name, report_path,
                                  sizeof report_path);
    if (report_name[0]) {
        put("\nCrashed executable name: ");
        put(report_name);
        put("\n");
    }
    put("built using KORVI library version ");
    put(KORVI_LIBRARY_VERSION);
    put("\n");

    struct utsname uts;
    bool have_uts = uname(&uts) == 0;
    put("Machine type ");
    put(have_uts ? uts.machine : "unknown");
    put(" (");
    put_int(long(sizeof(void*) * 8));
    put("-bit executable)\n");
    print_system_version(have_uts ? &uts : nullptr);

    char when[32];
    format_asctime(time(nullptr), when);
    put(when);
    put("\n");

    void* frames[128];
    int n = backtrace(frames, 128);
    if (n > 0) print_frames(frames, n);
    unsigned long load_address = exe_load_address.load(std::memory_order_relaxed);
    if (load_address) {
        put("Executable loaded at ");
        put_hex(load_address);
        put("\n");
    }
    put("\n");

    print_images();
}

RAW_LINE& RAW_LINE::prefix() {
    time_t now = time(nullptr);
    char when[32];
    format_asctime(now, when);  // "Tue Dec 22 03:24:08 2026\n": the clock is at 11
    char hms[9];
    memcpy(hms, when + 11, 8);
    hms[8] = 0;
    return text(hms).text(" (").number(long(getpid())).text("):");
}

RAW_LINE& RAW_LINE::text(const char* s) {
    size_t n = strlen(s);
    if (n > sizeof buf_ - len_) n = sizeof buf_ - len_;
    memcpy(buf_ + len_, s, n);
    len_ += n;
    return *this;
}

RAW_LINE& RAW_LINE::number(long v) {
    char digits[24];
    return text(format_decimal(v, digits));
}

// Whole or not at all: a full disk takes back the part of the line that fitted.
void RAW_LINE::write_stderr() { write_line(STDERR_FILENO, buf_, len_); }

void diagnostics_note_utc_offset() { note_utc_offset(); }

bool flush_if_free(FILE* stream, double seconds) {
    long tries = long(seconds * 200);
    for (long i = 0;; ++i) {
        if (ftrylockfile(stream) == 0) {
            fflush_unlocked(stream);
            funlockfile(stream);
            return true;
        }
        if (i >= tries) return false;
        pause_ms(5);
    }
}

char* BT_PersistentFGets(char* buf, int size, FILE* stream) {
    if (size < 1) return nullptr;
    buf[0] = 0;
    int len = 0;
    while (len < size - 1) {
        // fgets leaves what it read before an interrupted read in the buffer without a
        // terminator: zeros keep that text.
        memset(buf + len, 0, size_t(size - len));
        errno = 0;
        char* got = fgets(buf + len, size - len, stream);
        len = int(strlen(buf));
        if (!got) {
            if (errno == EINTR && !feof(stream)) {
                clearerr(stream);
                continue;
            }
            break;
        }
        if (len > 0 && buf[len - 1] == '\n') break;
    }
    return buf[0] ? buf : nullptr;
}

void GetNameOfAndPathToThisProcess(char* name, int name_size, char* path, int path_size) {
    if (name_size > 0) name[0] = 0;
    if (path_size > 0) path[0] = 0;
    // The path is read into the caller's buffer when it is large enough: the timer thread's
    // stack is small, and this runs in signal handlers.
    char local[256];
    char* exe = path_size >= int(sizeof local) ? path : local;
    const size_t exe_size = exe == path ? size_t(path_size) : sizeof local;
    // readlink cuts a long path to fit by itself.
    ssize_t n = readlink("/proc/self/exe", exe, exe_size - 1);
    exe[n > 0 ? n : 0] = 0;
    if (exe != path && path_size > 1) copy_cut(path, size_t(path_size), exe);
    char buf[256];
    n = read_file("/proc/self/comm", buf, sizeof buf);
    if (n > 0 && name_size > 0) {
        if (buf[n - 1] == '\n') buf[n - 1] = 0;
        complete_process_name(buf, sizeof buf, exe);
        copy_cut(name, size_t(name_size), buf);
    }
}

}  // namespace korvi
