// The runtime in real application processes, driven by the test client from this process:
// initialisation (standalone or attached), finish and temporary exit, control messages with
// and without acting on them, the supervisor mode, status and trickle messages.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "korvi/error_codes.h"
#include "tests/support/test_client.h"
#include "tests/support/test_files.h"

using namespace korvi;

namespace {

// Each test starts a program with a list of steps or arguments in a slot of its own, plays the
// client towards it through files and the shared area, and judges it by exit status, printed
// output and marker files. Init data is written before the start, because the application reads it
// while initialising. Where a message must meet a running application, a file made by one of its
// steps (ready, or the child's pid) tells the test when to send. The small helpers below poll the
// output and the counter file or wait for the end.
const std::string APP = KORVI_TEST_HELPERS_DIR "/runtime_app";

// Reads the whole file again on each call, so it can be polled while the application is still
// printing.
std::string out(TEST_CLIENT& c) {
    std::string s;
    c.read_file("app_stdout.txt", s);
    return s;
}

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

bool wait_output(TEST_CLIENT& c, const std::string& needle, double timeout = 10) {
    return wait_until([&] { return has(out(c), needle); }, timeout);
}

// -1 for a missing file, 0 for one without a number yet; callers that wait for a value above 0
// treat both as not started.
long counter(TEST_CLIENT& c) {
    std::string s;
    return c.read_file("counter.txt", s) ? atol(s.c_str()) : -1;
}

// Ends the application and returns its raw wait status (-1 when it did not end in time).
int end_status(TEST_CLIENT& c, double timeout = 10) {
    int status = 0;
    // This only waits: a step or a message must already have given the application a reason to
    // end.
    if (!c.wait_app(timeout, status)) return -1;
    return status;
}

// True when `log` has a line "HH:MM:SS (pid): text".
bool prefixed_line(const std::string& log, const std::string& text) {
    size_t pos = 0;
    // Finds the end of the prefix together with the text, then goes back to the start of that
    // line. In "12:34:56 (812): done" the match is at 13, the closing bracket, so the head is the
    // first 14 characters.
    while ((pos = log.find("): " + text + "\n", pos)) != std::string::npos) {
        size_t start = log.rfind('\n', pos);
        // The first line of the log has no newline before it.
        start = start == std::string::npos ? 0 : start + 1;
        std::string head = log.substr(start, pos + 1 - start);  // "HH:MM:SS (pid)"
        int h, m, sec, pid;
        char close;
        // The shortest valid head, with a one-digit pid, has 12 characters, which also keeps the
        // indexes below in range. sscanf alone would accept one-digit fields and a missing blank,
        // so the separators are checked at their fixed places too.
        if (head.size() > 11 && sscanf(head.c_str(), "%2d:%2d:%2d (%d%c", &h, &m, &sec, &pid, &close) == 5 &&
            close == ')' && head[2] == ':' && head[5] == ':' && head[8] == ' ')
            return true;
        // Step past this match, or find() would return it again without end.
        pos++;
    }
    return false;
}


TEST(RuntimeInit, StandaloneWithoutInitData) {
    TEST_CLIENT c;
    ASSERT_TRUE(c.ok());
    // No init data was written, so the runtime finds no client: it takes the default countdown of
    // 300 and does not watch for heartbeats.
    c.start_app(APP, {"init", "print_state", "finish:0"});
    EXPECT_EQ(exit_status(end_status(c)), 0);
    EXPECT_TRUE(has(out(c),
                    "state standalone=1 watch_heartbeat=0 shm=0 time_until_checkpoint=300"))
        << out(c);
    std::string log;
    ASSERT_TRUE(c.read_file("stderr.txt", log));
    EXPECT_TRUE(has(log, "Can't open init data file - running in standalone mode\n"));
    EXPECT_TRUE(prefixed_line(log, "called korvi_finish")) << log;
    EXPECT_TRUE(c.file_exists("korvi_finish_called"));
    EXPECT_FALSE(c.file_exists("korvi_lockfile"));
}

TEST(RuntimeInit, FinishWithAnErrorLeavesNoMarker) {
    TEST_CLIENT c;
    c.start_app(APP, {"init", "finish:3"});
    EXPECT_EQ(exit_status(end_status(c)), 3);
    // The marker belongs to a finish with status 0 only, while the lock file goes in either case.
    EXPECT_FALSE(c.file_exists("korvi_finish_called"));
    EXPECT_FALSE(c.file_exists("korvi_lockfile"));
}

TEST(RuntimeInit, LockIsHeldWhileRunning) {
    TEST_CLIENT c;
    // The wait for "go" keeps the process alive between the two checks; without it the lock could
    // be gone before the test looks.
    c.start_app(APP, {"init", "touch:ready", "wait_file:go", "finish:0"});
    ASSERT_TRUE(wait_until([&] { return c.file_exists("ready"); }, 10));
    EXPECT_TRUE(c.file_exists("korvi_lockfile"));
    c.write_file("go", "");
    EXPECT_EQ(exit_status(end_status(c)), 0);
    EXPECT_FALSE(c.file_exists("korvi_lockfile"));
}

TEST(RuntimeInit, TemporaryExitMarker) {
    // The marker holds the number on its first line and, if one was given, the reason on a second.
    struct CASE {
        const char* step;
        const char* marker;
    } cases[] = {{"tempexit:300", "300\n"}, {"tempexit:600:Disk full", "600\nDisk full\n"}};
    for (const CASE& k : cases) {
        TEST_CLIENT c;
        c.start_app(APP, {"init", k.step});
        EXPECT_EQ(exit_status(end_status(c)), 0) << k.step;
        std::string m;
        ASSERT_TRUE(c.read_file("korvi_temporary_exit", m));
        EXPECT_EQ(m, k.marker);
        // The exit status is 0 as after a normal finish, so only the marker files tell the two
        // apart.
        EXPECT_FALSE(c.file_exists("korvi_finish_called"));
        EXPECT_FALSE(c.file_exists("korvi_lockfile"));
    }
}

class AttachTest : public ::testing::TestWithParam<TEST_CLIENT::SHM_KIND> {};

TEST_P(AttachTest, InitDataAndSharedArea) {
    // The larger of the client's period and the application's minimum sets the first countdown,
    // with 300 when neither is given: 60 and 120 give 120.
    struct CASE {
        double period;
        const char* min_cp;
        int expected;
    } cases[] = {{0, nullptr, 300}, {60, nullptr, 60}, {60, "min_cp=120", 120}};
    for (const CASE& k : cases) {
        TEST_CLIENT c(GetParam());
        c.init_data().checkpoint_period = k.period;
        ASSERT_EQ(c.write_init_data(), 0);
        std::vector<std::string> args;
        // Goes in front of "init": a minimum set before the runtime starts must still count once
        // the client's period is known.
        if (k.min_cp) args.push_back(k.min_cp);
        for (const char* a : {"init", "print_state", "finish:0"}) args.push_back(a);
        c.start_app(APP, args);
        EXPECT_EQ(exit_status(end_status(c)), 0);
        EXPECT_TRUE(has(out(c), "state standalone=0 watch_heartbeat=1 shm=1 time_until_checkpoint=" +
                                    std::to_string(k.expected)))
            << out(c);
        // The last report of korvi_finish.
        std::string msg;
        // The area outlives the application, so its last message can still be read after the
        // process has ended.
        ASSERT_TRUE(c.get_app_status(msg));
        EXPECT_TRUE(has(msg, "<fraction_done>1.000000e+00</fraction_done>\n")) << msg;
    }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, AttachTest,
                         ::testing::Values(TEST_CLIENT::SHM_MMAP, TEST_CLIENT::SHM_SYSV));

TEST(RuntimeInit, UnusableInitDataOrAreaMeansStandalone) {
    // Every case must end in the same state, standalone with no heartbeat watch, and differ only
    // in the line logged.
    struct CASE {
        const char* name;
        const char* log_line;
    } cases[] = {
        {"malformed", "Can't parse init data file - running in standalone mode\n"},
        {"no_segment", "Can't set up shared mem: -1. Will run in standalone mode.\n"},
        {"short_file", "Can't set up shared mem: -1. Will run in standalone mode.\n"},
    };
    for (const CASE& k : cases) {
        TEST_CLIENT c;
        std::string what = k.name;
        if (what == "malformed") {
            // The closing tag is missing, so the file opens but can't be parsed.
            c.write_file("init_data.xml", "<app_init_data>\n<slot>1</slot>\n");
        } else if (what == "no_segment") {
            c.init_data().shm_key = 0x4b7ffff0;
            c.write_init_data();
        } else {
            c.write_init_data();
            // The init data is good here, but 100 bytes are too few for the shared area.
            c.write_file("korvi_mmap_file", std::string(100, '\0'));
        }
        c.start_app(APP, {"init", "print_state", "finish:0"});
        EXPECT_EQ(exit_status(end_status(c)), 0) << k.name;
        EXPECT_TRUE(has(out(c), "state standalone=1 watch_heartbeat=0 shm=0")) << k.name;
        std::string log;
        c.read_file("stderr.txt", log);
        EXPECT_TRUE(has(log, k.log_line)) << k.name << ": " << log;
    }
}

TEST(RuntimeStatus, ReportsMapTheFractionIntoTheClientsRange) {
    TEST_CLIENT c;
    // The application reports 0.5 of its own work, which becomes 0.5 + 0.5 * (1.0 - 0.5) = 0.75 in
    // the message.
    c.init_data().fraction_done_start = 0.5;
    c.init_data().fraction_done_end = 1.0;
    c.init_data().wu_cpu_time = 100;
    c.write_init_data();
    c.start_heartbeats();
    c.start_app(APP, {"init", "fraction:0.5", "work:10"});
    std::string msg;
    ASSERT_TRUE(c.wait_app_status("<fraction_done>", msg, 5)) << msg;
    // CPU time: this run's (well under a second) on top of the earlier runs' 100 s.
    double cpu = 0;
    ASSERT_EQ(sscanf(msg.c_str(), "<current_cpu_time>%lf</current_cpu_time>", &cpu), 1) << msg;
    EXPECT_GE(cpu, 100);
    EXPECT_LT(cpu, 110);
    size_t end_cpu = msg.find("</current_cpu_time>\n");
    ASSERT_NE(end_cpu, std::string::npos);
    EXPECT_EQ(msg.substr(0, 18), "<current_cpu_time>");
    // The opening tag is 18 characters long. The CPU time varies from run to run, so only the
    // length of the number is checked, and the rest of the message exactly.
    EXPECT_EQ(msg.substr(18, end_cpu - 18).size(), 12u) << msg;  // d.dddddde+02
    EXPECT_EQ(msg.substr(end_cpu),
              "</current_cpu_time>\n<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>\n"
              "<fraction_done>7.500000e-01</fraction_done>\n");
}

// Control messages acted on by the runtime itself (korvi_init).
struct ControlTest : ::testing::Test {
    TEST_CLIENT c;
    // The steps must include one that counts (work or crit), since this waits for the counter to
    // move as well as for "ready". After it returns, the runtime is initialised and the worker is
    // busy.
    void start(const std::vector<std::string>& steps) {
        ASSERT_EQ(c.write_init_data(), 0);
        c.start_heartbeats();
        std::vector<std::string> args = {"init", "touch:ready"};
        args.insert(args.end(), steps.begin(), steps.end());
        c.start_app(APP, args);
        ASSERT_TRUE(wait_until([&] { return c.file_exists("ready") && counter(c) > 0; }, 10));
    }
    // True when the counter does not move for `seconds`.
    bool stalled(double seconds) {
        usleep_ms(300);  // let a step in progress finish
        long a = counter(c);
        // Each call blocks for 0.3 s more than asked, so stalled(1.5) takes 1.8 s.
        usleep_ms((int)(seconds * 1000));
        return counter(c) == a;
    }
};

TEST_F(ControlTest, SuspendHoldsTheWorkerAndResumeReleasesIt) {
    start({"work:30"});
    ASSERT_TRUE(c.send_control_wait("<suspend/>"));
    EXPECT_TRUE(stalled(1.5));
    ASSERT_TRUE(c.send_control_wait("<resume/>"));
    // Gives the worker time to wake up before the counter is sampled.
    usleep_ms(1500);
    EXPECT_FALSE(stalled(0.5));
    // Suspended, then quit: the held worker still ends the process.
    ASSERT_TRUE(c.send_control_wait("<suspend/>"));
    EXPECT_TRUE(stalled(1));
    ASSERT_TRUE(c.send_control_wait("<quit/>"));
    EXPECT_EQ(exit_status(end_status(c, 5)), 0);
    EXPECT_FALSE(c.file_exists("korvi_lockfile"));
    // A quit is not a finish: the status is 0, but the marker that tells the client the work is
    // complete must not appear.
    EXPECT_FALSE(c.file_exists("korvi_finish_called"));
}

TEST_F(ControlTest, SuspendInsideACriticalSectionWaitsForItsEnd) {
    start({"crit:5", "work:30"});
    ASSERT_TRUE(c.send_control_wait("<suspend/>"));
    // The suspend has been read; the worker only counts inside the section from here on.
    const long at_suspend = counter(c);
    // More than 5 further counts with the suspend already read show that the worker is not held
    // inside the section.
    EXPECT_TRUE(wait_until([&] { return counter(c) > at_suspend + 5; }, 10));
    EXPECT_FALSE(has(out(c), "leaving critical section"));
    ASSERT_TRUE(wait_output(c, "leaving critical section"));
    EXPECT_TRUE(stalled(1.5));  // held in korvi_end_critical_section
    ASSERT_TRUE(c.send_control_wait("<resume/>"));
    const long at_resume = counter(c);
    EXPECT_TRUE(wait_until([&] { return counter(c) > at_resume + 5; }, 10));
}

TEST_F(ControlTest, ResumeBeforeTheSectionEndsDropsTheSuspend) {
    start({"crit:2", "work:30"});
    ASSERT_TRUE(c.send_control_wait("<suspend/>"));
    usleep_ms(300);
    ASSERT_TRUE(c.send_control_wait("<resume/>"));
    ASSERT_TRUE(wait_output(c, "leaving critical section"));
    // The end of the section must go by the state at that moment. A suspend merely remembered from
    // earlier would hold the worker here with no resume to come.
    EXPECT_FALSE(stalled(1.5));
}

// Outside a critical section quit and abort end the application at once; inside one, only
// once the section is over.
TEST_F(ControlTest, QuitAndAbortWaitForTheEndOfACriticalSection) {
    struct CASE {
        const char* msg;
        bool critical;
        int status;
    } cases[] = {
        {"<quit/>", false, 0},
        {"<abort/>", false, 194},
        {"<quit/>", true, 0},
        {"<abort/>", true, 194},
    };
    for (const CASE& k : cases) {
        SCOPED_TRACE(std::string(k.msg) + (k.critical ? " inside" : " outside"));
        // A client of its own for each case, so that the files and output of one run can't satisfy
        // the checks of the next.
        TEST_CLIENT client;
        client.write_init_data();
        client.start_heartbeats();
        std::vector<std::string> steps = {"init", "touch:ready", "work:30"};
        // Inserted after "init" and "touch:ready", giving init, touch:ready, crit:2, work:30, so
        // the test is told to send just as the section is due.
        if (k.critical) steps.insert(steps.begin() + 2, "crit:2");
        client.start_app(APP, steps);
        ASSERT_TRUE(wait_until([&] { return client.file_exists("ready"); }, 10));
        ASSERT_TRUE(client.send_control_wait(k.msg));
        if (k.critical) {
            // Half of the two-second section: the message has been read, but the process must
            // still be there.
            usleep_ms(1000);
            EXPECT_TRUE(client.app_running());
        }
        EXPECT_EQ(exit_status(end_status(client, 5)), k.status);
        if (k.critical) {
            // This line is printed before the call that ends the section, so it shows even when
            // that call ends the process.
            EXPECT_TRUE(has(out(client), "leaving critical section"));
        } else {
            EXPECT_FALSE(client.file_exists("korvi_lockfile"));
            EXPECT_FALSE(has(out(client), "done"));
        }
    }
}

TEST(ControlWithoutActing, MessagesAreOnlyRecorded) {
    TEST_CLIENT c;
    c.write_init_data();
    c.start_heartbeats();
    // "wrapper" starts the runtime in the mode that records messages, and "status:4" prints the
    // recorded flags for long enough to cover the whole sequence.
    c.start_app(APP, {"wrapper", "touch:ready", "status:4"});
    ASSERT_TRUE(wait_until([&] { return c.file_exists("ready"); }, 10));
    const char* seq[] = {"<suspend/>", "<resume/>", "<reread_app_info/>", "<quit/>", "<abort/>"};
    for (const char* m : seq) {
        ASSERT_TRUE(c.send_control_wait(m));
        // Leaves time for a status line to be printed before the next message changes the flags.
        usleep_ms(300);
    }
    EXPECT_EQ(exit_status(end_status(c, 10)), 0);
    std::string o = out(c);
    EXPECT_TRUE(has(o, "suspended=1 quit=0 abort=0 reread=0")) << o;
    // Suspend follows the latest message, while quit, abort and reread stay set once recorded;
    // that is why quit is still 1 after the abort below.
    EXPECT_TRUE(has(o, "suspended=0 quit=1 abort=0 reread=1")) << o;
    EXPECT_TRUE(has(o, "suspended=0 quit=1 abort=1 reread=1")) << o;
    EXPECT_TRUE(has(o, "done")) << o;  // nothing ended the process
}

TEST(ControlWithoutActing, RecordedQuitEndsTheProcessAtTheEndOfACriticalSection) {
    // Unless the application takes it over: it then ends on its own way out.
    for (bool taken_over : {false, true}) {
        SCOPED_TRACE(taken_over ? "taken over" : "by the runtime");
        TEST_CLIENT c;
        c.write_init_data();
        // "ready" comes after "begin", so the quit arrives inside the section. With quit_at_end:1
        // the process ends with 0 at "end"; with 0 it goes on to "exit:7".
        c.start_app(APP, {"wrapper", taken_over ? "quit_at_end:0" : "quit_at_end:1", "begin",
                          "touch:ready", "status:3", "end", "exit:7"});
        ASSERT_TRUE(wait_until([&] { return c.file_exists("ready"); }, 10));
        ASSERT_TRUE(c.send_control_wait("<quit/>"));
        EXPECT_EQ(exit_status(end_status(c, 10)), taken_over ? 7 : 0);
        EXPECT_TRUE(has(out(c), "quit=1"));
        // The line printed after the section may appear only when the application survived its
        // end.
        EXPECT_EQ(has(out(c), "ended critical section"), taken_over);
    }
}

// The supervisor of korvi_init_parallel.
struct ParallelTest : ::testing::Test {
    TEST_CLIENT c;
    int child = -1;
    // The steps run in the forked child, which writes its pid first; the process the client
    // started is the supervisor.
    void start(const std::vector<std::string>& steps) {
        ASSERT_EQ(c.write_init_data(), 0);
        c.start_heartbeats();
        std::vector<std::string> args = {"parallel", "pid_file:child.txt"};
        args.insert(args.end(), steps.begin(), steps.end());
        c.start_app(APP, args);
        std::string s;
        // The file can exist for a moment before the pid is in it, so an empty one does not count.
        ASSERT_TRUE(wait_until([&] { return c.read_file("child.txt", s) && !s.empty(); }, 10));
        child = atoi(s.c_str());
        ASSERT_GT(child, 0);
        ASSERT_NE(child, c.app_pid());
    }
};

TEST_F(ParallelTest, SuspendResumeAndQuitTheChild) {
    start({"work:30"});
    // The supervisor locks the slot after the fork, so the child may be at work first.
    EXPECT_TRUE(wait_until([&] { return c.file_exists("korvi_lockfile"); }, 10));
    ASSERT_TRUE(c.send_control_wait("<suspend/>"));
    // State T is a stopped process: the supervisor stops the child from outside, so the child
    // needs no part in it.
    EXPECT_TRUE(wait_until([&] { return process_state(child) == 'T'; }, 3));
    ASSERT_TRUE(c.send_control_wait("<resume/>"));
    EXPECT_TRUE(wait_until([&] { return process_state(child) != 'T'; }, 3));
    ASSERT_TRUE(c.send_control_wait("<quit/>"));
    EXPECT_EQ(exit_status(end_status(c, 5)), 0);
    // Either no such process or a zombie nobody has collected yet; both mean that the child no
    // longer runs.
    EXPECT_TRUE(wait_until([&] { char s = process_state(child); return s == 0 || s == 'Z'; }, 3));
}

TEST_F(ParallelTest, AbortKillsTheChild) {
    start({"work:30"});
    ASSERT_TRUE(c.send_control_wait("<abort/>"));
    EXPECT_EQ(exit_status(end_status(c, 5)), 194);
    EXPECT_TRUE(wait_until([&] { char s = process_state(child); return s == 0 || s == 'Z'; }, 3));
}

TEST_F(ParallelTest, KillingTheSupervisorTakesTheChildAlong) {
    start({"work:30"});
    // SIGKILL can't be caught, so the child's end must not depend on any cleaning up by the
    // supervisor.
    c.kill_app(SIGKILL);
    end_status(c, 5);
    EXPECT_TRUE(wait_until([&] { char s = process_state(child); return s == 0 || s == 'Z'; }, 3));
}

TEST(Parallel, ChildsEndBecomesTheSupervisorsExitStatus) {
    // A normal exit status is passed on, and a death by signal becomes 128 plus its number, as in
    // a shell: signal 9 gives 137, signal 15 gives 143. Only status 0 leaves the finish marker.
    struct CASE {
        const char* step;
        int status;
        bool marker;
    } cases[] = {
        {"exit:0", 0, true}, {"exit:3", 3, false}, {"raise:9", 128 + 9, false},
        {"raise:15", 128 + 15, false},
    };
    for (const CASE& k : cases) {
        TEST_CLIENT c;
        c.write_init_data();
        c.start_heartbeats();
        c.start_app(APP, {"parallel", "work:0.5", k.step});
        EXPECT_EQ(exit_status(end_status(c, 10)), k.status) << k.step;
        EXPECT_EQ(c.file_exists("korvi_finish_called"), k.marker) << k.step;
        EXPECT_FALSE(c.file_exists("korvi_lockfile")) << k.step;
    }
}

TEST(RuntimeTrickle, TrickleUpAndUploadRoundTrip) {
    TEST_CLIENT c;
    c.write_init_data();
    c.start_heartbeats();
    // "wait_file:go" holds the application until the client's answer has been delivered; the two
    // upload_status steps then ask about a file with an answer and one without.
    c.start_app(APP, {"init", "trickle:credit:<n>5</n>", "upload:out.dat", "wait_file:go",
                      "upload_status:out.dat", "upload_status:other.dat", "finish:0"});
    std::string msg;
    ASSERT_TRUE(c.wait_msg(c.area()->trickle_up, msg, 5));
    // Both notices are expected in one message, the trickle first.
    EXPECT_EQ(msg, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    std::string file;
    ASSERT_TRUE(c.read_file("trickle_up.xml", file));
    EXPECT_EQ(file, "<variety>credit</variety>\n<n>5</n>");
    EXPECT_TRUE(c.file_exists("korvi_ufr_out.dat"));
    // The status file must be in place before the message that announces it.
    c.write_upload_status("out.dat", 0);
    ASSERT_TRUE(c.send_trickle_down_msg("<upload_file_status/>"));
    // Wait until the runtime has taken the message, or the application could ask before the status
    // is known.
    ASSERT_TRUE(wait_until([&] { return !c.area()->trickle_down.has_msg(); }, 5));
    c.write_file("go", "");
    EXPECT_EQ(exit_status(end_status(c)), 0);
    EXPECT_TRUE(has(out(c), "trickle 0\nupload 0\nupload_status out.dat 0\n"
                            "upload_status other.dat -161\n"))
        << out(c);
}

}  // namespace

namespace {

TEST(NativeExample, RunsUnderAClientWithProgressAndCheckpoints) {
    TEST_CLIENT c;
    // A period of 1 makes a checkpoint fall due within this short run.
    c.init_data().checkpoint_period = 1;
    c.write_init_data();
    c.start_heartbeats();
    c.start_app(KORVI_BINARY_DIR "/examples/native_app", {"300"});
    std::string msg;
    EXPECT_TRUE(c.wait_app_status("<fraction_done>", msg, 5)) << msg;
    EXPECT_TRUE(wait_until([&] { return c.file_exists("native_app_checkpoint.txt"); }, 5));
    EXPECT_EQ(exit_status(end_status(c, 20)), 0);
    std::string s;
    ASSERT_TRUE(c.read_file("native_app_output.txt", s));
    EXPECT_EQ(s, "counted to 300\n");
    EXPECT_TRUE(c.file_exists("korvi_finish_called"));
    // A restart resumes from the checkpoint and finishes at once.
    c.write_file("native_app_checkpoint.txt", "300\n");
    c.start_app(KORVI_BINARY_DIR "/examples/native_app", {"300"});
    EXPECT_EQ(exit_status(end_status(c, 10)), 0);
}

}  // namespace
