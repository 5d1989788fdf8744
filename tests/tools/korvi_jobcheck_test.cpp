// korvi-jobcheck over a table of good and broken job descriptions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "archive/korvi_zip.h"
#include "samples/wrapper/regexp.h"
#include "tests/support/tool_runner.h"
#include "tests/support/test_files.h"

namespace {

const std::string JOBCHECK = std::string(KORVI_BINARY_DIR) + "/tools/korvi-jobcheck";

std::string re_error_text(const char* pattern) {
    tag_regexp* re = nullptr;
    int code = re_comp_w(&re, pattern);
    if (re) re_free(re);
    char buf[256];
    re_error(code, nullptr, buf, sizeof(buf));
    return buf;
}

const char* const WORKER_TASK =
    "<task><application>bin/worker</application><command_line>-t $NTHREADS -d "
    "$PROJECT_DIR/data</command_line><stdout_filename>out.txt</stdout_filename>"
    "<checkpoint_filename>ckpt</checkpoint_filename><time_limit>3600</time_limit></task>\n";

struct Case {
    const char* name;
    std::string job;                  // job.xml
    std::vector<std::string> args;    // before the directory
    int status;
    std::vector<std::string> expected;     // lines (or parts of lines) of the output
    std::vector<std::string> not_expected;
};

TEST(KorviJobcheck, TableOfJobs) {
    const std::string bad_pattern = "(unclosed";
    Case cases[] = {
        {"good job",
         std::string("<?xml version=\"1.0\"?>\n<job_desc>\n") + WORKER_TASK +
             "<zip_output><zipfilename>results.zip</zipfilename><filename>.*\\.dat</filename>"
             "</zip_output>\n</job_desc>\n",
         {"--nthreads", "4"}, 0,
         {"task 1 (worker)\n  program:       bin/worker\n  command line:  -t 4 -d ./data\n"
          "  progress:      100.0% of the job (weight 1)\n  stdin:         (none)\n"
          "  stdout:        out.txt (appended)\n",
          "  checkpoint:    ckpt\n", "  time limit:    3600 s\n", "output archive results.zip, files matching:\n  .*\\.dat\n",
          "korvi-jobcheck: the job can run (0 warnings)"},
         {"warning:", "error:"}},
        {"weights share the progress",
         "<job_desc><task><application>bin/worker</application><weight>1</weight></task>"
         "<task><application>bin/worker</application><weight>3</weight></task>"
         "<task><application>bin/worker</application><daemon/><multi_process>1</multi_process></task></job_desc>",
         {}, 0,
         {"  progress:      25.0% of the job (weight 1)", "  progress:      75.0% of the job (weight 3)",
          "daemon 1 (worker)", "  flags:         daemon multi_process"},
         {}},
        {"all weights 0",
         "<job_desc><task><application>bin/worker</application><weight>0</weight></task>"
         "<task><application>bin/worker</application><weight>0</weight></task></job_desc>",
         {}, 0,
         {"warning: job_desc: the weights of all tasks are 0: each task counts the same",
          "  progress:      50.0% of the job (weight 0)", "the job can run (1 warning)"},
         {}},
        // The reader wants a start tag; the empty-element form is no job description to it.
        {"empty-element root", "<job_desc/>", {}, 1,
         {"error: job.xml: not a job description", "the job cannot run (1 error, 0 warnings)"}, {}},
        {"no tasks at all", "<job_desc></job_desc>", {}, 0,
         {"warning: job_desc: no tasks: the job does nothing"}, {}},
        {"not a job description", "<job><task/></job>", {}, 1,
         {"error: job.xml: not a job description", "the job cannot run (1 error, 0 warnings)"}, {}},
        {"cut inside a task", "<job_desc><task><application>bin/worker</application>", {}, 1,
         {"error: task element #1: the file ends inside this element; it is dropped",
          "error: job_desc: the file ends before </job_desc>"},
         {"task 1 (worker)\n"}},
        {"missing program",
         "<job_desc><task><application>bin/nothing</application></task></job_desc>", {}, 1,
         {"  program:       bin/nothing (missing)",
          "error: task 1 (nothing): program bin/nothing not found: the task cannot start"},
         {}},
        {"no application", "<job_desc><task><weight>2</weight></task></job_desc>", {}, 1,
         {"error: task 1: no <application>: the task cannot start"}, {}},
        {"pattern that does not compile",
         "<job_desc>" + std::string(WORKER_TASK) + "<zip_output><zipfilename>r.zip</zipfilename>"
             "<filename>" + bad_pattern + "</filename></zip_output></job_desc>",
         {}, 1,
         {"error: zip_output #1: output pattern \"(unclosed\" does not compile: " +
              re_error_text("(unclosed") + " (the wrapper ends with status 1)",
          "  (unclosed (does not compile)"},
         {}},
        {"ignored task elements",
         "<job_desc><task><application>bin/worker</application><colour>blue</colour>"
         "<Weight>2</Weight><weight>abc</weight><daemon>yes</daemon><time_limit>1h</time_limit>"
         "<nested><a>1</a></nested></task></job_desc>",
         {}, 0,
         {"warning: task 1 (worker): element <colour> will be ignored",
          "warning: task 1 (worker): element <Weight> will be ignored",
          "warning: task 1 (worker): <weight> value \"abc\" is not read; the weight stays 1",
          "warning: task 1 (worker): <daemon> value \"yes\" is not read; the flag stays off",
          "warning: task 1 (worker): <time_limit> value \"1h\" is not read; there is no time limit",
          "warning: task 1 (worker): element <nested> will be ignored",
          "  progress:      100.0% of the job (weight 1)"},
         {"element <a>"}},
        {"parser complaints",
         "<job_desc>stray\n<task><application>bin/worker</application>oops</task>"
         "<unzip_input><zipfilename>in.zip</zipfilename><bogus/></unzip_input><extra/></job_desc>",
         {}, 0,
         {"warning: job_desc: unexpected text in job.xml: stray",
          "warning: task 1 (worker): TASK::parse(): unexpected text oops",
          "warning: unzip_input #1: unexpected tag in job.xml: bogus/",
          "warning: job_desc: unexpected tag in job.xml: extra/",
          "warning: unzip_input in.zip: input archive in.zip not found: the wrapper skips it"},
         {}},
        {"output archive is an input",
         "<job_desc>" + std::string(WORKER_TASK) +
             "<unzip_input><zipfilename>data.zip</zipfilename></unzip_input>"
             "<zip_output><zipfilename>data.zip</zipfilename><filename>.*</filename></zip_output></job_desc>",
         {}, 1,
         {"error: zip_output data.zip: output archive data.zip is also an input archive"}, {}},
        {"patterns without an archive",
         "<job_desc>" + std::string(WORKER_TASK) + "<zip_output><filename>.*</filename></zip_output></job_desc>",
         {}, 0,
         {"warning: zip_output: output patterns but no <zipfilename>: nothing is packed"}, {}},
        {"program from an input archive",
         "<job_desc><task><application>packed_worker</application></task>"
         "<unzip_input><zipfilename>data.zip</zipfilename></unzip_input></job_desc>",
         {}, 0, {"  program:       packed_worker (from input archive data.zip)", "input archive data.zip\n"}, {}},
        {"device macros from the init data",
         "<job_desc><task><application>bin/worker</application><exec_dir>bin</exec_dir>"
         "<setenv>CUDA_VISIBLE_DEVICES=$GPU_DEVICE_NUM</setenv>"
         "<command_line>-t $NTHREADS --platform $GPU_TYPE</command_line></task>"
         "<task><application>bin/worker</application><daemon/>"
         "<command_line>--cl $GPU_OPENCL_DEV_INDEX</command_line></task></job_desc>",
         {"--nthreads", "2"}, 0,
         {"  command line:  -t 2 --platform $GPU_TYPE\n",
          "  environment:   CUDA_VISIBLE_DEVICES=$GPU_DEVICE_NUM\n",
          "  init data:     $GPU_DEVICE_NUM and $GPU_TYPE are filled from init_data.xml when the "
          "task starts\n",
          "  init data:     $GPU_OPENCL_DEV_INDEX is filled from init_data.xml when the daemon starts\n"},
         {"warning:"}},
        {"program in the project directory, unknown",
         "<job_desc><task><application>$PROJECT_DIR/bin/worker</application>"
         "<append_cmdline_args/></task></job_desc>",
         {"--nthreads", "2"}, 0,
         {"  program:       /bin/worker (depends on the project directory; give --project-dir to check it)",
          "  command line:  --nthreads 2", "  flags:         append_cmdline_args"},
         {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_EQ(0, mkdir(dir.file("bin").c_str(), 0755));
        dir.write("bin/worker", "#!/bin/sh\nexit 0\n", 0755);
        dir.write("job.xml", c.job);
        ASSERT_EQ(0, mkdir(dir.file("src").c_str(), 0755));
        dir.write("src/packed_worker", "#!/bin/sh\n", 0755);
        if (contains(c.job, "data.zip")) {
            ASSERT_EQ(0, chdir(dir.path.c_str()));
            const std::vector<std::string> members = {"src/packed_worker"};
            ASSERT_EQ(0, korvi_zip(ZIP_PACK, std::string("data.zip"), &members));
            ASSERT_EQ(0, chdir("/"));
        }
        std::vector<std::string> argv = {JOBCHECK};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(dir.path);
        TOOL_RESULT r = run_tool(argv);
        EXPECT_EQ(c.status, r.status) << c.name << "\n" << r.out << r.err;
        for (const auto& e : c.expected) EXPECT_TRUE(contains(r.out, e)) << c.name << ": " << e << "\n" << r.out;
        for (const auto& e : c.not_expected) EXPECT_FALSE(contains(r.out, e)) << c.name << ": " << e << "\n" << r.out;
        EXPECT_EQ("", r.err) << c.name;
    }
}

TEST(KorviJobcheck, WaysToNameTheJob) {
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("bin").c_str(), 0755));
    dir.write("bin/worker", "#!/bin/sh\n", 0755);
    dir.write("other.xml", std::string("<job_desc>") + WORKER_TASK + "</job_desc>");

    // A job file by its own name: names resolve in its directory, wherever we stand.
    TOOL_RESULT r = run_tool({JOBCHECK, dir.file("other.xml")}, "/");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "job " + dir.file("other.xml"))) << r.out;
    EXPECT_TRUE(contains(r.out, "  program:       bin/worker\n")) << r.out;

    // The current directory by default; no job.xml there.
    r = run_tool({JOBCHECK}, dir.path);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(contains(r.out, "error: job.xml: can't open job.xml")) << r.out;

    // A job.xml that is a link file naming the real one, as in a slot.
    dir.write("job.xml", "<soft_link>" + dir.file("other.xml") + "</soft_link>\n");
    r = run_tool({JOBCHECK, dir.path});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "job " + dir.file("other.xml"))) << r.out;

    // The project directory, given.
    dir.write("proj.xml", "<job_desc><task><application>$PROJECT_DIR/bin/worker</application></task></job_desc>");
    r = run_tool({JOBCHECK, "--project-dir", dir.path, dir.file("proj.xml")});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "  program:       " + dir.file("bin/worker") + "\n")) << r.out;
    r = run_tool({JOBCHECK, "--project-dir", "/nonexistent", dir.file("proj.xml")});
    EXPECT_EQ(1, r.status) << r.out;

    // Bad use.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--nthreads", "0"}, {"--nthreads", "x"}, {"--nthreads"}, {"--bogus"}, {"a", "b"}}) {
        std::vector<std::string> argv = {JOBCHECK};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(2, run_tool(argv).status) << args[0];
    }
}

}  // namespace
