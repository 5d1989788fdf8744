// The archive format on zlib, with the zip64 records read and written wherever needed.
#include "archive/zip_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "korvi/error_codes.h"

#ifdef KORVI_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace korvi {

namespace {

constexpr uint32_t LOCAL_SIG = 0x04034b50;
constexpr uint32_t CENTRAL_SIG = 0x02014b50;
constexpr uint32_t END_SIG = 0x06054b50;
constexpr uint32_t END64_SIG = 0x06064b50;
constexpr uint32_t LOCATOR64_SIG = 0x07064b50;
constexpr uint16_t EXTRA_ZIP64 = 0x0001;
constexpr uint32_t ZIP32_MAX = 0xffffffffu;
constexpr uint16_t ZIP16_MAX = 0xffffu;
constexpr size_t END_SIZE = 22;
constexpr size_t LOCATOR_SIZE = 20;
constexpr size_t END64_SIZE = 56;
constexpr size_t CENTRAL_SIZE = 46;
constexpr size_t LOCAL_SIZE = 30;
constexpr size_t CHUNK = 1 << 18;
constexpr size_t WRITE_BUFFER = 1 << 20;
#ifdef KORVI_HAVE_LIBDEFLATE
// Files of these sizes are read whole and deflated in one call: libdeflate is faster at no
// larger a size there, while for small files its set-up per call costs more than zlib's.
constexpr size_t WHOLE_FILE_MIN = 64u << 10;
constexpr size_t WHOLE_FILE = 16u << 20;
#endif

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const unsigned char* p) {
    return static_cast<uint64_t>(get32(p)) | static_cast<uint64_t>(get32(p + 4)) << 32;
}

void put16(std::string& s, uint64_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, uint64_t v) {
    put16(s, v & 0xffff);
    put16(s, (v >> 16) & 0xffff);
}
void put64(std::string& s, uint64_t v) {
    put32(s, v & ZIP32_MAX);
    put32(s, v >> 32);
}

// pread until done; false on an error or the end of the file.
bool pread_full(int fd, uint64_t at, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t got = pread(fd, p, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        at += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool pwrite_full(int fd, uint64_t at, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t done = pwrite(fd, p, n, static_cast<off_t>(at));
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return false;
        p += done;
        at += static_cast<uint64_t>(done);
        n -= static_cast<size_t>(done);
    }
    return true;
}

// Applies a zip64 extra field: each 32-bit field that holds its all-ones mark takes the next
// 64-bit value, in the order size, compressed size, local header offset. False when the field
// is needed and missing or short.
bool apply_zip64(const std::string& extra, uint64_t& size, uint64_t& compressed, uint64_t* offset) {
    bool need = size == ZIP32_MAX || compressed == ZIP32_MAX || (offset && *offset == ZIP32_MAX);
    if (!need) return true;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(extra.data());
    size_t left = extra.size();
    while (left >= 4) {
        unsigned id = get16(p);
        size_t len = get16(p + 2);
        if (len > left - 4) return false;
        if (id == EXTRA_ZIP64) {
            const unsigned char* v = p + 4;
            size_t have = len;
            for (uint64_t* field : {&size, &compressed, offset}) {
                if (!field || *field != ZIP32_MAX) continue;
                if (have < 8) return false;
                *field = get64(v);
                v += 8;
                have -= 8;
            }
            return true;
        }
        p += 4 + len;
        left -= 4 + len;
    }
    return false;
}

}  // namespace

int zip_report(int code, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stderr, "korvi_zip: %s\n", line);
    return code;
}

// ---------------------------------------------------------------------------------- reading

ZIP_READER::~ZIP_READER() {
    if (zs_ready_) inflateEnd(&zs_);
    if (fd_ >= 0) close(fd_);
}

bool ZIP_READER::pread_all(uint64_t at, void* data, size_t n) {
    return at <= file_size_ && n <= file_size_ - at && pread_full(fd_, at, data, n);
}

bool ZIP_READER::open(const std::string& path) {
    path_ = path;
    const char* p = path.c_str();
    fd_ = ::open(p, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
        zip_report(0, "can't open archive %s: %s", p, strerror(errno));
        return false;
    }
    file_size_ = static_cast<uint64_t>(st.st_size);
    auto damaged = [&](const char* why) {
        zip_report(0, "can't open archive %s: not a zip archive, or a damaged one (%s)", p, why);
        return false;
    };
    if (!S_ISREG(st.st_mode) || file_size_ < END_SIZE) return damaged("no end record");

    // The end record is the last thing in the file but for a comment of up to 65535 bytes.
    size_t tail_size = static_cast<size_t>(std::min<uint64_t>(file_size_, END_SIZE + 0xffff));
    std::vector<unsigned char> tail(tail_size);
    uint64_t tail_at = file_size_ - tail_size;
    if (!pread_all(tail_at, tail.data(), tail_size)) return damaged("unreadable end");
    size_t end_at = tail_size;
    for (size_t i = tail_size - END_SIZE + 1; i-- > 0;) {
        const unsigned char* e = tail.data() + i;
        if (get32(e) == END_SIG && i + END_SIZE + get16(e + 20) <= tail_size) {
            end_at = i;
            break;
        }
    }
    if (end_at == tail_size) return damaged("no end record");
    const unsigned char* end = tail.data() + end_at;
    uint64_t end_pos = tail_at + end_at;
    if ((get16(end + 4) != 0 && get16(end + 4) != ZIP16_MAX) ||
        (get16(end + 6) != 0 && get16(end + 6) != ZIP16_MAX)) {
        return damaged("an archive of several disks");
    }
    count_ = get16(end + 10);
    cd_size_ = get32(end + 12);
    cd_start_ = get32(end + 16);
    count_is_16_bit_ = true;
    uint64_t cd_end = end_pos;

    unsigned char locator[LOCATOR_SIZE];
    if (end_pos >= LOCATOR_SIZE && pread_all(end_pos - LOCATOR_SIZE, locator, LOCATOR_SIZE) &&
        get32(locator) == LOCATOR64_SIG) {
        uint64_t end64_pos = get64(locator + 8);
        unsigned char end64[END64_SIZE];
        if (!pread_all(end64_pos, end64, END64_SIZE) || get32(end64) != END64_SIG) {
            return damaged("no zip64 end record where its locator points");
        }
        if (get32(end64 + 16) != 0 || get32(end64 + 20) != 0) {
            return damaged("an archive of several disks");
        }
        count_ = get64(end64 + 32);
        cd_size_ = get64(end64 + 40);
        cd_start_ = get64(end64 + 48);
        count_is_16_bit_ = false;
        cd_end = end64_pos;
    }
    if (cd_start_ > cd_end || cd_size_ > cd_end - cd_start_)
        return damaged("directory out of range");
    // Bytes before the archive proper (a self-extracting program) shift every offset.
    shift_ = cd_end - cd_start_ - cd_size_;
    if (!count_is_16_bit_ && shift_ != 0) return damaged("directory out of range");
    cd_start_ += shift_;
    if (count_ > cd_size_ / CENTRAL_SIZE) return damaged("more members than the directory holds");
    rewind();
    return true;
}

void ZIP_READER::rewind() {
    walk_at_ = 0;
    walked_ = 0;
    buf_pos_ = buf_len_ = 0;
}

// Keeps at least CENTRAL_SIZE + 3 * 65535 bytes (one whole record) in the buffer where the
// directory has them.
bool ZIP_READER::fill() {
    if (buf_.empty()) buf_.resize(CHUNK + CENTRAL_SIZE + 3 * 0xffff);
    if (buf_pos_ > 0) {
        memmove(buf_.data(), buf_.data() + buf_pos_, buf_len_ - buf_pos_);
        buf_len_ -= buf_pos_;
        buf_pos_ = 0;
    }
    uint64_t left = cd_size_ - walk_at_;
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf_.size() - buf_len_));
    if (want == 0) return true;
    if (!pread_all(cd_start_ + walk_at_, buf_.data() + buf_len_, want)) return false;
    walk_at_ += want;
    buf_len_ += want;
    return true;
}

int ZIP_READER::next(ZIP_ENTRY& e) {
    const char* p = path_.c_str();
    auto damaged = [&](const char* why) {
        zip_report(0, "can't read the member list of %s: %s (member %llu)", p, why,
                   static_cast<unsigned long long>(walked_));
        return -1;
    };
    if (buf_len_ - buf_pos_ < CENTRAL_SIZE + 3 * 0xffff && walk_at_ < cd_size_ && !fill()) {
        return damaged("unreadable");
    }
    size_t avail = buf_len_ - buf_pos_;
    if (avail == 0) {
        bool counted = count_is_16_bit_ ? (walked_ & 0xffff) == count_ : walked_ == count_;
        if (!counted) return damaged("fewer members than the end record counts");
        return 0;
    }
    if (!count_is_16_bit_ && walked_ == count_)
        return damaged("more members than the end record counts");
    const unsigned char* c = buf_.data() + buf_pos_;
    if (avail < CENTRAL_SIZE || get32(c) != CENTRAL_SIG) return damaged("no member header");
    size_t name_len = get16(c + 28), extra_len = get16(c + 30), comment_len = get16(c + 32);
    size_t record = CENTRAL_SIZE + name_len + extra_len + comment_len;
    if (record > avail) return damaged("a member header runs past the directory");
    e.made_by = get16(c + 4);
    e.flags = get16(c + 8);
    e.method = get16(c + 10);
    e.dos_time = get16(c + 12);
    e.dos_date = get16(c + 14);
    e.crc = get32(c + 16);
    e.compressed = get32(c + 20);
    e.size = get32(c + 24);
    e.external = get32(c + 38);
    e.local_offset = get32(c + 42);
    e.name.assign(reinterpret_cast<const char*>(c + CENTRAL_SIZE), name_len);
    e.extra.assign(reinterpret_cast<const char*>(c + CENTRAL_SIZE + name_len), extra_len);
    buf_pos_ += record;
    ++walked_;
    if (!apply_zip64(e.extra, e.size, e.compressed, &e.local_offset)) {
        return damaged("a zip64 field is missing");
    }
    e.local_offset += shift_;
    e.data = 0;
    return 1;
}

bool ZIP_READER::data_offset(ZIP_ENTRY& e, uint64_t& offset) {
    unsigned char h[LOCAL_SIZE];
    if (e.local_offset >= cd_start_ || !pread_all(e.local_offset, h, LOCAL_SIZE) ||
        get32(h) != LOCAL_SIG) {
        zip_report(0, "can't read member %s of %s: no local header where the directory points",
                   e.name.c_str(), path_.c_str());
        return false;
    }
    offset = e.local_offset + LOCAL_SIZE + get16(h + 26) + get16(h + 28);
    if (offset > cd_start_ || e.compressed > cd_start_ - offset) {
        zip_report(0, "can't read member %s of %s: its data runs into the member list",
                   e.name.c_str(), path_.c_str());
        return false;
    }
    e.data = offset;
    return true;
}

bool ZIP_READER::read(ZIP_ENTRY& e, const std::function<bool(const char*, size_t)>& sink) {
    const char* name = e.name.c_str();
    uint64_t at = e.data;
    if (!at && !data_offset(e, at)) return false;
    if (e.method != ZIP_METHOD_STORED && e.method != ZIP_METHOD_DEFLATED) {
        zip_report(0, "can't read member %s: compression method %u", name, e.method);
        return false;
    }
    static std::vector<char> in(CHUNK), out(CHUNK);
    uint64_t in_left = e.compressed;
    uint64_t total = 0;
    uint32_t crc = 0;
    auto give = [&](const char* data, size_t n) {
        if (n > e.size - total) {
            zip_report(0, "can't read member %s: more than the %llu bytes stored", name,
                       static_cast<unsigned long long>(e.size));
            return false;
        }
        total += n;
        crc = static_cast<uint32_t>(
            crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n)));
        return sink(data, n);
    };
    auto take = [&](size_t& n) {
        n = static_cast<size_t>(std::min<uint64_t>(in_left, in.size()));
        if (!pread_all(at, in.data(), n)) {
            zip_report(0, "can't read member %s: %s", name, strerror(errno ? errno : EIO));
            return false;
        }
        at += n;
        in_left -= n;
        return true;
    };
    if (e.method == ZIP_METHOD_STORED) {
        if (e.compressed != e.size) {
            zip_report(0, "can't read member %s: %llu bytes of the %llu stored", name,
                       static_cast<unsigned long long>(e.compressed),
                       static_cast<unsigned long long>(e.size));
            return false;
        }
        while (in_left > 0) {
            size_t n;
            if (!take(n) || !give(in.data(), n)) return false;
        }
    } else {
        if (!zs_ready_) {
            if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) {
                zip_report(0, "can't read member %s: out of memory", name);
                return false;
            }
            zs_ready_ = true;
        } else {
            inflateReset(&zs_);
        }
        int rc = Z_OK;
        zs_.avail_in = 0;
        while (rc != Z_STREAM_END) {
            if (zs_.avail_in == 0) {
                if (in_left == 0) {
                    zip_report(0, "can't read member %s: damaged data (ends early)", name);
                    return false;
                }
                size_t n;
                if (!take(n)) return false;
                zs_.next_in = reinterpret_cast<Bytef*>(in.data());
                zs_.avail_in = static_cast<uInt>(n);
            }
            zs_.next_out = reinterpret_cast<Bytef*>(out.data());
            zs_.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                zip_report(0, "can't read member %s: damaged data", name);
                return false;
            }
            size_t produced = out.size() - zs_.avail_out;
            if (produced && !give(out.data(), produced)) return false;
        }
    }
    if (total != e.size) {
        zip_report(0, "can't read member %s: %llu bytes of the %llu stored", name,
                   static_cast<unsigned long long>(total), static_cast<unsigned long long>(e.size));
        return false;
    }
    if (crc != e.crc) {
        zip_report(0, "can't read member %s: CRC mismatch", name);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------- writing

ZIP_WRITER::~ZIP_WRITER() {
#ifdef KORVI_HAVE_LIBDEFLATE
    if (compressor_) libdeflate_free_compressor(compressor_);
#endif
    if (zs_ready_) deflateEnd(&zs_);
    if (fd_ >= 0) close(fd_);
}

bool ZIP_WRITER::create(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        zip_report(0, "can't create %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    buf_.reserve(WRITE_BUFFER);
    return true;
}

bool ZIP_WRITER::flush() {
    if (buf_.empty()) return true;
    if (!pwrite_full(fd_, flushed_, buf_.data(), buf_.size())) {
        errno_ = errno;
        return false;
    }
    flushed_ += buf_.size();
    buf_.clear();
    return true;
}

bool ZIP_WRITER::put(const void* data, size_t n) {
    if (buf_.size() + n > WRITE_BUFFER && !flush()) return false;
    if (n >= WRITE_BUFFER) {
        if (!pwrite_full(fd_, flushed_, data, n)) {
            errno_ = errno;
            return false;
        }
        flushed_ += n;
    } else {
        const char* p = static_cast<const char*>(data);
        buf_.insert(buf_.end(), p, p + n);
    }
    pos_ += n;
    return true;
}

// Rewrites bytes already put, in the buffer while they are still there.
bool ZIP_WRITER::patch(uint64_t at, const void* data, size_t n) {
    if (at >= flushed_) {
        memcpy(buf_.data() + (at - flushed_), data, n);
        return true;
    }
    if (!flush() || !pwrite_full(fd_, at, data, n)) {
        if (!errno_) errno_ = errno;
        return false;
    }
    return true;
}

void ZIP_WRITER::roll_back(uint64_t to) {
    if (to >= flushed_) {
        buf_.resize(static_cast<size_t>(to - flushed_));
    } else {
        buf_.clear();
        flushed_ = to;
        if (ftruncate(fd_, static_cast<off_t>(to)) != 0 && !errno_) errno_ = errno;
    }
    pos_ = to;
}

namespace {

// The DOS date and time fields, in local time as other zip programs write them; times outside
// what the fields can hold are clamped.
void dos_time(time_t t, uint16_t& time_field, uint16_t& date_field) {
    struct tm local;
    if (!localtime_r(&t, &local) || local.tm_year < 80) {
        time_field = 0;
        date_field = 1 << 5 | 1;  // 1980-01-01
        return;
    }
    if (local.tm_year > 207) {
        time_field = 23 << 11 | 59 << 5 | 29;
        date_field = 127 << 9 | 12 << 5 | 31;
        return;
    }
    time_field = static_cast<uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    date_field =
        static_cast<uint16_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
}

// Whether the name needs the UTF-8 flag: bytes past ASCII that form valid UTF-8. A name of
// other bytes goes without it, as it is.
bool utf8_name(const std::string& name) {
    bool wide = false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name.data());
    size_t n = name.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        wide = true;
        size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        if (c >= 0xf5 || len == 0 || i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
        }
        i += len;
    }
    return wide;
}

std::string timestamp_extra(time_t mtime) {
    std::string s;
    put16(s, ZIP_EXTRA_TIMESTAMP);
    put16(s, 5);
    s += '\1';
    put32(s, static_cast<uint32_t>(mtime));
    return s;
}

}  // namespace

#ifdef KORVI_HAVE_LIBDEFLATE
// A file that fits in memory is deflated in one call of libdeflate, faster than zlib at a
// size no larger. Sets `done` once the member's data is written; a file that has grown past
// the limit is left to the streaming path, from its start.
int ZIP_WRITER::deflate_whole(int in, const std::string& path, MEMBER_HEADER& m, bool& done) {
    static std::vector<char> whole, packed;
    whole.resize(WHOLE_FILE + 1);
    size_t have = 0;
    for (;;) {
        ssize_t n = ::read(in, whole.data() + have, whole.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return skip_member(m, path, "can't read it", errno);
        if (n == 0 || (have += static_cast<size_t>(n)) == whole.size()) break;
    }
    if (have > WHOLE_FILE) {
        if (lseek(in, 0, SEEK_SET) != 0) return skip_member(m, path, "can't read it again", errno);
        return 0;
    }
    if (!compressor_) compressor_ = libdeflate_alloc_compressor(9);
    if (!compressor_)
        return zip_report(ERR_MALLOC, "can't compress %s: out of memory", path.c_str());
    packed.resize(libdeflate_deflate_compress_bound(compressor_, have));
    size_t n =
        libdeflate_deflate_compress(compressor_, whole.data(), have, packed.data(), packed.size());
    if (n == 0) return zip_report(ERR_WRITE, "can't compress %s", path.c_str());
    // Data that deflating doesn't shrink is stored, as the zip program does.
    if (n >= have) m.method = ZIP_METHOD_STORED;
    const char* data = m.method == ZIP_METHOD_STORED ? whole.data() : packed.data();
    m.compressed = m.method == ZIP_METHOD_STORED ? have : n;
    if (!put(data, static_cast<size_t>(m.compressed))) return write_failed();
    m.size = have;
    m.crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(whole.data()), static_cast<uInt>(have)));
    done = true;
    return 0;
}
#endif

int ZIP_WRITER::add_file(const std::string& path, const std::string& name, const struct stat& st) {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        zip_report(1, "skipping %s: can't open it: %s", path.c_str(), strerror(errno));
        return 1;
    }
    // Zip64 sizes in the local header where the data may reach 4 GiB, stored or deflated;
    // a file that grows past that meanwhile is written again with them. Data that deflating
    // doesn't shrink is written again stored.
    uint64_t size = static_cast<uint64_t>(st.st_size);
    bool zip64 = compressBound(size) >= ZIP32_MAX;
    uint16_t method = size == 0 ? ZIP_METHOD_STORED : ZIP_METHOD_DEFLATED;
    int rc = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        REDO redo = REDO::NONE;
        rc = add_attempt(in, path, name, st, zip64, method, redo);
        if (rc || redo == REDO::NONE) break;
        if (redo == REDO::ZIP64) zip64 = true;
        if (redo == REDO::STORED) method = ZIP_METHOD_STORED;
        if (lseek(in, 0, SEEK_SET) != 0) {
            rc = zip_report(1, "skipping %s: can't read it again: %s", path.c_str(),
                            strerror(errno));
            break;
        }
    }
    close(in);
    return rc;
}

int ZIP_WRITER::add_attempt(int in, const std::string& path, const std::string& name,
                            const struct stat& st, bool zip64, uint16_t method, REDO& redo) {
    MEMBER_HEADER m;
    m.start = pos_;
    m.zip64 = zip64;
    m.method = method;
    m.flags = utf8_name(name) ? ZIP_FLAG_UTF8 : 0;
    dos_time(st.st_mtime, m.time_field, m.date_field);
    m.stamp = timestamp_extra(st.st_mtime);
    if (!put_local_header(name, m)) return write_failed();
    if (method == ZIP_METHOD_DEFLATED) {
        if (int rc = start_deflate(path)) return rc;
    }
    if (int rc = write_data(in, path, st, m)) return rc;
    REDO again = REDO::NONE;
    if (!zip64 && (m.size >= ZIP32_MAX || m.compressed >= ZIP32_MAX)) {
        again = REDO::ZIP64;
    } else if (m.method == ZIP_METHOD_DEFLATED && m.compressed >= m.size) {
        again = REDO::STORED;
    }
    if (again != REDO::NONE) {
        roll_back(m.start);
        redo = again;
        return errno_ ? write_failed() : 0;
    }
    if (!complete_local_header(m, method)) return write_failed();
    add_central_record(name, st, m);
    ++count_;
    return 0;
}

// The local header with the CRC and sizes still zero, filled in once known.
bool ZIP_WRITER::put_local_header(const std::string& name, MEMBER_HEADER& m) {
    std::string h;
    put32(h, LOCAL_SIG);
    put16(h, m.zip64 ? 45 : 20);
    put16(h, m.flags);
    put16(h, m.method);
    put16(h, m.time_field);
    put16(h, m.date_field);
    put32(h, 0);
    put32(h, m.zip64 ? ZIP32_MAX : 0);
    put32(h, m.zip64 ? ZIP32_MAX : 0);
    put16(h, name.size());
    put16(h, m.stamp.size() + (m.zip64 ? 20 : 0));
    h += name;
    h += m.stamp;
    m.zip64_at = m.start + h.size() + 4;
    if (m.zip64) {
        put16(h, EXTRA_ZIP64);
        put16(h, 16);
        put64(h, 0);
        put64(h, 0);
    }
    return put(h.data(), h.size());
}

// One deflate stream serves every member: set up once, reset for each.
int ZIP_WRITER::start_deflate(const std::string& path) {
    if (zs_ready_) {
        deflateReset(&zs_);
        return 0;
    }
    if (deflateInit2(&zs_, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return zip_report(ERR_MALLOC, "can't compress %s: out of memory", path.c_str());
    }
    zs_ready_ = true;
    return 0;
}

int ZIP_WRITER::write_data(int in, const std::string& path, const struct stat& st,
                           MEMBER_HEADER& m) {
#ifdef KORVI_HAVE_LIBDEFLATE
    if (m.method == ZIP_METHOD_DEFLATED && static_cast<uint64_t>(st.st_size) >= WHOLE_FILE_MIN &&
        static_cast<uint64_t>(st.st_size) <= WHOLE_FILE) {
        bool done = false;
        if (int rc = deflate_whole(in, path, m, done)) return rc;
        if (done) return 0;
    }
#else
    (void)st;
#endif
    return stream_data(in, path, m);
}

// The file from where it is read to its end, through the deflate stream unless stored.
int ZIP_WRITER::stream_data(int in, const std::string& path, MEMBER_HEADER& m) {
    static std::vector<char> inbuf(CHUNK), outbuf(CHUNK);
    bool done = false;
    while (!done) {
        ssize_t n = ::read(in, inbuf.data(), inbuf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return skip_member(m, path, "can't read it", errno);
        m.size += static_cast<uint64_t>(n);
        m.crc = static_cast<uint32_t>(
            crc32(m.crc, reinterpret_cast<const Bytef*>(inbuf.data()), static_cast<uInt>(n)));
        done = n == 0;
        if (m.method == ZIP_METHOD_STORED) {
            m.compressed += static_cast<uint64_t>(n);
            if (n > 0 && !put(inbuf.data(), static_cast<size_t>(n))) return write_failed();
            continue;
        }
        zs_.next_in = reinterpret_cast<Bytef*>(inbuf.data());
        zs_.avail_in = static_cast<uInt>(n);
        int rc;
        do {
            zs_.next_out = reinterpret_cast<Bytef*>(outbuf.data());
            zs_.avail_out = static_cast<uInt>(outbuf.size());
            rc = deflate(&zs_, done ? Z_FINISH : Z_NO_FLUSH);
            size_t produced = outbuf.size() - zs_.avail_out;
            m.compressed += produced;
            if (produced && !put(outbuf.data(), produced)) return write_failed();
        } while (zs_.avail_out == 0 || (done && rc != Z_STREAM_END));
    }
    return 0;
}

// The figures known only now go into the local header: the method, where the data went
// stored after all, and the CRC and sizes.
bool ZIP_WRITER::complete_local_header(const MEMBER_HEADER& m, uint16_t header_method) {
    if (m.method != header_method) {
        std::string method;
        put16(method, m.method);
        if (!patch(m.start + 8, method.data(), method.size())) return false;
    }
    std::string fill;
    put32(fill, m.crc);
    put32(fill, m.zip64 ? ZIP32_MAX : m.compressed);
    put32(fill, m.zip64 ? ZIP32_MAX : m.size);
    if (!patch(m.start + 14, fill.data(), fill.size())) return false;
    if (!m.zip64) return true;
    std::string sizes;
    put64(sizes, m.size);
    put64(sizes, m.compressed);
    return patch(m.zip64_at, sizes.data(), sizes.size());
}

// The central record: zip64 values for what doesn't fit, the sizes always for a member
// whose local header has them.
void ZIP_WRITER::add_central_record(const std::string& name, const struct stat& st,
                                    const MEMBER_HEADER& m) {
    std::string z64;
    bool big_offset = m.start >= ZIP32_MAX;
    if (m.zip64) {
        put64(z64, m.size);
        put64(z64, m.compressed);
    }
    if (big_offset) put64(z64, m.start);
    std::string extra = m.stamp;
    if (!z64.empty()) {
        put16(extra, EXTRA_ZIP64);
        put16(extra, z64.size());
        extra += z64;
    }
    const uint16_t central_needed = z64.empty() ? 20 : 45;
    std::string& c = central_;
    put32(c, CENTRAL_SIG);
    put16(c, ZIP_HOST_UNIX << 8 | std::max<uint16_t>(30, central_needed));
    put16(c, central_needed);
    put16(c, m.flags);
    put16(c, m.method);
    put16(c, m.time_field);
    put16(c, m.date_field);
    put32(c, m.crc);
    put32(c, m.zip64 ? ZIP32_MAX : m.compressed);
    put32(c, m.zip64 ? ZIP32_MAX : m.size);
    put16(c, name.size());
    put16(c, extra.size());
    put16(c, 0);  // comment
    put16(c, 0);  // disk
    put16(c, 0);  // internal attributes
    put32(c, static_cast<uint64_t>(S_IFREG | (st.st_mode & 07777)) << 16);
    put32(c, big_offset ? ZIP32_MAX : m.start);
    c += name;
    c += extra;
}

// A file that fails to read is left out: nothing of its member stays in the archive.
int ZIP_WRITER::skip_member(const MEMBER_HEADER& m, const std::string& path, const char* why,
                            int read_errno) {
    roll_back(m.start);
    if (errno_) return write_failed();
    return zip_report(1, "skipping %s: %s: %s", path.c_str(), why, strerror(read_errno));
}

int ZIP_WRITER::write_failed() {
    return zip_report(ERR_WRITE, "can't write %s: %s", path_.c_str(),
                      strerror(errno_ ? errno_ : EIO));
}

int ZIP_WRITER::finish() {
    const uint64_t cd_start = pos_;
    const uint64_t cd_size = central_.size();
    if (!put(central_.data(), central_.size())) return write_failed();
    std::string().swap(central_);
    std::string end;
    if (count_ >= ZIP16_MAX || cd_start >= ZIP32_MAX || cd_size >= ZIP32_MAX) {
        const uint64_t end64_at = pos_;
        put32(end, END64_SIG);
        put64(end, END64_SIZE - 12);
        put16(end, ZIP_HOST_UNIX << 8 | 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, count_);
        put64(end, count_);
        put64(end, cd_size);
        put64(end, cd_start);
        put32(end, LOCATOR64_SIG);
        put32(end, 0);
        put64(end, end64_at);
        put32(end, 1);
    }
    put32(end, END_SIG);
    put16(end, 0);
    put16(end, 0);
    put16(end, std::min<uint64_t>(count_, ZIP16_MAX));
    put16(end, std::min<uint64_t>(count_, ZIP16_MAX));
    put32(end, std::min<uint64_t>(cd_size, ZIP32_MAX));
    put32(end, std::min<uint64_t>(cd_start, ZIP32_MAX));
    put16(end, 0);
    if (!put(end.data(), end.size()) || !flush()) return write_failed();
    // The archive is the job's result: it is on the disk before it counts as written.
    if (fsync(fd_) != 0) {
        errno_ = errno;
        return write_failed();
    }
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
        errno_ = errno;
        return write_failed();
    }
    return 0;
}

}  // namespace korvi
