// Native applications of the shapes new users write, under a client that suspends and resumes
// them every 50 to 200 ms and then quits, aborts or lets them finish: a short run of every
// shape for each end, the shapes in parallel (each in its own slot). The long runs of the same
// are bench/runtime_stress.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/stress_client.h"
#include "tests/support/test_client.h"

namespace {

const std::string STRESS_APP = KORVI_TEST_HELPERS_DIR "/stress_app";

const char* const SHAPES[] = {"progress",      "lock_calls",     "critical", "threads",
                              "parallel",      "trickle",        "finish",   "malloc_printf",
                              "threads_stdout", "stderr",        "descendants",
                              "threads_critical"};

class StressTest : public ::testing::TestWithParam<STRESS_END> {};

TEST_P(StressTest, EveryShapeTakesEveryMessageAndEnds) {
    std::vector<STRESS_RUN> runs;
    for (const char* shape : SHAPES) {
        STRESS_RUN run;
        run.program = STRESS_APP;
        run.shape = shape;
        run.end = GetParam();
        run.cycles = 6;
        run.seed = unsigned(runs.size() + 1);
        runs.push_back(run);
    }
    std::vector<STRESS_RESULT> results(runs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < runs.size(); i++) {
        threads.emplace_back([&, i] { results[i] = run_stress(runs[i]); });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < runs.size(); i++) {
        const STRESS_RESULT& r = results[i];
        std::string what;
        for (const std::string& h : r.hangs) what += "hang: " + h + "\n";
        for (const std::string& f : r.faults) what += "fault: " + f + "\n";
        EXPECT_TRUE(r.ok()) << runs[i].shape << "\n" << what;
        // The finishing shape's lives end by themselves, a quit or abort after two cycles.
        EXPECT_GE(r.cycles, runs[i].shape == "finish" ? 2 : runs[i].cycles) << runs[i].shape;
        EXPECT_EQ(r.reports_while_suspended, 0) << runs[i].shape;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, StressTest,
                         ::testing::Values(STRESS_END::QUIT, STRESS_END::ABORT,
                                           STRESS_END::NOTHING),
                         [](const ::testing::TestParamInfo<STRESS_END>& info) {
                             return std::string(stress_end_name(info.param));
                         });

// The runtime no longer interrupts the application every tick: usleep, which does not go on
// after a signal, sleeps for as long as it was asked.
TEST(RuntimeSignals, SleepsOfTheApplicationAreNotCutShort) {
    TEST_CLIENT c;
    c.init_data().client_pid = getpid();
    ASSERT_EQ(c.write_init_data(), 0);
    c.start_app(KORVI_TEST_HELPERS_DIR "/runtime_app", {"init", "usleep:12:500000", "exit:0"});
    int status = 0;
    ASSERT_TRUE(c.wait_app(30, status));
    std::string out;
    ASSERT_TRUE(c.read_file("app_stdout.txt", out));
    double slept = 0;
    size_t at = out.find("slept ");
    ASSERT_NE(at, std::string::npos) << out;
    slept = atof(out.c_str() + at + 6);
    EXPECT_GE(slept, 6.0) << out;
}

}  // namespace
