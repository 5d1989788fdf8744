// Zip archive front end on minizip and zlib, both linked in. Unpacking works below one open
// directory descriptor and creates every path component with *at() calls that never follow a
// symbolic link, so an archive (or a link already in the target) cannot steer a write outside
// the target.
#include "archive/korvi_zip.h"

#include "korvi/error_codes.h"
#include "lib/os/file_system.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <set>
#include <string>
#include <vector>

using namespace korvi;

unsigned char g_ucSort = 0;

namespace {

// Extended timestamp extra field: exact modification time beside the 2-second DOS time.
constexpr uint16_t kExtraTimestamp = 0x5455;
constexpr size_t kMaxLinkTarget = 4096;
constexpr unsigned kHostUnix = 3;  // "version made by", high byte
constexpr unsigned kHostDos = 0;
constexpr size_t kChunk = 1 << 16;

int report(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

int report(int code, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stderr, "korvi_zip: %s\n", line);
    return code;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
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

// ------------------------------------------------------------------------- archive files

// minizip's stdio calls, with streams closed on exec (a graphics program that the runtime
// starts meanwhile inherits none), and an archive written is synced before it counts as
// closed: the wrapper's output archive is the job's result.
voidpf ZCALLBACK open_stream(voidpf, const void* path, int mode) {
    const char* how = nullptr;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        how = "rbe";
    } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
        how = "r+be";
    } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
        how = "wbe";
    }
    if (!path || !how) return nullptr;
    return fopen(static_cast<const char*>(path), how);
}

int ZCALLBACK close_stream(voidpf, voidpf stream) {
    FILE* f = static_cast<FILE*>(stream);
    int flags = fcntl(fileno(f), F_GETFL);
    bool failed = false;
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
        failed = fflush(f) != 0 || fsync(fileno(f)) != 0;
    }
    failed = fclose(f) != 0 || failed;
    return failed ? -1 : 0;
}

zlib_filefunc64_def* stream_functions() {
    static zlib_filefunc64_def functions = [] {
        zlib_filefunc64_def f;
        fill_fopen64_filefunc(&f);
        f.zopen64_file = open_stream;
        f.zclose_file = close_stream;
        return f;
    }();
    return &functions;
}

class Reader {
public:
    Reader() = default;
    ~Reader() {
        if (uf_) unzClose(uf_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // False after a message when the file can't be read as an archive.
    bool open(const std::string& path) {
        uf_ = unzOpen2_64(path.c_str(), stream_functions());
        if (uf_) return true;
        FILE* probe = fopen(path.c_str(), "rbe");
        if (!probe) {
            report(0, "can't open archive %s: %s", path.c_str(), strerror(errno));
            return false;
        }
        // minizip never looks for the end record at the very start of the file, where an
        // archive without members has it.
        unsigned char head[22];
        static const unsigned char kEmpty[10] = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0};
        bool empty = fread(head, 1, sizeof head, probe) == sizeof head &&
                     memcmp(head, kEmpty, sizeof kEmpty) == 0;
        fclose(probe);
        if (!empty) report(0, "can't open archive %s: not a zip archive, or a damaged one", path.c_str());
        return empty;
    }
    // Null for an archive without members.
    unzFile get() const { return uf_; }

private:
    unzFile uf_ = nullptr;
};

// The current member's record, its whole name and its central extra field.
struct Entry {
    unz_file_info64 info;
    std::string name;
    std::string extra;
};

bool read_entry(unzFile uf, Entry& e) {
    if (unzGetCurrentFileInfo64(uf, &e.info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return false;
    }
    // Both fields are at most 65535 bytes (16-bit lengths); +1 leaves room for the NUL that
    // minizip appends to a name.
    std::vector<char> name(e.info.size_filename + 1);
    e.extra.resize(e.info.size_file_extra);
    if (unzGetCurrentFileInfo64(uf, &e.info, name.data(), name.size(),
                                e.extra.empty() ? nullptr : &e.extra[0], e.extra.size(), nullptr,
                                0) != UNZ_OK) {
        return false;
    }
    e.name.assign(name.data(), e.info.size_filename);
    return true;
}

// Visits every member in archive order; `visit` returns 0 to go on. Returns the first nonzero
// result of `visit`, or ERR_READ (after a message) when the member list can't be read.
template <class Visit>
int for_each_entry(unzFile uf, const std::string& archive, Visit&& visit) {
    if (!uf) return 0;
    int rc = unzGoToFirstFile(uf);
    for (long n = 0; rc == UNZ_OK; ++n) {
        Entry e;
        if (!read_entry(uf, e)) {
            return report(ERR_READ, "can't read member %ld of %s", n, archive.c_str());
        }
        int result = visit(e);
        if (result) return result;
        rc = unzGoToNextFile(uf);
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE) {
        return report(ERR_READ, "can't read the member list of %s", archive.c_str());
    }
    return 0;
}

// Reads the current member whole through `sink`; false (after a message) on any read, size or
// CRC failure, or when `sink` returns false.
template <class Sink>
bool read_member(unzFile uf, const char* name, uint64_t size, Sink&& sink) {
    if (unzOpenCurrentFile(uf) != UNZ_OK) {
        report(0, "can't read member %s: damaged or unsupported header", name);
        return false;
    }
    static char buffer[kChunk];
    uint64_t total = 0;
    int n;
    bool ok = true;
    while ((n = unzReadCurrentFile(uf, buffer, sizeof buffer)) > 0) {
        total += static_cast<unsigned>(n);
        if (!sink(buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    // minizip checks the CRC only once it has handed out the stored size, so data that ends
    // early is caught here.
    int closed = unzCloseCurrentFile(uf);
    if (!ok) return false;
    if (n < 0) {
        report(0, "can't read member %s: damaged data", name);
        return false;
    }
    if (total != size) {
        report(0, "can't read member %s: %llu bytes of the %llu stored", name,
               static_cast<unsigned long long>(total), static_cast<unsigned long long>(size));
        return false;
    }
    if (closed == UNZ_CRCERROR) {
        report(0, "can't read member %s: CRC mismatch", name);
        return false;
    }
    if (closed != UNZ_OK) {
        report(0, "can't read member %s: damaged data", name);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------- packing

int remove_old_archive(const std::string& archive) {
    int rc = korvi_delete_file(archive.c_str());
    if (rc) return report(rc, "can't delete the old archive %s", archive.c_str());
    return 0;
}

// The DOS date and time fields of the archive, in local time as other zip programs write it;
// times outside what the fields can hold are clamped.
tm_zip dos_time(time_t t) {
    struct tm local;
    tm_zip out = {0, 0, 0, 1, 0, 1980};
    if (!localtime_r(&t, &local) || local.tm_year < 80) return out;
    if (local.tm_year > 207) return {58, 59, 23, 31, 11, 2107};
    out.tm_sec = static_cast<uInt>(local.tm_sec);
    out.tm_min = static_cast<uInt>(local.tm_min);
    out.tm_hour = static_cast<uInt>(local.tm_hour);
    out.tm_mday = static_cast<uInt>(local.tm_mday);
    out.tm_mon = static_cast<uInt>(local.tm_mon);
    out.tm_year = static_cast<uInt>(local.tm_year + 1900);
    return out;
}

// Copies the file into the member opened last; 0 or an ERR_* code after a message.
int write_member_data(zipFile zf, const std::string& path, const std::string& archive) {
    Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        return report(ERR_FOPEN, "can't add %s to %s: %s", path.c_str(), archive.c_str(),
                      strerror(errno));
    }
    static char buffer[kChunk];
    for (;;) {
        ssize_t n = read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return report(ERR_READ, "can't read %s: %s", path.c_str(), strerror(errno));
        }
        if (n == 0) return 0;
        if (zipWriteInFileInZip(zf, buffer, static_cast<unsigned>(n)) != ZIP_OK) {
            return report(ERR_WRITE, "can't write %s: %s", archive.c_str(), strerror(errno));
        }
    }
}

int pack(const std::string& archive, const std::vector<std::string>& names) {
    struct Item {
        std::string path;
        std::string base;
        struct stat st;
    };
    // A listed name may be the old archive itself (a left-over of an interrupted run that a
    // pattern selects): it is passed over, not packed into its successor.
    struct stat old;
    bool have_old = stat(archive.c_str(), &old) == 0;

    int rc = 0;
    std::vector<Item> items;
    std::set<std::string> bases;
    for (const std::string& name : names) {
        Item item;
        item.path = name;
        if (stat(name.c_str(), &item.st) != 0) {
            rc = report(ERR_FILE_MISSING, "can't add %s to %s: %s", name.c_str(), archive.c_str(),
                        strerror(errno));
            break;
        }
        // Names are stored without their directories, so a directory has nothing to
        // contribute; devices and pipes are no data to pack.
        if (!S_ISREG(item.st.st_mode)) continue;
        if (have_old && item.st.st_dev == old.st_dev && item.st.st_ino == old.st_ino) continue;
        size_t slash = name.find_last_of('/');
        item.base = slash == std::string::npos ? name : name.substr(slash + 1);
        if (!bases.insert(item.base).second) {
            rc = report(ERR_BAD_FILENAME, "can't add %s to %s: a member named %s is already there",
                        name.c_str(), archive.c_str(), item.base.c_str());
            break;
        }
        items.push_back(std::move(item));
    }

    // The archive is always built anew, and a failed call leaves none under the name.
    int removed = remove_old_archive(archive);
    if (rc) return rc;
    if (removed) return removed;

    zipFile zf = zipOpen2_64(archive.c_str(), APPEND_STATUS_CREATE, nullptr, stream_functions());
    if (!zf) {
        return report(ERR_FOPEN, "can't create %s: %s", archive.c_str(), strerror(errno));
    }
    for (const Item& item : items) {
        zip_fileinfo info = {};
        info.tmz_date = dos_time(item.st.st_mtime);
        info.external_fa = static_cast<uLong>(S_IFREG | (item.st.st_mode & 0777)) << 16;
        uint32_t mtime = static_cast<uint32_t>(item.st.st_mtime);
        const unsigned char stamp[9] = {kExtraTimestamp & 0xff, kExtraTimestamp >> 8, 5, 0, 1,
                                        static_cast<unsigned char>(mtime),
                                        static_cast<unsigned char>(mtime >> 8),
                                        static_cast<unsigned char>(mtime >> 16),
                                        static_cast<unsigned char>(mtime >> 24)};
        // Zip64 records only where the size needs them: other readers then see the same
        // headers as from the zip program.
        int zip64 = static_cast<uint64_t>(item.st.st_size) >= 0xffffffffu;
        if (zipOpenNewFileInZip4_64(zf, item.base.c_str(), &info, stamp, sizeof stamp, stamp,
                                    sizeof stamp, nullptr, Z_DEFLATED, Z_BEST_COMPRESSION, 0,
                                    -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                    kHostUnix << 8 | 30, 0, zip64) != ZIP_OK) {
            rc = report(ERR_WRITE, "can't add %s to %s: %s", item.path.c_str(), archive.c_str(),
                        strerror(errno));
            break;
        }
        rc = write_member_data(zf, item.path, archive);
        if (rc) break;
        if (zipCloseFileInZip(zf) != ZIP_OK) {
            rc = report(ERR_WRITE, "can't write %s: %s", archive.c_str(), strerror(errno));
            break;
        }
    }
    if (zipClose(zf, nullptr) != ZIP_OK && !rc) {
        rc = report(ERR_WRITE, "can't write %s: %s", archive.c_str(), strerror(errno));
    }
    if (rc) unlink(archive.c_str());
    return rc;
}

// -------------------------------------------------------------------------- unpacking

enum class Kind { file, directory, symlink };

struct Member {
    unz64_file_pos position = {};
    uint64_t size = 0;               // uncompressed, as stored
    std::string name;                // as stored, for messages
    std::vector<std::string> parts;  // path components below the target, no "" or "."
    Kind kind = Kind::file;
    mode_t mode = 0;  // permission bits to create with, 0 for the default
    bool has_mtime = false;
    time_t mtime = 0;
    std::string link_target;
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

time_t dos_mtime(const tm_unz& d) {
    struct tm local = {};
    local.tm_sec = static_cast<int>(d.tm_sec);
    local.tm_min = static_cast<int>(d.tm_min);
    local.tm_hour = static_cast<int>(d.tm_hour);
    local.tm_mday = static_cast<int>(d.tm_mday);
    local.tm_mon = static_cast<int>(d.tm_mon);
    local.tm_year = static_cast<int>(d.tm_year) - 1900;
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
        if (id == kExtraTimestamp && size >= 5 && (data[0] & 1)) {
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

// Reads the member table and refuses the archive if any member could land outside, or could
// not be read at all.
int plan_members(unzFile uf, const std::string& archive, std::vector<Member>& members) {
    std::set<std::string> links;
    int rc = for_each_entry(uf, archive, [&](const Entry& e) {
        Member m;
        m.name = e.name;
        m.size = e.info.uncompressed_size;
        if (m.name.find('\0') != std::string::npos) {
            return report(ERR_BAD_FILENAME, "refusing %s: a member name holds a NUL byte",
                          archive.c_str());
        }
        if (m.name.empty() || m.name[0] == '/') {
            return report(ERR_BAD_FILENAME, "refusing %s: member \"%s\" has an absolute path",
                          archive.c_str(), m.name.c_str());
        }
        m.parts = split_path(m.name);
        for (const std::string& part : m.parts) {
            if (part == "..") {
                return report(ERR_BAD_FILENAME,
                              "refusing %s: member \"%s\" has a \"..\" component",
                              archive.c_str(), m.name.c_str());
            }
        }
        if (e.info.flag & 1) {
            return report(ERR_READ, "refusing %s: member \"%s\" is encrypted", archive.c_str(),
                          m.name.c_str());
        }
        if (e.info.compression_method != 0 && e.info.compression_method != Z_DEFLATED) {
            return report(ERR_READ, "refusing %s: member \"%s\" uses compression method %lu",
                          archive.c_str(), m.name.c_str(), e.info.compression_method);
        }

        unsigned host = static_cast<unsigned>(e.info.version >> 8);
        uint32_t attributes = static_cast<uint32_t>(e.info.external_fa);
        mode_t unix_mode = host == kHostUnix ? static_cast<mode_t>(attributes >> 16) : 0;
        if (host == kHostUnix && S_ISLNK(unix_mode)) {
            m.kind = Kind::symlink;
        } else if (m.name.back() == '/' || (host == kHostUnix && S_ISDIR(unix_mode)) ||
                   (host == kHostDos && (attributes & 0x10))) {
            m.kind = Kind::directory;
        }
        m.mode = unix_mode & 0777;
        m.mtime = dos_mtime(e.info.tmu_date);
        m.has_mtime = m.mtime != static_cast<time_t>(-1);
        if (extra_field_mtime(e.extra, m.mtime)) m.has_mtime = true;

        if (m.parts.empty()) {
            if (m.kind == Kind::directory) return 0;  // the target itself
            return report(ERR_BAD_FILENAME, "refusing %s: member \"%s\" names no file",
                          archive.c_str(), m.name.c_str());
        }
        if (m.kind == Kind::symlink) {
            std::string target;
            bool ok = read_member(uf, e.name.c_str(), e.info.uncompressed_size, [&](const char* data, size_t n) {
                target.append(data, n);
                return target.size() <= kMaxLinkTarget;
            });
            if (!ok && target.size() <= kMaxLinkTarget) return ERR_READ;
            if (target.size() > kMaxLinkTarget || target.find('\0') != std::string::npos ||
                !link_stays_inside(m.parts.size() - 1, target)) {
                return report(ERR_SYMLINK,
                              "refusing %s: symbolic link \"%s\" points outside the target",
                              archive.c_str(), m.name.c_str());
            }
            m.link_target = target;
            links.insert(join(m.parts, m.parts.size()));
        }
        if (unzGetFilePos64(uf, &m.position) != UNZ_OK) {
            return report(ERR_READ, "can't read member %s of %s", m.name.c_str(),
                          archive.c_str());
        }
        members.push_back(std::move(m));
        return 0;
    });
    if (rc) return rc;
    for (const Member& m : members) {
        for (size_t depth = 1; depth < m.parts.size(); ++depth) {
            if (links.count(join(m.parts, depth))) {
                return report(ERR_SYMLINK,
                              "refusing %s: member \"%s\" lies below a symbolic link member",
                              archive.c_str(), m.name.c_str());
            }
        }
    }
    return 0;
}

// Opens (creating when asked) the directory made of the first `count` components below
// `root`, never following a symbolic link.
int open_below(int root, const std::vector<std::string>& parts, size_t count, bool create,
               Fd& out) {
    Fd current(dup(root));
    if (current.get() < 0) return report(ERR_DUP, "dup() failed: %s", strerror(errno));
    for (size_t i = 0; i < count; ++i) {
        const char* part = parts[i].c_str();
        int fd = openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (mkdirat(current.get(), part, 0777) != 0 && errno != EEXIST) {
                return report(ERR_MKDIR, "can't create directory %s: %s",
                              join(parts, i + 1).c_str(), strerror(errno));
            }
            fd = openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            int saved = errno;
            struct stat st;
            if (fstatat(current.get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                return report(ERR_SYMLINK, "%s is a symbolic link, not followed",
                              join(parts, i + 1).c_str());
            }
            return report(ERR_MKDIR, "can't open directory %s: %s", join(parts, i + 1).c_str(),
                          strerror(saved));
        }
        current = Fd(fd);
    }
    out = std::move(current);
    return 0;
}

// Directory descriptors of the latest member's directory, since archives list members of
// one directory together.
class DirCache {
public:
    explicit DirCache(int root) : root_(root) {}
    int get(const std::vector<std::string>& parts, size_t count, int& fd) {
        std::string key = join(parts, count);
        if (fd_.get() < 0 || key != key_) {
            Fd opened;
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
    Fd fd_;
};

// A name in `dir` that nothing else uses, for writing a member before it replaces its
// final name in one rename.
const char* const TEMPORARY_PREFIX = ".korvi_zip_";

std::string temporary_name(unsigned attempt) {
    static unsigned counter = 0;
    char name[64];
    snprintf(name, sizeof name, "%s%d_%u_%u", TEMPORARY_PREFIX, static_cast<int>(getpid()),
             ++counter, attempt);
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

int put_in_place(int dir, const std::string& temp, const Member& m) {
    const std::string& final_name = m.parts.back();
    if (renameat(dir, temp.c_str(), dir, final_name.c_str()) != 0) {
        int saved = errno;
        unlinkat(dir, temp.c_str(), 0);
        return report(ERR_RENAME, "can't put %s in place: %s", m.name.c_str(), strerror(saved));
    }
    return 0;
}

int extract_file(unzFile uf, int dir, const Member& m) {
    std::string temp;
    Fd out;
    for (unsigned attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
        temp = temporary_name(attempt);
        out = Fd(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        m.mode ? m.mode : 0666));
        if (out.get() < 0 && errno != EEXIST) break;
    }
    if (out.get() < 0) {
        return report(ERR_FOPEN, "can't create %s: %s", m.name.c_str(), strerror(errno));
    }
    bool write_failed = false;
    int write_errno = 0;
    bool ok = unzGoToFilePos64(uf, &m.position) == UNZ_OK;
    if (!ok) report(0, "can't find member %s again", m.name.c_str());
    ok = ok && read_member(uf, m.name.c_str(), m.size, [&](const char* data, size_t n) {
        while (n > 0) {
            ssize_t done = write(out.get(), data, n);
            if (done < 0) {
                if (errno == EINTR) continue;
                write_failed = true;
                write_errno = errno;
                return false;
            }
            data += done;
            n -= static_cast<size_t>(done);
        }
        return true;
    });
    if (ok && m.has_mtime) {
        struct timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
        futimens(out.get(), times);
    }
    if (ok && close(out.release()) != 0) {
        write_failed = true;
        write_errno = errno;
        ok = false;
    }
    if (!ok) {
        out.reset();
        unlinkat(dir, temp.c_str(), 0);
        if (write_failed) {
            return report(ERR_WRITE, "can't write %s: %s", m.name.c_str(), strerror(write_errno));
        }
        return ERR_READ;
    }
    return put_in_place(dir, temp, m);
}

int extract_symlink(int dir, const Member& m) {
    std::string temp;
    int rc = -1;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temp = temporary_name(attempt);
        rc = symlinkat(m.link_target.c_str(), dir, temp.c_str());
        if (rc == 0 || errno != EEXIST) break;
    }
    if (rc != 0) {
        return report(ERR_SYMLINK, "can't create symbolic link %s: %s", m.name.c_str(),
                      strerror(errno));
    }
    if (m.has_mtime) {
        struct timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
        utimensat(dir, temp.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return put_in_place(dir, temp, m);
}

int unpack(const std::string& archive, const std::string& target) {
    if (!korvi_file_exists(archive.c_str())) return 2;

    Reader za;
    if (!za.open(archive)) return ERR_FOPEN;
    std::vector<Member> members;
    int rc = plan_members(za.get(), archive, members);
    if (rc) return rc;

    std::string root_path = target.empty() ? "." : target;
    Fd root(open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0 && errno == ENOENT) {
        // The caller names the target, so it is created like `mkdir -p` would.
        std::string partial;
        for (const std::string& part : split_path(root_path)) {
            partial += partial.empty() && root_path[0] != '/' ? part : "/" + part;
            if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) break;
        }
        root = Fd(open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (root.get() < 0) {
        return report(ERR_OPENDIR, "can't open target directory %s: %s", root_path.c_str(),
                      strerror(errno));
    }

    DirCache dirs(root.get());
    for (const Member& m : members) {
        int dir = -1;
        size_t depth = m.kind == Kind::directory ? m.parts.size() : m.parts.size() - 1;
        rc = dirs.get(m.parts, depth, dir);
        if (rc) return rc;
        if (m.kind == Kind::file) {
            rc = extract_file(za.get(), dir, m);
        } else if (m.kind == Kind::symlink) {
            rc = extract_symlink(dir, m);
        }
        if (rc) return rc;
    }
    // Writing a directory's contents moves its time, so directory times are set last.
    for (const Member& m : members) {
        if (m.kind != Kind::directory || !m.has_mtime) continue;
        Fd dir;
        if (open_below(root.get(), m.parts, m.parts.size(), false, dir) != 0) continue;
        struct timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
        futimens(dir.get(), times);
    }
    return 0;
}

// ---------------------------------------------------------------------------- listing

std::string with_slashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

struct FileTime {
    bool known = false;
    time_t seconds = 0;
};

FileTime file_time(const std::string& path) {
    FileTime t;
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

bool time_before(unsigned char flags, const FileTime& a, const FileTime& b) {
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
    static const std::vector<std::string> kNone;
    const std::vector<std::string>& names = list ? *list : kNone;
    if (mode == ZIP_PACK) return pack(archive, names);
    if (names.size() > 1) {
        return report(ERR_INVALID_PARAM, "can't unpack %s into %zu directories at once",
                      archive.c_str(), names.size());
    }
    return unpack(archive, names.empty() ? std::string() : names[0]);
}

int korvi_zip(int mode, const std::string& archive, const std::string& name) {
    std::vector<std::string> list(1, name);
    return korvi_zip(mode, archive, &list);
}

int korvi_zip(int mode, const char* archive, const char* name) {
    if (!archive) return report(ERR_NULL, "no archive name given");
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
        struct Keyed {
            std::string name;
            FileTime time;
        };
        std::vector<Keyed> keyed;
        keyed.reserve(out->size());
        for (std::string& name : *out) {
            FileTime t;
            if (sort_flags & FILELIST_BY_TIME) t = file_time(name);
            keyed.push_back({std::move(name), t});
        }
        std::sort(keyed.begin(), keyed.end(), [sort_flags](const Keyed& a, const Keyed& b) {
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
    Reader za;
    if (!za.open(archive)) return 0;
    std::string data;
    bool found = false;
    int rc = for_each_entry(za.get(), archive, [&](const Entry& e) {
        if (e.name != member) return 0;
        found = true;
        try {
            // The stored size is the archive's claim, so it only sizes a first allocation.
            data.reserve(static_cast<size_t>(std::min<uint64_t>(e.info.uncompressed_size, 64u << 20)));
            bool ok = read_member(za.get(), member, e.info.uncompressed_size,
                                  [&](const char* bytes, size_t n) {
                                      data.append(bytes, n);
                                      return true;
                                  });
            return ok ? 1 : ERR_READ;
        } catch (const std::bad_alloc&) {
            return report(ERR_MALLOC, "member %s of %s does not fit in memory", member, archive);
        }
    });
    if (!found && !rc) report(0, "no member %s in %s", member, archive);
    if (rc != 1) return 0;
    out.swap(data);
    return 1;
}

int korvi_zip_remove_leftovers(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    return remove_temporaries_in(fd);
}
