// Reading job.xml: the lists it fills, defaults, repeated elements, macros and broken files.
#include "samples/wrapper/job_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "korvi/error_codes.h"
#include "tests/support/test_files.h"

using namespace korvi;

namespace {

// Fixture for the tests of parse_job_file(). The reader takes no path and opens job.xml in the
// working directory, so each test runs in a temporary directory of its own and writes the file
// there first. GoogleTest builds a new fixture for each test, so job starts out with its defaults.
class JobFileTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so a failed enter() never leads to
    // a job.xml being written into the directory the tests were started from.
    void SetUp() override { ASSERT_TRUE(dir_.enter()) << dir_.path; }
    // The patterns are the job's to free.
    void TearDown() override { job.clear(); }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes it,
    // so the reader finds the whole text. Opening it truncates, so a second call replaces the
    // file.
    void write_job(const std::string& text) {
        std::ofstream("job.xml") << text;
    }
    // Parses and returns the result, with what went to standard error in err.
    int parse(std::string& err) {
        testing::internal::CaptureStderr();
        JOB_FILE_FAULT fault;
        int r = parse_job_file(job, fault);
        // The result and the fault are separate: a missing or malformed file gives a nonzero
        // result while fault.code stays 0. Tests that expect a fault with a code therefore call
        // parse_job_file() themselves instead of using this helper.
        EXPECT_EQ(fault.code, 0);
        err = testing::internal::GetCapturedStderr();
        return r;
    }
    TEMP_DIR dir_{"korvi_job_file"};
    JOB job;
};

TEST_F(JobFileTest, EmptyJobHasNoTasks) {
    write_job("<?xml version=\"1.0\"?>\n<job_desc>\n</job_desc>\n");
    std::string err;
    EXPECT_EQ(parse(err), 0);
    EXPECT_TRUE(job.tasks.empty());
    EXPECT_TRUE(job.daemons.empty());
    EXPECT_TRUE(job.zip_filename.empty());
    EXPECT_EQ(err, "");
}

TEST_F(JobFileTest, EveryTaskElementAndItsDefaults) {
    // Must be set before the parse, because $NTHREADS is replaced while the file is read:
    // "work/$NTHREADS" is stored as "work/4".
    job.nthreads = 4;
    write_job(R"(<job_desc>
  <task>
    <application>app1</application>
    <application>app2</application>
    <exec_dir>work/$NTHREADS</exec_dir>
    <setenv>A=1</setenv>
    <setenv>B=$PROJECT_DIR</setenv>
    <stdin_filename>in.txt</stdin_filename>
    <stdout_filename>out.txt</stdout_filename>
    <stderr_filename>err.txt</stderr_filename>
    <command_line>-t $NTHREADS -d $PROJECT_DIR/data "a b"</command_line>
    <checkpoint_filename>ckpt</checkpoint_filename>
    <fraction_done_filename>frac</fraction_done_filename>
    <weight>2.5</weight>
    <multi_process/>
    <append_cmdline_args>1</append_cmdline_args>
    <time_limit>10</time_limit>
    <unknown_element>ignored<nested>x</nested></unknown_element>
    <unknown_empty/>
  </task>
  <task>
    <application>plain</application>
    <weight>abc</weight>
    <daemon>0</daemon>
  </task>
  <task>
    <application>d</application>
    <daemon/>
  </task>
</job_desc>
)");
    std::string err;
    ASSERT_EQ(parse(err), 0);
    // Three task elements end up in two lists. <daemon/> moves the third to daemons, while
    // <daemon>0</daemon> leaves the second an ordinary task, so tasks[1] is "plain".
    ASSERT_EQ(job.tasks.size(), 2u);
    ASSERT_EQ(job.daemons.size(), 1u);
    const TASK& t = job.tasks[0];
    // A repeated single-valued element overwrites the one before it, so app2 replaces app1. The
    // setenv elements are collected in file order instead.
    EXPECT_EQ(t.application, "app2");
    EXPECT_EQ(t.exec_dir, "work/4");
    ASSERT_EQ(t.env_vars.size(), 2u);
    EXPECT_EQ(t.env_vars[0], "A=1");
    // The project directory in job.aid is still empty at this point, and the macro then becomes
    // ".", the working directory.
    EXPECT_EQ(t.env_vars[1], "B=.");
    EXPECT_EQ(t.stdin_filename, "in.txt");
    EXPECT_EQ(t.stdout_filename, "out.txt");
    EXPECT_EQ(t.stderr_filename, "err.txt");
    // The quotes are kept as they stand in the file. Splitting the line into arguments is left to
    // the start of the task, so removing them here would turn "a b" into two arguments.
    EXPECT_EQ(t.command_line, "-t 4 -d ./data \"a b\"");
    EXPECT_EQ(t.checkpoint_filename, "ckpt");
    EXPECT_EQ(t.fraction_done_filename, "frac");
    EXPECT_DOUBLE_EQ(t.weight, 2.5);
    EXPECT_TRUE(t.multi_process);
    EXPECT_TRUE(t.append_cmdline_args);
    EXPECT_FALSE(t.daemon);
    EXPECT_DOUBLE_EQ(t.time_limit, 10);
    // Neither this nor the next field comes from the file. They are the starting state of a task
    // that has not run yet.
    EXPECT_EQ(t.pid, 0);
    EXPECT_TRUE(t.first_checkpoint_check);

    const TASK& plain = job.tasks[1];
    EXPECT_EQ(plain.application, "plain");
    EXPECT_DOUBLE_EQ(plain.weight, 1.0);  // "abc" leaves the default
    EXPECT_FALSE(plain.multi_process);
    EXPECT_FALSE(plain.append_cmdline_args);
    EXPECT_DOUBLE_EQ(plain.time_limit, 0);
    EXPECT_TRUE(plain.env_vars.empty());
    EXPECT_EQ(job.daemons[0].application, "d");
    EXPECT_TRUE(job.daemons[0].daemon);
    EXPECT_EQ(err, "");  // unknown task elements and bad numbers are silent
}

TEST_F(JobFileTest, DeviceMacrosAreLeftForTheTaskStart) {
    // The init data is not loaded yet: the reader fills what it knows and keeps the rest.
    job.nthreads = 3;
    write_job("<job_desc><task><application>a</application>"
              "<exec_dir>gpu$GPU_DEVICE_NUM</exec_dir>"
              "<setenv>CUDA_VISIBLE_DEVICES=$GPU_DEVICE_NUM</setenv>"
              "<command_line>-t $NTHREADS --type $GPU_TYPE --cl $GPU_OPENCL_DEV_INDEX</command_line>"
              "</task></job_desc>");
    std::string err;
    ASSERT_EQ(parse(err), 0);
    ASSERT_EQ(job.tasks.size(), 1u);
    EXPECT_EQ(job.tasks[0].exec_dir, "gpu$GPU_DEVICE_NUM");
    EXPECT_EQ(job.tasks[0].env_vars, std::vector<std::string>{"CUDA_VISIBLE_DEVICES=$GPU_DEVICE_NUM"});
    // Known and unknown macros are mixed in one string: $NTHREADS becomes 3 and its neighbours
    // stay letter for letter, so that a later pass with the device data can still find them.
    EXPECT_EQ(job.tasks[0].command_line, "-t 3 --type $GPU_TYPE --cl $GPU_OPENCL_DEV_INDEX");
}

TEST_F(JobFileTest, ZipElements) {
    write_job(R"(<job_desc>
  <unzip_input><zipfilename>a.zip</zipfilename><zipfilename>b.zip</zipfilename></unzip_input>
  <unzip_input><zipfilename>c.zip</zipfilename></unzip_input>
  <zip_output>
    <zipfilename>first.zip</zipfilename>
    <zipfilename>second.zip</zipfilename>
    <filename>^out</filename>
  </zip_output>
  <zip_output>
    <zipfilename>third.zip</zipfilename>
    <filename>\.log$</filename>
  </zip_output>
</job_desc>)");
    std::string err;
    ASSERT_EQ(parse(err), 0);
    // Names to unzip add up over the elements of one block and over several blocks, in file order.
    EXPECT_EQ(job.unzip_filenames, (std::vector<std::string>{"a.zip", "b.zip", "c.zip"}));
    // The output archive has one name and the last one read wins, across blocks too: first.zip,
    // then second.zip, then third.zip. The patterns of both blocks are kept all the same.
    EXPECT_EQ(job.zip_filename, "third.zip");
    ASSERT_EQ(job.zip_patterns.size(), 2u);
    // re_exec_w() gives 1 for a match and 0 for none. The anchor in "^out" is what tells "out1"
    // from "xout".
    EXPECT_EQ(re_exec_w(job.zip_patterns[0], "out1", 0, nullptr), 1);
    EXPECT_EQ(re_exec_w(job.zip_patterns[0], "xout", 0, nullptr), 0);
    // The raw string passes the backslash through, so the pattern holds an escaped dot and an end
    // anchor.
    EXPECT_EQ(re_exec_w(job.zip_patterns[1], "run.log", 0, nullptr), 1);
    EXPECT_EQ(err, "");
}

TEST_F(JobFileTest, UnexpectedItemsAreReportedAndPassedOver) {
    write_job(R"(<job_desc>
  stray text
  <bogus>x<task><application>inside</application></task></bogus>
  <unzip_input><other/></unzip_input>
  <task><application>a</application>loose</task>
</job_desc>)");
    std::string err;
    ASSERT_EQ(parse(err), 0);
    // Only the unknown element's own tags are passed over: what it holds is still read.
    ASSERT_EQ(job.tasks.size(), 2u);
    EXPECT_EQ(job.tasks[0].application, "inside");
    // The blanks and line breaks around the text are stripped before it is reported; otherwise the
    // newline would not follow directly after "stray text".
    EXPECT_NE(err.find(" unexpected text in job.xml: stray text\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" unexpected tag in job.xml: bogus\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" unexpected tag in job.xml: /bogus\n"), std::string::npos) << err;
    // Tags are reported without their angle brackets but with the slash, so an empty element can
    // be told from an opening tag (other/) and a closing one (/bogus).
    EXPECT_NE(err.find(" unexpected tag in job.xml: other/\n"), std::string::npos) << err;
    // Text inside a task is met by the task's own reader, which uses a different prefix from the
    // one for text at the top level.
    EXPECT_NE(err.find(" TASK::parse(): unexpected text loose\n"), std::string::npos) << err;
    // Every line starts with the message prefix "HH:MM:SS (pid):".
    EXPECT_EQ(err[2], ':');
    // The reader runs inside this process, so the pid in the prefix is the test's own.
    EXPECT_NE(err.find(" (" + std::to_string(getpid()) + "):"), std::string::npos);
}

TEST_F(JobFileTest, BrokenFiles) {
    struct CASE {
        const char* name;
        const char* text;  // null: no job.xml at all
        int result;
        // Tasks that were complete before the break stay in the list. In "ends inside a task" the
        // first one is closed and counts, the half-read second one is dropped, which gives 1.
        size_t ntasks;
    };
    const CASE cases[] = {
        {"missing file", nullptr, ERR_FOPEN, 0},
        {"other root", "<job>\n</job>\n", ERR_XML_PARSE, 0},
        {"empty file", "", ERR_XML_PARSE, 0},
        {"ends inside a task",
         "<job_desc><task><application>a</application></task><task><application>b", ERR_XML_PARSE, 1},
        {"no closing root", "<job_desc><task><application>a</application></task>", ERR_XML_PARSE, 1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one job, and parsing appends to its list, so tasks left from the case
        // before would spoil the count.
        job.tasks.clear();
        // Removes the file of the previous case, so that a case with null text finds no job.xml
        // wherever it stands in the table.
        unlink("job.xml");
        if (c.text) write_job(c.text);
        std::string err;
        EXPECT_EQ(parse(err), c.result);
        EXPECT_EQ(job.tasks.size(), c.ntasks);
        if (!c.text) {
            EXPECT_NE(err.find(" can't open job file job.xml\n"), std::string::npos) << err;
        }
    }
}

TEST_F(JobFileTest, JobFileFoundThroughALinkFile) {
    std::ofstream("real_job.xml") << "<job_desc><task><application>linked</application></task></job_desc>";
    // job.xml holds nothing but a link element. The reader has to follow it to real_job.xml; read
    // as a job file itself it would have the wrong root element.
    write_job("<soft_link>real_job.xml</soft_link>\n");
    std::string err;
    ASSERT_EQ(parse(err), 0);
    ASSERT_EQ(job.tasks.size(), 1u);
    EXPECT_EQ(job.tasks[0].application, "linked");
}

TEST_F(JobFileTest, InvalidOutputPatternIsReturnedAndStopsTheReading) {
    // "a(b" has an unclosed parenthesis. The <bogus/> tag and the task behind it are markers:
    // reading on would give a note for the first and an entry in job.tasks for the second.
    write_job("<job_desc><zip_output><filename>a(b</filename><bogus/></zip_output>"
              "<task><application>a</application></task></job_desc>");
    JOB_FILE_FAULT fault;
    std::vector<std::string> notes;
    // With a callback given, the notes arrive here one by one and can be counted, with no need to
    // capture standard error.
    int r = parse_job_file(job, fault, [&](const std::string& line) { notes.push_back(line); });
    // The code of the pattern compiler is handed through unchanged, both as the result and in the
    // fault; the message below shows it as -4.
    EXPECT_EQ(r, RE_ERR_PARENS);
    EXPECT_EQ(fault.code, RE_ERR_PARENS);
    EXPECT_EQ(fault.pattern, "a(b");
    EXPECT_EQ(fault.message(), "output pattern \"" + fault.pattern +
                                   "\" in job.xml does not compile: parenteses () not balanced "
                                   "(re_comp_w() failed: -4)");
    EXPECT_TRUE(notes.empty());  // nothing behind the fault was read
    EXPECT_TRUE(job.tasks.empty());
    EXPECT_TRUE(job.zip_patterns.empty());
}

// A number that would reach the client or end a task as if it had finished is a fault of the
// job file, named in one line; 0 is a valid weight and means no time limit.
TEST_F(JobFileTest, NumbersOutOfRangeAreFaults) {
    // Unlike "abc", which is no number and silently leaves the default, "nan" and "inf" do convert
    // to a double, so they have to be refused by value. A check for negative numbers alone would
    // let nan through, as it compares false with everything.
    const struct {
        const char* element;
        const char* value;
        bool fault;
    } cases[] = {
        {"weight", "-1", true},    {"weight", "nan", true},      {"weight", "inf", true},
        {"time_limit", "-1", true}, {"time_limit", "-inf", true}, {"time_limit", "NaN", true},
        {"weight", "0", false},    {"time_limit", "0", false},   {"time_limit", "2.5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " " + c.value);
        // The cases share one job; without this the tasks of an accepted case would still be there
        // when a later one expects none.
        job.clear();
        // The second task shows whether reading went on: an accepted value gives two tasks, a
        // fault gives none, since the first is dropped and the second never reached.
        write_job(std::string("<job_desc><task><application>app</application><") + c.element +
                  ">" + c.value + "</" + c.element + "></task><task><application>b</application>"
                  "</task></job_desc>");
        JOB_FILE_FAULT fault;
        std::vector<std::string> notes;
        const int r = parse_job_file(job, fault, [&](const std::string& l) { notes.push_back(l); });
        if (!c.fault) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(job.tasks.size(), 2u);
            continue;
        }
        EXPECT_EQ(r, ERR_XML_PARSE);
        EXPECT_EQ(fault.code, ERR_XML_PARSE);
        // Comparing the position with 0 demands that the message begins with this text, for
        // example "job.xml: task app: weight ". The task can be named because its application
        // element comes before the number.
        EXPECT_EQ(fault.message().find(std::string("job.xml: task app: ") + c.element + " "), 0u)
            << fault.message();
        EXPECT_TRUE(job.tasks.empty());  // reading stopped at the fault
    }
}

// A NUL cuts the file short: the value it sits in is not taken as empty, nor is anything after
// it read as if the file went on.
TEST_F(JobFileTest, NulByteIsAParseFault) {
    // The length is passed because construction from a plain literal would end at the NUL. The
    // escape is \0 alone, as x is not an octal digit. The NUL follows 10 + 6 + 13 + 1 + 14 + 14 +
    // 2 = 60 bytes, from <job_desc> up to "-v".
    const std::string text("<job_desc><task><application>a</application><command_line>-v\0x"
                           "</command_line></task><task><application>b</application></task>"
                           "</job_desc>",
                           136);
    ASSERT_EQ(text.find('\0'), 60u);
    std::ofstream("job.xml") << text;
    std::string err;
    EXPECT_EQ(parse(err), ERR_XML_PARSE);
    // The NUL sits inside the first task, so that one was never closed, and the second lies behind
    // the cut.
    EXPECT_TRUE(job.tasks.empty());
    EXPECT_NE(err.find(" job.xml: a NUL byte at offset 60 cuts the file short\n"),
              std::string::npos) << err;
}

// A file of many stray items gives a log bounded by what it reports, not by the file.
TEST_F(JobFileTest, RepeatedNotesAreCapped) {
    std::string text = "<job_desc>";
    // Every tag has a different name, u0 to u999, so the cap has to count by kind of message;
    // counting identical lines would hold none of the tags back. Tags and text alternate, which
    // puts tags at even positions in notes and text at odd ones.
    for (int i = 0; i < 1000; i++) text += "<u" + std::to_string(i) + "/>stray";
    // The 250 blanks before the x must be stripped before the note is made, or they would stand in
    // the line checked at notes[200].
    text += "<task><application>a</application>" + std::string(250, ' ') + "x</task></job_desc>";
    write_job(text);
    JOB_FILE_FAULT fault;
    std::vector<std::string> notes;
    ASSERT_EQ(parse_job_file(job, fault, [&](const std::string& l) { notes.push_back(l); }), 0);
    ASSERT_EQ(job.tasks.size(), 1u);
    // 100 of each kind, then one count of each kind held back, in the order the kinds came.
    ASSERT_EQ(notes.size(), 100u + 100u + 1u + 2u);
    EXPECT_EQ(notes[0], "unexpected tag in job.xml: u0/");
    EXPECT_EQ(notes[1], "unexpected text in job.xml: stray");
    // The text inside the task is a third kind with a count of its own, so it is still reported
    // after the other two have used up their 100.
    EXPECT_EQ(notes[200], "TASK::parse(): unexpected text x");
    // 1000 items less the 100 shown leaves 900. The counts follow the last ordinary note, because
    // the totals are known only when reading ends.
    EXPECT_EQ(notes[201], "unexpected tag in job.xml: 900 more lines like this not shown");
    EXPECT_EQ(notes[202], "unexpected text in job.xml: 900 more lines like this not shown");
}

TEST_F(JobFileTest, LongValuesAreKeptWhole) {
    // Far beyond the old 8191-character buffers, before and after substitution.
    job.nthreads = 123456;
    std::string line;
    // 3000 times 10 characters makes 30000 before substitution; with "123456 " in place of each
    // macro it is 21000, less the one trailing blank that is stripped.
    for (int i = 0; i < 3000; i++) line += "$NTHREADS ";
    write_job("<job_desc><task><application>" + std::string(600, 'a') +
              "</application><command_line>" + line + "</command_line><setenv>X=" + line +
              "</setenv></task></job_desc>");
    std::string err;
    ASSERT_EQ(parse(err), 0);
    ASSERT_EQ(job.tasks.size(), 1u);
    std::string expected;
    for (int i = 0; i < 3000; i++) expected += "123456 ";
    expected.pop_back();  // the parser strips the trailing blank
    EXPECT_EQ(job.tasks[0].command_line, expected);
    EXPECT_EQ(job.tasks[0].env_vars[0], "X=" + expected);
    EXPECT_EQ(job.tasks[0].application, std::string(600, 'a'));
}

TEST(StrReplaceAll, Cases) {
    struct CASE {
        const char* text;
        const char* target;
        const char* replacement;
        const char* expected;
    };
    // In the first case the search has to go on behind the inserted text: starting over would find
    // the "ab" inside "xaby" again and never finish. An empty target needs its own check, since a
    // search for it matches at every position.
    const CASE cases[] = {
        {"ab-ab", "ab", "xaby", "xaby-xaby"},  // a replacement holding the target is not expanded
        {"aaa", "a", "", ""},
        {"no match", "zz", "y", "no match"},
        {"$N$N", "$N", "12", "1212"},
        {"", "a", "b", ""},
        {"abc", "", "x", "abc"},  // an empty target changes nothing
    };
    for (const CASE& c : cases) {
        std::string s = c.text;
        str_replace_all(s, c.target, c.replacement);
        EXPECT_EQ(s, c.expected) << c.text << " / " << c.target;
    }
}

TEST(MacroSubstitute, ProjectDirAndThreads) {
    JOB job;
    job.nthreads = 8;
    std::string s = "$PROJECT_DIR/x $NTHREADS";
    macro_substitute(job, s);
    EXPECT_EQ(s, "./x 8");
    snprintf(job.aid.project_dir, sizeof(job.aid.project_dir), "%s", "/p");  // once the init data is loaded
    // The substitution works in place, so the macro is gone from s after the first call and the
    // text has to be set again.
    s = "$PROJECT_DIR/x";
    macro_substitute(job, s);
    EXPECT_EQ(s, "/p/x");
}

TEST(InitDataMacroSubstitute, Cases) {
    struct CASE {
        const char* type;
        int device, opencl;
        const char* text;
        const char* expected;
    } cases[] = {
        {"NVIDIA", 1, 2, "--device $GPU_DEVICE_NUM --cl $GPU_OPENCL_DEV_INDEX --type $GPU_TYPE",
         "--device 1 --cl 2 --type NVIDIA"},
        {"", -1, -1, "d$GPU_DEVICE_NUM c$GPU_OPENCL_DEV_INDEX t[$GPU_TYPE]", "d-1 c-1 t[]"},  // none given
        {"ATI", 0, 0, "$GPU_DEVICE_NUM$GPU_DEVICE_NUM", "00"},
        {"$GPU_DEVICE_NUM", 7, 0, "$GPU_TYPE", "$GPU_DEVICE_NUM"},  // a value is not expanded again
        {"x", 5, 0, "$NTHREADS $PROJECT_DIR $GPU_DEVICE $gpu_type", "$NTHREADS $PROJECT_DIR $GPU_DEVICE $gpu_type"},
    };
    APP_INIT_DATA aid;
    for (const CASE& c : cases) {
        // The one structure is used for all cases, so it is emptied first; each case then sets the
        // three device values it depends on.
        aid.clear();
        snprintf(aid.gpu_type, sizeof(aid.gpu_type), "%s", c.type);
        aid.gpu_device_num = c.device;
        aid.gpu_opencl_dev_index = c.opencl;
        std::string s = c.text;
        // The device type is free text and may itself look like a macro. In the fourth case,
        // filling in the type before the device number would turn "$GPU_DEVICE_NUM" into 7. The
        // last case shows that a name which is merely the beginning of a macro, or in lower case,
        // stays as it is.
        init_data_macro_substitute(aid, s);
        EXPECT_EQ(s, c.expected) << c.text;
    }
}

}  // namespace
