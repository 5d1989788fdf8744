// What every program of the package answers before it does anything: its version, its usage,
// options written as --opt=value; and korvi-slot's tidiness when it fails.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "korvi/korvi.h"
#include "tests/support/test_files.h"
#include "tests/support/tool_runner.h"

namespace {

const std::string BIN = KORVI_BINARY_DIR;
const std::string WRAPPER = BIN + "/samples/wrapper/wrapper";


TEST(Programs, VersionAndHelpTouchNothing) {
    struct CASE {
        std::vector<std::string> argv;
        std::string out;  // the start of standard output
    };
    const CASE cases[] = {
        {{WRAPPER, "--version"}, "wrapper (KORVI) " KORVI_VERSION "\n"},
        {{SLOT_TOOL, "--version"}, "korvi-slot " KORVI_VERSION "\n"},
        {{JOBCHECK_TOOL, "--version"}, "korvi-jobcheck " KORVI_VERSION "\n"},
        {{WRAPPER, "--help"}, "usage: wrapper [--nthreads N] [ARGS...]\n"},
        {{SLOT_TOOL, "--help"}, "usage: korvi-slot "},
        {{JOBCHECK_TOOL, "--help"}, "usage: korvi-jobcheck "},
    };
    for (const CASE& c : cases) {
        TEMP_DIR dir;  // as the current directory, where the wrapper would write stderr.txt
        TOOL_RESULT r = run_tool(c.argv, dir.path);
        EXPECT_EQ(0, r.status) << c.argv[0] << " " << c.argv[1] << r.err;
        EXPECT_EQ(c.out, r.out.substr(0, c.out.size())) << c.argv[1];
        EXPECT_EQ("", r.err);
        EXPECT_TRUE(entries(dir.path).empty()) << c.argv[0] << " " << c.argv[1];
    }
    TOOL_RESULT help = run_tool({WRAPPER, "--help"});
    EXPECT_TRUE(contains(help.out, "docs/job_xml.md")) << help.out;
    // The headers' version is the library's.
    EXPECT_STREQ(korvi_version(), KORVI_VERSION_STRING);
    EXPECT_STREQ(KORVI_VERSION_STRING, KORVI_VERSION);
}

// A korvi-slot that fails before the application runs leaves no fresh slot under $TMPDIR;
// one whose application failed keeps it and points at its stderr.txt.
TEST(Programs, KorviSlotTidiesUpAndPointsAtStderr) {
    TEMP_DIR tmp;
    setenv("TMPDIR", tmp.path.c_str(), 1);
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {SLOT_TOOL, "--from=/nonexistent", "--", "/bin/true"},
             {SLOT_TOOL, "--init-data=/nonexistent", "/bin/true"},
             {SLOT_TOOL, "no_such_program_here"}}) {
        TOOL_RESULT r = run_tool(argv);
        EXPECT_NE(0, r.status) << argv[1];
        EXPECT_TRUE(entries(tmp.path).empty()) << argv[1];
    }
    TOOL_RESULT r = run_tool({SLOT_TOOL, "--status-interval=0", WRAPPER});
    unsetenv("TMPDIR");
    EXPECT_EQ(148, r.status) << r.out << r.err;
    EXPECT_EQ(1u, entries(tmp.path).size());
    EXPECT_TRUE(contains(r.out, "/stderr.txt; it ends:\nkorvi-slot:   ")) << r.out;
    EXPECT_TRUE(contains(r.out, "): can't open job file job.xml\n")) << r.out;
}

}  // namespace
