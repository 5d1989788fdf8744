// Zip archive front end on the format layer of zip_format (zlib linked in). Unpacking works
// below one open directory descriptor and creates every path component with *at() calls that
// never follow a symbolic link, so an archive (or a link already in the target) cannot steer a
// write outside the target; and it writes no more than the archive declares and the target may
// hold.
#include "archive/korvi_zip.h"

#include "archive/zip_format.h"
#include "korvi/error_codes.h"
#include "lib/os/checked_write.h"
#include "lib/os/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace korvi;

unsigned char g_ucSort = 0;

namespace {

constexpr size_t MAX_LINK_TARGET = 4096;

class FD {
public:
    explicit FD(int fd = -1) : fd_(fd) {}
    ~FD() { reset(); }
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
    FD(FD&& other) noexcept : fd_(other.release()) {}
    FD& operator=(FD&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// ---------------------------------------------------------------------------- packing

int remove_old_archive(const std::string& archive) {
    int rc = korvi_delete_file(archive.c_str());
    if (rc) return zip_report(rc, "can't delete the old archive %s", archive.c_str());
    return 0;
}

int pack(const std::string& archive, const std::vector<std::string>& names) {
    struct ITEM {
        std::string path;
        std::string base;
        struct stat st;
    };
    // A listed name may be the old archive itself (a left-over of an interrupted run that a
    // pattern selects): it is passed over, not packed into its successor.
    struct stat old;
    bool have_old = stat(archive.c_str(), &old) == 0;

    int rc = 0;
    std::vector<ITEM> items;
    std::set<std::string> bases;
    for (const std::string& name : names) {
        ITEM item;
        item.path = name;
        if (stat(name.c_str(), &item.st) != 0) {
            // A dangling link or a file gone meanwhile costs its own member, not the archive.
            zip_report(0, "skipping %s: %s", name.c_str(), strerror(errno));
            continue;
        }
        // Names are stored without their directories, so a directory has nothing to
        // contribute; devices and pipes are no data to pack.
        if (!S_ISREG(item.st.st_mode)) continue;
        if (have_old && item.st.st_dev == old.st_dev && item.st.st_ino == old.st_ino) continue;
        size_t slash = name.find_last_of('/');
        item.base = slash == std::string::npos ? name : name.substr(slash + 1);
        if (!bases.insert(item.base).second) {
            rc = zip_report(ERR_BAD_FILENAME,
                            "can't add %s to %s: a member named %s is already there",
                            name.c_str(), archive.c_str(), item.base.c_str());
            break;
        }
        items.push_back(std::move(item));
    }

    // The archive is always built anew, and a failed call leaves none under the name.
    int removed = remove_old_archive(archive);
    if (rc) return rc;
    if (removed) return removed;

    ZIP_WRITER zw;
    if (!zw.create(archive)) return ERR_FOPEN;
    for (const ITEM& item : items) {
        rc = zw.add_file(item.path, item.base, item.st);
        if (rc < 0) break;
        rc = 0;  // an unreadable file was skipped
    }
    if (!rc) rc = zw.finish();
    if (rc) unlink(archive.c_str());
    return rc;
}

// -------------------------------------------------------------------------- unpacking

enum class MEMBER_KIND { REGULAR, DIRECTORY, SYMLINK };

// A member as it will be written.
struct ZIP_MEMBER {
    std::string name;                // as stored, for messages
    std::vector<std::string> parts;  // path components below the target, no "" or "."
    MEMBER_KIND kind = MEMBER_KIND::REGULAR;
    bool skip = false;               // a protected name: passed over
    mode_t mode = 0;                 // permission bits to create with, 0 for the default
    bool has_mode = false;
    bool has_mtime = false;
    time_t mtime = 0;
};

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        if (i) path += '/';
        path += parts[i];
    }
    return path;
}

// A link in a directory `depth` levels below the target stays inside when its target is
// relative and its ".." components all come first and climb no higher than the target. A ".."
// after a name is refused: the name may itself be a link, and ".." then climbs from wherever
// that link leads.
bool link_stays_inside(size_t depth, const std::string& target) {
    if (target.empty() || target[0] == '/') return false;
    bool seen_name = false;
    size_t up = 0;
    for (const std::string& part : split_path(target)) {
        if (part == "..") {
            if (seen_name || ++up > depth) return false;
        } else {
            seen_name = true;
        }
    }
    return true;
}

time_t dos_mtime(uint16_t time_field, uint16_t date_field) {
    struct tm local = {};
    local.tm_sec = (time_field & 0x1f) * 2;
    local.tm_min = (time_field >> 5) & 0x3f;
    local.tm_hour = time_field >> 11;
    local.tm_mday = date_field & 0x1f;
    local.tm_mon = ((date_field >> 5) & 0x0f) - 1;
    local.tm_year = (date_field >> 9) + 80;
    local.tm_isdst = -1;
    return mktime(&local);
}

// The modification time of an extended timestamp field among the extra fields, if any.
bool extra_field_mtime(const std::string& extra, time_t& mtime) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(extra.data());
    size_t left = extra.size();
    while (left >= 4) {
        unsigned id = p[0] | p[1] << 8;
        size_t size = p[2] | p[3] << 8;
        if (size > left - 4) return false;
        const unsigned char* data = p + 4;
        if (id == ZIP_EXTRA_TIMESTAMP && size >= 5 && (data[0] & 1)) {
            uint32_t value = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                             static_cast<uint32_t>(data[3]) << 16 |
                             static_cast<uint32_t>(data[4]) << 24;
            mtime = static_cast<time_t>(static_cast<int32_t>(value));
            return true;
        }
        p += 4 + size;
        left -= 4 + size;
    }
    return false;
}

// Reads a symbolic link member's target; an error code after a message when it can't be read
// or would lead outside the target.
int link_target(ZIP_READER& zr, ZIP_ENTRY& e, const ZIP_MEMBER& m, const std::string& archive,
                std::string& target) {
    target.clear();
    bool ok = zr.read(e, [&](const char* data, size_t n) {
        target.append(data, n);
        return target.size() <= MAX_LINK_TARGET;
    });
    if (!ok && target.size() <= MAX_LINK_TARGET) return ERR_READ;
    if (target.size() > MAX_LINK_TARGET || target.find('\0') != std::string::npos ||
        !link_stays_inside(m.parts.size() - 1, target)) {
        return zip_report(ERR_SYMLINK,
                          "refusing %s: symbolic link \"%s\" points outside the target",
                          archive.c_str(), m.name.c_str());
    }
    return 0;
}

// What a directory entry says about a member; an error code after a message when the member
// could land outside the target or can't be read at all.
int describe(const ZIP_ENTRY& e, const std::string& archive, const std::set<std::string>& keep,
             ZIP_MEMBER& m) {
    m = ZIP_MEMBER();
    m.name = e.name;
    unsigned host = e.made_by >> 8;
    if (m.name.find('\0') != std::string::npos) {
        return zip_report(ERR_BAD_FILENAME, "refusing %s: a member name holds a NUL byte",
                          archive.c_str());
    }
    // Archives made on DOS and Windows may separate directories with backslashes.
    std::string path = m.name;
    if (host == ZIP_HOST_DOS || host == ZIP_HOST_NTFS || host == ZIP_HOST_VFAT) {
        std::replace(path.begin(), path.end(), '\\', '/');
    }
    if (path.empty() || path[0] == '/') {
        return zip_report(ERR_BAD_FILENAME, "refusing %s: member \"%s\" has an absolute path",
                          archive.c_str(), m.name.c_str());
    }
    m.parts = split_path(path);
    for (const std::string& part : m.parts) {
        if (part == "..") {
            return zip_report(ERR_BAD_FILENAME, "refusing %s: member \"%s\" has a \"..\" component",
                              archive.c_str(), m.name.c_str());
        }
    }
    if (e.flags & ZIP_FLAG_ENCRYPTED) {
        return zip_report(ERR_READ, "refusing %s: member \"%s\" is encrypted", archive.c_str(),
                          m.name.c_str());
    }
    if (e.method != ZIP_METHOD_STORED && e.method != ZIP_METHOD_DEFLATED) {
        return zip_report(ERR_READ, "refusing %s: member \"%s\" uses compression method %u",
                          archive.c_str(), m.name.c_str(), e.method);
    }
    mode_t unix_mode = host == ZIP_HOST_UNIX ? static_cast<mode_t>(e.external >> 16) : 0;
    if (host == ZIP_HOST_UNIX && S_ISLNK(unix_mode)) {
        m.kind = MEMBER_KIND::SYMLINK;
    } else if (path.back() == '/' || (host == ZIP_HOST_UNIX && S_ISDIR(unix_mode)) ||
               (host != ZIP_HOST_UNIX && (e.external & 0x10))) {
        m.kind = MEMBER_KIND::DIRECTORY;
    }
    m.mode = unix_mode & 0777;
    m.has_mode = m.mode != 0;
    // The exact time first: the DOS fields need the local time zone, a look-up per member.
    m.has_mtime = extra_field_mtime(e.extra, m.mtime);
    if (!m.has_mtime) {
        m.mtime = dos_mtime(e.dos_time, e.dos_date);
        m.has_mtime = m.mtime != static_cast<time_t>(-1);
    }
    if (m.parts.empty() && m.kind != MEMBER_KIND::DIRECTORY) {
        return zip_report(ERR_BAD_FILENAME, "refusing %s: member \"%s\" names no file",
                          archive.c_str(), m.name.c_str());
    }
    m.skip = m.parts.size() == 1 && m.kind != MEMBER_KIND::DIRECTORY && keep.count(m.parts[0]);
    return 0;
}

// Opens (creating when asked) the directory made of the first `count` components below
// `root`, never following a symbolic link.
int open_below(int root, const std::vector<std::string>& parts, size_t count, bool create,
               FD& out) {
    FD current(dup(root));
    if (current.get() < 0) return zip_report(ERR_DUP, "dup() failed: %s", strerror(errno));
    for (size_t i = 0; i < count; ++i) {
        const char* part = parts[i].c_str();
        int fd = openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (mkdirat(current.get(), part, 0777) != 0 && errno != EEXIST) {
                return zip_report(ERR_MKDIR, "can't create directory %s: %s",
                                  join(parts, i + 1).c_str(), strerror(errno));
            }
            fd = openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            int saved = errno;
            struct stat st;
            if (fstatat(current.get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                return zip_report(ERR_SYMLINK, "%s is a symbolic link, not followed",
                                  join(parts, i + 1).c_str());
            }
            return zip_report(ERR_MKDIR, "can't open directory %s: %s", join(parts, i + 1).c_str(),
                              strerror(saved));
        }
        current = FD(fd);
    }
    out = std::move(current);
    return 0;
}

// Directory descriptors of the latest member's directory, since archives list members of
// one directory together.
class DIR_CACHE {
public:
    explicit DIR_CACHE(int root) : root_(root) {}
    int get(const std::vector<std::string>& parts, size_t count, int& fd) {
        std::string key = join(parts, count);
        if (fd_.get() < 0 || key != key_) {
            FD opened;
            int rc = open_below(root_, parts, count, true, opened);
            if (rc) return rc;
            fd_ = std::move(opened);
            key_ = key;
        }
        fd = fd_.get();
        return 0;
    }

private:
    int root_;
    std::string key_;
    FD fd_;
};

// A name in `dir` that nothing else uses, for writing a member before it replaces its
// final name in one rename.
const char* const TEMPORARY_PREFIX = ".korvi_zip_";

std::string temporary_name(unsigned attempt) {
    static unsigned counter = 0;
    static const int pid = static_cast<int>(getpid());
    char name[64];
    snprintf(name, sizeof name, "%s%d_%u_%u", TEMPORARY_PREFIX, pid, ++counter, attempt);
    return name;
}

// A member's temporary file whose unpacking process is gone.
bool is_stale_temporary(const char* name) {
    const size_t n = strlen(TEMPORARY_PREFIX);
    if (strncmp(name, TEMPORARY_PREFIX, n) != 0) return false;
    char* end = nullptr;
    const long pid = strtol(name + n, &end, 10);
    if (pid <= 0 || !end || *end != '_') return false;
    return pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the stale temporaries of `dir` (an open directory, taken) and of its
// subdirectories, never following a link. The number removed.
int remove_temporaries_in(int dir) {
    DIR* d = fdopendir(dir);
    if (!d) {
        close(dir);
        return 0;
    }
    int removed = 0;
    std::vector<std::string> subdirs;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat sb;
        if (fstatat(dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(sb.st_mode)) {
            subdirs.push_back(e->d_name);
        } else if (is_stale_temporary(e->d_name) && unlinkat(dirfd(d), e->d_name, 0) == 0) {
            removed++;
        }
    }
    for (const std::string& sub : subdirs) {
        const int fd = openat(dirfd(d), sub.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) removed += remove_temporaries_in(fd);
    }
    closedir(d);
    return removed;
}

int put_in_place(int dir, const std::string& temp, const ZIP_MEMBER& m) {
    const std::string& final_name = m.parts.back();
    if (renameat(dir, temp.c_str(), dir, final_name.c_str()) != 0) {
        int saved = errno;
        unlinkat(dir, temp.c_str(), 0);
        return zip_report(ERR_RENAME, "can't put %s in place: %s", m.name.c_str(), strerror(saved));
    }
    return 0;
}

// The bytes an unpacking may still write, counted as they are written.
struct BUDGET {
    uint64_t left = 0;
    std::string why;  // what sets it, for the message
};

int extract_file(ZIP_READER& zr, ZIP_ENTRY& e, int dir, const ZIP_MEMBER& m,
                 const std::string& archive, BUDGET& budget) {
    std::string temp;
    FD out;
    for (unsigned attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
        temp = temporary_name(attempt);
        out = FD(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        m.mode ? m.mode : 0666));
        if (out.get() < 0 && errno != EEXIST) break;
    }
    if (out.get() < 0) {
        return zip_report(ERR_FOPEN, "can't create %s: %s", m.name.c_str(), strerror(errno));
    }
    int failure = 0;
    bool ok = zr.read(e, [&](const char* data, size_t n) {
        if (n > budget.left) {
            failure = zip_report(ERR_FILE_TOO_BIG, "stopping %s at member %s: %s", archive.c_str(),
                                 m.name.c_str(), budget.why.c_str());
            return false;
        }
        budget.left -= n;
        if (int err = write_whole_uncounted(out.get(), data, n)) {
            failure = zip_report(ERR_WRITE, "can't write %s: %s", m.name.c_str(), strerror(err));
            return false;
        }
        return true;
    });
    if (ok && m.has_mtime) {
        struct timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
        futimens(out.get(), times);
    }
    if (ok && close(out.release()) != 0) {
        failure = zip_report(ERR_WRITE, "can't write %s: %s", m.name.c_str(), strerror(errno));
        ok = false;
    }
    if (!ok) {
        out.reset();
        unlinkat(dir, temp.c_str(), 0);
        return failure ? failure : ERR_READ;
    }
    return put_in_place(dir, temp, m);
}

int extract_symlink(int dir, const ZIP_MEMBER& m, const std::string& target) {
    std::string temp;
    int rc = -1;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temp = temporary_name(attempt);
        rc = symlinkat(target.c_str(), dir, temp.c_str());
        if (rc == 0 || errno != EEXIST) break;
    }
    if (rc != 0) {
        return zip_report(ERR_SYMLINK, "can't create symbolic link %s: %s", m.name.c_str(),
                          strerror(errno));
    }
    if (m.has_mtime) {
        struct timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
        utimensat(dir, temp.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return put_in_place(dir, temp, m);
}

// The process's umask, read without changing it (another thread may be creating files).
mode_t current_umask() {
    FILE* f = fopen("/proc/self/status", "re");
    unsigned mask = 022;
    if (f) {
        char line[256];
        while (fgets(line, sizeof line, f)) {
            if (sscanf(line, "Umask: %o", &mask) == 1) break;
        }
        fclose(f);
    }
    return static_cast<mode_t>(mask & 0777);
}

std::string human(uint64_t bytes) {
    char text[64];
    snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

// How much the target may take: what the file system has free, and within the bound (when
// there is one) less what the target holds already.
int unpack_budget(const std::string& root_path, int root, double disk_bound, BUDGET& budget) {
    struct statvfs vfs;
    if (fstatvfs(root, &vfs) != 0) {
        return zip_report(ERR_STATFS, "can't read the free space of %s: %s", root_path.c_str(),
                          strerror(errno));
    }
    budget.left = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    budget.why = "the file system has " + human(budget.left) + " free";
    if (disk_bound > 0) {
        double used = 0;
        dir_size(root_path.c_str(), used, true);
        double room = disk_bound - used;
        uint64_t allowed = room <= 0      ? 0
                           : room >= 1.8e19 ? UINT64_MAX
                                            : static_cast<uint64_t>(room);
        if (allowed < budget.left) {
            budget.left = allowed;
            budget.why = "the disk bound of " + human(static_cast<uint64_t>(disk_bound)) +
                         " leaves " + human(allowed) + " beside the " +
                         human(static_cast<uint64_t>(used)) + " already there";
        }
    }
    return 0;
}

struct BYTE_RANGE {
    uint64_t start, end;
    bool operator<(const BYTE_RANGE& o) const { return start < o.start; }
};

// First pass over the member list: every member is checked before anything is written. Fills
// the total of the declared sizes and, in directory order, where each member's data begins
// (so that the second pass reads no local header again).
int plan_members(ZIP_READER& zr, const std::string& archive, const std::set<std::string>& keep,
                 uint64_t& declared, std::vector<uint64_t>& data_offsets) {
    std::set<std::string> links;
    std::vector<BYTE_RANGE> ranges;
    const size_t expected = static_cast<size_t>(std::min<uint64_t>(zr.count(), 1u << 20));
    ranges.reserve(expected);
    data_offsets.clear();
    data_offsets.reserve(expected);
    declared = 0;
    ZIP_ENTRY e;
    ZIP_MEMBER m;
    int got;
    zr.rewind();
    while ((got = zr.next(e)) > 0) {
        int rc = describe(e, archive, keep, m);
        if (rc) return rc;
        uint64_t data = 0;
        if (!zr.data_offset(e, data)) return ERR_READ;
        ranges.push_back({e.local_offset, data + e.compressed});
        data_offsets.push_back(data);
        if (m.kind == MEMBER_KIND::DIRECTORY) continue;
        if (m.kind == MEMBER_KIND::SYMLINK) {
            std::string target;
            rc = link_target(zr, e, m, archive, target);
            if (rc) return rc;
            links.insert(join(m.parts, m.parts.size()));
        }
        if (!m.skip) declared += e.size;
    }
    if (got < 0) return ERR_READ;
    // Members whose bytes overlap (or a list that names the same data twice) would let a small
    // archive expand without limit.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].start < ranges[i - 1].end) {
            return zip_report(ERR_READ, "refusing %s: its members overlap (a zip bomb?)",
                              archive.c_str());
        }
    }
    if (links.empty()) return 0;
    zr.rewind();
    while ((got = zr.next(e)) > 0) {
        describe(e, archive, keep, m);
        for (size_t depth = 1; depth < m.parts.size(); ++depth) {
            if (links.count(join(m.parts, depth))) {
                return zip_report(ERR_SYMLINK,
                                  "refusing %s: member \"%s\" lies below a symbolic link member",
                                  archive.c_str(), m.name.c_str());
            }
        }
    }
    return got < 0 ? ERR_READ : 0;
}

int unpack(const std::string& archive, const std::string& target, const ZIP_UNPACK_OPTIONS& o) {
    if (!korvi_file_exists(archive.c_str())) return 2;

    ZIP_READER zr;
    if (!zr.open(archive)) return ERR_FOPEN;
    std::set<std::string> keep(o.protected_names.begin(), o.protected_names.end());
    uint64_t declared = 0;
    std::vector<uint64_t> data_offsets;
    int rc = plan_members(zr, archive, keep, declared, data_offsets);
    if (rc) return rc;

    std::string root_path = target.empty() ? "." : target;
    FD root(open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0 && errno == ENOENT) {
        // The caller names the target, so it is created like `mkdir -p` would.
        std::string partial;
        for (const std::string& part : split_path(root_path)) {
            partial += partial.empty() && root_path[0] != '/' ? part : "/" + part;
            if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) break;
        }
        root = FD(open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (root.get() < 0) {
        return zip_report(ERR_OPENDIR, "can't open target directory %s: %s", root_path.c_str(),
                          strerror(errno));
    }
    BUDGET budget;
    rc = unpack_budget(root_path, root.get(), o.disk_bound, budget);
    if (rc) return rc;
    if (declared > budget.left) {
        return zip_report(ERR_FILE_TOO_BIG, "refusing %s: its members take %s, but %s",
                          archive.c_str(), human(declared).c_str(), budget.why.c_str());
    }

    struct PENDING_DIR {
        std::vector<std::string> parts;
        mode_t mode;
        bool has_mode;
        bool has_mtime;
        time_t mtime;
    };
    std::vector<PENDING_DIR> dirs;
    DIR_CACHE cache(root.get());
    ZIP_ENTRY e;
    ZIP_MEMBER m;
    int got;
    size_t index = 0;
    zr.rewind();
    while ((got = zr.next(e)) > 0) {
        if (index == data_offsets.size()) return ERR_READ;  // the directory changed meanwhile
        e.data = data_offsets[index++];
        rc = describe(e, archive, keep, m);
        if (rc) return rc;
        if (m.skip) {
            zip_report(0, "skipping member %s of %s: a live file of that name is kept",
                       m.name.c_str(), archive.c_str());
            continue;
        }
        if (m.kind == MEMBER_KIND::DIRECTORY && m.parts.empty()) continue;  // the target itself
        int dir = -1;
        size_t depth = m.kind == MEMBER_KIND::DIRECTORY ? m.parts.size() : m.parts.size() - 1;
        rc = cache.get(m.parts, depth, dir);
        if (rc) return rc;
        if (m.kind == MEMBER_KIND::REGULAR) {
            rc = extract_file(zr, e, dir, m, archive, budget);
        } else if (m.kind == MEMBER_KIND::SYMLINK) {
            std::string link;
            rc = link_target(zr, e, m, archive, link);
            if (!rc) rc = extract_symlink(dir, m, link);
        } else if (m.has_mode || m.has_mtime) {
            dirs.push_back({m.parts, m.mode, m.has_mode, m.has_mtime, m.mtime});
        }
        if (rc) return rc;
    }
    if (got < 0) return ERR_READ;
    // Writing a directory's contents moves its time, and a mode without write permission would
    // stop them: directories are set last, the deepest first.
    std::stable_sort(dirs.begin(), dirs.end(), [](const PENDING_DIR& a, const PENDING_DIR& b) {
        return a.parts.size() > b.parts.size();
    });
    const mode_t mask = current_umask();
    for (const PENDING_DIR& d : dirs) {
        FD fd;
        if (open_below(root.get(), d.parts, d.parts.size(), false, fd) != 0) continue;
        if (d.has_mode) fchmod(fd.get(), d.mode & ~mask);
        if (d.has_mtime) {
            struct timespec times[2] = {{d.mtime, 0}, {d.mtime, 0}};
            futimens(fd.get(), times);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------- listing

std::string with_slashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

struct FILE_TIME {
    bool known = false;
    time_t seconds = 0;
};

FILE_TIME file_time(const std::string& path) {
    FILE_TIME t;
    struct stat st;
    if (stat(with_slashes(path).c_str(), &st) == 0) {
        t.known = true;
        t.seconds = st.st_mtime;
    }
    return t;
}

// The one ordering behind StringVectorSort and korvi_filelist: name first where a name
// direction is set, time for equal names or when no name direction is set. Sets `before` and
// returns true when the names decide.
bool names_decide(unsigned char flags, const std::string& a, const std::string& b, bool& before) {
    if (!(flags & FILELIST_BY_NAME)) return false;
    int c = a.compare(b);
    if (c == 0) return false;
    if (flags & FILELIST_ASCENDING) {
        before = c < 0;
        return true;
    }
    if (flags & FILELIST_DESCENDING) {
        before = c > 0;
        return true;
    }
    return false;
}

bool time_before(unsigned char flags, const FILE_TIME& a, const FILE_TIME& b) {
    if (!a.known || !b.known) return a.known && !b.known;
    return (flags & FILELIST_ASCENDING) ? a.seconds < b.seconds : a.seconds > b.seconds;
}

bool fits(const std::string& name, const std::vector<std::string>& parts) {
    size_t from = 0;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        size_t at = name.find(part, from);
        if (at == std::string::npos) return false;
        from = at + 1;
    }
    return true;
}

std::vector<std::string> spec_parts(const std::string& spec) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t bar = spec.find('|', start);
        parts.push_back(spec.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos) return parts;
        start = bar + 1;
    }
}

}  // namespace

int korvi_zip(int mode, const std::string& archive, const std::vector<std::string>* list) {
    static const std::vector<std::string> NO_NAMES;
    const std::vector<std::string>& names = list ? *list : NO_NAMES;
    if (mode == ZIP_PACK) return pack(archive, names);
    if (names.size() > 1) {
        return zip_report(ERR_INVALID_PARAM, "can't unpack %s into %zu directories at once",
                          archive.c_str(), names.size());
    }
    return unpack(archive, names.empty() ? std::string() : names[0], ZIP_UNPACK_OPTIONS());
}

int korvi_unzip(const std::string& archive, const std::string& target,
                const ZIP_UNPACK_OPTIONS& options) {
    return unpack(archive, target, options);
}

int korvi_zip(int mode, const std::string& archive, const std::string& name) {
    std::vector<std::string> list(1, name);
    return korvi_zip(mode, archive, &list);
}

int korvi_zip(int mode, const char* archive, const char* name) {
    if (!archive) return zip_report(ERR_NULL, "no archive name given");
    if (!name) return korvi_zip(mode, std::string(archive), nullptr);
    return korvi_zip(mode, std::string(archive), std::string(name));
}

bool StringVectorSort(const std::string& a, const std::string& b) {
    bool before = false;
    if (names_decide(g_ucSort, a, b, before)) return before;
    if (!(g_ucSort & FILELIST_BY_TIME)) return false;
    return time_before(g_ucSort, file_time(a), file_time(b));
}

bool korvi_filelist(std::string dir, std::string spec, std::vector<std::string>* out,
                    unsigned char sort_flags, bool clear) {
    if (!out) return false;
    g_ucSort = sort_flags;
    if (spec == "*" || spec == "*.*") spec.clear();
    if (clear) out->clear();

    std::string scan_path = with_slashes(dir);
    if (scan_path.size() > 1 && scan_path.back() == '/') scan_path.pop_back();
    std::string prefix = dir;
    if (prefix.empty() || (prefix.back() != '/' && prefix.back() != '\\')) {
        prefix += dir.find('\\') != std::string::npos ? '\\' : '/';
    }
    std::string check_prefix = with_slashes(prefix);

    std::vector<std::string> parts = spec_parts(spec);
    DirScanner scanner(scan_path);
    std::string name;
    while (scanner.scan(name)) {
        if (fits(name, parts) && is_file((check_prefix + name).c_str())) {
            out->push_back(prefix + name);
        }
    }

    if (out->size() >= 2) {
        // Times are read once before sorting: a file touched halfway through a sort would
        // otherwise make the order inconsistent.
        struct KEYED {
            std::string name;
            FILE_TIME time;
        };
        std::vector<KEYED> keyed;
        keyed.reserve(out->size());
        for (std::string& name : *out) {
            FILE_TIME t;
            if (sort_flags & FILELIST_BY_TIME) t = file_time(name);
            keyed.push_back({std::move(name), t});
        }
        std::sort(keyed.begin(), keyed.end(), [sort_flags](const KEYED& a, const KEYED& b) {
            bool before = false;
            if (names_decide(sort_flags, a.name, b.name, before)) return before;
            return (sort_flags & FILELIST_BY_TIME) && time_before(sort_flags, a.time, b.time);
        });
        for (size_t i = 0; i < keyed.size(); ++i) (*out)[i] = std::move(keyed[i].name);
    }
    return true;
}

int korvi_UnzipToMemory(const char* archive, const char* member, std::string& out) {
    if (!archive || !member) return 0;
    ZIP_READER zr;
    if (!zr.open(archive)) return 0;
    ZIP_ENTRY e;
    int got;
    while ((got = zr.next(e)) > 0 && e.name != member) {
    }
    if (got < 0) return 0;
    if (got == 0) {
        return zip_report(0, "no member %s in %s", member, archive);
    }
    std::string data;
    try {
        // The stored size is the archive's claim, so it only sizes a first allocation.
        data.reserve(static_cast<size_t>(std::min<uint64_t>(e.size, 64u << 20)));
        bool ok = zr.read(e, [&](const char* bytes, size_t n) {
            data.append(bytes, n);
            return true;
        });
        if (!ok) return 0;
    } catch (const std::bad_alloc&) {
        return zip_report(0, "member %s of %s does not fit in memory", member, archive);
    }
    out.swap(data);
    return 1;
}

int korvi_zip_remove_leftovers(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    return remove_temporaries_in(fd);
}
