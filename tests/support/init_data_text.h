// The init data reader and writer over text in memory rather than a file, for the tests and
// the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "korvi/init_data.h"

// Reads `text` as an init data file into aid; the reader's result, or -1 when no stream could
// be opened over it.
inline int parse_init_data_text(const std::string& text, APP_INIT_DATA& aid) {
    std::string copy = text;
    // fmemopen refuses an empty buffer.
    FILE* f = copy.empty() ? tmpfile() : fmemopen(&copy[0], copy.size(), "r");
    if (!f) return -1;
    const int retval = parse_init_data_file(f, aid);
    fclose(f);
    return retval;
}

// What the writer writes for aid, in `text`; false when the writer or the stream failed.
inline bool write_init_data_text(const APP_INIT_DATA& aid, std::string& text) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) return false;
    const bool written = write_init_data_file(f, aid) == 0;
    const bool closed = fclose(f) == 0;
    text.assign(buf, len);
    free(buf);
    return written && closed;
}
