// Finding cgroup v2 in the texts /proc gives, and a cgroup's life below the test's own: a child
// started inside, frozen and thawed, its CPU time counted, its forks kept inside and all of it
// killed at once, the cgroup removed.
#include "lib/os/cgroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/job_slot.h"
#include "tests/support/test_client.h"
#include "tests/support/test_files.h"

using namespace korvi;

namespace {

TEST(Cgroup2MountPoint, FromMountinfo) {
    struct CASE {
        const char* name;
        const char* mountinfo;
        const char* expected;
    } cases[] = {
        {"hybrid layout",
         "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
         "42 36 0:38 / /sys/fs/cgroup/freezer rw,relatime - cgroup cgroup rw,freezer\n"
         "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup/unified"},
        {"unified, with optional fields",
         "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
         "/sys/fs/cgroup"},
        {"escaped blank", "30 23 0:26 / /mnt/my\\040cg rw - cgroup2 none rw\n", "/mnt/my cg"},
        {"v1 only", "42 36 0:38 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", ""},
        {"cut line", "46 36 0:42 / /sys/fs/cgroup/unified rw\n", ""},
        {"empty", "", ""},
    };
    for (const CASE& c : cases) EXPECT_EQ(cgroup2_mount_point(c.mountinfo), c.expected) << c.name;
}

TEST(Cgroup2Path, FromProcCgroup) {
    struct CASE {
        const char* text;
        const char* expected;
    } cases[] = {
        {"9:name=systemd:/\n4:memory:/x\n0::/\n", "/"},
        {"0::/user.slice/user-1000.slice/session-2.scope\n",
         "/user.slice/user-1000.slice/session-2.scope"},
        {"4:memory:/x\n1:cpu:/\n", ""},
        {"", ""},
    };
    for (const CASE& c : cases) EXPECT_EQ(cgroup2_path(c.text), c.expected) << c.text;
}

// Plain directories stand in for cgroups: rmdir removes either only when it is empty. Several
// siblings on each level make the walk's list grow while it is being read.
TEST(CgroupRemoveTree, RemovesDeepestFirstAndKeepsWhatIsPopulated) {
    TEMP_DIR t("korvi_cgtree");
    const std::string top = t.file("job");
    for (const char* d : {"a/x", "a/y", "a/z", "b", "c/q", "d", "e"}) {
        ASSERT_TRUE(t.write(std::string("job/") + d + "/.keep", ""));
        ASSERT_EQ(unlink(t.file(std::string("job/") + d + "/.keep").c_str()), 0);
    }
    ASSERT_TRUE(t.write("job/a/y/held", ""));  // stands for a process still inside
    EXPECT_FALSE(cgroup_remove_tree(top));
    EXPECT_EQ(entries(top), (std::set<std::string>{"a"}));
    EXPECT_EQ(entries(top + "/a"), (std::set<std::string>{"y"}));

    ASSERT_EQ(unlink(t.file("job/a/y/held").c_str()), 0);
    EXPECT_TRUE(cgroup_remove_tree(top));
    EXPECT_FALSE(t.exists("job"));
}

class CgroupLife : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        own_ = usable_own_cgroup(why);
        if (own_.empty()) GTEST_SKIP() << why;
        dir_ = own_ + "/korvi-test-" + std::to_string(getpid());
        ASSERT_EQ(cgroup_create(dir_), 0);
    }
    void TearDown() override {
        if (!dir_.empty()) cgroup_end_tree(dir_, 5);
    }
    // A child started inside dir_: it double-forks a helper in a session of its own (the
    // middle process exits), then burns CPU (`burn`) or waits until it is ended.
    int start_inside(bool burn) {
        int fd = cgroup_procs_fd(dir_);
        EXPECT_GE(fd, 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (write(fd, "0", 1) != 1) _exit(90);
            if (fork() == 0) {
                setsid();
                if (fork() == 0) {
                    for (;;) pause();
                }
                _exit(0);
            }
            for (volatile unsigned long i = 0; burn; i++) {
            }
            for (;;) pause();
        }
        close(fd);
        return pid;
    }
    std::string own_, dir_;
};

TEST_F(CgroupLife, HoldsEveryForkFreezesCountsAndKills) {
    const int child = start_inside(true);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_until([&] { return cgroup_processes(dir_).size() == 2; }, 5))
        << cgroup_processes(dir_).size();
    EXPECT_TRUE(cgroup_populated(dir_));

    ASSERT_EQ(cgroup_freeze(dir_, true), 0);
    EXPECT_TRUE(wait_until([&] { return proc_suspended(child); }, 5));
    const double frozen_cpu = cgroup_cpu_seconds(dir_);
    ASSERT_EQ(cgroup_freeze(dir_, false), 0);
    EXPECT_TRUE(wait_until([&] { return !proc_suspended(child); }, 5));
    EXPECT_TRUE(wait_until([&] { return cgroup_cpu_seconds(dir_) > frozen_cpu + 0.05; }, 10));

    ASSERT_EQ(cgroup_kill(dir_), 0);
    EXPECT_TRUE(cgroup_wait_empty(dir_, 5));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // What ended still counts.
    EXPECT_GE(cgroup_cpu_seconds(dir_), frozen_cpu);
    EXPECT_TRUE(cgroup_remove_tree(dir_));
    EXPECT_EQ(cgroup_cpu_seconds(dir_), -1);
    dir_.clear();
}

TEST_F(CgroupLife, GentleEndGivesTheRestItsTermAfterTheRoot) {
    // The root ends on SIGTERM; its double-forked helper ends on its own SIGTERM, which it
    // gets once the root is gone: long before the kill time.
    const int root = start_inside(false);
    ASSERT_GT(root, 0);
    ASSERT_TRUE(wait_until([&] { return cgroup_processes(dir_).size() == 2; }, 5));
    end_cgroups({{dir_, root}}, 1e18);
    EXPECT_FALSE(cgroup_populated(dir_));
    EXPECT_EQ(waitpid(root, nullptr, WNOHANG), -1);  // reaped
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace
