// No process outlives its job, whatever the task's shape and however the job ends: trees
// suspended whole, shells that forward SIGTERM and wait, processes stuck in the kernel,
// programs that hand over to a new child on each SIGTERM, daemons whose helpers double-fork,
// every signal a desktop or a batch system sends, a crash or SIGKILL of the wrapper and the
// client's rerun. Every case runs with the job in cgroups and with the process table forced
// (KORVI_CONTAINMENT=process_table). Each end is timed from its cause to the wrapper's exit and
// printed; the bounds only catch ends that wait out a grace for nothing. Afterwards a /proc scan
// below this test process (a subreaper) finds nothing of the job, and the job's cgroup is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/time_utils.h"
#include "tests/support/job_slot.h"
#include "tests/support/test_client.h"
#include "tests/support/wrapper_client.h"

using namespace korvi;

namespace {

enum MODE { CGROUPS, PROCESS_TABLE };


bool alive(int pid) {
    char s = proc_state(pid);
    return s != 0 && s != 'Z';
}

// A shell that forwards SIGTERM to its child and waits for it; both write their ids to
// tree.pid.
const char* const FORWARDER_SH =
    "#!/bin/sh\n"
    "echo $$ >> tree.pid\n"
    "sleep 300 &\n"
    "child=$!\n"
    "echo $child >> tree.pid\n"
    "trap 'kill -TERM $child; wait $child; exit 0' TERM\n"
    "wait $child\n";

// Hands over to a new child on every SIGTERM; each generation appends its id to handover.pid.
const char* const HANDOVER_PY =
    "import os, signal, time\n"
    "def note():\n"
    "    with open('handover.pid', 'a') as f: f.write('%d\\n' % os.getpid())\n"
    "def hand_over(s, f):\n"
    "    if os.fork() > 0: os._exit(0)\n"
    "    note()\n"
    "signal.signal(signal.SIGTERM, hand_over)\n"
    "note()\n"
    "while True: time.sleep(0.05)\n";

// One run of the wrapper in a slot of its own, beside a test client.
struct JOB_RUN : WRAPPER_CLIENT {
    double cause = 0;

    JOB_RUN(MODE mode) {
        if (mode == PROCESS_TABLE) {
            setenv("KORVI_CONTAINMENT", "process_table", 1);
        } else {
            unsetenv("KORVI_CONTAINMENT");
        }
    }
    ~JOB_RUN() {
        end();
        for (int p : live_descendants()) kill(p, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    void put(const std::string& name, const std::string& text, bool executable = false) {
        ASSERT_EQ(client.write_file(name, text), 0);
        if (executable) {
            ASSERT_EQ(chmod(client.path(name).c_str(), 0755), 0);
        }
    }
    void job(const std::string& body) { put("job.xml", ::job(body)); }
    bool logged(const std::string& text, double timeout = 20) {
        return wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
    }
    void signal_wrapper(int sig) {
        cause = monotonic_now();
        ASSERT_EQ(kill(client.app_pid(), sig), 0);
    }
    // The wrapper's exit status (1000 + a signal that ended it), with the seconds from the
    // cause printed under `name`; -1 when it did not end within `timeout`.
    int wait_exit(const std::string& name, double timeout, double* seconds = nullptr) {
        int raw = 0;
        if (!client.wait_app(timeout, raw)) return -1;
        const double s = monotonic_now() - cause;
        printf("[  seconds ] %-40s %6.2f s from the cause\n", name.c_str(), s);
        if (seconds) *seconds = s;
        return exit_status(raw);
    }
    // The job's cgroup as the wrapper logged it, "" when it ran without.
    std::string cgroup() {
        const std::string text = log(), mark = "processes contained in cgroup ";
        size_t at = text.find(mark);
        if (at == std::string::npos) return "";
        at += mark.size();
        return text.substr(at, text.find('\n', at) - at);
    }
    // Nothing of the job left: none of the processes in the pid files, nothing below this
    // process, no cgroup of the job.
    void expect_nothing_left(const std::vector<std::string>& pid_files) {
        std::vector<int> job;
        for (const std::string& f : pid_files) {
            std::vector<int> more = pids(f);
            job.insert(job.end(), more.begin(), more.end());
        }
        EXPECT_TRUE(wait_until([&] { return live_descendants().empty(); }, 5)) << log();
        EXPECT_EQ(survivors(job), "") << log();
        const std::string dir = cgroup();
        struct stat sb;
        if (!dir.empty()) {
            EXPECT_NE(stat(dir.c_str(), &sb), 0) << dir << " left\n" << log();
        }
    }
};

class ContainmentTest : public ::testing::TestWithParam<MODE> {
protected:
    void SetUp() override {
        make_subreaper();
        // A test run from a background shell would hand the wrapper SIGINT ignored.
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
    }
    void TearDown() override { unsetenv("KORVI_CONTAINMENT"); }
    std::unique_ptr<JOB_RUN> run() { return std::make_unique<JOB_RUN>(GetParam()); }
    bool cgroups() const { return GetParam() == CGROUPS; }
};

// A multi-process tree suspended whole (the shell and its child) is continued whole before its
// SIGTERM: the shell's forwarding reaches a running child, and the end is prompt.
TEST_P(ContainmentTest, SuspendedTreeEndsPromptly) {
    struct CASE {
        const char* name;
        bool quit;  // else SIGTERM
        int status;
    };
    for (const CASE& c : {CASE{"quit while suspended", true, 0},
                          CASE{"SIGTERM while suspended", false, 143}}) {
        SCOPED_TRACE(c.name);
        auto r = run();
        r->put("forwarder.sh", FORWARDER_SH, true);
        r->job("<task><application>forwarder.sh</application><multi_process/></task>\n");
        r->start_wrapper();
        ASSERT_TRUE(wait_until([&] { return r->pids("tree.pid").size() == 2; }, 20)) << r->log();
        ASSERT_TRUE(r->client.send_control("<suspend/>"));
        ASSERT_TRUE(wait_until([&] {
            for (int p : r->pids("tree.pid")) {
                if (!proc_suspended(p)) return false;
            }
            return true;
        }, 10)) << r->log();
        if (c.quit) {
            r->cause = monotonic_now();
            ASSERT_TRUE(r->client.send_control("<quit/>"));
        } else {
            r->signal_wrapper(SIGTERM);
        }
        double seconds = 0;
        EXPECT_EQ(r->wait_exit(c.name, 60, &seconds), c.status) << r->log();
        EXPECT_LT(seconds, 5) << r->log();
        r->expect_nothing_left({"tree.pid"});
    }
}

// Processes stuck in the kernel (frozen by the v1 freezer, where SIGKILL can't reach them until
// thawed): the root itself, or a child below a healthy root. Each is given up 5 s after its
// SIGKILL; the healthy ones are ended all the same.
TEST_P(ContainmentTest, StuckProcessesHoldNoEndForLong) {
    const std::string freezer = "/sys/fs/cgroup/freezer";
    if (access((freezer + "/cgroup.procs").c_str(), W_OK) != 0) {
        GTEST_SKIP() << "no writable v1 freezer to make a process stuck";
    }
    struct CASE {
        const char* name;
        int stuck;  // index in tree.pid: 0 the root shell, 1 its child
    };
    const CASE cases[] = {{"stuck root", 0}, {"stuck child", 1}};
    // Both at once: each end takes the grace and the 5 s for the stuck one.
    std::vector<std::unique_ptr<JOB_RUN>> runs;
    std::vector<std::string> ices;
    for (const CASE& c : cases) {
        runs.push_back(run());
        JOB_RUN& r = *runs.back();
        r.put("forwarder.sh", FORWARDER_SH, true);
        r.job("<task><application>forwarder.sh</application></task>\n");
        r.start_wrapper();
        ices.push_back(freezer + "/korvi_test_" + std::to_string(getpid()) + "_" +
                       std::to_string(c.stuck));
    }
    for (size_t i = 0; i < runs.size(); i++) {
        JOB_RUN& r = *runs[i];
        ASSERT_TRUE(wait_until([&] { return r.pids("tree.pid").size() == 2; }, 20)) << r.log();
        const int stuck = r.pids("tree.pid")[size_t(cases[i].stuck)];
        ASSERT_TRUE(mkdir(ices[i].c_str(), 0755) == 0 || errno == EEXIST);
        put_file(ices[i] + "/cgroup.procs", std::to_string(stuck) + "\n");
        put_file(ices[i] + "/freezer.state", "FROZEN\n");
        ASSERT_TRUE(
            wait_until([&] { return read_all(ices[i] + "/freezer.state") == "FROZEN\n"; }, 5));
    }
    for (auto& r : runs) r->signal_wrapper(SIGTERM);
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        JOB_RUN& r = *runs[i];
        double seconds = 0;
        const int status = r.wait_exit(cases[i].name, 60, &seconds);
        // Thawed, the stuck process meets its SIGKILL.
        put_file(ices[i] + "/freezer.state", "THAWED\n");
        EXPECT_EQ(status, 143) << r.log();
        EXPECT_LT(seconds, 19) << r.log();  // the grace, 5 s for the stuck one, and a little
        EXPECT_NE(r.log().find("stuck after SIGKILL; given up\n"), std::string::npos) << r.log();
        // The healthy one did not wait for the stuck one's end.
        const std::vector<int> tree = r.pids("tree.pid");
        EXPECT_FALSE(alive(tree[size_t(1 - cases[i].stuck)])) << r.log();
        EXPECT_TRUE(wait_until([&] { return !alive(tree[size_t(cases[i].stuck)]); }, 10));
        rmdir(ices[i].c_str());
        // The job's cgroup stayed while the stuck process held it; the next run clears it.
        struct stat sb;
        const std::string dir = r.cgroup();
        if (!dir.empty() && stat(dir.c_str(), &sb) == 0) cgroup_remove_tree(dir);
    }
    EXPECT_TRUE(wait_until([&] { return live_descendants().empty(); }, 5));
}

// SIGTERM and SIGINT while the runtime waits for the slot's lock (another wrapper holds it)
// end the wrapper at once with 128 + the signal, not after the wait with a temporary exit.
TEST_P(ContainmentTest, StopSignalDuringTheLockWait) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto r = run();
        r->job("<task><application>/bin/true</application></task>\n");
        int fd = open(r->client.path("korvi_lockfile").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC,
                      0664);
        ASSERT_GE(fd, 0);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
        r->start_wrapper();
        ASSERT_TRUE(r->logged("Can't acquire lockfile")) << r->log();
        r->signal_wrapper(sig);
        double seconds = 0;
        EXPECT_EQ(r->wait_exit(sig == SIGTERM ? "SIGTERM in the lock wait" : "SIGINT in the lock wait",
                               60, &seconds),
                  128 + sig)
            << r->log();
        EXPECT_LT(seconds, 3) << r->log();
        EXPECT_FALSE(r->client.file_exists("korvi_temporary_exit"));
        close(fd);
    }
}

// Every signal whose default would end the wrapper ends the job like SIGTERM: the task's tree
// and the daemon's ended, the finished task kept in the checkpoint, 128 + the signal. SIGUSR1
// and SIGUSR2 reach the task's own process and the job goes on.
TEST_P(ContainmentTest, EverySignalEndsTheJobOrReachesTheTask) {
    const char* const task_sh =
        "#!/bin/sh\n"
        "echo $$ >> task.pid\n"
        "trap 'echo usr1 >> got' USR1\n"
        "trap 'echo usr2 >> got' USR2\n"
        "sleep 300 &\n"
        "echo $! >> task.pid\n"
        "while [ ! -e go ]; do sleep 0.05; done\n"
        "kill $!\n";
    const char* const daemon_sh =
        "#!/bin/sh\n"
        "(sleep 300 & echo $! >> daemon.pid) &\n"
        "echo $$ >> daemon.pid\n"
        "exec sleep 300\n";
    struct CASE {
        int sig;
        int status;  // -1: the job goes on
    };
    for (const CASE& c : {CASE{SIGHUP, 129}, CASE{SIGQUIT, 131}, CASE{SIGXCPU, 152},
                          CASE{SIGXFSZ, 153}, CASE{SIGPWR, 128 + SIGPWR}, CASE{SIGUSR1, -1},
                          CASE{SIGUSR2, -1}}) {
        SCOPED_TRACE(sigabbrev_np(c.sig));
        auto r = run();
        r->put("task.sh", task_sh, true);
        r->put("daemon.sh", daemon_sh, true);
        r->job("<task><application>daemon.sh</application><daemon/></task>\n"
               "<task><application>/bin/true</application></task>\n"
               "<task><application>task.sh</application></task>\n");
        r->start_wrapper();
        ASSERT_TRUE(wait_until([&] { return r->pids("task.pid").size() == 2 &&
                                            r->pids("daemon.pid").size() == 2; }, 20))
            << r->log();
        r->signal_wrapper(c.sig);
        if (c.status < 0) {
            ASSERT_TRUE(wait_until([&] { return r->client.file_exists("got"); }, 10)) << r->log();
            std::string got;
            r->client.read_file("got", got);
            EXPECT_EQ(got, c.sig == SIGUSR1 ? "usr1\n" : "usr2\n");
            ASSERT_EQ(r->client.write_file("go", ""), 0);
            EXPECT_EQ(r->wait_exit(std::string("job goes on after ") + sigabbrev_np(c.sig), 60), 0)
                << r->log();
        } else {
            double seconds = 0;
            EXPECT_EQ(r->wait_exit(std::string("SIG") + sigabbrev_np(c.sig), 60, &seconds),
                      c.status)
                << r->log();
            EXPECT_LT(seconds, 5) << r->log();
            std::string checkpoint;
            r->client.read_file("wrapper_checkpoint.txt", checkpoint);
            EXPECT_EQ(checkpoint.substr(0, 2), "1 ") << checkpoint;
        }
        r->expect_nothing_left({"task.pid", "daemon.pid"});
    }
}

// A wrapper killed outright (SIGKILL, or a crash) leaves the job's processes to the client's
// rerun in the same slot, which ends them before its first task starts; with cgroups a crash
// takes them with it at once.
TEST_P(ContainmentTest, KilledWrapperLeavesNothingToTheRerun) {
    const char* const task_sh =
        "#!/bin/sh\n"
        "echo $$ >> task$1.pid\n"
        "(sleep 300 & echo $! >> task$1.pid) &\n"
        "sleep 300 &\n"
        "echo $! >> task$1.pid\n"
        "while [ ! -e go ]; do sleep 0.05; done\n";
    for (int sig : {SIGKILL, SIGSEGV}) {
        SCOPED_TRACE(sig);
        auto r = run();
        r->put("task.sh", task_sh, true);
        r->job("<task><application>task.sh</application><append_cmdline_args/></task>\n");
        ASSERT_EQ(r->client.write_init_data(), 0);
        r->client.start_heartbeats(0.5);
        ASSERT_GT(r->client.start_app(WRAPPER, {"1"}), 0);
        ASSERT_TRUE(wait_until([&] { return r->pids("task1.pid").size() == 3; }, 20)) << r->log();
        r->signal_wrapper(sig);
        int raw = 0;
        ASSERT_TRUE(r->client.wait_app(30, raw));
        EXPECT_EQ(exit_status(raw), sig == SIGKILL ? 1000 + SIGKILL : 193) << r->log();
        if (sig == SIGSEGV && !r->cgroup().empty()) {
            EXPECT_TRUE(wait_until([&] { return survivors(r->pids("task1.pid")).empty(); }, 5))
                << "a crash takes the contained job with it";
        }
        // The rerun: its task sees none of the first run's processes.
        r->cause = monotonic_now();
        ASSERT_GT(r->client.start_app(WRAPPER, {"2"}), 0);
        ASSERT_TRUE(wait_until([&] { return !r->pids("task2.pid").empty(); }, 20)) << r->log();
        EXPECT_EQ(survivors(r->pids("task1.pid")), "") << r->log();
        if (sig == SIGKILL) {
            EXPECT_NE(r->log().find(" an earlier run left in "), std::string::npos) << r->log();
        }
        printf("[  seconds ] %-40s %6.2f s to the rerun's first task\n",
               sig == SIGKILL ? "rerun after SIGKILL" : "rerun after a crash", monotonic_now() - r->cause);
        ASSERT_TRUE(wait_until([&] { return r->pids("task2.pid").size() == 3; }, 20)) << r->log();
        ASSERT_EQ(r->client.write_file("go", ""), 0);
        EXPECT_EQ(r->wait_exit("rerun to its end", 60), 0) << r->log();
        r->expect_nothing_left({"task1.pid", "task2.pid"});
    }
}

// A daemon's helper that double-forks and burns CPU is not the task's: the task's time-limit
// kill leaves it, and its CPU time is not the task's. Only cgroups can tell them apart.
TEST_P(ContainmentTest, DaemonHelpersAreNotTheTasks) {
    if (!cgroups()) GTEST_SKIP() << "the process table can't tell a daemon's orphans from the task's";
    auto r = run();
    r->put("daemon.sh",
           "#!/bin/sh\n"
           "echo $$ >> daemon.pid\n"
           "( (echo $$ >> /dev/null; exec sh -c 'echo $$ >> daemon.pid; while :; do :; done') & )\n"
           "exec sleep 300\n",
           true);
    r->job("<task><application>daemon.sh</application><daemon/></task>\n"
           "<task><application>/bin/sleep</application><command_line>8</command_line>"
           "<time_limit>1</time_limit></task>\n"
           "<task><application>/bin/sh</application><command_line>-c \"echo $$ > last.pid; "
           "while [ ! -e go ]; do sleep 0.05; done\"</command_line></task>\n");
    r->start_wrapper();
    ASSERT_TRUE(r->logged("wrapper: processes ")) << r->log();
    if (r->cgroup().empty()) GTEST_SKIP() << "the host gives the wrapper no cgroup";
    ASSERT_TRUE(wait_until([&] { return !r->pids("last.pid").empty(); }, 30)) << r->log();
    ASSERT_EQ(r->pids("daemon.pid").size(), 2u) << r->log();
    EXPECT_TRUE(alive(r->pids("daemon.pid")[1])) << "the time-limit kill ended the daemon's helper";
    std::string checkpoint;
    r->client.read_file("wrapper_checkpoint.txt", checkpoint);
    int n = 0;
    double cpu = -1;
    sscanf(checkpoint.c_str(), "%d %lf", &n, &cpu);
    EXPECT_EQ(n, 1);
    EXPECT_LT(cpu, 0.5) << "the daemon's CPU time was counted as the task's";
    r->cause = monotonic_now();
    ASSERT_EQ(r->client.write_file("go", ""), 0);
    EXPECT_EQ(r->wait_exit("daemon helper: to the end after the cue", 60), 0) << r->log();
    r->expect_nothing_left({"daemon.pid", "last.pid"});
}

// A program that hands over to a new child on each SIGTERM gets SIGKILL after a few rounds;
// SIGTERM during a time-limit kill shares its grace instead of running one after the other.
TEST_P(ContainmentTest, HandOversAndOverlappingEndsAreBounded) {
    {
        auto r = run();
        r->put("handover.py", HANDOVER_PY);
        r->job("<task><application>/usr/bin/python3</application>"
               "<command_line>handover.py</command_line></task>\n");
        r->start_wrapper();
        ASSERT_TRUE(wait_until([&] { return !r->pids("handover.pid").empty(); }, 20)) << r->log();
        r->signal_wrapper(SIGTERM);
        double seconds = 0;
        EXPECT_EQ(r->wait_exit("hand-over on each SIGTERM", 60, &seconds), 143) << r->log();
        EXPECT_LT(seconds, 6) << r->log();
        r->expect_nothing_left({"handover.pid"});
    }
    {
        auto r = run();
        r->put("stubborn.sh",
               "#!/bin/sh\n"
               "trap '' TERM\n"
               "echo $$ >> $1.pid\n"
               "while :; do sleep 0.05; done\n",
               true);
        r->job("<task><application>stubborn.sh</application><command_line>daemon</command_line>"
               "<daemon/></task>\n"
               "<task><application>stubborn.sh</application><command_line>task</command_line>"
               "<time_limit>1</time_limit></task>\n");
        r->start_wrapper();
        ASSERT_TRUE(r->logged("reached time limit 1")) << r->log();
        r->signal_wrapper(SIGTERM);
        double seconds = 0;
        EXPECT_EQ(r->wait_exit("SIGTERM during a time-limit kill", 60, &seconds), 143)
            << r->log();
        EXPECT_LT(seconds, 14) << r->log();  // one grace and a little, not two
        r->expect_nothing_left({"daemon.pid", "task.pid"});
    }
}

// The run loop wakes when a task ends: short tasks follow each other at once, and a task that
// ended before a SIGTERM has been recorded. A quit that waits when the runtime comes up is
// acted on before the first task.
TEST_P(ContainmentTest, TaskBoundariesAndWaitingMessages) {
    {
        auto r = run();
        std::string body;
        for (int i = 0; i < 30; i++) body += "<task><application>/bin/true</application></task>\n";
        body += "<task><application>/bin/sh</application><command_line>-c \"echo $$ > last.pid;"
                " exec sleep 300\"</command_line></task>\n";
        r->job(body);
        r->cause = monotonic_now();
        r->start_wrapper();
        ASSERT_TRUE(wait_until([&] { return !r->pids("last.pid").empty(); }, 60)) << r->log();
        const double seconds = monotonic_now() - r->cause;
        printf("[  seconds ] %-40s %6.2f s\n", "30 short tasks", seconds);
        EXPECT_LT(seconds, 10) << "a task boundary waits for the next pass";
        std::string checkpoint;
        r->client.read_file("wrapper_checkpoint.txt", checkpoint);
        EXPECT_EQ(checkpoint.substr(0, 3), "30 ") << checkpoint;
        r->signal_wrapper(SIGTERM);
        EXPECT_EQ(r->wait_exit("SIGTERM after 30 short tasks", 60), 143) << r->log();
        r->client.read_file("wrapper_checkpoint.txt", checkpoint);
        EXPECT_EQ(checkpoint.substr(0, 3), "30 ") << "finished tasks are run again";
        r->expect_nothing_left({"last.pid"});
    }
    {
        auto r = run();
        r->job("<task><application>/bin/sh</application><command_line>-c \"touch ran\""
               "</command_line></task>\n");
        ASSERT_TRUE(r->client.send_control("<quit/>"));
        r->cause = monotonic_now();
        r->start_wrapper();
        EXPECT_EQ(r->wait_exit("quit waiting at the start", 60), 0) << r->log();
        EXPECT_FALSE(r->client.file_exists("ran")) << r->log();
        r->expect_nothing_left({});
    }
}

// Files a task names that are FIFOs never block the wrapper: a fraction-done FIFO, and a FIFO
// as the task's standard input (opened in the child, which waits there until its time limit).
TEST_P(ContainmentTest, FifosNeverBlockTheWrapper) {
    {
        auto r = run();
        ASSERT_EQ(mkfifo(r->client.path("frac").c_str(), 0644), 0);
        r->job("<task><application>/bin/sh</application><command_line>-c \"echo $$ > t.pid; "
               "exec sleep 300\"</command_line>"
               "<fraction_done_filename>frac</fraction_done_filename></task>\n");
        r->start_wrapper();
        ASSERT_TRUE(wait_until([&] { return !r->pids("t.pid").empty(); }, 20)) << r->log();
        // The fraction-done file is deleted at the task's start: the task makes it again.
        ASSERT_EQ(mkfifo(r->client.path("frac").c_str(), 0644), 0);
        usleep(1500000);  // a pass or two that read it
        r->signal_wrapper(SIGTERM);
        double seconds = 0;
        EXPECT_EQ(r->wait_exit("SIGTERM with a fraction-done FIFO", 30, &seconds), 143)
            << r->log();
        EXPECT_LT(seconds, 3) << r->log();
        r->expect_nothing_left({"t.pid"});
    }
    {
        auto r = run();
        ASSERT_EQ(mkfifo(r->client.path("in.fifo").c_str(), 0644), 0);
        r->job("<task><application>/bin/cat</application><stdin_filename>in.fifo</stdin_filename>"
               "<time_limit>1</time_limit></task>\n"
               "<task><application>/bin/sh</application><command_line>-c \"touch next\""
               "</command_line></task>\n");
        r->cause = monotonic_now();
        r->start_wrapper();
        EXPECT_EQ(r->wait_exit("stdin FIFO with a time limit", 30), 0) << r->log();
        EXPECT_TRUE(r->client.file_exists("next")) << r->log();
        r->expect_nothing_left({});
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ContainmentTest, ::testing::Values(CGROUPS, PROCESS_TABLE),
                         [](const ::testing::TestParamInfo<MODE>& info) {
                             return std::string(info.param == CGROUPS ? "Cgroups" : "ProcessTable");
                         });

}  // namespace
