// MIOFILE: a thin, non-owning stream over exactly one source or target: a stdio file, a
// NUL-terminated text to read, a fixed buffer to write into, or an MFILE. Every record writer
// prints through it and the XML parser reads through it, byte by byte.
// It never opens, closes or frees what it is given. One thread at a time: stdio reads use the
// unlocked calls, so the FILE must not be used by another thread while a MIOFILE reads it.
#pragma once

#include <cstdio>

namespace korvi {

class MFILE;

class MIOFILE {
public:
    MFILE* mfile;
    char* write_buf;         // valid only after init_buf_write
    int write_buf_len;       // capacity of write_buf, terminator included
    const char* read_buf;    // read cursor into a NUL-terminated text
    FILE* stdio_file;
    bool nul_seen = false;   // a file held a 0 byte: what was read is cut short there

    MIOFILE();

    void init_mfile(MFILE* mf);
    void init_file(FILE* f);
    void init_buf_read(const char* text);
    // Makes `buf` an empty text of capacity `len` (nothing is written when len < 1).
    void init_buf_write(char* buf, int len);

    // Formatted output to the one target set: mfile, else stdio_file, else appended to
    // write_buf, cut so that the text never exceeds write_buf_len - 1 characters (excess is
    // dropped silently). Returns the formatter's result, or -1 when no output target is set.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The next byte as 0..255, or -1 at the end. A 0 byte read from a file comes back as 0
    // once and sets nul_seen; the file then reads as ended, so no reader goes on past it as if
    // nothing were missing. A read buffer stops at its NUL and stays there.
    // A MIOFILE with no input source reads as empty.
    int _getc() {
        if (stdio_file) {
            if (nul_seen) return -1;
            int c = getc_unlocked(stdio_file);
            if (c == 0) nul_seen = true;
            return c;
        }
        if (!read_buf || *read_buf == 0) return -1;
        return static_cast<unsigned char>(*read_buf++);
    }

    // Pushes back the byte just read (only that one, once). Pushing back -1 does nothing.
    int _ungetc(int c);

    // One line including its newline, cut to len - 1 characters. Over a read buffer a last
    // line without a newline is never returned (null), and the rest of a cut line is lost.
    // Returns buf, or null at the end (or when len < 1).
    char* fgets(char* buf, int len);

    // For a file, its end-of-file indicator; true for every other kind.
    bool eof();

private:
    const char* read_start;  // keeps _ungetc from moving before the text
};

}  // namespace korvi
