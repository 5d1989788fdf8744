// A client that stresses a native application: it runs the application in a slot of its own,
// suspends and resumes it every 50 to 200 ms for a number of cycles, then quits it, aborts it
// or lets it finish by itself, and records what it saw. A hang is a control message not taken
// within 5 s, no progress (a work unit counted by the application) within 5 s of running time
// after a resume, or no exit within 5 s of the end (plus the finish pauses when the
// application finishes by itself). Independent runs may go on in parallel threads.
#pragma once

#include <string>
#include <vector>

enum class STRESS_END { QUIT, ABORT, NOTHING };
const char* stress_end_name(STRESS_END end);

struct STRESS_RUN {
    std::string program;  // the application (tests/helpers/stress_app)
    std::string shape;    // its first argument
    STRESS_END end = STRESS_END::QUIT;
    int cycles = 5;
    unsigned seed = 1;
};

struct STRESS_RESULT {
    int cycles = 0;  // suspend/resume cycles carried out
    std::vector<std::string> hangs;  // one line per hang, with the cycle and what was missing
    std::vector<std::string> faults;  // wrong exit status, a descendant left running, ...
    int status_reports = 0;
    int reports_while_suspended = 0;  // a report that arrived 0.2 s or more into a suspension
    double mean_take_ms = 0;  // time from sending a control message until it was taken
    double max_take_ms = 0;
    long rss_first_kb = 0;  // resident size after the first cycle and before the end
    long rss_last_kb = 0;
    int exit_status = -1;  // raw wait status
    double exit_seconds = 0;  // from the end (message or cue) to the exit; the most of any life
    bool ok() const { return hangs.empty() && faults.empty(); }
};

STRESS_RESULT run_stress(const STRESS_RUN& run);

// One line of the table: shape, end, cycles, hangs, faults, reports, latencies, memory.
std::string stress_table_header();
std::string stress_table_row(const STRESS_RUN& run, const STRESS_RESULT& r);
