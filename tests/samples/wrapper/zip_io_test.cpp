// Input unpacking, the initial file list and output packing, in a real slot directory, with
// archives made and checked by independent tools (Python's zipfile, Info-ZIP's zip and unzip).
#include "samples/wrapper/zip_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "samples/wrapper/job_file.h"
#include "tests/support/job_slot.h"

using namespace korvi;

namespace {

// SetUp makes the slot the current directory, so the bare names given to unlink, mkdir and the
// functions under test resolve inside it. Each test gets a new fixture, so no file or job setting
// carries over from one test to the next.
class ZipIoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(slot.enter()) << slot.dir(); }
    // gtest calls this before the fixture's members are destroyed, so the job is cleared while the
    // slot directory still exists.
    void TearDown() override { job.clear(); }
    // Runs a shell command in the slot; its exit status.
    int sh(const std::string& cmd) {
        // The command follows &&, so nothing runs elsewhere when cd fails. The value is the raw
        // wait status from system, where an exit code of 1 reads as 256, so callers only compare
        // it with 0.
        return system(("cd '" + slot.dir() + "' && " + cmd).c_str());
    }
    // do_unzip_inputs(job), with what it wrote to standard error in `err`.
    int unzip_inputs(std::string& err) {
        testing::internal::CaptureStderr();
        const int rc = do_unzip_inputs(job);
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
    // The ASSERT returns from this helper only: after a pattern that doesn't compile, the test is
    // marked failed but goes on without it. The vector holds raw pointers, so a test that swaps
    // patterns midway calls re_free on each before clearing.
    void add_pattern(const char* p) {
        tag_regexp* re = nullptr;
        ASSERT_EQ(re_comp_w(&re, p), 0);
        job.zip_patterns.push_back(re);
    }
    JOB_SLOT slot;
    JOB job;
};

TEST_F(ZipIoTest, UnpacksArchivesFromPythonAndZipThenDeletesThem) {
    // Python: a directory entry, a stored and a deflated member, a nested file.
    ASSERT_EQ(sh("python3 -c \"import zipfile\n"
                 "z = zipfile.ZipFile('py.zip', 'w')\n"
                 "z.writestr(zipfile.ZipInfo('dir/'), b'')\n"
                 "z.writestr('dir/stored.txt', b'stored bytes', zipfile.ZIP_STORED)\n"
                 "z.writestr('deflated.txt', b'x' * 10000, zipfile.ZIP_DEFLATED)\n"
                 "z.close()\""),
              0);
    // Info-ZIP's zip, with a subdirectory, through a link file.
    ASSERT_EQ(sh("mkdir -p src/sub && printf 'from zip\\n' > src/sub/z.txt && "
                 "(cd src && zip -qr ../real_input.zip sub) && rm -r src"),
              0);
    // The slot entry is only a small text file naming the real archive, so unpacking has to follow
    // the link to find any members.
    slot.put("linked.zip", "<soft_link>real_input.zip</soft_link>\n");
    // The missing archive stands between two real ones: linked.zip after it is still unpacked only
    // if the missing name doesn't end the run.
    job.unzip_filenames = {"py.zip", "not_there.zip", "linked.zip"};
    std::string err;
    EXPECT_EQ(unzip_inputs(err), 0);
    EXPECT_EQ(err, "");  // a missing archive is skipped silently
    EXPECT_EQ(slot.get("dir/stored.txt"), "stored bytes");
    EXPECT_EQ(slot.get("deflated.txt"), std::string(10000, 'x'));
    EXPECT_EQ(slot.get("sub/z.txt"), "from zip\n");
    // The slot entries go so that a restart doesn't unpack again; the physical archive stays.
    EXPECT_FALSE(slot.exists("py.zip"));
    EXPECT_FALSE(slot.exists("linked.zip"));
    EXPECT_TRUE(slot.exists("real_input.zip"));
}

TEST_F(ZipIoTest, UnpackingOverwritesExistingFiles) {
    slot.put("a.txt", "old");
    // The member has the same name as the file put above, so reading back "new" shows that the old
    // content was replaced rather than kept.
    ASSERT_EQ(sh("python3 -c \"import zipfile; z = zipfile.ZipFile('in.zip', 'w'); "
                 "z.writestr('a.txt', b'new'); z.close()\""),
              0);
    job.unzip_filenames = {"in.zip"};
    EXPECT_EQ(do_unzip_inputs(job), 0);
    EXPECT_EQ(slot.get("a.txt"), "new");
}

TEST_F(ZipIoTest, HostileArchivesAreRefused) {
    struct CASE {
        const char* name;
        const char* python;  // writes evil.zip with z
    };
    // Each python text is joined into a one-line program inside double quotes, so it must be
    // simple statements without double quotes. In the second case, ok/../../escaped.txt climbs
    // back to the slot and then to its parent. In the last, 0o120777 in the high 16 bits of
    // external_attr marks a symbolic link to "..", so link/escaped.txt would name that same file
    // in the parent.
    const CASE cases[] = {
        {"dot-dot member", "z.writestr('../escaped.txt', b'x')"},
        {"nested dot-dot", "z.writestr('ok/../../escaped.txt', b'x')"},
        {"absolute path", "z.writestr('/tmp/korvi_zip_io_escaped.txt', b'x')"},
        {"symlink out", "i = zipfile.ZipInfo('link'); i.external_attr = 0o120777 << 16; "
                        "z.writestr(i, '..'); z.writestr('link/escaped.txt', b'x')"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // Both targets are removed before each case, since a file left by an earlier run would
        // make the access checks below fail for the wrong reason.
        unlink("/tmp/korvi_zip_io_escaped.txt");
        std::string parent = slot.dir() + "/../escaped.txt";
        unlink(parent.c_str());
        ASSERT_EQ(sh(std::string("python3 -c \"import zipfile; z = zipfile.ZipFile('evil.zip', 'w'); ") +
                     c.python + "; z.close()\""),
                  0);
        job.unzip_filenames = {"evil.zip"};
        std::string err;
        // Three things are required together: a failing result, a message on standard error, and
        // no file at either outside path.
        EXPECT_NE(unzip_inputs(err), 0);
        EXPECT_NE(err.find("korvi_unzip() error: "), std::string::npos) << err;
        EXPECT_NE(access(parent.c_str(), F_OK), 0);
        EXPECT_NE(access("/tmp/korvi_zip_io_escaped.txt", F_OK), 0);
    }
}

TEST_F(ZipIoTest, InitialListAndOutputSelection) {
    slot.put("job.xml", "");
    slot.put("in.dat", "");
    slot.put(".hidden", "");
    testing::internal::CaptureStderr();
    // The list must be taken before any output is put in the slot, because what it names counts as
    // input. Neither the list nor its temporary file appears among the names read back.
    ASSERT_EQ(get_initial_file_list(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(slot.exists("initial_file_list_temp"));
    std::vector<std::string> initial;
    read_initial_file_list(initial);
    // Directory order is unspecified, so names are sorted before each comparison.
    std::sort(initial.begin(), initial.end());
    EXPECT_EQ(initial, (std::vector<std::string>{".hidden", "in.dat", "job.xml"}));

    slot.put("out1", "1");
    slot.put("run.log", "log");
    slot.put("notes.txt", "");
    slot.put("stdout.txt", "");
    slot.put("temp.zip", "stale");
    slot.put("job.xml", "rewritten by a task");  // there at the start: never packed
    add_pattern("^out");
    add_pattern("\\.log$");
    std::vector<std::string> names;
    ASSERT_EQ(get_zip_inputs(job, names), 0);
    std::sort(names.begin(), names.end());
    // out1 matches the first pattern and run.log the second. In stdout.txt "out" starts at offset
    // 3, so the anchored ^out leaves it out until the unanchored pattern below.
    EXPECT_EQ(names, (std::vector<std::string>{"out1", "run.log"}));

    // Clearing the vector drops only the pointers, so the compiled patterns are freed first.
    for (tag_regexp* re : job.zip_patterns) re_free(re);
    job.zip_patterns.clear();
    add_pattern("out");  // matches anywhere: stdout.txt too
    names.clear();
    ASSERT_EQ(get_zip_inputs(job, names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out1", "stdout.txt"}));
}

TEST_F(ZipIoTest, InitialListEntriesAreStrippedAndWhole) {
    std::string long_name(300, 'n');
    // Three edge cases in one text: blanks around a name are stripped, an empty line stays as an
    // empty entry, and the last line counts although it has no newline. The 300 character name
    // must come back in one piece, not split at some buffer size.
    slot.put("initial_file_list", "  a  \n\n" + long_name + "\nb");
    std::vector<std::string> names;
    read_initial_file_list(names);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "", long_name, "b"}));
    // Matching is exact: a different case or a trailing blank makes a different name.
    EXPECT_TRUE(in_vector("a", names));
    EXPECT_FALSE(in_vector("A", names));
    EXPECT_FALSE(in_vector("a ", names));

    unlink("initial_file_list");
    names.clear();
    read_initial_file_list(names);  // missing: nothing excluded
    EXPECT_TRUE(names.empty());
}

TEST_F(ZipIoTest, InitialListThatCannotBeWrittenIsFatal) {
    // A directory can't be opened for writing even by root, so this failure doesn't depend on who
    // runs the tests, as one made with file permissions would.
    ASSERT_EQ(mkdir("initial_file_list_temp", 0755), 0);  // in the way of the temporary file
    testing::internal::CaptureStderr();
    EXPECT_NE(get_initial_file_list(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("initial_file_list_temp"), std::string::npos) << err;
    EXPECT_FALSE(slot.exists("initial_file_list"));
}

TEST_F(ZipIoTest, OutputArchivePassesIndependentChecks) {
    // Taken while the slot has no outputs yet, so that the out_ files below count as new and can
    // be packed.
    ASSERT_EQ(get_initial_file_list(), 0);
    slot.put("out_a.txt", "alpha\n");
    slot.put("out_b.bin", std::string(5000, '\x01'));
    slot.put("other.txt", "not packed\n");
    job.zip_filename = "result.zip";
    add_pattern("^out_");
    EXPECT_EQ(do_zip_outputs(job), 0);
    EXPECT_FALSE(slot.exists("temp.zip"));
    EXPECT_EQ(sh("unzip -tq result.zip >/dev/null"), 0);
    // The backslashes pass through two layers: four in the C++ literal become two for the shell,
    // whose double quotes leave one for Python, so the literal there is b'alpha\n'. testzip reads
    // each member and returns None when the checksums agree.
    EXPECT_EQ(sh("python3 -c \"import zipfile, sys\n"
                 "z = zipfile.ZipFile('result.zip')\n"
                 "assert z.testzip() is None\n"
                 "assert sorted(z.namelist()) == ['out_a.txt', 'out_b.bin'], z.namelist()\n"
                 "assert z.read('out_a.txt') == b'alpha\\\\n'\n"
                 "assert z.read('out_b.bin') == b'\\\\x01' * 5000\""),
              0);
}

TEST_F(ZipIoTest, OutputArchiveThroughALinkFileAndExistingNameSkips) {
    ASSERT_EQ(get_initial_file_list(), 0);
    ASSERT_EQ(mkdir("elsewhere", 0755), 0);
    // The link's target doesn't exist yet, so a build that followed the link would show up as
    // elsewhere/physical.zip.
    slot.put("result.zip", "<soft_link>elsewhere/physical.zip</soft_link>\n");
    slot.put("out_x", "x");
    job.zip_filename = "result.zip";
    add_pattern("^out_");
    // The logical name is in the slot (as the client lays it out): nothing is built.
    EXPECT_EQ(do_zip_outputs(job), 0);
    EXPECT_FALSE(slot.exists("elsewhere/physical.zip"));
    EXPECT_FALSE(slot.exists("temp.zip"));

    // With the logical name gone, the same job and pattern do build an archive, which shows that
    // the existing entry was the reason for the skip.
    unlink("result.zip");
    EXPECT_EQ(do_zip_outputs(job), 0);
    EXPECT_TRUE(slot.exists("result.zip"));
    EXPECT_EQ(sh("unzip -tq result.zip >/dev/null"), 0);
}

TEST_F(ZipIoTest, NoOutputArchiveWithoutAName) {
    slot.put("out_x", "x");
    add_pattern("^out_");
    // zip_filename is never set here, and even with a matching output that is a success with
    // nothing to do, not an error.
    EXPECT_EQ(do_zip_outputs(job), 0);
    EXPECT_FALSE(slot.exists("temp.zip"));
}

TEST_F(ZipIoTest, WrapperFilesAreKeptAndTheDiskBoundHolds) {
    slot.put("stderr.txt", "live log\n");
    slot.put("init_data.xml", "<app_init_data>\n<rsc_disk_bound>200000</rsc_disk_bound>\n"
                              "</app_init_data>\n");
    ASSERT_EQ(sh("python3 -c \"import zipfile\n"
                 "with zipfile.ZipFile('in.zip', 'w') as z:\n"
                 "    for n in ['stderr.txt', 'init_data.xml', 'wrapper_checkpoint.txt',\n"
                 "              'korvi_lockfile', 'korvi_mmap_file', 'initial_file_list',\n"
                 "              'korvi_finish_called']: z.writestr(n, 'from the archive')\n"
                 "    z.writestr('data.txt', 'data')\n"
                 "with zipfile.ZipFile('big.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                 "    z.writestr('big.bin', b'0' * 300000)\""),
              0);
    job.unzip_filenames = {"in.zip"};
    std::string err;
    EXPECT_EQ(unzip_inputs(err), 0);
    EXPECT_NE(err.find("skipping member korvi_lockfile of in.zip"), std::string::npos) << err;
    // The live log keeps its content, and data.txt still arrives: a skipped member doesn't fail
    // the rest of the archive.
    EXPECT_EQ(slot.get("stderr.txt"), "live log\n");
    EXPECT_EQ(slot.get("data.txt"), "data");
    // None of these existed beforehand, so their absence shows that the members are skipped by
    // name, not merely when they would overwrite something.
    for (const char* kept : {"wrapper_checkpoint.txt", "korvi_lockfile", "korvi_mmap_file",
                             "initial_file_list", "korvi_finish_called"}) {
        EXPECT_FALSE(slot.exists(kept)) << kept;
    }
    EXPECT_NE(slot.get("init_data.xml").find("rsc_disk_bound"), std::string::npos);

    // 300000 bytes would take the slot past its bound of 200000: refused, nothing written.
    job.unzip_filenames = {"big.zip"};
    // The 300000 equal bytes deflate to a tiny archive, so only a check of the unpacked size can
    // refuse it. Unlike an archive that was unpacked, the refused one stays in the slot.
    EXPECT_NE(unzip_inputs(err), 0);
    EXPECT_NE(err.find("korvi_unzip() error: "), std::string::npos) << err;
    EXPECT_NE(err.find("disk bound"), std::string::npos) << err;
    EXPECT_FALSE(slot.exists("big.bin"));
    EXPECT_TRUE(slot.exists("big.zip"));
}

TEST_F(ZipIoTest, TheWrappersOwnNewLogIsOutputNotInitial) {
    for (bool there_before : {false, true}) {
        SCOPED_TRACE(there_before);
        unlink("stderr.txt");
        unlink("initial_file_list");
        if (there_before) slot.put("stderr.txt", "earlier run\n");
        // This has to come before the log is written: afterwards stderr.txt exists in both rounds,
        // and only what was noted here tells them apart. Without an earlier log the file is output
        // and gets packed; with one it is initial and is left out.
        note_slot_before_start();
        slot.put("stderr.txt", "the wrapper's log\n");
        ASSERT_EQ(get_initial_file_list(), 0);
        std::vector<std::string> initial;
        read_initial_file_list(initial);
        EXPECT_EQ(in_vector("stderr.txt", initial), there_before);
        add_pattern("^stderr");
        std::vector<std::string> names;
        ASSERT_EQ(get_zip_inputs(job, names), 0);
        EXPECT_EQ(names, there_before ? std::vector<std::string>{}
                                      : std::vector<std::string>{"stderr.txt"});
        for (tag_regexp* re : job.zip_patterns) re_free(re);
        job.zip_patterns.clear();
    }
}

TEST_F(ZipIoTest, AnOutputThatCantBeReadIsSkipped) {
    ASSERT_EQ(get_initial_file_list(), 0);
    slot.put("out_ok", "ok\n");
    // The link's name matches ^out_ and shows in the directory, but opening it fails because its
    // target doesn't exist.
    ASSERT_EQ(symlink("nowhere", "out_dangling"), 0);
    job.zip_filename = "result.zip";
    add_pattern("^out_");
    testing::internal::CaptureStderr();
    EXPECT_EQ(do_zip_outputs(job), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("skipping out_dangling"), std::string::npos) << err;
    // unzip -Z1 prints one member name a line, so the whole-line grep and the count of 1 together
    // prove that out_ok is the only member.
    EXPECT_EQ(sh("unzip -tq result.zip >/dev/null && unzip -Z1 result.zip | grep -qx out_ok && "
                 "[ \"$(unzip -Z1 result.zip | wc -l)\" = 1 ]"),
              0);
}

}  // namespace
