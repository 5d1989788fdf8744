// Header-only, like job_slot.h. The wrapper run by a test client in the client's slot, as a
// client runs it: a base for the fixtures of the wrapper's tests that play the client's side.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/job_slot.h"
#include "tests/support/test_client.h"

struct WRAPPER_CLIENT {
    TEST_CLIENT client;

    WRAPPER_CLIENT() = default;
    WRAPPER_CLIENT(const WRAPPER_CLIENT&) = delete;
    WRAPPER_CLIENT& operator=(const WRAPPER_CLIENT&) = delete;
    ~WRAPPER_CLIENT() { end(); }

    // Stops the heartbeats and kills the wrapper if it still runs; safe to call twice.
    void end() {
        client.stop_heartbeats();
        if (client.app_running()) client.kill_app(9);
    }
    // Writes the init data, then starts the heartbeats (one each half second) and the wrapper,
    // which finds the job.xml already written in the slot.
    void start_wrapper() {
        ASSERT_EQ(client.write_init_data(), 0);
        client.start_heartbeats(0.5);
        ASSERT_GT(client.start_app(WRAPPER), 0);
    }
    // The wrapper's stderr.txt in the slot.
    std::string log() {
        std::string text;
        client.read_file("stderr.txt", text);
        return text;
    }
    // The process ids of a pid file in the slot.
    std::vector<int> pids(const std::string& name) const {
        return read_pid_file(client.path(name));
    }
};
