// The pieces of korvi-slot: the client side of the shared area, the script, the summary, the
// view, the trace and the slot directory.
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/client_protocol.h"
#include "korvi/error_codes.h"
#include "lib/os/file_system.h"
#include "tools/slot_dir.h"
#include "tools/slot_display.h"
#include "tools/slot_report.h"
#include "tools/slot_script.h"
#include "tools/slot_trace.h"
#include "tests/support/test_files.h"

using namespace korvi;

namespace {

// Plays both sides: `shm` is the client and `app` a second mapping of the same file, so a message
// that gets through proves the two sides agree on the path and the layout.
TEST(ClientShm, FileBackedAreaIsFreshAndRemovedAgain) {
    TEMP_DIR slot;
    // A stale file with a message waiting, and a link that would redirect the writes.
    slot.write("elsewhere", "keep me");
    ASSERT_EQ(0, symlink(slot.file("elsewhere").c_str(), slot.file("korvi_mmap_file").c_str()));
    {
        // The block around `shm` makes its destructor run before the last check, which expects the
        // file to be gone.
        CLIENT_SHM shm;
        ASSERT_EQ(0, shm.create_mmap(slot.path));
        EXPECT_EQ(-1, shm.shm_key());
        // The target keeps its text because create_mmap() unlinks the name in the slot, which
        // removes the link and not the file it points to.
        EXPECT_EQ("keep me", read_all(slot.file("elsewhere")));
        EXPECT_FALSE(is_symlink(slot.file("korvi_mmap_file").c_str()));
        // Pins sizeof(SHARED_AREA). An application maps the same block, so a changed size means a
        // changed protocol.
        EXPECT_EQ(8192, shmem_mmap_size(slot.file("korvi_mmap_file").c_str()));

        // The application's view of the same file.
        void* p = nullptr;
        ASSERT_EQ(0, attach_shmem_mmap(slot.file("korvi_mmap_file").c_str(), &p));
        SHARED_AREA* app = static_cast<SHARED_AREA*>(p);
        std::string msg;
        // adopt() has emptied the channels, so nothing is waiting before the application writes.
        EXPECT_FALSE(shm.get_app_status(msg));
        EXPECT_TRUE(shm.send_heartbeat());
        // A channel holds one message. A second send is refused, not queued, until the reader has
        // taken the first.
        EXPECT_FALSE(shm.send_heartbeat());  // still unread
        char buf[MSG_CHANNEL_BUF_SIZE];
        ASSERT_TRUE(app->heartbeat.get_msg(buf));
        EXPECT_STREQ("<heartbeat/>", buf);
        EXPECT_TRUE(shm.send_control("<suspend/>"));
        ASSERT_TRUE(app->control_request.get_msg(buf));
        EXPECT_STREQ("<suspend/>", buf);
        ASSERT_TRUE(app->app_status.send_msg("<current_cpu_time>1</current_cpu_time>\n"));
        ASSERT_TRUE(shm.get_app_status(msg));
        EXPECT_EQ("<current_cpu_time>1</current_cpu_time>\n", msg);
        ASSERT_TRUE(app->trickle_up.send_msg("<have_new_trickle_up/>\n"));
        ASSERT_TRUE(shm.get_trickle_up(msg));
        // The application's mapping is separate from the client's and has to be released by
        // itself; the destructor of `shm` unmaps only its own.
        detach_shmem_mmap(p, 8192);
    }
    EXPECT_FALSE(korvi_file_or_symlink_exists(slot.file("korvi_mmap_file").c_str()));
}

// A System V segment outlives the process that made it, so the test checks the removal by key and
// not just the state of the object.
TEST(ClientShm, SystemVAreaHasAFreshKeyAndIsRemoved) {
    CLIENT_SHM shm;
    ASSERT_EQ(0, shm.create_sysv());
    int key = shm.shm_key();
    EXPECT_NE(-1, key);
    // Key 0 is the request to pick one, and picked keys run from 0x4b000000 to 0x4bffffff, so
    // neither 0 nor -1 can come back.
    EXPECT_NE(0, key);
    EXPECT_EQ(8192, shmem_size(key));
    CLIENT_SHM other;
    EXPECT_EQ(ERR_SHMGET, other.create_sysv(key));  // taken keys are refused, not shared
    // The refused create never reached adopt(), so `other` holds no area and its destructor leaves
    // the segment of `shm` alone.
    EXPECT_FALSE(other.ok());
    shm.destroy();
    EXPECT_EQ(-1, shmem_size(key));
    // The first destroy() set the area pointer to null, which makes this call, and the
    // destructor's after it, return at once.
    shm.destroy();  // twice is harmless
}

TEST(ClientProtocol, StatusMessagesAndControlNames) {
    APP_STATUS_REPORT r;
    ASSERT_TRUE(parse_app_status_msg(
        "<current_cpu_time>1.500000e+01</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
        "<want_network>1</want_network>\n<fraction_done>2.500000e-01</fraction_done>\n"
        "<other_pid>77</other_pid>\n<bytes_sent>12.000000</bytes_sent>\n",
        r));
    EXPECT_DOUBLE_EQ(15, r.current_cpu_time);
    EXPECT_DOUBLE_EQ(10, r.checkpoint_cpu_time);
    EXPECT_DOUBLE_EQ(0.25, r.fraction_done);
    EXPECT_TRUE(r.want_network);
    EXPECT_EQ(77, r.other_pid);
    EXPECT_DOUBLE_EQ(12, r.bytes_sent);
    // The message has no bytes_received element, so the field keeps its default of 0.
    EXPECT_DOUBLE_EQ(0, r.bytes_received);

    // Reuses `r` on purpose: the 0.25 and the network flag of the first message must not show
    // through in the second.
    ASSERT_TRUE(parse_app_status_msg("<current_cpu_time>2</current_cpu_time>", r));
    EXPECT_DOUBLE_EQ(-1, r.fraction_done);  // a fresh record, nothing kept from before
    EXPECT_FALSE(r.want_network);
    // A trickle notice is well formed but has no current_cpu_time element, and that element alone
    // decides what counts as a status report.
    EXPECT_FALSE(parse_app_status_msg("<have_new_trickle_up/>\n", r));

    EXPECT_STREQ("<suspend/>", control_msg_for("suspend"));
    EXPECT_STREQ("<resume/>", control_msg_for("resume"));
    EXPECT_STREQ("<quit/>", control_msg_for("quit"));
    EXPECT_STREQ("<abort/>", control_msg_for("abort"));
    EXPECT_STREQ("<reread_app_info/>", control_msg_for("reread"));
    // The script accepts kill-client as an action, but no message exists for it. A caller has to
    // handle it before sending, or it gets null.
    EXPECT_EQ(nullptr, control_msg_for("kill-client"));
    EXPECT_EQ(nullptr, control_msg_for("Suspend"));
}

// The number rules are stricter than strtod, which would take "inf", "nan" and "0x10". A time must
// be a plain, finite, non-negative decimal followed directly by the colon.
TEST(SlotScript, ParsesActionsAndRejectsBadOnes) {
    struct CASE {
        const char* arg;
        bool ok;
        double at;
        const char* action;
    } cases[] = {
        {"3:suspend", true, 3, "suspend"},     {"0.5:resume", true, 0.5, "resume"},
        {"10:quit", true, 10, "quit"},         {"0:abort", true, 0, "abort"},
        {"2.25:reread", true, 2.25, "reread"}, {"7:kill-client", true, 7, "kill-client"},
        {"suspend", false, 0, ""},             {":suspend", false, 0, ""},
        {"3:", false, 0, ""},                  {"3:stop", false, 0, ""},
        {"-1:quit", false, 0, ""},             {"3s:quit", false, 0, ""},
        {"inf:quit", false, 0, ""},            {"nan:quit", false, 0, ""},
        {"0x10:quit", false, 0, ""},           {"1:quit:now", false, 0, ""},
    };
    for (const auto& c : cases) {
        SLOT_ACTION a;
        // A marker value: after a rejected argument it must still be 99, which shows that a failed
        // parse leaves the time in the caller's action alone.
        a.at = 99;
        std::string error;
        EXPECT_EQ(c.ok, parse_slot_action(c.arg, a, error)) << c.arg;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(c.at, a.at) << c.arg;
            EXPECT_EQ(c.action, a.action) << c.arg;
        } else {
            EXPECT_DOUBLE_EQ(99, a.at) << c.arg;
            EXPECT_FALSE(error.empty()) << c.arg;
        }
    }
}

// Actions are added as 5, 1, 3, 1 and must come out as 1, 1, 3, 5, with the two at time 1 in the
// order they were added.
TEST(SlotScript, HandsOutActionsInTimeOrderOnce) {
    SLOT_SCRIPT s;
    s.add({5, "quit"});
    s.add({1, "suspend"});
    s.add({3, "resume"});
    s.add({1, "reread"});  // same time: after the earlier one
    EXPECT_TRUE(s.take_due(0.9).empty());
    // The bound is inclusive: an action at 1 is due when the clock reads exactly 1.
    auto due = s.take_due(1);
    ASSERT_EQ(2u, due.size());
    EXPECT_EQ("suspend", due[0].action);
    EXPECT_EQ("reread", due[1].action);
    // Asking again for the same time gives nothing, since take_due() removes what it hands out.
    EXPECT_TRUE(s.take_due(1).empty());
    // A late poll catches up: the actions at 3 and 5 are both overdue and come together, still in
    // time order.
    due = s.take_due(100);
    ASSERT_EQ(2u, due.size());
    EXPECT_EQ("resume", due[0].action);
    EXPECT_EQ("quit", due[1].action);
    EXPECT_TRUE(s.empty());
}

TEST(SlotReport, ExitStatusMeanings) {
    EXPECT_EQ("success", exit_status_meaning(0));
    EXPECT_EQ("a task failed", exit_status_meaning(195));
    EXPECT_EQ("aborted", exit_status_meaning(194));
    EXPECT_EQ("crashed by a signal", exit_status_meaning(193));
    // Statuses of 128 plus a signal number: 128 + 15 is 143 for SIGTERM, and 128 + 2 is 130 for
    // SIGINT below.
    EXPECT_EQ("ended on SIGTERM, not finished", exit_status_meaning(143));
    EXPECT_EQ("ended on SIGINT, not finished", exit_status_meaning(130));
    // Low bytes of error codes.
    EXPECT_EQ(std::string("error -108 (") + korvierror(ERR_FOPEN) + ")", exit_status_meaning(148));
    // An exit status keeps only the low eight bits, so a negative code shows up as 256 plus the
    // code: 256 - 112 = 144, and 256 - 147 = 109 on the next line.
    EXPECT_EQ(std::string("error -112 (") + korvierror(ERR_XML_PARSE) + ")", exit_status_meaning(144));
    EXPECT_EQ(std::string("error -147 (") + korvierror(ERR_FORK) + ")", exit_status_meaning(109));
    // Values that are no code of the table.
    EXPECT_EQ("no error code has this low byte", exit_status_meaning(1));
    EXPECT_EQ("no error code has this low byte", exit_status_meaning(3));
    // 255 would stand for -1 and 3 for -253; the lookup must say that it found nothing instead of
    // naming a near code.
    EXPECT_EQ("no error code has this low byte", exit_status_meaning(255));

    // A wait status carries the exit code in its second byte, hence the shift by 8.
    EXPECT_EQ("exit status 195: a task failed", wait_status_text(195 << 8));
    EXPECT_EQ(0, slot_exit_status(0));
    EXPECT_EQ(195, slot_exit_status(195 << 8));
    // A real child supplies the wait status of a death by signal, so the test need not build its
    // bits by hand.
    pid_t pid = fork();
    if (pid == 0) {
        // The child inherits signal handlers over fork(). With the default action restored, the
        // signal itself ends it and no handler can turn that into an ordinary exit.
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
        // Reached only if the signal did not kill the child. _exit() keeps it from running the
        // test program's exit handlers, and status 0 then fails the checks below.
        _exit(0);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    // Follows the shell's convention: 128 + 11 = 139.
    EXPECT_EQ(128 + SIGSEGV, slot_exit_status(ws));
    EXPECT_EQ(0u, wait_status_text(ws).find("killed by signal 11 ("));
}

TEST(SlotReport, LeftoversOfTheApplication) {
    TEMP_DIR slot;
    // An empty slot gives one line saying so, not an empty list.
    EXPECT_EQ(std::vector<std::string>{"nothing for the client"},
              describe_leftovers(scan_slot_leftovers(slot.path)));

    slot.write("korvi_finish_called", "");
    // The first line is the delay in seconds, the second the reason.
    slot.write("korvi_temporary_exit", "600\nWaiting to acquire lock\n");
    slot.write("trickle_up.xml", "<variety>science</variety>\nhello");
    slot.write("korvi_ufr_result.dat", "");
    slot.write("korvi_ufr_a.log", "");
    slot.write("korvi_ufs_result.dat", "<status>0</status>\n");  // the client's, not a request
    SLOT_LEFTOVERS l = scan_slot_leftovers(slot.path);
    EXPECT_TRUE(l.finish_called);
    EXPECT_TRUE(l.temporary_exit);
    EXPECT_EQ("600", l.temporary_delay);
    EXPECT_EQ("Waiting to acquire lock", l.temporary_reason);
    EXPECT_TRUE(l.trickle_up);
    EXPECT_EQ("science", l.trickle_variety);
    // The size is that of the whole file: 27 bytes for the variety line with its newline, plus 5
    // for "hello".
    EXPECT_DOUBLE_EQ(32, l.trickle_size);
    // The prefix is stripped and the names are in alphabetical order, although result.dat was
    // written first.
    EXPECT_EQ((std::vector<std::string>{"a.log", "result.dat"}), l.upload_requests);
    std::vector<std::string> lines = describe_leftovers(l);
    // One line each for the finish marker, the temporary exit and the trickle, then one for each
    // of the two upload requests.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("korvi_temporary_exit: retry in 600 s, reason: Waiting to acquire lock", lines[1]);
    EXPECT_EQ("upload request: a.log", lines[3]);

    // A marker with only the delay line.
    slot.write("korvi_temporary_exit", "300\n");
    l = scan_slot_leftovers(slot.path);
    EXPECT_EQ("300", l.temporary_delay);
    EXPECT_EQ("", l.temporary_reason);
}

// The five lines asked for are a maximum. In the third case the text has six, so "1" drops out,
// while the blank line counts as a line of its own.
TEST(SlotReport, TailOfTheApplicationsLog) {
    using LINES = std::vector<std::string>;
    const std::string big(200 * 1024, 'x');  // a long log: only its end counts
    const struct {
        std::string text;
        LINES tail;
    } cases[] = {
        {"", {}},
        {"one\ntwo\n", {"one", "two"}},
        {"1\n2\n3\n\n4\nlast without its end", {"2", "3", "", "4", "last without its end"}},
        {big + "\n" + big + "\na\nb\nc\nd\ne\n", {"a", "b", "c", "d", "e"}},
        {"first\n" + big + "\nlast\n", {"last"}},  // never a line cut short
    };
    for (const auto& c : cases) {
        TEMP_DIR slot;
        // A slot without stderr.txt gives the same empty result as an empty log, so callers need
        // no check for the file.
        EXPECT_EQ(LINES{}, stderr_tail(slot.path, 5));  // no log yet
        slot.write("stderr.txt", c.text);
        EXPECT_EQ(c.tail, stderr_tail(slot.path, 5)) << c.text.substr(0, 40);
    }
}

TEST(SlotDisplay, ProgressAndLineWidth) {
    EXPECT_EQ("[#####.....]  50.0%", format_progress(0.5, 10));
    // -1 is also the default in APP_STATUS_REPORT, so a message without a fraction shows as
    // unknown and not as 0%.
    EXPECT_EQ("[..........]  --.-%", format_progress(-1, 10));
    // Fractions above 1 are clamped, so the bar cannot outgrow its width.
    EXPECT_EQ("[##########] 100.0%", format_progress(1.7, 10));
    EXPECT_EQ("[...]   0.0%", format_progress(0, 3));
    EXPECT_EQ("0:00", format_duration(-5));
    // Seconds are cut off, not rounded: 65.9 is 1:05. The hours field appears only when needed, as
    // for 7201 below.
    EXPECT_EQ("1:05", format_duration(65.9));
    EXPECT_EQ("2:00:01", format_duration(7201));

    SLOT_VIEW v;
    v.fraction_done = 0.25;
    v.cpu_time = 61;
    v.checkpoint_cpu_time = 30;
    v.elapsed = 75;
    std::string line = format_status_line(v, 100);
    EXPECT_NE(std::string::npos, line.find(" 25.0%  cpu 1:01  ckpt 0:30  elapsed 1:15  running"));
    EXPECT_LE(line.size(), 100u);
    v.suspended = true;
    EXPECT_NE(std::string::npos, format_status_line(v, 100).find("suspended"));
    // The text without the bar already takes 52 characters when suspended, so widths 20 and 40
    // show that the line is cut to fit and not just its bar shortened.
    for (int width : {20, 40, 60}) EXPECT_LE(format_status_line(v, width).size(), (size_t)width);
}

TEST(SlotTrace, RowsForEveryMessage) {
    EXPECT_EQ("plain", csv_field("plain"));
    EXPECT_EQ("\"a,b\"", csv_field("a,b"));
    EXPECT_EQ("\"say \"\"hi\"\"\"", csv_field("say \"hi\""));

    TEMP_DIR dir;
    {
        SLOT_TRACE t;
        // Recording before open() is allowed and does nothing; no row with time 0 appears in the
        // expected file.
        t.record(0, "app_status", "ignored while closed");
        ASSERT_EQ(0, t.open(dir.file("trace.csv")));
        t.record(1.25, "app_status",
                 "<current_cpu_time>2.000000e+00</current_cpu_time>\n"
                 "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
                 "<fraction_done>5.000000e-01</fraction_done>\n");
        // Two kinds of absence: without a checkpoint element the column reads 0.000000, but
        // without a fraction it stays empty, since 0 would be a real value.
        t.record(2, "app_status", "<current_cpu_time>3</current_cpu_time>\n");
        t.record(2.5, "trickle_up", "<have_new_trickle_up/>\n");
        t.record(3, "control_request", "<suspend/>");
    }
    // Newlines inside a message are dropped so that each message stays on one row. Channels other
    // than app_status leave the three number columns empty.
    EXPECT_EQ(
        "time,channel,current_cpu_time,checkpoint_cpu_time,fraction_done,message\n"
        "1.250,app_status,2.000000,1.000000,0.500000,<current_cpu_time>2.000000e+00</current_cpu_time>"
        "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time><fraction_done>5.000000e-01</fraction_done>\n"
        "2.000,app_status,3.000000,0.000000,,<current_cpu_time>3</current_cpu_time>\n"
        "2.500,trickle_up,,,,<have_new_trickle_up/>\n"
        "3.000,control_request,,,,<suspend/>\n",
        read_all(dir.file("trace.csv")));
    SLOT_TRACE bad;
    // open() does not create missing directories; it reports the failure as a code.
    EXPECT_EQ(ERR_FOPEN, bad.open(dir.file("no/such/dir/trace.csv")));
}

TEST(SlotDir, MadeAndFilledFromAJobDirectory) {
    TEMP_DIR base;
    std::string from = base.file("job");
    ASSERT_EQ(0, mkdir(from.c_str(), 0755));
    ASSERT_EQ(0, mkdir((from + "/sub").c_str(), 0755));
    std::ofstream(from + "/job.xml") << "<job_desc/>\n";
    std::ofstream(from + "/sub/data.txt") << "data";
    // The execute bits matter: a file newly made by ordinary output has none, so 0750 in the slot
    // shows that the mode was copied.
    ASSERT_EQ(0, chmod((from + "/job.xml").c_str(), 0750));
    ASSERT_EQ(0, symlink("sub/data.txt", (from + "/link").c_str()));

    // Neither a nor a/b exists yet, so the parents must be created too.
    std::string slot = base.file("a/b/slot");
    std::string error;
    ASSERT_TRUE(prepare_slot_dir(slot, from, error)) << error;
    EXPECT_EQ("<job_desc/>\n", read_all(slot + "/job.xml"));
    EXPECT_EQ("data", read_all(slot + "/sub/data.txt"));
    struct stat sb;
    ASSERT_EQ(0, stat((slot + "/job.xml").c_str(), &sb));
    EXPECT_EQ(0750u, sb.st_mode & 0777);
    // readlink() adds no terminator; the zeroed buffer and the size less one provide it.
    char target[256] = {};
    ASSERT_GT(readlink((slot + "/link").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ("sub/data.txt", target);

    // Again over the filled slot: files are replaced, links in the way are not written through.
    ASSERT_EQ(0, unlink((slot + "/job.xml").c_str()));
    // The link dangles on purpose: a copy that opened job.xml for writing would follow it and
    // create `outside`.
    ASSERT_EQ(0, symlink(base.file("outside").c_str(), (slot + "/job.xml").c_str()));
    ASSERT_TRUE(prepare_slot_dir(slot, from, error)) << error;
    EXPECT_FALSE(korvi_file_or_symlink_exists(base.file("outside").c_str()));
    EXPECT_EQ("<job_desc/>\n", read_all(slot + "/job.xml"));

    // An empty slot path asks for a new temporary directory, whose path is written back into the
    // argument.
    std::string fresh;
    ASSERT_TRUE(prepare_slot_dir(fresh, "", error)) << error;
    EXPECT_TRUE(is_dir(fresh.c_str()));
    EXPECT_NE(std::string::npos, fresh.find("korvi-slot."));
    // No source was given, so the directory is empty and rmdir() is enough to remove it.
    rmdir(fresh.c_str());

    EXPECT_FALSE(prepare_slot_dir(slot, base.file("missing"), error));
    EXPECT_NE(std::string::npos, error.find("missing"));
    // job.xml is a regular file here, so no directory can be made beneath it.
    std::string under_file = base.file("a/b/slot/job.xml/x");
    EXPECT_FALSE(prepare_slot_dir(under_file, "", error));
}

}  // namespace
