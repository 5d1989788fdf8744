// The test client itself: what it leaves in the slot is what a client leaves.
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "korvi/error_codes.h"
#include "korvi/init_data.h"

using namespace korvi;

namespace {

// The parameter picks the kind of shared memory, so one test body runs once over a memory-mapped
// file and once over a System V segment.
class TestClientTest : public ::testing::TestWithParam<TEST_CLIENT::SHM_KIND> {};

TEST_P(TestClientTest, SlotInitDataAndArea) {
    // Declared outside the inner block so that the path outlives the client, whose destruction at
    // the end of the block is part of the test.
    std::string dir;
    {
        TEST_CLIENT c(GetParam());
        ASSERT_TRUE(c.ok());
        dir = c.slot_dir();
        c.init_data().checkpoint_period = 60;
        c.init_data().client_pid = 1234;
        ASSERT_EQ(c.write_init_data(), 0);
        FILE* f = fopen(c.path("init_data.xml").c_str(), "r");
        ASSERT_NE(f, nullptr);
        APP_INIT_DATA aid;
        EXPECT_EQ(parse_init_data_file(f, aid), 0);
        fclose(f);
        // The file is read back with the parser, so a key or field that does not survive the round
        // trip shows up here. The memory-mapped kind has the key -1 and is found by its path in
        // the slot.
        EXPECT_EQ(aid.shm_key, c.shm_key());
        EXPECT_EQ(aid.checkpoint_period, 60);
        EXPECT_EQ(aid.client_pid, 1234);
        if (GetParam() == TEST_CLIENT::SHM_MMAP) {
            EXPECT_EQ(c.shm_key(), -1);
            EXPECT_EQ(shmem_mmap_size(c.path("korvi_mmap_file").c_str()), 8192);
        } else {
            EXPECT_EQ(shmem_size(c.shm_key()), 8192);
        }
        // A channel holds one message: the abort is refused while the quit is unread, and the quit
        // must come out unchanged.
        EXPECT_TRUE(c.send_control("<quit/>"));
        EXPECT_FALSE(c.send_control("<abort/>"));
        char buf[MSG_CHANNEL_BUF_SIZE];
        ASSERT_TRUE(c.area()->control_request.get_msg(buf));
        EXPECT_STREQ(buf, "<quit/>");
        c.area()->app_status.send_msg("<fraction_done>1</fraction_done>");
        std::string msg;
        // The successful wait takes the message out of the channel, so the read that follows must
        // find nothing.
        EXPECT_TRUE(c.wait_app_status("fraction_done", msg, 1));
        EXPECT_FALSE(c.get_app_status(msg));
        EXPECT_EQ(c.write_upload_status("out.dat", -161), 0);
        std::string s;
        ASSERT_TRUE(c.read_file("korvi_ufs_out.dat", s));
        EXPECT_EQ(s, "<status>-161</status>\n");
        if (GetParam() == TEST_CLIENT::SHM_SYSV) {
            EXPECT_GE(shmem_size(c.shm_key()), 0);
        }
    }
    // The client has been destroyed by now and must have removed its slot directory.
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, TestClientTest,
                         ::testing::Values(TEST_CLIENT::SHM_MMAP, TEST_CLIENT::SHM_SYSV));

TEST(TestClientApp, RunsInTheSlotWithItsOutput) {
    TEST_CLIENT c;
    c.start_app("/bin/sh", {"-c", "pwd; exit 7"});
    int status = 0;
    ASSERT_TRUE(c.wait_app(5, status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    std::string s;
    ASSERT_TRUE(c.read_file("app_stdout.txt", s));
    char real[4096];
    // The shell may print the resolved directory, so symbolic links in the slot's path are
    // resolved before comparing.
    ASSERT_NE(realpath(c.slot_dir().c_str(), real), nullptr);
    EXPECT_EQ(s, std::string(real) + "\n");

    c.start_app("/bin/sh", {"-c", "sleep 30"});
    EXPECT_TRUE(c.app_running());
    // The state is polled because the new process needs a moment to reach its sleep.
    EXPECT_TRUE(wait_until([&] { return c.app_state() == 'S'; }, 2));
    c.kill_app();
    ASSERT_TRUE(c.wait_app(5, status));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(c.app_running());
}

TEST(TestClientApp, HeartbeatThread) {
    TEST_CLIENT c;
    c.start_heartbeats(0.05);
    std::string msg;
    EXPECT_TRUE(c.wait_msg(c.area()->heartbeat, msg, 2));
    EXPECT_EQ(msg, "<heartbeat/>");
    // A second message within the wait shows that the thread goes on sending after the first was
    // taken.
    EXPECT_TRUE(c.wait_msg(c.area()->heartbeat, msg, 2));
    c.stop_heartbeats();
}

}  // namespace
