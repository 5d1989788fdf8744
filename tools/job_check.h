// The checks of korvi-jobcheck: a job description read with the wrapper's own readers, then
// described task by task (as the wrapper will run it) and searched for the faults that stop
// a job or quietly change what it does. Every finding names the element it concerns.
#pragma once

#include <string>
#include <vector>

struct JOB_FINDING {
    bool error = false;   // true: the job cannot run as written; false: a warning
    std::string element;  // "job_desc", "task 2", "daemon 1", "unzip_input", "zip_output", ...
    std::string text;
};

struct JOB_CHECK {
    // Inputs.
    std::string target;       // a directory (its "job.xml") or a job file; empty: "."
    int nthreads = 1;         // the wrapper's --nthreads
    std::string project_dir;  // for programs given as $PROJECT_DIR/...; empty: unknown

    // Results.
    std::string job_file;                  // the file that was read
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

// The finding as one line: "error: ELEMENT: TEXT" or "warning: ELEMENT: TEXT".
std::string format_finding(const JOB_FINDING& f);
