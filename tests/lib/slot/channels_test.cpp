/*
 * Exercises one-message channels in shared memory, the decoding of graphics messages, and the two
 * ways of sharing the area: a mapped file and a System V segment. A channel's first byte is its
 * full flag and the text follows it; sending fills an empty channel and reading empties it again.
 * The channel cases run on local memory first, then between threads and finally across a fork. The
 * segment cases use keys derived from the process id and destroy their segments at the end.
 */
#include "lib/slot/channels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "korvi/error_codes.h"
#include "tests/support/test_files.h"

using namespace korvi;

namespace {

// Zeroing matters because byte 0 is the full flag: without it the first send could find a random
// nonzero byte and be refused.
struct ChannelTest : ::testing::Test {
    MSG_CHANNEL ch;
    char out[MSG_CHANNEL_BUF_SIZE];
    ChannelTest() { memset(&ch, 0, sizeof(ch)); }
};

TEST_F(ChannelTest, SecondSendIsRefusedAndReaderGetsTheFirst) {
    EXPECT_FALSE(ch.get_msg(out));
    EXPECT_TRUE(ch.send_msg("<suspend/>"));
    EXPECT_FALSE(ch.send_msg("<resume/>"));
    EXPECT_TRUE(ch.has_msg());
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_STREQ(out, "<suspend/>");
    EXPECT_FALSE(ch.has_msg());
    EXPECT_FALSE(ch.get_msg(out));
    // Taking a message must clear the flag byte, since that is what lets the other side send
    // again.
    EXPECT_EQ(ch.buf[0], 0);
}

TEST_F(ChannelTest, OverwriteReplacesTheWaitingText) {
    ASSERT_TRUE(ch.send_msg("first"));
    ch.send_msg_overwrite("second");
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_STREQ(out, "second");
    EXPECT_FALSE(ch.get_msg(out));
}

TEST_F(ChannelTest, LongTextIsCutTo1022Characters) {
    // Of the 1024 bytes, byte 0 is the flag and byte 1023 the closing NUL, which leaves bytes 1 to
    // 1022 for text. The varied letters would also reveal a shifted or repeated piece, not just a
    // wrong length.
    std::string big(2000, 'a');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
    ASSERT_TRUE(ch.send_msg(big.c_str()));
    EXPECT_EQ(ch.buf[1023], 0);
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_EQ(std::string(out), big.substr(0, 1022));
}

TEST_F(ChannelTest, TextWithoutNulIsReadWithinTheChannel) {
    // What a faulty or hostile peer can leave: a set flag and 1023 bytes without a NUL.
    // Placed at the very end of a mapping followed by an inaccessible page, so a read past
    // the channel would fault.
    long page = sysconf(_SC_PAGESIZE);
    char* mem = (char*)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
    // The channel ends exactly where the inaccessible page begins, so reading even one byte too
    // many raises a fault.
    MSG_CHANNEL* c = (MSG_CHANNEL*)(mem + page - sizeof(MSG_CHANNEL));
    memset(c->buf, 'x', sizeof(c->buf));
    c->buf[0] = 1;
    ASSERT_TRUE(c->get_msg(out));
    // There are 1023 text bytes waiting, but the copy needs room for its own NUL, so the last x is
    // dropped.
    EXPECT_EQ(strlen(out), 1022u);
    EXPECT_EQ(c->buf[0], 0);
    munmap(mem, 2 * page);
}

TEST_F(ChannelTest, AnyNonZeroFlagCountsAsFull) {
    ch.buf[0] = 7;
    strcpy(ch.buf + 1, "<quit/>");
    EXPECT_FALSE(ch.send_msg("x"));
    ASSERT_TRUE(ch.get_msg(out));
    EXPECT_STREQ(out, "<quit/>");
}

TEST(ChannelConcurrency, ReaderNeverSeesAHalfWrittenText) {
    // Writer and reader in two threads: each text the reader takes must be one the writer
    // placed whole. Under the thread sanitizer this also checks the flag's ordering.
    MSG_CHANNEL ch;
    memset(&ch, 0, sizeof(ch));
    const int n = 2000;
    // The writer retries a refused send, so no number is skipped and the reader can demand them in
    // strict order.
    std::thread writer([&] {
        char msg[600];
        for (int i = 0; i < n; i++) {
            // Number and filler belong together: message 27 carries 500 times the letter b, as 27
            // % 26 is 1. A text mixed from two messages would show the wrong letter or length.
            // With its tags and NUL the longest message still fits the 600 bytes.
            int len = snprintf(msg, sizeof(msg), "<n>%d</n>", i);
            memset(msg + len, 'a' + i % 26, 500);
            msg[len + 500] = 0;
            while (!ch.send_msg(msg)) std::this_thread::yield();
        }
    });
    char out[MSG_CHANNEL_BUF_SIZE];
    int expected = 0;
    while (expected < n) {
        if (!ch.get_msg(out)) {
            std::this_thread::yield();
            continue;
        }
        int got = -1;
        ASSERT_EQ(sscanf(out, "<n>%d</n>", &got), 1);
        // A repeated text would show a number that is too low, a lost one a number that is too
        // high.
        ASSERT_EQ(got, expected);
        const char* tail = strstr(out, "</n>") + 4;
        ASSERT_EQ(strlen(tail), 500u);
        for (int k = 0; k < 500; k++) ASSERT_EQ(tail[k], 'a' + got % 26);
        expected++;
    }
    writer.join();
}

TEST(GraphicsMsg, Decode) {
    // The first two rows hold the same tags in opposite order and both give fullscreen, so the
    // result does not follow the position in the text. Text with no known mode tag still decodes
    // with result 0, and only the mode says unsupported.
    struct CASE {
        const char* text;
        int mode;
        const char* display;
    } cases[] = {
        {"<mode_window/><mode_fullscreen/>", MODE_FULLSCREEN, ""},
        {"<mode_fullscreen/><mode_window/>", MODE_FULLSCREEN, ""},
        {"<mode_quit/>", MODE_QUIT, ""},
        {"", MODE_UNSUPPORTED, ""},
        {"<mode_window/>\n<display>:0</display>", MODE_WINDOW, ":0"},
        {"<mode_blankscreen/>", MODE_BLANKSCREEN, ""},
        {"<something_else/>", MODE_UNSUPPORTED, ""},
    };
    APP_CLIENT_SHM shm;
    for (const CASE& c : cases) {
        // A new message for each row means the empty strings checked below come from its
        // construction, as decoding leaves absent fields alone.
        GRAPHICS_MSG m;
        EXPECT_EQ(shm.decode_graphics_msg(c.text, m), 0);
        EXPECT_EQ(m.mode, c.mode) << c.text;
        EXPECT_STREQ(m.display, c.display) << c.text;
        EXPECT_STREQ(m.window_station, "");
        EXPECT_STREQ(m.desktop, "");
    }
    GRAPHICS_MSG m;
    // The text below has no desktop element, so the old value must survive the decoding.
    strcpy(m.desktop, "kept");
    shm.decode_graphics_msg("<window_station>ws</window_station><mode_hide_graphics/>", m);
    EXPECT_EQ(m.mode, MODE_HIDE_GRAPHICS);
    EXPECT_STREQ(m.window_station, "ws");
    EXPECT_STREQ(m.desktop, "kept");
    // A name of 400 characters is cut to 255 plus the NUL.
    std::string longname = "<display>" + std::string(400, 'd') + "</display>";
    shm.decode_graphics_msg(longname.c_str(), m);
    EXPECT_EQ(strlen(m.display), 255u);
    EXPECT_STREQ(xml_graphics_modes[MODE_REREAD_PREFS], "<reread_prefs/>");
}

struct MmapTest : ::testing::Test {
    TEMP_DIR dir{"korvi_channels"};
    std::string path(const char* name) { return dir.file(name); }
};

TEST_F(MmapTest, AttachFailsOnMissingOrEmptyFile) {
    // The pointer starts as a non-null value so that the check for null proves the failed call
    // really reset it.
    void* p = (void*)1;
    EXPECT_EQ(attach_shmem_mmap(path("missing").c_str(), &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    // Attaching may not create the file as a side effect.
    EXPECT_EQ(access(path("missing").c_str(), F_OK), -1);
    dir.write("empty", "");
    p = (void*)1;
    EXPECT_EQ(attach_shmem_mmap(path("empty").c_str(), &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(shmem_mmap_size(path("empty").c_str()), 0);
    EXPECT_EQ(shmem_mmap_size(path("missing").c_str()), -1);
}

TEST_F(MmapTest, CreateMakesAZeroFileOfExactSizeNotWorldWritable) {
    void* p = nullptr;
    std::string f = path("korvi_mmap_file");
    ASSERT_EQ(create_shmem_mmap(f.c_str(), sizeof(SHARED_AREA), &p), 0);
    ASSERT_NE(p, nullptr);
    struct stat sb;
    ASSERT_EQ(stat(f.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 8192);
    // Only the bits for others are tested, because owner and group bits are not this case's
    // concern.
    EXPECT_EQ(sb.st_mode & 0007, 0u);
    const char* b = (const char*)p;
    for (int i = 0; i < 8192; i++) ASSERT_EQ(b[i], 0);
    EXPECT_EQ(detach_shmem_mmap(p, sizeof(SHARED_AREA)), 0);
    // Destroying through this interface leaves the file in place, as the next check shows.
    EXPECT_EQ(destroy_shmem_mmap(-1), 0);
    EXPECT_EQ(access(f.c_str(), F_OK), 0);
    void* q = (void*)1;
    EXPECT_EQ(create_shmem_mmap(f.c_str(), 0, &q), ERR_SHMGET);
    EXPECT_EQ(q, nullptr);
}

TEST_F(MmapTest, CreateKeepsALargerFile) {
    std::string f = path("big");
    dir.write("big", std::string(20000, 'z'));
    void* p = nullptr;
    ASSERT_EQ(create_shmem_mmap(f.c_str(), 8192, &p), 0);
    // An existing file longer than the request is neither cut nor cleared: the last mapped byte is
    // still z and the size stays 20000, though just 8192 bytes are mapped.
    EXPECT_EQ(((char*)p)[8191], 'z');
    EXPECT_EQ(shmem_mmap_size(f.c_str()), 20000);
    detach_shmem_mmap(p, 8192);
}

TEST_F(MmapTest, MessagesCrossProcesses) {
    std::string f = path("korvi_mmap_file");
    void* p = nullptr;
    ASSERT_EQ(create_shmem_mmap(f.c_str(), sizeof(SHARED_AREA), &p), 0);
    SHARED_AREA* client = (SHARED_AREA*)p;
    ASSERT_TRUE(client->control_request.send_msg("<quit/>"));
    // The child attaches by file name instead of using the inherited mapping, as a separate
    // program would. It leaves through _exit with 10, 11 or 12 to tell which step failed, and so
    // never returns into the parent's test run.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        void* q = nullptr;
        if (attach_shmem_mmap(f.c_str(), &q)) _exit(10);
        SHARED_AREA* app = (SHARED_AREA*)q;
        char buf[MSG_CHANNEL_BUF_SIZE];
        if (!app->control_request.get_msg(buf) || strcmp(buf, "<quit/>")) _exit(11);
        if (!app->app_status.send_msg("<fraction_done>5.000000e-01</fraction_done>\n")) _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    char buf[MSG_CHANNEL_BUF_SIZE];
    // The child cleared the flag in its own mapping, and the parent sees that through the shared
    // file.
    EXPECT_FALSE(client->control_request.has_msg());
    ASSERT_TRUE(client->app_status.get_msg(buf));
    EXPECT_STREQ(buf, "<fraction_done>5.000000e-01</fraction_done>\n");
    APP_CLIENT_SHM shm;
    shm.area = client;
    client->heartbeat.send_msg("<heartbeat/>");
    shm.reset_msgs();
    EXPECT_FALSE(client->heartbeat.has_msg());
    detach_shmem_mmap(p, sizeof(SHARED_AREA));
}

// The low 16 bits of the process id sit above four bits for n, so n must stay within 0 to 15. For
// process id 0x1234 and n = 1 the key is 0x4b012341. Concurrent runs thus normally get different
// keys.
int test_key(int n) { return (int)(0x4b000000 | ((getpid() & 0xffff) << 4) | n); }

TEST(SysvShmem, CreateAttachDestroy) {
    int key = test_key(1);
    // Removes a segment that an aborted run with the same key may have left; with no such segment
    // the call still returns 0.
    destroy_shmem(key);
    void* p = nullptr;
    ASSERT_EQ(create_shmem(key, sizeof(SHARED_AREA), 0, &p), 0);
    ASSERT_NE(p, nullptr);
    int id = shmget(key, 0, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
    EXPECT_EQ(shmem_size(key), 8192);
    EXPECT_EQ(print_shmem_info(key), 0);

    void* q = nullptr;
    ASSERT_EQ(attach_shmem(key, &q), 0);
    ((SHARED_AREA*)p)->heartbeat.send_msg("<heartbeat/>");
    char buf[MSG_CHANNEL_BUF_SIZE];
    // p and q are two attachments of one segment, so a message sent through the first must be
    // readable through the second.
    ASSERT_TRUE(((SHARED_AREA*)q)->heartbeat.get_msg(buf));
    EXPECT_STREQ(buf, "<heartbeat/>");
    EXPECT_EQ(detach_shmem(q), 0);
    EXPECT_EQ(detach_shmem(p), 0);

    EXPECT_EQ(destroy_shmem(key), 0);
    EXPECT_EQ(shmem_size(key), -1);
    EXPECT_EQ(destroy_shmem(key), 0);
    EXPECT_EQ(print_shmem_info(key), ERR_SHMGET);
    // Unlike attach_shmem_mmap, a failed attach_shmem leaves the caller's pointer as it was.
    void* r = (void*)1;
    EXPECT_EQ(attach_shmem(key, &r), ERR_SHMGET);
    EXPECT_EQ(r, (void*)1);
}

TEST(SysvShmem, CreateWithGroup) {
    int key = test_key(2);
    destroy_shmem(key);
    void* p = nullptr;
    unsigned gid = (unsigned)getgid();
    if (gid == 0) gid = 1;  // root may give the segment any group
    // Whether the group can be set depends on the rights of the user running the test, so both
    // success and ERR_SHMGET are accepted.
    int rc = create_shmem(key, sizeof(SHARED_AREA), gid, &p);
    if (rc == 0) {
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_perm.gid, gid);
        detach_shmem(p);
    } else {
        EXPECT_EQ(rc, ERR_SHMGET);
    }
    // Runs after either outcome, so a segment made before a failed group change does not outlive
    // the test.
    EXPECT_EQ(destroy_shmem(key), 0);
}

}  // namespace
