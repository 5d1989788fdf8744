// The application calls, in this process against a stand-in runtime (no thread, no signal).
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "korvi/korvi_api.h"
#include "runtime/runtime_state.h"
#include "tests/support/runtime_fixture.h"

using namespace korvi;

using namespace korvi_rt;

namespace {

using AppCallsTest = RuntimeFixture;

// Calls the application interface directly and checks the return values, the fields of the shared
// record rt, and what reaches the files or message channels that a client would read. Tests set
// fields of rt to choose a mode and read them back after the call. Periodic work, such as reading
// control messages or sending notices, runs only when a test calls ticks().
TEST_F(AppCallsTest, CriticalSectionsNestAndNeverGoNegative) {
    korvi_begin_critical_section();
    korvi_begin_critical_section();
    korvi_end_critical_section();
    EXPECT_EQ(rt.in_critical_section, 1);
    korvi_end_critical_section();
    EXPECT_EQ(rt.in_critical_section, 0);
    // One end too many leaves the count at 0. At -1, the next begin would only bring it back to 0
    // and leave that section unprotected.
    korvi_end_critical_section();
    EXPECT_EQ(rt.in_critical_section, 0);
    korvi_begin_critical_section();
    EXPECT_EQ(rt.in_critical_section, 1);
}

TEST_F(AppCallsTest, CheckpointPeriodAndMinimum) {
    // The countdown is the larger of period and minimum in whole seconds, and 300 only when both
    // are 0: 60 and 120 give 120, 60.9 gives 60, a minimum of 45 alone gives 45.
    struct CASE {
        double period;
        int minimum;
        int expected;
    } cases[] = {{0, 0, 300}, {60, 0, 60}, {60, 120, 120}, {60.9, 0, 60}, {0, 45, 45}};
    for (const CASE& c : cases) {
        rt.aid.checkpoint_period = c.period;
        rt.app_min_checkpoint_period = c.minimum;
        rt.ready_to_checkpoint = true;
        ASSERT_EQ(korvi_time_to_checkpoint(), 1);
        EXPECT_EQ(korvi_checkpoint_completed(), 0);
        EXPECT_EQ(rt.time_until_checkpoint, c.expected) << c.period << " " << c.minimum;
        EXPECT_FALSE(rt.ready_to_checkpoint);
        EXPECT_EQ(korvi_time_to_checkpoint(), 0);
        // Asking and completing must balance: a count left over here would keep the runtime in a
        // critical section after the checkpoint.
        EXPECT_EQ(rt.in_critical_section, 0);
    }
    rt.aid.wu_cpu_time = 1000;
    korvi_checkpoint_completed();
    EXPECT_GE(rt.last_checkpoint_cpu_time, 1000);
    EXPECT_EQ(rt.last_checkpoint_cpu_time, rt.last_wu_cpu_time);
    double cpu = 0;
    korvi_wu_cpu_time(cpu);
    EXPECT_EQ(cpu, rt.last_wu_cpu_time);
}

TEST_F(AppCallsTest, MinimumCheckpointPeriodRaisesTheCountdownOnly) {
    rt.time_until_checkpoint = 300;
    korvi_set_min_checkpoint_period(600);
    EXPECT_EQ(rt.time_until_checkpoint, 600);
    // A lower minimum is stored but does not shorten a countdown under way; it counts when the
    // next checkpoint starts a new one.
    korvi_set_min_checkpoint_period(100);
    EXPECT_EQ(rt.time_until_checkpoint, 600);
    EXPECT_EQ(rt.app_min_checkpoint_period, 100);
}

TEST_F(AppCallsTest, ReportAppStatus) {
    EXPECT_EQ(korvi_report_app_status(10, 5, 0.25), 0);
    EXPECT_EQ(take(area_.app_status),
              "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n");
    // Sent unchanged, even negative; the network wish is not added.
    korvi_need_network();
    EXPECT_EQ(korvi_report_app_status_aux(1, 0, -1, 812, 2048, 0.5), 0);
    EXPECT_EQ(take(area_.app_status),
              "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>-1.000000e+00</fraction_done>\n"
              "<other_pid>812</other_pid>\n"
              "<bytes_sent>2048.000000</bytes_sent>\n"
              "<bytes_received>0.500000</bytes_received>\n");
    EXPECT_EQ(korvi_report_app_status(1, 1, 0.5), 0);
    // The channel holds one message, so a second report fails until the first is taken, and the
    // first stays as it was (0.5, not 0.6).
    EXPECT_EQ(korvi_report_app_status(2, 2, 0.6), ERR_WRITE);
    EXPECT_NE(take(area_.app_status).find("5.000000e-01"), std::string::npos);
    rt.standalone = true;
    EXPECT_EQ(korvi_report_app_status(2, 2, 0.6), 0);
    EXPECT_FALSE(area_.app_status.has_msg());
    EXPECT_EQ(korvi_is_standalone(), 1);
}

TEST_F(AppCallsTest, NetworkRequest) {
    rt.options.handle_control_msgs = 1;
    EXPECT_EQ(korvi_network_poll(), 0);
    korvi_need_network();
    // 1 means keep waiting for the client's announcement. Once that is read the poll gives 0, but
    // the wish itself stays until korvi_network_done.
    EXPECT_EQ(korvi_network_poll(), 1);
    area_.control_request.send_msg("<network_available/>");
    ticks(1);
    EXPECT_EQ(korvi_network_poll(), 0);
    EXPECT_TRUE(rt.want_network);
    korvi_network_done();
    EXPECT_FALSE(rt.want_network);
}

TEST_F(AppCallsTest, SendTrickleUp) {
    EXPECT_EQ(korvi_send_trickle_up("v", "text"), ERR_NO_OPTION);
    EXPECT_EQ(read_file("trickle_up.xml"), "<missing>");
    rt.options.send_trickle_ups = 1;
    EXPECT_EQ(korvi_send_trickle_up("first", "<a>1</a>"), 0);
    EXPECT_EQ(korvi_send_trickle_up("second", "<b>2</b>\n"), 0);
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>second</variety>\n<b>2</b>\n");
    EXPECT_TRUE(rt.have_new_trickle_up);
    ticks(10);
    EXPECT_EQ(take(area_.trickle_up), "<have_new_trickle_up/>\n");
    ticks(10);
    EXPECT_FALSE(area_.trickle_up.has_msg());  // one notice for both files

    // An empty text is reported as a failed write although the variety line is already in the
    // file, and no notice is left to send.
    EXPECT_EQ(korvi_send_trickle_up("empty", ""), ERR_WRITE);
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>empty</variety>\n");
    EXPECT_FALSE(rt.have_new_trickle_up);
}

TEST_F(AppCallsTest, UploadFileRequest) {
    EXPECT_EQ(korvi_upload_file("result.dat"), 0);
    EXPECT_EQ(read_file("korvi_ufr_result.dat"), "");
    EXPECT_TRUE(rt.have_new_upload_file);
    // The prefix korvi_ufr_ adds 10 characters: 245 make 255, the usual limit for a file name on
    // Linux, and 246 go one over, so the file can't be created.
    EXPECT_EQ(korvi_upload_file(std::string(245, 'n')), 0);
    EXPECT_EQ(korvi_upload_file(std::string(246, 'n')), ERR_FOPEN);
    EXPECT_EQ(korvi_upload_file("no_such_dir/x"), ERR_FOPEN);
}

TEST_F(AppCallsTest, InitDataCopiesAreDeep) {
    rt.aid.slot = 3;
    strcpy(rt.aid.app_name, "example");
    APP_INIT_DATA a, b;
    EXPECT_EQ(korvi_get_init_data(a), 0);
    EXPECT_EQ(korvi_get_init_data_p(&b), 0);
    EXPECT_EQ(a.slot, 3);
    EXPECT_STREQ(b.app_name, "example");
}

TEST_F(AppCallsTest, FractionDoneIsStoredUnchecked) {
    EXPECT_EQ(korvi_get_fraction_done(), -1);
    korvi_fraction_done(1.5);
    EXPECT_EQ(korvi_get_fraction_done(), 1.5);
    EXPECT_GE(korvi_worker_thread_cpu_time(), 0);
}

TEST(MsgPrefix, FormatAndBounds) {
    char buf[64];
    korvi_msg_prefix(buf, sizeof(buf));
    std::string expected_tail = " (" + std::to_string(getpid()) + "):";
    std::string s = buf;
    // 8 characters of time, then the process id. Asserted, because substr(8) would throw on a
    // shorter string.
    ASSERT_EQ(s.size(), 8 + expected_tail.size());
    EXPECT_EQ(s.substr(8), expected_tail);
    EXPECT_TRUE(isdigit(s[0]) && isdigit(s[1]) && s[2] == ':' && s[5] == ':');
    // Six bytes hold five characters and the terminating null, so the time is cut to HH:MM.
    char small[6];
    korvi_msg_prefix(small, sizeof(small));
    EXPECT_EQ(std::string(small), s.substr(0, 5));
}

}  // namespace
