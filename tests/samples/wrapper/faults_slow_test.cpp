// The wrapper in hostile surroundings: a log it can't open, a slot it can't write, numbers out
// of range, the leftovers of a killed unpacking, and a write that fails at every step of its
// write paths. Nothing is lost: every failure is reported, the checkpoint is absent or one
// whole line, and a rerun with room again completes the job.
// The foreign-owner cases run the wrapper as "nobody" and the read-only and full-disk cases
// mount a tmpfs; both need root, and are skipped with a message where that is not permitted.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "tests/support/job_slot.h"

namespace {

const char* const SETPRIV = "/usr/bin/setpriv";

class FaultsTest : public ::testing::Test {
protected:
    void SetUp() override { make_subreaper(); }
    void TearDown() override {
        EXPECT_TRUE(live_descendants().empty()) << "processes of the job are left";
        if (mounted) umount2(slot.dir().c_str(), MNT_DETACH);
    }
    // The wrapper runs as nobody in a slot it may write (or not: `writable`).
    bool run_as_nobody(bool writable) {
        if (getuid() != 0 || access(SETPRIV, X_OK) != 0) return false;
        chmod(slot.dir().c_str(), writable ? 0777 : 0755);
        slot.program = SETPRIV;
        return true;
    }
    int run_nobody() {
        return slot.run_wrapper({"--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
                                 WRAPPER});
    }
    bool mount_tmpfs(const char* options) {
        if (mount("tmpfs", slot.dir().c_str(), "tmpfs", 0, options) != 0) return false;
        mounted = true;
        return true;
    }
    // Everything the wrapper said: its log in the slot and its own standard error.
    std::string said() const { return slot.get("stderr.txt") + read_all(slot.given_stderr()); }
    JOB_SLOT slot;
    bool mounted = false;
};

// fd 2 stays the standard error given: the task's warning goes there, not into the first file
// the task opens.
TEST_F(FaultsTest, LogThatCantBeOpenedKeepsTheGivenStandardError) {
    if (!run_as_nobody(true)) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    slot.put("job.xml",
             "<job_desc><task><application>" + task_child() +
                 "</application><command_line>echoerr warning pidfile out.txt</command_line>"
                 "</task></job_desc>");
    slot.put("stderr.txt", "");
    chmod(slot.path("stderr.txt").c_str(), 0600);  // root's: nobody can't open it
    EXPECT_EQ(run_nobody(), 0) << said();
    const std::string given = read_all(slot.given_stderr());
    EXPECT_NE(given.find(" wrapper: can't open stderr.txt ("), std::string::npos) << given;
    EXPECT_NE(given.find("\nwarning\n"), std::string::npos) << given;
    EXPECT_EQ(slot.get("out.txt").find("warning"), std::string::npos) << slot.get("out.txt");
    EXPECT_EQ(slot.get("stderr.txt"), "");
}

// Nothing could be run or recorded: the wrapper says so at once and fails.
TEST_F(FaultsTest, SlotThatCantBeWrittenFailsAtOnce) {
    struct CASE {
        const char* name;
        bool read_only;  // else another user's
        const char* why;
    } cases[] = {{"another user's", false, ": Permission denied\n"},
                 {"read-only", true, ": it is on a read-only file system\n"}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        JOB_SLOT s;
        if (c.read_only) {
            if (mount("tmpfs", s.dir().c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
                GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << strerror(errno)
                             << ")";
            }
        } else {
            if (getuid() != 0 || access(SETPRIV, X_OK) != 0) {
                GTEST_SKIP() << "needs root and setpriv to run as nobody";
            }
            s.put("job.xml", "<job_desc><task><application>/bin/true</application></task>"
                             "</job_desc>");
            chmod(s.dir().c_str(), 0755);
            s.program = SETPRIV;
        }
        const int status = c.read_only
                               ? s.run_wrapper()
                               : s.run_wrapper({"--reuid", "nobody", "--regid", "nogroup",
                                                "--clear-groups", WRAPPER});
        const std::string given = read_all(s.given_stderr());
        if (c.read_only) umount2(s.dir().c_str(), MNT_DETACH);
        EXPECT_EQ(status, 2) << given;
        EXPECT_NE(given.find(" wrapper: can't write the slot directory " + s.dir() + c.why),
                  std::string::npos)
            << given;
        EXPECT_EQ(std::count(given.begin(), given.end(), '\n'), 1) << given;
    }
}

TEST_F(FaultsTest, NegativeTimeLimitIsAJobFileFault) {
    slot.put("job.xml", "<job_desc><task><application>" + task_child() +
                            "</application><command_line>touch ran</command_line>"
                            "<time_limit>-1</time_limit></task></job_desc>");
    EXPECT_EQ(slot.run_wrapper(), 1) << said();
    EXPECT_FALSE(slot.exists("ran"));
    EXPECT_FALSE(slot.exists("korvi_finish_called"));
    EXPECT_NE(said().find("job.xml: task " + task_child() + ": time_limit -1 is not a number >= 0"),
              std::string::npos)
        << said();
}

// A start killed during the unpacking leaves a member's temporary file; the next start, which
// finds the archive still there, removes it (and leaves a live process's own alone).
TEST_F(FaultsTest, TemporaryMembersOfAKilledUnpackingAreRemoved) {
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string stale = ".korvi_zip_" + std::to_string(dead) + "_1_0";
    const std::string live = ".korvi_zip_" + std::to_string(getpid()) + "_1_0";
    ASSERT_EQ(mkdir(slot.path("sub").c_str(), 0755), 0);
    slot.put(stale, "half a member");
    slot.put("sub/" + stale, "half a member");
    slot.put(live, "in use");
    const std::string cmd = "cd '" + slot.dir() + "' && python3 -c \"import zipfile; "
                            "zipfile.ZipFile('in.zip', 'w').writestr('in.dat', 'data')\"";
    ASSERT_EQ(system(cmd.c_str()), 0);
    slot.put("job.xml", "<job_desc><unzip_input><zipfilename>in.zip</zipfilename></unzip_input>"
                        "<task><application>/bin/true</application></task></job_desc>");
    EXPECT_EQ(slot.run_wrapper(), 0) << said();
    EXPECT_FALSE(slot.exists(stale));
    EXPECT_FALSE(slot.exists("sub/" + stale));
    EXPECT_TRUE(slot.exists(live));
    EXPECT_EQ(slot.get("in.dat"), "data");
    EXPECT_NE(said().find(" wrapper: removed 2 file(s) left by an interrupted unpacking\n"),
              std::string::npos)
        << said();
}

// A log past the file-size limit takes no line (each write fails with EFBIG) while the slot's
// small files still can be written: every line of the wrapper, whichever part of it speaks,
// reaches the standard error it was given.
TEST_F(FaultsTest, LogThatTakesNoMoreLinesHandsEveryLineOn) {
    slot.put("stderr.txt", std::string(64 * 1024, 'x') + "\n");
    slot.put("job.xml", job(task("", "", "no_such_program")));
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const struct rlimit small = {32 * 1024, old.rlim_max};
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int status = slot.run_wrapper();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(status, 1);
    const std::string given = read_all(slot.given_stderr());
    for (const char* line : {" wrapper: can't write stderr.txt: File too large\n",
                             " wrapper: starting\n", " wrapper: processes ",
                             " application no_such_program missing\n"}) {
        EXPECT_NE(given.find(line), std::string::npos) << line << " not in:\n" << given;
    }
}

// The seam fails the wrapper's Nth write (checkpoint, initial file list, its log lines) and
// every later one, for N = 1, 2, ... until a run meets no fault, with ENOSPC and EIO in turn.
// After each: the failure was reported, the checkpoint is absent or one whole line, nothing
// temporary is left, and a rerun without faults completes the job, the task run at most twice.
TEST_F(FaultsTest, EveryWriteFailingInTurnLosesNothing) {
    const std::string faulty = std::string(KORVI_TEST_HELPERS_DIR) + "/wrapper_write_faults";
    const std::regex whole_line("[0-9]+ [0-9]+\\.[0-9]{6}\n");
    int n = 1;
    for (;; n++) {
        const std::string spec = std::to_string(n) + (n % 2 ? "" : ":EIO");
        SCOPED_TRACE("write " + spec);
        ASSERT_LT(n, 100) << "the write path never completes";
        JOB_SLOT s;
        s.program = faulty;
        s.put("job.xml", "<job_desc><stray/><zip_output><zipfilename>out.zip</zipfilename>"
                         "<filename>^out_</filename></zip_output>"
                         "<task><application>" + task_child() +
                             "</application><command_line>pidfile starts.log args out_0.txt"
                             "</command_line></task></job_desc>");
        const std::string marker = s.dir() + ".fault";
        unlink(marker.c_str());
        setenv("KORVI_FAIL_WRITE", (spec + "@" + marker).c_str(), 1);
        const int status = s.run_wrapper();
        unsetenv("KORVI_FAIL_WRITE");
        const bool faulted = access(marker.c_str(), F_OK) == 0;
        unlink(marker.c_str());
        const std::string said = s.get("stderr.txt") + read_all(s.given_stderr());
        EXPECT_TRUE(status == 0 || status == 1) << status << said;
        if (s.exists("wrapper_checkpoint.txt")) {
            EXPECT_TRUE(std::regex_match(s.get("wrapper_checkpoint.txt"), whole_line))
                << s.get("wrapper_checkpoint.txt");
        }
        EXPECT_FALSE(s.exists("wrapper_checkpoint.txt.temp"));
        EXPECT_FALSE(s.exists("initial_file_list_temp"));
        if (!faulted) {
            EXPECT_EQ(status, 0) << said;
            break;
        }
        EXPECT_NE(said.find("can't write"), std::string::npos) << said;
        // Room again: the rerun finishes what is left.
        s.program.clear();
        if (!s.exists("korvi_finish_called")) {
            EXPECT_EQ(s.run_wrapper(), 0) << s.get("stderr.txt");
            EXPECT_EQ(s.get("wrapper_checkpoint.txt").substr(0, 2), "1 ");
        }
        const std::string starts = s.get("starts.log");
        const long runs = std::count(starts.begin(), starts.end(), '\n');
        EXPECT_TRUE(runs == 1 || runs == 2) << runs;
        const std::string cmd = "cd '" + s.dir() + "' && python3 -c \"import zipfile; "
                                "assert zipfile.ZipFile('out.zip').namelist() == ['out_0.txt']\"";
        EXPECT_EQ(system(cmd.c_str()), 0) << said;
    }
    EXPECT_GT(n, 3) << "the seam met too few writes";
}

}  // namespace
