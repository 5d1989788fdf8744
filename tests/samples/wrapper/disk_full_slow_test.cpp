// The wrapper on a full disk: the slot is a small tmpfs that fills up, either before the job
// starts or while it runs. The wrapper ends with status 1 (its output archive, or the initial
// file list, can't be written), the checkpoint it wrote before stays whole (the new one goes
// through a temporary file that is never put in its place), and once there is room again a
// restart completes the job without running finished tasks again.
// Mounting needs root (or CAP_SYS_ADMIN); where it is not permitted the test is skipped.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/job_slot.h"

namespace {

std::string job_xml() {
    // The second task fills the disk on its first run only (the marker keeps a rerun from it).
    return "<job_desc>\n"
           "<zip_output><zipfilename>results.zip</zipfilename><filename>^out_</filename>"
           "</zip_output>\n"
           "<task><application>" + task_child() + "</application>"
           "<command_line>pidfile starts_0.log args out_0.txt first</command_line></task>\n"
           "<task><application>/bin/sh</application><command_line>-c \"test -e marker || "
           "{ touch marker; dd if=/dev/zero of=filler bs=64k status=none; }; exit 0\""
           "</command_line></task>\n"
           "</job_desc>\n";
}

// Fills the file system of dir up to the last byte.
void fill(const std::string& dir) {
    FILE* f = fopen((dir + "/filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    char block[65536] = {};
    while (fwrite(block, 1, sizeof(block), f) == sizeof(block)) {
    }
    fclose(f);
    // Whatever is left for a smaller write goes too.
    f = fopen((dir + "/filler2").c_str(), "w");
    if (f) {
        while (fputc('x', f) != EOF && fflush(f) == 0) {
        }
        fclose(f);
    }
}

class DiskFullTest : public ::testing::Test {
protected:
    void SetUp() override {
        make_subreaper();
        if (mount("tmpfs", slot.dir().c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
            GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << strerror(errno)
                         << "); run as root to test a full disk";
        }
        mounted = true;
    }
    void TearDown() override {
        EXPECT_TRUE(live_descendants().empty()) << "processes of the job are left";
        if (mounted) umount2(slot.dir().c_str(), MNT_DETACH);
    }
    std::string err() const { return slot.get("stderr.txt"); }
    JOB_SLOT slot;
    bool mounted = false;
};

TEST_F(DiskFullTest, FullWhileTheJobRunsKeepsTheEarlierCheckpoint) {
    slot.put("job.xml", job_xml());
    EXPECT_EQ(slot.run_wrapper(), 1) << err();
    // The checkpoint of the first task survives the failed write after the second.
    std::string checkpoint = slot.get("wrapper_checkpoint.txt");
    int n = -1;
    double cpu = -1;
    char end = 0;
    ASSERT_EQ(sscanf(checkpoint.c_str(), "%d %lf%c", &n, &cpu, &end), 3) << checkpoint;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(end, '\n');
    EXPECT_FALSE(slot.exists("wrapper_checkpoint.txt.temp"));
    EXPECT_FALSE(slot.exists("results.zip"));
    // The failed write was said, in the log or (that being full too) on the standard error
    // the wrapper was given.
    const std::string said = err() + read_all(slot.given_stderr());
    EXPECT_NE(said.find(" wrapper: can't write wrapper_checkpoint.txt: No space left on device;"
                        " trying again on the next pass\n"),
              std::string::npos)
        << said;

    // Room again: the restart runs only the second task and packs the output.
    unlink(slot.path("filler").c_str());
    EXPECT_EQ(slot.run_wrapper(), 0) << err();
    EXPECT_EQ(slot.get("wrapper_checkpoint.txt").substr(0, 2), "2 ");
    std::string starts = slot.get("starts_0.log");
    EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1);  // the first task ran once
    std::string cmd = "cd '" + slot.dir() + "' && python3 -c \"import zipfile; "
                      "z = zipfile.ZipFile('results.zip'); assert z.namelist() == ['out_0.txt'], "
                      "z.namelist()\"";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// The checkpoint after the first task can't be written; the second task makes room and waits
// until the wrapper has written it on a later pass, not only at the end.
TEST_F(DiskFullTest, RefusedCheckpointIsWrittenOnALaterPass) {
    slot.put("job.xml",
             "<job_desc>\n"
             "<task><application>/bin/sh</application><command_line>-c \"dd if=/dev/zero "
             "of=filler bs=64k status=none; exit 0\"</command_line></task>\n"
             "<task><application>/bin/sh</application><command_line>-c \"rm -f filler; "
             "for i in $(seq 600); do grep -q '^1 ' wrapper_checkpoint.txt 2>/dev/null && "
             "{ touch seen; break; }; sleep 0.1; done; exit 0\"</command_line></task>\n"
             "</job_desc>\n");
    EXPECT_EQ(slot.run_wrapper(), 0) << err();
    EXPECT_TRUE(slot.exists("seen"));
    const std::string said = err() + read_all(slot.given_stderr());
    EXPECT_NE(said.find(" wrapper: can't write wrapper_checkpoint.txt: No space left on device;"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(" wrapper: wrapper_checkpoint.txt written again\n"), std::string::npos)
        << said;
    EXPECT_EQ(slot.get("wrapper_checkpoint.txt").substr(0, 2), "2 ");
}

TEST_F(DiskFullTest, FullFromTheStartEndsWithStatusOne) {
    slot.put("job.xml", job_xml());
    slot.put("marker", "");  // the disk is full already: the second task need not fill it
    fill(slot.dir());
    EXPECT_EQ(slot.run_wrapper(), 1);
    EXPECT_FALSE(slot.exists("starts_0.log"));  // no task ran
    EXPECT_FALSE(slot.exists("wrapper_checkpoint.txt.temp"));
    EXPECT_FALSE(slot.exists("initial_file_list_temp"));

    unlink(slot.path("filler").c_str());
    unlink(slot.path("filler2").c_str());
    EXPECT_EQ(slot.run_wrapper(), 0) << err();
    EXPECT_EQ(slot.get("wrapper_checkpoint.txt").substr(0, 2), "2 ");
}

}  // namespace
