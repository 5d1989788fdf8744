#include "lib/os/process_table.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "korvi/error_codes.h"
#include "lib/os/process_control.h"
#include "tests/support/proc_test_tree.h"

using namespace korvi;

namespace {

const double TICK = double(sysconf(_SC_CLK_TCK));
const double PAGE = double(sysconf(_SC_PAGESIZE));

// Keeps a brand setting from leaking into the next test.
struct BRAND_GUARD {
    long saved = iBrandID.load();
    ~BRAND_GUARD() { iBrandID.store(saved); }
};

TEST(ProcinfoParseStat, ReadsEveryField) {
    const char* line =
        "123 (korvi_app) S 1 123 123 0 -1 4194560 500 0 17 0 12350 75 9 9 20 0 1 0 4242 "
        "41943040 512 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    PROCINFO p;
    ASSERT_TRUE(procinfo_parse_stat(line, p));
    EXPECT_EQ(p.pid, 123);
    EXPECT_EQ(p.parent_pid, 1);
    EXPECT_EQ(p.resident_size, 512 * PAGE);
    EXPECT_EQ(p.virtual_size, 41943040.0);
    EXPECT_EQ(p.page_ins, 17u);
    EXPECT_DOUBLE_EQ(p.user_time, 12350 / TICK);
    EXPECT_DOUBLE_EQ(p.kernel_time, 75 / TICK);
    EXPECT_DOUBLE_EQ(p.children_cpu_time, (9 + 9) / TICK);
    EXPECT_FALSE(p.is_low_priority);
    EXPECT_FALSE(p.is_korvi_process);  // the name rule belongs to the snapshot
    EXPECT_STREQ(p.command, "korvi_app");
    EXPECT_TRUE(p.children.empty());
}

TEST(ProcinfoParseStat, NameAndPriorityCases) {
    struct CASE {
        const char* name;  // as it stands between the parentheses
        int nice;
        const char* command;
        bool low;
    } cases[] = {
        {"a) b (c", 0, "a) b (c", false},  // the name ends at the last ')'
        {"", 0, "", false},
        {"n", 18, "n", false},  // priority 13 is not below 13
        {"n", 19, "n", true},   // priority 12 is
        {"n", -20, "n", false},
    };
    for (const CASE& c : cases) {
        std::string line = std::string("77 (") + c.name + ") R 5 0 0 0 -1 0 0 0 0 0 1 2 0 0 20 " +
                           std::to_string(c.nice) + " 1 0 9 4096 1 0 0\n";
        PROCINFO p;
        ASSERT_TRUE(procinfo_parse_stat(line.c_str(), p)) << line;
        EXPECT_STREQ(p.command, c.command) << line;
        EXPECT_EQ(p.is_low_priority, c.low) << line;
        EXPECT_EQ(p.parent_pid, 5);
    }
}

TEST(ProcinfoParseStat, RefusesMalformedText) {
    const char* bad[] = {
        "", "abc", "12", "12 (x", "12 (x) S 1 2 3",  // cut short
        "12 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 abc",
        "-5 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21",
    };
    for (const char* line : bad) {
        PROCINFO p;
        EXPECT_FALSE(procinfo_parse_stat(line, p)) << line;
    }
}

TEST(ProcinfoKorviName, WordInAnyCaseAndTheBrand) {
    BRAND_GUARD guard;
    struct CASE {
        long brand;
        const char* name;
        bool korvi;
    } cases[] = {
        {0, "korvi", true},           {0, "MyKoRvIApp", true},
        {0, "KORVI_client", true},    {0, "korv", false},
        {0, "Lumarid Desktop", false}, {1, "Lumarid Desktop", true},
        {1, "Lumarid Desktop2", false}, {1, "Ostrevan Desktop", false},
        {2, "Ostrevan Desktop", true}, {3, "Ostrevan Desktop", false},
    };
    for (const CASE& c : cases) {
        iBrandID.store(c.brand);
        EXPECT_EQ(procinfo_is_korvi_name(c.name), c.korvi) << c.brand << " " << c.name;
    }
}

PROCINFO record(int pid, int parent, double vsize_mb, double cpu, const char* name = "p",
                bool low = false) {
    PROCINFO p;
    p.pid = pid;
    p.parent_pid = parent;
    p.virtual_size = vsize_mb * 1e6;
    p.resident_size = vsize_mb * 1e5;
    p.user_time = cpu;
    p.kernel_time = cpu / 10;
    p.is_low_priority = low;
    snprintf(p.command, sizeof p.command, "%s", name);
    return p;
}

// A root 10 with children 11 and 12 and grandchild 13; other load 20, 21 (low priority),
// 22 (VirtualBox), and 1 whose parent is itself.
PROC_MAP sample_table() {
    PROC_MAP pm;
    for (const PROCINFO& p :
         {record(1, 1, 1, 100, "init"), record(10, 1, 50, 1), record(11, 10, 100, 2),
          record(12, 10, 300, 3), record(13, 11, 20, 4), record(20, 1, 10, 5, "other"),
          record(21, 1, 10, 6, "idle", true), record(22, 1, 10, 7, "VBoxSVC"),
          record(23, 1, 10, 8, "gfx")}) {
        pm.emplace(p.pid, p);
    }
    find_children(pm);
    return pm;
}

TEST(ProcessTotals, TreeSumsTimesAndTakesTheLargestDescendantMemory) {
    PROC_MAP pm = sample_table();
    EXPECT_EQ(pm[10].children, (std::vector<int>{11, 12}));
    EXPECT_EQ(pm[1].children, (std::vector<int>{1, 10, 20, 21, 22, 23}));

    PROCINFO totals;
    totals.pid = 10;
    procinfo_app(totals, nullptr, pm, "gfx");
    EXPECT_DOUBLE_EQ(totals.user_time, 10);
    EXPECT_DOUBLE_EQ(totals.kernel_time, 1);
    EXPECT_DOUBLE_EQ(totals.virtual_size, 300e6);  // not 50 + 100 + 300 + 20
    for (int pid : {10, 11, 12, 13, 23}) EXPECT_TRUE(pm[pid].is_korvi_process) << pid;
    EXPECT_FALSE(pm[20].is_korvi_process);

    PROCINFO other;
    procinfo_non_korvi(other, pm);
    // init and "other": the tree, the graphics program, low priority and VirtualBox are out.
    EXPECT_DOUBLE_EQ(other.user_time, 105);
    EXPECT_DOUBLE_EQ(other.virtual_size, 11e6);
}

TEST(ProcessTotals, NoProcessIsCountedTwice) {
    PROC_MAP pm = sample_table();
    PROCINFO totals;
    totals.pid = 10;
    std::vector<int> others = {11, 13, 20};  // 11 and 13 are already in the tree of 10
    procinfo_app(totals, &others, pm, nullptr);
    EXPECT_DOUBLE_EQ(totals.user_time, 15);

    // A record that is its own parent ends the walk through it, and its siblings still count.
    PROC_MAP pm2 = sample_table();
    PROCINFO all;
    all.pid = 1;
    procinfo_app(all, nullptr, pm2, nullptr);
    EXPECT_DOUBLE_EQ(all.user_time, 100 + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8);
}

TEST(ProcessTotals, DeepChainOnASmallStack) {
    // A chain of 100,000 processes walked on a 64 KiB thread stack.
    PROC_MAP pm;
    for (int pid = 2; pid < 100002; ++pid) pm.emplace(pid, record(pid, pid - 1, 1, 0.5));
    find_children(pm);
    PROCINFO totals;
    totals.pid = 2;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 65536);
    struct THREAD_ARGS {
        PROC_MAP* pm;
        PROCINFO* totals;
    } job = {&pm, &totals};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr,
                             [](void* arg) -> void* {
                                 THREAD_ARGS* j = static_cast<THREAD_ARGS*>(arg);
                                 procinfo_app(*j->totals, nullptr, *j->pm, nullptr);
                                 return nullptr;
                             },
                             &job),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_DOUBLE_EQ(totals.user_time, 50000);
}

TEST(ProcessTotals, AbsentRootGivesNothing) {
    PROC_MAP pm = sample_table();
    PROCINFO totals;
    totals.pid = 999;
    procinfo_app(totals, nullptr, pm, nullptr);
    EXPECT_EQ(totals.user_time + totals.kernel_time, 0);
}

// A child that renames itself and sleeps until it is killed.
int named_sleeper(const char* name) {
    int pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name);
        for (;;) pause();
    }
    return pid;
}

TEST(ProcinfoSetup, SnapshotOfTheLiveSystem) {
    BRAND_GUARD guard;
    iBrandID.store(1);
    int brand = named_sleeper("Lumarid Desktop");
    int word = named_sleeper("xKoRvIx");
    int plain = named_sleeper("plain");
    ASSERT_TRUE(proc_test_wait_all({brand, word, plain},
                                   [](char s) { return s == 'S'; }, 5));

    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup(pm), 0);
    ASSERT_TRUE(pm.count(getpid()));
    const PROCINFO& self = pm[getpid()];
    EXPECT_TRUE(self.is_korvi_process);
    EXPECT_EQ(self.parent_pid, getppid());
    EXPECT_GT(self.resident_size, 0);
    EXPECT_GT(self.virtual_size, self.resident_size);
    // The kernel cuts names at 15 characters; the snapshot gives the whole file name.
    EXPECT_STREQ(self.command, "process_table_test");

    EXPECT_TRUE(pm[brand].is_korvi_process);
    EXPECT_STREQ(pm[brand].command, "Lumarid Desktop");
    EXPECT_TRUE(pm[word].is_korvi_process);
    EXPECT_FALSE(pm[plain].is_korvi_process);
    EXPECT_EQ(pm[getpid()].children, (std::vector<int>{brand, word, plain}));
    for (int pid : {brand, word, plain}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

TEST(ProcessName, CutNamesCompletedFromTheExecutable) {
    struct CASE { const char* name; const char* exe; size_t size; const char* want; };
    const CASE cases[] = {
        {"diagnostics_tes", "/b/tests/diagnostics_test", 256, "diagnostics_test"},
        {"diagnostics_tes", "/b/diagnostics_test (deleted)", 256, "diagnostics_test"},
        {"diagnostics_tes", "diagnostics_test", 256, "diagnostics_test"},  // no folder
        {"diagnostics_tes", "/b/diagnostics_test", 10, "diagnosti"},        // cut to fit
        {"renamed_proces1", "/b/diagnostics_test", 256, "renamed_proces1"}, // renamed: kept
        {"short", "/b/shorter_than_it_seems", 256, "short"},               // not cut: kept
        {"diagnostics_tes", "", 256, "diagnostics_tes"},                    // no path
    };
    for (const CASE& c : cases) {
        char name[256];
        snprintf(name, sizeof name, "%s", c.name);
        complete_process_name(name, c.size, c.exe);
        EXPECT_STREQ(name, c.want) << c.exe << " " << c.size;
    }
}

TEST(ProcinfoSetup, ProcessesComingAndGoingNeverFailASnapshot) {
    // A churner that forks short-lived children as fast as it can, zombies included.
    int churner = fork();
    if (churner == 0) {
        for (;;) {
            int pid = fork();
            if (pid == 0) _exit(0);
            if (pid > 0) waitpid(pid, nullptr, 0);
        }
    }
    for (int i = 0; i < 200; ++i) {
        PROC_MAP pm;
        ASSERT_EQ(procinfo_setup(pm), 0);
        ASSERT_TRUE(pm.count(getpid()));
        ASSERT_TRUE(pm.count(churner));
        for (const auto& e : pm) ASSERT_EQ(e.first, e.second.pid);
    }
    kill(churner, SIGKILL);
    waitpid(churner, nullptr, 0);
}

TEST(ProcessTreeCpuTime, AgreesWithTheKernelsAccounting) {
    struct rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    PROC_TEST_TREE tree;
    ASSERT_TRUE(tree.start({"--children", "3", "--burn", "0.4", "--reap-on-term"}));
    double tree_time = process_tree_cpu_time(tree.root);
    double root_time = linux_cpu_time(tree.root);

    kill(tree.root, SIGTERM);
    int status;
    ASSERT_EQ(waitpid(tree.root, &status, 0), tree.root);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    tree.root = 0;
    tree.children.clear();
    getrusage(RUSAGE_CHILDREN, &after);
    auto seconds = [](const struct rusage& r) {
        return double(r.ru_utime.tv_sec) + r.ru_utime.tv_usec / 1e6 + double(r.ru_stime.tv_sec) +
               r.ru_stime.tv_usec / 1e6;
    };
    double kernel = seconds(after) - seconds(before);
    EXPECT_GE(tree_time, 1.5);  // four processes of 0.4 s, counted in clock ticks
    EXPECT_NEAR(tree_time, kernel, 0.04 * kernel + 0.05);
    EXPECT_GE(root_time, 0.35);
    EXPECT_LT(root_time, tree_time - 1.0);
}

double children_seconds() {
    struct rusage r;
    getrusage(RUSAGE_CHILDREN, &r);
    return double(r.ru_utime.tv_sec) + r.ru_utime.tv_usec / 1e6 + double(r.ru_stime.tv_sec) +
           r.ru_stime.tv_usec / 1e6;
}


// A child that burns `seconds` and ends, waited for: one finished step.
void run_step(double seconds) {
    int pid = fork();
    if (pid == 0) {
        proc_test_burn(seconds);
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
}

// Burns `seconds` of this process's CPU, reports its pid on `fd`, then waits to be killed.
[[noreturn]] void burn_report_and_wait(double seconds, int fd) {
    proc_test_burn(seconds);
    int pid = getpid();
    if (write(fd, &pid, sizeof pid) != sizeof pid) _exit(1);
    for (;;) pause();
}

TEST(ProcessTreeCpuTime, CountsTheWholeTreeAsTheSnapshotDoes) {
    // A root with a child forked by a second thread, a child of its main thread and a
    // grandchild below that one: all of them count, each once, as in the whole-table walk.
    THREADED_TEST_TREE tree;
    ASSERT_TRUE(tree.start(0.1));
    const int root = tree.root;
    // Stopped, the tree's times hold still between the two ways of summing them.
    for (int pid : tree.all()) kill(pid, SIGSTOP);
    ASSERT_TRUE(proc_test_wait_all(tree.all(), [](char s) { return s == 'T'; }, 5));

    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup(pm, false), 0);
    PROCINFO totals;
    totals.pid = root;
    procinfo_app(totals, nullptr, pm, nullptr);
    double walked = process_tree_cpu_time(root);
    EXPECT_GE(walked, 0.3);
    EXPECT_DOUBLE_EQ(walked, totals.user_time + totals.kernel_time + totals.children_cpu_time);
}

TEST(ProcessTreeCpuTime, FinishedStepsCountOnceWithTheKernelsAccounting) {
    // The root has run two steps and waited for them; its live child has run one of its own;
    // a second child has ended and waits, a zombie, for the root to reap it. Every process
    // burns 0.1 s of its own besides. The kernel's figure comes once the root, on SIGTERM, has
    // reaped everything and been reaped.
    double before = children_seconds();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int root = fork();
    if (root == 0) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        run_step(0.2);
        run_step(0.2);
        int live = fork();
        if (live == 0) {
            sigprocmask(SIG_UNBLOCK, &term, nullptr);
            run_step(0.2);
            burn_report_and_wait(0.1, fds[1]);
        }
        int zombie = fork();
        if (zombie == 0) {
            proc_test_burn(0.1);
            _exit(0);
        }
        siginfo_t info;
        waitid(P_PID, id_t(zombie), &info, WEXITED | WNOWAIT);
        proc_test_burn(0.1);
        int self = getpid();
        if (write(fds[1], &self, sizeof self) != sizeof self) _exit(1);
        int sig;
        sigwait(&term, &sig);
        kill(live, SIGKILL);
        waitpid(live, nullptr, 0);
        waitpid(zombie, nullptr, 0);
        _exit(0);
    }
    for (int i = 0; i < 2; i++) {
        int pid = 0;
        ASSERT_EQ(read(fds[0], &pid, sizeof pid), ssize_t(sizeof pid));
    }
    close(fds[0]);
    close(fds[1]);

    double sampled = process_tree_cpu_time(root);
    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup(pm, false), 0);
    PROCINFO totals;
    totals.pid = root;
    procinfo_app(totals, nullptr, pm, nullptr);
    double snapshot = totals.user_time + totals.kernel_time + totals.children_cpu_time;

    kill(root, SIGTERM);
    int status;
    ASSERT_EQ(waitpid(root, &status, 0), root);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    double kernel = children_seconds() - before;
    // 0.9 s in all. /proc gives ten figures here (user and kernel time of three processes, of
    // the children of two), each cut to whole clock ticks.
    EXPECT_GE(sampled, 0.8);
    EXPECT_LE(sampled, kernel);
    EXPECT_NEAR(sampled, kernel, 0.02 * kernel + 10 / TICK);
    EXPECT_NEAR(snapshot, sampled, 0.02);
}

TEST(ProcessTreeCpuTime, GoneProcessGivesZero) {
    int pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(process_tree_cpu_time(pid), 0);
    EXPECT_EQ(linux_cpu_time(pid), 0);
}

}  // namespace
