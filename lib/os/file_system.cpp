#include "lib/os/file_system.h"

#include "korvi/error_codes.h"
#include "lib/base/time_utils.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvi {

char korvi_failed_file[1024];

namespace {

// Random pauses keep processes that meet the same busy file from retrying in step.
double random_pause(double max_seconds) {
    return max_seconds * std::rand() / 2147483647.0;
}

// Runs "mv -- old new" as a child, without a shell, and waits for it. Returns 0 when mv
// succeeded, 1 when it ran and failed, -1 when it could not be started.
int run_mv(const char* old_path, const char* new_path) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    // The caller reports the failure as ERR_RENAME; mv's own complaints, once per retry,
    // would only flood the log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // mv must not inherit a blocked or ignored signal from a thread of ours.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGALRM, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // "--" keeps a path that begins with "-" from being read as an option.
    char* argv[] = {const_cast<char*>("mv"), const_cast<char*>("--"),
                    const_cast<char*>(old_path), const_cast<char*>(new_path), nullptr};
    pid_t pid;
    const int rc = posix_spawnp(&pid, "mv", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;

    int status;
    pid_t w;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w != pid) return 1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    // glibc reports an exec failure of the child as exit status 127.
    return WIFEXITED(status) && WEXITSTATUS(status) == 127 ? -1 : 1;
}

// The last resort when mv cannot be run: copy a regular file and delete the original.
bool copy_and_delete(const char* old_path, const char* new_path) {
    if (!is_file(old_path)) return false;
    if (korvi_copy(old_path, new_path) != 0) return false;
    return unlink(old_path) == 0;
}

bool rename_once(const char* old_path, const char* new_path) {
    if (rename(old_path, new_path) == 0) return true;
    const int mv = run_mv(old_path, new_path);
    if (mv == 0) return true;
    if (mv < 0) return copy_and_delete(old_path, new_path);
    return false;
}

bool stat_ok(const char* path, struct stat& sb) {
    return stat(path, &sb) == 0;
}

bool lstat_ok(const char* path, struct stat& sb) {
    return lstat(path, &sb) == 0;
}

// `type` is one of the S_IF* file types; `follow` looks through a symbolic link.
bool has_type(const char* path, mode_t type, bool follow) {
    struct stat sb;
    return (follow ? stat_ok(path, sb) : lstat_ok(path, sb)) && (sb.st_mode & S_IFMT) == type;
}

}  // namespace

FILE* korvi_fopen(const char* path, const char* mode) {
    struct stat sb;
    if (std::strchr(mode, 'r') && !stat_ok(path, sb)) return nullptr;

    // "e" makes glibc open with O_CLOEXEC, so no fork in another thread can catch the
    // descriptor before the flag is set.
    char full_mode[16];
    std::snprintf(full_mode, sizeof full_mode, "%s%s", mode, std::strchr(mode, 'e') ? "" : "e");

    FILE* f = std::fopen(path, full_mode);
    for (int round = 0; !f && round < 5; ++round) {
        const int err = errno;
        korvi_sleep(random_pause(1));
        if (err != EINTR) {
            errno = err;
            return nullptr;
        }
        f = std::fopen(path, full_mode);
    }
    return f;
}

int korvi_rename(const char* old_path, const char* new_path) {
    if (rename_once(old_path, new_path)) return 0;
    const double start = monotonic_now();
    do {
        korvi_sleep(random_pause(2));
        if (rename_once(old_path, new_path)) return 0;
    } while (monotonic_now() - start < 5);
    return ERR_RENAME;
}

int korvi_delete_file(const char* path) {
    // lstat, so that a dangling link is deleted rather than taken for nothing at all.
    struct stat sb;
    if (!lstat_ok(path, sb)) return 0;
    if (unlink(path) == 0) return 0;
    const double start = monotonic_now();
    do {
        korvi_sleep(random_pause(2));
        if (unlink(path) == 0 || errno == ENOENT) return 0;
    } while (monotonic_now() - start < 5);
    std::snprintf(korvi_failed_file, sizeof korvi_failed_file, "%s", path);
    return ERR_UNLINK;
}

int korvi_copy(const char* src, const char* dst) {
    FILE* in = korvi_fopen(src, "rb");
    if (!in) return ERR_FOPEN;
    FILE* out = korvi_fopen(dst, "wb");
    if (!out) {
        std::fclose(in);
        return ERR_FOPEN;
    }
    int rc = 0;
    static const size_t BLOCK = 65536;
    char* buf = static_cast<char*>(std::malloc(BLOCK));
    if (!buf) {
        rc = ERR_MALLOC;
    } else {
        for (;;) {
            const size_t n = std::fread(buf, 1, BLOCK, in);
            if (n == 0) {
                // A read error is not the end of the source: say so instead of leaving a
                // short copy that looks complete.
                if (std::ferror(in)) rc = ERR_FREAD;
                break;
            }
            if (std::fwrite(buf, 1, n, out) != n) {
                rc = ERR_FWRITE;
                break;
            }
        }
        std::free(buf);
    }
    std::fclose(in);
    // The last block is written by fclose; a full disk shows up only here.
    if (std::fclose(out) != 0 && rc == 0) rc = ERR_FWRITE;

    struct stat sb;
    if (lstat_ok(src, sb)) {
        if (chown(dst, sb.st_uid, sb.st_gid) != 0) {
            // not the owner: keep our own
        }
        chmod(dst, sb.st_mode & 07777);
    }
    return rc;
}

int korvi_truncate(const char* path, double size) {
    // Converting a double that off_t cannot hold (NaN, a negative or huge size) is undefined.
    // 2^63 is exact as a double, and every double below it fits in off_t.
    if (!(size >= 0 && size < 9223372036854775808.0)) return ERR_TRUNCATE;
    const off_t len = static_cast<off_t>(size);
    return truncate(path, len) == 0 ? 0 : ERR_TRUNCATE;
}

int korvi_touch_file(const char* path) {
    if (korvi_file_exists(path)) return 0;
    // No O_TRUNC: a file that appeared since the test stays as it is.
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

int korvi_mkdir(const char* path) {
    if (is_dir(path)) return 0;
    // Slot and project directories must be group-writable whatever mask the client gave us,
    // since other programs of the same group use them. The mask is process-wide, so it is
    // cleared only around the one call.
    const mode_t old_mask = umask(0);
    const int rc = mkdir(path, 0771);
    umask(old_mask);
    return rc == 0 ? 0 : ERR_MKDIR;
}

int korvi_make_dirs(const char* base, const char* path) {
    if (std::strlen(base) + std::strlen(path) >= 1024) return ERR_BUFFER_OVERFLOW;
    std::string reached = base;
    const char* p = path;
    const char* slash;
    while ((slash = std::strchr(p, '/')) != nullptr) {
        reached += '/';
        reached.append(p, static_cast<size_t>(slash - p));
        const int rc = korvi_mkdir(reached.c_str());
        if (rc) return rc;
        p = slash + 1;
    }
    return 0;
}

int korvi_rmdir(const char* path) {
    return rmdir(path) == 0 ? 0 : ERR_RMDIR;
}

int clean_out_dir(const char* dir) {
    DIR* d = dir_open(dir);
    if (!d) return 0;
    char name[1024];
    int rc = 0;
    while (dir_scan(name, d, sizeof name) == 0) {
        const std::string path = std::string(dir) + "/" + name;
        // Only a real directory is emptied: a link to a directory elsewhere is deleted as a
        // link, and what it points to is left alone.
        if (is_dir(path.c_str())) {
            clean_out_dir(path.c_str());
            korvi_rmdir(path.c_str());
        }
        rc = korvi_delete_file(path.c_str());
        if (rc) break;
    }
    dir_close(d);
    return rc;
}

bool is_dir_empty(const char* dir) {
    DIR* d = dir_open(dir);
    if (!d) return true;
    const bool empty = dir_scan(nullptr, d, 0) != 0;
    dir_close(d);
    return empty;
}

int dir_size(const char* dir, double& size, bool recurse) {
    size = 0;
    DIR* d = dir_open(dir);
    if (!d) return ERR_OPENDIR;
    char name[1024];
    while (dir_scan(name, d, sizeof name) == 0) {
        const std::string path = std::string(dir) + "/" + name;
        struct stat sb;
        if (!lstat_ok(path.c_str(), sb)) continue;
        if (S_ISDIR(sb.st_mode)) {
            double sub;
            if (recurse && dir_size(path.c_str(), sub, true) == 0) size += sub;
        } else if (S_ISREG(sb.st_mode)) {
            size += static_cast<double>(sb.st_size);
        }
    }
    dir_close(d);
    return 0;
}

DIR* dir_open(const char* dir) {
    return opendir(dir);
}

int dir_scan(char* name, DIR* d, int len) {
    for (;;) {
        struct dirent* e = readdir(d);
        if (!e) return ERR_READDIR;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (name && len > 0) std::snprintf(name, static_cast<size_t>(len), "%s", e->d_name);
        return 0;
    }
}

void dir_close(DIR* d) {
    if (d) closedir(d);
}

DirScanner::DirScanner(const std::string& dir) : dirp(opendir(dir.c_str())) {}

DirScanner::~DirScanner() {
    if (dirp) closedir(dirp);
}

bool DirScanner::scan(std::string& name) {
    if (!dirp) return false;
    for (;;) {
        struct dirent* e = readdir(dirp);
        if (!e) return false;
        if (e->d_name[0] == '.') continue;
        name = e->d_name;
        return true;
    }
}

bool korvi_file_exists(const char* path) {
    struct stat sb;
    return stat_ok(path, sb);
}

bool korvi_file_or_symlink_exists(const char* path) {
    struct stat sb;
    return lstat_ok(path, sb);
}

bool is_file(const char* path) { return has_type(path, S_IFREG, false); }

bool is_dir(const char* path) { return has_type(path, S_IFDIR, false); }

bool is_symlink(const char* path) { return has_type(path, S_IFLNK, false); }

bool is_file_follow_symlinks(const char* path) { return has_type(path, S_IFREG, true); }

bool is_dir_follow_symlinks(const char* path) { return has_type(path, S_IFDIR, true); }

int file_size(const char* path, double& size) {
    struct stat sb;
    if (!stat_ok(path, sb)) return ERR_NOT_FOUND;
    size = static_cast<double>(sb.st_size);
    return 0;
}

int get_filesystem_info(double& total, double& free_space, const char* path) {
    struct statvfs fs;
    if (statvfs(path, &fs) != 0) {
        std::perror("statvfs");
        return ERR_STATFS;
    }
    const double block = static_cast<double>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    total = static_cast<double>(fs.f_blocks) * block;
    free_space = static_cast<double>(fs.f_bavail) * block;
    return 0;
}

int korvi_getcwd(char* buf) {
    if (getcwd(buf, 1024)) return 0;
    const int err = errno;
    buf[0] = 0;
    return err == ERANGE ? ERR_BUFFER_OVERFLOW : ERR_NOT_FOUND;
}

int relative_to_absolute(const char* rel, char* buf) {
    const int rc = korvi_getcwd(buf);
    if (rc) return rc;
    if (!rel[0]) return 0;
    const size_t n = std::strlen(buf);
    const int w = std::snprintf(buf + n, 1024 - n, "/%s", rel);
    if (w < 0 || static_cast<size_t>(w) >= 1024 - n) {
        buf[0] = 0;
        return ERR_BUFFER_OVERFLOW;
    }
    return 0;
}

int korvi_chown(const char* path, gid_t gid) {
    if (gid == 0) return 0;
    return chown(path, static_cast<uid_t>(-1), gid) == 0 ? 0 : ERR_CHOWN;
}

FILE_LOCK::FILE_LOCK() : lock_fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
    if (lock_fd >= 0) close(lock_fd);
}

int FILE_LOCK::lock(const char* path) {
    if (lock_fd < 0) {
        lock_fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
        if (lock_fd < 0) return ERR_OPEN;
    }
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(lock_fd, F_SETLK, &fl) != 0) return ERR_FCNTL;
    locked = true;
    return 0;
}

int FILE_LOCK::unlock(const char* path) {
    if (lock_fd >= 0) close(lock_fd);
    lock_fd = -1;
    korvi_delete_file(path);
    locked = false;
    return 0;
}

int read_file_malloc(const char* path, char*& buf, unsigned long max_len, bool tail) {
    double dsize;
    int rc = file_size(path, dsize);
    if (rc) return rc;
    FILE* f = korvi_fopen(path, "rb");
    if (!f) return ERR_FOPEN;
    size_t size = static_cast<size_t>(dsize);
    if (max_len && size > max_len) {
        if (tail) fseeko(f, static_cast<off_t>(size - max_len), SEEK_SET);
        size = max_len;
    }
    char* data = static_cast<char*>(std::malloc(size + 1));
    if (!data) {
        std::fclose(f);
        return ERR_MALLOC;
    }
    const size_t n = std::fread(data, 1, size, f);
    data[n] = 0;
    std::fclose(f);
    buf = data;
    return 0;
}

int read_file_string(const char* path, std::string& s, unsigned long max_len, bool tail) {
    s.clear();
    char* buf;
    const int rc = read_file_malloc(path, buf, max_len, tail);
    if (rc) return rc;
    s = buf;
    std::free(buf);
    return 0;
}

int wait_client_mutex(const char* dir, double timeout) {
    // Held until the process ends; destroyed at exit, which closes its descriptor.
    static FILE_LOCK client_lock;
    const std::string path = std::string(dir) + "/lockfile";
    const double start = monotonic_now();
    for (;;) {
        int rc = client_lock.lock(path.c_str());
        if (rc == 0) return 0;
        if (rc == ERR_FCNTL) rc = ERR_ALREADY_RUNNING;
        korvi_sleep(1);
        if (monotonic_now() - start > timeout) return rc;
    }
}

}  // namespace korvi
