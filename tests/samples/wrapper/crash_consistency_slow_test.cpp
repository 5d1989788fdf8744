// The wrapper killed outright (SIGKILL) at random moments of a multi-task job and started
// again in the same slot, over and over: the job still completes, the checkpoint file is never
// malformed or lost, a task counted in the checkpoint never runs again, the task never outlives
// its wrapper, and the output archive has the same members with the same contents as after a
// run that was never interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/job_slot.h"

namespace {

const int NTASKS = 4;

std::string job_xml() {
    std::string body =
        "<job_desc>\n"
        "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
        "<zip_output><zipfilename>results.zip</zipfilename><filename>^out_</filename>"
        "</zip_output>\n";
    for (int i = 0; i < NTASKS; i++) {
        std::string n = std::to_string(i);
        // Each start of task i appends a line to start_i.log; its output is rewritten whole.
        body += "<task><application>" + task_child() + "</application><command_line>pidfile start_" +
                n + ".log sleep 0.6 args out_" + n + ".txt result of task " + n +
                "</command_line></task>\n";
    }
    return body + "</job_desc>\n";
}

// Lays out a fresh job: job.xml, an input archive (its member is present at the first start,
// so it is never output) and a file that matches the output pattern but was there before.
void prepare(const JOB_SLOT& slot) {
    slot.put("job.xml", job_xml());
    slot.put("out_given.txt", "present before the job\n");
    std::string cmd = "cd '" + slot.dir() + "' && python3 -c \"import zipfile; "
                      "z = zipfile.ZipFile('in.zip', 'w'); "
                      "z.writestr('out_unpacked.txt', b'from the input archive'); z.close()\"";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// Members of an archive with their contents, sorted by name; empty when it can't be read.
std::string archive_listing(const JOB_SLOT& slot) {
    std::string out_file = slot.path("listing.out");
    std::string cmd = "cd '" + slot.dir() + "' && python3 -c \"import zipfile; "
                      "z = zipfile.ZipFile('results.zip'); "
                      "print(sorted((i.filename, z.read(i).hex()) for i in z.infolist()))\" > '" +
                      out_file + "' 2>/dev/null";
    if (system(cmd.c_str()) != 0) return "";
    std::string text = read_all(out_file);
    unlink(out_file.c_str());
    return text;
}

// Whether every process below this one is gone within two seconds.
bool wait_until_empty() {
    for (int i = 0; i < 200; i++) {
        if (live_descendants().empty()) return true;
        usleep(10000);
    }
    return false;
}

// Whether every task process started so far (their ids are in the start logs) has ended
// within a fifth of a second.
bool tasks_gone(const JOB_SLOT& slot) {
    std::vector<int> pids;
    for (int i = 0; i < NTASKS; i++) {
        std::string text = slot.get("start_" + std::to_string(i) + ".log");
        for (size_t p = 0; p < text.size();) {
            size_t e = text.find('\n', p);
            if (e == std::string::npos) break;
            pids.push_back(atoi(text.substr(p, e - p).c_str()));
            p = e + 1;
        }
    }
    for (int round = 0; round < 20; round++) {
        bool all = true;
        for (int p : pids) {
            char state = proc_state(p);
            all = all && (state == 0 || state == 'Z');
        }
        if (all) return true;
        usleep(10000);
    }
    return false;
}

int lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class CrashConsistencyTest : public ::testing::Test {
protected:
    void SetUp() override { make_subreaper(); }
    void TearDown() override {
        EXPECT_TRUE(live_descendants().empty()) << "processes of the job are left";
    }
};

TEST_F(CrashConsistencyTest, RandomKillsAndRestarts) {
    std::string reference;
    {
        JOB_SLOT slot;
        prepare(slot);
        ASSERT_EQ(slot.run_wrapper(), 0) << slot.get("stderr.txt");
        reference = archive_listing(slot);
        ASSERT_NE(reference, "");
        ASSERT_EQ(reference.find("out_given"), std::string::npos);
        ASSERT_EQ(reference.find("out_unpacked"), std::string::npos);
        ASSERT_NE(reference.find("out_3.txt"), std::string::npos);
    }

    const std::regex checkpoint_format("([0-9]+) [0-9]+\\.[0-9]{6}\n");
    std::mt19937 rng(std::random_device{}());
    std::uniform_real_distribution<double> moment(0.0, 1.8);
    const int ROUNDS = 30;
    int completed_jobs = 0;
    int kills = 0;

    auto slot = std::make_unique<JOB_SLOT>();
    prepare(*slot);
    bool checkpoint_seen = false;
    int frozen_starts[NTASKS];  // starts of task i once the checkpoint counts it; -1 before
    for (int& f : frozen_starts) f = -1;

    for (int round = 0; round < ROUNDS || slot->exists("job.xml"); round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_LT(round, ROUNDS + 20) << "the job does not complete";
        slot->start_wrapper();
        // After the planned rounds the job is let run to its end.
        int status;
        if (round < ROUNDS) {
            double wait = moment(rng);
            usleep(static_cast<useconds_t>(wait * 1e6));
            kill(slot->wrapper_pid(), SIGKILL);
            status = slot->wait_wrapper(10);
        } else {
            status = slot->wait_wrapper(60);
        }
        ASSERT_TRUE(status == 0 || status == 1000 + SIGKILL) << status << slot->get("stderr.txt");
        if (status != 0) kills++;

        // The task goes with its wrapper (it would otherwise sleep on for a while).
        EXPECT_TRUE(tasks_gone(*slot)) << "the task outlived its wrapper";
        EXPECT_TRUE(wait_until_empty());

        if (slot->exists("wrapper_checkpoint.txt")) {
            checkpoint_seen = true;
            std::string text = slot->get("wrapper_checkpoint.txt");
            std::smatch m;
            ASSERT_TRUE(std::regex_match(text, m, checkpoint_format)) << "malformed: " << text;
            int n = atoi(m[1].str().c_str());
            ASSERT_LE(n, NTASKS);
            for (int i = 0; i < NTASKS; i++) {
                int starts = lines(slot->get("start_" + std::to_string(i) + ".log"));
                if (i < n) {
                    if (frozen_starts[i] < 0) frozen_starts[i] = starts;
                    EXPECT_EQ(starts, frozen_starts[i]) << "task " << i << " ran again";
                    EXPECT_GE(starts, 1);
                }
            }
        } else {
            EXPECT_FALSE(checkpoint_seen) << "the checkpoint file was lost";
        }

        if (status == 0) {
            completed_jobs++;
            EXPECT_EQ(slot->get("wrapper_checkpoint.txt").substr(0, 2), "4 ");
            EXPECT_EQ(archive_listing(*slot), reference);
            // The next rounds work on a fresh job.
            slot = std::make_unique<JOB_SLOT>();
            if (round + 1 < ROUNDS) {
                prepare(*slot);
            }
            checkpoint_seen = false;
            for (int& f : frozen_starts) f = -1;
        }
    }
    EXPECT_GE(completed_jobs, 1);
    EXPECT_GE(kills, ROUNDS / 2);
}

// A start killed after writing the first checkpoint but before taking the initial file list
// leaves the checkpoint without the list; the next start takes the list, so files that were
// there before the job are still not output.
TEST_F(CrashConsistencyTest, ListMissingBesideAFirstCheckpointIsTakenOnRestart) {
    JOB_SLOT slot;
    prepare(slot);
    slot.put("wrapper_checkpoint.txt", "0 0.000000\n");
    ASSERT_EQ(slot.run_wrapper(), 0) << slot.get("stderr.txt");
    std::string listing = archive_listing(slot);
    EXPECT_NE(listing.find("out_0.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("out_given"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("job.xml"), std::string::npos) << listing;
}

}  // namespace
