// MFILE: an output file collected in memory that reaches the disk only at flush or close, in
// one fwrite followed by fflush and fsync; also a growable text builder whose text is always
// NUL-terminated and can be handed to the caller. Owned by one thread.
// A failed allocation is one "ERROR:" line on standard error and a failed call (below); the
// text collected so far is kept.
// The destructor neither flushes nor closes: output that was not flushed is lost.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace korvi {

class MFILE {
public:
    char* text;        // heap block owned here; text[text_len] is always NUL
    int text_len;      // characters collected
    FILE* stdio_file;  // target of flush; null until open

    MFILE();
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // Opens the target file (close-on-exec); ERR_FOPEN on failure, else 0. A file opened
    // earlier is closed first (without flushing). Allocates a fresh block if there is none;
    // ERR_MALLOC (the file stays open) when that fails.
    int open(const char* path, const char* mode);

    // Appends the formatted text up to its first NUL and returns the formatted length. A
    // result of 100,000 characters or more is refused: three "ERROR:" lines go to standard
    // error, nothing is appended and the result is -1 (also when formatting or an allocation
    // fails).
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list args);

    // Appends size * nitems raw bytes; returns nitems, or 0 (nothing appended) when they
    // don't fit in memory.
    unsigned long write(const void* p, unsigned long size, unsigned long nitems);
    // Appends one byte (a 0 byte counts in text_len but ends the NUL-terminated view);
    // returns it as a signed char widened to int, or EOF when it doesn't fit in memory.
    int _putchar(char c);
    // Appends s without a newline; returns its length, or -1 when it doesn't fit in memory.
    int puts(const char* s);

    // Writes the collected text to the file and empties it whatever the outcome (the block
    // stays). 0, ERR_FWRITE (short write), ERR_FFLUSH or ERR_FSYNC. With no file open the
    // text is kept and the result is ERR_NULL.
    int flush();
    // If a file is open: flush, fclose and forget it. Then frees the block. Returns the
    // flush result, or 0 when no file was open.
    int close();
    // Hands the collected text (always a NUL-terminated heap block, possibly empty) and its
    // length to the caller, who frees it with free(). The MFILE is left with no block. When
    // not even an empty block can be had, `text` is null and `len` 0.
    void get_buf(char*& text, int& len);
    // The file position (what has been flushed so far), or -1 when no file is open.
    long tell() const;

private:
    size_t capacity;  // bytes allocated for text
    // 0, or ERR_MALLOC with nothing appended.
    int append(const char* p, size_t n, const char* what, unsigned long size = 0,
               unsigned long nitems = 0);
    // Prints the failure's line; returns ERR_MALLOC.
    int fail_alloc(const char* what, size_t n, unsigned long size, unsigned long nitems);
};

}  // namespace korvi
