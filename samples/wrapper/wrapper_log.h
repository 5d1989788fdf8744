// The wrapper's own log and the faults of its surroundings: standard streams that always
// exist, a slot it can write, its lines written whole (one write each) and every line that
// stderr.txt can't take handed to the standard error the wrapper was started with, so that
// nothing it reports is lost. Main thread only.
#pragma once

#include <string>

// Exit status of a wrapper that can't write its slot directory.
constexpr int EXIT_SLOT_NOT_WRITABLE = 2;

// Opens /dev/null on any of fd 0-2 that is closed (a task's first file would take that number
// otherwise) and keeps a copy of the standard error given, for the lines stderr.txt can't
// take. Call first, before anything opens a file.
void keep_standard_streams();

// 0 if the working directory (the slot) can be written; otherwise prints one line on the
// standard error and returns EXIT_SLOT_NOT_WRITABLE: nothing could be run or recorded.
int check_slot_writable();

// After the runtime's diagnostics were started: `retval` nonzero means stderr.txt could not be
// opened, and the wrapper says so; its lines then go to the standard error it was given. When
// it was opened, a last line that an earlier run left unfinished is ended first.
void report_log_start(int retval);

// One line of the wrapper's own: the message prefix, a blank, `text` and a newline, in one
// write to standard error; if that fails, the line and (once) the failure go to the standard
// error the wrapper was given.
void wrapper_log(const std::string& text);
void wrapper_logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lines that other code printed with stdio and that failed (the stream's error mark): said once
// per failure on the standard error given. Called once a pass and at the end.
void check_log_stream();
