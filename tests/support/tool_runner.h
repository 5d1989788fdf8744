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

#ifdef KORVI_BINARY_DIR
// The tools as the build makes them.
inline const std::string SLOT_TOOL = std::string(KORVI_BINARY_DIR) + "/tools/korvi-slot";
inline const std::string JOBCHECK_TOOL = std::string(KORVI_BINARY_DIR) + "/tools/korvi-jobcheck";

// korvi-slot --slot SLOT OPTIONS -- PROGRAM ARGS, given up on after `timeout` seconds.
inline TOOL_RESULT run_slot_tool(const std::string& slot, const std::vector<std::string>& options,
                                 const std::string& program, const std::vector<std::string>& args,
                                 double timeout) {
    std::vector<std::string> argv = {SLOT_TOOL, "--slot", slot};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv, "", timeout);
}
#endif
