// The runtime's long waits, in real processes: loss of the client by missing heartbeat
// (about 31 s) and by the end of the client's process (probed every 10 s), a second instance
// in a locked slot (35 s, then a temporary exit), and many suspend/resume cycles.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_client.h"
#include "tests/support/test_files.h"

using namespace korvi;

namespace {

const std::string APP = KORVI_TEST_HELPERS_DIR "/runtime_app";

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

std::string file(TEST_CLIENT& c, const char* name) {
    std::string s;
    c.read_file(name, s);
    return s;
}

int exit_code_within(TEST_CLIENT& c, double timeout) {
    int status = 0;
    if (!c.wait_app(timeout, status)) return -1;
    return exit_status(status);
}

TEST(HeartbeatLoss, ActingRuntimeExitsAfterAbout31Seconds) {
    TEST_CLIENT c;
    c.write_init_data();
    c.start_app(APP, {"init", "work:120"});
    // Ticks last a little more than 0.1 s, so the end comes somewhat after 31 s.
    usleep_ms(29000);
    EXPECT_TRUE(c.app_running());
    EXPECT_EQ(exit_code_within(c, 20), 0);
    EXPECT_TRUE(has(file(c, "stderr.txt"), "): No heartbeat from client for 30 sec - exiting\n"));
    EXPECT_FALSE(c.file_exists("korvi_lockfile"));
}

TEST(HeartbeatLoss, HeartbeatsKeepItAliveAndNonActingRuntimeOnlyRecords) {
    TEST_CLIENT with_heartbeat;
    with_heartbeat.write_init_data();
    with_heartbeat.start_heartbeats();
    with_heartbeat.start_app(APP, {"init", "work:120"});

    TEST_CLIENT c;
    c.write_init_data();
    c.start_app(APP, {"wrapper", "status:45"});
    usleep_ms(29000);
    EXPECT_FALSE(has(file(c, "app_stdout.txt"), "client_lost=1"));
    EXPECT_TRUE(wait_until([&] { return has(file(c, "app_stdout.txt"), "client_lost=1"); }, 15));
    EXPECT_TRUE(c.app_running());

    usleep_ms(5000);  // well past the 31 s of the first application
    EXPECT_TRUE(with_heartbeat.app_running());
    with_heartbeat.send_control_wait("<quit/>");
    EXPECT_EQ(exit_code_within(with_heartbeat, 5), 0);
}

TEST(ClientProcessLoss, NoticedAtTheNextHundredthTick) {
    pid_t client = fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        pause();
        _exit(0);
    }
    TEST_CLIENT c;
    c.init_data().client_pid = client;
    c.write_init_data();
    c.start_app(APP, {"init", "touch:ready", "work:120"});
    ASSERT_TRUE(wait_until([&] { return c.file_exists("ready"); }, 10));
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    EXPECT_EQ(exit_code_within(c, 15), 0);
    EXPECT_TRUE(has(file(c, "stderr.txt"), "): KORVI client no longer exists - exiting\n"));
}

TEST(SlotLock, SecondInstanceWaits35SecondsThenExitsTemporarily) {
    TEST_CLIENT c;
    c.write_init_data();
    c.start_heartbeats();
    c.start_app(APP, {"init", "touch:ready", "work:120"});
    ASSERT_TRUE(wait_until([&] { return c.file_exists("ready"); }, 10));
    int first = c.app_pid();

    // The second instance, in the same slot, started by hand.
    pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        if (chdir(c.slot_dir().c_str())) _exit(126);
        execl(APP.c_str(), APP.c_str(), "init", "touch:second_ran", (char*)nullptr);
        _exit(127);
    }
    usleep_ms(33000);
    int status = 0;
    EXPECT_EQ(waitpid(second, &status, WNOHANG), 0);  // still waiting
    bool ended = wait_until([&] { return waitpid(second, &status, WNOHANG) == second; }, 10);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(file(c, "korvi_temporary_exit"), "600\nWaiting to acquire lock\n");
    EXPECT_FALSE(c.file_exists("second_ran"));
    std::string log = file(c, "stderr.txt");
    EXPECT_TRUE(has(log, "): Can't acquire lockfile (-154) - waiting 35s\n")) << log;
    EXPECT_TRUE(has(log, "): Can't acquire lockfile (-154) - exiting\n")) << log;
    // The first instance still holds the lock.
    EXPECT_TRUE(c.file_exists("korvi_lockfile"));
    EXPECT_EQ(c.app_pid(), first);
    EXPECT_TRUE(c.app_running());
}

// An application that calls into the runtime's lock without pause (upload status, graphics
// address, remote desktop address, the end of a critical section): a suspend may catch its
// thread inside the lock, and the resume that the timer thread delivers under that lock must
// still come through, every time.
TEST(SuspendResume, AnApplicationInsideTheRuntimesLockIsNeverHeldForGood) {
    TEST_CLIENT c;
    ASSERT_EQ(c.write_init_data(), 0);
    c.start_heartbeats();
    c.start_app(APP, {"init", "touch:ready", "lock_calls:600"});
    auto counter = [&] { return atol(file(c, "counter.txt").c_str()); };
    ASSERT_TRUE(wait_until([&] { return c.file_exists("ready") && counter() > 0; }, 10));
    std::mt19937 random(13);
    std::uniform_int_distribution<int> pause_ms(100, 400);
    for (int cycle = 0; cycle < 25; cycle++) {
        ASSERT_TRUE(c.send_control_wait("<suspend/>"));
        usleep_ms(pause_ms(random));
        ASSERT_TRUE(c.send_control_wait("<resume/>"));
        long before = counter();
        ASSERT_TRUE(wait_until([&] { return counter() > before + 1; }, 10))
            << "still held after the resume of cycle " << cycle;
    }
    ASSERT_TRUE(c.send_control_wait("<quit/>"));
    EXPECT_EQ(exit_code_within(c, 10), 0);
}

}  // namespace
