#pragma once

// The log of a test program: set up once per program in a scratch folder at
// DEBUG level without colours, and read back in order.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/logging.hpp"
#include "support/testutil.hpp"

namespace testutil {

/// The log file of this test program; registered with `register_log_file`.
class LogFile : public ::testing::Environment {
public:
    explicit LogFile(std::string log_name) : log_name_(std::move(log_name)) {}

    void SetUp() override {
        ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
        ::setenv("NO_COLOR", "1", 1);
        ::setenv(keeper_common::k_log_filter_env, "debug", 1);
        auto guard = keeper_common::init_logging(log_name_);
        ASSERT_TRUE(guard.has_value()) << guard.error().debug();
        guard_ = std::move(*guard);
    }
    void TearDown() override { guard_.release(); }

    /// Everything written so far, once the lines queued before the call are out.
    static std::string text() {
        static int counter = 0;
        const std::string marker = "log flush marker " + std::to_string(++counter);
        // Lines are written in order, so the marker follows everything before it.
        keeper_common::logger("test").error(marker);
        std::string all;
        wait_until([&] {
            all.clear();
            std::error_code ec;
            const auto folder = instance->dir_.path() / "Quillmarsh" / "Orvalis" / "Logs";
            for (const auto& entry : fs::directory_iterator(folder, ec)) all += read_file(entry.path());
            return all.find(marker + "\n") != std::string::npos;
        });
        return all;
    }

    static inline LogFile* instance = nullptr;

private:
    std::string log_name_;
    ScratchDir dir_;
    keeper_common::LogGuard guard_;
};

/// Sets up the program's log before the first test; use once per program as
/// `inline const bool registered = testutil::register_log_file("name");`.
inline bool register_log_file(const char* log_name) {
    LogFile::instance = new LogFile(log_name);
    ::testing::AddGlobalTestEnvironment(LogFile::instance);
    return true;
}

/// The log lines written after this object was made.
class LogSince {
public:
    LogSince() : start_(LogFile::text().size()) {}
    [[nodiscard]] std::string lines() const { return LogFile::text().substr(start_); }

private:
    std::size_t start_;
};

}  // namespace testutil
