// Process control cases that wait out the grace periods (3 s starts, ~10 s terminations).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "lib/os/process_control.h"
#include "tests/support/proc_test_tree.h"

using namespace korvi;

namespace {

// A zombie (Z) has already ended and only waits to be reaped, so it counts as gone whoever its
// parent is.
bool gone(char s) { return s == 0 || s == 'Z' || s == 'X'; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(KillDescendantsSlow, NothingOfTheTreeOutlivesTheGracePeriod) {
    struct CASE {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"root ignores SIGTERM", {"--children", "2", "--ignore-term"}},
        {"orphaned children ignore SIGTERM", {"--children", "2", "--child-ignores-term"}},
        {"all ignore SIGTERM", {"--children", "1", "--ignore-term", "--child-ignores-term"}},
    };
    for (const CASE& c : cases) {
        PROC_TEST_TREE tree;
        ASSERT_TRUE(tree.start(c.args)) << c.what;
        // The pids are collected while the tree is whole, so the last check covers children that
        // lose their parent during the kill.
        std::vector<int> all = tree.all();
        auto t0 = std::chrono::steady_clock::now();
        kill_descendants(tree.root);
        double took = seconds_since(t0);
        // Each case has a process that SIGTERM can't end, so the call has to sit out the grace of
        // about 10 s. Below 9 s the grace was cut short; 14 s leaves slack for the final kill.
        EXPECT_GT(took, 9) << c.what;
        EXPECT_LT(took, 14) << c.what;
        EXPECT_TRUE(proc_test_wait_all(all, gone, 1)) << c.what;
    }
}

TEST(KillDescendantsSlow, OtherChildrenEndAtOnce) {
    // A second child of the caller, as a daemon is, never holds the kill back: it gets its
    // termination signal at once.
    PROC_TEST_TREE task, daemon;
    ASSERT_TRUE(task.start({"--children", "1"}));
    ASSERT_TRUE(daemon.start({"--children", "1"}));
    std::vector<int> all = task.all();
    for (int pid : daemon.all()) all.push_back(pid);
    auto t0 = std::chrono::steady_clock::now();
    kill_descendants(task.root);
    // Five seconds is about half the grace period, so a daemon signalled only after the wait would
    // fail here.
    EXPECT_LT(seconds_since(t0), 5);
    EXPECT_TRUE(proc_test_wait_all(all, gone, 1));
    task.root = daemon.root = 0;  // reaped by kill_descendants
}

TEST(RunProgramSlow, WaitSeesAChildThatEndsAtOnce) {
    char t[] = "/bin/true", a0[] = "true";
    char* argv[] = {a0, nullptr};
    int pid = 0;
    auto t0 = std::chrono::steady_clock::now();
    // The child exits at once, so a watched start reports failure and pid stays 0. The watch lasts
    // about 3 s although 1 is passed.
    EXPECT_EQ(run_program(nullptr, t, 1, argv, 1, pid), -1);
    EXPECT_GE(seconds_since(t0), 2.9);
    EXPECT_EQ(pid, 0);

    char s[] = "/bin/sleep", b0[] = "sleep", b1[] = "30";
    char* argv2[] = {b0, b1, nullptr};
    // This child sleeps for 30 s and so outlives the watch: the start succeeds and pid is set.
    EXPECT_EQ(run_program(nullptr, s, 2, argv2, 0.5, pid), 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
    kill_program(pid);
    // The result is a raw wait status, hence the W macros; it shows that the child died of
    // SIGKILL.
    int status = get_exit_status(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
