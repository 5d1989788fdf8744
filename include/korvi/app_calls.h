// The calls an initialised application makes while it computes: progress, checkpoint
// permission, critical sections, status reports, network, trickle messages and uploads.
// They are made from the application's threads (the thread that initialised the runtime is
// the one held while suspended). The values they store are read by the timer thread, which
// sends them to the client; in standalone mode nothing reaches a client but the file-based
// calls work as usual.
#pragma once

#include <string>

// The calls that take only numbers and texts are those of korvi/korvi.h, with C linkage.
#include "korvi/korvi.h"

struct APP_INIT_DATA;

// An upload result reported by the client.
struct UPLOAD_FILE_STATUS {
    std::string name;  // logical file name
    int status;        // the number the client wrote
};

// Stores the application's progress (0 to 1; not range-checked). Always 0.
int korvi_fraction_done(double fraction);
double korvi_get_fraction_done();

// 1 when a checkpoint is due: a critical section is then open, and the application writes its
// checkpoint and calls korvi_checkpoint_completed. Else 0.
int korvi_time_to_checkpoint();
// Records the CPU time of the checkpoint, restarts the checkpoint period and closes the
// critical section (which may end the process or hold the caller while suspended). Always 0.
int korvi_checkpoint_completed();

// Critical sections nest; while one is open the runtime neither suspends the worker nor ends
// the process. Ending the outermost one carries out a recorded quit (exit 0) or abort (194)
// whatever act_on_control_msgs says, unless turned off below, and with act_on_control_msgs a
// pending suspension (the caller is then held until the client resumes). A surplus end leaves
// the depth at 0. Any thread may open and close sections; the depth counts them all. A
// thread's first section waits to begin while the runtime holds the application suspended,
// and for up to a second while a quit, an abort or a suspension waits for the sections of
// other threads to end.
void korvi_begin_critical_section();
void korvi_end_critical_section();
// With `on` 0, the end of a critical section leaves a recorded quit or abort to an application
// that runs without act_on_control_msgs: it polls korvi_get_status and ends through its own
// way out. On (1) by default; with act_on_control_msgs the runtime always carries them out.
void korvi_set_quit_at_critical_section_end(int on);

// Raises the checkpoint interval to at least `seconds`, also the running countdown. Always 0.
int korvi_set_min_checkpoint_period(int seconds);

// Sends a status message on the app_status channel at once. 0 when placed (or standalone),
// ERR_WRITE when the channel still held an unread report (this report is then lost). The
// runtime's own later reports (the last one, at korvi_finish) carry no less CPU time.
int korvi_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int korvi_report_app_status_aux(double cpu_time, double checkpoint_cpu_time,
                                double fraction_done, int other_pid, double bytes_sent,
                                double bytes_received);

// Network traffic in bytes, carried by every later status report while not 0.
void korvi_network_usage(double sent, double received);
// Asks the client for the network; korvi_network_poll is 1 until the client answers.
void korvi_need_network();
int korvi_network_poll();
void korvi_network_done();

int korvi_is_standalone();
// Total CPU seconds including earlier runs, as last computed by the runtime or reported by
// the application, whichever is more. Always 0.
int korvi_wu_cpu_time(double& cpu);
// Seconds of this run during which the application was not suspended.
double korvi_elapsed_time();
// CPU seconds of the whole process so far, without earlier runs.
double korvi_worker_thread_cpu_time();
// Sleeps for about `seconds` (within about 10 ms of the end), going on after any signal: the
// runtime interrupts the application's thread only to hold it while suspended. The same
// function as the C interface's (korvi/korvi.h).
extern "C" void korvi_sleep(double seconds);

// Replaces "trickle_up.xml" with the variety line and `text`; the client is told within a
// second. 0, ERR_NO_OPTION (send_trickle_ups off), ERR_FOPEN, or ERR_WRITE (text not written,
// an empty text included; no notice is sent then).
int korvi_send_trickle_up(const char* variety, const char* text);
// 1 with the name of a trickle-down file of the slot in buf (at most len bytes, NUL-padded; a
// name of len or more characters is not terminated), else 0. The file is neither read nor
// removed: until the application removes it, the same name comes again. A null buf or a len
// below 1 gives 0 and writes nothing.
int korvi_receive_trickle_down(char* buf, int len);

// Asks the client to upload the file with logical name `name`. 0, or ERR_FOPEN when the
// request file cannot be created; a name longer than 245 characters is refused with
// ERR_FOPEN rather than cut, so that no other file is asked for.
int korvi_upload_file(const std::string& name);
// The first status the client reported for `name`, or ERR_NOT_FOUND.
int korvi_upload_status(const std::string& name);

// Texts for the client (at most 255 characters), sent as soon as graphics_reply is free.
// Ignored when standalone.
void korvi_web_graphics_url(const char* url);
void korvi_remote_desktop_addr(const char* addr);

// `f` is called once a second in the timer thread, which has a small stack (32 KiB): keep the
// callback short, and make it safe against the application's own thread. It is not called
// while the runtime holds that thread for a suspension (the thread may be frozen inside
// malloc or printf, and the callback would wait on it).
void korvi_register_timer_callback(void (*f)());

// Deep copies of the init data of this run. Always 0.
int korvi_get_init_data(APP_INIT_DATA& out);
int korvi_get_init_data_p(APP_INIT_DATA* out);
