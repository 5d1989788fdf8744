// The wrapper under a client: the test client lays out the slot, the shared area and the init
// data, sends heartbeats and control messages and reads the status reports. Covered: weighted
// progress, suspend/resume of single and multi-process tasks, quit and abort (status 0, the
// checkpoint not advanced, the task run again next time), the loss of the client. No process of
// the job may remain after any of these ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/job_slot.h"
#include "tests/support/test_client.h"
#include "tests/support/wrapper_client.h"

using namespace korvi;

namespace {

class WrapperClientTest : public ::testing::Test, protected WRAPPER_CLIENT {
protected:
    void SetUp() override {
        make_subreaper();
        ASSERT_TRUE(client.ok());
    }
    void TearDown() override {
        end();
        EXPECT_TRUE(live_descendants().empty()) << "processes of the job are left";
    }
    void start(const std::string& job_xml) {
        ASSERT_EQ(client.write_file("job.xml", job_xml), 0);
        start_wrapper();
    }
    // Exit status of the wrapper, or -1 when it is still running after timeout seconds.
    int finish(double timeout) {
        int status = 0;
        if (!client.wait_app(timeout, status)) return -1;
        return exit_status(status);
    }
    // The process ids a task wrote with "pidfile", once there are n of them.
    std::vector<int> pids(const std::string& name, size_t n) {
        std::vector<int> out;
        wait_until([&] {
            out = read_pid_file(client.path(name));
            return out.size() >= n;
        }, 10);
        return out;
    }
};

TEST_F(WrapperClientTest, WeightedProgressFromTheCheckpointAndTheFractionFile) {
    ASSERT_EQ(client.write_file("wrapper_checkpoint.txt", "1 100.000000\n"), 0);
    start(job(task("touch ran1", "<weight>1</weight>") +
              task("sleep 2.5 frac 0.5 sleep 4",
                   "<weight>2</weight><fraction_done_filename>fraction.txt</fraction_done_filename>") +
              task("exit 0", "<weight>1</weight>")));
    std::string msg;
    // The second task starts at 0.25 with the stored CPU time as its checkpoint CPU time.
    EXPECT_TRUE(client.wait_app_status("<fraction_done>2.500000e-01</fraction_done>", msg, 10)) << msg;
    EXPECT_NE(msg.find("<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>"), std::string::npos)
        << msg;
    EXPECT_TRUE(client.wait_app_status("<fraction_done>5.000000e-01</fraction_done>", msg, 10)) << msg;
    EXPECT_EQ(finish(30), 0) << log();
    EXPECT_FALSE(client.file_exists("ran1"));
}

// The next status report, read within `timeout` seconds, for which `want` holds.
template <class F>
bool wait_report(TEST_CLIENT& client, F want, APP_STATUS_REPORT& rep, double timeout) {
    std::string msg;
    return wait_until([&] {
        return client.get_app_status(msg) && parse_app_status_msg(msg.c_str(), rep) && want(rep);
    }, timeout);
}

TEST_F(WrapperClientTest, FinishedStepsCountInTheCpuTimeAndAfterARestart) {
    // A shell task that runs three CPU-bound steps one after another, checkpoints and waits.
    // Each step writes the CPU time the kernel gave it; the steps are skipped on a restart.
    ASSERT_EQ(client.write_file("steps.sh",
                                "#!/bin/sh\n"
                                "echo $$ > task.pid\n"
                                "touch ckpt\n"
                                "if [ ! -f steps_done ]; then\n"
                                "  for i in 1 2 3; do '" + task_child() + "' burn 1 cpu steps_cpu.txt || exit 1; done\n"
                                "  touch steps_done ckpt\n"
                                "  sleep 120\n"
                                "fi\n"
                                "sleep 2\n"),
              0);
    ASSERT_EQ(chmod(client.path("steps.sh").c_str(), 0755), 0);
    start(job("<task><application>steps.sh</application>"
              "<checkpoint_filename>ckpt</checkpoint_filename></task>\n"));

    // The task's checkpoint after the steps, and the reports while it waits.
    std::string text;
    ASSERT_TRUE(wait_until([&] { return client.read_file("wrapper_checkpoint.txt", text); }, 120))
        << log();
    int done = -1;
    double checkpointed = 0;
    ASSERT_EQ(sscanf(text.c_str(), "%d %lf", &done, &checkpointed), 2) << text;
    EXPECT_EQ(done, 0);
    double steps = 0;
    ASSERT_TRUE(client.read_file("steps_cpu.txt", text));
    std::istringstream in(text);
    int nsteps = 0;
    for (double x; in >> x; nsteps++) steps += x;
    ASSERT_EQ(nsteps, 3);
    EXPECT_GE(steps, 3.0);
    EXPECT_GE(checkpointed, steps - 0.02) << "each figure of /proc is cut to whole clock ticks";
    APP_STATUS_REPORT rep;
    ASSERT_TRUE(wait_report(client, [&](const APP_STATUS_REPORT& r) {
        return std::abs(r.checkpoint_cpu_time - checkpointed) < 1e-5;
    }, rep, 10));
    double reported = rep.current_cpu_time;
    EXPECT_GE(reported, checkpointed);

    // The wrapper killed outright takes the task with it; the kernel's accounting of the task's
    // tree is what its shell and the steps it waited for used.
    ASSERT_TRUE(client.read_file("task.pid", text));
    int shell = atoi(text.c_str());
    client.kill_app(SIGKILL);
    int status = 0;
    ASSERT_TRUE(client.wait_app(30, status));
    struct rusage ru;
    ASSERT_EQ(wait4(shell, &status, 0, &ru), shell);  // adopted by this test, a subreaper
    double kernel = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                    ru.ru_stime.tv_usec / 1e6;
    EXPECT_NEAR(reported, kernel, 0.02 * kernel);
    for (int p : live_descendants()) kill(p, SIGKILL);  // the shell's sleep
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::string stale;
    while (client.get_app_status(stale)) {
    }

    // The restart goes on from the checkpoint: its reports include the steps from the first.
    ASSERT_GT(client.start_app(WRAPPER), 0);
    ASSERT_TRUE(wait_report(client, [](const APP_STATUS_REPORT&) { return true; }, rep, 10));
    EXPECT_NEAR(rep.checkpoint_cpu_time, checkpointed, 1e-5);
    EXPECT_GE(rep.current_cpu_time, checkpointed);
    EXPECT_EQ(finish(30), 0) << log();
    ASSERT_TRUE(client.read_file("wrapper_checkpoint.txt", text));
    ASSERT_EQ(sscanf(text.c_str(), "%d %lf", &done, &checkpointed), 2) << text;
    EXPECT_EQ(done, 1);
    EXPECT_GE(checkpointed, reported);
    EXPECT_LT(checkpointed, reported + 0.5);  // the restart only waited
}

TEST_F(WrapperClientTest, AllWeightsZeroCountTheSame) {
    start(job(task("frac 0.5 sleep 3",
                   "<weight>0</weight><fraction_done_filename>fraction.txt</fraction_done_filename>") +
              task("sleep 0.1", "<weight>0</weight>")));
    std::string msg;
    EXPECT_TRUE(client.wait_app_status("<fraction_done>2.500000e-01</fraction_done>", msg, 10)) << msg;
    EXPECT_EQ(msg.find("nan"), std::string::npos) << msg;
    EXPECT_EQ(finish(30), 0) << log();
}

TEST_F(WrapperClientTest, CpuTimeOfAKilledTaskCountsAndTheReportsNeverGoBack) {
    // The client counts 50 s from earlier runs, more than the checkpoint holds: the work after
    // that checkpoint was done all the same, and what was reported is not taken back.
    client.init_data().wu_cpu_time = 50;
    ASSERT_EQ(client.write_file("wrapper_checkpoint.txt", "0 40.000000\n"), 0);
    start(job(task("spin 60", "<time_limit>3</time_limit>") + task("sleep 2")));
    std::vector<double> reported;
    int status = 0;
    while (!client.wait_app(0.05, status)) {
        std::string msg;
        while (client.get_app_status(msg)) {
            reported.push_back(atof(msg.c_str() + msg.find('>') + 1));
        }
        ASSERT_LT(reported.size(), 200u) << log();
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << log();
    ASSERT_FALSE(reported.empty());
    EXPECT_GE(reported.front(), 50.0);
    for (size_t i = 1; i < reported.size(); i++) {
        EXPECT_GE(reported[i], reported[i - 1]) << "report " << i;
    }
    // The task killed at its limit is in the checkpoint with the CPU time it used.
    std::string text;
    ASSERT_TRUE(client.read_file("wrapper_checkpoint.txt", text));
    int n = 0;
    double cpu = 0;
    ASSERT_EQ(sscanf(text.c_str(), "%d %lf", &n, &cpu), 2) << text;
    EXPECT_EQ(n, 2);
    EXPECT_GT(cpu, 50.0) << text;
    EXPECT_GE(cpu + 0.001, reported.back()) << text;  // reports carry six digits
}

TEST_F(WrapperClientTest, SuspendStopsTheTaskAndItsClock) {
    // A 3-second limit that the task outlives while it is suspended.
    start(job(task("pidfile task.pid sleep 60", "<time_limit>3</time_limit>") + task("touch next")));
    std::vector<int> p = pids("task.pid", 1);
    ASSERT_EQ(p.size(), 1u);
    ASSERT_TRUE(client.send_control_wait("<suspend/>"));
    EXPECT_TRUE(wait_until([&] { return proc_state(p[0]) == 'T'; }, 3));
    sleep(5);
    EXPECT_EQ(proc_state(p[0]), 'T');  // not killed: the limit counts unsuspended seconds only
    EXPECT_FALSE(client.file_exists("next"));
    ASSERT_TRUE(client.send_control_wait("<resume/>"));
    EXPECT_TRUE(wait_until([&] { return proc_state(p[0]) != 'T'; }, 3));
    EXPECT_EQ(finish(30), 0) << log();
    EXPECT_TRUE(client.file_exists("next"));
}

TEST_F(WrapperClientTest, MultiProcessSuspendStopsTheWholeTree) {
    start(job(task("pidfile tree.pid fork 2 pidfile tree.pid sleep 60", "<multi_process/>")));
    std::vector<int> p = pids("tree.pid", 3);
    ASSERT_EQ(p.size(), 3u);
    ASSERT_TRUE(client.send_control_wait("<suspend/>"));
    for (int pid : p) EXPECT_TRUE(wait_until([&] { return proc_suspended(pid); }, 3)) << pid;
    ASSERT_TRUE(client.send_control_wait("<resume/>"));
    for (int pid : p) EXPECT_TRUE(wait_until([&] { return !proc_suspended(pid); }, 3)) << pid;
    // A quit now ends everything.
    ASSERT_TRUE(client.send_control_wait("<quit/>"));
    EXPECT_EQ(finish(30), 0) << log();
}

TEST_F(WrapperClientTest, QuitAbortAndStopSignalsEndWithoutAdvancingTheCheckpoint) {
    struct CASE {
        const char* request;  // a control message, or null for the signal
        int signal;
        int status;
    };
    const CASE cases[] = {{"<quit/>", 0, 0}, {"<abort/>", 0, 0}, {nullptr, SIGTERM, 143},
                          {nullptr, SIGINT, 130}};
    signal(SIGINT, SIG_DFL);  // not ignored, even when the test runs from a background shell
    for (const CASE& k : cases) {
        SCOPED_TRACE(k.request ? k.request : strsignal(k.signal));
        TEST_CLIENT c;
        ASSERT_TRUE(c.ok());
        ASSERT_EQ(c.write_init_data(), 0);
        ASSERT_EQ(c.write_file("job.xml",
                               job(task("exit 0") + task("pidfile runs.pid sleep 60") +
                                   task("ignore-term sleep 60", "<daemon/>"))),
                  0);
        c.start_heartbeats(0.5);
        ASSERT_GT(c.start_app(WRAPPER), 0);
        std::string text;
        ASSERT_TRUE(wait_until([&] { return c.read_file("runs.pid", text) && !text.empty(); }, 10));
        if (k.request) {
            ASSERT_TRUE(c.send_control_wait(k.request));
        } else {
            kill(c.app_pid(), k.signal);
        }
        int status = 0;
        ASSERT_TRUE(c.wait_app(30, status));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), k.status);
        ASSERT_TRUE(c.read_file("wrapper_checkpoint.txt", text));
        EXPECT_EQ(text.substr(0, 2), "1 ");  // the second task did not finish
        EXPECT_FALSE(c.file_exists("korvi_finish_called"));
        EXPECT_FALSE(c.file_exists("korvi_lockfile"));
        EXPECT_TRUE(live_descendants().empty());

        // The next start runs the second task again.
        ASSERT_GT(c.start_app(WRAPPER), 0);
        ASSERT_TRUE(wait_until([&] {
            return c.read_file("runs.pid", text) && std::count(text.begin(), text.end(), '\n') == 2;
        }, 10));
        ASSERT_TRUE(c.send_control_wait("<quit/>"));
        ASSERT_TRUE(c.wait_app(30, status));
        c.stop_heartbeats();
        EXPECT_TRUE(live_descendants().empty());
    }
}

TEST_F(WrapperClientTest, QuitWhileSuspendedLeavesNothingStopped) {
    start(job(task("pidfile task.pid ignore-term fork 1 sleep 60")));
    std::vector<int> p = pids("task.pid", 1);
    ASSERT_EQ(p.size(), 1u);
    ASSERT_TRUE(client.send_control_wait("<suspend/>"));
    EXPECT_TRUE(wait_until([&] { return proc_state(p[0]) == 'T'; }, 3));
    ASSERT_TRUE(client.send_control_wait("<quit/>"));
    EXPECT_EQ(finish(30), 0) << log();
    EXPECT_EQ(proc_state(p[0]), 0);
}

TEST_F(WrapperClientTest, LossOfTheClientEndsTheJob) {
    // A client process that is gone: the wrapper notices within about ten seconds.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    client.init_data().client_pid = gone;
    start(job(task("pidfile task.pid sleep 120") + task("ignore-term sleep 120", "<daemon/>")));
    std::vector<int> p = pids("task.pid", 1);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(finish(30), 0) << log();
    EXPECT_EQ(proc_state(p[0]), 0);
    EXPECT_NE(log().find("KORVI client no longer exists"), std::string::npos) << log();
}

}  // namespace
