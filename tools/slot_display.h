// The one-line view of a running slot that korvi-slot keeps on the terminal (and prints now
// and then without one): progress bar, CPU times, elapsed time, run state.
#pragma once

#include <string>

struct SLOT_VIEW {
    double fraction_done = -1;      // -1: none reported yet
    double cpu_time = 0;            // seconds, from the last status report
    double checkpoint_cpu_time = 0; // seconds
    double elapsed = 0;             // wall-clock seconds since the start
    bool suspended = false;
    bool client_killed = false;     // after kill-client
    int reports = 0;                // status messages received
};

// "H:MM:SS" for at least an hour, else "M:SS"; negative values count as 0.
std::string format_duration(double seconds);

// "[#####.....]  42.0%" with `bar_width` cells; no fraction gives an empty bar and " --.-%".
std::string format_progress(double fraction, int bar_width);

// The whole line, at most `width` characters (a narrow terminal gets a shorter bar, then a
// cut line), without a line end.
std::string format_status_line(const SLOT_VIEW& v, int width);
