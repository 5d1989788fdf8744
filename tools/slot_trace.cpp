/*
 * Writes messages to a CSV file as they are recorded. open must succeed before record has any
 * effect; record then builds a row, quotes its text through csv_field and flushes it. The first
 * failed row is remembered in error_ until another open succeeds.
 */
#include "tools/slot_trace.h"

#include <cerrno>
#include <cstring>

#include "tools/client_protocol.h"
#include "korvi/error_codes.h"

using namespace korvi;

// For example, a"b becomes "a""b".
std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

SLOT_TRACE::~SLOT_TRACE() { close(); }

int SLOT_TRACE::open(const std::string& path) {
    close();
    f_ = fopen(path.c_str(), "w");
    if (!f_) return ERR_FOPEN;
    fputs("time,channel,current_cpu_time,checkpoint_cpu_time,fraction_done,message\n", f_);
    if (fflush(f_) != 0) {
        // close can change errno, so the cause of the failed flush is saved around it for the
        // caller.
        const int err = errno;
        close();
        errno = err;
        return ERR_FWRITE;
    }
    error_ = 0;
    return 0;
}

void SLOT_TRACE::record(double time, const char* channel, const std::string& msg) {
    if (!f_) return;
    std::string text;
    for (char c : msg) {
        if (c != '\n' && c != '\r') text += c;
    }
    // Two commas make three empty fields, which keeps the message in the sixth column.
    std::string numbers = ",,";
    APP_STATUS_REPORT r;
    if (strcmp(channel, "app_status") == 0 && parse_app_status_msg(msg.c_str(), r)) {
        char buf[128];
        if (r.fraction_done >= 0) {
            snprintf(buf, sizeof(buf), "%f,%f,%f", r.current_cpu_time, r.checkpoint_cpu_time,
                     r.fraction_done);
        } else {
            snprintf(buf, sizeof(buf), "%f,%f,", r.current_cpu_time, r.checkpoint_cpu_time);
        }
        numbers = buf;
    }
    const bool ok = fprintf(f_, "%.3f,%s,%s,%s\n", time, channel, numbers.c_str(),
                            csv_field(text).c_str()) >= 0;
    // fflush comes first so that it runs even after a failed fprintf.
    if ((fflush(f_) != 0 || !ok) && !error_) {
        // EIO stands in when errno is 0, since 0 in error_ means no loss.
        error_ = errno ? errno : EIO;
        fprintf(stderr, "korvi-slot: can't write the trace: %s; later rows are lost\n",
                strerror(error_));
    }
}

void SLOT_TRACE::close() {
    if (f_) fclose(f_);
    // Clearing the pointer lets close run again, as the destructor does after an explicit close.
    f_ = nullptr;
}
