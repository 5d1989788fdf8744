#include "lib/os/checked_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvi {

namespace {

// 0: disarmed. Plain words: the writes that count run in one thread.
long fault_at = 0;
long writes_seen = 0;
int fault_errno = ENOSPC;
char marker[1024];  // created when the first fault is injected; empty: none

}  // namespace

void arm_write_faults(const char* plan) {
    fault_at = 0;
    writes_seen = 0;
    fault_errno = ENOSPC;
    marker[0] = 0;
    if (!plan || !*plan) return;
    char* end = nullptr;
    const long n = strtol(plan, &end, 10);
    if (n <= 0) return;
    if (!strncmp(end, ":EIO", 4)) fault_errno = EIO;
    if (const char* at = strchr(end, '@')) {
        strncpy(marker, at + 1, sizeof marker - 1);
        marker[sizeof marker - 1] = 0;
    }
    fault_at = n;
}

int injected_write_fault() {
    if (!fault_at) return 0;
    if (++writes_seen < fault_at) return 0;
    if (writes_seen == fault_at && marker[0]) {
        // Creating the file writes nothing, so it tells a test that the fault came.
        const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    return fault_errno;
}

namespace {

int write_all(int fd, const void* buf, size_t n, bool counted) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        if (counted) {
            if (int e = injected_write_fault()) return e;
        }
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

}  // namespace

int write_whole(int fd, const void* buf, size_t n) { return write_all(fd, buf, n, true); }

int write_whole_uncounted(int fd, const void* buf, size_t n) {
    return write_all(fd, buf, n, false);
}

int write_file_synced(const char* path, const void* buf, size_t n) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int err = write_whole(fd, buf, n);
    if (!err && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err) err = errno;
    return err;
}

int write_line(int fd, const char* line, size_t n) {
    if (int e = injected_write_fault()) return e;
    ssize_t w;
    do {
        w = write(fd, line, n);
    } while (w < 0 && errno == EINTR);
    if (w < 0) return errno;
    if (static_cast<size_t>(w) == n) return 0;
    // A part of a line would be glued to whatever comes next, here or in the next run.
    struct stat sb;
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (end >= w && fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size == end) {
        const int ignored = ftruncate(fd, end - w);
        (void)ignored;
    }
    return ENOSPC;
}

}  // namespace korvi
