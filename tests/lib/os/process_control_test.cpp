/*
 * Runs the process control functions against real child processes and judges them by process
 * states, exit statuses and elapsed time. Most cases start a small tree, wait until its processes
 * reach a known state, act on it and then poll for the state expected. Several functions act on
 * all descendants of the test process, so a child left over from one test would disturb the next.
 * For that reason tests clean up what they start, and set a tree's root to 0 once that process has
 * been reaped.
 */
#include "lib/os/process_control.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "korvi/error_codes.h"
#include "lib/base/time_utils.h"
#include "tests/support/proc_test_tree.h"
#include "tests/support/test_files.h"

using namespace korvi;

namespace {

bool stopped(char s) { return s == 'T'; }
// State 0 is refused too, so a process that has vanished doesn't pass for one that was resumed.
bool not_stopped(char s) { return s != 'T' && s != 0; }
bool gone(char s) { return s == 0 || s == 'Z' || s == 'X'; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(GetDescendants, DepthFirstWithSiblingsAscending) {
    PROC_TEST_TREE tree;
    ASSERT_TRUE(tree.start({"--children", "3"}));
    std::vector<int> kids = tree.children;
    std::sort(kids.begin(), kids.end());

    std::vector<int> pids = {42};  // replaced, not appended to
    get_descendants(tree.root, pids);
    EXPECT_EQ(pids, kids);

    // Seen from the test process, the root comes before its own children, and the caller itself is
    // not in the list. This holds only while the test has no other children.
    std::vector<int> expected = {tree.root};
    expected.insert(expected.end(), kids.begin(), kids.end());
    get_descendants(getpid(), pids);
    EXPECT_EQ(pids, expected);

    // A process without children and a pid above the Linux limit both give an empty list; pids
    // still holds entries from the call before, so clearing is checked as well.
    get_descendants(kids[0], pids);
    EXPECT_TRUE(pids.empty());
    get_descendants(0x7ffffff0, pids);
    EXPECT_TRUE(pids.empty());
}

TEST(GetDescendants, FindsChildrenOfEveryThreadAndGrandchildren) {
    THREADED_TEST_TREE tree;
    ASSERT_TRUE(tree.start(0));
    const int t = tree.thread_child, m = tree.child, g = tree.grandchild;
    std::vector<int> pids;
    get_descendants(tree.root, pids);
    // Siblings are ordered by pid whichever thread forked them, and the grandchild follows its
    // parent m. With t=105, m=102, g=103 the order is 102, 103, 105; with t=101 it is 101, 102,
    // 103.
    std::vector<int> expected = t < m ? std::vector<int>{t, m, g} : std::vector<int>{m, g, t};
    EXPECT_EQ(pids, expected);
}

TEST(SuspendResume, WholeTreeStopsAndContinues) {
    PROC_TEST_TREE tree;
    ASSERT_TRUE(tree.start({"--children", "2"}));
    // No pid is passed: this stops all descendants of the test process, whereas the single-process
    // call further down must leave the root's children running.
    suspend_or_resume_descendants(false);
    EXPECT_TRUE(proc_test_wait_all(tree.all(), stopped, 5));
    suspend_or_resume_descendants(true);
    EXPECT_TRUE(proc_test_wait_all(tree.all(), not_stopped, 5));

    EXPECT_EQ(suspend_or_resume_process(tree.root, false), 0);
    EXPECT_TRUE(proc_test_wait_all({tree.root}, stopped, 5));
    EXPECT_TRUE(proc_test_wait_all(tree.children, not_stopped, 5));
    EXPECT_EQ(suspend_or_resume_process(tree.root, true), 0);
    EXPECT_TRUE(proc_test_wait_all({tree.root}, not_stopped, 5));
}

TEST(KillDescendants, NoChildNamedTerminatesAllWithoutWaiting) {
    PROC_TEST_TREE tree;
    ASSERT_TRUE(tree.start({"--children", "2"}));
    suspend_or_resume_descendants(false);
    ASSERT_TRUE(proc_test_wait_all(tree.all(), stopped, 5));
    auto t0 = std::chrono::steady_clock::now();
    // With 0 there is no child to wait for, so the call only sends its signals and returns. The
    // processes may still be ending then, which is why the check below polls for up to 5 s.
    kill_descendants(0);
    EXPECT_LT(seconds_since(t0), 0.5);
    // Stopped processes too: the termination is followed by a continue.
    EXPECT_TRUE(proc_test_wait_all(tree.all(), gone, 5));
}

TEST(KillDescendants, ReturnsAsSoonAsTheTreeHasEnded) {
    PROC_TEST_TREE tree;
    ASSERT_TRUE(tree.start({"--children", "2", "--reap-on-term"}));
    std::vector<int> all = tree.all();
    auto t0 = std::chrono::steady_clock::now();
    kill_descendants(tree.root);
    EXPECT_LT(seconds_since(t0), 5);
    // A timeout of 0 means that the whole tree must have ended by the time the call returns, not
    // shortly after.
    EXPECT_TRUE(proc_test_wait_all(all, gone, 0));
    tree.root = 0;  // reaped by kill_descendants
}

TEST(KillDescendants, EndsAStoppedTreeAndItsOrphans) {
    // The root dies at once on SIGTERM and leaves its children behind, stopped.
    PROC_TEST_TREE tree;
    ASSERT_TRUE(tree.start({"--children", "2"}));
    std::vector<int> all = tree.all();
    suspend_or_resume_descendants(false);
    ASSERT_TRUE(proc_test_wait_all(all, stopped, 5));
    auto t0 = std::chrono::steady_clock::now();
    kill_descendants(tree.root);
    EXPECT_LT(seconds_since(t0), 5);
    // The orphans are no longer children of this process, so it can't wait for them as it does for
    // the root; they get 2 s to end.
    EXPECT_TRUE(proc_test_wait_all(all, gone, 2));
    tree.root = 0;
}

TEST(KillDescendants, ChildrenTheCallerAdoptedEndWithTheirParent) {
    // As the wrapper is, the caller is a subreaper: the root's children become its own children
    // the moment the root ends, and get their termination signal then.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    PROC_TEST_TREE tree;
    ASSERT_TRUE(tree.start({"--children", "2"}));
    std::vector<int> all = tree.all();
    auto t0 = std::chrono::steady_clock::now();
    kill_descendants(tree.root);
    EXPECT_LT(seconds_since(t0), 5);
    // Adopted children can be waited for, so unlike in the test above no extra time is allowed.
    EXPECT_TRUE(proc_test_wait_all(all, gone, 0));
    tree.root = 0;
    // The subreaper setting belongs to the whole process and would otherwise hand orphans of later
    // tests to it.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Processes named by their command line, e.g. every "sleep 60.123" of the machine.
std::vector<int> processes_running(const std::string& cmdline) {
    std::vector<int> pids;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (dirent* e = readdir(d)) {
        // Names that aren't numbers, such as "self", turn into 0 and are skipped.
        int pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
        FILE* f = fopen(path.c_str(), "re");
        // A process may end between the directory read and this open; it is then simply not
        // running.
        if (!f) continue;
        char buf[256];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        // The kernel separates arguments with NUL bytes, so "sleep", "60.1231" is turned into
        // "sleep 60.1231 " for the comparison.
        for (size_t i = 0; i < n; i++) {
            if (buf[i] == 0) buf[i] = ' ';
        }
        buf[n] = 0;
        // With position 0, rfind matches only at the start. The shell that runs the script has the
        // same text further on in its command line, after "sh -c", and must not be counted.
        if (std::string(buf).rfind(cmdline, 0) == 0) pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

TEST(EndProcessTrees, WhatAMemberStartsDuringTheGraceEndsWithIt) {
    // A helper that outlives its SIGTERM and keeps starting long-lived children, as a shell loop
    // of a daemon does: those it starts while the kill waits, right up to its own SIGKILL, end
    // too. As the root, and as one of the others.
    for (bool as_root : {true, false}) {
        // The pid keeps other runs on the machine apart and the last digit keeps the two rounds
        // apart: for pid 1234 they look for "sleep 60.12341" and "sleep 60.12342".
        const std::string sleeper = "sleep 60." + std::to_string(getpid()) + (as_root ? "1" : "2");
        // A signal ignored by the shell stays ignored in the programs it starts, so the sleepers
        // survive SIGTERM as well and only SIGKILL ends them early.
        const std::string script = "trap '' TERM; while :; do " + sleeper + " & sleep 0.01; done";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", script.c_str(), (char*)nullptr);
            _exit(127);
        }
        // Gives the shell time to set its trap and start some sleepers; a SIGTERM before the trap
        // would end it at once and the test would show nothing.
        usleep(200000);
        if (as_root) {
            // The last argument is a point on the monotonic clock, not a duration: the grace here
            // ends one second from now.
            end_process_trees({pid}, {}, monotonic_now() + 1.0);
        } else {
            end_process_trees({}, {pid}, monotonic_now() + 1.0);
        }
        std::vector<int> left = processes_running(sleeper);
        EXPECT_TRUE(left.empty()) << (as_root ? "root: " : "other: ") << left.size() << " left";
        for (int p : left) kill(p, SIGKILL);
        // WNOHANG keeps the test from hanging if the shell is still alive, and does no harm if it
        // has been reaped already.
        waitpid(pid, nullptr, WNOHANG);
    }
}

TEST(EndProcessTrees, UntilGoneEndsWhatTheFirstListingMissed) {
    // The listing that the kill begins with misses a process, as one handed to the caller
    // between two reads of the trees is: a later round finds and ends it.
    PROC_TEST_TREE missed;
    ASSERT_TRUE(missed.start({"--children", "1", "--ignore-term"}));
    const std::vector<int> all = missed.all();
    int listings = 0;
    auto list = [&] {
        // The first call returns nothing and later ones the root, so the root can be ended only if
        // the function asks again.
        return listings++ == 0 ? std::vector<int>{} : std::vector<int>{missed.root};
    };
    end_process_trees_until_gone({}, list, monotonic_now() + 1.0);
    EXPECT_GE(listings, 2);
    EXPECT_TRUE(proc_test_wait_all({missed.root}, gone, 0));
    missed.root = 0;  // reaped
    // What becomes of the root's child is not checked above, so it is killed here rather than left
    // behind.
    for (int p : all) kill(p, SIGKILL);
}

TEST(SingleProcesses, RunWatchAndKill) {
    char sleep_path[] = "/bin/sleep";
    char arg0[] = "sleep", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    // An impossible pid to begin with, so that the check for a positive one proves that
    // run_program stored it.
    int pid = -7;
    ASSERT_EQ(run_program(nullptr, sleep_path, 2, argv, 0, pid), 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(kill_program(pid), 0);
    EXPECT_TRUE(proc_test_wait_all({pid}, gone, 5));
    EXPECT_FALSE(process_exists(pid));  // reaps it
    EXPECT_FALSE(process_exists(pid));  // and then it is no child at all
    EXPECT_EQ(get_exit_status(pid), -1);
}

TEST(SingleProcesses, ExitStatusOfTheChild) {
    char sh[] = "/bin/sh";
    // The shell writes its working directory into a file in that same directory, so both the place
    // and the content of "where" show where the child ran.
    char a0[] = "sh", a1[] = "-c", a2[] = "pwd > where; exit 7";
    char* argv[] = {a0, a1, a2, nullptr};
    TEMP_DIR run_dir("proc_run");
    const std::string& dir = run_dir.path;
    // Without a directory the child runs in ours, so ours is a scratch one for the test.
    TEMP_DIR here_dir("proc_here");
    const std::string& here = here_dir.path;
    ASSERT_TRUE(here_dir.enter());

    struct CASE {
        const char* dir;
        const char* file;
        int status;
    } cases[] = {
        {nullptr, sh, 7},
        {dir.c_str(), sh, 7},
        {"/nonexistent/dir", sh, ENOENT},
        {nullptr, "/nonexistent/program", ENOENT},
        {nullptr, "/etc/passwd", EACCES},
    };
    for (const CASE& c : cases) {
        int pid = 0;
        // The fifth argument is 0, so the child isn't watched and the start succeeds even when the
        // directory or program can't be used. The failure shows in the child's exit status, which
        // is then the errno value, such as ENOENT.
        ASSERT_EQ(run_program(c.dir, c.file, 3, argv, 0, pid), 0);
        int status = get_exit_status(pid);
        EXPECT_TRUE(WIFEXITED(status)) << c.file;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << (c.dir ? c.dir : "") << " " << c.file;
    }
    for (const std::string& d : {dir, here}) EXPECT_EQ(read_all(d + "/where"), d + "\n");
}

TEST(SingleProcesses, ChildStartsWithNoSignalBlocked) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    // A blocked signal mask is inherited through fork and exec, so the child would start with
    // SIGALRM blocked unless run_program clears the mask.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    char sh[] = "/bin/sh";
    char a0[] = "sh", a1[] = "-c";
    // Matches only a mask made up of zeros. SIGALRM is signal 14, so if it were still blocked the
    // line would end in 2000 and grep would fail.
    char a2[] = "grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status";
    char* argv[] = {a0, a1, a2, nullptr};
    int pid = 0;
    ASSERT_EQ(run_program(nullptr, sh, 3, argv, 0, pid), 0);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    int status = get_exit_status(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SingleProcesses, IdsZeroAndBelowAreNeverSignalled) {
    // In a process group of its own, so that a mistake could not reach the test runner.
    int pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int bad = 0;
        // For the system call kill, 0 means the caller's whole process group and -1 every process
        // it may signal, so neither id may get through.
        for (int id : {0, -1}) {
            errno = 0;
            if (kill_program(id) != -1 || errno != EINVAL) bad = 1;
            if (suspend_or_resume_process(id, false) != -1) bad = 1;
            if (process_exists(id)) bad = 1;
            std::vector<int> ids = {id};
            kill_all(ids);
            if (any_process_exists(ids)) bad = 1;
        }
        // Checks in the forked child are reported through its exit code: 3 for a wrong result. Had
        // a signal got through, the child would not have exited normally, and the parent reports
        // that separately.
        _exit(bad ? 3 : 0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "signalled " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AnyProcessExists, OnlyDirectChildrenCount) {
    PROC_TEST_TREE tree;
    ASSERT_TRUE(tree.start({"--children", "1"}));
    std::vector<int> grandchild = tree.children;
    // The grandchild is running, but only a parent can wait for a process, so it doesn't count
    // here.
    EXPECT_FALSE(any_process_exists(grandchild));
    std::vector<int> both = {tree.children[0], tree.root};
    EXPECT_TRUE(any_process_exists(both));
    kill(tree.root, SIGKILL);
    // The root must be a zombie, ended but not yet reaped, since the next call is to find it in
    // just that state.
    ASSERT_TRUE(proc_test_wait_all({tree.root}, [](char s) { return s == 'Z'; }, 5));
    EXPECT_TRUE(any_process_exists(both));  // reaped now, counted this once
    EXPECT_FALSE(any_process_exists(both));
    tree.root = 0;
}

TEST(CpuTime, OwnProcess) {
    double start = 0;
    // Earlier tests in this process have used CPU time too, so only the difference from this value
    // is checked.
    ASSERT_EQ(korvi_calling_thread_cpu_time(start), 0);
    struct timespec ts;
    // Volatile keeps the compiler from removing the loop, which would leave little CPU time to
    // measure.
    volatile double x = 0;
    do {
        for (int i = 0; i < 100000; ++i) x = x + i;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    } while (double(ts.tv_sec) + ts.tv_nsec / 1e9 < start + 0.3);
    double now = 0;
    ASSERT_EQ(korvi_calling_thread_cpu_time(now), 0);
    // The loop ends 0.3 s past the start by the process clock; 0.01 s is allowed for differences
    // between the two ways of measuring.
    EXPECT_GE(now - start, 0.29);
    double from_proc = linux_cpu_time(getpid());
    EXPECT_NEAR(from_proc, now, 0.05);
}

}  // namespace
