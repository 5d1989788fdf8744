// The zip format itself, on zlib: reading an archive's central directory and members, and
// writing a new archive member by member. Zip64 records are read wherever an archive has them
// and written wherever a size, an offset or the member count needs them. Every failure is
// one line on standard error ("korvi_zip: ...") and a false or nonzero result.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct libdeflate_compressor;

namespace korvi {

// One line on standard error, "korvi_zip: " first; returns `code`.
int zip_report(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "version made by", high byte.
constexpr unsigned ZIP_HOST_DOS = 0;
constexpr unsigned ZIP_HOST_UNIX = 3;
constexpr unsigned ZIP_HOST_NTFS = 11;
constexpr unsigned ZIP_HOST_VFAT = 14;
constexpr uint16_t ZIP_FLAG_ENCRYPTED = 0x0001;
constexpr uint16_t ZIP_FLAG_UTF8 = 0x0800;
constexpr uint16_t ZIP_METHOD_STORED = 0;
constexpr uint16_t ZIP_METHOD_DEFLATED = 8;
// Extended timestamp extra field: exact modification time beside the 2-second DOS time.
constexpr uint16_t ZIP_EXTRA_TIMESTAMP = 0x5455;

// A member as the central directory records it, zip64 values already applied.
struct ZIP_ENTRY {
    uint16_t made_by = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint32_t crc = 0;
    uint32_t external = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t local_offset = 0;  // of the local header, from the archive's start
    uint64_t data = 0;          // where the data begins, once known (0 before)
    std::string name;
    std::string extra;  // central extra fields
};

class ZIP_READER {
public:
    ZIP_READER() = default;
    ~ZIP_READER();
    ZIP_READER(const ZIP_READER&) = delete;
    ZIP_READER& operator=(const ZIP_READER&) = delete;

    // False after a message when the file can't be opened or read as an archive.
    bool open(const std::string& path);
    uint64_t count() const { return count_; }
    // Where the central directory begins and ends; members' data lies before it.
    uint64_t directory_start() const { return cd_start_; }

    // Walks the central directory from its start: next() gives 1 with the next member, 0 after
    // the last (when the walk met exactly the members the end record counts), -1 after a
    // message when the directory is damaged.
    void rewind();
    int next(ZIP_ENTRY& e);

    // Where the member's data begins (after its local header); false after a message when the
    // local header is missing or its data would run into the central directory. Sets e.data.
    bool data_offset(ZIP_ENTRY& e, uint64_t& offset);

    // Reads the member whole (from e.data when known, else after reading its local header)
    // through `sink`, which returns false to stop. False after a
    // message on damaged data, more or fewer bytes than stored, a CRC mismatch or a method
    // other than stored and deflated; false without a message when `sink` stopped.
    bool read(ZIP_ENTRY& e, const std::function<bool(const char*, size_t)>& sink);

private:
    bool pread_all(uint64_t at, void* data, size_t n);
    bool fill();

    int fd_ = -1;
    std::string path_;
    uint64_t file_size_ = 0;
    uint64_t shift_ = 0;  // bytes before the archive proper (a self-extracting prefix)
    uint64_t cd_start_ = 0;
    uint64_t cd_size_ = 0;
    uint64_t count_ = 0;
    bool count_is_16_bit_ = false;  // no zip64 end record: the count is modulo 65536

    // The central-directory walk, through a buffer.
    uint64_t walk_at_ = 0;  // offset in the directory
    uint64_t walked_ = 0;
    std::vector<unsigned char> buf_;
    size_t buf_pos_ = 0;
    size_t buf_len_ = 0;
    z_stream zs_{};
    bool zs_ready_ = false;
};

// A new archive written member by member through one descriptor.
class ZIP_WRITER {
public:
    ZIP_WRITER() = default;
    ~ZIP_WRITER();
    ZIP_WRITER(const ZIP_WRITER&) = delete;
    ZIP_WRITER& operator=(const ZIP_WRITER&) = delete;

    // Creates (truncating) the archive; false after a message.
    bool create(const std::string& path);

    // Adds the regular file at `path` as `name`, deflated at the best compression (stored where
    // that doesn't shrink it), with the Unix mode and modification time of `st`. Returns 0; 1 after
    // a message when the file can't be opened or read (nothing of it stays in the archive); or a
    // negative ERR_* code after a message when the archive can't be written.
    int add_file(const std::string& path, const std::string& name, const struct stat& st);

    // Writes the central directory and end records, syncs and closes; 0 or an ERR_* code
    // after a message.
    int finish();

private:
    enum class REDO { NONE, ZIP64, STORED };
    // One member as its headers tell it; the data's figures are filled in as it is written.
    struct MEMBER_HEADER {
        uint64_t start = 0;     // where its local header begins
        uint64_t zip64_at = 0;  // where the local header's zip64 sizes are
        bool zip64 = false;
        uint16_t method = 0;
        uint16_t flags = 0;
        uint16_t time_field = 0;
        uint16_t date_field = 0;
        std::string stamp;  // the timestamp extra field
        uint64_t size = 0;
        uint64_t compressed = 0;
        uint32_t crc = 0;
    };
    int deflate_whole(int in, const std::string& path, MEMBER_HEADER& m, bool& done);
    // One try at writing the member; `redo` says when it must be written again another way
    // (nothing of this try is left in the archive then).
    int add_attempt(int in, const std::string& path, const std::string& name,
                    const struct stat& st, bool zip64, uint16_t method, REDO& redo);
    bool put_local_header(const std::string& name, MEMBER_HEADER& m);
    int start_deflate(const std::string& path);
    int write_data(int in, const std::string& path, const struct stat& st, MEMBER_HEADER& m);
    int stream_data(int in, const std::string& path, MEMBER_HEADER& m);
    bool complete_local_header(const MEMBER_HEADER& m, uint16_t header_method);
    void add_central_record(const std::string& name, const struct stat& st,
                            const MEMBER_HEADER& m);
    int skip_member(const MEMBER_HEADER& m, const std::string& path, const char* why,
                    int read_errno);
    int write_failed();
    bool put(const void* data, size_t n);
    bool patch(uint64_t at, const void* data, size_t n);
    bool flush();
    void roll_back(uint64_t to);

    int fd_ = -1;
    std::string path_;
    uint64_t pos_ = 0;      // bytes of the archive so far, buffered ones included
    uint64_t flushed_ = 0;  // bytes on the file; the buffer holds the ones after
    std::vector<char> buf_;
    std::string central_;
    uint64_t count_ = 0;
    z_stream zs_{};
    bool zs_ready_ = false;
    ::libdeflate_compressor* compressor_ = nullptr;
    int errno_ = 0;
};

}  // namespace korvi
