// Checked writes: a line lands whole or not at all, even when the disk fills mid-line, and the
// seam fails the Nth write and every later one.
#include "lib/os/checked_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/test_files.h"

using namespace korvi;

namespace {

off_t size_of(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

// The disk fills in the middle of a line: the part that fitted is taken back, so the next
// run's first line does not start glued to half of this one.
TEST(CheckedWrite, LineCutByAFullDiskIsTakenBack) {
    TEMP_DIR dir;
    if (mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << strerror(errno)
                     << "); run as root to test a full disk";
    }
    const std::string log = dir.file("stderr.txt");
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    const std::string first = "first line\n";
    EXPECT_EQ(write_line(fd, first.data(), first.size()), 0);
    // Fill all but part of a page, then write a line longer than what is left.
    const int filler = open(dir.file("filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'f');
    while (write(filler, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
    }
    close(filler);
    const std::string line = std::string(20000, 'x') + "\n";
    EXPECT_EQ(write_line(fd, line.data(), line.size()), ENOSPC);
    EXPECT_EQ(size_of(log), static_cast<off_t>(first.size()));
    close(fd);
    umount2(dir.path.c_str(), MNT_DETACH);
}

TEST(CheckedWrite, SeamFailsTheNthWriteAndEveryLaterOne) {
    TEMP_DIR dir;
    const std::string marker = dir.file("fault");
    const int fd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const struct {
        std::string spec;
        int errors[4];  // the result of writes 1 to 4
    } cases[] = {
        {"3@" + marker, {0, 0, ENOSPC, ENOSPC}},
        {"1:EIO@" + marker, {EIO, EIO, EIO, EIO}},
        {"", {0, 0, 0, 0}},
        {"junk", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        unlink(marker.c_str());
        arm_write_faults(c.spec.c_str());
        EXPECT_EQ(write_whole(fd, "a", 1), c.errors[0]);
        EXPECT_EQ(write_line(fd, "b\n", 2), c.errors[1]);
        EXPECT_EQ(write_whole(fd, "c", 1), c.errors[2]);
        EXPECT_EQ(write_line(fd, "d\n", 2), c.errors[3]);
        EXPECT_EQ(access(marker.c_str(), F_OK) == 0, c.errors[3] != 0);
    }
    arm_write_faults(nullptr);
    close(fd);
}

}  // namespace
