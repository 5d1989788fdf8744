// korvi-slot as a whole, driving the probe application: scripted control, the trace, the
// init data it writes, both forms of the shared area, client loss, exit-status meanings, the
// summary, and the terminal (through a pseudo-terminal).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/slot/channels.h"
#include "lib/os/file_system.h"
#include "korvi/init_data.h"
#include "lib/base/time_utils.h"
#include "tests/support/tool_runner.h"
#include "tests/support/test_files.h"

using namespace korvi;

namespace {

const std::string PROBE = std::string(KORVI_TEST_HELPERS_DIR) + "/slot_probe_app";

// korvi-slot OPTIONS -- probe PROBE_ARGS, in the slot `slot`.
TOOL_RESULT run_slot(const std::string& slot, std::vector<std::string> options,
                     const std::vector<std::string>& probe_args) {
    return run_slot_tool(slot, options, PROBE, probe_args, 90);
}

// The probe is told to run for 60 s, so an end near 5 s can only come from the scripted quit. The
// same run is checked from three sides: the probe's own log, what korvi-slot prints, and the
// trace.
TEST(KorviSlot, ScriptedSuspendResumeQuitWithTrace) {
    TEMP_DIR dir;
    std::string slot = dir.file("slot"), trace = dir.file("trace.csv");
    TOOL_RESULT r = run_slot(slot,
                             {"--at", "1.5:suspend", "--at", "3.5:resume", "--at", "5:quit",
                              "--trace", trace},
                             {"--seconds", "60"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // What the runtime in the application made of it (the quit ends it at once).
    std::string log = read_all(slot + "/probe_log.txt");
    size_t s = log.find("status suspended=1"), re = log.find("status suspended=0");
    // Both positions must be real before they are compared: npos is the largest size_t, so a
    // missing resume line would still satisfy s < re.
    ASSERT_NE(std::string::npos, s) << log;
    ASSERT_NE(std::string::npos, re) << log;
    EXPECT_LT(s, re);
    EXPECT_TRUE(contains(r.out, "sent <suspend/>")) << r.out;
    EXPECT_TRUE(contains(r.out, "slot_probe_app ended after 0:05: exit status 0: success")) << r.out;
    EXPECT_TRUE(contains(r.out, "left in the slot: nothing for the client")) << r.out;

    // The trace: header, rows in time order, the three control rows in order, status reports
    // before and after the suspension but none during it, CPU time rising only outside it.
    std::istringstream in(read_all(trace));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ("time,channel,current_cpu_time,checkpoint_cpu_time,fraction_done,message", line);
    // -1 means "not seen yet". It lets the first row pass the order check, and the asserts after
    // the loop use it to tell a missing suspend or resume row.
    double last_time = -1, suspend_at = -1, resume_at = -1;
    std::vector<std::string> controls;
    std::vector<std::pair<double, double>> reports;  // time, cpu
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string field;
        // Splits off only the first five columns, so commas in the message do no harm here. A
        // control row such as 1.5,control_request,,,,<suspend/> still yields five fields, the last
        // three of them empty.
        for (int i = 0; i < 5 && std::getline(ls, field, ','); i++) f.push_back(field);
        ASSERT_EQ(5u, f.size()) << line;
        double t = atof(f[0].c_str());
        EXPECT_GE(t, last_time) << line;
        last_time = t;
        if (f[1] == "control_request") {
            // The message is whatever follows the last comma, which holds as long as control
            // messages contain no comma themselves.
            controls.push_back(line.substr(line.rfind(',') + 1));
            if (controls.back() == "<suspend/>") suspend_at = t;
            if (controls.back() == "<resume/>") resume_at = t;
        } else if (f[1] == "app_status") {
            reports.push_back({t, atof(f[2].c_str())});
            EXPECT_FALSE(f[4].empty()) << line;
        }
    }
    EXPECT_EQ((std::vector<std::string>{"<suspend/>", "<resume/>", "<quit/>"}), controls);
    ASSERT_GE(suspend_at, 0);
    ASSERT_GT(resume_at, suspend_at);
    int before = 0, after = 0;
    double cpu_before = 0;
    for (const auto& rep : reports) {
        // A report up to 0.3 s after the suspend row still counts as "before", since the
        // application needs a moment to act on the message. With rows at 1.5 and 3.5, reports are
        // forbidden after 1.8 and before 3.5.
        EXPECT_FALSE(rep.first > suspend_at + 0.3 && rep.first < resume_at) << rep.first;
        if (rep.first <= suspend_at + 0.3) {
            before++;
            // Rows come in time order, so this ends up as the CPU time of the last report before
            // the suspension. Every report after the resume must exceed it.
            cpu_before = rep.second;
        }
        if (rep.first >= resume_at) {
            after++;
            EXPECT_GT(rep.second, cpu_before);
        }
    }
    // Without these two counts the loop above would pass on a trace that holds no status reports
    // at all.
    EXPECT_GE(before, 1);
    EXPECT_GE(after, 1);
    // The area is gone with the run.
    EXPECT_FALSE(korvi_file_or_symlink_exists((slot + "/korvi_mmap_file").c_str()));
}

// Each case gives korvi-slot's options, the probe's arguments, the status korvi-slot must end with
// and texts it must print. The program's status is passed through; a death by signal becomes 128
// plus the signal, so 137 for SIGKILL. Negative error codes survive only as their low byte: -108
// arrives as 256 - 108 = 148.
TEST(KorviSlot, ExitStatusesAndWhatTheApplicationLeft) {
    struct CASE {
        std::vector<std::string> options, probe_args;
        int status;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, {"--seconds", "0.3"}, 0,
         {"exit status 0: success", "left in the slot: korvi_finish_called: the application finished"}},
        {{}, {"--seconds", "0.3", "--exit", "195"}, 195, {"exit status 195: a task failed"}},
        {{"--at", "1:abort"}, {"--seconds", "60"}, 194, {"exit status 194: aborted"}},
        {{}, {"--seconds", "0.3", "--crash"}, 193, {"exit status 193: crashed by a signal"}},
        {{}, {"--seconds", "0.3", "--exit", "148"}, 148, {"exit status 148: error -108 ("}},
        {{}, {"--seconds", "0.3", "--exit", "3"}, 3, {"exit status 3: no error code has this low byte"}},
        {{}, {"--seconds", "0.3", "--kill-self"}, 128 + SIGKILL, {"killed by signal 9 ("}},
        {{}, {"--seconds", "0.3", "--temporary-exit", "600", "Waiting to acquire lock"}, 0,
         {"korvi_temporary_exit: retry in 600 s, reason: Waiting to acquire lock"}},
        {{}, {"--seconds", "1.5", "--trickle", "science", "--upload", "result.dat"}, 0,
         {"notice from the application: <have_new_trickle_up/> <have_new_upload_file/>",
          "trickle_up.xml: 36 bytes, variety \"science\"", "upload request: result.dat"}},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case keeps the files one probe leaves behind out of the next
        // case's summary.
        TEMP_DIR dir;
        TOOL_RESULT r = run_slot(dir.file("slot"), c.options, c.probe_args);
        // back() needs at least one probe argument, so a new case must not leave that list empty.
        EXPECT_EQ(c.status, r.status) << c.probe_args.back() << "\n" << r.out << r.err;
        for (const auto& e : c.expected) EXPECT_TRUE(contains(r.out, e)) << e << "\n" << r.out;
    }
}

// Fills the file system of `dir` to the last byte.
void fill_disk(const std::string& dir) {
    // Large blocks use up most of the space quickly; single bytes then take the remainder that is
    // too small for a whole block.
    for (size_t block : {size_t(65536), size_t(1)}) {
        FILE* f = fopen((dir + "/filler" + std::to_string(block)).c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Unbuffered, so that a write that finds no space fails in fwrite itself. With a buffer
        // fwrite could report success, and the error would show only at a later flush.
        setvbuf(f, nullptr, _IONBF, 0);
        const std::string data(block, 'x');
        while (fwrite(data.data(), 1, block, f) == block) {
        }
        fclose(f);
    }
}

// On a full disk korvi-slot neither dies of SIGBUS in the shared file's first page nor starts
// the program on a short init_data.xml: one line, status 125, no program run.
TEST(KorviSlot, FullDiskIsReportedNotCrashedInto) {
    const struct {
        const char* name;
        // Given back by deleting a file of this size once the disk is full. 4096 is one page and
        // 8192 two, which is enough for the shared area but leaves nothing for init_data.xml.
        size_t room;  // bytes freed after filling
        const char* said;
    } cases[] = {
        {"no room for the shared area", 0, "can't create the shared area (korvi_mmap_file)"},
        {"one free page", 4096, "can't create the shared area (korvi_mmap_file)"},
        {"room for the shared area only", 8192, "/init_data.xml: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEMP_DIR dir;
        // A small tmpfs over the temporary directory can be filled at once without touching the
        // real disk. Mounting needs privileges, and the skip leaves the whole test, not just this
        // case.
        if (mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=256k") != 0) {
            GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << strerror(errno)
                         << "); run as root to test a full disk";
        }
        // Made while there is still space, so that the failure comes from the files korvi-slot
        // writes and not from creating the directory.
        ASSERT_EQ(mkdir(dir.file("slot").c_str(), 0755), 0);
        // Must be written before fill_disk and removed after it: the order is what leaves exactly
        // this much room.
        dir.write("room", std::string(c.room, 'r'));
        fill_disk(dir.path);
        unlink(dir.file("room").c_str());
        TOOL_RESULT r = run_slot(dir.file("slot"), {}, {"--seconds", "0.3"});
        // Has to be looked up before the unmount, which takes the slot directory out of sight. The
        // result is kept for the check below.
        const bool init_data_left = access(dir.file("slot/init_data.xml").c_str(), F_OK) == 0;
        // MNT_DETACH takes the mount out of the tree at once, even if something still holds a file
        // open on it, so the temporary directory can be removed afterwards.
        umount2(dir.path.c_str(), MNT_DETACH);
        EXPECT_EQ(r.status, 125) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
        EXPECT_TRUE(contains(r.err, "No space left on device")) << r.err;
        // One newline means one line of error output, with no follow-up messages.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(init_data_left);
        EXPECT_FALSE(contains(r.out, "exit status")) << r.out;  // the program never ran
    }
}

TEST(KorviSlot, InitDataCarriesTheOptions) {
    TEMP_DIR dir;
    std::string slot = dir.file("slot");
    TOOL_RESULT r = run_slot(slot,
                             {"--project-dir", "/projects/demo", "--checkpoint-period", "60",
                              "--wu-cpu-time", "5", "--fraction-range", "0.5", "1", "--ncpus", "2",
                              "--gpu-type", "NVIDIA", "--gpu-device-num", "1",
                              "--gpu-opencl-dev-index", "0"},
                             {"--seconds", "0.3"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    FILE* f = fopen((slot + "/init_data.xml").c_str(), "r");
    ASSERT_TRUE(f);
    APP_INIT_DATA aid;
    // Reads the values back through the parser instead of comparing text, so the test does not
    // depend on the layout of the file.
    ASSERT_EQ(0, parse_init_data_file(f, aid));
    fclose(f);
    EXPECT_STREQ("/projects/demo", aid.project_dir);
    EXPECT_DOUBLE_EQ(60, aid.checkpoint_period);
    EXPECT_DOUBLE_EQ(5, aid.wu_cpu_time);
    EXPECT_DOUBLE_EQ(0.5, aid.fraction_done_start);
    EXPECT_DOUBLE_EQ(1, aid.fraction_done_end);
    EXPECT_DOUBLE_EQ(2, aid.ncpus);
    EXPECT_STREQ("NVIDIA", aid.gpu_type);
    EXPECT_EQ(1, aid.gpu_device_num);
    EXPECT_EQ(0, aid.gpu_opencl_dev_index);
    // The key that goes with the default, memory-mapped area; the --sysv run in the next test must
    // get a different one.
    EXPECT_EQ(-1, aid.shm_key);
    EXPECT_GT(aid.client_pid, 0);  // korvi-slot itself, gone by now
    // Signal 0 sends nothing and only asks whether the process exists, so a nonzero result means
    // that it has ended.
    EXPECT_NE(0, kill(aid.client_pid, 0));
    // The probe maps its own fraction into the range; the last report says 100%.
    EXPECT_TRUE(contains(r.out, "fraction done 100.0%, cpu 5.")) << r.out;
}

TEST(KorviSlot, SystemVAreaAndAnInitDataFileAsGiven) {
    TEMP_DIR dir;
    std::string slot = dir.file("slot");
    TOOL_RESULT r = run_slot(slot, {"--sysv"}, {"--seconds", "0.3"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    std::string log = read_all(slot + "/probe_log.txt");
    int key = 0;
    // sscanf matches from the start of the text, so the init line has to be the first one in the
    // probe's log.
    ASSERT_EQ(1, sscanf(log.c_str(), "init shm_key=%d", &key)) << log;
    EXPECT_NE(-1, key);
    EXPECT_TRUE(contains(r.out, "System V key")) << r.out;
    // A System V segment outlives the processes that used it, so it is gone only if it was removed
    // explicitly.
    EXPECT_EQ(-1, shmem_size(key));  // removed at the end

    std::string given = dir.file("given.xml");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before korvi-slot reads it.
    std::ofstream(given) << "<app_init_data>\n<app_name>given</app_name>\n<shm_key>-1</shm_key>\n"
                            "<checkpoint_period>42</checkpoint_period>\n</app_init_data>\n";
    r = run_slot(slot, {"--init-data", given}, {"--seconds", "0.3"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // A given file must reach the slot byte for byte; the probe's log then shows that the runtime
    // used its value of 42.
    EXPECT_EQ(read_all(given), read_all(slot + "/init_data.xml"));
    EXPECT_TRUE(contains(read_all(slot + "/probe_log.txt"), "checkpoint_period=42 "));

    // Without a shm_key element the key counts as 0, which korvi-slot refuses with its own status
    // 125.
    std::ofstream(given) << "<app_init_data>\n<app_name>no key</app_name>\n</app_init_data>\n";
    r = run_slot(slot, {"--init-data", given}, {"--seconds", "0.3"});
    EXPECT_EQ(125, r.status);
    EXPECT_TRUE(contains(r.err, "shm_key 0")) << r.err;
}

TEST(KorviSlot, SlotFromAJobDirectoryAndStaleMarkers) {
    TEMP_DIR dir;
    std::string from = dir.file("job"), slot = dir.file("slot");
    ASSERT_EQ(0, mkdir(from.c_str(), 0755));
    std::ofstream(from + "/input.txt") << "input";
    ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
    // A marker left by an earlier run. Were it not removed first, the check for
    // korvi_finish_called at the end could pass on this old file.
    std::ofstream(slot + "/korvi_finish_called") << "";
    TOOL_RESULT r = run_slot(slot, {"--from", from, "--status-interval", "0.5"}, {"--seconds", "1.5"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("input", read_all(slot + "/input.txt"));
    EXPECT_TRUE(contains(r.out, "removed korvi_finish_called of an earlier run")) << r.out;
    EXPECT_TRUE(contains(r.out, "left in the slot: korvi_finish_called")) << r.out;
    // Without a terminal: status lines now and then.
    EXPECT_TRUE(contains(r.out, "%  cpu ")) << r.out;
    EXPECT_TRUE(contains(r.out, "  running")) << r.out;
}

// 125 stands for a refusal by korvi-slot itself, 126 for a program that exists but can't be
// executed (here a directory) and 127 for one that is not found. --init-data excludes --sysv and
// the GPU options because the given file is used unchanged. For -xy only the first letter is
// reported, hence the space after "-x" in the expected text.
TEST(KorviSlot, RefusesBadUseWithItsOwnStatuses) {
    TEMP_DIR dir;
    struct CASE {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"--at", "soon:quit", PROBE}, 125, "bad time"},
        {{"--at", "1:pause", PROBE}, 125, "unknown action"},
        {{"--fraction-range", "0.8", "0.2", PROBE}, 125, "--fraction-range"},
        {{"--checkpoint-period", "-5", PROBE}, 125, "--checkpoint-period"},
        {{"--gpu-device-num", "-2", PROBE}, 125, "--gpu-device-num"},
        {{"--gpu-opencl-dev-index", "1.5", PROBE}, 125, "--gpu-opencl-dev-index"},
        {{"--gpu-type", std::string(64, 'x'), PROBE}, 125, "--gpu-type"},
        {{"--gpu-type", "a&b", PROBE}, 125, "--gpu-type"},
        {{"--init-data", "x.xml", "--gpu-device-num", "0", PROBE}, 125, "--init-data"},
        {{"--bogus", PROBE}, 125, "unknown option --bogus"},
        {{"-xy", PROBE}, 125, "unknown option -x "},
        {{"--slot", dir.path}, 125, "usage"},
        {{"--init-data", "x.xml", "--sysv", PROBE}, 125, "--init-data"},
        {{"--slot", dir.file("s"), "--", dir.file("no_such_program")}, 127, "can't run"},
        {{"--slot", dir.file("s"), "--", dir.path}, 126, "can't run"},
        {{"--from", dir.file("missing"), PROBE}, 125, "not a directory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {SLOT_TOOL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        TOOL_RESULT r = run_tool(argv);
        EXPECT_EQ(c.status, r.status) << c.message << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.message << "\n" << r.err;
    }
}

// ---- the terminal --------------------------------------------------------------------------

bool wait_until_file_has(const std::string& path, const std::string& text, double timeout = 10) {
    // Looks every 50 ms and gives up after `timeout` seconds. Text that is already in the file
    // counts at once, so wait for something only the awaited step can write.
    double end = dtime() + timeout;
    while (dtime() < end) {
        if (contains(read_all(path), text)) return true;
        korvi_sleep(0.05);
    }
    return false;
}

// korvi-slot on a pseudo-terminal. The test keeps the terminal's own end open, so that it
// can look at the mode korvi-slot leaves behind.
struct PTY_RUN {
    int master = -1, slave = -1;
    // Positive only while there is a child to reap. finish() sets it back to -1, so that the
    // destructor never signals a process id that is no longer ours.
    pid_t pid = -1;
    // Everything read so far; it is never cleared. wait_for() searches it from the beginning, so a
    // text that appeared earlier matches immediately.
    std::string out;
    tcflag_t initial_lflag = 0;  // the terminal's mode before korvi-slot started

    bool start(const std::vector<std::string>& argv) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr)) return false;
        // Read before the fork, so that no change made by korvi-slot can get into it.
        initial_lflag = lflag();
        pid = fork();
        if (pid == 0) {
            // A new session has no controlling terminal, and the next call makes the
            // pseudo-terminal that one. Without both steps a Ctrl-C written to the master would
            // not become a SIGINT for korvi-slot.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            close(master);
            // If the slave already is descriptor 0, 1 or 2, it is one of the standard streams now
            // and must stay open.
            if (slave > 2) close(slave);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only if execv fails. _exit skips the exit handlers and buffered output
            // inherited from the test process; finish() then returns 127.
            _exit(127);
        }
        return pid > 0;
    }
    // Reads what korvi-slot wrote until `needle` shows up or `timeout` passes.
    bool wait_for(const std::string& needle, double timeout) {
        double end = dtime() + timeout;
        // Polls in steps of at most 100 ms so that the deadline is noticed even when nothing
        // arrives. Since the test holds the slave open, the master does not report a hang-up when
        // korvi-slot ends.
        while (!contains(out, needle) && dtime() < end) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t n = read(master, buf, sizeof(buf));
                if (n > 0) out.append(buf, n);
            }
        }
        return contains(out, needle);
    }
    void key(char c) { ASSERT_EQ(1, write(master, &c, 1)); }
    // Returns the exit status, 128 plus the signal number if korvi-slot was killed, or -1 if it
    // had to be killed here after `timeout`.
    int finish(double timeout) {
        double end = dtime() + timeout;
        int ws = 0;
        while (dtime() < end) {
            // The needle is not expected in any output, so this simply reads for 0.1 s. Reading
            // has to go on while waiting: a full terminal buffer would block korvi-slot in a write
            // and it would never end.
            wait_for("\x01never", 0.1);
            if (waitpid(pid, &ws, WNOHANG) == pid) {
                pid = -1;
                // Collects what was written just before the end, so that checks on `out` see the
                // final summary.
                wait_for("\x01never", 0.2);
                return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            }
        }
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
        pid = -1;
        return -1;
    }
    tcflag_t lflag() const {
        // Asks through the slave, which stays open in the test, so the mode can still be read
        // after korvi-slot has ended.
        struct termios t;
        tcgetattr(slave, &t);
        return t.c_lflag;
    }
    ~PTY_RUN() {
        // A test that stopped half way: korvi-slot, asked to end as by a Ctrl-C, takes its
        // application with it.
        if (pid > 0) {
            kill(pid, SIGTERM);
            finish(20);
        }
        // Closed only after finish(), which still reads from the master.
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

TEST(KorviSlotTerminal, KeysSendControlAndTheModeIsRestored) {
    TEMP_DIR dir;
    std::string slot = dir.file("slot");
    PTY_RUN run;
    ASSERT_TRUE(run.start({SLOT_TOOL, "--slot", slot, "--", PROBE, "--seconds", "60", "--chatter"}));
    tcflag_t before = run.initial_lflag;
    // If the terminal did not start in line mode with echo, the later checks that both are
    // switched off and restored would prove nothing.
    ASSERT_TRUE(before & ICANON);
    ASSERT_TRUE(before & ECHO);
    ASSERT_TRUE(run.wait_for("keys: s suspend", 10)) << run.out;
    EXPECT_FALSE(run.lflag() & ICANON);  // raw while it runs
    EXPECT_FALSE(run.lflag() & ECHO);
    ASSERT_TRUE(run.wait_for("running", 10)) << run.out;  // the live line
    EXPECT_TRUE(run.wait_for("probe: ", 10)) << run.out;   // the application's output, passed on

    run.key('s');
    ASSERT_TRUE(run.wait_for("sent <suspend/>", 10)) << run.out;
    ASSERT_TRUE(run.wait_for("suspended", 10)) << run.out;
    // The messages above show only what korvi-slot did; the log shows that the application really
    // was suspended before the resume is sent.
    ASSERT_TRUE(wait_until_file_has(slot + "/probe_log.txt", "status suspended=1"));
    run.key('r');
    ASSERT_TRUE(run.wait_for("sent <resume/>", 10)) << run.out;
    run.key('q');
    EXPECT_EQ(0, run.finish(20)) << run.out;
    EXPECT_TRUE(contains(run.out, "exit status 0: success")) << run.out;
    EXPECT_FALSE(contains(run.out, "korvi_finish_called")) << run.out;  // quit, not finished
    // ISIG is compared as well because it decides whether Ctrl-C still raises a signal.
    EXPECT_EQ(before & (ICANON | ECHO | ISIG), run.lflag() & (ICANON | ECHO | ISIG));
}

TEST(KorviSlotTerminal, CtrlCQuitsAndRestoresTheMode) {
    TEMP_DIR dir;
    std::string slot = dir.file("slot");
    PTY_RUN run;
    ASSERT_TRUE(run.start({SLOT_TOOL, "--slot", slot, "--", PROBE, "--seconds", "60"}));
    tcflag_t before = run.initial_lflag;
    ASSERT_TRUE(run.wait_for("keys: s suspend", 10)) << run.out;
    run.key(3);  // the terminal turns it into SIGINT for korvi-slot, not for the application
    ASSERT_TRUE(run.wait_for("interrupted: asking the application to quit", 10)) << run.out;
    EXPECT_EQ(0, run.finish(20)) << run.out;
    EXPECT_TRUE(contains(run.out, "sent <quit/>")) << run.out;
    EXPECT_FALSE(contains(run.out, "korvi_finish_called")) << run.out;
    EXPECT_EQ(before & (ICANON | ECHO | ISIG), run.lflag() & (ICANON | ECHO | ISIG));

    // A second Ctrl-C kills an application that does not quit.
    PTY_RUN again;
    // sleep knows nothing of the quit message and would run for 60 s, so an end within the 20 s of
    // finish() must come from the second Ctrl-C.
    ASSERT_TRUE(again.start({SLOT_TOOL, "--slot", slot, "--", "/bin/sleep", "60"}));
    ASSERT_TRUE(again.wait_for("keys: s suspend", 10)) << again.out;
    again.key(3);
    // The first Ctrl-C must have been handled before the next is typed, because two pending
    // SIGINTs merge into one.
    ASSERT_TRUE(again.wait_for("interrupted:", 10)) << again.out;
    again.key(3);
    EXPECT_EQ(128 + SIGKILL, again.finish(20)) << again.out;
    // finish() returns 137 as well if korvi-slot itself dies of SIGKILL. This line, printed by
    // korvi-slot, shows that it was the application that was killed.
    EXPECT_TRUE(contains(again.out, "killed by signal 9")) << again.out;
    EXPECT_EQ(before & (ICANON | ECHO | ISIG), again.lflag() & (ICANON | ECHO | ISIG));
}

}  // namespace
