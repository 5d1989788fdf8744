// The wrapper as a project ships it: one executable that needs nothing of the machine it was
// built on. It is copied into a root that holds only itself, a static shell and /proc, and runs
// there a job with an input and an output archive, and then crashes there on purpose.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/korvi_zip.h"
#include "tests/support/job_slot.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZER_BUILD = true;
#else
constexpr bool SANITIZER_BUILD = false;
#endif

// What `readelf` prints for the file, or "" when it can't run.
std::string readelf(const std::string& options, const std::string& file) {
    std::string out;
    FILE* p = popen(("readelf " + options + " '" + file + "' 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

bool is_static(const std::string& file) {
    std::string headers = readelf("-lW", file);
    return !headers.empty() && headers.find("INTERP") == std::string::npos &&
           readelf("-dW", file).find("(NEEDED)") == std::string::npos;
}

TEST(DeployedWrapper, LinksNoSharedLibrary) {
    if (SANITIZER_BUILD) GTEST_SKIP() << "a sanitizer build's wrapper is linked dynamically";
    std::string headers = readelf("-lW", WRAPPER);
    if (headers.empty()) GTEST_SKIP() << "readelf (binutils) is not installed";
    EXPECT_EQ(headers.find("INTERP"), std::string::npos) << "the wrapper names a dynamic loader";
    EXPECT_EQ(readelf("-dW", WRAPPER).find("(NEEDED)"), std::string::npos)
        << "the wrapper needs shared libraries";
}

// A root directory with bin/busybox, bin/sh, an empty proc/ and slot/ holding the wrapper.
// The wrapper runs with slot/ as its working directory in a mount namespace of its own, where
// /proc is mounted; the mount ends with the namespace, and is taken down here as well should it
// ever be seen outside.
class BareRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (SANITIZER_BUILD) GTEST_SKIP() << "a sanitizer build's wrapper is linked dynamically";
        for (const char* candidate : {"/bin/busybox", "/usr/bin/busybox"}) {
            if (access(candidate, X_OK) == 0 && is_static(candidate)) busybox_ = candidate;
        }
        if (busybox_.empty()) {
            GTEST_SKIP() << "no static busybox here (Debian: busybox-static), so no shell for the root";
        }
        make_subreaper();
        root_ = tmp_.path;
        for (const char* dir : {"/bin", "/proc", "/slot"}) {
            ASSERT_EQ(mkdir((root_ + dir).c_str(), 0755), 0) << dir;
        }
        ASSERT_EQ(system(("cp '" + busybox_ + "' '" + root_ + "/bin/busybox' && cp '" + WRAPPER +
                          "' '" + root_ + "/slot/wrapper'")
                             .c_str()),
                  0);
        ASSERT_EQ(symlink("busybox", (root_ + "/bin/sh").c_str()), 0);
    }

    void TearDown() override {
        if (root_.empty()) return;
        for (int p : live_descendants()) kill(p, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const std::string proc = root_ + "/proc";
        if (read_all("/proc/self/mountinfo").find(" " + proc + " ") != std::string::npos) {
            ADD_FAILURE() << "the root's /proc is mounted outside its namespace";
            umount2(proc.c_str(), MNT_DETACH);
        }
        // Never remove files through a /proc still mounted there.
        tmp_.keep = read_all("/proc/self/mountinfo").find(" " + proc + " ") != std::string::npos;
        EXPECT_FALSE(tmp_.keep);
    }

    std::string slot(const std::string& name) const { return root_ + "/slot/" + name; }

    // Starts the wrapper in the root. Skips the test when this process may not make a mount
    // namespace, mount /proc or change its root; fails it when the wrapper can't be started.
    void start() {
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        const std::string proc = root_ + "/proc";
        const std::string err = slot("stderr.txt");
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            struct {
                int step;
                int error;
            } failure = {0, 0};
            auto fail = [&](int step) {
                failure = {step, errno};
                ssize_t ignored = write(report[1], &failure, sizeof failure);
                (void)ignored;
                _exit(120);
            };
            close(report[0]);
            if (unshare(CLONE_NEWNS) != 0) fail(1);
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(2);
            if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) fail(3);
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, 2) < 0) fail(5);
            close(0);  // no /dev in the root
            if (chroot(root_.c_str()) != 0) fail(4);
            if (chdir("/slot") != 0) fail(5);
            char arg0[] = "wrapper";
            char* argv[] = {arg0, nullptr};
            char* envp[] = {nullptr};
            execve("/slot/wrapper", argv, envp);
            fail(6);
        }
        close(report[1]);
        struct {
            int step;
            int error;
        } failure = {0, 0};
        ssize_t got = read(report[0], &failure, sizeof failure);
        close(report[0]);
        if (got != static_cast<ssize_t>(sizeof failure)) return;  // the wrapper runs
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
        static const char* const steps[] = {"", "unshare", "mount --make-rprivate", "mount proc",
                                            "chroot", "setting up the slot", "exec"};
        std::string what = std::string(steps[failure.step]) + ": " + strerror(failure.error);
        bool not_permitted = failure.error == EPERM || failure.error == EACCES ||
                             failure.error == ENOSYS || failure.error == EINVAL;
        if (failure.step <= 4 && not_permitted) {
            GTEST_SKIP() << "chroot or mounting /proc is not permitted here (" << what << ")";
        }
        FAIL() << "the wrapper can't be started in the bare root: " << what;
    }

    // The wrapper's exit status; -1 (after killing it) when it ran longer than `timeout`.
    int wait(double timeout) {
        for (double waited = 0; waited < timeout; waited += 0.02) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return exit_status(status);
            }
            usleep(20000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
        return -1;
    }

    std::string log() const { return read_all(slot("stderr.txt")); }

    std::string busybox_;
    TEMP_DIR tmp_{"korvi_bare_root"};
    std::string root_;  // set once the root is being built
    int pid_ = 0;
};

TEST_F(BareRoot, JobWithInputAndOutputArchives) {
    const std::string in = root_ + "/in";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    put_file(in + "/input.txt", "hello from the input archive\n");
    put_file(in + "/task.sh",
             "#!/bin/sh\nread line < input.txt\necho \"task read: $line\" > out_result.txt\n");
    ASSERT_EQ(chmod((in + "/task.sh").c_str(), 0755), 0);
    const std::vector<std::string> inputs = {in + "/input.txt", in + "/task.sh"};
    ASSERT_EQ(korvi_zip(ZIP_PACK, slot("in.zip"), &inputs), 0);
    put_file(slot("job.xml"),
             "<job_desc>\n"
             "  <unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
             "  <task><application>task.sh</application></task>\n"
             "  <zip_output><zipfilename>out.zip</zipfilename><filename>^out_</filename></zip_output>\n"
             "</job_desc>\n");

    start();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(wait(60), 0) << log();
    std::string result;
    ASSERT_NE(korvi_UnzipToMemory(slot("out.zip").c_str(), "out_result.txt", result), 0) << log();
    EXPECT_EQ(result, "task read: hello from the input archive\n");
    EXPECT_EQ(log().find("error"), std::string::npos) << log();
}

TEST_F(BareRoot, CrashReportWithoutSymbols) {
    put_file(slot("job.xml"),
             "<job_desc><task><application>/bin/sh</application>"
             "<command_line>-c \"sleep 60\"</command_line></task></job_desc>\n");
    start();
    if (HasFatalFailure() || IsSkipped()) return;
    for (int i = 0; i < 1500 && log().find("running /bin/sh") == std::string::npos; ++i) {
        usleep(20000);
    }
    ASSERT_NE(log().find("running /bin/sh"), std::string::npos) << log();
    ASSERT_EQ(kill(pid_, SIGSEGV), 0);
    EXPECT_EQ(wait(60), 193) << log();
    const std::string report = log();
    for (const char* text : {"SIGSEGV: segmentation violation\n", "\nCrashed executable name: wrapper\n",
                             "built using KORVI library version 7.2.1\n", "\n[0x",
                             "\nExecutable loaded at 0x", "/slot/wrapper\n", "\nExiting...\n"}) {
        EXPECT_NE(report.find(text), std::string::npos) << text << " is missing from:\n" << report;
    }
}

}  // namespace
