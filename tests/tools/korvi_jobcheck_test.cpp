// korvi-jobcheck over a table of good and broken job descriptions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "archive/korvi_zip.h"
#include "regexp/regexp.h"
#include "tests/support/tool_runner.h"
#include "tests/support/test_files.h"

namespace {

// Compiles the pattern and returns the regexp library's own message for the resulting code, so
// that the row with the broken pattern follows the library's wording instead of a copy of it.
std::string re_error_text(const char* pattern) {
    tag_regexp* re = nullptr;
    int code = re_comp_w(&re, pattern);
    if (re) re_free(re);
    char buf[256];
    // The expression is already released here, so the message is asked for with a null one and
    // rests on the code alone.
    re_error(code, nullptr, buf, sizeof(buf));
    return buf;
}

const char* const WORKER_TASK =
    "<task><application>bin/worker</application><command_line>-t $NTHREADS -d "
    "$PROJECT_DIR/data</command_line><stdout_filename>out.txt</stdout_filename>"
    "<checkpoint_filename>ckpt</checkpoint_filename><time_limit>3600</time_limit></task>\n";

// One row of the table: a job text, the options for the checker, and what must come back. The
// strings in expected and not_expected are plain substrings, each looked for on its own, so the
// order of entries means nothing. An entry that ends in a newline also pins the end of its line.
struct CASE {
    const char* name;
    std::string job;                  // job.xml
    std::vector<std::string> args;    // before the directory
    // 0 when the job can run, even with warnings; 1 as soon as one error is reported. Status 2
    // belongs to bad command lines, which have their own tests below.
    int status;
    // An entry may span several lines, as the first one of the good job does; it then also fixes
    // the order of those lines and allows nothing between them.
    std::vector<std::string> expected;     // lines (or parts of lines) of the output
    std::vector<std::string> not_expected;
};

// Runs the checker once for each row, in a directory built for that row, and compares the exit
// status, the standard output and an empty standard error. A row can rely on an executable
// bin/worker, a bin/plain without execute permission, and the two data archives when its job text
// names them; other files that it mentions are absent on purpose.
TEST(KorviJobcheck, TableOfJobs) {
    // The parenthesis is never closed, so the compile has to fail. The expected strings of the row
    // repeat this pattern as literals, so change them together with it.
    const std::string bad_pattern = "(unclosed";
    CASE cases[] = {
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
        // A byte-order mark and CRLF line ends, as editors on Windows write them.
        {"byte-order mark and CRLF",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<job_desc>\r\n<task>\r\n"
         "<application>bin/worker</application>\r\n<weight>2</weight>\r\n</task>\r\n</job_desc>\r\n",
         {}, 0, {"  progress:      100.0% of the job (weight 2)", "the job can run (0 warnings)"}, {}},
        {"weights share the progress",
         "<job_desc><task><application>bin/worker</application><weight>1</weight></task>"
         "<task><application>bin/worker</application><weight>3</weight></task>"
         "<task><application>bin/worker</application><daemon/><multi_process>1</multi_process></task></job_desc>",
         {}, 0,
         {"  progress:      25.0% of the job (weight 1)", "  progress:      75.0% of the job (weight 3)",
          "daemon 1 (worker)", "  flags:         daemon multi_process"},
         {}},
        {"all weights 0",
         "<job_desc>\n<task><application>bin/worker</application><weight>0</weight></task>"
         "<task><application>bin/worker</application><weight>0</weight></task></job_desc>",
         {}, 0,
         {"job.xml:1: warning: the weights of all tasks are 0: each task counts the same",
          "  progress:      50.0% of the job (weight 0)", "the job can run (1 warning)"},
         {}},
        {"no tasks at all", "\n<job_desc></job_desc>", {}, 0,
         {"job.xml:2: warning: no tasks: the job does nothing"}, {}},
        // The reader wants a start tag; the empty-element form is no job description to it.
        {"empty-element root", "<job_desc/>", {}, 1,
         {"job.xml:1: error: <job_desc/> is empty", "the job cannot run (1 error, 0 warnings)"}, {}},
        {"not a job description", "<?xml version=\"1.0\"?>\n<job>\n<task/></job>", {}, 1,
         {"job.xml:2: error: the first element is <job>, not <job_desc>: this is no job description",
          "the job cannot run (1 error, 0 warnings)"}, {}},
        {"cut inside a task", "<job_desc>\n<task>\n<application>bin/worker</application>", {}, 1,
         {"job.xml:1: error: <job_desc> is never closed: the wrapper's reader looks for </job_desc> "
          "to the end of the file and fails (exit status 144)",
          "job.xml:2: error: <task> is never closed: the wrapper's reader looks for </task> to the "
          "end of the file and fails (exit status 144); this task is dropped"},
         {"task 1 (worker)\n"}},
        // The usual mistakes, each with the line it is on.
        {"misspelt end tags",
         "<job_desc>\n<task>\n<application>bin/worker</application>\n"
         "<command_line>-x 1</commandline>\n<weight>3</wieght>\n</task>\n</job_desc>\n",
         {}, 1,
         {"job.xml:4: error: end tag </commandline> does not match <command_line>; did you mean "
          "</command_line>? The wrapper does not read this <command_line>: the task runs without "
          "these arguments",
          "job.xml:5: error: end tag </wieght> does not match <weight>; did you mean </weight>? "
          "The wrapper does not read this <weight>: the weight stays 1",
          "  command line:  (none)"},
         {}},
        {"misspelt element names",
         "<job_desc>\n<task><application>bin/worker</application>\n<comand_line>-x</comand_line>\n"
         "<Weight>2</Weight>\n<colour>blue</colour>\n<nested><weight>x</weight></nested>\n</task>\n"
         "<zip_ouput>\n<zipfilename>r.zip</zipfilename>\n<filename>.*</filename>\n</zip_ouput>\n"
         "</job_desc>\n",
         {}, 1,
         {"job.xml:3: error: unknown element <comand_line> in <task>; did you mean <command_line>? "
          "The wrapper ignores it: the task runs without these arguments",
          "job.xml:4: error: unknown element <Weight> in <task>; did you mean <weight>?",
          "job.xml:5: warning: unknown element <colour> in <task> is ignored",
          "job.xml:6: warning: unknown element <nested> in <task> is ignored",
          "job.xml:8: error: unknown element <zip_ouput> in <job_desc>; did you mean <zip_output>? "
          "The wrapper ignores it: its files are not packed; no output archive is built",
          "the job cannot run (3 errors, 2 warnings)"},
         {"r.zip", "job.xml:9:", "job.xml:10:"}},
        {"values out of range or not read",
         "<job_desc>\n<task><application>bin/worker</application>\n<time_limit>-5</time_limit>\n"
         "<weight>-1</weight>\n<weight>inf</weight>\n<weight>abc</weight>\n<daemon>yes</daemon>\n"
         "<time_limit>1h</time_limit>\n<setenv>NOEQUALS</setenv>\n<setenv>=x</setenv>\n"
         "<setenv>OK=1</setenv>\n</task>\n</job_desc>\n",
         {}, 1,
         {"job.xml:3: error: negative time limit -5: the wrapper refuses the job (exit status 1)",
          "job.xml:4: error: negative <weight> -1",
          "job.xml:5: error: <weight> inf is not a finite number: the wrapper refuses the job",
          "job.xml:6: error: <weight> value \"abc\" is not read: the weight stays 1",
          "job.xml:7: error: <daemon> value \"yes\" is not read: the flag stays off (write <daemon/> or 1)",
          "job.xml:8: error: <time_limit> value \"1h\" is not read: there is no time limit",
          "job.xml:9: error: <setenv> \"NOEQUALS\" is not NAME=VALUE",
          "job.xml:10: error: <setenv> \"=x\" is not NAME=VALUE",
          "the job cannot run (8 errors, 0 warnings)"},
         {}},
        {"badly nested",
         "<job_desc>\n<task><application>bin/worker</application>\n<command_line>-x\n"
         "</task>\n<task><application>bin/worker<weight>2</weight></application></task>\n"
         "</job_desc>\n</extra>\n",
         {}, 1,
         {"job.xml:3: error: <command_line> is not closed before </task> (line 4): the task runs "
          "without these arguments",
          "job.xml:5: error: element <weight> inside <application> (line 5): the value is not read; "
          "the task has no program"},
         {"extra"}},
        // The wrapper reads on inside an unknown element of job_desc: its tasks count.
        {"tasks inside an unknown element",
         "<job_desc>\n<task/>\n<group>\n<note>x</note>\n<task><application>bin/worker</application>"
         "</task>\n</group>\n<task><application>bin/nothing</application></task>\n</job_desc>\n",
         {}, 1,
         {"job.xml:2: warning: <task/> is empty: the wrapper ignores it",
          "job.xml:3: warning: unknown element <group> in <job_desc> is ignored (the elements inside "
          "it are read as if it were not there)",
          "task 1 (worker)\n", "job.xml:7: error: task 2 (nothing): program bin/nothing not found",
          "the job cannot run (1 error, 2 warnings)"},
         {"<note>"}},
        {"missing program",
         "<job_desc>\n<task>\n<application>bin/nothing</application></task></job_desc>", {}, 1,
         {"  program:       bin/nothing (missing)",
          "job.xml:3: error: task 1 (nothing): program bin/nothing not found: the task cannot start\n"},
         {}},
        {"program on PATH",
         "<job_desc>\n<task><application>python3</application></task></job_desc>", {}, 1,
         {"job.xml:2: error: task 1 (python3): program python3 not found: the task cannot start "
          "(the wrapper does not search PATH: name an interpreter by its absolute path, such as "
          "/usr/bin/python3)"},
         {}},
        {"program not executable",
         "<job_desc>\n<task><application>bin/plain</application></task>\n"
         "<task><application>bin</application></task></job_desc>", {}, 1,
         {"job.xml:2: error: task 1 (plain): program bin/plain is not executable: the task would "
          "fail with \"execv() failed: Permission denied\" (chmod +x bin/plain)",
          "job.xml:3: error: task 2 (bin): program bin is not a file"},
         {}},
        {"no application", "<job_desc>\n<task><weight>2</weight></task></job_desc>", {}, 1,
         {"job.xml:2: error: task 1: no <application>: the task cannot start"}, {}},
        {"missing standard input",
         "<job_desc>\n<task><application>bin/worker</application><stdout_filename>made.txt"
         "</stdout_filename></task>\n<task><application>bin/worker</application>\n"
         "<stdin_filename>made.txt</stdin_filename></task>\n<task><application>bin/worker"
         "</application>\n<stdin_filename>absent.txt</stdin_filename></task></job_desc>",
         {}, 1,
         {"job.xml:6: error: task 3 (worker): standard input absent.txt not found"},
         {"job.xml:4:"}},
        {"pattern that does not compile",
         "<job_desc>" + std::string(WORKER_TASK) + "<zip_output><zipfilename>r.zip</zipfilename>\n"
             "<filename>" + bad_pattern + "</filename></zip_output></job_desc>",
         {}, 1,
         {"job.xml:3: error: output pattern \"(unclosed\" does not compile: " +
              re_error_text("(unclosed") + " (the wrapper ends with status 1)",
          "  (unclosed (does not compile)"},
         {}},
        {"stray text and tags",
         "<job_desc>stray\n<task><application>bin/worker</application>oops</task>\n"
         "<unzip_input><zipfilename>in.zip</zipfilename><bogus/></unzip_input><extra/><unzip_input/></job_desc>",
         {}, 1,
         {"job.xml:1: warning: text \"stray\" inside <job_desc> is ignored",
          "job.xml:2: warning: text \"oops\" inside <task> is ignored",
          "job.xml:3: warning: unknown element <bogus> in <unzip_input> is ignored",
          "job.xml:3: warning: unknown element <extra> in <job_desc> is ignored",
          "job.xml:3: warning: <unzip_input/> is empty: the wrapper ignores it",
          "job.xml:3: error: input archive in.zip not found"},
         {}},
        {"output archive is an input",
         "<job_desc>" + std::string(WORKER_TASK) +
             "<unzip_input><zipfilename>data.zip</zipfilename></unzip_input>\n"
             "<zip_output><zipfilename>data.zip</zipfilename><filename>.*</filename></zip_output></job_desc>",
         {}, 1,
         {"job.xml:3: error: output archive data.zip is also an input archive"}, {}},
        {"patterns without an archive",
         "<job_desc>" + std::string(WORKER_TASK) + "<zip_output><filename>.*</filename></zip_output></job_desc>",
         {}, 0,
         {"job.xml:2: warning: output patterns but no <zipfilename>: nothing is packed"}, {}},
        {"program from an input archive",
         "<job_desc><task><application>packed_worker</application></task>\n"
         "<task><application>packed_plain</application></task>\n"
         "<unzip_input><zipfilename>data.zip</zipfilename></unzip_input></job_desc>",
         {}, 1,
         {"  program:       packed_worker (from input archive data.zip)", "input archive data.zip\n",
          "job.xml:2: error: task 2 (packed_plain): program packed_plain in input archive data.zip "
          "is not executable"},
         {"job.xml:1:"}},
        {"program from a zip64 input archive",
         "<job_desc><task><application>packed_worker</application></task>\n"
         "<unzip_input><zipfilename>data64.zip</zipfilename></unzip_input></job_desc>",
         {}, 0,
         {"  program:       packed_worker (from input archive data64.zip)"},
         {"error:", "warning:"}},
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
         {"--nthreads=2"}, 0,
         {"  program:       /bin/worker (depends on the project directory; give --project-dir to check it)",
          "  command line:  --nthreads 2", "  flags:         append_cmdline_args"},
         {}},
    };
    for (const CASE& c : cases) {
        // Removed again at the end of the iteration, so an archive or program made for one row
        // cannot satisfy a lookup in the next.
        TEMP_DIR dir;
        // A failed ASSERT ends the whole table, because rows without their files would prove
        // nothing. The EXPECT checks further down let the remaining rows run.
        ASSERT_EQ(0, mkdir(dir.file("bin").c_str(), 0755));
        dir.write("bin/worker", "#!/bin/sh\nexit 0\n", 0755);
        // Written in binary mode, so the byte-order mark and the CRLF line ends of that row reach
        // the checker unchanged.
        dir.write("job.xml", c.job);
        ASSERT_EQ(0, mkdir(dir.file("src").c_str(), 0755));
        // The programs to be packed are kept under src, so that the bare name packed_worker in a
        // job matches nothing in the job's own directory and can be found only inside the archive.
        dir.write("src/packed_worker", "#!/bin/sh\n", 0755);
        // The missing execute bit has to survive the packing: a row expects the checker to report
        // it from what the archive records.
        dir.write("src/packed_plain", "#!/bin/sh\n", 0644);
        dir.write("bin/plain", "#!/bin/sh\n", 0644);
        // The job text itself decides which archives are made. The name data64.zip does not
        // contain "data.zip", so the two conditions do not set each other off. A job that names
        // in.zip gets no archive, and its row expects the "not found" error.
        if (contains(c.job, "data.zip")) {
            // The archive and member names below are relative, so the test process itself has to
            // stand in the row's directory while it packs.
            ASSERT_EQ(0, chdir(dir.path.c_str()));
            const std::vector<std::string> members = {"src/packed_worker", "src/packed_plain"};
            ASSERT_EQ(0, korvi_zip(ZIP_PACK, std::string("data.zip"), &members));
            // Steps out again before the directory is deleted at the end of the iteration;
            // otherwise the process would be left in a directory that no longer exists.
            ASSERT_EQ(0, chdir("/"));
        }
        // The -fz option makes zip write zip64 records even for this tiny member, which would not
        // need them. Changing to src first stores the member as plain packed_worker, the name the
        // job uses. This step needs a zip command that the shell can find.
        if (contains(c.job, "data64.zip")) {
            // Info-ZIP's zip64 records, which the wrapper reads: the checker must see inside too.
            ASSERT_EQ(0, run_tool({"/bin/sh", "-c", "cd src && zip -q -fz ../data64.zip packed_worker"},
                                  dir.path).status);
        }
        // The first element must be a path, since run_tool starts it with execv, which does not
        // search PATH. The row's options follow, and the job directory comes last.
        std::vector<std::string> argv = {JOBCHECK_TOOL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(dir.path);
        TOOL_RESULT r = run_tool(argv);
        // A checker that ran out of time gives -1 and one ended by a signal gives 128 or more, so
        // neither can pass for the 0 or 1 of a row.
        EXPECT_EQ(c.status, r.status) << c.name << "\n" << r.out << r.err;
        // One line serves all rows, so the message carries the row's name, the string that was
        // missing and the whole output.
        for (const auto& e : c.expected) EXPECT_TRUE(contains(r.out, e)) << c.name << ": " << e << "\n" << r.out;
        for (const auto& e : c.not_expected) EXPECT_FALSE(contains(r.out, e)) << c.name << ": " << e << "\n" << r.out;
        // Holds for the failing rows too: what is wrong with a job is reported on standard output,
        // and standard error is left to bad command lines.
        EXPECT_EQ("", r.err) << c.name;
    }
}

// Checks that a wrong command line ends with status 2 and that standard error opens with the
// program's name and the exact word at fault. No job directory is made, so the refusal has to come
// from the arguments alone.
TEST(KorviJobcheck, BadUseNamesTheWordAtFault) {
    // Each pair holds the arguments and the message expected after the "korvi-jobcheck: " prefix.
    // The newline at the end of a message pins where the word stops: "-xy" must be blamed as "-x",
    // and a report of "-xy" would not match.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--bogus"}, "unknown option --bogus\n"},
        {{"-xy"}, "unknown option -x\n"},
        {{"--nthreads"}, "--nthreads needs a value\n"},
        {{"--nthreads=0"}, "--nthreads needs a positive number\n"},
        {{"a", "b"}, "one job at a time\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {JOBCHECK_TOOL};
        argv.insert(argv.end(), c.first.begin(), c.first.end());
        TOOL_RESULT r = run_tool(argv);
        // The first argument labels the case in the failure message, so no case may have an empty
        // argument list.
        EXPECT_EQ(2, r.status) << c.first[0];
        // A position of 0 means that the text begins with the message. Further text may follow it,
        // and a message that is absent or stands later fails the comparison.
        EXPECT_EQ(0u, r.err.find("korvi-jobcheck: " + c.second)) << r.err;
    }
}

// Names the job by file, by default directory, through a link file and with a project directory.
// The steps share one directory and their order counts: the step that expects no job.xml must run
// before the one that writes it, and other.xml must exist before the link points to it.
TEST(KorviJobcheck, WaysToNameTheJob) {
    TEMP_DIR dir;
    ASSERT_EQ(0, mkdir(dir.file("bin").c_str(), 0755));
    dir.write("bin/worker", "#!/bin/sh\n", 0755);
    // Deliberately not called job.xml, so that the directory still has no job under the default
    // name for the second step.
    dir.write("other.xml", std::string("<job_desc>") + WORKER_TASK + "</job_desc>");

    // A job file by its own name: names resolve in its directory, wherever we stand.
    TOOL_RESULT r = run_tool({JOBCHECK_TOOL, dir.file("other.xml")}, "/");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "job " + dir.file("other.xml"))) << r.out;
    // The checker ran in "/", so finding bin/worker shows that it was looked up beside the job
    // file. The newline right after the name rules out a note such as "(missing)".
    EXPECT_TRUE(contains(r.out, "  program:       bin/worker\n")) << r.out;

    // The current directory by default; no job.xml there.
    r = run_tool({JOBCHECK_TOOL}, dir.path);
    // A job that cannot be opened counts as a job that cannot run, status 1, and not as bad use,
    // which is 2.
    EXPECT_EQ(1, r.status);
    // There is no text to count lines in, so this message has no line number after the file name.
    EXPECT_TRUE(contains(r.out, "job.xml: error: can't open job.xml: No such file")) << r.out;

    // A job.xml that is a link file naming the real one, as in a slot.
    dir.write("job.xml", "<soft_link>" + dir.file("other.xml") + "</soft_link>\n");
    // Only the directory is given, so the checker has to pick job.xml by itself and then follow
    // the link inside it.
    r = run_tool({JOBCHECK_TOOL, dir.path});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // The report must name the file that the link leads to, not the link.
    EXPECT_TRUE(contains(r.out, "job " + dir.file("other.xml"))) << r.out;

    // The project directory, given.
    dir.write("proj.xml", "<job_desc><task><application>$PROJECT_DIR/bin/worker</application></task></job_desc>");
    // The table has a row where the project directory is unknown and the program is only marked as
    // depending on it. Here it is given, so the macro becomes a real path, bin/worker under this
    // directory, which can be checked and exists.
    r = run_tool({JOBCHECK_TOOL, "--project-dir", dir.path, dir.file("proj.xml")});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "  program:       " + dir.file("bin/worker") + "\n")) << r.out;
    // The same job with a directory that does not exist must fail, which shows that the expanded
    // path is really looked up and not just printed.
    r = run_tool({JOBCHECK_TOOL, "--project-dir", "/nonexistent", dir.file("proj.xml")});
    EXPECT_EQ(1, r.status) << r.out;

    // The form with an equals sign must be accepted just like the two-word form above.
    EXPECT_EQ(0, run_tool({JOBCHECK_TOOL, "--project-dir=" + dir.path, dir.file("proj.xml")}).status);

    // Bad use.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--nthreads", "0"}, {"--nthreads", "x"}, {"--nthreads"}, {"--bogus"}, {"a", "b"}}) {
        // Only the status is compared here, as the wording has its own test above. New in this
        // list are a value that is no number and a zero given as a separate word.
        std::vector<std::string> argv = {JOBCHECK_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(2, run_tool(argv).status) << args[0];
    }
}

}  // namespace
