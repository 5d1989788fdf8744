/*
 * Checks packing, unpacking, reading into memory, file listing and sorting against archives that
 * Python's zipfile, the zip program or hand-built headers supply, and has Python and unzip judge
 * archives written here. A test usually builds input files, makes an archive through a script or
 * shell command, calls the library, then compares the return code and the names left in the target
 * and in the sibling directory "outside". All paths are relative to a temporary directory that the
 * fixture enters, so the process's working directory is shared state that a test must restore
 * after changing it. The sort order is shared too: g_ucSort steers the comparison function and is
 * set by every listing.
 */
#include "archive/korvi_zip.h"
#include "archive/zip_format.h"

#include "korvi/error_codes.h"
#include "tests/support/test_files.h"
#include "tests/support/test_random.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Returns void because the ASSERT macros need that; a failure ends this helper and is recorded,
// but the calling test goes on. Callers pass names such as a/x.txt without making the directory
// first, so they rely on make_file to create parents.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    ASSERT_TRUE(make_file(path, content, mode)) << path;
}

void set_mtime(const std::string& path, time_t t) {
    // Access and modification time are both set, to a whole second, and on a link itself and not
    // on its target.
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

time_t mtime_of(const std::string& path) {
    struct stat st;
    // A missing path gives -1, which equals none of the times the tests expect. Links are not
    // followed, so a link in place of a file can't pass with its target's time.
    if (lstat(path.c_str(), &st) != 0) return -1;
    return st.st_mtime;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    // A missing path gives 0: no type and no permission bits. A test that a bit is clear therefore
    // needs another check that the file exists, as the tree comparison gives in the round-trip
    // test.
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

// Every path below `dir`, links not followed, as "name" or "name/" for directories.
std::set<std::string> tree(const std::string& dir) {
    // A directory that doesn't exist gives the empty set, the same as an empty one, so "nothing
    // was written" can be checked whether or not the unpacking made its target. An error midway
    // ends the walk with the names found so far. The set sorts them, which makes comparisons
    // independent of listing order.
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        std::string rel = it->path().lexically_relative(dir).string();
        // is_directory() looks through links, so a link to a directory needs the second test to be
        // listed without the slash.
        names.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
    }
    return names;
}

// Runs a Python script in the current directory; `zipfile`, `os` and `sys` are imported.
int python(const std::string& body) {
    // The import line comes first, so `body` must start at the left margin; `time` is available as
    // well. A failed Python assert gives a nonzero exit status, which is how checks written in
    // Python reach the EXPECT around the call.
    write_file("script.py", "import zipfile, os, sys, time\n" + body);
    int rc = run_shell("python3 script.py");
    // Removed at once, so the script can't turn up in a later listing of the directory.
    fs::remove("script.py");
    return rc;
}

// The same seed gives the same bytes in every run, so a failure can be repeated. Such data doesn't
// shrink when deflated, which several tests use to get a stored member.
std::string random_bytes(size_t n, unsigned seed) {
    TEST_RANDOM random(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(random.next() & 0xff);
    return s;
}

// Gives each test a fresh directory holding "t", an unpacking target, and "outside", its sibling.
// A member that escapes from t by one ".." lands where tree("outside") can see it.
class ZipTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test writes its files into
        // the directory the program was started from.
        ASSERT_TRUE(tmp_.enter()) << root_;
        fs::create_directory("outside");
        fs::create_directory("t");
    }
    TEMP_DIR tmp_{"korvi_zip_test"};
    // Copied from tmp_, which therefore has to be declared first.
    const std::string root_ = tmp_.path;
};

TEST_F(ZipTest, PackedArchivePassesIndependentReadersAndRoundTrips) {
    std::string text;
    // Only 17 different lines occur in the 2000, so the text shrinks far below the tenth of its
    // size that the Python check demands.
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 17) + " of output\n";
    // Random bytes followed by a run of zeros: the data contains null bytes and ends in them, so
    // treating it as a C string would cut it short.
    const std::string blob = random_bytes(300000, 7) + std::string(1000, '\0');
    write_file("a/x.txt", text);
    write_file("b/y.txt", "why\n");
    write_file("b/run.sh", "#!/bin/sh\necho hi\n", 0755);
    write_file("c/blob.bin", blob);
    write_file("c/empty", "");
    set_mtime("a/x.txt", 1600000000);
    // An archive already stands at the output path. The exact name list below then shows that
    // packing replaces it: had members been appended, old.txt would still be there.
    ASSERT_EQ(python("with zipfile.ZipFile('out.zip', 'w') as z: z.writestr('old.txt', 'stale')\n"),
              0);

    // The last entry is a directory. It is passed over without an error, and the five files are
    // stored under their last path component: a/x.txt becomes x.txt.
    std::vector<std::string> list = {"a/x.txt", "b/y.txt", "b/run.sh", "c/blob.bin", "c/empty", "a"};
    ASSERT_EQ(korvi_zip(ZIP_PACK, "out.zip", &list), 0);

    EXPECT_EQ(run_shell("unzip -tq out.zip >/dev/null"), 0);
    // The DOS time in a zip header counts in steps of two seconds and in local time. 1600000000 is
    // even, so it survives exactly and can be compared with time.localtime.
    EXPECT_EQ(python(R"(
z = zipfile.ZipFile('out.zip')
assert z.testzip() is None
assert sorted(z.namelist()) == ['blob.bin', 'empty', 'run.sh', 'x.txt', 'y.txt'], z.namelist()
for member, path in [('x.txt', 'a/x.txt'), ('y.txt', 'b/y.txt'), ('run.sh', 'b/run.sh'),
                     ('blob.bin', 'c/blob.bin'), ('empty', 'c/empty')]:
    assert z.read(member) == open(path, 'rb').read(), member
x = z.getinfo('x.txt')
assert x.compress_type == zipfile.ZIP_DEFLATED
assert x.compress_size < x.file_size // 10
assert x.date_time == time.localtime(1600000000)[:6], x.date_time
assert (z.getinfo('run.sh').external_attr >> 16) & 0o777 == 0o755
)"),
              0);

    // The target "back" doesn't exist yet; unpacking creates it.
    ASSERT_EQ(korvi_zip(ZIP_UNPACK, "out.zip", "back"), 0);
    EXPECT_EQ(tree("back"), (std::set<std::string>{"blob.bin", "empty", "run.sh", "x.txt", "y.txt"}));
    EXPECT_EQ(read_all("back/x.txt"), text);
    EXPECT_EQ(read_all("back/blob.bin"), blob);
    EXPECT_EQ(mtime_of("back/x.txt"), 1600000000);
    EXPECT_TRUE(mode_of("back/run.sh") & S_IXUSR);
    EXPECT_FALSE(mode_of("back/y.txt") & S_IXUSR);
}

TEST_F(ZipTest, EmptyListGivesAValidEmptyArchive) {
    // A null list means no files. The result is still a complete archive with an end record, and
    // unpacking it is a success that writes nothing.
    ASSERT_EQ(korvi_zip(ZIP_PACK, "empty.zip", nullptr), 0);
    EXPECT_EQ(python(R"(
z = zipfile.ZipFile('empty.zip')
assert z.testzip() is None and z.namelist() == []
)"),
              0);
    EXPECT_EQ(korvi_zip(ZIP_UNPACK, "empty.zip", "t"), 0);
    EXPECT_TRUE(tree("t").empty());
}

TEST_F(ZipTest, OldArchiveInTheListIsPassedOver) {
    write_file("out1", "one");
    write_file("temp.zip", "left over by an interrupted run");
    // The output archive's own name is in the list. It has to be left out without failing the
    // call; packing it would mean reading the file that is being written.
    std::vector<std::string> list = {"out1", "temp.zip"};
    ASSERT_EQ(korvi_zip(ZIP_PACK, "temp.zip", &list), 0);
    EXPECT_EQ(python(R"(
z = zipfile.ZipFile('temp.zip')
assert z.testzip() is None and z.namelist() == ['out1'], z.namelist()
)"),
              0);
}

TEST_F(ZipTest, PackFailuresLeaveNoArchive) {
    write_file("a/x.txt", "1");
    write_file("b/x.txt", "2");
    struct CASE {
        const char* what;
        std::vector<std::string> names;
        int expected;
    };
    const CASE cases[] = {
        {"two members of one name", {"a/x.txt", "b/x.txt"}, ERR_BAD_FILENAME},
    };
    for (const CASE& c : cases) {
        // Written anew for each case, so the later check proves that a failed packing removes the
        // archive that stood there, and not just that none was made.
        write_file("out.zip", "previous archive");
        EXPECT_EQ(korvi_zip(ZIP_PACK, "out.zip", &c.names), c.expected) << c.what;
        EXPECT_FALSE(fs::exists("out.zip")) << c.what;
    }
}

TEST_F(ZipTest, MissingArchiveGivesTwoAndCreatesNothing) {
    // Archive and target are passed as std::string, as literals and as null, so whichever
    // overloads the calls select must agree on the result 2.
    EXPECT_EQ(korvi_zip(ZIP_UNPACK, std::string("none.zip"), nullptr), 2);
    EXPECT_EQ(korvi_zip(ZIP_UNPACK, "none.zip", "d"), 2);
    EXPECT_EQ(korvi_zip(ZIP_UNPACK, std::string("none.zip"), std::string("d")), 2);
    EXPECT_EQ(korvi_zip(7, "none.zip", nullptr), 2);  // any mode but 1 unpacks
    // The target is not created when the archive can't be opened.
    EXPECT_FALSE(fs::exists("d"));
}

TEST_F(ZipTest, UnpacksPythonArchivesWithDirectoriesStoredAndDeflatedMembers) {
    // The members differ in what the unpacker has to supply: explicit directory entries, one
    // parent named only by its member's path (implicit/), both storage methods, and a Unix mode,
    // which sits in the upper 16 bits of external_attr.
    ASSERT_EQ(python(R"(
with zipfile.ZipFile('py.zip', 'w') as z:
    z.writestr(zipfile.ZipInfo('dir/'), '')
    z.writestr(zipfile.ZipInfo('dir/sub/'), '')
    i = zipfile.ZipInfo('dir/sub/deep.txt', date_time=(2020, 1, 2, 3, 4, 6))
    z.writestr(i, 'deep ' * 1000, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('stored.bin', b'a\0b\0' * 100, compress_type=zipfile.ZIP_STORED)
    i = zipfile.ZipInfo('tool.sh')
    i.external_attr = 0o100755 << 16
    z.writestr(i, '#!/bin/sh\n')
    z.writestr('implicit/f.txt', 'f', compress_type=zipfile.ZIP_DEFLATED)
)"),
              0);
    write_file("stored.bin", "old content", 0444);  // replaced although read-only

    // A null target means the current directory; t must therefore stay empty, as checked at the
    // end.
    ASSERT_EQ(korvi_zip(ZIP_UNPACK, "py.zip", nullptr), 0);
    EXPECT_EQ(read_all("dir/sub/deep.txt"), [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += "deep ";
        return s;
    }());
    EXPECT_EQ(read_all("stored.bin"), [] {
        std::string s;
        // The length is given because the literal contains null bytes: without it the string would
        // be just "a". A hundred pieces of 4 bytes make 400.
        for (int i = 0; i < 100; ++i) s += std::string("a\0b\0", 4);
        return s;
    }());
    EXPECT_EQ(read_all("implicit/f.txt"), "f");
    EXPECT_TRUE(mode_of("tool.sh") & S_IXUSR);
    struct tm local = {};
    // tm counts years from 1900 and months from 0, so 120 and 0 are January 2020. The archive
    // holds local time without a zone, and tm_isdst = -1 lets mktime work out whether summer time
    // applied.
    local.tm_year = 120, local.tm_mon = 0, local.tm_mday = 2;
    local.tm_hour = 3, local.tm_min = 4, local.tm_sec = 6, local.tm_isdst = -1;
    EXPECT_EQ(mtime_of("dir/sub/deep.txt"), mktime(&local));
    EXPECT_TRUE(tree("t").empty());
    EXPECT_TRUE(tree("outside").empty());
}

TEST_F(ZipTest, UnpacksArchivesOfTheZipProgramIntoTheListedDirectory) {
    write_file("src/top.txt", "top\n");
    write_file("src/tree/a/b/leaf.dat", random_bytes(50000, 3));
    write_file("src/tree/exec", "#!/bin/sh\n", 0750);
    fs::create_directories("src/tree/emptydir");
    // An odd second can't be held by the two-second DOS field, so the exact comparison below
    // passes only if the extended field is read.
    set_mtime("src/top.txt", 1500000001);
    ASSERT_EQ(run_shell("cd src && zip -qr ../z.zip . && zip -q0 ../z0.zip top.txt"), 0);

    ASSERT_EQ(korvi_zip(ZIP_UNPACK, "z.zip", "new/d"), 0);  // created like mkdir -p
    // Equal sets also cover emptydir, which no file would bring into being.
    EXPECT_EQ(tree("new/d"), tree("src"));
    EXPECT_EQ(read_all("new/d/tree/a/b/leaf.dat"), read_all("src/tree/a/b/leaf.dat"));
    EXPECT_EQ(mtime_of("new/d/top.txt"), 1500000001);  // exact, from the extended time field
    // umask can be read only by setting it, so it is set to 0 and put back at once. The expected
    // mode follows from it: 0750 stays 0750 under a mask of 022 and becomes 0700 under 077.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mode_of("new/d/tree/exec") & 0777, 0750u & ~mask);

    ASSERT_EQ(korvi_zip(ZIP_UNPACK, "z0.zip", "t"), 0);
    EXPECT_EQ(read_all("t/top.txt"), "top\n");
}

// Each archive tries to write to ../outside; none may write anything at all.
TEST_F(ZipTest, RefusesHostileArchivesBeforeWritingAnything) {
    struct CASE {
        const char* what;
        const char* members;  // Python statements adding members to z
        int expected;
    };
    // The absolute path depends on the temporary directory, so the case is put together at run
    // time. The table keeps only a pointer into abs_case, which must outlive it.
    const std::string abs = root_ + "/outside/abs.txt";
    const std::string abs_case = "z.writestr('ok.txt', 'ok')\nz.writestr(zipfile.ZipInfo('" + abs +
                                 "'), 'abs')\n";
    // Where ok.txt comes first, an unpacker that checked each member just before writing it would
    // leave that file in t. The case "self/.." looks harmless as text, since it reduces to ".",
    // but followed through the link it is the parent of the target. The last case stays inside the
    // target and is refused all the same: no member may pass through a link that the archive
    // makes.
    const CASE cases[] = {
        {"dot-dot member", "z.writestr('ok.txt', 'ok')\nz.writestr('../outside/x', 'x')\n",
         ERR_BAD_FILENAME},
        {"dot-dot inside the path", "z.writestr('ok.txt', 'ok')\nz.writestr('a/../../outside/x', 'x')\n",
         ERR_BAD_FILENAME},
        {"absolute path", abs_case.c_str(), ERR_BAD_FILENAME},
        {"link out, then a member through it",
         "link('ln', '../outside')\nz.writestr('ln/evil.txt', 'evil')\n", ERR_SYMLINK},
        {"link to an absolute path", "z.writestr('ok.txt', 'ok')\nlink('etc', '/etc')\n",
         ERR_SYMLINK},
        {"link climbing too high from a subdirectory", "link('deep/l', '../../outside/x')\n",
         ERR_SYMLINK},
        {"dot-dot after a link to the target", "link('self', '.')\nlink('esc', 'self/..')\n",
         ERR_SYMLINK},
        {"member below an inside link", "link('ln', 'sub')\nz.writestr('ln/f.txt', 'f')\n",
         ERR_SYMLINK},
    };
    for (const CASE& c : cases) {
        fs::remove("bad.zip");
        // `link` makes a member that counts as a symbolic link: create_system 3 says the
        // attributes are Unix ones, 0o120777 is the link type with its permissions, and the
        // member's data is the link's target.
        ASSERT_EQ(python(std::string(R"(
z = zipfile.ZipFile('bad.zip', 'w')
def link(name, target):
    i = zipfile.ZipInfo(name)
    i.create_system = 3
    i.external_attr = 0o120777 << 16
    z.writestr(i, target)
)") + c.members + "z.close()\n"),
                  0)
            << c.what;
        EXPECT_EQ(korvi_zip(ZIP_UNPACK, "bad.zip", "t"), c.expected) << c.what;
        EXPECT_TRUE(tree("outside").empty()) << c.what;
        EXPECT_TRUE(tree("t").empty()) << c.what;
        // Into the current directory as well: the slot form the wrapper uses.
        ASSERT_EQ(chdir("t"), 0);
        EXPECT_EQ(korvi_zip(ZIP_UNPACK, "../bad.zip", nullptr), c.expected) << c.what;
        // Back to the root before the next case; otherwise bad.zip and the trees would be looked
        // up inside t.
        ASSERT_EQ(chdir(".."), 0);
        EXPECT_TRUE(tree("outside").empty()) << c.what;
        EXPECT_TRUE(tree("t").empty()) << c.what;
    }
}

TEST_F(ZipTest, NeverWritesThroughLinksAlreadyInTheTarget) {
    write_file("outside/victim.txt", "orig");
    write_file("outside/hard.txt", "orig");
    // Three ways out of t that exist before the unpacking: a link to a directory, a link to a
    // file, and a second name for a file outside.
    ASSERT_EQ(symlink("../outside", "t/sub"), 0);
    ASSERT_EQ(symlink("../outside/victim.txt", "t/victim"), 0);
    ASSERT_EQ(link("outside/hard.txt", "t/hard"), 0);
    ASSERT_EQ(python(R"(
with zipfile.ZipFile('dir.zip', 'w') as z: z.writestr('sub/evil.txt', 'evil')
with zipfile.ZipFile('files.zip', 'w') as z:
    z.writestr('victim', 'new victim')
    z.writestr('hard', 'new hard')
)"),
              0);

    // A link in the middle of a member's path is refused, where one at its end is replaced, as
    // files.zip shows next.
    EXPECT_EQ(korvi_zip(ZIP_UNPACK, "dir.zip", "t"), ERR_SYMLINK);
    EXPECT_EQ(tree("outside"), (std::set<std::string>{"victim.txt", "hard.txt"}));

    ASSERT_EQ(korvi_zip(ZIP_UNPACK, "files.zip", "t"), 0);
    EXPECT_EQ(read_all("outside/victim.txt"), "orig");
    // Opening t/hard and overwriting it would change this file too, as both names share one inode.
    // The old name has to be replaced by a new file.
    EXPECT_EQ(read_all("outside/hard.txt"), "orig");
    EXPECT_TRUE(S_ISREG(mode_of("t/victim")));
    EXPECT_EQ(read_all("t/victim"), "new victim");
    EXPECT_EQ(read_all("t/hard"), "new hard");
    EXPECT_EQ(tree("t"), (std::set<std::string>{"sub", "victim", "hard"}));  // no leftovers
}

TEST_F(ZipTest, CreatesLinksThatStayInside) {
    // The option -y makes zip store links as links instead of the files they point to. From src/up
    // the target climbs one level and comes down in lib, so it never leaves the tree.
    ASSERT_EQ(run_shell("mkdir -p src/lib src/up && echo real > src/lib/real.txt && "
                  "ln -s lib/real.txt src/link && ln -s ../lib/real.txt src/up/l2 && "
                  "cd src && zip -qry ../links.zip ."),
              0);
    ASSERT_EQ(korvi_zip(ZIP_UNPACK, "links.zip", "t"), 0);
    // The link's text is compared unresolved: it has to be kept as it was, relative to the link's
    // own directory.
    EXPECT_EQ(fs::read_symlink("t/link"), "lib/real.txt");
    EXPECT_EQ(fs::read_symlink("t/up/l2"), "../lib/real.txt");
    EXPECT_EQ(read_all("t/up/l2"), "real\n");
}

TEST_F(ZipTest, DamagedAndForeignArchivesFail) {
    write_file("junk.zip", "this is no archive");
    EXPECT_EQ(korvi_zip(ZIP_UNPACK, "junk.zip", "t"), ERR_FOPEN);

    // The data is stored, not deflated, so its text can be found in the file. Turning "hello" into
    // "jello" keeps every length and offset valid and leaves only the checksum wrong.
    ASSERT_EQ(python(R"(
with zipfile.ZipFile('crc.zip', 'w') as z:
    z.writestr('first.txt', 'fine')
    z.writestr('data.txt', 'hello hello hello', compress_type=zipfile.ZIP_STORED)
b = bytearray(open('crc.zip', 'rb').read())
at = b.index(b'hello hello')
b[at] = ord('j')
open('crc.zip', 'wb').write(b)
)"),
              0);
    EXPECT_EQ(korvi_zip(ZIP_UNPACK, "crc.zip", "t"), ERR_READ);
    // A wrong checksum shows only after the data was read, so members before the bad one stay,
    // while the bad one leaves no file.
    EXPECT_EQ(tree("t"), std::set<std::string>{"first.txt"});  // no partial data.txt
    // Cleared so that the trees compared below hold one case's files only; the next unpacking
    // creates t again.
    fs::remove_all("t");

    // Headers that claim more data than the deflated stream holds (the CRC is then never
    // reached), and members that can't be read at all, refused before anything is written.
    struct CASE {
        const char* what;
        const char* patch;  // Python statements changing b, the bytes of an archive of two
        bool refused_first;
    };
    // rindex finds the last header of each kind, that of data.txt, and leaves first.txt intact.
    // The offsets are those of the zip format's header fields. In the first case the uncompressed
    // size grows from 6000 to 6100 in both headers, so the two still agree and only the end of the
    // data gives the mismatch away.
    const CASE cases[] = {
        {"stored sizes larger than the data",
         "for sig, at in ((b'PK\\x03\\x04', 22), (b'PK\\x01\\x02', 24)):\n"
         "    p = b.rindex(sig) + at\n"
         "    b[p:p + 4] = (int.from_bytes(b[p:p + 4], 'little') + 100).to_bytes(4, 'little')\n",
         false},
        {"compression method the library can't read",
         "for sig, at in ((b'PK\\x03\\x04', 8), (b'PK\\x01\\x02', 10)):\n"
         "    p = b.rindex(sig) + at\n"
         "    b[p] = 14\n",
         true},
        {"encrypted member", "p = b.rindex(b'PK\\x01\\x02') + 8\nb[p] |= 1\n", true},
    };
    for (const CASE& c : cases) {
        ASSERT_EQ(python(std::string(R"(
with zipfile.ZipFile('bad.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('first.txt', 'fine')
    z.writestr('data.txt', 'hello ' * 1000)
b = bytearray(open('bad.zip', 'rb').read())
)") + c.patch + "open('bad.zip', 'wb').write(b)\n"),
                  0)
            << c.what;
        EXPECT_EQ(korvi_zip(ZIP_UNPACK, "bad.zip", "t"), ERR_READ) << c.what;
        // A fault visible in the headers stops the unpacking before first.txt; one found in the
        // data leaves first.txt behind.
        EXPECT_EQ(tree("t"), c.refused_first ? std::set<std::string>{}
                                             : std::set<std::string>{"first.txt"})
            << c.what;
        fs::remove_all("t");
    }

    ASSERT_EQ(python("with zipfile.ZipFile('ok.zip', 'w') as z: z.writestr('f', 'f')\n"), 0);
    // For unpacking, the list names the target directory, so two entries are an invalid argument.
    std::vector<std::string> two = {"t", "outside"};
    EXPECT_EQ(korvi_zip(ZIP_UNPACK, "ok.zip", &two), ERR_INVALID_PARAM);
    EXPECT_TRUE(tree("outside").empty());
}

TEST_F(ZipTest, UnzipToMemoryKeepsEveryByte) {
    ASSERT_EQ(python(R"(
with zipfile.ZipFile('m.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('text.txt', 'hello')
    z.writestr('dir/bin', b'a\0b\0c')
)"),
              0);
    std::string out = "unchanged";
    // The result is a success flag: nonzero when the member was read, 0 when it was not.
    EXPECT_NE(korvi_UnzipToMemory("m.zip", "text.txt", out), 0);
    EXPECT_EQ(out, "hello");
    EXPECT_NE(korvi_UnzipToMemory("m.zip", "dir/bin", out), 0);
    // `out` still held "hello" before this call, so the exact match shows that it is replaced, not
    // appended to. The length 5 keeps the null bytes in the expected value.
    EXPECT_EQ(out, std::string("a\0b\0c", 5));
    out = "unchanged";
    EXPECT_EQ(korvi_UnzipToMemory("m.zip", "nope", out), 0);
    EXPECT_EQ(korvi_UnzipToMemory("none.zip", "text.txt", out), 0);
    // Neither a missing member nor a missing archive touches the caller's string.
    EXPECT_EQ(out, "unchanged");
}

TEST_F(ZipTest, FileListMatchesRegularFilesAndSorts) {
    write_file("dir/result.txt", "");
    write_file("dir/a.txt", "");
    write_file("dir/noext", "");
    write_file("dir/.hidden", "");
    // A directory and a link whose names match, and a file with a leading dot: none of them
    // appears in an expected list.
    fs::create_directories("dir/sub.txt");
    ASSERT_EQ(symlink("a.txt", "dir/link.txt"), 0);
    // The times order the files as a.txt, result.txt, noext, which differs from their order by
    // name, so the two kinds of sorting can be told apart.
    set_mtime("dir/a.txt", 1000);
    set_mtime("dir/result.txt", 2000);
    set_mtime("dir/noext", 3000);

    struct CASE {
        std::string dir, spec;
        unsigned char flags;
        std::vector<std::string> expected;
    };
    // The parts of a pattern between bars must occur one after another. For "t|t", a.txt has two,
    // but noext has one and is left out; an empty part, as in "e|x||t", adds no condition. "*",
    // "*.*" and "" match every name, also one without a dot. In the flags, 0x21 and 0x22 sort by
    // name up and down, 0x11 and 0x12 by time up and down; 0x30 gives the same order here as 0x12.
    const CASE cases[] = {
        {"dir/", "*", 0x21, {"dir/a.txt", "dir/noext", "dir/result.txt"}},
        {"dir", "*.*", 0x21, {"dir/a.txt", "dir/noext", "dir/result.txt"}},
        {"dir", "", 0x22, {"dir/result.txt", "dir/noext", "dir/a.txt"}},
        {"dir", "res|.txt", 0x21, {"dir/result.txt"}},
        {"dir", ".txt", 0x21, {"dir/a.txt", "dir/result.txt"}},
        {"dir", "t|t", 0x21, {"dir/a.txt", "dir/result.txt"}},
        {"dir", "e|x||t", 0x21, {"dir/noext", "dir/result.txt"}},
        {"dir", "", 0x12, {"dir/noext", "dir/result.txt", "dir/a.txt"}},
        {"dir", "", 0x11, {"dir/a.txt", "dir/result.txt", "dir/noext"}},
        {"dir", "", 0x30, {"dir/noext", "dir/result.txt", "dir/a.txt"}},
        {"nodir", "", 0x21, {}},
    };
    for (const CASE& c : cases) {
        // The last argument true empties the list first, so "stale" must be gone, even when the
        // directory doesn't exist.
        std::vector<std::string> out = {"stale"};
        ASSERT_TRUE(korvi_filelist(c.dir, c.spec, &out, c.flags, true));
        EXPECT_EQ(out, c.expected) << c.dir << " " << c.spec << " " << int(c.flags);
        // The flags stay in the global after the call, where StringVectorSort reads them.
        EXPECT_EQ(g_ucSort, c.flags);
    }

    // With false, the old entries stay and the whole list is sorted, not just the part that was
    // added. A missing directory still counts as success and still sorts.
    std::vector<std::string> kept = {"zzz", "dir/b"};
    ASSERT_TRUE(korvi_filelist("dir", "a.", &kept, 0x21, false));
    EXPECT_EQ(kept, (std::vector<std::string>{"dir/a.txt", "dir/b", "zzz"}));
    kept = {"zzz", "dir/b"};
    ASSERT_TRUE(korvi_filelist("nodir", "", &kept, 0x21, false));
    EXPECT_EQ(kept, (std::vector<std::string>{"dir/b", "zzz"}));
    EXPECT_FALSE(korvi_filelist("dir", "", nullptr, 0x21, true));
}

// std::sort has undefined behaviour with a comparison that breaks these rules, and the flags are a
// plain byte that a caller may set to anything, so all 256 values are tried.
TEST_F(ZipTest, StringVectorSortIsAStrictWeakOrderingForEveryFlagValue) {
    write_file("f1", "");
    write_file("f2", "");
    write_file("f3", "");
    write_file("f0", "");
    set_mtime("f1", 100);
    set_mtime("f2", 100);
    set_mtime("f3", 200);
    set_mtime("f0", 300);
    // Chosen for the hard spots: f1 and f2 have the same time, "missing" has no time to read, and
    // f1 occurs twice.
    const std::vector<std::string> items = {"f1", "f2", "f3", "f0", "missing", "f1"};
    for (int flags = 0; flags < 256; ++flags) {
        g_ucSort = static_cast<unsigned char>(flags);
        auto less = StringVectorSort;
        // Two names are equivalent when neither sorts before the other. That relation must carry
        // over from a, b and b, c to a, c, which fails easily when ties and unreadable times are
        // treated by different rules.
        auto equiv = [&](const std::string& a, const std::string& b) {
            return !less(a, b) && !less(b, a);
        };
        for (const std::string& a : items) {
            EXPECT_FALSE(less(a, a)) << flags;
            for (const std::string& b : items) {
                if (less(a, b)) {
                    EXPECT_FALSE(less(b, a)) << flags << a << b;
                }
                for (const std::string& c : items) {
                    if (less(a, b) && less(b, c)) {
                        EXPECT_TRUE(less(a, c)) << flags << a << b << c;
                    }
                    if (equiv(a, b) && equiv(b, c)) {
                        EXPECT_TRUE(equiv(a, c)) << flags << a << b << c;
                    }
                }
            }
        }
    }
    // The orders where the flags say one thing.
    g_ucSort = 0x21;
    // f0 has the latest time of all, so by-name and by-time orders disagree about it.
    EXPECT_TRUE(StringVectorSort("f0", "f1"));
    EXPECT_FALSE(StringVectorSort("f1", "f0"));
    g_ucSort = 0x22;
    EXPECT_TRUE(StringVectorSort("f1", "f0"));
    g_ucSort = 0x12;
    EXPECT_TRUE(StringVectorSort("f0", "f3"));
    // Equal times: f1 must not be put before f2.
    EXPECT_FALSE(StringVectorSort("f1", "f2"));
    g_ucSort = 0x11;
    EXPECT_TRUE(StringVectorSort("f3", "f0"));
    EXPECT_TRUE(StringVectorSort("f0", "missing"));  // unreadable times sort last
    g_ucSort = 0x31;
    EXPECT_TRUE(StringVectorSort("f0", "f1"));  // names first
}

}  // namespace

TEST_F(ZipTest, ReadsZip64AndStreamedArchivesOfOtherPrograms) {
    // More than 65535 random bytes, so the content can't shrink and a misread length or offset
    // shows in the comparison.
    const std::string blob = random_bytes(70000, 11);
    write_file("src/a.txt", "alpha\n");
    write_file("src/sub/b.bin", blob);
    // Info-ZIP with zip64 records forced, and streamed from a pipe (data descriptors).
    ASSERT_EQ(run_shell("cd src && zip -qr -fz ../fz.zip . && cat sub/b.bin | zip -q -fz ../piped.zip -"),
              0);
    // Python: zip64 members forced, and written to a stream that can't seek.
    ASSERT_EQ(python(R"(
with zipfile.ZipFile('py64.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('big/one.bin', 'w', force_zip64=True) as f: f.write(open('src/sub/b.bin', 'rb').read())
    with z.open('two.txt', 'w', force_zip64=True) as f: f.write(b'two\n')
class SINK:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open('pystream.zip', 'wb') as raw:
    with zipfile.ZipFile(SINK(raw), 'w', zipfile.ZIP_DEFLATED) as z:
        with z.open('s.bin', 'w', force_zip64=True) as f: f.write(open('src/sub/b.bin', 'rb').read())
)"),
              0);
    // Forced zip64 records put the marker 0xffffffff into 32-bit fields and the true values into
    // an extra field, even for files this small. A reader has to go by the marker, not by the size
    // of the archive.
    ASSERT_EQ(korvi_zip(ZIP_UNPACK, "fz.zip", "fz"), 0);
    EXPECT_EQ(tree("fz"), (std::set<std::string>{"a.txt", "sub/", "sub/b.bin"}));
    EXPECT_EQ(read_all("fz/sub/b.bin"), blob);
    ASSERT_EQ(korvi_zip(ZIP_UNPACK, "piped.zip", "piped"), 0);
    // zip names a member read from its standard input "-".
    EXPECT_EQ(read_all("piped/-"), blob);
    ASSERT_EQ(korvi_zip(ZIP_UNPACK, "py64.zip", "py64"), 0);
    EXPECT_EQ(read_all("py64/big/one.bin"), blob);
    EXPECT_EQ(read_all("py64/two.txt"), "two\n");
    // SINK offers no seek, so Python can't go back to fill in the local header; the sizes follow
    // the data instead. The central directory has them, and the member must come out whole from
    // there.
    ASSERT_EQ(korvi_zip(ZIP_UNPACK, "pystream.zip", "pystream"), 0);
    EXPECT_EQ(read_all("pystream/s.bin"), blob);
}

// The archives of a zip bomb: three central entries for one deflated megabyte of zeros, and
// local ranges that overlap (a member's data holding the next one's header).
TEST_F(ZipTest, RefusesOverlappingMembersBeforeWritingAnything) {
    // The slice [2:-4] cuts the zlib header and checksum off and leaves the bare deflate stream
    // that zip uses. In same.zip all three entries have offset 0. In inside.zip, member a claims
    // 31 bytes more than its data, the 30 of b's local header and 1 of its name, so a's range runs
    // over b.
    ASSERT_EQ(python(R"(
import struct, zlib
data = zlib.compress(b'\0' * (1 << 20), 9)[2:-4]
crc = zlib.crc32(b'\0' * (1 << 20))
def local(name, csize):
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 33, crc, csize, 1 << 20, len(name), 0) + name
def central(name, csize, offset):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 33, crc, csize, 1 << 20,
                       len(name), 0, 0, 0, 0, 0, offset) + name
def end(count, size, offset):
    return struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, size, offset, 0)
# One member's data, three entries.
body = local(b'a', len(data)) + data
cd = b''.join(central(n, len(data), 0) for n in (b'a', b'b', b'c'))
open('same.zip', 'wb').write(body + cd + end(3, len(cd), len(body)))
# Member b's local header inside member a's data range.
a = local(b'a', len(data) + 31)
b = local(b'b', len(data))
body = a + b + data
cd = central(b'a', len(data) + 31, 0) + central(b'b', len(data), len(a))
open('inside.zip', 'wb').write(body + cd + end(2, len(cd), len(body)))
)"),
              0);
    for (const char* archive : {"same.zip", "inside.zip"}) {
        EXPECT_EQ(korvi_zip(ZIP_UNPACK, archive, "t"), ERR_READ) << archive;
        EXPECT_TRUE(tree("t").empty()) << archive;
    }
}

TEST_F(ZipTest, DiskBoundAndDeclaredSizesLimitUnpacking) {
    write_file("src/big.bin", std::string(300000, 'x'));
    write_file("src/small.txt", "small\n");
    ASSERT_EQ(run_shell("cd src && zip -q ../z.zip big.bin small.txt"), 0);
    // Files already in the target count against the bound: 50000 bytes here and 300006 declared
    // make 350006, which is over 340000 and under 360000.
    write_file("t/already", std::string(50000, 'y'));
    ZIP_UNPACK_OPTIONS options;
    // Declared sizes (300006 bytes) beside what the target holds: refused before writing.
    options.disk_bound = 340000;
    EXPECT_EQ(korvi_unzip("z.zip", "t", options), ERR_FILE_TOO_BIG);
    EXPECT_EQ(tree("t"), (std::set<std::string>{"already"}));
    options.disk_bound = 360000;
    EXPECT_EQ(korvi_unzip("z.zip", "t", options), 0);
    EXPECT_EQ(read_all("t/small.txt"), "small\n");

    // A member whose data inflates past its declared size stops there, and leaves no file.
    ASSERT_EQ(python(R"(
import struct, zlib
raw = b'z' * 100000
data = zlib.compress(raw, 9)[2:-4]
crc = zlib.crc32(raw[:1000])
name = b'liar.bin'
h = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 33, crc, len(data), 1000, len(name), 0) + name
cd = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 33, crc, len(data), 1000,
                 len(name), 0, 0, 0, 0, 0, 0) + name
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(cd), len(h) + len(data), 0)
open('liar.zip', 'wb').write(h + data + cd + end)
)"),
              0);
    // The checksum covers just the first 1000 bytes, so a reader that stopped at the declared size
    // without looking further would find everything in order. The error has to come from the data
    // going on.
    EXPECT_EQ(korvi_unzip("liar.zip", "l", ZIP_UNPACK_OPTIONS()), ERR_READ);
    EXPECT_TRUE(tree("l").empty());
}

TEST_F(ZipTest, UnreadableFilesAreSkippedAndTheRestPackedOrStored) {
    write_file("a/x.txt", "x\n");
    write_file("a/y.txt", "y\n");
    write_file("a/noise.bin", random_bytes(200000, 5));
    ASSERT_EQ(symlink("gone", "a/dangling"), 0);
    std::vector<std::string> list = {"a/x.txt", "a/dangling", "a/missing", "a/y.txt",
                                     "a/noise.bin"};
    // A link to nothing and a name that doesn't exist are left out, and the call still returns 0
    // with the other three packed.
    ASSERT_EQ(korvi_zip(ZIP_PACK, "out.zip", &list), 0);
    EXPECT_EQ(run_shell("unzip -tq out.zip >/dev/null"), 0);
    // What deflating can't shrink is stored, as by the zip program.
    EXPECT_EQ(python("assert zipfile.ZipFile('out.zip').getinfo('noise.bin').compress_type == 0\n"),
              0);
    ASSERT_EQ(korvi_zip(ZIP_UNPACK, "out.zip", "back"), 0);
    EXPECT_EQ(tree("back"), (std::set<std::string>{"noise.bin", "x.txt", "y.txt"}));
    EXPECT_EQ(read_all("back/noise.bin"), read_all("a/noise.bin"));
}

// A read that fails once the member's header is out (here a directory opened in place of
// the file) leaves nothing of it: for a file small enough to be deflated whole and for one
// streamed.
TEST_F(ZipTest, AFileThatFailsToReadLeavesNoBytesBehind) {
    write_file("x.txt", "x\n");
    fs::create_directory("not_a_file");
    // The true status of x.txt is copied and only its size changed, so the writer is told of a
    // regular file while the path is a directory: it can be opened, but reading it fails.
    struct stat real;
    ASSERT_EQ(stat("x.txt", &real), 0);
    // The claimed sizes, 100000 bytes, 20 MiB and 10 bytes, lead the writer through its different
    // ways of handling a file.
    for (off_t claimed : {off_t(100000), off_t(20) << 20, off_t(10)}) {
        SCOPED_TRACE(claimed);
        struct stat fake = real;
        fake.st_size = claimed;
        korvi::ZIP_WRITER writer;
        ASSERT_TRUE(writer.create("out.zip"));
        // The result 1 concerns this file only: the writer stays usable, as the next call shows.
        EXPECT_EQ(writer.add_file("not_a_file", "gone.bin", fake), 1);
        EXPECT_EQ(writer.add_file("x.txt", "x.txt", real), 0);
        ASSERT_EQ(writer.finish(), 0);
        EXPECT_EQ(run_shell("unzip -tq out.zip >/dev/null"), 0);
        // An offset of 0 for x.txt means that its header starts the archive, so the header already
        // written for gone.bin was taken back.
        EXPECT_EQ(python("z = zipfile.ZipFile('out.zip')\n"
                         "assert z.namelist() == ['x.txt'], z.namelist()\n"
                         "assert z.getinfo('x.txt').header_offset == 0\n"),
                  0);
    }
}

// The header fields that readers take on trust or pass over: versions, the timestamp field,
// and a local header that says the same as its central record, also for a member that went
// stored after deflating was tried.
TEST_F(ZipTest, LocalAndCentralHeadersAgreeFieldByField) {
    write_file("t.txt", "text text text text text\n", 0640);
    write_file("noise.bin", random_bytes(100000, 3));
    // Both times are even, so the DOS field, which halves the seconds, loses nothing.
    set_mtime("t.txt", 1600000000);
    set_mtime("noise.bin", 1600000002);
    std::vector<std::string> list = {"t.txt", "noise.bin"};
    ASSERT_EQ(korvi_zip(ZIP_PACK, "out.zip", &list), 0);
    // `stamp` is the extended time field: the tag UT, a length of 5, a flag byte 1 for
    // "modification time present" and four bytes of time. Comparing the sizes in the local header
    // shows that they are filled in there and not left for a record after the data. The last
    // assertion rebuilds the packed date: 2020 gives 40 in the top bits, and 40 seconds are held
    // as 20.
    EXPECT_EQ(python(R"(
import struct
z = zipfile.ZipFile('out.zip')
raw = open('out.zip', 'rb').read()
for name, mtime, method in [('t.txt', 1600000000, 8), ('noise.bin', 1600000002, 0)]:
    i = z.getinfo(name)
    stamp = b'UT' + struct.pack('<HBI', 5, 1, mtime)
    assert (i.create_system, i.create_version, i.extract_version) == (3, 30, 20), name
    assert i.compress_type == method and i.extra == stamp, (name, i.compress_type, i.extra)
    (sig, need, flags, lmethod, ltime, ldate, crc, csize, size, nlen,
     xlen) = struct.unpack('<IHHHHHIIIHH', raw[i.header_offset:i.header_offset + 30])
    at = i.header_offset + 30
    assert (sig, need, flags, lmethod, crc, csize, size) == (
        0x04034b50, 20, i.flag_bits, method, i.CRC, i.compress_size, i.file_size), name
    assert raw[at:at + nlen] == name.encode() and raw[at + nlen:at + nlen + xlen] == stamp, name
    assert (ldate << 16 | ltime) == (i.date_time[0] - 1980 << 25 | i.date_time[1] << 21 |
        i.date_time[2] << 16 | i.date_time[3] << 11 | i.date_time[4] << 5 | i.date_time[5] // 2)
)"),
              0);
}

TEST_F(ZipTest, ModesNamesAndSeparatorsSurviveTheRoundTrip) {
    // Directory modes restored after their contents; names beyond ASCII flagged as UTF-8.
    write_file("src/d/inner/f.txt", "f\n", 0640);
    write_file("src/d/\xc3\xa9t\xc3\xa9.txt", "summer\n");
    // Set after the files were made, inner directory first, so that the modes differ from those
    // the helper's directories start with.
    ASSERT_EQ(chmod("src/d/inner", 0750), 0);
    ASSERT_EQ(chmod("src/d", 0700), 0);
    ASSERT_EQ(run_shell("cd src && zip -qr ../dirs.zip d"), 0);
    // Read by setting it and restoring it, as the modes expected below depend on it.
    mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(korvi_zip(ZIP_UNPACK, "dirs.zip", "t"), 0);
    EXPECT_EQ(mode_of("t/d/inner") & 0777, 0750u & ~mask);
    EXPECT_EQ(mode_of("t/d") & 0777, 0700u & ~mask);
    EXPECT_EQ(mode_of("t/d/inner/f.txt") & 0777, 0640u & ~mask);

    // One name beyond ASCII and one within it: bit 0x800 says that a name is UTF-8 and must be set
    // for the first only. The expected mode 0o100640 is the regular file type with the permissions
    // the source file has.
    std::vector<std::string> list = {"src/d/\xc3\xa9t\xc3\xa9.txt", "src/d/inner/f.txt"};
    ASSERT_EQ(korvi_zip(ZIP_PACK, "names.zip", &list), 0);
    EXPECT_EQ(python(R"(
z = zipfile.ZipFile('names.zip')
assert z.testzip() is None
e = z.getinfo('\u00e9t\u00e9.txt')
assert e.flag_bits & 0x800, e.flag_bits
assert not z.getinfo('f.txt').flag_bits & 0x800
assert z.getinfo('f.txt').external_attr >> 16 == 0o100640, oct(z.getinfo('f.txt').external_attr)
assert z.getinfo('f.txt').create_system == 3
)"),
              0);

    // DOS and Windows archives separate directories with backslashes; every check still holds.
    ASSERT_EQ(python(R"(
def dos(path, names):
    with zipfile.ZipFile(path, 'w') as z:
        for n in names:
            i = zipfile.ZipInfo(n)
            i.create_system = 0
            z.writestr(i, 'dos')
dos('dos.zip', ['top\\sub\\file.txt', 'top\\other.txt'])
dos('dosup.zip', ['top\\..\\..\\outside\\evil.txt'])
)"),
              0);
    ASSERT_EQ(korvi_zip(ZIP_UNPACK, "dos.zip", "dos"), 0);
    // Each backslash has become a separator, so there are real directories and no file with a
    // backslash in its name.
    EXPECT_EQ(tree("dos"), (std::set<std::string>{"top/", "top/sub/", "top/sub/file.txt",
                                                  "top/other.txt"}));
    // Split at the backslashes, the path climbs two levels from top and so one above the target;
    // it must be refused like its form with slashes.
    EXPECT_EQ(korvi_zip(ZIP_UNPACK, "dosup.zip", "t2"), ERR_BAD_FILENAME);
    EXPECT_TRUE(tree("outside").empty());
}

TEST_F(ZipTest, ProtectedNamesAreSkipped) {
    ASSERT_EQ(python(R"(
with zipfile.ZipFile('p.zip', 'w') as z:
    z.writestr('stderr.txt', 'from the archive')
    z.writestr('sub/stderr.txt', 'deeper is fine')
    z.writestr('data.txt', 'data')
)"),
              0);
    write_file("t/stderr.txt", "live log\n");
    ZIP_UNPACK_OPTIONS options;
    // A protected name is compared with the member's whole path: stderr.txt is skipped,
    // sub/stderr.txt is written. Skipping is no error, so the call returns 0. The wrapper protects
    // its live log in the slot this way.
    options.protected_names = {"stderr.txt"};
    ASSERT_EQ(korvi_unzip("p.zip", "t", options), 0);
    EXPECT_EQ(read_all("t/stderr.txt"), "live log\n");
    EXPECT_EQ(read_all("t/sub/stderr.txt"), "deeper is fine");
    EXPECT_EQ(read_all("t/data.txt"), "data");
}

// Sparse archives of one stored member of zeros (5 GiB, and 1 TiB): the declared size alone,
// read from the zip64 records, refuses them before anything is written.
TEST_F(ZipTest, HonestMembersPastTheBoundAreRefused) {
    // Seeking over the data instead of writing it leaves a hole, so the files take hardly any disk
    // space. The 32-bit size fields hold 0xffffffff, which sends the reader to the 64-bit values.
    ASSERT_EQ(python(R"(
import struct
def sparse(path, size):
    name = b'huge.bin'
    z64 = struct.pack('<HHQQ', 1, 16, size, size)
    h = struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 0, 0, 33, 0, 0xffffffff, 0xffffffff,
                    len(name), len(z64)) + name + z64
    cd = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x031e, 45, 0, 0, 0, 33, 0, 0xffffffff,
                     0xffffffff, len(name), len(z64), 0, 0, 0, 0o100644 << 16, 0) + name + z64
    cd_at = len(h) + size
    end64_at = cd_at + len(cd)
    end64 = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 0x032d, 45, 0, 0, 1, 1, len(cd), cd_at)
    loc = struct.pack('<IIQI', 0x07064b50, 0, end64_at, 1)
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(cd), 0xffffffff, 0)
    with open(path, 'wb') as f:
        f.write(h)
        f.seek(cd_at)
        f.write(cd + end64 + loc + end)
sparse('five.zip', 5 << 30)
sparse('tera.zip', 1 << 40)
)"),
              0);
    ZIP_UNPACK_OPTIONS bound;
    bound.disk_bound = 1e9;
    EXPECT_EQ(korvi_unzip("five.zip", "t", bound), ERR_FILE_TOO_BIG);
    // No disk bound is given, so the free space is the limit; the test needs a file system with
    // less than 1 TiB free.
    EXPECT_EQ(korvi_unzip("tera.zip", "t", ZIP_UNPACK_OPTIONS()), ERR_FILE_TOO_BIG);
    EXPECT_TRUE(tree("t").empty());
}

// A sparse archive past 4 GiB: a stored member of 4 GiB + 1 MiB, then a small member whose header
// lies past 4 GiB, then the member list and the zip64 end records. The small member is read
// through its zip64 offset; the big one's zip64 size meets the bound.
TEST_F(ZipTest, OffsetsAndSizesPastFourGiBAreRead) {
    // `central` adds to the zip64 field only those values that don't fit in 32 bits, in the order
    // size, size, offset. For huge.bin that is two sizes; for small.txt it is the offset alone, so
    // a reader that expected sizes first would take the offset for one.
    ASSERT_EQ(python(R"(
import struct, zlib
size = (4 << 30) + (1 << 20)
def local(name, n, crc, z64):
    extra = struct.pack('<HHQQ', 1, 16, n, n) if z64 else b''
    s = 0xffffffff if z64 else n
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 0, 0, 33, crc, s, s, len(name),
                       len(extra)) + name + extra
def central(name, n, crc, offset):
    fields = ([n, n] if n >= 0xffffffff else []) + ([offset] if offset >= 0xffffffff else [])
    extra = b''.join(struct.pack('<Q', f) for f in fields)
    extra = struct.pack('<HH', 1, len(extra)) + extra if fields else b''
    s = 0xffffffff if n >= 0xffffffff else n
    o = 0xffffffff if offset >= 0xffffffff else offset
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x0314, 45, 0, 0, 0, 33, crc, s, s,
                       len(name), len(extra), 0, 0, 0, 0o100644 << 16, o) + name + extra
small = b'after the big one\n'
h1 = local(b'huge.bin', size, 0, True)
off2 = len(h1) + size
h2 = local(b'small.txt', len(small), zlib.crc32(small), False)
cd = central(b'huge.bin', size, 0, 0) + central(b'small.txt', len(small), zlib.crc32(small), off2)
cd_at = off2 + len(h2) + len(small)
tail = cd + struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 0x032d, 45, 0, 0, 2, 2, len(cd), cd_at)
tail += struct.pack('<IIQI', 0x07064b50, 0, cd_at + len(cd), 1)
tail += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 2, 2, len(cd), 0xffffffff, 0)
with open('big.zip', 'wb') as f:
    f.write(h1)
    f.seek(off2)
    f.write(h2 + small + tail)
)"),
              0);
    std::string out;
    // Works without unpacking huge.bin: the member is reached directly through its offset of
    // 4296015930, the 58 bytes of the first header and the big member's size.
    EXPECT_NE(korvi_UnzipToMemory("big.zip", "small.txt", out), 0);
    EXPECT_EQ(out, "after the big one\n");
    ZIP_UNPACK_OPTIONS bound;
    bound.disk_bound = 4294967296.0;  // 4 GiB: 1 MiB short
    // The capture must be ended by GetCapturedStderr before another one starts, so nothing that
    // could leave the test stands in between.
    testing::internal::CaptureStderr();
    EXPECT_EQ(korvi_unzip("big.zip", "t", bound), ERR_FILE_TOO_BIG);
    std::string err = testing::internal::GetCapturedStderr();
    // The number is the sum of both members, 4296015872 and 18 bytes. A size cut to 32 bits would
    // give 1048594, which is far below the bound.
    EXPECT_NE(err.find("its members take 4296015890 bytes"), std::string::npos) << err;
    EXPECT_TRUE(tree("t").empty());
}
