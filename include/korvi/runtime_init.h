// The runtime's front and back doors: the options an application asks for, initialisation
// (standalone when no client is present), the slot lock, the status learnt from the client,
// and the ways out. Initialise once, from the application's main thread, before any other
// runtime call; every orderly end goes through korvi_finish, korvi_temporary_exit or
// korvi_exit, which end the process at once.
#pragma once

// The calls that take only numbers and texts are those of korvi/korvi.h, with C linkage.
#include "korvi/korvi.h"

// The services an application asks for; 0 off, anything else on. Zero-initialised by default.
struct KORVI_OPTIONS {
    int main_process = 0;          // take "korvi_lockfile"; write "korvi_finish_called" on 0
    int watch_heartbeat = 0;       // read heartbeats and end (or flag) on loss of the client
    int send_trickle_ups = 0;      // pass trickle-up and upload notices to the client
    int receive_trickle_downs = 0; // read the trickle_down channel
    int handle_control_msgs = 0;   // read the control_request channel
    int report_status = 0;         // the timer thread sends a status report once a second
    int act_on_control_msgs = 0;   // the runtime itself suspends and ends the process
    int fork_supervisor = 0;       // fork; the parent supervises the child (see korvi_init_options)
    int manage_descendants = 0;    // suspend/resume/kill extend to every descendant process
};

// KORVI_STATUS, what the runtime has learnt from the client, is in korvi/korvi.h.

// The runtime's diagnostics: standard error appended to "stderr.txt" of the current directory,
// unbuffered, and the crash handlers. Initialisation sets them up first; an application whose
// earlier lines belong in that log too calls this before. 0, also when they are set up
// already, or the diagnostics error.
int korvi_init_runtime_diagnostics();

// korvi_init: diagnostics (if not set up yet) and every service but the supervisor and
// descendant management. Returns 0 or the first error (diagnostics, timer thread, signal).
int korvi_init();
// korvi_init_parallel: as korvi_init, in supervisor mode (see korvi_init_options).
int korvi_init_parallel();
// korvi_init_options: initialises with `opts`, starts the timer thread and the worker's
// 0.1-second SIGALRM (the signal only with act_on_control_msgs: without it the worker's handler
// has nothing to do). Returns 0 or the first error.
// With fork_supervisor the process forks. The child runs the application with status reports
// and trickle messages, without the lock, heartbeat or control messages; the parent holds the
// lock and supervises, and never returns (unless its own initialisation fails: it then kills
// the child and returns the error). The supervisor stops and continues the child on suspend
// and resume, kills it and exits 0 on quit or loss of the client, 194 on abort. When the child
// ends by itself, the supervisor finishes with the child's exit code (0 writes the finish
// marker), or with 128 + the signal number when a signal ended the child, so a crash is never
// reported as success. The child dies with its supervisor.
int korvi_init_options(KORVI_OPTIONS* opts);
// The common part of initialisation without timer thread and signal: diagnostics, slot lock
// (may wait 35 s once, then exits temporarily with 600 s and "Waiting to acquire lock"),
// init data, shared area. A missing or bad init data file or shared area is not an error: the
// runtime then runs standalone. Returns 0 or the diagnostics error.
int korvi_init_options_general(KORVI_OPTIONS& opts);

// Copies all eight fields of korvi_status (field by field: a copy may mix two moments).
// Always 0.
int korvi_get_status(KORVI_STATUS* s);

// Loads "init_data.xml" of the current directory into the runtime's record. 0, ERR_FOPEN when
// the file is missing or unreadable, or the parser's error. A checkpoint period of 300 s is
// preset, but a file without one leaves it 0.
int korvi_parse_init_data_file();

// Last report, finish marker (main process, status 0), lock released, process ended with
// `status` (its low eight bits). Sleeps 2 s first so that the timer thread can send the
// last status report.
[[noreturn]] void korvi_finish(int status);

// Writes "korvi_temporary_exit" (the delay, then the reason when not null, one per line) and
// ends the process with 0. Returns ERR_FOPEN only when the marker cannot be written.
int korvi_temporary_exit(int delay, const char* reason);

// The one way out of an initialised process: kills the graphics program, releases the lock,
// kills descendants (manage_descendants), ends the process with `status` without running exit
// handlers. Safe to call from any thread.
[[noreturn]] void korvi_exit(int status);

// Fills buf with "HH:MM:SS (pid):", bounded by len, and returns buf. REQUIRES: len >= 1.
char* korvi_msg_prefix(char* buf, int len);
