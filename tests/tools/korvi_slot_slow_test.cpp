// korvi-slot's two ways of losing the client, against the runtime's own limits: the client
// process named in the init data ends (noticed within 10 s), or heartbeats stop (30 s).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/tool_runner.h"
#include "tests/support/test_files.h"

namespace {

const std::string PROBE = std::string(KORVI_TEST_HELPERS_DIR) + "/slot_probe_app";

TEST(KorviSlotClientLoss, KillClientEndsTheStandIn) {
    TEMP_DIR slot("korvi_slot_slow_test");
    TOOL_RESULT r = run_tool({SLOT_TOOL, "--slot", slot.path, "--at", "1:kill-client", "--", PROBE,
                              "--seconds", "120"},
                             "", 100);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "no more heartbeats or messages")) << r.out;
    EXPECT_TRUE(contains(read_all(slot.path + "/stderr.txt"), "KORVI client no longer exists - exiting"));
    EXPECT_FALSE(contains(r.out, "korvi_finish_called")) << r.out;
}

TEST(KorviSlotClientLoss, HeartbeatsKeepTheApplicationAndTheirLackEndsIt) {
    TEMP_DIR slot("korvi_slot_slow_test");
    // Without heartbeats, and no client process named, the runtime gives up after 30 s.
    TOOL_RESULT r = run_tool({SLOT_TOOL, "--slot", slot.path, "--no-heartbeat", "--", PROBE,
                              "--seconds", "120"},
                             "", 100);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(contains(read_all(slot.path + "/probe_log.txt"), "client_pid=0 "));
    EXPECT_TRUE(contains(read_all(slot.path + "/stderr.txt"), "No heartbeat from client for 30 sec"));

    // With heartbeats and the same init data (no client process), it runs to its end.
    std::string given = slot.path + "/../given_init_data.xml";
    std::ofstream(given) << "<app_init_data>\n<shm_key>-1</shm_key>\n<client_pid>0</client_pid>\n"
                            "</app_init_data>\n";
    r = run_tool({SLOT_TOOL, "--slot", slot.path, "--init-data", given, "--", PROBE, "--seconds", "36"},
                 "", 100);
    unlink(given.c_str());
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "left in the slot: korvi_finish_called")) << r.out;
}

}  // namespace
