#include "lib/os/file_system.h"

#include "korvi/error_codes.h"
#include "lib/base/time_utils.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace korvi;

TEST(FileSystemSlow, DeleteOfDirectoryGivesUpAfterRetries) {
    TEMP_DIR tmp("fs_slow", KORVI_BINARY_DIR);
    const std::string& dir = tmp.path;

    korvi_failed_file[0] = 0;
    const double t0 = dtime();
    EXPECT_EQ(korvi_delete_file(dir.c_str()), ERR_UNLINK);
    const double took = dtime() - t0;
    EXPECT_GE(took, 5.0);
    EXPECT_LT(took, 9.0);
    EXPECT_EQ(std::string(korvi_failed_file), dir);
    EXPECT_TRUE(is_dir(dir.c_str()));
}

TEST(FileSystemSlow, RenameOfMissingFileFailsAfterRetries) {
    const std::string missing = std::string(KORVI_BINARY_DIR) + "/fs_slow_missing";
    const double t0 = dtime();
    EXPECT_EQ(korvi_rename(missing.c_str(), (missing + ".b").c_str()), ERR_RENAME);
    EXPECT_GE(dtime() - t0, 5.0);
}
