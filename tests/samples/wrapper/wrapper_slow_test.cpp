// The wrapper program end to end, standalone (no client): real slot directories, real task
// processes, every exit status, the checkpoint across restarts, daemons, archives. After every
// run no process of the job may be left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/job_slot.h"
#include "tests/support/test_client.h"

namespace {

// Runs the real wrapper in a slot directory that the test fills with job.xml and the files the job
// needs, and judges it from outside: by its exit status, stderr.txt, the checkpoint and the files
// its tasks leave. Most tests block in run_wrapper(); those that must act while a task is running
// use start_wrapper() and wait_wrapper(). Tests that loop over a table take a fresh slot for each
// case and look for leftover processes inside the loop, because TearDown() looks once, after the
// last case.
class WrapperTest : public ::testing::Test {
protected:
    // Has to come before the wrapper starts: an orphan of the job is then adopted by this process,
    // not by init, and stays within reach of live_descendants().
    void SetUp() override { make_subreaper(); }
    // Also runs after a failed ASSERT in the test body, and while the slot still exists.
    void TearDown() override {
        EXPECT_TRUE(live_descendants().empty()) << "processes of the job are left";
    }
    std::string err() const { return slot.get("stderr.txt"); }
    // A plain substring search: the leading space and trailing newline in the expected texts pin
    // down where a message starts and ends.
    bool logged(const std::string& text) const { return err().find(text) != std::string::npos; }
    JOB_SLOT slot;
};

TEST_F(WrapperTest, RestartSkipsFinishedTasks) {
    slot.put("job.xml", job(task("touch ran1", "<weight>1</weight>") +
                            task("touch ran2 burn 0.05", "<weight>2</weight>") +
                            task("touch ran3", "<weight>1</weight>")));
    // The number of finished tasks, then the CPU seconds used so far. With 1 here the first task
    // is skipped, and the two that run bring the count to 3.
    slot.put("wrapper_checkpoint.txt", "1 100.000000\n");
    EXPECT_EQ(slot.run_wrapper(), 0) << err();
    EXPECT_FALSE(slot.exists("ran1"));
    EXPECT_TRUE(slot.exists("ran2"));
    EXPECT_TRUE(slot.exists("ran3"));
    int n = 0;
    double cpu = 0;
    ASSERT_EQ(sscanf(slot.get("wrapper_checkpoint.txt").c_str(), "%d %lf", &n, &cpu), 2);
    EXPECT_EQ(n, 3);
    EXPECT_GT(cpu, 100.0);  // the stored CPU time plus what the burning task used
    EXPECT_TRUE(slot.exists("korvi_finish_called"));
    // The checkpoint is written under this name first, so a file left here would mean that the
    // last write was not completed.
    EXPECT_FALSE(slot.exists("wrapper_checkpoint.txt.temp"));
    EXPECT_TRUE(logged(" wrapper: starting\n"));
}

TEST_F(WrapperTest, ExitStatuses) {
    struct CASE {
        const char* name;
        std::string job_xml;  // empty: no job.xml
        // Empty means that the job starts without a checkpoint.
        std::string checkpoint;
        int status;
        std::string message;
    };
    // The "app exit status" texts show the raw wait status in hex: exit code 1 sits in the second
    // byte, 0x100, while a death by signal 9 is the bare 0x9. An exit status keeps eight bits, so
    // the -112 of the parse error corresponds to 256 - 112 = 144. Output patterns are regular
    // expressions, which is why the glob *.dat is refused.
    const CASE cases[] = {
        {"task exits 1", job(task("exit 1") + task("touch never")), "", 195,
         " app exit status: 0x100\n"},
        {"task killed by signal 9", job(task("kill-self 9")), "", 195, " app exit status: 0x9\n"},
        {"checkpoint too large", job(task("exit 0") + task("exit 0") + task("exit 0")), "5 0\n",
         1, " Checkpoint file: ntasks_completed too large: 5 > 3\n"},
        {"no job file", "", "", 148, " can't open job file job.xml\n"},
        {"not a job file", "<job>\n</job>\n", "", 144, " can't parse job file: -112\n"},
        {"application missing", job("<task><application>nothing_here</application></task>"), "",
         1, "application nothing_here missing\n"},
        {"no tasks at all", job(""), "", 0, " called korvi_finish\n"},
        {"a glob as output pattern",
         job("<zip_output><zipfilename>out.zip</zipfilename><filename>*.dat</filename>"
             "</zip_output>" + task("touch never")),
         "", 1, "(re_comp_w() failed: -7)\n"},
        {"task cannot exec", job("<task><application>job.xml</application></task>"), "", 195,
         " execv() failed for job.xml: Permission denied\n"},
        {"invalid output pattern",
         job("<zip_output><zipfilename>out.zip</zipfilename><filename>result_(</filename>"
             "</zip_output>" + task("touch never")),
         "", 1, " output pattern \"result_(\" in job.xml does not compile: "},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        JOB_SLOT s;
        if (!c.job_xml.empty()) s.put("job.xml", c.job_xml);
        if (!c.checkpoint.empty()) s.put("wrapper_checkpoint.txt", c.checkpoint);
        EXPECT_EQ(s.run_wrapper(), c.status);
        std::string e = s.get("stderr.txt");
        EXPECT_NE(e.find(c.message), std::string::npos) << e;
        // Holds for two kinds of case: a failed task must keep the next one from starting, and a
        // bad output pattern must end the job before its first task.
        EXPECT_FALSE(s.exists("never"));
        EXPECT_TRUE(live_descendants().empty());
    }
}

TEST_F(WrapperTest, FailedTaskDoesNotAdvanceTheCheckpoint) {
    slot.put("job.xml", job(task("exit 0") + task("exit 3")));
    EXPECT_EQ(slot.run_wrapper(), 195);
    // The space belongs to the comparison: "1 " cannot match a count such as 10.
    EXPECT_EQ(slot.get("wrapper_checkpoint.txt").substr(0, 2), "1 ");
    EXPECT_FALSE(slot.exists("korvi_finish_called"));
}

TEST_F(WrapperTest, TaskEndedBySigtermIsNotRecordedAsFinished) {
    // A batch system's SIGTERM reaches the task as well as the wrapper, and this task ends
    // with 0 on it. The wrapper is held stopped until the task's end is there to be seen, so
    // that it meets both at once, whichever way the race would go.
    slot.put("ends_on_term.sh",
             "#!/bin/sh\n"
             "trap 'exit 0' TERM\n"
             "echo $$ > task.pid\n"
             "while :; do sleep 0.1; done\n");
    // The wrapper executes the script directly, so it needs the execute bit; without it the task
    // would fail with 195, as in the "task cannot exec" case.
    ASSERT_EQ(chmod(slot.path("ends_on_term.sh").c_str(), 0755), 0);
    slot.put("job.xml", job("<task><application>ends_on_term.sh</application></task>\n" +
                            task("touch ran2")));
    const int wrapper = slot.start_wrapper();
    // The script writes its pid after setting the trap, so a filled task.pid also means that
    // SIGTERM will now lead to exit 0.
    ASSERT_TRUE(wait_until([&] { return !slot.get("task.pid").empty(); }, 20)) << err();
    const int task_pid = atoi(slot.get("task.pid").c_str());
    ASSERT_EQ(kill(wrapper, SIGSTOP), 0);
    // Signals take effect asynchronously; going on before the wrapper is really stopped would let
    // it see the task's end first.
    ASSERT_TRUE(wait_until([&] { return proc_state(wrapper) == 'T'; }, 10));
    ASSERT_EQ(kill(task_pid, SIGTERM), 0);
    // The task stays a zombie because its stopped parent cannot reap it, so its exit status 0 is
    // waiting when the wrapper goes on.
    ASSERT_TRUE(wait_until([&] { return proc_state(task_pid) == 'Z'; }, 10));
    // A stopped process does not act on SIGTERM until it is continued. Sent before SIGCONT, the
    // signal is already pending when the wrapper wakes; in the other order it could record the
    // task first.
    ASSERT_EQ(kill(wrapper, SIGTERM), 0);
    ASSERT_EQ(kill(wrapper, SIGCONT), 0);
    // 128 + 15, the usual status for an end by SIGTERM.
    EXPECT_EQ(slot.wait_wrapper(30), 143) << err();
    int n = 0;
    double cpu = 0;
    // The result is not checked: with no checkpoint to read, n keeps its 0, which is just as right
    // here as a recorded 0.
    sscanf(slot.get("wrapper_checkpoint.txt").c_str(), "%d %lf", &n, &cpu);
    EXPECT_EQ(n, 0) << "the task ended by the signal counts as finished";
    EXPECT_FALSE(slot.exists("ran2"));
}

TEST_F(WrapperTest, TimeLimitCountsAsFinished) {
    slot.put("job.xml", job(task("sleep 60", "<time_limit>1</time_limit>") + task("touch next")));
    // The 30 seconds are well below the task's 60, so a limit that is not enforced cannot pass. A
    // task killed at its limit gives status 0 and lets the next one run, unlike one that dies from
    // a signal of its own, which gives 195.
    EXPECT_EQ(slot.run_wrapper({}, 30), 0) << err();
    EXPECT_TRUE(logged(" reached time limit 1\n")) << err();
    EXPECT_TRUE(slot.exists("next"));
}

TEST_F(WrapperTest, ThreadsMacroAndAppendedArguments) {
    slot.put("job.xml",
             job(task("args a1.txt -t $NTHREADS", "<append_cmdline_args/>") + task("args a2.txt")));
    EXPECT_EQ(slot.run_wrapper({"--nthreads", "8", "extra"}), 0) << err();
    // $NTHREADS has become 8, and the wrapper's whole argument list follows, --nthreads included.
    // The second task lacks append_cmdline_args and gets none of it.
    EXPECT_EQ(slot.get("a1.txt"), "args\na1.txt\n-t\n8\n--nthreads\n8\nextra\n");
    EXPECT_EQ(slot.get("a2.txt"), "args\na2.txt\n");

    JOB_SLOT last;  // "--nthreads" with no value after it is ignored
    last.put("job.xml", job(task("args a.txt $NTHREADS", "<append_cmdline_args/>")));
    EXPECT_EQ(last.run_wrapper({"--nthreads"}), 0);
    // Without a usable value the macro falls back to 1, yet the lone flag is still passed on.
    EXPECT_EQ(last.get("a.txt"), "args\na.txt\n1\n--nthreads\n");
}

TEST_F(WrapperTest, EnvironmentRedirectionsAndWorkingDirectory) {
    ASSERT_EQ(mkdir(slot.path("work").c_str(), 0755), 0);
    slot.put("in.txt", "input line\n");
    slot.put("job.xml", job(task("env env.txt cat pwd where.txt",
                                 "<setenv>ONLY=this</setenv><setenv>P=$PROJECT_DIR/x</setenv>"
                                 "<exec_dir>work</exec_dir><stdin_filename>in.txt</stdin_filename>"
                                 "<stdout_filename>out.txt</stdout_filename>")));
    EXPECT_EQ(slot.run_wrapper(), 0) << err();
    // The comparison is exact: the setenv entries are the task's whole environment, with nothing
    // inherited from the wrapper. Without init data $PROJECT_DIR stands for ".".
    EXPECT_EQ(slot.get("work/env.txt"), "ONLY=this\nP=./x\n");
    // The redirection files are looked up in the slot, whereas names the task opens itself, such
    // as env.txt, end up in exec_dir.
    EXPECT_EQ(slot.get("out.txt"), "input line\n");
    EXPECT_EQ(slot.get("work/where.txt"), slot.dir() + "/work\n");
}

TEST_F(WrapperTest, ProgramInTheSlotRunsInItsExecDir) {
    // Found in the slot, directly or through a link file with a relative target, and run in
    // exec_dir all the same.
    ASSERT_EQ(mkdir(slot.path("work").c_str(), 0755), 0);
    ASSERT_EQ(system(("cp '" + task_child() + "' '" + slot.path("prog") + "'").c_str()), 0);
    slot.put("linked", "<soft_link>prog</soft_link>\n");
    slot.put("job.xml",
             job("<task><application>prog</application><exec_dir>work</exec_dir>"
                 "<command_line>pwd one.txt</command_line></task>"
                 "<task><application>linked</application><exec_dir>work</exec_dir>"
                 "<command_line>pwd two.txt</command_line></task>"));
    EXPECT_EQ(slot.run_wrapper(), 0) << err();
    // There is no work/prog, so a relative program path that was only resolved after the change to
    // exec_dir would not be found.
    EXPECT_EQ(slot.get("work/one.txt"), slot.dir() + "/work\n");
    EXPECT_EQ(slot.get("work/two.txt"), slot.dir() + "/work\n");
}

TEST_F(WrapperTest, ProjectDirFromTheInitData) {
    std::string helpers = KORVI_TEST_HELPERS_DIR;
    // Supplies the value for $PROJECT_DIR, which is expanded in the application name as well; the
    // log line checked below shows the full path.
    slot.put("init_data.xml", "<app_init_data>\n<project_dir>" + helpers +
                                  "</project_dir>\n</app_init_data>\n");
    slot.put("job.xml",
             job("<task><application>$PROJECT_DIR/wrapper_task_child</application>"
                 "<command_line>touch ran</command_line></task>"));
    EXPECT_EQ(slot.run_wrapper(), 0) << err();
    EXPECT_TRUE(slot.exists("ran"));
    EXPECT_TRUE(logged("running " + helpers + "/wrapper_task_child")) << err();
}

TEST_F(WrapperTest, TaskCheckpointIsRecorded) {
    slot.put("job.xml",
             // The file's first appearance sets the baseline; the change after it counts.
             job(task("touch ckpt burn 0.05 spin 2.2 touch ckpt sleep 2.5",
                      "<checkpoint_filename>ckpt</checkpoint_filename>") +
                 task("sleep 2")));
    // Started in the background because the checkpoint has to be read while the first task is
    // still running; its closing sleep of 2.5 seconds leaves time for that.
    slot.start_wrapper();
    // While the first task runs, its checkpoint brings the wrapper's checkpoint CPU time up.
    std::string seen;
    for (int i = 0; i < 2000; i++) {  // a minute at most
        seen = slot.get("wrapper_checkpoint.txt");
        // Waits for a count of 0, so the first task is unfinished, together with a CPU time above
        // the initial zero. The size test keeps seen[0] off an empty string. If the minute runs
        // out, the last text read goes on to the checks below and fails there.
        if (seen.size() > 2 && seen[0] == '0' && seen != "0 0.000000\n") break;
        usleep(30000);
    }
    int n = -1;
    double cpu = 0;
    ASSERT_EQ(sscanf(seen.c_str(), "%d %lf", &n, &cpu), 2) << seen;
    EXPECT_EQ(n, 0);
    EXPECT_GT(cpu, 0.0);
    EXPECT_EQ(slot.wait_wrapper(60), 0) << err();
    EXPECT_EQ(slot.get("wrapper_checkpoint.txt")[0], '2');
}

TEST_F(WrapperTest, UnwritableCheckpointIsNotFatal) {
    // Something in the way of the temporary file: no checkpoint is recorded, the job goes on,
    // and the old checkpoint stays whole.
    ASSERT_EQ(mkdir(slot.path("wrapper_checkpoint.txt.temp").c_str(), 0755), 0);
    slot.put("wrapper_checkpoint.txt", "1 5.000000\n");
    slot.put("job.xml", job(task("touch one") + task("touch two")));
    EXPECT_EQ(slot.run_wrapper(), 0) << err();
    EXPECT_FALSE(slot.exists("one"));
    EXPECT_TRUE(slot.exists("two"));
    // Still 1 although both tasks are now done, so another start would run the second task again.
    EXPECT_EQ(slot.get("wrapper_checkpoint.txt"), "1 5.000000\n");
}

TEST_F(WrapperTest, DaemonsRunBesideTheTasksAndAllEnd) {
    // One daemon ignores the termination signal and has children of its own; another leaves an
    // orphan behind. None of them may outlive the wrapper.
    slot.put("job.xml",
             job(task("pidfile d1.pid ignore-term fork 2 sleep 300", "<daemon/>") +
                 task("orphan ignore-term sleep 300", "<daemon/>") + task("sleep 0.5")));
    // The daemons would sleep for 300 seconds; the job is over when its last ordinary task ends,
    // and their forced end does not spoil the status 0.
    EXPECT_EQ(slot.run_wrapper(), 0) << err();
    std::string pid = slot.get("d1.pid");
    ASSERT_FALSE(pid.empty());
    // State 0 means that the process is gone altogether; a zombie would show as 'Z'.
    EXPECT_EQ(proc_state(atoi(pid.c_str())), 0);
}

TEST_F(WrapperTest, DaemonsStopBeforeFatalExits) {
    struct CASE {
        const char* name;
        std::string tasks;
        int status;
    };
    const CASE cases[] = {
        {"application missing", "<task><application>missing_app</application></task>", 1},
        {"task fails", task("exit 2"), 195},
        {"daemon missing", "<task><application>missing_daemon</application><daemon/></task>", 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        JOB_SLOT s;
        // Each job begins with a daemon that ignores SIGTERM, so asking it to stop is not enough
        // on any of these error paths.
        s.put("job.xml", job(task("ignore-term sleep 300", "<daemon/>") + c.tasks));
        EXPECT_EQ(s.run_wrapper(), c.status) << s.get("stderr.txt");
        EXPECT_TRUE(live_descendants().empty());
    }
}

TEST_F(WrapperTest, LeftoversOfAFinishedTaskEnd) {
    // The orphan outlives the task that started it and ignores SIGTERM. It must neither hold up
    // the job nor fail it, and must be gone by the end.
    slot.put("job.xml", job(task("orphan ignore-term pidfile orphan.pid sleep 300") + task("sleep 1.5")));
    EXPECT_EQ(slot.run_wrapper(), 0) << err();
    std::string pid = slot.get("orphan.pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(proc_state(atoi(pid.c_str())), 0);
}

TEST_F(WrapperTest, ExampleJobRunsToTheEnd) {
    // The example is found relative to the path given to the compiler, so the source tree must
    // still be there when the test runs.
    std::string here = __FILE__;  // tests/samples/wrapper/ of the source tree
    std::string example = here.substr(0, here.rfind('/')) + "/../../../examples/example_job";
    ASSERT_EQ(system(("cp -p '" + example + "'/* '" + slot.dir() + "'/").c_str()), 0);
    EXPECT_EQ(slot.run_wrapper({"--nthreads", "2"}, 120), 0) << err();
    EXPECT_FALSE(slot.exists("input.zip"));  // unpacked and deleted
    // "threads 2" comes from the --nthreads argument above.
    EXPECT_EQ(slot.get("out_result.txt"), "sum 376 (steps 6, threads 2, hello from job.xml)\n");
    EXPECT_EQ(slot.get("wrapper_checkpoint.txt").substr(0, 2), "3 ");
    // The archive holds exactly the new files that match ^out_ or \.log$, and checks out with
    // Python's zipfile and unzip.
    std::string check = "cd '" + slot.dir() + "' && unzip -tq results.zip >/dev/null && python3 -c \""
                        "import zipfile; z = zipfile.ZipFile('results.zip'); "
                        "assert z.testzip() is None; "
                        "n = sorted(z.namelist()); "
                        "assert n == ['out_report.log', 'out_result.txt', 'out_sorted.txt'], n\"";
    // The commands are joined by &&, and a failed assert makes python3 exit with an error, so 0
    // means that both tools accept the archive and the sorted names match. Both must be installed.
    EXPECT_EQ(system(check.c_str()), 0);
}

TEST_F(WrapperTest, HostileInputArchiveIsFatal) {
    // Python stores the entry name as given, so the archive really holds a path that leads out of
    // the slot.
    ASSERT_EQ(system(("cd '" + slot.dir() + "' && python3 -c \"import zipfile; "
                      "z = zipfile.ZipFile('in.zip', 'w'); z.writestr('../korvi_escape.txt', b'x'); "
                      "z.close()\"").c_str()),
              0);
    slot.put("job.xml", job("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>" +
                            task("touch ran")));
    EXPECT_EQ(slot.run_wrapper(), 1);
    EXPECT_TRUE(logged("korvi_unzip() error: ")) << err();
    EXPECT_FALSE(slot.exists("ran"));
    // Looks in the slot's parent directory, where the entry would land if its name were followed.
    EXPECT_FALSE(slot.exists("../korvi_escape.txt"));
}

}  // namespace
