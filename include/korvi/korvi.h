/* The KORVI runtime's calls for C (C99 on) and C++: those that take only numbers and texts.
   Each is the runtime's own call under its own name (the C++ headers declare the same
   functions), so C, C++ and Fortran (through iso_c_binding) reach one implementation.
   An application calls korvi_init first and ends with korvi_finish; every call but
   korvi_version and korvi_sleep needs the runtime initialised. Integer results are 0 for
   success or a negative error code (korvi/error_codes.h in C++; the numbers are stable). */
#ifndef KORVI_KORVI_H
#define KORVI_KORVI_H

#include "korvi/version.h"

#if defined(__cplusplus) && __cplusplus >= 201103L
#define KORVI_NORETURN [[noreturn]]
#elif defined(__GNUC__) || defined(__clang__)
#define KORVI_NORETURN __attribute__((noreturn))
#else
#define KORVI_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What the runtime has learnt from the client, as copied out by korvi_get_status. */
typedef struct KORVI_STATUS {
    int client_lost;     /* the client is gone (with act_on_control_msgs off) */
    int suspended;       /* the client wants the computation paused */
    int quit_requested;
    int reread_app_info; /* init_data.xml has changed */
    int abort_requested;
    double wss;
    double max_wss;
    int suspend_network;
} KORVI_STATUS;

/* Initialisation with every service but the supervisor and descendant management: the slot
   lock, init_data.xml (standalone without it), the shared area, the timer thread; suspend,
   resume, quit and abort are then carried out by the runtime. 0 or the first error. */
int korvi_init(void);
/* Last status report, finish marker (status 0), lock released; ends the process with the low
   eight bits of `status`. Sleeps 2 s first. */
KORVI_NORETURN void korvi_finish(int status);
/* Ends the process with 0 after writing "korvi_temporary_exit" (delay, reason when not null);
   returns only when the marker cannot be written, with ERR_FOPEN (-108). */
int korvi_temporary_exit(int delay, const char* reason);

/* Progress from 0 to 1 (not range-checked). Always 0. */
int korvi_fraction_done(double fraction);
double korvi_get_fraction_done(void);

/* 1 when a checkpoint is due (a critical section is then open until
   korvi_checkpoint_completed), else 0. */
int korvi_time_to_checkpoint(void);
/* Ends that critical section; may end the process (quit, abort) or hold it while suspended. */
int korvi_checkpoint_completed(void);
int korvi_set_min_checkpoint_period(int seconds);

/* Critical sections nest; while one is open the process is neither suspended nor ended. */
void korvi_begin_critical_section(void);
void korvi_end_critical_section(void);

/* Copies the runtime's status record into *status. Always 0. */
int korvi_get_status(KORVI_STATUS* status);
/* 1 when no client is present, else 0. */
int korvi_is_standalone(void);
/* Seconds of this run while not suspended; CPU seconds of the process. */
double korvi_elapsed_time(void);
double korvi_worker_thread_cpu_time(void);

/* Writes the physical path of the logical file name `name` into buf (cut to size - 1
   characters, always terminated when size >= 1). 0, or ERR_NULL (-116) for a null name or
   buffer. */
int korvi_resolve_filename(const char* name, char* buf, int size);

/* Replaces "trickle_up.xml" with the variety and text and tells the client. 0,
   ERR_NO_OPTION (-191), ERR_FOPEN (-108) or ERR_WRITE (-103). */
int korvi_send_trickle_up(const char* variety, const char* text);

#ifndef __cplusplus
/* Sleeps `seconds` (fractions allowed), also when signals arrive. (C++: korvi/app_calls.h.) */
void korvi_sleep(double seconds);
#endif

#ifdef __cplusplus
}
#endif

#endif
