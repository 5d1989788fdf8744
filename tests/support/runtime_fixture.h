// An in-process stand-in for an initialised runtime, for tests that drive the timer thread's
// ticks and the application calls by hand: no thread, no signal, a zeroed shared area in
// memory, cleared runtime state and a fresh current directory. Only for paths that do not end
// the process or the thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/slot/channels.h"
#include "tests/support/test_files.h"

class RuntimeFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs n ticks of the timer thread's work.
    void ticks(int n);
    // Takes the message waiting on `ch`; empty when none.
    std::string take(korvi::MSG_CHANNEL& ch);
    // Files of the current directory; read_file gives "<missing>" for one that is not there.
    void write_file(const std::string& name, const std::string& contents);
    std::string read_file(const std::string& name);

    korvi::SHARED_AREA area_;
    korvi::APP_CLIENT_SHM shm_;
    TEMP_DIR dir_{"korvi_rt"};  // the current directory while a test runs
};
