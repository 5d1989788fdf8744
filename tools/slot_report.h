// What korvi-slot says at the end of a run: the meaning of the application's exit status and
// what the application left in the slot for the client (markers, trickle-up and upload
// request files).
#pragma once

#include <string>
#include <vector>

// The meaning of an exit status 0..255: 0 success, 195 a task failed, 194 aborted, 193 crashed
// by a signal; any other value is read as the low byte of an error code and named with that
// code's text where it has one (148 gives "error -108 (...)"), else "no error code has this
// low byte".
std::string exit_status_meaning(int status);

// One line for a raw wait status: the exit status with its meaning, or the signal that
// ended the process.
std::string wait_status_text(int wait_status);

// The exit status korvi-slot itself ends with for a raw wait status: the application's exit
// status, or 128 + the signal number when a signal ended it.
int slot_exit_status(int wait_status);

struct SLOT_LEFTOVERS {
    bool finish_called = false;    // "korvi_finish_called"
    bool temporary_exit = false;   // "korvi_temporary_exit"
    std::string temporary_delay;   // its first line, as written
    std::string temporary_reason;  // its second line, if any
    bool trickle_up = false;       // "trickle_up.xml"
    std::string trickle_variety;   // its <variety> element
    double trickle_size = 0;       // bytes
    std::vector<std::string> upload_requests;  // logical names of "korvi_ufr_*" files, sorted
};

// Looks at the slot directory `dir`. Missing files are simply absent from the record.
SLOT_LEFTOVERS scan_slot_leftovers(const std::string& dir);

// The leftovers as lines for the summary; "nothing for the client" when there are none.
std::vector<std::string> describe_leftovers(const SLOT_LEFTOVERS& l);

// The last `n` lines of the application's "stderr.txt" in the slot `dir`, oldest first, from
// its last 64 KiB only (a line that starts before them is left out); empty when it has none.
// Where a failed run explains itself.
std::vector<std::string> stderr_tail(const std::string& dir, int n);
