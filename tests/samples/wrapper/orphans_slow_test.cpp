// No process started by a job outlives it. A task and a daemon each leave behind processes that
// have slipped out of their parent chain (double fork, setsid, nohup ... &), one that ignores
// SIGTERM and one that is stopped; then the job ends in each way a job can end, also while the
// task is suspended, and nothing of it may remain (scanned in /proc: this test process is a
// subreaper, so whatever escapes the wrapper would still be found below it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/job_slot.h"
#include "tests/support/test_client.h"
#include "tests/support/wrapper_client.h"

using namespace korvi;

namespace {

const std::string ESCAPER = std::string(KORVI_TEST_HELPERS_DIR) + "/escaper";
const char* const KINDS = "double-fork setsid nohup ignore-term stopped";
const size_t NKINDS = 5;

std::string escaper_task(const std::string& pidfile, const std::string& then,
                         const std::string& extra = "") {
    return task(pidfile + " " + KINDS + " -- " + then, extra, ESCAPER);
}

enum WAY { END, QUIT, ABORT, CLIENT_LOST, TIME_LIMIT, TASK_FAILS, FATAL_ERROR };

struct CASE {
    const char* name;
    WAY way;
    bool suspended;
    int status;
};

void PrintTo(const CASE& c, std::ostream* os) {
    *os << c.name;
}

class OrphansTest : public ::testing::TestWithParam<CASE>, protected WRAPPER_CLIENT {
protected:
    void SetUp() override {
        make_subreaper();
        ASSERT_TRUE(client.ok());
    }
    void TearDown() override { end(); }
};

TEST_P(OrphansTest, NothingOfTheJobRemains) {
    const CASE& c = GetParam();
    std::string body = escaper_task("daemon.pid", "sleep 300", "<daemon/>");
    switch (c.way) {
    case END: body += escaper_task("task.pid", "exit 0"); break;
    case TASK_FAILS: body += escaper_task("task.pid", "exit 3"); break;
    case TIME_LIMIT:
        body += escaper_task("task.pid", "sleep 300", "<time_limit>2</time_limit>");
        break;
    case FATAL_ERROR:
        body += escaper_task("task.pid", "exit 0") +
                "<task><application>no_such_program</application></task>\n";
        break;
    default:
        body += escaper_task("task.pid", "sleep 300", c.suspended ? "<multi_process/>" : "");
    }
    if (c.way == CLIENT_LOST) {
        pid_t gone = fork();
        if (gone == 0) _exit(0);
        waitpid(gone, nullptr, 0);
        client.init_data().client_pid = gone;
    }
    ASSERT_EQ(client.write_file("job.xml", job(body)), 0);
    start_wrapper();

    std::vector<int> left;
    if (c.way == QUIT || c.way == ABORT || c.way == CLIENT_LOST) {
        ASSERT_TRUE(wait_until([&] {
            return pids("task.pid").size() == NKINDS &&
                   pids("daemon.pid").size() == NKINDS;
        }, 15)) << log();
        if (c.suspended) {
            ASSERT_TRUE(client.send_control_wait("<suspend/>"));
            // The whole tree stops, the escaped processes too.
            std::vector<int> escaped = pids("task.pid");
            EXPECT_TRUE(wait_until([&] {
                for (int p : escaped) {
                    if (!proc_suspended(p)) return false;
                }
                return true;
            }, 5)) << log();
        }
        if (c.way == QUIT) {
            ASSERT_TRUE(client.send_control_wait("<quit/>"));
        }
        if (c.way == ABORT) {
            ASSERT_TRUE(client.send_control_wait("<abort/>"));
        }
    }
    int raw = 0;
    ASSERT_TRUE(client.wait_app(60, raw)) << log();
    EXPECT_EQ(exit_status(raw), c.status) << log();

    std::vector<int> left_pids = pids("task.pid");
    std::vector<int> daemon_pids = pids("daemon.pid");
    EXPECT_EQ(left_pids.size(), NKINDS) << log();
    left_pids.insert(left_pids.end(), daemon_pids.begin(), daemon_pids.end());
    // A process that got SIGKILL a moment ago may take a little while to go.
    EXPECT_TRUE(wait_until([&] { return live_descendants().empty(); }, 1)) << log();
    EXPECT_EQ(survivors(left_pids), "") << log();
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, OrphansTest,
    ::testing::Values(CASE{"End", END, false, 0}, CASE{"Quit", QUIT, false, 0},
                      CASE{"Abort", ABORT, false, 0}, CASE{"ClientLost", CLIENT_LOST, false, 0},
                      CASE{"TimeLimit", TIME_LIMIT, false, 0},
                      CASE{"TaskFails", TASK_FAILS, false, 195},
                      CASE{"FatalJobError", FATAL_ERROR, false, 1},
                      CASE{"QuitWhileSuspended", QUIT, true, 0},
                      CASE{"AbortWhileSuspended", ABORT, true, 0},
                      CASE{"ClientLostWhileSuspended", CLIENT_LOST, true, 0}),
    [](const ::testing::TestParamInfo<CASE>& info) { return std::string(info.param.name); });

// Adopted processes that end are reaped while the job runs (no zombies pile up), and the task's
// own end is never taken from it: its exit status still reaches the wrapper.
TEST(AdoptedProcesses, AreReapedWithoutTakingTheTaskStatus) {
    make_subreaper();
    WRAPPER_CLIENT run;
    TEST_CLIENT& client = run.client;
    ASSERT_TRUE(client.ok());
    ASSERT_EQ(client.write_file("job.xml",
                                "<job_desc><task><application>" + ESCAPER +
                                    "</application><command_line>task.pid short short short -- "
                                    "sleep 4</command_line></task>\n"
                                    "<task><application>" + ESCAPER +
                                    "</application><command_line>task2.pid short -- exit 3"
                                    "</command_line></task></job_desc>\n"),
              0);
    run.start_wrapper();
    std::vector<int> shorts;
    ASSERT_TRUE(wait_until([&] {
        shorts = run.pids("task.pid");
        return shorts.size() == 3;
    }, 10));
    // Each ends after a second; the wrapper, their parent now, reaps them within its next pass.
    EXPECT_TRUE(wait_until([&] {
        for (int p : shorts) {
            if (proc_state(p) != 0) return false;
        }
        return true;
    }, 3.5)) << "adopted processes left unreaped";
    int raw = 0;
    ASSERT_TRUE(client.wait_app(30, raw));
    const std::string text = run.log();
    EXPECT_EQ(exit_status(raw), 195) << text;
    EXPECT_NE(text.find("app exit status: 0x300\n"), std::string::npos) << text;
    client.stop_heartbeats();
    EXPECT_TRUE(live_descendants().empty());
}

}  // namespace
