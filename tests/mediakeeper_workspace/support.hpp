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
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "support/testutil.hpp"

namespace workspace_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::ScratchDir;
using testutil::count_of;
using testutil::LogFile;
using testutil::LogSince;
using testutil::read_file;
using testutil::run_for;
using testutil::run_until;
using testutil::write_file;

/// Runs `work` on `io`, with every other actor, until it has finished.
template <class T>
T await(asio::io_context& io, asio::awaitable<T> work,
        std::chrono::milliseconds timeout = testutil::k_event_timeout) {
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

inline const bool g_log_file_registered = testutil::register_log_file("workspace-test");

}  // namespace workspace_test
