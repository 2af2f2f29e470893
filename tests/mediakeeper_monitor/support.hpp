#pragma once

// Helpers of the monitor tests: scratch folders, polling with a deadline, and
// the log file of the test process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "common/logging.hpp"
#include "support/log_capture.hpp"
#include "support/testutil.hpp"

namespace monitor_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::ScratchDir;
using testutil::count_of;
using testutil::LogFile;
using testutil::LogSince;
using testutil::read_file;
using testutil::write_file;


/// Calls `step` until `done` holds or `timeout` passes; true when it holds.
inline bool poll_until(
    const std::function<bool()>& done, std::chrono::milliseconds timeout,
    const std::function<void()>& step = [] { std::this_thread::sleep_for(10ms); }) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        step();
    }
    return true;
}

inline const bool g_log_file_registered = testutil::register_log_file("monitor-test");

}  // namespace monitor_test
