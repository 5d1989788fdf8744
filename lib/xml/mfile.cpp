/*
 * Collects output in one growing heap block and sends it to a file in a single pass. Each call
 * that adds text ends in append, which alone enlarges an existing block and restores the
 * terminating NUL. open attaches a stdio file, flush writes the text out and empties it, and close
 * flushes, then gives up both file and block; get_buf hands the block away instead. A null text
 * goes with length and capacity 0, a state from which open, append and get_buf can start again.
 */
#include "lib/xml/mfile.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "korvi/error_codes.h"
#include "lib/os/file_system.h"

namespace korvi {

namespace {

constexpr size_t FIRST_BLOCK = 65536;
constexpr int FORMAT_LIMIT = 100000;

}  // namespace

MFILE::MFILE() : text(nullptr), text_len(0), stdio_file(nullptr), capacity(0) {
    // A failure here is not reported: text stays null, and the next open or append tries again.
    text = static_cast<char*>(malloc(FIRST_BLOCK));
    if (text) {
        text[0] = 0;
        capacity = FIRST_BLOCK;
    }
}

MFILE::~MFILE() { free(text); }

int MFILE::open(const char* path, const char* mode) {
    FILE* f = korvi_fopen(path, mode);
    if (!f) return ERR_FOPEN;
    // The new file is already open at this point, so a failed open leaves the earlier file
    // attached.
    if (stdio_file) fclose(stdio_file);
    stdio_file = f;
    if (!text) {
        text = static_cast<char*>(malloc(FIRST_BLOCK));
        if (!text) return fail_alloc("open", 0, 0, 0);
        text[0] = 0;
        text_len = 0;
        capacity = FIRST_BLOCK;
    }
    return 0;
}

int MFILE::fail_alloc(const char* what, size_t n, unsigned long size, unsigned long nitems) {
    if (!strcmp(what, "puts")) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", text_len,
                static_cast<int>(n));
    } else if (!strcmp(what, "_putchar")) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", text_len);
    } else if (!strcmp(what, "write")) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n",
                text_len, size, nitems);
    } else if (!strcmp(what, "vprintf")) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", text_len,
                static_cast<int>(n));
    } else {
        fprintf(stderr, "ERROR: malloc() failed in MFILE::%s()\n", what);
    }
    return ERR_MALLOC;
}

// Grows geometrically (the text is what callers see; spare room is not), and refuses a text
// that would no longer fit the 32-bit length.
int MFILE::append(const char* p, size_t n, const char* what, unsigned long size,
                  unsigned long nitems) {
    // The total may reach INT_MAX - 1 characters, so the length plus its NUL still fits an int.
    // Comparing n with the room left, rather than adding first, keeps the test itself from
    // overflowing.
    if (n > static_cast<size_t>(INT_MAX - 1 - text_len)) return fail_alloc(what, n, size, nitems);
    size_t need = static_cast<size_t>(text_len) + n + 1;
    if (!text || need > capacity) {
        size_t cap = text ? capacity : 0;
        // With 65000 characters in a block of 65536, appending 1000 needs 66001 bytes and one
        // doubling gives 131072. Where doubling would overflow size_t, the exact need is taken.
        if (cap < FIRST_BLOCK) cap = FIRST_BLOCK;
        while (cap < need) cap = cap > SIZE_MAX / 2 ? need : cap * 2;
        // realloc leaves the old block valid when it fails, so its result must not replace text
        // before it is tested.
        char* t = static_cast<char*>(realloc(text, cap));
        if (!t) return fail_alloc(what, n, size, nitems);
        if (!text) text_len = 0;
        text = t;
        capacity = cap;
    }
    if (n) memcpy(text + text_len, p, n);
    text_len += static_cast<int>(n);
    text[text_len] = 0;
    return 0;
}

int MFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintf(format, ap);
    va_end(ap);
    return n;
}

int MFILE::vprintf(const char* format, va_list args) {
    // Format straight into the spare room when it is large enough; otherwise measure first.
    va_list ap;
    // A va_list can't be used again once vsnprintf has walked it. This attempt uses a copy, which
    // leaves args intact for the second copy on the long path.
    va_copy(ap, args);
    char small[512];
    // vsnprintf returns the full length even when it cuts the output, so this call either does the
    // whole job (up to 511 characters) or measures it.
    int k = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (k < 0 || k >= FORMAT_LIMIT) {
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, FORMAT_LIMIT);
        return -1;
    }
    if (static_cast<size_t>(k) < sizeof small) {
        // strlen rather than k: formatting "a%cb" with a 0 byte gives k = 3, but only the "a" is
        // appended.
        return append(small, strlen(small), "vprintf") ? -1 : k;
    }
    char* scratch = static_cast<char*>(malloc(static_cast<size_t>(k) + 1));
    if (!scratch) {
        fail_alloc("vprintf", static_cast<size_t>(k), 0, 0);
        return -1;
    }
    va_copy(ap, args);
    vsnprintf(scratch, static_cast<size_t>(k) + 1, format, ap);
    va_end(ap);
    const int err = append(scratch, strlen(scratch), "vprintf");
    free(scratch);
    return err ? -1 : k;
}

unsigned long MFILE::write(const void* p, unsigned long size, unsigned long nitems) {
    // Tests the product by division before it is formed; a wrapped size * nitems would append too
    // little and still report success.
    if (size && nitems > ULONG_MAX / size) {
        fail_alloc("write", 0, size, nitems);
        return 0;
    }
    if (append(static_cast<const char*>(p), size * nitems, "write", size, nitems)) return 0;
    return nitems;
}

int MFILE::_putchar(char c) {
    if (append(&c, 1, "_putchar")) return EOF;
    return static_cast<int>(static_cast<signed char>(c));
}

int MFILE::puts(const char* s) {
    size_t n = strlen(s);
    if (append(s, n, "puts")) return -1;
    return static_cast<int>(n);
}

int MFILE::flush() {
    if (!stdio_file) return ERR_NULL;
    size_t n = static_cast<size_t>(text_len);
    size_t written = n ? fwrite(text, 1, n, stdio_file) : 0;
    // Emptied before the outcome is looked at, so a second flush after a failed one does not write
    // the same text twice.
    text_len = 0;
    if (text) text[0] = 0;
    if (written != n) return ERR_FWRITE;
    // fsync covers only what the kernel has received, so stdio's own buffer must be pushed out
    // first.
    if (fflush(stdio_file)) return ERR_FFLUSH;
    if (fsync(fileno(stdio_file))) return ERR_FSYNC;
    return 0;
}

int MFILE::close() {
    int retval = 0;
    if (stdio_file) {
        retval = flush();
        fclose(stdio_file);
        stdio_file = nullptr;
    }
    free(text);
    text = nullptr;
    text_len = 0;
    capacity = 0;
    return retval;
}

void MFILE::get_buf(char*& out, int& len) {
    if (!text) {
        // One byte is enough for an empty text. capacity is not set for it, since the block leaves
        // the object in this same call.
        text = static_cast<char*>(malloc(1));
        if (!text) {
            fail_alloc("get_buf", 0, 0, 0);
            out = nullptr;
            len = 0;
            return;
        }
        text[0] = 0;
        text_len = 0;
    }
    out = text;
    len = text_len;
    // Forgetting the pointer keeps the destructor from freeing a block that now belongs to the
    // caller.
    text = nullptr;
    text_len = 0;
    capacity = 0;
}

long MFILE::tell() const { return stdio_file ? ftell(stdio_file) : -1; }

}  // namespace korvi
