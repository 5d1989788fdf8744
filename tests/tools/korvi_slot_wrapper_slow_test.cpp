// korvi-slot driving the wrapper, as a project developer would: scripted suspend, resume,
// quit and abort, the trace of its status reports, the meaning of its exit statuses, and the
// example job run to its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/job_slot.h"
#include "tests/support/tool_runner.h"
#include "tests/support/test_files.h"

namespace {

// korvi-slot with `options` on a slot holding `job_xml`, running the wrapper with `wrapper_args`.
TOOL_RESULT run_job(const TEMP_DIR& dir, const std::string& job_xml, std::vector<std::string> options,
                    const std::vector<std::string>& wrapper_args = {}) {
    std::string slot = dir.file("slot");
    mkdir(slot.c_str(), 0755);
    if (!job_xml.empty()) std::ofstream(slot + "/job.xml") << job_xml;
    return run_slot_tool(slot, options, WRAPPER, wrapper_args, 120);
}

struct TRACE_ROW {
    double time;
    std::string channel;
    double cpu;
    double fraction;  // -1 if none
    std::string message;
};

std::vector<TRACE_ROW> read_trace(const std::string& path) {
    std::vector<TRACE_ROW> rows;
    std::istringstream in(read_all(path));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string field;
        for (int i = 0; i < 5 && std::getline(ls, field, ','); i++) f.push_back(field);
        if (f.size() < 5) continue;
        TRACE_ROW r;
        r.time = atof(f[0].c_str());
        r.channel = f[1];
        r.cpu = atof(f[2].c_str());
        r.fraction = f[4].empty() ? -1 : atof(f[4].c_str());
        r.message = line.substr(line.rfind(',') + 1);
        rows.push_back(r);
    }
    return rows;
}

TEST(KorviSlotWrapper, ScriptedSuspendResumeQuitAndTheTrace) {
    make_subreaper();
    TEMP_DIR dir("korvi_slot_wrapper_test");
    std::string trace = dir.file("trace.csv");
    // The wrapper samples the task's CPU time every ten seconds: at about 10, 20 and 30 s here,
    // before, during and after the suspension.
    TOOL_RESULT r = run_job(dir, job(task("spin 60") + task("touch never")),
                            {"--at", "11:suspend", "--at", "23:resume", "--at", "32:quit", "--trace", trace});
    EXPECT_EQ(0, r.status) << r.out << r.err << read_all(dir.file("slot/stderr.txt"));
    EXPECT_TRUE(contains(r.out, "wrapper ended after 0:3")) << r.out;
    EXPECT_TRUE(contains(r.out, "exit status 0: success")) << r.out;
    EXPECT_FALSE(contains(r.out, "korvi_finish_called")) << r.out;  // quit is no finish
    EXPECT_FALSE(access((dir.file("slot/never")).c_str(), F_OK) == 0);

    std::vector<TRACE_ROW> rows = read_trace(trace);
    double suspend_at = -1, resume_at = -1;
    std::vector<std::string> controls;
    for (const auto& row : rows) {
        if (row.channel != "control_request") continue;
        controls.push_back(row.message);
        if (row.message == "<suspend/>") suspend_at = row.time;
        if (row.message == "<resume/>") resume_at = row.time;
    }
    EXPECT_EQ((std::vector<std::string>{"<suspend/>", "<resume/>", "<quit/>"}), controls);
    // The wrapper reports once a second; the task's CPU time stops while it is stopped.
    double cpu_before = 0, cpu_during = 0, cpu_after = 0, cpu_last = 0;
    int reports = 0;
    for (const auto& row : rows) {
        if (row.channel != "app_status") continue;
        reports++;
        EXPECT_GE(row.fraction, 0);
        EXPECT_LE(row.fraction, 1);
        EXPECT_GE(row.cpu + 1e-6, cpu_last) << row.time;  // never decreasing
        cpu_last = row.cpu;
        if (row.time < suspend_at) cpu_before = row.cpu;
        if (row.time < resume_at) cpu_during = row.cpu;
        cpu_after = row.cpu;
    }
    EXPECT_GE(reports, 20);
    // How much CPU a task at nice 19 gets depends on what else runs: only its growth counts.
    // Unloaded it spins about 10 s before the suspension, 1 s of the window, 7 s after.
    EXPECT_GT(cpu_before, 0);
    EXPECT_LT(cpu_during - cpu_before, 3);  // about 10 s of work had it not been stopped
    EXPECT_GT(cpu_after, cpu_during);
    EXPECT_TRUE(live_descendants().empty());
}

TEST(KorviSlotWrapper, ExitStatusMeanings) {
    make_subreaper();
    struct CASE {
        const char* name;
        std::string job_xml;
        std::vector<std::string> options;
        int status;
        std::vector<std::string> expected;
    } cases[] = {
        {"success", job(task("exit 0")), {}, 0,
         {"exit status 0: success", "left in the slot: korvi_finish_called"}},
        {"task failed", job(task("exit 1")), {}, 195,
         {"exit status 195: a task failed", "left in the slot: nothing for the client"}},
        {"no job file", "", {}, 148, {"exit status 148: error -108 ("}},
        {"not a job file", "<job></job>", {}, 144, {"exit status 144: error -112 ("}},
        {"abort", job(task("sleep 60")), {"--at", "2:abort"}, 0,
         {"sent <abort/>", "exit status 0: success"}},
    };
    for (const auto& c : cases) {
        TEMP_DIR dir("korvi_slot_wrapper_test");
        TOOL_RESULT r = run_job(dir, c.job_xml, c.options);
        EXPECT_EQ(c.status, r.status) << c.name << "\n" << r.out << r.err
                                      << read_all(dir.file("slot/stderr.txt"));
        for (const auto& e : c.expected) EXPECT_TRUE(contains(r.out, e)) << c.name << ": " << e << "\n" << r.out;
        EXPECT_TRUE(live_descendants().empty()) << c.name;
    }
}

TEST(KorviSlotWrapper, AGpuTaskGetsTheDeviceOfTheInitData) {
    // As a project would wrap a GPU program: the device in its arguments, in the variable the
    // GPU runtime reads, and in the name of its working directory.
    make_subreaper();
    TEMP_DIR dir("korvi_slot_wrapper_test");
    ASSERT_EQ(0, mkdir(dir.file("slot").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir.file("slot/dev1").c_str(), 0755));
    std::string job =
        "<job_desc><task><application>" + task_child() + "</application>"
        "<exec_dir>dev$GPU_DEVICE_NUM</exec_dir>"
        "<setenv>CUDA_VISIBLE_DEVICES=$GPU_DEVICE_NUM</setenv>"
        "<setenv>PLATFORM=$GPU_TYPE</setenv>"
        "<command_line>env env.txt args args.txt --device $GPU_DEVICE_NUM --opencl "
        "$GPU_OPENCL_DEV_INDEX --type $GPU_TYPE -t $NTHREADS</command_line>"
        "<append_cmdline_args/></task></job_desc>\n";
    TOOL_RESULT r = run_job(dir, job,
                            {"--gpu-type", "NVIDIA", "--gpu-device-num", "1",
                             "--gpu-opencl-dev-index", "0"},
                            {"$GPU_TYPE"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("CUDA_VISIBLE_DEVICES=1\nPLATFORM=NVIDIA\n", read_all(dir.file("slot/dev1/env.txt")));
    // The wrapper's own arguments are passed on as they are.
    EXPECT_TRUE(contains(read_all(dir.file("slot/dev1/args.txt")),
                         "args.txt\n--device\n1\n--opencl\n0\n--type\nNVIDIA\n-t\n1\n$GPU_TYPE\n"))
        << read_all(dir.file("slot/dev1/args.txt"));
    EXPECT_TRUE(contains(read_all(dir.file("slot/stderr.txt")),
                         "(env env.txt args args.txt --device 1 --opencl 0 --type NVIDIA -t 1 $GPU_TYPE)"))
        << read_all(dir.file("slot/stderr.txt"));
    EXPECT_TRUE(live_descendants().empty());
}

TEST(KorviSlotWrapper, TheExampleJobRunsToTheEnd) {
    make_subreaper();
    TEMP_DIR dir("korvi_slot_wrapper_test");
    std::string slot = dir.file("slot"), trace = dir.file("trace.csv");
    TOOL_RESULT r = run_tool({SLOT_TOOL, "--slot", slot, "--from",
                              std::string(KORVI_TEST_DATA_DIR) + "/../../examples/example_job",
                              "--trace", trace, "--", WRAPPER, "--nthreads", "2"},
                             "", 120);
    EXPECT_EQ(0, r.status) << r.out << r.err << read_all(slot + "/stderr.txt");
    EXPECT_TRUE(contains(r.out, "left in the slot: korvi_finish_called")) << r.out;
    EXPECT_TRUE(contains(r.out, "fraction done 100.0%")) << r.out;
    EXPECT_TRUE(access((slot + "/results.zip").c_str(), F_OK) == 0);
    double last_fraction = 0;
    for (const auto& row : read_trace(trace)) {
        if (row.channel != "app_status") continue;
        EXPECT_GE(row.fraction + 1e-9, last_fraction) << row.time;  // progress never goes back
        last_fraction = row.fraction;
    }
    EXPECT_DOUBLE_EQ(1, last_fraction);
}

}  // namespace
