// The timer thread's per-tick work, driven tick by tick in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/base/string_utils.h"
#include "korvi/korvi_api.h"
#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"
#include "tests/support/runtime_fixture.h"

using namespace korvi;

using namespace korvi_rt;

namespace {

using TickTest = RuntimeFixture;

// The cases share one runtime state and run in order, so a row marked as kept expects the value an
// earlier row set. For example, 1.5e9 from the first row must survive three malformed messages and
// stay until the sixth row sets 42.
TEST_F(TickTest, HeartbeatValuesAreOutsideInput) {
    rt.options.watch_heartbeat = 1;
    struct CASE {
        const char* msg;
        double wss, max_wss;
        int suspend_network;
    } cases[] = {
        {"<heartbeat/><wss>1.5e9</wss><max_wss>2e9</max_wss>", 1.5e9, 2e9, 0},
        {"<wss>abc</wss><max_wss></max_wss>", 1.5e9, 2e9, 0},  // no number: kept
        {"<wss>1e999</wss><max_wss>-1e999</max_wss>", 1.5e9, 2e9, 0},  // out of range: kept
        {"<wss>nan</wss><max_wss>inf</max_wss>", 1.5e9, 2e9, 0},  // not finite: kept
        {"<heartbeat/><suspend_network/>", 1.5e9, 2e9, 1},
        {"<heartbeat/><wss>  42</wss>", 42, 2e9, 0},  // each message clears suspend_network
        {"<suspend_network>1</suspend_network>", 42, 2e9, 1},
        {"<suspend_network>x</suspend_network>", 42, 2e9, 0},
    };
    for (const CASE& c : cases) {
        ASSERT_TRUE(area_.heartbeat.send_msg(c.msg));
        handle_heartbeat_msg();
        // The message must be consumed even when its values are rejected; otherwise the channel
        // would stay full and the next case could not be sent.
        EXPECT_FALSE(area_.heartbeat.has_msg());
        EXPECT_EQ(rt.korvi_status.wss, c.wss) << c.msg;
        EXPECT_EQ(rt.korvi_status.max_wss, c.max_wss) << c.msg;
        EXPECT_EQ(rt.korvi_status.suspend_network, c.suspend_network) << c.msg;
    }
}

// Fills the whole text part of the channel, leaving no terminator for the reader to stop at. The
// tag is 12 characters long, so 1023 bytes hold 85 whole tags and the first 3 characters of
// another.
TEST_F(TickTest, HeartbeatWithoutNulInTheChannel) {
    rt.options.watch_heartbeat = 1;
    std::string fill;
    while (fill.size() < 1023) fill += "<heartbeat/>";
    memcpy(area_.heartbeat.buf + 1, fill.data(), 1023);
    // The first byte is the flag that marks the channel as full; the text starts at byte 1.
    // Writing the buffer directly goes around send_msg, which takes an ordinary string.
    area_.heartbeat.buf[0] = 1;
    rt.interrupt_count = 50;
    handle_heartbeat_msg();
    // A heartbeat moves the limit to 300 ticks after the current one: 50 + 300 = 350. Many tags in
    // one message count no more than one does.
    EXPECT_EQ(rt.heartbeat_giveup_count, 350);
}

// Pins both sides of the boundary: still connected after 309 ticks, lost on the next one. At 0.1 s
// a tick that is 31 s, the 300 ticks of grace plus the wait for the check that finds them
// exceeded.
TEST_F(TickTest, MissingHeartbeatLosesTheClientAtTick310) {
    rt.options.watch_heartbeat = 1;
    ticks(309);
    EXPECT_EQ(rt.korvi_status.client_lost, 0);
    ticks(1);
    EXPECT_EQ(rt.korvi_status.client_lost, 1);
}

TEST_F(TickTest, EachHeartbeatMovesTheLimit) {
    rt.options.watch_heartbeat = 1;
    ticks(99);
    area_.heartbeat.send_msg("<heartbeat/>");
    ticks(1);  // taken at tick 100: limit 400
    // This reaches tick 400, exactly the limit. Reaching it is not yet a loss; it has to be
    // passed, which the following ten ticks do.
    ticks(300);
    EXPECT_EQ(rt.korvi_status.client_lost, 0);
    ticks(10);  // tick 410
    EXPECT_EQ(rt.korvi_status.client_lost, 1);
}

// The 400 ticks run well past the point where a silent client is given up, but the critical
// section holds the verdict back. The count is not restarted on leaving, so the loss is noticed
// within the next ten ticks.
TEST_F(TickTest, NoLivenessCheckInsideACriticalSection) {
    rt.options.watch_heartbeat = 1;
    rt.in_critical_section = 1;
    ticks(400);
    EXPECT_EQ(rt.korvi_status.client_lost, 0);
    rt.in_critical_section = 0;
    ticks(10);
    EXPECT_EQ(rt.korvi_status.client_lost, 1);
}

TEST_F(TickTest, ClientProcessIsProbedEveryHundredTicks) {
    rt.options.watch_heartbeat = 1;
    pid_t client = fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        pause();
        _exit(0);
    }
    // A known client process replaces the heartbeat as the sign of life, which is why 350 silent
    // ticks do no harm below.
    rt.aid.client_pid = client;
    ticks(350);  // no heartbeat at all: ignored while the client process is known
    EXPECT_EQ(rt.korvi_status.client_lost, 0);
    kill(client, SIGKILL);
    // The killed child has to be reaped: until then it remains as a zombie and its process id
    // still exists.
    waitpid(client, nullptr, 0);
    // 350 + 49 = 399 ticks, one short of the next multiple of 100, so the death must still be
    // unnoticed.
    ticks(49);
    EXPECT_EQ(rt.korvi_status.client_lost, 0);
    ticks(1);  // tick 400
    EXPECT_EQ(rt.korvi_status.client_lost, 1);
}

// With handling on but acting off, a message only changes the status the application can read. The
// steps build on each other: quit, abort and reread stay set once requested, while suspended
// follows the latest suspend or resume. When both arrive in one message, the resume wins.
TEST_F(TickTest, ControlMessagesWithoutActing) {
    rt.options.handle_control_msgs = 1;
    struct STEP {
        const char* msg;
        int suspended, quit, abort, reread;
    } steps[] = {
        {"<resume/>", 0, 0, 0, 0},
        {"<suspend/>", 1, 0, 0, 0},
        {"<resume/>", 0, 0, 0, 0},
        {"<suspend/><resume/>", 0, 0, 0, 0},
        {"<reread_app_info/>", 0, 0, 0, 1},
        {"<quit/>", 0, 1, 0, 1},
        {"<abort/>", 0, 1, 1, 1},
        {"<suspend/>", 1, 1, 1, 1},
    };
    for (const STEP& s : steps) {
        ASSERT_TRUE(area_.control_request.send_msg(s.msg));
        ticks(1);
        // Each message has to be taken within one tick, or the send of the next step would fail.
        EXPECT_FALSE(area_.control_request.has_msg());
        EXPECT_EQ(rt.korvi_status.suspended, s.suspended) << s.msg;
        EXPECT_EQ(rt.korvi_status.quit_requested, s.quit) << s.msg;
        EXPECT_EQ(rt.korvi_status.abort_requested, s.abort) << s.msg;
        EXPECT_EQ(rt.korvi_status.reread_app_info, s.reread) << s.msg;
    }
    rt.have_network = true;
    area_.control_request.send_msg("<network_available/>");
    ticks(1);
    EXPECT_FALSE(rt.have_network);
}

// Inside a critical section a suspend is only remembered in suspend_request, and the reported
// status stays at running. A resume that arrives before the section ends cancels the request, so
// nothing is left to take effect later.
TEST_F(TickTest, SuspendInsideACriticalSectionWaitsAndResumeDropsIt) {
    rt.options.handle_control_msgs = 1;
    rt.options.act_on_control_msgs = 1;
    rt.in_critical_section = 1;
    area_.control_request.send_msg("<suspend/>");
    ticks(1);
    EXPECT_EQ(rt.korvi_status.suspended, 0);
    EXPECT_TRUE(rt.suspend_request);
    area_.control_request.send_msg("<resume/>");
    ticks(1);
    EXPECT_FALSE(rt.suspend_request);
    EXPECT_EQ(rt.korvi_status.suspended, 0);
    rt.in_critical_section = 0;
    // Outside the section the same message takes effect on the next tick and leaves no pending
    // request behind.
    area_.control_request.send_msg("<suspend/>");
    ticks(1);
    EXPECT_EQ(rt.korvi_status.suspended, 1);
    EXPECT_FALSE(rt.suspend_request);
}

TEST_F(TickTest, StatusReportTexts) {
    rt.options.report_status = 1;
    rt.aid.fraction_done_start = 0.5;
    rt.aid.fraction_done_end = 1.0;
    // Ten ticks are one reporting period, so each such step gives the runtime one chance to send a
    // report.
    ticks(10);
    std::string msg = take(area_.app_status);
    EXPECT_NE(msg.find("<current_cpu_time>"), std::string::npos);
    EXPECT_EQ(msg.find("<fraction_done>"), std::string::npos);  // none reported yet
    EXPECT_EQ(msg.find("want_network"), std::string::npos);

    // The application's own fraction is mapped into the range given by the init data: 0.5 + 0.5 *
    // (1.0 - 0.5) = 0.75, the value expected in the report.
    korvi_fraction_done(0.5);
    korvi_need_network();
    korvi_network_usage(1000, 0);
    ticks(10);
    msg = take(area_.app_status);
    EXPECT_NE(msg.find("</checkpoint_cpu_time>\n<want_network>1</want_network>\n"
                       "<fraction_done>7.500000e-01</fraction_done>\n"
                       "<bytes_sent>1000.000000</bytes_sent>\n"),
              std::string::npos)
        << msg;
    // The received count was given as 0, and a zero count is left out of the report.
    EXPECT_EQ(msg.find("bytes_received"), std::string::npos);

    // Suspended: no report. Channel still full: the report is dropped.
    rt.korvi_status.suspended = 1;
    // take returns an empty string when the channel holds nothing, which is how a missing report
    // is recognised.
    ticks(10);
    EXPECT_EQ(take(area_.app_status), "");
    rt.korvi_status.suspended = 0;
    area_.app_status.send_msg("unread");
    ticks(10);
    EXPECT_EQ(take(area_.app_status), "unread");
}

// Compares the whole text, since the client parses it: two lines in exponent format and no
// optional fields. In standalone mode the same call sends nothing.
TEST_F(TickTest, UpdateAppProgressExactText) {
    update_app_progress(10, 5);
    EXPECT_EQ(take(area_.app_status),
              "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n");
    rt.standalone = true;
    update_app_progress(10, 5);
    EXPECT_FALSE(area_.app_status.has_msg());
}

TEST_F(TickTest, CheckpointCountdownAndElapsedTime) {
    // The countdown is in seconds and the ticks are tenths: 3 s are used up on tick 30, not on
    // tick 29.
    rt.time_until_checkpoint = 3;
    ticks(29);
    EXPECT_FALSE(rt.ready_to_checkpoint);
    ticks(1);
    EXPECT_TRUE(rt.ready_to_checkpoint);
    // A positive answer also enters a critical section, so that a checkpoint being written is not
    // interrupted. korvi_checkpoint_completed must follow: it leaves the section, clears the flag
    // and starts the countdown again at 300 s.
    EXPECT_EQ(korvi_time_to_checkpoint(), 1);
    EXPECT_EQ(rt.in_critical_section, 1);
    korvi_checkpoint_completed();
    EXPECT_EQ(rt.in_critical_section, 0);
    EXPECT_FALSE(rt.ready_to_checkpoint);
    EXPECT_EQ(rt.time_until_checkpoint, 300);

    // Only ticks spent running count: 30 of them make 3.0 s, and the 20 suspended ones add
    // nothing.
    rt.running_interrupt_count = 0;
    ticks(30);
    rt.korvi_status.suspended = 1;
    ticks(20);
    EXPECT_DOUBLE_EQ(korvi_elapsed_time(), 3.0);
}

// While finishing, the last report goes out on the very next tick instead of waiting for a full
// period, and it is sent once: 20 more ticks bring no other.
TEST_F(TickTest, FinishingSendsOneLastReportAndStillTakesControlMessages) {
    rt.options.handle_control_msgs = 1;
    rt.options.act_on_control_msgs = 1;
    rt.finishing = true;
    korvi_fraction_done(1);
    ticks(1);
    EXPECT_NE(take(area_.app_status).find("<fraction_done>1.000000e+00</fraction_done>"),
              std::string::npos);
    ticks(20);
    EXPECT_FALSE(area_.app_status.has_msg());
    // A suspension and its resume while finishing are taken, so that korvi_finish can wait
    // for the one and end after the other.
    ASSERT_TRUE(area_.control_request.send_msg("<suspend/>"));
    ticks(1);
    EXPECT_EQ(rt.korvi_status.suspended, 1);
    ASSERT_TRUE(area_.control_request.send_msg("<resume/>"));
    ticks(1);
    EXPECT_EQ(rt.korvi_status.suspended, 0);
}

// An ordinary report is dropped when the channel is full, but the last one carries the final
// fraction and is retried. It stays pending through the five ticks with the unread message, goes
// out on the first tick after that is taken, and is not repeated.
TEST_F(TickTest, LastReportWaitsForTheChannelToFree) {
    // The client has not yet taken the report before the last one: the last is not dropped.
    rt.finishing = true;
    korvi_fraction_done(1);
    ASSERT_TRUE(area_.app_status.send_msg("unread"));
    ticks(5);
    EXPECT_EQ(take(area_.app_status), "unread");
    ticks(1);
    EXPECT_NE(take(area_.app_status).find("<fraction_done>1.000000e+00</fraction_done>"),
              std::string::npos);
    ticks(10);
    EXPECT_FALSE(area_.app_status.has_msg());
}

// The reported 500 and 400 s are far above what this test process has used, so finding them in the
// last report shows that they were not replaced by the process's own measurement.
TEST_F(TickTest, LastReportKeepsTheCpuTimeTheApplicationReported) {
    // An application that reports for processes of its own (the wrapper for its tasks) has
    // told the client more than this process used: the last report does not take it back.
    ASSERT_EQ(korvi_report_app_status(500, 400, 0.5), 0);
    // Empties the channel, so that the text read further down can only be the last report.
    take(area_.app_status);
    rt.finishing = true;
    ticks(1);
    std::string last = take(area_.app_status);
    EXPECT_NE(last.find("<current_cpu_time>5.000000e+02</current_cpu_time>"), std::string::npos)
        << last;
    EXPECT_NE(last.find("<checkpoint_cpu_time>4.000000e+02</checkpoint_cpu_time>"),
              std::string::npos)
        << last;
}

// The two notices are flags that are cleared only once the message has gone out. With the channel
// full they survive the attempt, and at the next period both travel in a single message.
TEST_F(TickTest, TrickleUpNoticeIsRetriedWhileTheChannelIsFull) {
    rt.options.send_trickle_ups = 1;
    rt.have_new_trickle_up = true;
    rt.have_new_upload_file = true;
    area_.trickle_up.send_msg("unread");
    ticks(10);
    EXPECT_TRUE(rt.have_new_trickle_up);
    EXPECT_EQ(take(area_.trickle_up), "unread");
    ticks(10);
    EXPECT_EQ(take(area_.trickle_up), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    EXPECT_FALSE(rt.have_new_trickle_up);
    EXPECT_FALSE(rt.have_new_upload_file);
    ticks(10);
    EXPECT_FALSE(area_.trickle_up.has_msg());
    // With only one flag set, the message contains only that notice.
    rt.have_new_upload_file = true;
    ticks(10);
    EXPECT_EQ(take(area_.trickle_up), "<have_new_upload_file/>\n");
}

// The slot is scanned only after a notice, and only names with the korvi_ufs_ prefix count; the
// rest of the name is the key for lookup. Numbers may be decimal or hexadecimal, so 0x10 gives 16.
// A file with no status, no content or a number out of range adds no entry.
TEST_F(TickTest, UploadStatusFiles) {
    rt.options.receive_trickle_downs = 1;
    write_file("korvi_ufs_result.dat", "<status>0</status>\n");
    write_file("korvi_ufs_bad.dat", "<status>-161</status>\n");
    write_file("korvi_ufs_hex.dat", "<status>0x10</status>\n");
    write_file("korvi_ufs_nostatus.dat", "whatever\n");
    write_file("korvi_ufs_empty.dat", "");
    write_file("korvi_ufs_huge.dat", "<status>99999999999999</status>\n");
    write_file("korvi_ufr_other.dat", "<status>5</status>\n");
    EXPECT_EQ(korvi_upload_status("result.dat"), ERR_NOT_FOUND);
    area_.trickle_down.send_msg("<upload_file_status/>");
    ticks(1);
    EXPECT_EQ(korvi_upload_status("result.dat"), 0);
    EXPECT_EQ(korvi_upload_status("bad.dat"), -161);
    EXPECT_EQ(korvi_upload_status("hex.dat"), 16);
    EXPECT_EQ(korvi_upload_status("nostatus.dat"), ERR_NOT_FOUND);
    EXPECT_EQ(korvi_upload_status("empty.dat"), ERR_NOT_FOUND);
    EXPECT_EQ(korvi_upload_status("huge.dat"), ERR_NOT_FOUND);
    EXPECT_EQ(korvi_upload_status("other.dat"), ERR_NOT_FOUND);
    // Three of the seven files give an entry: result.dat, bad.dat and hex.dat.
    EXPECT_EQ(rt.upload_file_status.size(), 3u);

    // Asked again: nothing new for unchanged files; a changed status is added behind the
    // first one, which stays the answer.
    area_.trickle_down.send_msg("<upload_file_status/>");
    ticks(1);
    EXPECT_EQ(rt.upload_file_status.size(), 3u);
    write_file("korvi_ufs_result.dat", "<status>-120</status>\n");
    area_.trickle_down.send_msg("<upload_file_status/>");
    ticks(1);
    // The changed status is a fourth entry, and the lookup still returns the older match, so the
    // application's answer does not change under it.
    EXPECT_EQ(rt.upload_file_status.size(), 4u);
    EXPECT_EQ(korvi_upload_status("result.dat"), 0);
}

// The scan allocates and opens streams: while the worker may be frozen holding the locks of
// either, it waits for the resume. Its lines are whole, prefixed, and go out with write(2).
TEST_F(TickTest, UploadStatusScanWaitsWhileTheWorkerIsHeld) {
    rt.options.receive_trickle_downs = 1;
    rt.options.act_on_control_msgs = 1;
    write_file("korvi_ufs_result.dat", "<status>0</status>\n");
    write_file("korvi_ufs_broken.dat", "no status here\n");
    // Being suspended while acting is on is the state in which the worker may be held. The notice
    // arrives now, but its scan has to be put off.
    rt.korvi_status.suspended = 1;
    area_.trickle_down.send_msg("<upload_file_status/>");
    ticks(3);
    EXPECT_EQ(korvi_upload_status("result.dat"), ERR_NOT_FOUND);

    // The log line is written straight to descriptor 2, so the descriptor itself is redirected to
    // a file and put back afterwards; replacing a stream object would not catch it.
    int saved = dup(2);
    int log = open("log.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(log, 0);
    dup2(log, 2);
    rt.korvi_status.suspended = 0;
    // No second notice is sent: the one received during the suspension must have been remembered
    // for this tick.
    ticks(1);
    dup2(saved, 2);
    close(saved);
    close(log);
    EXPECT_EQ(korvi_upload_status("result.dat"), 0);
    std::string line = read_file("log.txt");
    // The pattern has to match the whole log, so it also proves that the malformed file gives
    // exactly one line, with time and process id, and the good file none.
    std::regex expected("[0-9]{2}:[0-9]{2}:[0-9]{2} \\(" + std::to_string(getpid()) +
                        "\\): handle_upload_file_status: can't parse no status here\n");
    EXPECT_TRUE(std::regex_match(line, expected)) << line;
}

// The table checks the control decisions as a pure function of state, event and critical section,
// with no threads or signals involved. For example, a suspend turns RUNNING into SUSPENDED with a
// hold, but inside a section into SUSPEND_PENDING with nothing held yet.
TEST(ControlTable, SuspensionStateByEvent) {
    struct CASE {
        SUSPENSION state;
        CONTROL_EVENT event;
        bool critical;
        SUSPENSION next;
        CONTROL_ACTION action;
        int status;
    } cases[] = {
        {RUNNING, EV_SUSPEND, false, SUSPENDED, ACT_HOLD, 0},
        {RUNNING, EV_SUSPEND, true, SUSPEND_PENDING, ACT_PEND, 0},
        {SUSPEND_PENDING, EV_SUSPEND, false, SUSPENDED, ACT_HOLD, 0},
        {SUSPENDED, EV_SUSPEND, true, SUSPENDED, ACT_NONE, 0},  // let go for a section
        {SUSPEND_PENDING, EV_RESUME, true, RUNNING, ACT_DROP, 0},
        {SUSPENDED, EV_RESUME, false, RUNNING, ACT_RELEASE, 0},
        {RUNNING, EV_RESUME, false, RUNNING, ACT_NONE, 0},
        {SUSPENDED, EV_QUIT, false, SUSPENDED, ACT_EXIT, 0},
        {RUNNING, EV_QUIT, true, RUNNING, ACT_NONE, 0},  // at the end of the section
        {SUSPENDED, EV_ABORT, false, SUSPENDED, ACT_EXIT, 194},
        {SUSPEND_PENDING, EV_ABORT, true, SUSPEND_PENDING, ACT_NONE, 194},
        {SUSPENDED, EV_REREAD, false, SUSPENDED, ACT_NONE, 0},
    };
    for (const CASE& k : cases) {
        CONTROL_STEP step = control_step(k.state, k.event, k.critical);
        EXPECT_EQ(step.next, k.next) << k.state << " " << k.event << " " << k.critical;
        EXPECT_EQ(step.action, k.action) << k.state << " " << k.event << " " << k.critical;
        // The exit status has a meaning only when the action is to exit, so it is compared only
        // then: 0 for a quit and 194 for an abort.
        if (step.action == ACT_EXIT) {
            EXPECT_EQ(step.exit_status, k.status);
        }
    }
    // Decoding gives a set of bits, one for each tag found, so a single message can carry several
    // events.
    EXPECT_EQ(decode_control_msg("<suspend/><resume/>"), EV_SUSPEND | EV_RESUME);
    EXPECT_EQ(decode_control_msg("<quit/><reread_app_info/><network_available/>"),
              EV_QUIT | EV_REREAD | EV_NETWORK);
    // The tag must match in full: without the slash it is not a suspend.
    EXPECT_EQ(decode_control_msg("<suspend>"), 0);
}

TEST_F(TickTest, TrickleDownNoticeReenablesTheScan) {
    rt.options.receive_trickle_downs = 1;
    char buf[64];
    // This call scans, finds nothing and clears have_trickle_down. Later calls answer 0 without
    // looking, which is why the file created next stays unseen until the client's notice.
    EXPECT_EQ(korvi_receive_trickle_down(buf, sizeof(buf)), 0);
    EXPECT_FALSE(rt.have_trickle_down);
    write_file("trickle_down_1.xml", "<x/>");
    EXPECT_EQ(korvi_receive_trickle_down(buf, sizeof(buf)), 0);  // no scan until told
    area_.trickle_down.send_msg("<have_trickle_down/>");
    ticks(1);
    EXPECT_TRUE(rt.have_trickle_down);
    // Filling the buffer first means that a terminator found after the name was written by the
    // call and not left there by chance.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(korvi_receive_trickle_down(buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "trickle_down_1.xml");
    // Five bytes hold "trick" and no terminator, so the result is compared by length; reading it
    // as a C string would run past the array.
    char small[5];
    EXPECT_EQ(korvi_receive_trickle_down(small, sizeof(small)), 1);
    EXPECT_EQ(std::string(small, 5), "trick");  // cut, not terminated
    // Lengths below 1 are refused: nothing is written (a negative one used to crash).
    for (int bad : {0, -1, -100000}) {
        EXPECT_EQ(korvi_receive_trickle_down(small, bad), 0) << bad;
    }
    EXPECT_EQ(korvi_receive_trickle_down(nullptr, sizeof(buf)), 0);
    EXPECT_EQ(std::string(small, 5), "trick");
    // The refused calls must not use up the notice, or the file would be missed until the client
    // sent another.
    EXPECT_TRUE(rt.have_trickle_down);  // the notice is kept for a call that can take the name
    rt.options.receive_trickle_downs = 0;
    EXPECT_EQ(korvi_receive_trickle_down(buf, sizeof(buf)), 0);
}

// Both texts share one channel that holds one message, so they go out in separate periods, the web
// address first. Each waits as a pending flag while the channel is full: ticks 1 to 10 send
// nothing, tick 20 the first text and tick 30 the second.
TEST_F(TickTest, WebGraphicsTextWaitsForAFreeChannel) {
    korvi_web_graphics_url("http://localhost:8080/x");
    korvi_remote_desktop_addr("localhost:5900");
    area_.graphics_reply.send_msg("unread");
    ticks(10);
    EXPECT_TRUE(rt.send_web_graphics_url);
    EXPECT_EQ(take(area_.graphics_reply), "unread");
    ticks(10);
    EXPECT_EQ(take(area_.graphics_reply), "<web_graphics_url>http://localhost:8080/x</web_graphics_url>");
    ticks(10);
    EXPECT_EQ(take(area_.graphics_reply), "<remote_desktop_addr>localhost:5900</remote_desktop_addr>");
    // In standalone mode the call does not even mark the text as pending.
    rt.standalone = true;
    korvi_web_graphics_url("ignored");
    EXPECT_FALSE(rt.send_web_graphics_url);
}

// The slot contains no graphics_app file, so a request for a window starts no process and gets no
// answer.
TEST_F(TickTest, NoGraphicsProgramMeansNoGraphicsReplies) {
    area_.graphics_request.send_msg("<mode_window/>");
    ticks(20);
    EXPECT_FALSE(rt.have_graphics_app);
    EXPECT_FALSE(area_.graphics_reply.has_msg());
    EXPECT_EQ(rt.ga_win.pid, 0);
}

TEST_F(TickTest, ArbitraryBytesInEveryIncomingChannelAreHarmless) {
    // Whatever a broken client leaves in the area: any bytes, no NUL, tags cut in half.
    rt.options.watch_heartbeat = 1;
    rt.options.handle_control_msgs = 1;
    rt.options.receive_trickle_downs = 1;
    rt.options.report_status = 1;
    const char* pieces[] = {"<wss>", "<max_wss>", "1e308", "-", "9", "<suspend_network>",
                            "</suspend_network>", "<heartbeat/>", "<suspend/>", "<resume/>",
                            "<upload_file_status/>", "<have_trickle_down/>", "<mode_window/>",
                            "<display>", "\xff", "<"};
    // A fixed seed makes the sequence the same on every run, so a failing round can be reproduced.
    // The generator relies on unsigned arithmetic, which wraps on overflow by definition.
    unsigned seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    MSG_CHANNEL* incoming[] = {&area_.control_request, &area_.graphics_request,
                               &area_.heartbeat, &area_.trickle_down};
    for (int round = 0; round < 3000; round++) {
        for (MSG_CHANNEL* ch : incoming) {
            if (next() % 3) continue;
            // Byte 0 is the full flag and is set last; the random content starts behind it.
            size_t n = 1;
            while (n < sizeof(ch->buf)) {
                if (next() % 4 == 0) {
                    // The upper bits are used because the low bits of this kind of generator
                    // repeat after a short period.
                    ch->buf[n++] = (char)(next() >> 16);
                } else {
                    const char* p = pieces[(next() >> 8) % (sizeof(pieces) / sizeof(pieces[0]))];
                    while (*p && n < sizeof(ch->buf)) ch->buf[n++] = *p++;
                }
                if (next() % 50 == 0) break;
            }
            // Overwriting the last byte removes a terminator there, so a reader that trusts the
            // text to end would run out of the buffer.
            if (next() % 2) ch->buf[sizeof(ch->buf) - 1] = 'x';  // sometimes no NUL at all
            ch->buf[0] = 1;
        }
        ticks(1);
        // Frees the channel so that status reports go on being composed from the state the random
        // messages have left.
        take(area_.app_status);
        // Joined pieces can form numbers too large for a double, such as 1e308 followed by 9,
        // which reads as 1e3089. Such a value must never reach the status.
        ASSERT_TRUE(korvi_is_finite(rt.korvi_status.wss));
        ASSERT_TRUE(korvi_is_finite(rt.korvi_status.max_wss));
    }
}

// Adds a wait for the separate graphics process, which writes its log in its own time. The wait
// polls every 10 ms, up to 500 times or about 5 s, and counts newlines, so a half-written line is
// not taken for a start.
struct GraphicsTest : RuntimeFixture {
    // Waits until the graphics program has logged `n` starts.
    bool started_lines(int n) {
        for (int i = 0; i < 500; i++) {
            std::string s = read_file("graphics_started.txt");
            if (std::count(s.begin(), s.end(), '\n') >= n) return true;
            usleep(10000);
        }
        return false;
    }
};

TEST_F(GraphicsTest, ProgramIsStartedStoppedAndWatched) {
    // The program is named by a link file in the slot; the first tick finds it and announces that
    // graphics are hidden.
    write_file("graphics_app",
               "<soft_link>" KORVI_TEST_HELPERS_DIR "/graphics_sleeper</soft_link>\n");
    ticks(1);
    EXPECT_TRUE(rt.have_graphics_app);
    EXPECT_EQ(take(area_.graphics_reply), "<mode_hide_graphics/>");

    area_.graphics_request.send_msg("<mode_window/>");
    ticks(1);
    EXPECT_EQ(take(area_.graphics_reply), "<mode_window/>");
    // The process id is kept to show later that the same instance is still the one in use.
    int win = rt.ga_win.pid;
    ASSERT_GT(win, 0);
    // Waiting for the first log line before asking for full screen fixes the order of the two
    // lines compared further down.
    EXPECT_TRUE(started_lines(1));
    area_.graphics_request.send_msg("<mode_window/>");  // already running: nothing started
    ticks(1);
    EXPECT_EQ(take(area_.graphics_reply), "<mode_window/>");
    EXPECT_EQ(rt.ga_win.pid, win);

    area_.graphics_request.send_msg("<mode_fullscreen/>");
    ticks(1);
    EXPECT_EQ(take(area_.graphics_reply), "<mode_fullscreen/>");
    ASSERT_GT(rt.ga_full.pid, 0);
    EXPECT_TRUE(started_lines(2));
    EXPECT_EQ(read_file("graphics_started.txt"), "graphics_app\ngraphics_app --fullscreen\n");
    // With both instances running, hiding ends the full-screen one and leaves the windowed one
    // with its process id.
    area_.graphics_request.send_msg("<mode_hide_graphics/>");  // the full-screen one goes first
    ticks(1);
    EXPECT_EQ(rt.ga_full.pid, 0);
    EXPECT_EQ(rt.ga_win.pid, win);
    take(area_.graphics_reply);

    area_.graphics_request.send_msg("<mode_quit/>");
    ticks(1);
    EXPECT_EQ(take(area_.graphics_reply), "<mode_quit/>");
    EXPECT_EQ(rt.ga_win.pid, win);

    // The windowed instance ends by itself: noticed once a second, announced as hidden.
    kill(win, SIGKILL);
    // Gives the killed process time to end, so that the ten ticks, one second of runtime time,
    // include a check that finds it gone.
    usleep(100000);
    ticks(10);
    EXPECT_EQ(rt.ga_win.pid, 0);
    EXPECT_EQ(take(area_.graphics_reply), "<mode_hide_graphics/>");
}

}  // namespace
