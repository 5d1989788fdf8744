// Test support for the process tests: a real process tree from the proc_tree_burner helper,
// and the state of a process as /proc shows it.
#pragma once

#include <string>
#include <vector>

struct PROC_TEST_TREE {
    int root = 0;
    std::vector<int> children;

    PROC_TEST_TREE() = default;
    PROC_TEST_TREE(const PROC_TEST_TREE&) = delete;
    PROC_TEST_TREE& operator=(const PROC_TEST_TREE&) = delete;
    ~PROC_TEST_TREE() { end(); }

#ifdef KORVI_TEST_HELPERS_DIR
    // Starts the helper with `args` and waits for its "ready" line; false on any failure.
    bool start(const std::vector<std::string>& args) {
        return start_program(KORVI_TEST_HELPERS_DIR "/proc_tree_burner", args);
    }
#endif
    bool start_program(const std::string& path, const std::vector<std::string>& args);
    // SIGKILL to every process of the tree and reaps the root; safe to call twice.
    void end();
    // The root and the children.
    std::vector<int> all() const;
};

// A root whose children are not all its main thread's: `thread_child`, forked by a second
// thread of the root (a child stays on its thread's list while that thread lives), `child`,
// forked by the main thread, and its own child `grandchild`. Each of the four burns `burn`
// seconds of CPU time and then waits to be killed.
struct THREADED_TEST_TREE {
    int root = 0, thread_child = 0, child = 0, grandchild = 0;

    THREADED_TEST_TREE() = default;
    THREADED_TEST_TREE(const THREADED_TEST_TREE&) = delete;
    THREADED_TEST_TREE& operator=(const THREADED_TEST_TREE&) = delete;
    ~THREADED_TEST_TREE();  // SIGKILL to all four; reaps the root

    // Returns once all four have burnt their time; false on any failure.
    bool start(double burn);
    std::vector<int> all() const { return {root, thread_child, child, grandchild}; }
};

// Burns `seconds` of the calling process's CPU time.
void proc_test_burn(double seconds);

// The state letter of `pid` in /proc ('R', 'S', 'T', 'Z'...), or 0 if it is gone.
char proc_test_state(int pid);

// Whether `pid` is there and not a zombie.
bool proc_test_running(int pid);

// Waits up to `seconds` for every listed process to be in a state for which `want` holds.
bool proc_test_wait_all(const std::vector<int>& pids, bool (*want)(char state), double seconds);
