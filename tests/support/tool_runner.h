// Runs one of the built tools (or any program) for a test and collects what it printed.
#pragma once

#include <string>
#include <vector>

struct TOOL_RESULT {
    int status = -1;    // the exit status, or 128 + N when signal N ended it; -1 if not run
    std::string out;    // standard output
    std::string err;    // standard error
};

// Runs `argv` (argv[0] a path) in `cwd` (empty: the current directory) with standard input
// from /dev/null and waits for it. Gives up after `timeout` seconds, killing it (status -1).
TOOL_RESULT run_tool(const std::vector<std::string>& argv, const std::string& cwd = "",
                     double timeout = 60);
