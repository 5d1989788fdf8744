// The CSV trace of korvi-slot ("--trace FILE"): one row per message that crossed the shared
// area, with its arrival (or sending) time. Columns:
//   time,channel,current_cpu_time,checkpoint_cpu_time,fraction_done,message
// time is seconds since the application started ("%.3f"); the three numbers are filled for
// status reports only (fraction_done empty when the report has none); message is the text
// with its line ends removed, quoted when it needs to be. Every row is flushed at once, so
// the trace survives a crash of korvi-slot.
#pragma once

#include <cstdio>
#include <string>

// A CSV field: unchanged, or in double quotes with inner quotes doubled when it holds a
// comma, a quote or a line end.
std::string csv_field(const std::string& s);

class SLOT_TRACE {
public:
    SLOT_TRACE() = default;
    ~SLOT_TRACE();
    SLOT_TRACE(const SLOT_TRACE&) = delete;
    SLOT_TRACE& operator=(const SLOT_TRACE&) = delete;

    // Creates (truncates) the file and writes the header row. 0, ERR_FOPEN or ERR_FWRITE
    // (then no file is open).
    int open(const std::string& path);
    bool is_open() const { return f_ != nullptr; }
    // One row; `channel` names the channel ("app_status", "trickle_up", "control_request").
    // Does nothing while no file is open. A row that can't be written (a full disk) is said
    // once on standard error and sets error().
    void record(double time, const char* channel, const std::string& msg);
    int error() const { return error_; }  // errno of the first row lost, 0 for none
    void close();

private:
    FILE* f_ = nullptr;
    int error_ = 0;
};
