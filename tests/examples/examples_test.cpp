// The example applications in C and Fortran (through the C interface), run as the client runs
// them: under korvi-slot, with a short checkpoint period, reporting progress, checkpointing and
// writing their result through a logical name.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/test_files.h"
#include "tests/support/tool_runner.h"

namespace {

const std::string BIN = KORVI_BINARY_DIR;

bool built(const std::string& name) {
    std::istringstream names(KORVI_EXAMPLES);
    std::string n;
    while (names >> n) {
        if (n == name) return true;
    }
    return false;
}

TEST(Examples, CAndFortranApplicationsRunUnderAClient) {
    struct CASE {
        const char* name;
        const char* result;      // what the application writes to "result.txt"
        const char* checkpoint;  // its checkpoint file
    };
    const CASE cases[] = {
        {"c_app", "counted to 150, suspended 0\n", "c_app_checkpoint.txt"},
        {"fortran_app", "counted to 150\n", "fortran_app_checkpoint.txt"},
    };
    for (const CASE& c : cases) {
#if defined(__SANITIZE_THREAD__)
        if (std::string(c.name) == "fortran_app") continue;  // not built with the thread sanitizer
#endif
        if (!built(c.name)) {
            ADD_FAILURE() << c.name << " was not built (gfortran missing? scripts/bootstrap installs it)";
            continue;
        }
        TEMP_DIR slot;
        // "result.txt" is a link file, as the client writes one, naming the physical file.
        slot.write("result.txt", "<soft_link>" + slot.file("out/result_1") + "</soft_link>\n");
        slot.write("out/.keep", "");
        TOOL_RESULT r = run_tool({SLOT_TOOL, "--slot=" + slot.path,
                                  "--checkpoint-period=1", "--status-interval=0",
                                  "--trace=" + slot.file("trace.csv"), "--",
                                  BIN + "/examples/" + c.name, "150"});
        EXPECT_EQ(0, r.status) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(c.result, read_all(slot.file("out/result_1"))) << c.name;
        EXPECT_TRUE(contains(r.out, "last: fraction done 100.0%")) << c.name << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "korvi_finish_called: the application finished")) << r.out;
        EXPECT_NE("", read_all(slot.file(c.checkpoint))) << c.name << ": no checkpoint";
        EXPECT_TRUE(contains(read_all(slot.file("stderr.txt")), std::string(c.name) + ": runtime " KORVI_VERSION))
            << read_all(slot.file("stderr.txt"));
    }
}

}  // namespace
