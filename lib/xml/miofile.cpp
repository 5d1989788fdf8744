/*
 * Routes formatted output and byte or line input to the source or target that an init call has
 * stored. printf tries the MFILE, then the stdio file, then the fixed buffer; the reading calls
 * try the stdio file before the text. Setting one does not clear another, so this order decides if
 * several are set. Only pointers are kept, so what they point to must outlive its use here.
 */
#include "lib/xml/miofile.h"

#include <cstdarg>
#include <cstring>

#include "lib/xml/mfile.h"

namespace korvi {

MIOFILE::MIOFILE()
    : mfile(nullptr), write_buf(nullptr), write_buf_len(0), read_buf(nullptr),
      stdio_file(nullptr), read_start(nullptr) {}

void MIOFILE::init_mfile(MFILE* mf) { mfile = mf; }

void MIOFILE::init_file(FILE* f) { stdio_file = f; }

void MIOFILE::init_buf_read(const char* text) {
    read_buf = text;
    read_start = text;
}

void MIOFILE::init_buf_write(char* buf, int len) {
    write_buf = buf;
    write_buf_len = len;
    if (buf && len > 0) buf[0] = 0;
}

int MIOFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = -1;
    if (mfile) {
        n = mfile->vprintf(format, ap);
    } else if (stdio_file) {
        n = vfprintf(stdio_file, format, ap);
    } else if (write_buf && write_buf_len > 0) {
        // Finds the end of the text anew on each call. With a capacity of 10 and 7 characters
        // held, cur is 7 and vsnprintf gets 3 bytes: two more characters and the NUL.
        size_t cur = strnlen(write_buf, static_cast<size_t>(write_buf_len - 1));
        write_buf[cur] = 0;  // a caller may have overwritten the terminator
        n = vsnprintf(write_buf + cur, static_cast<size_t>(write_buf_len) - cur, format, ap);
    }
    va_end(ap);
    return n;
}

int MIOFILE::_ungetc(int c) {
    if (c < 0) return -1;
    if (stdio_file) return ungetc(c, stdio_file);
    if (!read_buf || read_buf == read_start) return -1;
    read_buf--;
    return c;
}

char* MIOFILE::fgets(char* buf, int len) {
    if (!buf || len < 1) return nullptr;
    if (stdio_file) return ::fgets(buf, len, stdio_file);
    if (!read_buf) return nullptr;
    const char* nl = strchr(read_buf, '\n');
    if (!nl) return nullptr;
    size_t n = static_cast<size_t>(nl - read_buf) + 1;
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    memcpy(buf, read_buf, n);
    buf[n] = 0;
    read_buf = nl + 1;
    return buf;
}

bool MIOFILE::eof() {
    if (stdio_file) return feof(stdio_file) != 0;
    return true;
}

}  // namespace korvi
