/*
 * Turns the text under /proc into process records and adds up CPU time and memory over them. A
 * snapshot parses one stat line per process into a map and links children to parents once the map
 * is complete. The totals then work on that map through two marks in its records: procinfo_app
 * must run before procinfo_non_korvi, which leaves out what the first has marked. The CPU time of
 * a single tree goes another way: it follows the kernel's children lists and reads each stat line
 * afresh, and takes a snapshot only when those lists fail.
 */
#include "lib/os/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "korvi/error_codes.h"

namespace korvi {

std::atomic<long> iBrandID{-1};

namespace {

const char* const BRAND_FILE = "/Library/Application Support/KORVI Data/Branding";

// Asked of the system once, on first use. The fallback keeps the divisor positive when sysconf
// reports failure with -1.
double clock_ticks_per_second() {
    static const double ticks = [] {
        long t = sysconf(_SC_CLK_TCK);
        return t > 0 ? double(t) : 100.0;
    }();
    return ticks;
}

double page_size_bytes() {
    static const double size = [] {
        long s = sysconf(_SC_PAGESIZE);
        return s > 0 ? double(s) : 4096.0;
    }();
    return size;
}

// Called for every snapshot, but returns at once when a brand is known. A missing file, or one
// that does not begin with the expected key, stores 0: that selects no brand and still ends the
// retries.
void read_brand_once() {
    long expected = -1;
    if (iBrandID.load(std::memory_order_relaxed) >= 0) return;
    long brand = 0;
    FILE* f = fopen(BRAND_FILE, "re");
    if (f) {
        long v;
        if (fscanf(f, "BrandId=%ld\n", &v) == 1) brand = v;
        fclose(f);
    }
    // Two threads may both get this far and read the file. Only the one that still finds -1 stores
    // its value, so a brand already set is not replaced.
    iBrandID.compare_exchange_strong(expected, brand, std::memory_order_relaxed);
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// Reads a whole small /proc file relative to `dirfd` into `buf` (NUL-terminated); the length,
// or -1 if it cannot be opened or read (the process has gone, or is not ours to look at).
ssize_t read_small_file(int dirfd, const char* name, char* buf, size_t size) {
    int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t len = 0;
    // One byte is kept back for the terminator, so a 1024-byte buffer takes at most 1023 bytes and
    // longer text is cut there without an error.
    while (len + 1 < size) {
        ssize_t n = read(fd, buf + len, size - 1 - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return -1;
        }
        if (n == 0) break;
        len += size_t(n);
    }
    close(fd);
    buf[len] = 0;
    return ssize_t(len);
}

void complete_long_name(int procfd, const char* pid_name, PROCINFO& p) {
    // Only a name of exactly 15 characters can have been cut, so shorter ones are spared the extra
    // system call.
    if (strlen(p.command) != 15) return;
    char link_name[300];
    snprintf(link_name, sizeof link_name, "%s/exe", pid_name);
    char target[4096];
    // readlinkat does not terminate its result, hence the byte held back here and the terminator
    // set below. If the link can't be read, the short name stays.
    ssize_t n = readlinkat(procfd, link_name, target, sizeof target - 1);
    if (n <= 0) return;
    target[n] = 0;
    complete_process_name(p.command, sizeof p.command, target);
}

}  // namespace

void complete_process_name(char* name, size_t size, const char* exe) {
    if (size == 0 || strlen(name) != 15) return;
    size_t len = strlen(exe);
    const char deleted[] = " (deleted)";
    const size_t n_deleted = sizeof deleted - 1;
    // Example: for "/opt/abcdefghijklmnopq (deleted)" len drops from 32 to 22, start ends at 5 and
    // the base name has 17 characters. If `name` is "abcdefghijklmno", it becomes
    // "abcdefghijklmnopq".
    if (len > n_deleted && !strcmp(exe + len - n_deleted, deleted)) len -= n_deleted;
    size_t start = len;
    while (start > 0 && exe[start - 1] != '/') start--;
    const char* base = exe + start;
    size_t n_base = len - start;
    // A renamed process keeps its own name rather than the file's.
    if (n_base < 15 || strncmp(base, name, 15) != 0) return;
    if (n_base >= size) n_base = size - 1;
    // Copied by length, because the text at `base` may run on into the " (deleted)" suffix.
    memcpy(name, base, n_base);
    name[n_base] = 0;
}

// Resets pid as well, so a total meant for procinfo_app needs its pid set after this call.
void PROCINFO::clear() {
    pid = 0;
    parent_pid = 0;
    virtual_size = 0;
    resident_size = 0;
    page_ins = 0;
    user_time = 0;
    kernel_time = 0;
    children_cpu_time = 0;
    is_korvi_process = false;
    is_low_priority = false;
    command[0] = 0;
    scanned = false;
    children.clear();
}

bool procinfo_parse_stat(const char* text, PROCINFO& p) {
    p.clear();
    char* end;
    errno = 0;
    long pid = strtol(text, &end, 10);
    // strtol reports overflow only through errno and does not reset it on success, which is why it
    // is zeroed before the call.
    if (end == text || errno || pid <= 0) return false;
    const char* open = strchr(end, '(');
    // The name may itself hold blanks and parentheses: it ends at the last ')'.
    const char* close = strrchr(text, ')');
    // With "42 (a) b) S 1" the first '(' and the last ')' enclose the name "a) b".
    if (!open || !close || close < open) return false;
    size_t name_len = size_t(close - open - 1);
    if (name_len >= sizeof p.command) name_len = sizeof p.command - 1;
    memcpy(p.command, open + 1, name_len);
    p.command[name_len] = 0;

    const char* s = close + 1;
    while (*s == ' ') ++s;
    if (!*s) return false;
    ++s;  // state letter
    // Fields 4 to 24 of the stat line, in order.
    long long f[25];
    for (int i = 4; i <= 24; ++i) {
        errno = 0;
        f[i] = strtoll(s, &end, 10);
        // A line that ends early or holds a number out of range is refused as a whole. The numeric
        // members are assigned only after this loop, so on failure they are still 0.
        if (end == s || errno) return false;
        s = end;
    }
    double tick = clock_ticks_per_second();
    p.pid = int(pid);
    p.parent_pid = int(f[4]);
    p.page_ins = (unsigned long)f[12];
    // At 100 ticks per second, 250 ticks become 2.5 seconds.
    p.user_time = double(f[14]) / tick;
    p.kernel_time = double(f[15]) / tick;
    p.children_cpu_time = double(f[16] + f[17]) / tick;
    // Nice 19 gives 12, which is low priority; nice 18 gives 13, which is not.
    p.is_low_priority = 31 - f[19] < 13;
    p.virtual_size = double((unsigned long long)f[23]);
    p.resident_size = double(f[24]) * page_size_bytes();
    return true;
}

bool procinfo_is_korvi_name(const char* command) {
    if (strcasestr(command, "korvi")) return true;
    // Before the first snapshot this is -1, so until then only the "korvi" test can succeed.
    long brand = iBrandID.load(std::memory_order_relaxed);
    if (brand == 1 && !strcmp(command, "Lumarid Desktop")) return true;
    if (brand == 2 && !strcmp(command, "Ostrevan Desktop")) return true;
    return false;
}

int procinfo_setup(PROC_MAP& pm, bool full_names) {
    pm.clear();
    int own_pid = getpid();
    // Must come before the loop, where procinfo_is_korvi_name judges names by the brand.
    read_brand_once();

    DIR* dir = opendir("/proc");
    if (!dir) return ERR_FOPEN;
    int procfd = dirfd(dir);
    int retval = 0;
    char name[300];
    char buf[1024];
    PROCINFO p;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        struct dirent* de = readdir(dir);
        if (!de) {
            if (errno) retval = ERR_FGETS;
            break;
        }
        if (!all_digits(de->d_name)) continue;
        snprintf(name, sizeof name, "%s/stat", de->d_name);
        // A process may end between the directory read and this one; it is then skipped and the
        // snapshot goes on.
        if (read_small_file(procfd, name, buf, sizeof buf) <= 0) continue;
        if (!procinfo_parse_stat(buf, p)) continue;
        if (full_names) complete_long_name(procfd, de->d_name, p);
        // The calling process counts as client side whatever its name is.
        p.is_korvi_process = p.pid == own_pid || procinfo_is_korvi_name(p.command);
        pm.emplace(p.pid, p);
    }
    closedir(dir);
    // Runs after a failed directory read too, so that a partial snapshot is still linked.
    find_children(pm);
    return retval;
}

void find_children(PROC_MAP& pm) {
    // The map runs in ascending id, so each list comes out sorted without a sort. A second call on
    // the same table would append every child again. A process whose parent has no record enters
    // no list.
    for (auto& entry : pm) {
        auto parent = pm.find(entry.second.parent_pid);
        if (parent != pm.end()) parent->second.children.push_back(entry.first);
    }
}

// The record at `parent` is neither added nor marked here; procinfo_app does both before the call,
// which also keeps a circular chain from counting the root again.
void add_child_totals(PROCINFO& totals, PROC_MAP& pm, PROC_MAP::iterator parent) {
    // Iterative, in the same order as a recursive walk: a chain of processes may be deep.
    std::vector<int> pending(parent->second.children.rbegin(), parent->second.children.rend());
    while (!pending.empty()) {
        auto child = pm.find(pending.back());
        pending.pop_back();
        if (child == pm.end()) continue;
        PROCINFO& c = child->second;
        if (c.scanned) continue;
        totals.kernel_time += c.kernel_time;
        totals.user_time += c.user_time;
        totals.children_cpu_time += c.children_cpu_time;
        c.scanned = true;
        // Memory takes the larger value instead of a sum: with 200 MB in the total, descendants of
        // 100 and 300 MB leave 300.
        if (c.virtual_size > totals.virtual_size) totals.virtual_size = c.virtual_size;
        if (c.resident_size > totals.resident_size) totals.resident_size = c.resident_size;
        c.is_korvi_process = true;
        // Pushed in reverse so that the lowest id is popped first: children 7 and 9 go on as 9, 7,
        // and the descendants of 7 are visited before 9.
        pending.insert(pending.end(), c.children.rbegin(), c.children.rend());
    }
}

void procinfo_app(PROCINFO& totals, const std::vector<int>* other_pids, PROC_MAP& pm,
                  const char* graphics_name) {
    // Roots are met in ascending id, not tree order. A listed process with a lower id than its
    // listed ancestor is added as a root of its own, and the ancestor's walk then passes over it.
    for (auto it = pm.begin(); it != pm.end(); ++it) {
        PROCINFO& p = it->second;
        bool is_app = p.pid == totals.pid;
        if (!is_app && other_pids) {
            for (int id : *other_pids) {
                if (id == p.pid) {
                    is_app = true;
                    break;
                }
            }
        }
        if (is_app) {
            p.is_korvi_process = true;
            // Already counted as a descendant of an earlier root.
            if (!p.scanned) {
                totals.kernel_time += p.kernel_time;
                totals.user_time += p.user_time;
                totals.children_cpu_time += p.children_cpu_time;
                totals.virtual_size += p.virtual_size;
                totals.resident_size += p.resident_size;
                p.scanned = true;
                add_child_totals(totals, pm, it);
            }
        }
        // Only marks the process: its usage does not enter `totals`, and its children are not
        // marked through it.
        if (graphics_name && !strcmp(p.command, graphics_name)) p.is_korvi_process = true;
    }
}

void procinfo_non_korvi(PROCINFO& totals, PROC_MAP& pm) {
    totals.clear();
    for (auto& entry : pm) {
        const PROCINFO& p = entry.second;
        // The client-side mark comes from the name test in procinfo_setup and from the walks of
        // procinfo_app, so descendants with unrelated names are left out too.
        if (p.is_korvi_process || p.is_low_priority) continue;
        if (strstr(p.command, "VBoxSVC") || strstr(p.command, "VBoxXPCOMIPCD")) continue;
        totals.kernel_time += p.kernel_time;
        totals.user_time += p.user_time;
        totals.virtual_size += p.virtual_size;
        totals.resident_size += p.resident_size;
    }
}

bool procinfo_children(int pid, std::vector<int>& children) {
    children.clear();
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (!dir) return false;
    int taskfd = dirfd(dir);
    // Set once the main thread's own list has been opened. Without it an empty result could not be
    // told from a process that has gone or a kernel without these lists.
    bool main_listed = false;
    std::string text;
    char buf[4096];
    char name[300];
    for (struct dirent* de; (de = readdir(dir)) != nullptr;) {
        if (!all_digits(de->d_name)) continue;
        snprintf(name, sizeof name, "%s/children", de->d_name);
        int fd = openat(taskfd, name, O_RDONLY | O_CLOEXEC);
        // Another thread may have ended since the directory was read; its list is skipped.
        if (fd < 0) continue;
        if (atoi(de->d_name) == pid) main_listed = true;
        text.clear();
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // The whole list is gathered before parsing, because a read may end in the middle of a
            // number.
            text.append(buf, size_t(n));
        }
        close(fd);
        const char* s = text.c_str();
        for (;;) {
            char* end;
            long child = strtol(s, &end, 10);
            if (end == s) break;
            if (child > 0) children.push_back(int(child));
            s = end;
        }
    }
    closedir(dir);
    if (!main_listed) {
        children.clear();
        return false;
    }
    std::sort(children.begin(), children.end());
    // The threads' lists are read one after another, so a child that passes from an ending thread
    // to another can appear in both. unique drops only neighbours and needs the sort first.
    children.erase(std::unique(children.begin(), children.end()), children.end());
    return true;
}

namespace {

// The state letter of a /proc/PID/stat text, or 0 if it has none.
char stat_state(const char* text) {
    const char* close = strrchr(text, ')');
    // The third character is looked at only if the second is a blank, so the read can't pass the
    // end of the text.
    return close && close[1] == ' ' ? close[2] : 0;
}

// Sums what the tree under `root` accounts for, in pre-order: every process is read after its
// parent, so a child that its parent reaps meanwhile shows up in the parent's children time or
// not at all, never in both. The kernel marks a process it is reaping 'X'
// before it adds it to the parent's figure; such a process is left to the parent.
// `children_of(pid, out)` lists a process's children, false when it can't. False, with `cpu`
// untouched, when the root or its children can't be read.
template <class CHILDREN_OF>
bool sum_tree_cpu_time(int root, CHILDREN_OF children_of, double& cpu) {
    std::vector<int> pending = {root}, children;
    std::set<int> seen;
    char name[64];
    char buf[1024];
    PROCINFO p;
    double total = 0;
    while (!pending.empty()) {
        int pid = pending.back();
        pending.pop_back();
        // A reused id could make the lists circular; each process counts once.
        if (!seen.insert(pid).second) continue;
        snprintf(name, sizeof name, "/proc/%d/stat", pid);
        bool read = read_small_file(AT_FDCWD, name, buf, sizeof buf) > 0 &&
                    procinfo_parse_stat(buf, p);
        // Only an unreadable root is a failure; a descendant that can't be read has ended
        // meanwhile and adds nothing.
        if (!read && pid == root) return false;
        if (!read || stat_state(buf) == 'X') continue;  // ended meanwhile
        total += p.user_time + p.kernel_time + p.children_cpu_time;
        if (children_of(pid, children)) {
            // Siblings are popped highest id first. That is harmless, since the sum only needs
            // each parent read before its children.
            pending.insert(pending.end(), children.begin(), children.end());
        } else if (pid == root) {
            return false;
        }
    }
    cpu = total;
    return true;
}

}  // namespace

double process_tree_cpu_time(int pid) {
    double cpu;
    if (pid > 0 && sum_tree_cpu_time(pid, procinfo_children, cpu)) return cpu;
    // No children lists in this kernel (or `pid` is gone): the tree's shape from a snapshot.
    PROC_MAP pm;
    // Any error gives 0, even when part of the table was read.
    if (procinfo_setup(pm, false)) return 0;
    // Supplies only the shape of the tree; sum_tree_cpu_time still reads the times afresh, parent
    // before child.
    auto from_snapshot = [&pm](int p, std::vector<int>& children) {
        auto it = pm.find(p);
        if (it == pm.end()) return false;
        children = it->second.children;
        return true;
    };
    if (pm.count(pid) && sum_tree_cpu_time(pid, from_snapshot, cpu)) return cpu;
    return 0;
}

double reaped_children_cpu_time() {
    struct rusage ru;
    if (getrusage(RUSAGE_CHILDREN, &ru)) return 0;
    // Seconds and microseconds are joined: 2 s and 500000 us make 2.5.
    return double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6 +
           double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace korvi
