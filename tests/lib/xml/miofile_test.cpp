/*
 * Checks one reading and printing interface over three kinds of target: a stdio file, a caller's
 * memory buffer and an MFILE. An init call picks the target, and the same _getc, _ungetc, fgets
 * and printf calls then act on it. Reading reports the end as -1, and printing to an object set up
 * for reading fails.
 */
#include "lib/xml/miofile.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/xml/mfile.h"

using namespace korvi;

namespace {

TEST(Miofile, ReadBufferGetcUngetc) {
    const char* text = "ab";
    MIOFILE mf;
    mf.init_buf_read(text);
    EXPECT_EQ(mf._ungetc('x'), -1);  // nothing read yet: the cursor stays at the start
    EXPECT_EQ(mf._getc(), 'a');
    EXPECT_EQ(mf._getc(), 'b');
    EXPECT_EQ(mf._getc(), -1);
    EXPECT_EQ(mf._getc(), -1);
    EXPECT_EQ(mf._ungetc(-1), -1);  // pushing back the end does not move the cursor
    EXPECT_EQ(mf._getc(), -1);
    EXPECT_EQ(mf._ungetc('b'), 'b');
    EXPECT_EQ(mf._getc(), 'b');
    EXPECT_TRUE(mf.eof());

    const char high[] = "\xE9";
    mf.init_buf_read(high);
    // Bytes come back unsigned, here 233, so a high byte cannot be mistaken for the -1 of the end.
    EXPECT_EQ(mf._getc(), 0xE9);

    MIOFILE none;  // set up for no input at all
    EXPECT_EQ(none._getc(), -1);
}

TEST(Miofile, ReadBufferFgets) {
    const char* text = "one\na-long-line\nlast";
    MIOFILE mf;
    mf.init_buf_read(text);
    // Room for four characters and the terminator, which "one\n" fills exactly.
    char buf[5];
    ASSERT_NE(mf.fgets(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "one\n");
    ASSERT_NE(mf.fgets(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "a-lo");  // the rest of a cut line is lost
    EXPECT_EQ(mf.fgets(buf, sizeof buf), nullptr);  // a last line without newline
    EXPECT_EQ(mf.fgets(buf, 0), nullptr);
}

TEST(Miofile, StdioFile) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    MIOFILE mf;
    mf.init_file(f);
    EXPECT_EQ(mf.printf("x=%d\n", 5), 4);
    // C requires a repositioning between writing and reading the same stream.
    rewind(f);
    EXPECT_EQ(mf._getc(), 'x');
    EXPECT_EQ(mf._ungetc('x'), 'x');
    char buf[16];
    ASSERT_NE(mf.fgets(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "x=5\n");
    // Unlike the memory buffer, a stdio file reports its end only after a read has run into it.
    EXPECT_FALSE(mf.eof());
    EXPECT_EQ(mf._getc(), -1);
    EXPECT_TRUE(mf.eof());
    fclose(f);
}

TEST(Miofile, WriteBufferCutsSilently) {
    char buf[10];
    memset(buf, '#', sizeof buf);
    MIOFILE mf;
    // The length given is 8 of the 10 bytes: seven characters and the terminator, with two '#'
    // bytes behind to show an overrun.
    mf.init_buf_write(buf, 8);
    EXPECT_STREQ(buf, "");
    mf.printf("%s", "abcd");
    mf.printf("%s", "efghij");
    EXPECT_STREQ(buf, "abcdefg");
    mf.printf("more");
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(buf[8], '#');
    EXPECT_EQ(buf[9], '#');
}

TEST(Miofile, MfileTarget) {
    MFILE m;
    MIOFILE mf;
    mf.init_mfile(&m);
    EXPECT_EQ(mf.printf("<a>%d</a>\n", 3), 9);
    EXPECT_STREQ(m.text, "<a>3</a>\n");

    MIOFILE reader;
    reader.init_buf_read("x");
    EXPECT_EQ(reader.printf("dropped"), -1);
}

}  // namespace
