// Task process control with real child processes: start-up (arguments, environment, streams,
// working directory, priority), the end of a task, time limits, suspend/resume, kill, CPU time,
// the fraction-done file and checkpoint detection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvi/error_codes.h"
#include "samples/wrapper/job_file.h"
#include "tests/support/job_slot.h"
#include "tests/support/test_client.h"

using namespace korvi;

namespace {

// The helper program that make_task() runs. Its command line is a list of small orders, such as
// "exit 1" or "fork 2 sleep 60", which is how each test below chooses what its child does.
const std::string CHILD = task_child();

// Fixture for tests that drive a TASK by hand, in place of the wrapper's main loop: make_task()
// describes the child, start() launches it, and poll() is called until the task has ended. Each
// test works in a temporary directory, as the tasks read and write files by relative names.
class TaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.enter()) << dir_.path;
        // As in the wrapper: what a task leaves behind stays in this process's tree.
        make_subreaper();
    }
    void TearDown() override {
        // Ends whatever a failed test left running, orphans included, since they were handed to
        // this process as subreaper. The loop below then collects those that have ended; WNOHANG
        // keeps it from blocking on one that has not.
        for (int p : live_descendants()) ::kill(p, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    // A test that needs a different program overwrites application afterwards.
    TASK make_task(const std::string& command_line) {
        TASK t;
        t.application = CHILD;
        t.command_line = command_line;
        return t;
    }
    // Starts the task as the wrapper does (with no arguments of its own unless given), with
    // what it logs kept in last_stderr_ rather than in the test's output; false if it fails.
    bool start(TASK& t, int argc = 1, const char* const* argv = nullptr) {
        const char* default_argv[] = {"wrapper", nullptr};
        if (!argv) argv = default_argv;
        testing::internal::CaptureStderr();
        // run() takes the arguments the way main() gets them: argc leaves out the closing null
        // pointer. The cast is needed because the tests build their arrays from string literals.
        int r = t.run(job, argc, const_cast<char**>(argv));
        last_stderr_ = testing::internal::GetCapturedStderr();
        return r == 0;
    }
    // Runs the task to its end and returns the raw wait status.
    int run_to_end(TASK& t, int argc = 1, const char* const* argv = nullptr) {
        EXPECT_TRUE(start(t, argc, argv)) << last_stderr_;
        // A value that no test expects, so a task that does not end within the loop fails the
        // caller's comparison and cannot pass for exit status 0.
        int status = -12345;
        // At least 10 seconds in steps of 10 ms. The loop stops at the first true from poll(),
        // which has then taken the child's status; a further wait for the same pid would fail.
        for (int i = 0; i < 1000 && !t.poll(job, status); i++) usleep(10000);
        return status;
    }
    TEMP_DIR dir_{"korvi_task"};
    std::string last_stderr_;
    JOB job;
};

TEST_F(TaskTest, ArgumentsQuotingAndAppendedWrapperArguments) {
    TASK t = make_task("args out.txt 'two words' \"x y\"");
    t.append_cmdline_args = true;
    // Four arguments and the closing null pointer. argv[0] is the wrapper's own name and is not
    // passed on.
    const char* argv[] = {"wrapper", "--nthreads", "8", "a b", nullptr};
    EXPECT_EQ(run_to_end(t, 4, argv), 0);
    // The wrapper's arguments are joined to the command line with blanks and split again together
    // with it, so the single argument "a b" reaches the child as two. The quoted words of the
    // task's own line stay whole.
    EXPECT_EQ(read_all("out.txt"), "args\nout.txt\ntwo words\nx y\n--nthreads\n8\na\nb\n");
    // run() extends the task's own command_line, so the appended arguments are still in it after
    // the run.
    EXPECT_EQ(t.command_line, "args out.txt 'two words' \"x y\" --nthreads 8 a b");
    EXPECT_NE(last_stderr_.find(" wrapper: running " + CHILD + " (args out.txt"), std::string::npos)
        << last_stderr_;
}

TEST_F(TaskTest, ManyArgumentsAndALongCommandLine) {
    // Beyond the old 256-argument vector and 4095-character line.
    std::string line = "args out.txt";
    std::string expected = "args\nout.txt\n";
    // Makes 2002 arguments and a line of 14902 characters: 12 to begin with, and 14890 for the
    // words arg0 to arg1999 with a blank before each.
    for (int i = 0; i < 2000; i++) {
        std::string w = "arg" + std::to_string(i);
        line += " " + w;
        expected += w + "\n";
    }
    TASK t = make_task(line);
    EXPECT_EQ(run_to_end(t), 0);
    EXPECT_EQ(read_all("out.txt"), expected);
}

TEST_F(TaskTest, EnvironmentIsReplacedWhenGiven) {
    TASK t = make_task("env env.txt");
    // One entry is enough to replace the whole environment: the child sees A=1 and nothing it
    // would have inherited. An empty list means that it inherits everything, which the second half
    // checks.
    t.env_vars = {"A=1"};
    EXPECT_EQ(run_to_end(t), 0);
    EXPECT_EQ(read_all("env.txt"), "A=1\n");

    setenv("KORVI_TASK_TEST_INHERITED", "yes", 1);
    TASK inherit = make_task("env env2.txt");
    EXPECT_EQ(run_to_end(inherit), 0);
    // Searched for rather than compared, because the rest of the inherited environment depends on
    // where the tests run.
    EXPECT_NE(read_all("env2.txt").find("KORVI_TASK_TEST_INHERITED=yes\n"), std::string::npos);
}

TEST_F(TaskTest, RedirectionsWorkingDirectoryAndPriority) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    std::ofstream("in.txt") << "from stdin\n";
    std::ofstream("out.txt") << "before\n";  // appended to, not replaced
    // cat copies standard input to standard output first, so "from stdin" comes before "to-stdout"
    // in out.txt.
    TASK t = make_task("cat echo to-stdout echoerr to-stderr pwd where.txt nice nice.txt");
    t.stdin_filename = "in.txt";
    t.stdout_filename = "out.txt";
    t.stderr_filename = "err.txt";
    t.exec_dir = "sub";
    EXPECT_EQ(run_to_end(t), 0);
    // The streams are opened in the slot, the program then runs in exec_dir.
    EXPECT_EQ(read_all("out.txt"), "before\nfrom stdin\nto-stdout\n");
    EXPECT_EQ(read_all("err.txt"), "to-stderr\n");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The child opens where.txt by a relative name after the change of directory, so the file
    // itself turns up in sub, in contrast to the redirected streams.
    EXPECT_EQ(read_all("sub/where.txt"), std::string(cwd) + "/sub\n");
    EXPECT_EQ(read_all("sub/nice.txt"), "19\n");
}

TEST_F(TaskTest, StartFailuresInTheChild) {
    struct CASE {
        const char* name;
        std::string stdin_file, exec_dir, application;
        int exit_code;
        std::string message;
    };
    // A file created through a stream gets no execute permission, so it exists and passes the
    // check for a missing application, but execv() refuses it.
    std::ofstream("not_executable") << "data\n";
    const CASE cases[] = {
        {"stdin missing", "missing_in.txt", "", CHILD, 148,
         "Can't open missing_in.txt for stdin; exiting\n"},
        {"exec_dir missing", "", "no_such_dir", CHILD, 1, " chdir() to no_such_dir failed\n"},
        {"not executable", "", "", "not_executable", 108, " execv() failed for not_executable: Permission denied\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TASK t = make_task("exit 0");
        t.application = c.application;
        t.stdin_filename = c.stdin_file;
        t.exec_dir = c.exec_dir;
        // With no file for standard error the child keeps the inherited one, which is the captured
        // one, and its message can be read below.
        t.stderr_filename = "";
        // start() is not used here because it ends the capture as soon as run() returns. The child
        // writes its message some time later, so the capture has to last until poll() reports the
        // end.
        testing::internal::CaptureStderr();
        const char* argv[] = {"wrapper", nullptr};
        // run() succeeds in all three cases: the failure happens in the child after the fork and
        // shows only in its exit code.
        ASSERT_EQ(t.run(job, 1, const_cast<char**>(argv)), 0);
        int status = 0;
        for (int i = 0; i < 500 && !t.poll(job, status); i++) usleep(10000);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST_F(TaskTest, MissingApplicationAndProjectDirPaths) {
    TASK t = make_task("exit 0");
    t.application = "no_such_program";
    testing::internal::CaptureStderr();
    const char* argv[] = {"wrapper", nullptr};
    // A missing program is noticed before a child is started, so this failure is the result of
    // run() itself and there is nothing to poll.
    EXPECT_EQ(t.run(job, 1, const_cast<char**>(argv)), ERR_FILE_MISSING);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("): application no_such_program missing\n"), std::string::npos) << said;

    // $PROJECT_DIR: the project directory followed by the text behind the macro.
    std::string helpers = KORVI_TEST_HELPERS_DIR;
    snprintf(job.aid.project_dir, sizeof(job.aid.project_dir), "%s", helpers.c_str());
    TASK p = make_task("exit 0");
    // Whatever stands before the macro is dropped, so "ignored" must not appear in the path that
    // is run.
    p.application = "ignored$PROJECT_DIR/wrapper_task_child";
    EXPECT_EQ(run_to_end(p), 0);
    EXPECT_NE(last_stderr_.find("running " + helpers + "/wrapper_task_child"), std::string::npos);
}

TEST_F(TaskTest, ApplicationThroughALinkFile) {
    // The file named as application holds only a link to the real program. It is plain text, so it
    // has to be resolved before execv().
    std::ofstream("app") << "<soft_link>" << CHILD << "</soft_link>\n";
    TASK t = make_task("exit 0");
    t.application = "app";
    EXPECT_EQ(run_to_end(t), 0);
}

TEST_F(TaskTest, ExitStatusesAreRawWaitStatuses) {
    TASK one = make_task("exit 1");
    // A raw wait status holds the exit code in its second byte, so exit 1 reads 0x100, and the
    // number of a fatal signal in its low bits, so signal 9 reads 0x9. Callers have to take it
    // apart with the wait macros.
    EXPECT_EQ(run_to_end(one), 0x100);
    TASK killed = make_task("kill-self 9");
    EXPECT_EQ(run_to_end(killed), 0x9);
}

TEST_F(TaskTest, FailedWaitIsAFailure) {
    TASK t = make_task("exit 0");
    const char* argv[] = {"wrapper", nullptr};
    testing::internal::CaptureStderr();
    ASSERT_EQ(t.run(job, 1, const_cast<char**>(argv)), 0);
    int reaped;
    // Collecting the child here leaves nothing for poll() to wait for, so its own waitpid() fails.
    ASSERT_EQ(waitpid(t.pid, &reaped, 0), t.pid);  // someone else took the status
    int status = 0;
    // The task has to count as ended, or a caller would go on polling for a status that can no
    // longer come. status starts at 0, so the nonzero value checked below was written by poll().
    EXPECT_TRUE(t.poll(job, status));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("waitpid() for task"), std::string::npos) << err;
}

TEST_F(TaskTest, TimeLimitKillsAndCountsAsFinished) {
    TASK t = make_task("sleep 60");
    t.time_limit = 10;
    const char* argv[] = {"wrapper", nullptr};
    testing::internal::CaptureStderr();
    ASSERT_EQ(t.run(job, 1, const_cast<char**>(argv)), 0);
    int status = -1;
    // The clock is set by hand, so no real time has to pass. The limit must be exceeded: with a
    // limit of 10, a value of 10 runs on and 11 ends the task.
    t.elapsed_time = 10;  // not over the limit yet
    EXPECT_FALSE(t.poll(job, status));
    t.elapsed_time = 11;
    EXPECT_TRUE(t.poll(job, status));
    std::string err = testing::internal::GetCapturedStderr();
    // Reaching the limit is reported as status 0 although the child was killed, so that the job
    // carries on as after a normal end.
    EXPECT_EQ(status, 0);
    EXPECT_NE(err.find(" task " + CHILD + " reached time limit 10\n"), std::string::npos) << err;
    EXPECT_EQ(proc_state(t.pid), 0);
    EXPECT_TRUE(live_descendants().empty());
}

TEST_F(TaskTest, SuspendAndResumeASingleProcess) {
    TASK t = make_task("spin 30");
    ASSERT_TRUE(start(t)) << last_stderr_;
    // Gives the child time to get from the fork to its busy loop before it is stopped.
    usleep(200000);
    // A stopped or continued process shows its new state only once it has been scheduled,
    // which for a nice-19 task on a busy machine can take a while.
    t.stop(job);
    // The flag changes within the call, while the process state follows later, so only the state
    // needs waiting for.
    EXPECT_TRUE(t.suspended);
    EXPECT_TRUE(wait_until([&] { return proc_state(t.pid) == 'T'; }, 5)) << proc_state(t.pid);
    t.resume(job);
    EXPECT_FALSE(t.suspended);
    // The child spins without sleeping, so once continued it shows as running (R) and not as
    // sleeping.
    EXPECT_TRUE(wait_until([&] { return proc_state(t.pid) == 'R'; }, 5)) << proc_state(t.pid);
}

TEST_F(TaskTest, MultiProcessSuspendReachesTheWholeTree) {
    TASK t = make_task("fork 2 spin 30");
    t.multi_process = true;
    ASSERT_TRUE(start(t)) << last_stderr_;
    std::vector<int> tree;
    // Waits up to about 5 seconds for the task and its two children. The list is taken before the
    // stop, so the checks below look at the same three processes throughout.
    for (int i = 0; i < 500 && tree.size() < 3; i++) {
        usleep(10000);
        tree = live_descendants();
    }
    ASSERT_EQ(tree.size(), 3u);
    // Asks whether all processes are stopped (true) or none of them is (false). A mixture gives
    // false either way, so a signal that reached only part of the tree fails both checks.
    auto all_in_state_t = [&](bool want) {
        for (int p : tree) {
            if ((proc_state(p) == 'T') != want) return false;
        }
        return true;
    };
    t.stop(job);
    EXPECT_TRUE(wait_until([&] { return all_in_state_t(true); }, 5));
    for (int p : tree) EXPECT_EQ(proc_state(p), 'T') << p;
    t.resume(job);
    EXPECT_TRUE(wait_until([&] { return all_in_state_t(false); }, 5));
    for (int p : tree) EXPECT_NE(proc_state(p), 'T') << p;
}

TEST_F(TaskTest, KillLeavesNothingBehind) {
    struct CASE {
        const char* name;
        const char* command;
        bool multi_process;
        bool suspend;
    };
    // The last two cases ignore SIGTERM, so it takes SIGKILL to end them. They also leave
    // multi_process off: kill() has to reach the whole tree whatever that flag says. The orphan
    // has lost its parent and is found only because this process is a subreaper.
    const CASE cases[] = {
        {"suspended single process", "sleep 60", false, true},
        {"suspended tree", "fork 2 sleep 60", true, true},
        {"tree ignoring SIGTERM", "ignore-term fork 2 sleep 60", false, false},
        {"orphaned grandchild", "orphan ignore-term sleep 60", false, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TASK t = make_task(c.command);
        t.multi_process = c.multi_process;
        ASSERT_TRUE(start(t)) << last_stderr_;
        // Lets the child build its tree and start ignoring the signal before it is killed.
        usleep(300000);
        // Without this a child that ended early would pass the final check with nothing having
        // been killed.
        EXPECT_FALSE(live_descendants().empty());
        if (c.suspend) t.stop(job);
        t.kill(job);
        // Looked at once, without waiting: by the time kill() returns, the tree has to be gone.
        EXPECT_TRUE(live_descendants().empty());
    }
}

TEST_F(TaskTest, CpuTimeOfTheTreeNeverDecreases) {
    // Each child burns a tenth of a CPU second, however long a busy machine makes that take.
    TASK t = make_task("fork 2 burn 0.1");
    ASSERT_TRUE(start(t)) << last_stderr_;
    double during = 0;
    int status = -1;
    // The sample is taken only after poll() has said that the task is still running. The limit of
    // about 60 seconds is generous because the children need CPU time, not elapsed time.
    for (int i = 0; i < 6000 && !t.poll(job, status); i++) {
        during = t.cpu_time();  // the highest sample of the running tree
        usleep(10000);
    }
    EXPECT_EQ(status, 0);
    // Two children at 0.1 seconds each come to about 0.2, so 0.05 leaves room for a last sample
    // taken well before the end.
    EXPECT_GT(during, 0.05);
    EXPECT_GE(t.cpu_time(), during);  // the tree is gone: the old value stays
    EXPECT_GE(t.final_cpu_time, during);
}

TEST_F(TaskTest, FractionDoneFile) {
    struct CASE {
        const char* name;
        const char* content;  // null: no file
        double expected;
    };
    // Values are held between 0 and 1, so 1.5 gives 1 and -3 gives 0. In "only the last 32 bytes"
    // the line of blanks pushes 0.9 out of reach. "long file" has 50 bytes, so the last 32 begin
    // at offset 18, inside "0.04"; the stray "4" at the front must not count, as the last number,
    // 0.66, wins.
    const CASE cases[] = {
        {"no file", nullptr, 0},
        {"empty", "", 0},
        {"last line wins", "0.1\n0.5\n0.75\n", 0.75},
        {"above one", "1.5\n", 1},
        {"negative", "-3\n", 0},
        {"text after the number", "0.4 done\n", 0.4},
        {"no number", "working\n", 0},
        {"last line without a number", "0.3\nworking\n", 0.3},
        {"not a number", "nan\n", 0},
        {"only the last 32 bytes", "0.9\n                                        \n", 0},
        {"long file", "0.01\n0.02\n0.03\n0.04\n0.05\n0.06\n0.07\n0.08\n0.09\n0.66\n", 0.66},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TASK t;
        // No process is started: fraction_done() needs just the file name, so the file can be
        // written directly.
        t.fraction_done_filename = "frac.txt";
        unlink("frac.txt");
        if (c.content) std::ofstream("frac.txt") << c.content;
        EXPECT_DOUBLE_EQ(t.fraction_done(), c.expected);
    }
    TASK none;
    // Without a file name the answer is 0 and no file is involved.
    EXPECT_EQ(none.fraction_done(), 0);
}

TEST_F(TaskTest, StaleFractionFileIsDeletedAtStart) {
    std::ofstream("frac.txt") << "0.9\n";
    TASK t = make_task("exit 0");
    t.fraction_done_filename = "frac.txt";
    EXPECT_EQ(run_to_end(t), 0);
    // The child writes nothing, so the file is missing because run() removed it. Left in place,
    // the 0.9 would be reported as the progress of the new run.
    EXPECT_NE(access("frac.txt", F_OK), 0);
}

TEST_F(TaskTest, CheckpointDetection) {
    TASK t;
    EXPECT_FALSE(t.has_checkpointed());  // no file name
    t.checkpoint_filename = "ckpt";
    EXPECT_FALSE(t.has_checkpointed());  // no file yet
    std::ofstream("ckpt") << "1";
    // Modification times are set outright, which makes the test independent of the clock and of
    // how finely the file system stores times.
    struct timeval times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimes("ckpt", times), 0);
    EXPECT_FALSE(t.has_checkpointed());  // present at the first look
    EXPECT_FALSE(t.has_checkpointed());
    times[0].tv_sec = times[1].tv_sec = 1001;
    ASSERT_EQ(utimes("ckpt", times), 0);
    // The time moved from 1000 to 1001. The call also remembers the new time, which is why asking
    // again gives false.
    EXPECT_TRUE(t.has_checkpointed());  // counted once
    EXPECT_FALSE(t.has_checkpointed());
    times[0].tv_usec = times[1].tv_usec = 500000;  // same second
    ASSERT_EQ(utimes("ckpt", times), 0);
    // Times are compared in whole seconds: 1001.5 still counts as 1001, so two checkpoints within
    // the same second are seen as one.
    EXPECT_FALSE(t.has_checkpointed());
}

TEST_F(TaskTest, EnvironmentArray) {
    TASK t;
    t.env_vars = {"A=1", "B=2", "C=3"};
    char** env = nullptr;
    // The second argument is the number of entries to take: with 2 of the 3 strings the array has
    // three slots, the last one the null pointer that ends an environment for exec.
    t.set_up_env_vars(&env, 2);
    ASSERT_NE(env, nullptr);
    EXPECT_STREQ(env[0], "A=1");
    EXPECT_STREQ(env[1], "B=2");
    EXPECT_EQ(env[2], nullptr);
    // The array belongs to the caller and is released with delete[]; the strings in it are not
    // freed here.
    delete[] env;
}

}  // namespace
