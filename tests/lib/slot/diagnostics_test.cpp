// Diagnostics redirect the process's own streams and end it on fatal signals, so every case
// runs in a forked child inside a fresh directory and the parent looks at the files.
#include "lib/slot/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "korvi/error_codes.h"
#include "tests/support/test_files.h"

using namespace korvi;

namespace {

// Runs `body` in a child in `dir`; the child's raw wait status (-1 if it had to be killed).
// The body returns 0 when all its own checks held, else the number of the check that failed.
int run_in_child(const TEMP_DIR& dir, const std::function<int()>& body, int timeout_s = 30) {
    // Text still buffered at the fork would exist in both processes and could be printed twice
    // once the child flushes its copy.
    fflush(stdout);
    fflush(stderr);
    int pid = fork();
    if (pid == 0) {
        if (chdir(dir.path.c_str())) _exit(100);
        // _exit skips the exit handlers and the flushing of streams, so the child does not run the
        // test program's shutdown. A body that writes to a buffered stream has to flush it itself.
        _exit(body());
    }
    int status = 0;
    // Polls every 10 ms, 100 times per second of timeout: the default 30 gives 3000 rounds. The
    // real limit is a little longer because of the time each round takes.
    for (int i = 0; i < timeout_s * 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    // The killed child must still be waited for, or it would remain as a zombie.
    waitpid(pid, &status, 0);
    return -1;
}


bool ends_with(const std::string& s, const std::string& tail) {
    // The size test comes first because the subtraction is unsigned and would wrap when s is
    // shorter than tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int count(const std::string& s, const std::string& what) {
    int n = 0;
    // The search goes on one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST(DiagnosticsInit, AppendsToTheLogAndRefusesASecondInit) {
    TEMP_DIR dir;
    const std::string old(100, 'o');
    dir.write("stderr.txt", old);
    int status = run_in_child(dir, [] {
        if (korvi_init_diagnostics(0x227) != 0) return 1;
        double out = -1, err = -1;
        diagnostics_get_log_sizes(out, err);
        // The 100 bytes that were there before count towards the log size. Standard output is not
        // redirected here and reports 0.
        if (err != 100 || out != 0) return 2;
        if (!diagnostics_is_flag_set(DIAG_READ_INIT_DATA) ||
            !diagnostics_is_flag_set(DIAG_TRACE_TO_STDERR) ||
            diagnostics_is_flag_set(DIAG_REDIRECT_STDOUT))
            return 3;
        fputs("hello\n", stderr);  // unbuffered: _exit below must not lose it
        // The refused call must not disturb the first initialisation, which the next check
        // confirms.
        if (korvi_init_diagnostics(0x227) != ERR_INVALID_PARAM) return 4;
        if (!diagnostics_is_initialized()) return 5;
        korvi_finish_diag();
        if (diagnostics_is_initialized()) return 6;
        return 0;
    });
    EXPECT_EQ(exit_status(status), 0);
    EXPECT_EQ(dir.read("stderr.txt"), old + "hello\n");
    EXPECT_FALSE(dir.exists("stdout.txt"));
    EXPECT_FALSE(dir.exists("stderr.old"));
}

// A process started with its standard error closed: the log takes that number itself and
// must stay open there, also for the programs the application starts.
TEST(DiagnosticsInit, LogTakesTheNumberOfAClosedStandardError) {
    TEMP_DIR dir;
    int status = run_in_child(dir, [] {
        // The system hands out the lowest free descriptor, so the next file opened gets number 2,
        // the number of standard error.
        close(STDERR_FILENO);
        if (korvi_init_diagnostics(0x227) != 0) return 1;
        int flags = fcntl(STDERR_FILENO, F_GETFD);
        if (flags < 0) return 2;
        // With this flag set, a program started through exec would find its standard error closed.
        if (flags & FD_CLOEXEC) return 3;
        fputs("hello\n", stderr);
        return 0;
    });
    EXPECT_EQ(exit_status(status), 0);
    EXPECT_EQ(dir.read("stderr.txt"), "hello\n");
}

TEST(DiagnosticsInit, OverwriteArchiveAndRefusedCombinations) {
    // Appending keeps the old text, so "old out" and "out" join on one line. Archiving while
    // appending copies the log: the old text ends up both in the archive and at the head of the
    // log. Asking to append and to overwrite the same stream is refused, and the files keep their
    // contents.
    struct CASE {
        int flags;
        int result;
        const char* err_log;  // expected contents, or null if not looked at
        const char* err_archive;
        const char* out_log;
    } cases[] = {
        {DIAG_OVERWRITE_STDERR, 0, "new\n", nullptr, "old out"},
        {DIAG_REDIRECT_STDERR | DIAG_ARCHIVE_STDERR, 0, "old err\nnew\n", "old err\n", nullptr},
        {DIAG_OVERWRITE_STDOUT | DIAG_ARCHIVE_STDOUT, 0, nullptr, nullptr, "out\n"},
        {DIAG_REDIRECT_STDOUT, 0, nullptr, nullptr, "old outout\n"},
        {DIAG_REDIRECT_STDERR | DIAG_OVERWRITE_STDERR, ERR_INVALID_PARAM, "old err\n", nullptr,
         nullptr},
        {DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT, ERR_INVALID_PARAM, nullptr, nullptr,
         "old out"},
    };
    for (const CASE& c : cases) {
        TEMP_DIR dir;
        dir.write("stderr.txt", "old err\n");
        dir.write("stdout.txt", "old out");
        int status = run_in_child(dir, [&c] {
            int r = diagnostics_init(c.flags, "stdout", "stderr");
            if (r != c.result) return 1;
            // A second call is expected to fail in all rows, also where the first one was itself
            // refused.
            if (diagnostics_init(0, "stdout", "stderr") != ERR_INVALID_PARAM) return 2;
            if (r == 0 && (c.flags & (DIAG_REDIRECT_STDERR | DIAG_OVERWRITE_STDERR))) {
                fputs("new\n", stderr);
            }
            if (r == 0 && (c.flags & (DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT))) {
                fputs("out\n", stdout);
                // Needed because the child leaves through _exit, which would drop buffered output.
                fflush(stdout);
            }
            return 0;
        });
        EXPECT_EQ(exit_status(status), 0) << c.flags;
        if (c.err_log) {
            EXPECT_EQ(dir.read("stderr.txt"), c.err_log) << c.flags;
        }
        if (c.err_archive) {
            EXPECT_EQ(dir.read("stderr.old"), c.err_archive) << c.flags;
        }
        if (c.out_log) {
            EXPECT_EQ(dir.read("stdout.txt"), c.out_log) << c.flags;
        }
        if (c.flags & DIAG_ARCHIVE_STDOUT) {
            EXPECT_EQ(dir.read("stdout.old"), "old out");
        }
    }
}

TEST(DiagnosticsInit, SettingsFromTheInitDataFile) {
    // The proxy is reported as host:port, and only if the file enables it. Hexadecimal is
    // accepted: 0x1F90 is 4096 + 3840 + 144 = 8080. Elements after the closing app_init_data tag
    // are not read, so that row stays at its defaults.
    struct CASE {
        const char* text;  // null: no file at all
        const char* proxy;
        bool enabled;
        const char* korvi_dir;
        const char* symstore;
    } cases[] = {
        {"<app_init_data>\n<korvi_dir>/var/lib/korvi</korvi_dir>\n<symstore>http://sym</symstore>\n"
         "<proxy_info>\n<use_http_proxy/>\n<http_server_name>proxyhost</http_server_name>\n"
         "<http_server_port>8080</http_server_port>\n</proxy_info>\n</app_init_data>\n",
         "proxyhost:8080", true, "/var/lib/korvi", "http://sym"},
        {"<use_http_proxy/>\n<http_server_name>proxyhost</http_server_name>\n"
         "<http_server_port>0x1F90</http_server_port>\n",
         "proxyhost:8080", true, "", ""},
        {"<use_http_proxy/>\n<http_server_name>proxyhost</http_server_name>\n"
         "<http_server_port>99999999999</http_server_port>\n",
         "proxyhost:0", true, "", ""},  // a port that does not convert is not taken
        {"<http_server_name>proxyhost</http_server_name>\n<http_server_port>8080</http_server_port>\n",
         "", false, "", ""},
        {"<app_init_data>\n</app_init_data>\n<use_http_proxy/>\n<korvi_dir>x</korvi_dir>\n", "",
         false, "", ""},
        {nullptr, "", false, "", ""},
    };
    for (const CASE& c : cases) {
        TEMP_DIR dir;
        if (c.text) dir.write("init_data.xml", c.text);
        int status = run_in_child(dir, [&c] {
            // A missing file is no error: the last row must initialise too and leave the settings
            // empty.
            if (diagnostics_init(DIAG_READ_INIT_DATA, "stdout", "stderr")) return 1;
            if (strcmp(diagnostics_get_proxy(), c.proxy)) return 2;
            if (diagnostics_is_proxy_enabled() != c.enabled) return 3;
            if (strcmp(diagnostics_get_korvi_dir(), c.korvi_dir)) return 4;
            if (strcmp(diagnostics_get_symstore(), c.symstore)) return 5;
            if (strcmp(diagnostics_get_korvi_install_dir(), "")) return 6;
            // A later call fills the symbol store only while it is empty; a value taken from the
            // file wins.
            diagnostics_set_symstore("later");
            if (strcmp(diagnostics_get_symstore(), c.symstore[0] ? c.symstore : "later")) return 7;
            return 0;
        });
        EXPECT_EQ(exit_status(status), 0) << (c.text ? c.text : "(no file)");
    }
}

TEST(DiagnosticsTrace, LinesAndLogRotation) {
    TEMP_DIR dir;
    dir.write("stderr.txt", "start\n");
    int status = run_in_child(dir, [] {
        if (diagnostics_init(DIAG_REDIRECT_STDERR | DIAG_TRACE_TO_STDERR, "stdout", "stderr"))
            return 1;
        // The second argument is the limit for the error log, in bytes. At this point the log
        // holds the 6 bytes of "start", so the first cycle call leaves it alone.
        diagnostics_set_max_file_sizes(0, 1000);
        if (diagnostics_cycle_logs() != 0) return 2;  // not past the threshold yet
        // Each line takes 73 bytes: 26 for the bracketed time, 8 for the TRACE label with its
        // spaces, 38 for the text and 1 for the newline. Thirty lines make 2190 bytes, well past
        // the limit of 1000.
        for (int i = 0; i < 30; ++i) korvi_trace("line %02d %s", i, std::string(30, 'x').c_str());
        double out, err;
        diagnostics_get_log_sizes(out, err);
        if (err < 1000) return 3;
        if (diagnostics_cycle_logs() != 0) return 4;
        diagnostics_get_log_sizes(out, err);
        // After the cycle a new, empty log is in use and the old text has moved to the archive.
        if (err != 0) return 5;
        korvi_trace("after %d", 1);
        return 0;
    });
    ASSERT_EQ(exit_status(status), 0);
    std::string archive = dir.read("stderr.old");
    EXPECT_EQ(archive.compare(0, 6, "start\n"), 0);
    // All thirty lines must be in the archive, so none was lost by rotating.
    EXPECT_EQ(count(archive, " TRACE: line "), 30);
    std::string log = dir.read("stderr.txt");
    // "[Tue Dec 22 03:24:08 2026] TRACE: after 1\n"
    ASSERT_EQ(log.size(), 42u) << log;
    EXPECT_EQ(log[0], '[');
    // The time stamp fills positions 1 to 24, which puts the closing bracket at position 25.
    EXPECT_EQ(log.substr(25), "] TRACE: after 1\n");

    // Without DIAG_TRACE_TO_STDERR a trace call writes nothing, even though the log is redirected.
    TEMP_DIR quiet;
    status = run_in_child(quiet, [] {
        if (diagnostics_init(DIAG_REDIRECT_STDERR, "stdout", "stderr")) return 1;
        korvi_trace("not written");
        return 0;
    });
    EXPECT_EQ(exit_status(status), 0);
    EXPECT_EQ(quiet.read("stderr.txt"), "");
}

// A real segmentation fault: a store into a page with no access (which the sanitizers leave
// to the hardware, unlike a null pointer).
__attribute__((no_sanitize("address", "undefined"))) void write_to_no_access_page() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The volatile access keeps the compiler from dropping a store whose result is never used.
    volatile int* p = static_cast<volatile int*>(page);
    *p = 1;
}

TEST(CrashReport, FatalSignalsWriteTheReportAndExit) {
    // The second row repeats the first with an exit code of its own, which must replace the
    // default of 193. The rows mix real faults with raised signals, so the handler is reached in
    // both ways.
    struct CASE {
        const char* line;
        int exit_code;  // 0: leave the default
        void (*crash)();
    } cases[] = {
        {"SIGSEGV: segmentation violation\n", 0, write_to_no_access_page},
        {"SIGSEGV: segmentation violation\n", 77, write_to_no_access_page},
        {"SIGABRT: abort called\n", 0, [] { abort(); }},
        {"SIGBUS: bus error\n", 0, [] { raise(SIGBUS); }},
        {"SIGILL: illegal instruction\n", 0, [] { __builtin_trap(); }},
    };
    for (const CASE& c : cases) {
        TEMP_DIR dir;
        int status = run_in_child(dir, [&c] {
            if (korvi_init_diagnostics(DIAG_REDIRECT_STDERR)) return 1;
            if (c.exit_code) set_signal_exit_code(c.exit_code);
            fputs("before\n", stderr);
            c.crash();
            // Reached only if the signal did not end the process, and then reported as exit code 2
            // instead of the expected one.
            return 2;
        });
        EXPECT_EQ(exit_status(status), c.exit_code ? c.exit_code : 193) << c.line;
        std::string log = dir.read("stderr.txt");
        // The 7 covers "before" and its newline, so the signal line has to follow directly on what
        // was logged earlier.
        EXPECT_EQ(log.compare(0, 7 + strlen(c.line), std::string("before\n") + c.line), 0) << log;
        // The name, library version and machine type are literal here: renaming the test program,
        // raising the version or building for another machine means changing these lines.
        EXPECT_NE(log.find("\nCrashed executable name: diagnostics_test\n"), std::string::npos);
        EXPECT_NE(log.find("built using KORVI library version 7.2.1\n"), std::string::npos);
        EXPECT_NE(log.find("Machine type x86_64 (64-bit executable)\n"), std::string::npos);
        EXPECT_NE(log.find("System version: "), std::string::npos);
        EXPECT_NE(log.find(")[0x"), std::string::npos) << "no frames";  // "path(name+0x12)[0x...]"
        EXPECT_NE(log.find("Loaded images:\n"), std::string::npos);
        EXPECT_TRUE(ends_with(log, "\nExiting...\n")) << log;
        // One signal line means the report ran once and did not set off another signal on its way.
        EXPECT_EQ(count(log, c.line), 1);
    }
}

TEST(CrashReport, AFaultInsideTheReportEndsTheProcess) {
    if (access("/usr/bin/c++filt", X_OK)) GTEST_SKIP() << "needs the demangler's child";
    TEMP_DIR dir;
    int status = run_in_child(dir, [] {
        if (korvi_init_diagnostics(DIAG_REDIRECT_STDERR)) return 1;
        // The demangler's end raises SIGCHLD in the middle of the report.
        signal(SIGCHLD, [](int) { write_to_no_access_page(); });
        // Starts the first report. When the demangler's process ends, the SIGCHLD handler faults
        // as well, so a second SIGSEGV arrives while the report is still being written.
        write_to_no_access_page();
        return 2;
    });
    EXPECT_EQ(exit_status(status), 193);
    std::string log = dir.read("stderr.txt");
    // Both signals leave their line, yet the process still ends with the usual code instead of
    // looping or hanging until the timeout.
    EXPECT_EQ(count(log, "SIGSEGV: segmentation violation\n"), 2) << log;
    EXPECT_TRUE(ends_with(log, "\nExiting...\n"));
}

TEST(CrashReport, PipeSignalGoesOnAndIgnoredSignalsStayIgnored) {
    TEMP_DIR dir;
    int status = run_in_child(dir, [] {
        // Set before the initialisation, which has to respect a signal that the process was told
        // to ignore.
        signal(SIGBUS, SIG_IGN);
        struct sigaction before;
        memset(&before, 0, sizeof before);
        before.sa_handler = SIG_DFL;
        // The flag and the mask serve as markers: installing the handler may replace the function
        // but must keep both. Losing SA_ONSTACK, for example, would stop the handler from running
        // on an alternate stack.
        before.sa_flags = SA_ONSTACK;
        sigemptyset(&before.sa_mask);
        sigaddset(&before.sa_mask, SIGUSR1);
        sigaction(SIGSEGV, &before, nullptr);
        if (korvi_init_diagnostics(DIAG_REDIRECT_STDERR)) return 1;

        struct sigaction now;
        sigaction(SIGBUS, nullptr, &now);
        if (now.sa_handler != SIG_IGN) return 2;
        raise(SIGBUS);  // nothing happens
        sigaction(SIGSEGV, nullptr, &now);
        if (now.sa_handler != korvi_catch_signal) return 3;
        if (!(now.sa_flags & SA_ONSTACK) || !sigismember(&now.sa_mask, SIGUSR1)) return 4;
        // The forced variant replaces even an ignored disposition, which the ordinary installation
        // left untouched.
        korvi_set_signal_handler_force(SIGBUS, korvi_catch_signal);
        sigaction(SIGBUS, nullptr, &now);
        if (now.sa_handler != korvi_catch_signal) return 5;

        int fds[2];
        if (pipe(fds)) return 6;
        // With the only reading end closed, the write below raises SIGPIPE. The handler logs one
        // line and returns, so the write fails with EPIPE and the program continues.
        close(fds[0]);
        errno = 0;
        if (write(fds[1], "x", 1) != -1 || errno != EPIPE) return 7;
        fputs("still here\n", stderr);
        return 0;
    });
    EXPECT_EQ(exit_status(status), 0);
    // The exact comparison also shows that no crash report was written for SIGPIPE or for the
    // ignored SIGBUS.
    EXPECT_EQ(dir.read("stderr.txt"), "SIGPIPE: write on a pipe with no reader\nstill here\n");
}

TEST(CrashReport, PrintBacktraceInAHealthyProcess) {
    TEMP_DIR dir;
    int status = run_in_child(dir, [] {
        if (korvi_init_diagnostics(DIAG_REDIRECT_STDERR)) return 1;
        PrintBacktrace();
        fputs("after\n", stderr);
        return 0;
    });
    EXPECT_EQ(exit_status(status), 0);
    std::string log = dir.read("stderr.txt");
    // The 26 characters are the newline and the heading up to the name. Called directly, the
    // report begins without a signal line.
    EXPECT_EQ(log.compare(0, 26, "\nCrashed executable name: "), 0) << log;
    EXPECT_NE(log.find(")[0x"), std::string::npos);
    EXPECT_TRUE(ends_with(log, "after\n"));
    // The exit line belongs to the signal path, and here the process goes on to write "after".
    EXPECT_EQ(log.find("Exiting"), std::string::npos);
}

TEST(ProcessName, NameAndPathFromProc) {
    char name[256], path[1024];
    GetNameOfAndPathToThisProcess(name, sizeof name, path, sizeof path);
    EXPECT_STREQ(name, "diagnostics_test");  // not the kernel's 15 characters
    char exe[1024];
    // readlink does not add a NUL, so one byte is held back for the one set below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    EXPECT_STREQ(path, exe);
    // The sizes include the NUL: 4 leaves three characters of the name and 5 leaves four of the
    // path.
    GetNameOfAndPathToThisProcess(name, 4, path, 5);
    EXPECT_STREQ(name, "dia");
    EXPECT_EQ(std::string(path), std::string(exe).substr(0, 4));
}

// The writer pauses for 300 ms in the middle of a line and the alarm goes off after 100 ms, while
// the reader is normally blocked. The interrupted read must be resumed and both parts joined into
// one line.
TEST(PersistentFGets, WholeLinesAcrossInterruptedReads) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int writer = fork();
    if (writer == 0) {
        close(fds[0]);
        if (write(fds[1], "part one ", 9) != 9) _exit(1);
        usleep(300000);
        if (write(fds[1], "and two\nrest", 12) != 12) _exit(1);
        _exit(0);
    }
    // The parent has to give up its writing end, or the pipe would never report its end and the
    // last read would block.
    close(fds[1]);
    // An alarm without restart interrupts the read in the middle of the line.
    struct sigaction sa;
    // Zeroed flags mean that SA_RESTART is absent, so the system call fails with EINTR instead of
    // being resumed by the kernel.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, nullptr);
    // The first pair is the repeat interval, zero for a single alarm; the second is the delay of
    // 100000 microseconds.
    struct itimerval tv = {{0, 0}, {0, 100000}};
    setitimer(ITIMER_REAL, &tv, nullptr);
    FILE* f = fdopen(fds[0], "r");
    ASSERT_TRUE(f);
    char buf[64];
    ASSERT_TRUE(BT_PersistentFGets(buf, sizeof buf, f));
    EXPECT_STREQ(buf, "part one and two\n");
    // A size of 3 holds two characters and the NUL, so "rest" arrives in two pieces and nothing is
    // lost between the calls.
    ASSERT_TRUE(BT_PersistentFGets(buf, 3, f));
    EXPECT_STREQ(buf, "re");
    ASSERT_TRUE(BT_PersistentFGets(buf, sizeof buf, f));
    EXPECT_STREQ(buf, "st");
    EXPECT_EQ(BT_PersistentFGets(buf, sizeof buf, f), nullptr);
    // At the end of input the buffer is emptied as well, so the previous "st" cannot be taken for
    // new data.
    EXPECT_STREQ(buf, "");
    fclose(f);
    waitpid(writer, nullptr, 0);
    // Handlers belong to the whole process, and this case runs in the test program itself, so the
    // default is put back for later cases.
    signal(SIGALRM, SIG_DFL);
}

}  // namespace
