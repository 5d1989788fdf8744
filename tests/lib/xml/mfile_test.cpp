/*
 * Exercises a text buffer that collects output in memory and writes it to a file on flush or
 * close. The appending calls add to text and text_len and keep a terminator after the last
 * character, so text can be read as a C string. get_buf hands the block to the caller and leaves
 * the object empty but usable, and close allows a later open.
 */
#include "lib/xml/mfile.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "korvi/error_codes.h"
#include "tests/support/test_files.h"

using namespace korvi;

namespace {

// The process id keeps test programs running at the same time off each other's files.
std::string temp_path(const char* tag) {
    return std::string("/tmp/korvi_mfile_") + tag + "_" + std::to_string(getpid());
}

TEST(Mfile, AppendsAndFormatLimit) {
    MFILE m;
    EXPECT_EQ(m.puts(""), 0);
    EXPECT_EQ(m.text_len, 0);
    EXPECT_EQ(m.puts("ab"), 2);
    EXPECT_EQ(m.write("cdef", 2, 2), 2u);
    EXPECT_EQ(m._putchar('g'), 'g');
    // The byte comes back as a signed char, so 0xE9 gives 233 - 256 = -23.
    EXPECT_EQ(m._putchar('\xE9'), static_cast<int>(static_cast<signed char>('\xE9')));
    EXPECT_EQ(m.printf("%d", 42), 2);
    // The literal is split because "\xE942" would be read as one long hex escape.
    EXPECT_EQ(std::string(m.text, static_cast<size_t>(m.text_len)), "abcdefg\xE9" "42");

    const std::string s99999(99999, 'x');
    MFILE big;
    // 99999 characters plus the terminator exactly fill the 100000 bytes; one more character fails
    // and leaves the earlier text as it was.
    EXPECT_EQ(big.printf("%s", s99999.c_str()), 99999);
    EXPECT_EQ(big.text_len, 99999);
    testing::internal::CaptureStderr();
    EXPECT_EQ(big.printf("%s!", s99999.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: buffer too small in MFILE::vprintf()\nERROR: format: %s!\n"
              "ERROR: k=100000, BUFSIZE=100000\n");
    EXPECT_EQ(big.text_len, 99999);
    EXPECT_EQ(big.text[99999], 0);
}

TEST(Mfile, NulByteAndGetBuf) {
    MFILE m;
    m.puts("a");
    m._putchar(0);
    m.puts("b");
    // text_len counts the NUL byte, while C string functions stop in front of it.
    EXPECT_EQ(m.text_len, 3);
    m.printf("%c", 0);  // a %c of 0 ends what printf appends
    EXPECT_EQ(m.text_len, 3);
    char* p;
    int len;
    m.get_buf(p, len);
    EXPECT_EQ(len, 3);
    EXPECT_STREQ(p, "a");
    free(p);
    EXPECT_EQ(m.text, nullptr);
    EXPECT_EQ(m.text_len, 0);
    m.puts("fresh");
    m.get_buf(p, len);
    EXPECT_STREQ(p, "fresh");
    EXPECT_EQ(len, 5);
    free(p);
    m.get_buf(p, len);  // nothing collected: an empty text, still the caller's to free
    EXPECT_STREQ(p, "");
    EXPECT_EQ(len, 0);
    free(p);
}

TEST(Mfile, FlushTellAndClose) {
    const std::string path = temp_path("flush");
    MFILE m;
    EXPECT_EQ(m.tell(), -1);
    EXPECT_EQ(m.flush(), ERR_NULL);
    ASSERT_EQ(m.open(path.c_str(), "w"), 0);
    m.printf("<a>%d</a>\n", 1);
    m.puts("more\n");
    // The position is that of the file, so collected text does not count until flush: 9 + 5 = 14
    // characters.
    EXPECT_EQ(m.tell(), 0);
    EXPECT_EQ(read_all(path), "");
    EXPECT_EQ(m.flush(), 0);
    EXPECT_EQ(m.tell(), 14);
    EXPECT_EQ(m.text_len, 0);
    m.puts("tail\n");
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(m.text, nullptr);
    EXPECT_EQ(m.tell(), -1);
    EXPECT_EQ(read_all(path), "<a>1</a>\nmore\ntail\n");
    // Reopen after close: a fresh block.
    ASSERT_EQ(m.open(path.c_str(), "a"), 0);
    m.puts("again\n");
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(read_all(path), "<a>1</a>\nmore\ntail\nagain\n");
    unlink(path.c_str());
    EXPECT_EQ(m.open("/nonexistent-dir/x", "w"), ERR_FOPEN);
}

TEST(Mfile, FlushOnFullDisk) {
    MFILE m;
    ASSERT_EQ(m.open("/dev/full", "w"), 0);
    // With more than stdio can hold back, the error shows in the write itself and not first in
    // fflush. The text is dropped although it was not written.
    m.puts(std::string(70000, 'z').c_str());  // more than the stdio buffer
    EXPECT_EQ(m.flush(), ERR_FWRITE);
    EXPECT_EQ(m.text_len, 0);
    int rc = m.flush();  // nothing left to write; only fflush/fsync can still fail
    EXPECT_TRUE(rc == 0 || rc == ERR_FFLUSH || rc == ERR_FSYNC) << rc;
    m.close();
}

TEST(Mfile, LargeTextGrows) {
    MFILE m;
    const std::string line(1000, 'l');
    for (int i = 0; i < 1000; i++) m.puts(line.c_str());
    EXPECT_EQ(m.text_len, 1000000);
    EXPECT_EQ(m.text[m.text_len], 0);
    EXPECT_EQ(strlen(m.text), 1000000u);
}

// A request that can never fit is a failed call with the text kept, not the end of the process.
TEST(Mfile, TooLargeARequestFailsAndKeepsTheText) {
    MFILE m;
    m.puts("kept");
    // 2 * ULONG_MAX does not fit in a size_t, so a product taken unchecked would wrap around.
    EXPECT_EQ(m.write("xy", 2, ULONG_MAX), 0u);
    EXPECT_STREQ(m.text, "kept");
    EXPECT_EQ(m.text_len, 4);
    EXPECT_EQ(m.puts("!"), 1);
    EXPECT_STREQ(m.text, "kept!");
}

}  // namespace
