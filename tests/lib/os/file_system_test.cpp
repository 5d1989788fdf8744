#include "lib/os/file_system.h"

#include "korvi/error_codes.h"
#include "lib/base/time_utils.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace korvi;

namespace {

// A fresh directory per test, under the build tree (on disk, not tmpfs).
class FileSystem : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return tmp_.file(name); }
    void write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
        ASSERT_TRUE(tmp_.write(name, text, mode)) << name;
    }
    std::string read(const std::string& p) const {
        std::string s;
        EXPECT_EQ(read_file_string(p.c_str(), s), 0) << p;
        return s;
    }
    TEMP_DIR tmp_{"fs_test", KORVI_BINARY_DIR};
    const std::string dir_ = tmp_.path;
};

mode_t mode_of(const std::string& p) {
    struct stat sb;
    if (lstat(p.c_str(), &sb) != 0) return 0;
    return sb.st_mode & 07777;
}

// Runs fn in a forked child and returns its exit status (fn's result).
template <typename Fn>
int in_child(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn() & 0xff);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(FileSystem, FopenIsCloseOnExecAndMissingFileFailsAtOnce) {
    write("a", "x");
    for (const char* mode : {"r", "rb", "w", "a+"}) {
        FILE* f = korvi_fopen(path("a").c_str(), mode);
        ASSERT_NE(f, nullptr) << mode;
        EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) << mode;
        fclose(f);
    }
    const double t0 = dtime();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(korvi_fopen(path("missing").c_str(), "r"), nullptr);
    EXPECT_LT(dtime() - t0, 2.0);  // ten random pauses would take about five seconds
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(korvi_fopen(path("no/such/dir").c_str(), "w"), nullptr);
}

TEST_F(FileSystem, RenameWithinAndAcrossFileSystems) {
    write("a", "one");
    ASSERT_EQ(korvi_rename(path("a").c_str(), path("b").c_str()), 0);
    EXPECT_FALSE(korvi_file_exists(path("a").c_str()));
    EXPECT_EQ(read(path("b")), "one");

    struct stat shm, disk;
    if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &disk) != 0 || shm.st_dev == disk.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    TEMP_DIR shm_tmp("korvi_fs", "/dev/shm");
    const std::string& shm_dir = shm_tmp.path;
    // rename() cannot cross file systems, so these go through mv.
    write("c", "two");
    const std::string far = shm_dir + "/-moved";
    ASSERT_EQ(rename(path("c").c_str(), far.c_str()), -1);
    ASSERT_EQ(errno, EXDEV);
    ASSERT_EQ(korvi_rename(path("c").c_str(), far.c_str()), 0);
    EXPECT_FALSE(korvi_file_or_symlink_exists(path("c").c_str()));
    // Relative names beginning with "-" must not be taken for options of mv.
    const int rc = in_child([&] {
        if (chdir(shm_dir.c_str()) != 0) return 99;
        return korvi_rename("-moved", (dir_ + "/-back").c_str()) == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read(path("-back")), "two");
    EXPECT_FALSE(korvi_file_or_symlink_exists(far.c_str()));

    // Without an mv to run, a regular file is copied across and the original deleted.
    write("d", "three", 0750);
    const std::string far2 = shm_dir + "/d";
    EXPECT_EQ(in_child([&] {
                  setenv("PATH", "/nonexistent", 1);
                  return korvi_rename(path("d").c_str(), far2.c_str());
              }),
              0);
    EXPECT_FALSE(korvi_file_or_symlink_exists(path("d").c_str()));
    EXPECT_EQ(read(far2), "three");
    EXPECT_EQ(mode_of(far2), 0750u);
}

TEST_F(FileSystem, DeleteFileAndLinks) {
    EXPECT_EQ(korvi_delete_file(path("missing").c_str()), 0);
    write("a", "x");
    EXPECT_EQ(korvi_delete_file(path("a").c_str()), 0);
    EXPECT_FALSE(korvi_file_or_symlink_exists(path("a").c_str()));
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    EXPECT_EQ(korvi_delete_file(path("dangling").c_str()), 0);
    EXPECT_FALSE(korvi_file_or_symlink_exists(path("dangling").c_str()));
}

TEST_F(FileSystem, CopyKeepsModeAndContent) {
    std::string big(200000, 0);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    write("exe", big, 0755);
    ASSERT_EQ(korvi_copy(path("exe").c_str(), path("copy").c_str()), 0);
    EXPECT_EQ(read(path("copy")).size(), 0u + std::strlen(big.c_str()));  // text up to NUL
    char* buf = nullptr;
    ASSERT_EQ(read_file_malloc(path("copy").c_str(), buf), 0);
    EXPECT_EQ(std::memcmp(buf, big.data(), big.size()), 0);
    free(buf);
    EXPECT_EQ(mode_of(path("copy")), 0755u);

    EXPECT_EQ(korvi_copy(path("missing").c_str(), path("x").c_str()), ERR_FOPEN);
    EXPECT_EQ(korvi_copy(path("exe").c_str(), path("no/dir").c_str()), ERR_FOPEN);
    EXPECT_EQ(korvi_copy(path("exe").c_str(), "/dev/full"), ERR_FWRITE);
}

TEST_F(FileSystem, TruncateAndTouch) {
    write("a", "abcdef");
    double size = -1;
    EXPECT_EQ(korvi_truncate(path("a").c_str(), 3.9), 0);
    EXPECT_EQ(file_size(path("a").c_str(), size), 0);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(korvi_truncate(path("missing").c_str(), 0), ERR_TRUNCATE);
    // Sizes off_t can't hold are refused, not converted (undefined); the file keeps its size.
    for (double bad : {-1.0, 1e30, 9223372036854775808.0, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        EXPECT_EQ(korvi_truncate(path("a").c_str(), bad), ERR_TRUNCATE) << bad;
    }
    EXPECT_EQ(read(path("a")), "abc");

    EXPECT_EQ(korvi_touch_file(path("a").c_str()), 0);
    EXPECT_EQ(read(path("a")), "abc");
    EXPECT_EQ(korvi_touch_file(path("new").c_str()), 0);
    EXPECT_TRUE(is_file(path("new").c_str()));
    EXPECT_EQ(korvi_touch_file(path("no/dir").c_str()), -1);

    size = 42;
    EXPECT_EQ(file_size(path("missing").c_str(), size), ERR_NOT_FOUND);
    EXPECT_EQ(size, 42);
}

TEST_F(FileSystem, MkdirIgnoresUmaskAndMakeDirs) {
    const mode_t old = umask(077);
    EXPECT_EQ(korvi_mkdir(path("d").c_str()), 0);
    EXPECT_EQ(umask(old), 077u);  // restored
    EXPECT_EQ(mode_of(path("d")), 0771u);
    chmod(path("d").c_str(), 0700);
    EXPECT_EQ(korvi_mkdir(path("d").c_str()), 0);
    EXPECT_EQ(mode_of(path("d")), 0700u);  // existing directory left alone
    EXPECT_EQ(korvi_mkdir(path("no/such").c_str()), ERR_MKDIR);

    EXPECT_EQ(korvi_make_dirs(dir_.c_str(), "a/b/c.txt"), 0);
    EXPECT_TRUE(is_dir(path("a").c_str()));
    EXPECT_TRUE(is_dir(path("a/b").c_str()));
    EXPECT_FALSE(korvi_file_or_symlink_exists(path("a/b/c.txt").c_str()));
    EXPECT_EQ(korvi_make_dirs(dir_.c_str(), "plain"), 0);
    EXPECT_FALSE(korvi_file_or_symlink_exists(path("plain").c_str()));
    EXPECT_EQ(korvi_make_dirs(dir_.c_str(), std::string(1024, 'x').c_str()), ERR_BUFFER_OVERFLOW);
    write("f", "");
    EXPECT_EQ(korvi_make_dirs(dir_.c_str(), "f/g/h"), ERR_MKDIR);

    EXPECT_EQ(korvi_rmdir(path("a").c_str()), ERR_RMDIR);  // not empty
    EXPECT_EQ(korvi_rmdir(path("a/b").c_str()), 0);
}

TEST_F(FileSystem, CleanOutDirNeverFollowsLinks) {
    // A link to a directory outside must be removed, not emptied.
    TEMP_DIR outside_tmp("korvi_outside");
    const std::string& outside = outside_tmp.path;
    const std::string keep = outside + "/keep";
    close(open(keep.c_str(), O_WRONLY | O_CREAT, 0644));

    ASSERT_EQ(korvi_make_dirs(dir_.c_str(), "a/b/x"), 0);
    write("a/b/file", "x");
    write(".hidden", "x");
    ASSERT_EQ(symlink(outside.c_str(), path("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);

    EXPECT_FALSE(is_dir_empty(dir_.c_str()));
    EXPECT_EQ(clean_out_dir(dir_.c_str()), 0);
    EXPECT_TRUE(is_dir(dir_.c_str()));
    EXPECT_TRUE(is_dir_empty(dir_.c_str()));
    EXPECT_TRUE(is_file(keep.c_str()));
    EXPECT_EQ(clean_out_dir(path("missing").c_str()), 0);
    EXPECT_TRUE(is_dir_empty(path("missing").c_str()));
}

TEST_F(FileSystem, DirSizeCountsRegularFilesOnly) {
    write("a", std::string(100, 'a'));
    ASSERT_EQ(korvi_mkdir(path("sub").c_str()), 0);
    write("sub/b", std::string(20, 'b'));
    write("big", std::string(5000, 'c'));
    ASSERT_EQ(korvi_mkdir(path("sub/links").c_str()), 0);
    ASSERT_EQ(symlink(path("big").c_str(), path("sub/links/l").c_str()), 0);
    ASSERT_EQ(symlink(dir_.c_str(), path("sub/links/loop").c_str()), 0);
    double size = -1;
    EXPECT_EQ(dir_size(path("sub").c_str(), size, true), 0);
    EXPECT_EQ(size, 20);
    EXPECT_EQ(dir_size(dir_.c_str(), size, false), 0);
    EXPECT_EQ(size, 5100);
    EXPECT_EQ(dir_size(dir_.c_str(), size, true), 0);
    EXPECT_EQ(size, 5120);
    EXPECT_EQ(dir_size(path("missing").c_str(), size, true), ERR_OPENDIR);
    EXPECT_EQ(size, 0);
}

TEST_F(FileSystem, ScannersAndHiddenNames) {
    for (const char* n : {"a", ".hidden", "b"}) write(n, "");
    std::set<std::string> scanned;
    {
        DirScanner ds(dir_);
        std::string name;
        while (ds.scan(name)) scanned.insert(name);
    }
    EXPECT_EQ(scanned, (std::set<std::string>{"a", "b"}));

    std::set<std::string> listed;
    DIR* d = dir_open(dir_.c_str());
    ASSERT_NE(d, nullptr);
    char name[4];
    while (dir_scan(name, d, sizeof name) == 0) listed.insert(name);
    dir_close(d);
    EXPECT_EQ(listed, (std::set<std::string>{"a", ".hi", "b"}));  // cut to len - 1

    DirScanner none(path("missing"));
    std::string n;
    EXPECT_FALSE(none.scan(n));
    EXPECT_EQ(dir_open(path("missing").c_str()), nullptr);
    dir_close(nullptr);
}

TEST_F(FileSystem, TypeTests) {
    write("file", "x");
    ASSERT_EQ(korvi_mkdir(path("dir").c_str()), 0);
    ASSERT_EQ(symlink(path("file").c_str(), path("lfile").c_str()), 0);
    ASSERT_EQ(symlink(path("dir").c_str(), path("ldir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    struct CASE {
        const char* name;
        bool exists, or_link, file, dir, link, file_f, dir_f;
    };
    const CASE cases[] = {
        {"file", 1, 1, 1, 0, 0, 1, 0},     {"dir", 1, 1, 0, 1, 0, 0, 1},
        {"lfile", 1, 1, 0, 0, 1, 1, 0},    {"ldir", 1, 1, 0, 0, 1, 0, 1},
        {"dangling", 0, 1, 0, 0, 1, 0, 0}, {"missing", 0, 0, 0, 0, 0, 0, 0},
    };
    for (const CASE& c : cases) {
        const std::string p = path(c.name);
        EXPECT_EQ(korvi_file_exists(p.c_str()), c.exists) << c.name;
        EXPECT_EQ(korvi_file_or_symlink_exists(p.c_str()), c.or_link) << c.name;
        EXPECT_EQ(is_file(p.c_str()), c.file) << c.name;
        EXPECT_EQ(is_dir(p.c_str()), c.dir) << c.name;
        EXPECT_EQ(is_symlink(p.c_str()), c.link) << c.name;
        EXPECT_EQ(is_file_follow_symlinks(p.c_str()), c.file_f) << c.name;
        EXPECT_EQ(is_dir_follow_symlinks(p.c_str()), c.dir_f) << c.name;
    }
}

TEST_F(FileSystem, PathsOwnershipAndFileSystemInfo) {
    char cwd[1024], buf[1024];
    ASSERT_EQ(korvi_getcwd(cwd), 0);
    EXPECT_EQ(std::string(cwd), std::string(getcwd(buf, sizeof buf)));
    ASSERT_EQ(relative_to_absolute("x/y", buf), 0);
    EXPECT_EQ(std::string(buf), std::string(cwd) + "/x/y");
    ASSERT_EQ(relative_to_absolute("", buf), 0);
    EXPECT_STREQ(buf, cwd);
    EXPECT_EQ(relative_to_absolute(std::string(1100, 'r').c_str(), buf), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(buf, "");

    write("f", "");
    EXPECT_EQ(korvi_chown(path("f").c_str(), 0), 0);
    EXPECT_EQ(korvi_chown(path("missing").c_str(), 0), 0);  // gid 0: nothing is done
    EXPECT_EQ(korvi_chown(path("f").c_str(), getgid()), 0);
    EXPECT_EQ(korvi_chown(path("missing").c_str(), getgid() ? getgid() : 1), ERR_CHOWN);

    double total = 0, free_space = -1;
    EXPECT_EQ(get_filesystem_info(total, free_space, dir_.c_str()), 0);
    EXPECT_GT(total, 0);
    EXPECT_GE(free_space, 0);
    EXPECT_LE(free_space, total);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_filesystem_info(total, free_space, path("missing").c_str()), ERR_STATFS);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("statvfs: ", 0), 0u);
}

TEST_F(FileSystem, ReadFileHeadTailAndErrors) {
    write("t", "0123456789");
    std::string s;
    EXPECT_EQ(read_file_string(path("t").c_str(), s), 0);
    EXPECT_EQ(s, "0123456789");
    EXPECT_EQ(read_file_string(path("t").c_str(), s, 4, false), 0);
    EXPECT_EQ(s, "0123");
    EXPECT_EQ(read_file_string(path("t").c_str(), s, 4, true), 0);
    EXPECT_EQ(s, "6789");
    EXPECT_EQ(read_file_string(path("t").c_str(), s, 100, true), 0);
    EXPECT_EQ(s, "0123456789");
    s = "old";
    EXPECT_EQ(read_file_string(path("missing").c_str(), s), ERR_NOT_FOUND);
    EXPECT_EQ(s, "");
    write("empty", "");
    EXPECT_EQ(read_file_string(path("empty").c_str(), s), 0);
    EXPECT_EQ(s, "");
}

TEST_F(FileSystem, LockIsHeldAgainstAnotherProcess) {
    const std::string lf = path("lock");
    FILE_LOCK lock;
    EXPECT_EQ(lock.lock_fd, -1);
    EXPECT_FALSE(lock.locked);
    ASSERT_EQ(lock.lock(lf.c_str()), 0);
    EXPECT_EQ(lock.lock(lf.c_str()), 0);  // again on the same object
    EXPECT_TRUE(lock.locked);
    EXPECT_TRUE(fcntl(lock.lock_fd, F_GETFD) & FD_CLOEXEC);

    auto child_try = [&] {
        return in_child([&] {
            FILE_LOCK other;
            const int rc = other.lock(lf.c_str());
            // A failed attempt keeps its descriptor for the next one.
            if (rc == ERR_FCNTL && other.lock_fd < 0) return 3;
            return rc == 0 ? 0 : rc == ERR_FCNTL ? 1 : 2;
        });
    };
    EXPECT_EQ(child_try(), 1);

    EXPECT_EQ(lock.unlock(lf.c_str()), 0);
    EXPECT_EQ(lock.lock_fd, -1);
    EXPECT_FALSE(lock.locked);
    EXPECT_FALSE(korvi_file_or_symlink_exists(lf.c_str()));
    EXPECT_EQ(child_try(), 0);

    EXPECT_EQ(FILE_LOCK().lock(path("no/dir/lock").c_str()), ERR_OPEN);
}

TEST_F(FileSystem, WaitClientMutexTimesOutWhileAnotherHoldsIt) {
    const std::string lf = path("lockfile");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        FILE_LOCK l;
        char c = l.lock(lf.c_str()) == 0 ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(wait_client_mutex(dir_.c_str(), 1.5), ERR_ALREADY_RUNNING);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // Once the holder is gone the lock is taken and stays held.
    EXPECT_EQ(wait_client_mutex(dir_.c_str(), 1.5), 0);
    EXPECT_EQ(in_child([&] {
                  FILE_LOCK other;
                  return other.lock(lf.c_str()) == ERR_FCNTL ? 0 : 1;
              }),
              0);
}
