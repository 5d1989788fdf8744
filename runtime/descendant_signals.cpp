#include "runtime/descendant_signals.h"

#include "lib/os/process_control.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvi_rt {

namespace {

std::atomic<bool> busy{false};
int pids[MAX_PROCESSES];
int ppids[MAX_PROCESSES];
bool marked[MAX_PROCESSES];
int found[MAX_PROCESSES];  // indices of the marked, in the order they were found
char dirents[32768];

// The parent id, or -1 when the process has gone.
int read_ppid(int pid) {
    korvi::PROC_STAT st;
    return korvi::read_proc_stat(pid, st) ? st.parent_pid : -1;
}

int parse_pid(const char* name) {
    int v = 0;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9' || v > 100000000) return 0;
        v = v * 10 + (*name - '0');
    }
    return v;
}

struct linux_dirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Every process of the system with its parent, into pids and ppids; the count.
int snapshot() {
    int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int count = 0;
    for (;;) {
        long got = syscall(SYS_getdents64, fd, dirents, sizeof dirents);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (long off = 0; off < got;) {
            const linux_dirent64* d = reinterpret_cast<const linux_dirent64*>(dirents + off);
            off += d->d_reclen;
            int pid = parse_pid(d->d_name);
            if (pid <= 0 || count >= MAX_PROCESSES) continue;
            int ppid = read_ppid(pid);
            if (ppid < 0) continue;
            pids[count] = pid;
            ppids[count] = ppid;
            ++count;
        }
    }
    close(fd);
    return count;
}

}  // namespace

void signal_descendants(int sig, int then) {
    while (busy.exchange(true, std::memory_order_acquire)) {
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    int self = getpid();
    int count = snapshot();
    int nfound = 0;
    for (int i = 0; i < count; ++i) {
        marked[i] = ppids[i] == self;
        if (marked[i]) found[nfound++] = i;
    }
    // A descendant's parent is this process or a descendant found before: one look at the
    // table per descendant, so that a busy machine's table costs its size times theirs.
    for (int k = 0; k < nfound; ++k) {
        const int parent = pids[found[k]];
        for (int i = 0; i < count; ++i) {
            if (!marked[i] && ppids[i] == parent) {
                marked[i] = true;
                found[nfound++] = i;
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        if (!marked[i] || pids[i] <= 0 || pids[i] == self) continue;
        kill(pids[i], sig);
        if (then) kill(pids[i], then);
    }
    busy.store(false, std::memory_order_release);
}

}  // namespace korvi_rt
