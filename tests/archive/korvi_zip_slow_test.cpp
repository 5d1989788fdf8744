// Member counts around the 16-bit field of the end record: archives of 65534, 65535 and
// 70000 members, written and checked by independent readers, and read from other programs.
#include "archive/korvi_zip.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Holds 70000 small files, f00000 to f69999; the smaller archives take a prefix of the same list.
// The content of a file is its own number, so a member mixed up with another shows in the text
// read back.
class ManyMembersTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(root_ + "/files");
        for (int i = 0; i < 70000; ++i) {
            char name[32];
            // Five digits with leading zeros make the sorted output of ls run in numeric order,
            // which the info.zip step needs when it cuts the listing after 65535 names.
            snprintf(name, sizeof name, "f%05d", i);
            names_.push_back(root_ + "/files/" + name);
            std::ofstream(names_.back()) << "member " << i << "\n";
        }
    }
    TEMP_DIR tmp_{"korvi_zip_slow_test"};
    // Initialised from tmp_.path, so tmp_ must stay declared before it.
    const std::string root_ = tmp_.path;
    std::vector<std::string> names_;
};

TEST_F(ManyMembersTest, CountsAroundTheSixteenBitLimitBothWays) {
    // 65535 is 0xffff, the value that sends a reader of the 16-bit count to the zip64 end record;
    // 65534 is the last count below it and 70000 doesn't fit the field.
    for (size_t count : {65534u, 65535u, 70000u}) {
        SCOPED_TRACE(count);
        const std::string zip = root_ + "/out" + std::to_string(count) + ".zip";
        std::vector<std::string> list(names_.begin(), names_.begin() + count);
        ASSERT_EQ(korvi_zip(ZIP_PACK, zip, &list), 0);
        EXPECT_EQ(run_shell("unzip -tqq " + zip), 0);
        EXPECT_EQ(run_shell("zip -T " + zip + " >/dev/null"), 0);
        char last[32];
        // Numbering starts at 0: with 65534 members the last one is f65533.
        snprintf(last, sizeof last, "f%05zu", count - 1);
        EXPECT_EQ(run_shell("python3 -c \"import zipfile, sys; z = zipfile.ZipFile(sys.argv[1]); "
                      "assert len(z.infolist()) == int(sys.argv[2]); "
                      "assert z.read(sys.argv[3]) == b'member %d\\n' % (int(sys.argv[2]) - 1)\" " +
                      zip + " " + std::to_string(count) + " " + last),
                  0);
        std::string out;
        // Nonzero means success here, the reverse of korvi_zip.
        EXPECT_NE(korvi_UnzipToMemory(zip.c_str(), last, out), 0);
        EXPECT_EQ(out, "member " + std::to_string(count - 1) + "\n");
    }

    // Other programs' archives of 65535 members, read back to the last member.
    ASSERT_EQ(run_shell("cd " + root_ + "/files && python3 -c \"import zipfile\n"
                  "with zipfile.ZipFile('../py.zip', 'w') as z:\n"
                  "    for i in range(65535): z.writestr('p%05d' % i, 'py %d' % i)\" && "
                  "ls | head -65535 | zip -q ../info.zip -@"),
              0);
    std::string out;
    EXPECT_NE(korvi_UnzipToMemory((root_ + "/py.zip").c_str(), "p65534", out), 0);
    EXPECT_EQ(out, "py 65534");
    // The first 65535 names end at f65534, so this reads the last member.
    EXPECT_NE(korvi_UnzipToMemory((root_ + "/info.zip").c_str(), "f65534", out), 0);
    EXPECT_EQ(out, "member 65534\n");

    // One whole unpacking of the largest.
    ASSERT_EQ(korvi_zip(ZIP_UNPACK, root_ + "/out70000.zip", root_ + "/back"), 0);
    size_t unpacked = 0;
    for (const auto& e : fs::directory_iterator(root_ + "/back")) unpacked += e.is_regular_file();
    EXPECT_EQ(unpacked, 70000u);
}

}  // namespace
