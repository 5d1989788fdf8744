// Every way a job can end, for the task shape real projects write: a shell script that runs the
// legacy program as its child and waits for it, beside a daemon with a helper of its own. Each
// end is timed from its cause to the wrapper's exit (for the time limit: to the next task's
// start) and printed; the bounds only catch ends that wait out a grace period for nothing.
// Afterwards nothing of the job may be left: the processes the job wrote into its pid files are
// gone, and a /proc scan below this test process (a subreaper, so nothing can slip out from
// under it) finds none of the job's processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lib/base/time_utils.h"
#include "tests/support/job_slot.h"
#include "tests/support/test_client.h"
#include "tests/support/wrapper_client.h"

using namespace korvi;

namespace {

// NAME CUE STATUS: the shell waits for the program, which waits for the file CUE and exits
// with STATUS. Both write their process ids into NAME.pid.
const char* const LEGACY_SH =
    "#!/bin/sh\n"
    "echo $$ >> \"$1.pid\"\n"
    "/usr/bin/python3 legacy.py \"$@\"\n"
    "status=$?\n"
    "exit $status\n";
const char* const LEGACY_PY =
    "import os, sys, time\n"
    "with open(sys.argv[1] + '.pid', 'a') as f:\n"
    "    f.write('%d\\n' % os.getpid())\n"
    "while not os.path.exists(sys.argv[2]):\n"
    "    time.sleep(0.05)\n"
    "sys.exit(int(sys.argv[3]))\n";
const char* const DAEMON_SH =
    "#!/bin/sh\n"
    "echo $$ >> daemon.pid\n"
    "sleep 300 &\n"
    "echo $! >> daemon.pid\n"
    "wait\n";

enum CAUSE {
    QUIT, ABORT, CLIENT_LOST, HEARTBEAT_LOST, TIME_LIMIT, SIGNAL_TERM, SIGNAL_INT,
    QUIT_AT_TASK_END, ABORT_AT_TASK_END, TASK_FAILS, FATAL_JOB_ERROR
};

struct CASE {
    const char* name;
    CAUSE cause;
    int status;              // the wrapper's exit status
    bool finished;           // korvi_finish_called expected
    double bound;            // seconds from the cause
};

void PrintTo(const CASE& c, std::ostream* os) { *os << c.name; }

std::string legacy_task(const std::string& args, const std::string& extra = "") {
    return task(args, extra, "legacy.sh");
}

class WaysOutTest : public ::testing::TestWithParam<CASE>, protected WRAPPER_CLIENT {
protected:
    void SetUp() override {
        make_subreaper();
        // A test run from a background shell would hand the wrapper SIGINT ignored.
        signal(SIGINT, SIG_DFL);
        ASSERT_TRUE(client.ok());
    }
    void TearDown() override {
        end();
        if (stand_in > 0) {
            kill(stand_in, SIGKILL);
            waitpid(stand_in, nullptr, 0);
        }
    }
    // The time `text` shows up in stderr.txt, or 0 after `timeout` seconds.
    double logged_at(const std::string& text, double timeout) {
        if (!wait_until([&] { return log().find(text) != std::string::npos; }, timeout)) return 0;
        return monotonic_now();
    }
    int stand_in = 0;  // the client process whose end is the loss of the client
};

TEST_P(WaysOutTest, PromptAndComplete) {
    const CASE& c = GetParam();
    std::string first_status = c.cause == TASK_FAILS ? "3" : "0";
    std::string body = "<task><application>daemon.sh</application><daemon/></task>\n" +
                       legacy_task("one go1 " + first_status,
                                   c.cause == TIME_LIMIT ? "<time_limit>2</time_limit>" : "");
    body += c.cause == FATAL_JOB_ERROR ? "<task><application>no_such_program</application></task>\n"
                                       : legacy_task("two go2 0");
    ASSERT_EQ(client.write_file("job.xml", job(body)), 0);
    ASSERT_EQ(client.write_file("legacy.sh", LEGACY_SH), 0);
    ASSERT_EQ(client.write_file("legacy.py", LEGACY_PY), 0);
    ASSERT_EQ(client.write_file("daemon.sh", DAEMON_SH), 0);
    ASSERT_EQ(chmod(client.path("legacy.sh").c_str(), 0755), 0);
    ASSERT_EQ(chmod(client.path("daemon.sh").c_str(), 0755), 0);
    if (c.cause == CLIENT_LOST) {
        stand_in = fork();
        if (stand_in == 0) {
            for (;;) pause();
        }
        client.init_data().client_pid = stand_in;
    }
    start_wrapper();
    // Running: the shell and its program, the daemon and its helper.
    ASSERT_TRUE(wait_until([&] { return pids("one.pid").size() == 2 && pids("daemon.pid").size() == 2; },
                           20))
        << log();

    const double event = monotonic_now();
    double cause = event;    // for the losses of the client: when it was noticed
    double measured_to = 0;  // 0: the wrapper's exit
    switch (c.cause) {
    case QUIT: ASSERT_TRUE(client.send_control("<quit/>")); break;
    case ABORT: ASSERT_TRUE(client.send_control("<abort/>")); break;
    case QUIT_AT_TASK_END:
    case ABORT_AT_TASK_END:
        // The task's end and the request in the same second: the wrapper meets the request
        // while it records the finished task, inside its checkpoint's critical section.
        ASSERT_EQ(client.write_file("go1", ""), 0);
        ASSERT_TRUE(client.send_control(c.cause == QUIT_AT_TASK_END ? "<quit/>" : "<abort/>"));
        break;
    case CLIENT_LOST:
        kill(stand_in, SIGKILL);
        waitpid(stand_in, nullptr, 0);
        stand_in = 0;
        // Looked for every ten seconds: the end is timed from the moment it is noticed.
        cause = logged_at("KORVI client no longer exists", 30);
        ASSERT_GT(cause, 0) << log();
        break;
    case HEARTBEAT_LOST:
        client.stop_heartbeats();
        cause = logged_at("No heartbeat from client for 30 sec", 60);
        ASSERT_GT(cause, 0) << log();
        break;
    case TIME_LIMIT: {
        cause = logged_at("reached time limit 2", 20);
        ASSERT_GT(cause, 0) << log();
        ASSERT_TRUE(wait_until([&] { return !pids("two.pid").empty(); }, 30)) << log();
        measured_to = monotonic_now();
        // The daemons run on into the next task.
        for (int p : pids("daemon.pid")) EXPECT_EQ(proc_state(p) != 0 && proc_state(p) != 'Z', true) << p;
        ASSERT_EQ(client.write_file("go2", ""), 0);
        break;
    }
    case SIGNAL_TERM: kill(client.app_pid(), SIGTERM); break;
    case SIGNAL_INT: kill(client.app_pid(), SIGINT); break;
    case TASK_FAILS:
    case FATAL_JOB_ERROR: ASSERT_EQ(client.write_file("go1", ""), 0); break;
    }

    int raw = 0;
    ASSERT_TRUE(client.wait_app(90, raw)) << log();
    const double end = measured_to ? measured_to : monotonic_now();
    const double seconds = end - cause;
    int status = exit_status(raw);
    std::string checkpoint;
    client.read_file("wrapper_checkpoint.txt", checkpoint);
    printf("[  seconds ] %-16s %6.2f s from the cause, %6.2f s from the event; status %d; "
           "tasks checkpointed %s\n",
           c.name, seconds, end - event, status, checkpoint.empty() ? "0" : checkpoint.substr(0, 1).c_str());
    EXPECT_EQ(status, c.status) << log();
    EXPECT_LT(seconds, c.bound) << log();
    EXPECT_EQ(client.file_exists("korvi_finish_called"), c.finished);

    std::vector<int> job = pids("one.pid");
    for (const char* name : {"two.pid", "daemon.pid"}) {
        std::vector<int> more = pids(name);
        job.insert(job.end(), more.begin(), more.end());
    }
    // A process killed a moment ago may take a little while to go.
    EXPECT_TRUE(wait_until([&] { return live_descendants().empty(); }, 5)) << log();
    EXPECT_EQ(survivors(job), "") << log();
}

INSTANTIATE_TEST_SUITE_P(
    ShellTask, WaysOutTest,
    ::testing::Values(CASE{"Quit", QUIT, 0, false, 8}, CASE{"Abort", ABORT, 0, false, 8},
                      CASE{"ClientLost", CLIENT_LOST, 0, false, 8},
                      CASE{"HeartbeatLost", HEARTBEAT_LOST, 0, false, 8},
                      CASE{"TimeLimit", TIME_LIMIT, 0, true, 8},
                      CASE{"Sigterm", SIGNAL_TERM, 143, false, 8},
                      CASE{"Sigint", SIGNAL_INT, 130, false, 8},
                      CASE{"QuitAtTaskEnd", QUIT_AT_TASK_END, 0, false, 8},
                      CASE{"AbortAtTaskEnd", ABORT_AT_TASK_END, 0, false, 8},
                      CASE{"TaskFails", TASK_FAILS, 195, false, 8},
                      CASE{"FatalJobError", FATAL_JOB_ERROR, 1, false, 8}),
    [](const ::testing::TestParamInfo<CASE>& info) { return std::string(info.param.name); });

}  // namespace
