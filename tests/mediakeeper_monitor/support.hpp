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

namespace monitor_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A fresh folder removed with everything in it at the end of the test.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "keeper-monitor-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = fs::canonical(pattern);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text, bool append = false) {
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    out << text;
}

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

/// The log of this test process, written to a scratch folder at DEBUG level.
class LogFile : public ::testing::Environment {
  public:
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
        ::setenv("NO_COLOR", "1", 1);
        ::setenv(keeper_common::k_log_filter_env, "debug", 1);
        auto guard = keeper_common::init_logging("monitor-test");
        ASSERT_TRUE(guard.has_value()) << guard.error().debug();
        guard_ = std::move(*guard);
        folder_ = dir_.path() / "Quillmarsh" / "Orvalis" / "Logs";
    }
    void TearDown() override { guard_.release(); }

    /// Everything written so far, after pending lines are flushed.
    static std::string text() {
        static int counter = 0;
        const std::string marker = "log flush marker " + std::to_string(++counter);
        // An error line flushes the writer, and lines are written in order.
        keeper_common::logger("monitor_test").error(marker);
        std::string content;
        poll_until(
            [&] {
                content = read_all();
                return content.find(marker + "\n") != std::string::npos;
            },
            5s);
        return content;
    }

    static inline LogFile* instance = nullptr;

  private:
    static std::string read_all() {
        std::string all;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(instance->folder_, ec)) {
            std::ifstream in(entry.path());
            std::stringstream buffer;
            buffer << in.rdbuf();
            all += buffer.str();
        }
        return all;
    }

    ScratchDir dir_;
    fs::path folder_;
    keeper_common::LogGuard guard_;
};

// Registered once for the whole test program.
inline const bool g_log_file_registered = [] {
    LogFile::instance = new LogFile;
    ::testing::AddGlobalTestEnvironment(LogFile::instance);
    return true;
}();

/// Marks the log's current end; `lines()` then gives what came after it.
class LogSince {
  public:
    LogSince() : start_(LogFile::text().size()) {}
    [[nodiscard]] std::string lines() const { return LogFile::text().substr(start_); }

  private:
    std::size_t start_;
};

/// How often `needle` occurs in `haystack`.
inline std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1))
        ++count;
    return count;
}

}  // namespace monitor_test
