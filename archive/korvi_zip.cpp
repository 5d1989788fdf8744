// Zip archive front end on libzip. Unpacking works below one open directory descriptor and
// creates every path component with *at() calls that never follow a symbolic link, so an
// archive (or a link already in the target) cannot steer a write outside the target.
#include "archive/korvi_zip.h"

#include "lib/error_codes.h"
#include "lib/file_system.h"

#include <zip.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <set>
#include <string>
#include <vector>

unsigned char g_ucSort = 0;

namespace {

// libzip is loaded on first use, not at program start: it brings its crypto libraries with it,
// which would more than double the resident memory of a wrapper that touches archives only
// before its first task and after its last.
#define KORVI_LIBZIP_FUNCTIONS(X) \
    X(zip_close) \
    X(zip_discard) \
    X(zip_error_code_zip) \
    X(zip_error_fini) \
    X(zip_error_init_with_code) \
    X(zip_error_strerror) \
    X(zip_fclose) \
    X(zip_file_add) \
    X(zip_file_extra_field_get_by_id) \
    X(zip_file_extra_field_set) \
    X(zip_file_get_external_attributes) \
    X(zip_file_set_external_attributes) \
    X(zip_file_set_mtime) \
    X(zip_file_strerror) \
    X(zip_fopen_index) \
    X(zip_fread) \
    X(zip_get_error) \
    X(zip_get_name) \
    X(zip_get_num_entries) \
    X(zip_name_locate) \
    X(zip_open) \
    X(zip_set_file_compression) \
    X(zip_source_file) \
    X(zip_source_free) \
    X(zip_stat_index) \
    X(zip_strerror)

struct LIBZIP {
#define KORVI_LIBZIP_POINTER(name) decltype(&::name) name = nullptr;
    KORVI_LIBZIP_FUNCTIONS(KORVI_LIBZIP_POINTER)
#undef KORVI_LIBZIP_POINTER
};

const LIBZIP* load_libzip() {
    static LIBZIP lib;
    void* handle = nullptr;
    for (const char* soname : {"libzip.so.4", "libzip.so.5", "libzip.so"}) {
        handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (handle) break;
    }
    if (!handle) {
        fprintf(stderr, "korvi_zip: can't load libzip: %s\n", dlerror());
        return nullptr;
    }
#define KORVI_LIBZIP_LOOKUP(name)                                                    \
    lib.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));             \
    if (!lib.name) {                                                                  \
        fprintf(stderr, "korvi_zip: libzip lacks %s\n", #name);                       \
        return nullptr;                                                               \
    }
    KORVI_LIBZIP_FUNCTIONS(KORVI_LIBZIP_LOOKUP)
#undef KORVI_LIBZIP_LOOKUP
    return &lib;
}

// Null, after one message, when libzip cannot be loaded.
const LIBZIP* libzip() {
    static const LIBZIP* lib = load_libzip();
    return lib;
}

// Extended timestamp extra field: exact modification time beside the 2-second DOS time.
constexpr zip_uint16_t kExtraTimestamp = 0x5455;
constexpr size_t kMaxLinkTarget = 4096;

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

class Archive {
public:
    Archive() = default;
    ~Archive() {
        if (za_) libzip()->zip_discard(za_);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    zip_t* get() const { return za_; }
    void set(zip_t* za) { za_ = za; }
    zip_t* release() {
        zip_t* za = za_;
        za_ = nullptr;
        return za;
    }

private:
    zip_t* za_ = nullptr;
};

class MemberFile {
public:
    explicit MemberFile(zip_file_t* f) : f_(f) {}
    ~MemberFile() {
        if (f_) libzip()->zip_fclose(f_);
    }
    MemberFile(const MemberFile&) = delete;
    MemberFile& operator=(const MemberFile&) = delete;
    zip_file_t* get() const { return f_; }

private:
    zip_file_t* f_;
};

std::string open_error_text(int code) {
    zip_error_t error;
    libzip()->zip_error_init_with_code(&error, code);
    std::string text = libzip()->zip_error_strerror(&error);
    libzip()->zip_error_fini(&error);
    return text;
}

bool open_archive(const std::string& path, Archive& archive) {
    if (!libzip()) return false;
    int code = 0;
    zip_t* za = libzip()->zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!za) {
        report(0, "can't open archive %s: %s", path.c_str(), open_error_text(code).c_str());
        return false;
    }
    archive.set(za);
    return true;
}

// Reads a whole member through `sink`; false (after a message) on any read or CRC failure.
template <class Sink>
bool read_member(zip_t* za, zip_uint64_t index, const char* name, Sink&& sink) {
    MemberFile file(libzip()->zip_fopen_index(za, index, 0));
    if (!file.get()) {
        report(0, "can't read member %s: %s", name, libzip()->zip_strerror(za));
        return false;
    }
    char buffer[65536];
    for (;;) {
        zip_int64_t n = libzip()->zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            report(0, "can't read member %s: %s", name, libzip()->zip_file_strerror(file.get()));
            return false;
        }
        if (n == 0) return true;
        if (!sink(buffer, static_cast<size_t>(n))) return false;
    }
}

// ---------------------------------------------------------------------------- packing

int remove_old_archive(const std::string& archive) {
    int rc = korvi_delete_file(archive.c_str());
    if (rc) return report(rc, "can't delete the old archive %s", archive.c_str());
    return 0;
}

int write_empty_archive(const std::string& archive) {
    // An end-of-central-directory record with no entries: what every reader takes as an
    // archive without members (libzip itself writes no file at all for that case).
    static const unsigned char kEmpty[22] = {'P', 'K', 5, 6};
    Fd fd(open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        return report(ERR_FOPEN, "can't create %s: %s", archive.c_str(), strerror(errno));
    }
    if (write(fd.get(), kEmpty, sizeof kEmpty) != static_cast<ssize_t>(sizeof kEmpty) ||
        close(fd.release()) != 0) {
        int saved = errno;
        unlink(archive.c_str());
        return report(ERR_WRITE, "can't write %s: %s", archive.c_str(), strerror(saved));
    }
    return 0;
}

int close_error_code(zip_t* za) {
    switch (libzip()->zip_error_code_zip(libzip()->zip_get_error(za))) {
        case ZIP_ER_NOENT: return ERR_FILE_MISSING;
        case ZIP_ER_OPEN:
        case ZIP_ER_TMPOPEN: return ERR_FOPEN;
        case ZIP_ER_READ: return ERR_READ;
        case ZIP_ER_RENAME: return ERR_RENAME;
        case ZIP_ER_MEMORY: return ERR_MALLOC;
        default: return ERR_WRITE;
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

    if (items.empty()) return write_empty_archive(archive);
    if (!libzip()) return ERR_FOPEN;

    int code = 0;
    Archive za;
    za.set(libzip()->zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!za.get()) {
        return report(ERR_FOPEN, "can't create %s: %s", archive.c_str(),
                      open_error_text(code).c_str());
    }
    for (const Item& item : items) {
        zip_source_t* source = libzip()->zip_source_file(za.get(), item.path.c_str(), 0, -1);
        if (!source) {
            return report(ERR_FOPEN, "can't add %s to %s: %s", item.path.c_str(),
                          archive.c_str(), libzip()->zip_strerror(za.get()));
        }
        zip_int64_t index = libzip()->zip_file_add(za.get(), item.base.c_str(), source, ZIP_FL_ENC_GUESS);
        if (index < 0) {
            libzip()->zip_source_free(source);
            return report(ERR_WRITE, "can't add %s to %s: %s", item.path.c_str(),
                          archive.c_str(), libzip()->zip_strerror(za.get()));
        }
        zip_uint64_t i = static_cast<zip_uint64_t>(index);
        uint32_t mtime = static_cast<uint32_t>(item.st.st_mtime);
        const zip_uint8_t stamp[5] = {1, static_cast<zip_uint8_t>(mtime),
                                      static_cast<zip_uint8_t>(mtime >> 8),
                                      static_cast<zip_uint8_t>(mtime >> 16),
                                      static_cast<zip_uint8_t>(mtime >> 24)};
        zip_uint32_t attributes = static_cast<zip_uint32_t>(S_IFREG | (item.st.st_mode & 0777))
                                  << 16;
        if (libzip()->zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, 9) != 0 ||
            libzip()->zip_file_set_external_attributes(za.get(), i, 0, ZIP_OPSYS_UNIX, attributes) != 0 ||
            libzip()->zip_file_set_mtime(za.get(), i, item.st.st_mtime, 0) != 0 ||
            libzip()->zip_file_extra_field_set(za.get(), i, kExtraTimestamp, ZIP_EXTRA_FIELD_NEW, stamp,
                                     sizeof stamp, ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0) {
            return report(ERR_WRITE, "can't add %s to %s: %s", item.path.c_str(),
                          archive.c_str(), libzip()->zip_strerror(za.get()));
        }
    }
    // libzip writes a temporary file and renames it into place only when all went well.
    if (libzip()->zip_close(za.get()) != 0) {
        rc = close_error_code(za.get());
        return report(rc, "can't write %s: %s", archive.c_str(), libzip()->zip_strerror(za.get()));
    }
    za.release();
    return 0;
}

// -------------------------------------------------------------------------- unpacking

enum class Kind { file, directory, symlink };

struct Member {
    zip_uint64_t index = 0;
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

bool extra_field_mtime(zip_t* za, zip_uint64_t index, time_t& mtime) {
    for (zip_flags_t where : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
        zip_uint16_t length = 0;
        const zip_uint8_t* data =
            libzip()->zip_file_extra_field_get_by_id(za, index, kExtraTimestamp, 0, &length, where);
        if (data && length >= 5 && (data[0] & 1)) {
            uint32_t value = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                             static_cast<uint32_t>(data[3]) << 16 |
                             static_cast<uint32_t>(data[4]) << 24;
            mtime = static_cast<time_t>(static_cast<int32_t>(value));
            return true;
        }
    }
    return false;
}

// Reads the member table and refuses the archive if any member could land outside.
int plan_members(zip_t* za, const std::string& archive, std::vector<Member>& members) {
    zip_int64_t count = libzip()->zip_get_num_entries(za, 0);
    std::set<std::string> links;
    for (zip_int64_t n = 0; n < count; ++n) {
        Member m;
        m.index = static_cast<zip_uint64_t>(n);
        const char* name = libzip()->zip_get_name(za, m.index, 0);
        if (!name) {
            return report(ERR_READ, "can't read member %lld of %s: %s", static_cast<long long>(n),
                          archive.c_str(), libzip()->zip_strerror(za));
        }
        m.name = name;
        if (m.name.empty() || m.name[0] == '/') {
            return report(ERR_BAD_FILENAME, "refusing %s: member \"%s\" has an absolute path",
                          archive.c_str(), m.name.c_str());
        }
        m.parts = split_path(m.name);
        for (const std::string& part : m.parts) {
            if (part == "..") {
                return report(ERR_BAD_FILENAME, "refusing %s: member \"%s\" has a \"..\" component",
                              archive.c_str(), m.name.c_str());
            }
        }

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (libzip()->zip_file_get_external_attributes(za, m.index, 0, &opsys, &attributes) != 0) {
            opsys = 0;
            attributes = 0;
        }
        mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
        if (opsys == ZIP_OPSYS_UNIX && S_ISLNK(unix_mode)) {
            m.kind = Kind::symlink;
        } else if (m.name.back() == '/' || (opsys == ZIP_OPSYS_UNIX && S_ISDIR(unix_mode)) ||
                   (opsys == ZIP_OPSYS_DOS && (attributes & 0x10))) {
            m.kind = Kind::directory;
        }
        m.mode = unix_mode & 0777;

        zip_stat_t st;
        if (libzip()->zip_stat_index(za, m.index, 0, &st) == 0 && (st.valid & ZIP_STAT_MTIME)) {
            m.has_mtime = true;
            m.mtime = st.mtime;
        }
        if (extra_field_mtime(za, m.index, m.mtime)) m.has_mtime = true;

        if (m.parts.empty()) {
            if (m.kind == Kind::directory) continue;  // the target itself
            return report(ERR_BAD_FILENAME, "refusing %s: member \"%s\" names no file",
                          archive.c_str(), m.name.c_str());
        }
        if (m.kind == Kind::symlink) {
            std::string target;
            bool ok = read_member(za, m.index, m.name.c_str(), [&](const char* data, size_t n) {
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
        members.push_back(std::move(m));
    }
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
std::string temporary_name(unsigned attempt) {
    static unsigned counter = 0;
    char name[64];
    snprintf(name, sizeof name, ".korvi_zip_%d_%u_%u", static_cast<int>(getpid()), ++counter,
             attempt);
    return name;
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

int extract_file(zip_t* za, int dir, const Member& m) {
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
    bool ok = read_member(za, m.index, m.name.c_str(), [&](const char* data, size_t n) {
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

    Archive za;
    if (!open_archive(archive, za)) return ERR_FOPEN;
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
    Archive za;
    if (!open_archive(archive, za)) return 0;
    zip_int64_t index = libzip()->zip_name_locate(za.get(), member, 0);
    if (index < 0) {
        report(0, "no member %s in %s", member, archive);
        return 0;
    }
    std::string data;
    zip_stat_t st;
    try {
        if (libzip()->zip_stat_index(za.get(), static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
            (st.valid & ZIP_STAT_SIZE)) {
            // The stored size is the archive's claim, so it only sizes a first allocation.
            data.reserve(static_cast<size_t>(std::min<zip_uint64_t>(st.size, 64u << 20)));
        }
        bool ok = read_member(za.get(), static_cast<zip_uint64_t>(index), member,
                              [&](const char* bytes, size_t n) {
                                  data.append(bytes, n);
                                  return true;
                              });
        if (!ok) return 0;
    } catch (const std::bad_alloc&) {
        report(0, "member %s of %s does not fit in memory", member, archive);
        return 0;
    }
    out.swap(data);
    return 1;
}
