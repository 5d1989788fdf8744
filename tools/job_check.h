// The checks of korvi-jobcheck: a job description read with the wrapper's own readers, then
// described task by task (as the wrapper will run it) and searched for the faults that stop
// a job or quietly change what it does. Every finding names its line of the file, as a
// compiler does.
#pragma once

#include <string>
#include <vector>

struct JOB_FINDING {
    bool error = false;  // true: the job cannot run as written; false: a warning
    int line = 0;        // line of the job file, from 1; 0 when the file could not be read
    std::string text;
};

struct JOB_CHECK {
    // Inputs.
    std::string target;       // a directory (its "job.xml") or a job file; empty: "."
    int nthreads = 1;         // the wrapper's --nthreads
    std::string project_dir;  // for programs given as $PROJECT_DIR/...; empty: unknown

    // Results.
    std::string job_file;                  // the file that was read, as the wrapper names it
    std::string shown_file;                // the same as the caller named it (target-relative)
    std::vector<std::string> description;  // what the wrapper would do, line by line
    std::vector<JOB_FINDING> findings;     // in the order of the file, then job-wide ones

    bool can_run() const;
    int errors() const;
    int warnings() const;
};

// Reads and checks the job. Program and archive names are looked up in the job's directory,
// as the wrapper does in its slot; the process's working directory is restored afterwards.
// Fills the wrapper's job-level lists and leaves them filled, except zip_patterns, whose
// compiled expressions it releases. Never ends the process.
void check_job(JOB_CHECK& c);

// The finding as a compiler prints one: "FILE:LINE: error: TEXT" ("warning: " for a warning;
// "FILE: error: TEXT" when it has no line).
std::string format_finding(const std::string& file, const JOB_FINDING& f);

// The optimal-string-alignment distance of a and b: insertions, deletions, substitutions and
// swaps of two neighbours, one each.
int edit_distance(const std::string& a, const std::string& b);
