#pragma once

// Helpers of the workspace tests: scratch folders with a show directory and a
// roaming folder, the log of the test process, test media made with the ffmpeg
// command, and running an actor system until something has happened.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "common/logging.hpp"

namespace workspace_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A fresh folder (canonical) removed with everything in it at the end.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "keeper-workspace-XXXXXX").string();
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

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

/// Runs `io` in slices until `done` holds or `timeout` passes.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (io.stopped()) io.restart();
        io.run_for(20ms);
    }
    return true;
}

/// Runs `io` for `duration`.
inline void run_for(asio::io_context& io, std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) io.restart();
        io.run_for(20ms);
    }
}

/// Runs `work` on `io`, with every other actor, until it has finished.
template <class T>
T await(asio::io_context& io, asio::awaitable<T> work, std::chrono::milliseconds timeout = 30s) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
        finished = true;
    });
    if (!run_until(io, [&] { return finished; }, timeout)) {
        ADD_FAILURE() << "the awaited work did not finish";
        std::abort();
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

/// Test media made with the ffmpeg command once per test program: a video of
/// 64x48 pixels and one second, an audio file of one second, and a file that
/// is no media.
struct Media {
    fs::path video;
    fs::path audio;
    fs::path broken;

    static const Media& get() {
        static ScratchDir dir;
        static const Media media = [&] {
            Media m{dir.path() / "video.mp4", dir.path() / "audio.wav", dir.path() / "broken.mp4"};
            const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
            const std::string video = ffmpeg +
                                      "-f lavfi -i testsrc=size=64x48:rate=10 -t 1 -pix_fmt yuv420p '" +
                                      m.video.string() + "'";
            const std::string audio =
                ffmpeg + "-f lavfi -i sine=frequency=440:duration=1 '" + m.audio.string() + "'";
            if (std::system(video.c_str()) != 0 || std::system(audio.c_str()) != 0) {
                throw std::runtime_error("ffmpeg could not make the test media");
            }
            write_file(m.broken, "this is no media file\n");
            return m;
        }();
        return media;
    }
};

/// The log of this test process, written to a scratch folder at TRACE level.
class LogFile : public ::testing::Environment {
  public:
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
        ::setenv("NO_COLOR", "1", 1);
        ::setenv(keeper_common::k_log_filter_env, "trace", 1);
        auto guard = keeper_common::init_logging("workspace-test");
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
        keeper_common::logger("workspace_test").error(marker);
        std::string content;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            content = read_all();
            if (content.find(marker + "\n") != std::string::npos) break;
            std::this_thread::sleep_for(10ms);
        }
        return content;
    }

    static inline LogFile* instance = nullptr;

  private:
    static std::string read_all() {
        std::string all;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(instance->folder_, ec)) {
            all += read_file(entry.path());
        }
        return all;
    }

    ScratchDir dir_;
    fs::path folder_;
    keeper_common::LogGuard guard_;
};

inline const bool g_log_file_registered = [] {
    LogFile::instance = new LogFile;
    ::testing::AddGlobalTestEnvironment(LogFile::instance);
    return true;
}();

/// Marks the log's current end; `lines()` gives what came after it.
class LogSince {
  public:
    LogSince() : start_(LogFile::text().size()) {}
    [[nodiscard]] std::string lines() const { return LogFile::text().substr(start_); }

  private:
    std::size_t start_;
};

inline std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1))
        ++count;
    return count;
}

}  // namespace workspace_test
