#pragma once

// Helpers of the monitor tests: scratch folders, waiting with a deadline, the
// inotify watches the kernel holds for this process, and the log file of the
// test process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
using testutil::wait_until;
using testutil::write_file;

/// The descriptors of this process that are inotify instances.
inline std::vector<fs::path> inotify_instances() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(it->path(), link_ec) == "anon_inode:inotify") {
            found.push_back(it->path().filename());
        }
    }
    return found;
}

/// The number of watches the kernel holds over every inotify instance of this
/// process: one per watched folder, however many watchers share it.
inline std::size_t kernel_watches() {
    std::size_t count = 0;
    for (const auto& fd : inotify_instances()) {
        std::istringstream info(read_file(fs::path("/proc/self/fdinfo") / fd));
        for (std::string line; std::getline(info, line);) {
            if (line.starts_with("inotify wd:")) ++count;
        }
    }
    return count;
}

inline const bool g_log_file_registered = testutil::register_log_file("monitor-test");

}  // namespace monitor_test
