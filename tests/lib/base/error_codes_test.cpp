#include "korvi/error_codes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

TEST(ErrorCodes, TextsOfKnownAndUnknownCodes) {
    struct CASE { int code; const char* text; };
    const CASE cases[] = {
        {0, "Success"},
        {ERR_FOPEN, "fopen() failed"},
        {-108, "fopen() failed"},
        {ERR_FGETS, "gets()/fgets() failedj"},  // the stored typo is part of the vocabulary
        {ERR_BAD_FILENAME, "file name is empty or has '..'"},
        {ERR_PROC_PARSE, "a /proc entry was not parsed correctly"},
        {404, "HTTP file not found"},
        {504, "HTTP gateway timeout"},
        {-5, "Error -5"},
        {-126, "Error -126"},
        {ERR_STATFS, "Error -236"},
        {ERR_DUPLICATE_COPROC, "Error -220"},
        {200, "Error 200"},
        // Suspend reasons are not error codes: their texts belong to suspend_reason_string.
        {128, "Error 128"},
        {256, "Error 256"},
        {512, "Error 512"},
    };
    for (const CASE& c : cases) EXPECT_STREQ(korvierror(c.code), c.text) << c.code;
}

TEST(ErrorCodes, UnknownCodeBufferIsPerThread) {
    const char* mine = korvierror(-1);
    std::string other;
    std::thread t([&] { other = korvierror(-2); });
    t.join();
    EXPECT_STREQ(mine, "Error -1");
    EXPECT_EQ(other, "Error -2");
}

TEST(StatusStrings, TablesAndFallbacks) {
    EXPECT_STREQ(network_status_string(3), "reference site lookup pending");
    EXPECT_STREQ(network_status_string(4), "unknown");
    EXPECT_STREQ(rpc_reason_string(0), "Unknown reason");
    EXPECT_STREQ(rpc_reason_string(7), "Requested by project");
    EXPECT_STREQ(suspend_reason_string(4100), "GUI not active");
    EXPECT_STREQ(suspend_reason_string(3), "unknown reason");
    EXPECT_STREQ(suspend_reason_string(64), "unknown reason");
    EXPECT_STREQ(run_mode_string(0), "unknown");
    EXPECT_STREQ(result_client_state_string(7), "upload failed");
    EXPECT_STREQ(result_scheduler_state_string(3), "unknown");
}
