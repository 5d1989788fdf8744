#include "samples/wrapper/wrapper_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "korvi/korvi_api.h"
#include "lib/os/checked_write.h"

using namespace korvi;

namespace {

// The standard error the wrapper was started with; -1 when it had none.
int given_stderr = -1;
bool failure_reported = false;

// Both refer to one file: a copy there would only repeat the failure.
bool same_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The standard error given is the client's log, elsewhere than the slot: its writes are not
// among those a test fails.
void write_to_given(const char* text, size_t n) {
    while (n > 0) {
        const ssize_t w = write(given_stderr, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// `line` could not go to stderr.txt (errno `err`, 0 when unknown): it goes to the given standard error, after
// one line naming the failure.
void hand_to_given_stderr(int err, const char* line, size_t n) {
    if (given_stderr < 0 || same_file(given_stderr, STDERR_FILENO)) return;
    if (!failure_reported) {
        failure_reported = true;
        char head[256];
        char prefix[64];
        korvi_msg_prefix(prefix, sizeof prefix);
        const int k = snprintf(head, sizeof head, "%s wrapper: can't write stderr.txt%s%s\n",
                               prefix, err ? ": " : "", err ? strerror(err) : "");
        if (k > 0) write_to_given(head, static_cast<size_t>(k));
    }
    if (line && n) write_to_given(line, n);
}

}  // namespace

void keep_standard_streams() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int null_fd = open("/dev/null", O_RDWR);  // takes the lowest free number: fd
        if (null_fd >= 0 && null_fd != fd) close(null_fd);
    }
    given_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
}

int check_slot_writable() {
    const char* why = nullptr;
    struct statvfs vfs;
    if (statvfs(".", &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) {
        why = "it is on a read-only file system";
    } else if (faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        why = strerror(errno);
    }
    if (!why) return 0;
    char cwd[1024];
    if (!getcwd(cwd, sizeof cwd)) snprintf(cwd, sizeof cwd, ".");
    wrapper_logf("wrapper: can't write the slot directory %s: %s", cwd, why);
    return EXIT_SLOT_NOT_WRITABLE;
}

void report_log_start(int retval) {
    if (!retval) {
        // A line cut short by a full disk or a kill must not run into this run's first.
        struct stat sb;
        char last = '\n';
        if (fstat(STDERR_FILENO, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0 &&
            pread(STDERR_FILENO, &last, 1, sb.st_size - 1) == 1 && last != '\n') {
            write_line(STDERR_FILENO, "\n", 1);
        }
        return;
    }
    const int err = errno;
    // The runtime could not open the log: its lines stay on the standard error given.
    wrapper_logf("wrapper: can't open stderr.txt (%d: %s); logging here instead", retval,
                 strerror(err));
}

void wrapper_log(const std::string& text) {
    char prefix[64];
    korvi_msg_prefix(prefix, sizeof prefix);
    const std::string line = std::string(prefix) + " " + text + "\n";
    const int err = write_line(STDERR_FILENO, line.data(), line.size());
    if (err) hand_to_given_stderr(err, line.data(), line.size());
}

void wrapper_logf(const char* format, ...) {
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    // Sized first: a command line of any length is said whole.
    const int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    wrapper_log(text);
}

void check_log_stream() {
    if (!ferror(stderr)) return;
    clearerr(stderr);
    static const char lost[] = "wrapper: a line of the log was lost\n";
    hand_to_given_stderr(0, lost, sizeof lost - 1);
}
