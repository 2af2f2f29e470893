// The built service asked to stop while files keep changing in the assets
// folders of many open shows: every workspace's watcher is handing batches to
// its monitor and every database thread is answering the main loop when the
// stop comes. The service must stop all of them before its event loop goes and
// exit with code 0, its log ending in "Mediakeeper is finished".

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;

constexpr int k_shows = 30;
constexpr const char* k_batch_line = "Summarized event paths from watcher.";
constexpr const char* k_finished_line = "Mediakeeper is finished";

/// Creates, writes, renames and removes files and folders in every assets
/// folder, sweep after sweep, until `stop` is set.
void change_files(const std::vector<fs::path>& shows, const std::atomic<bool>& stop) {
    for (int sweep = 0; !stop; ++sweep) {
        for (const auto& show : shows) {
            const fs::path assets = show / "Media" / "Assets";
            const fs::path file = assets / ("file-" + std::to_string(sweep % 4) + ".txt");
            testutil::write_file(file, "sweep " + std::to_string(sweep));
            std::error_code ec;
            fs::rename(file, assets / "renamed.txt", ec);
            fs::remove(assets / "renamed.txt", ec);
            testutil::write_file(assets / "kept.txt", std::to_string(sweep));
            const fs::path folder = assets / ("folder-" + std::to_string(sweep % 2));
            fs::create_directories(folder, ec);
            testutil::write_file(folder / "inside.txt", std::to_string(sweep));
            fs::remove_all(assets / ("folder-" + std::to_string((sweep + 1) % 2)), ec);
        }
        // Paced, so that the machine keeps room for the service itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/// The last line of `log` that is not empty.
std::string last_line(const std::string& log) {
    auto end = log.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const auto start = log.rfind('\n', end);
    return log.substr(start == std::string::npos ? 0 : start + 1,
                      end - (start == std::string::npos ? 0 : start + 1) + 1);
}

class CleanStop : public host_service::ServiceTest {};

TEST_F(CleanStop, ManyShowsWithChangingFilesExitZeroOnEveryStop) {
    std::vector<fs::path> shows;
    for (int i = 0; i < k_shows; ++i) shows.push_back(make_show("show-" + std::to_string(i)));

    // How each round asks the service to stop: the signals that stand for the
    // operating system's close (after a session-end notice, in one round) and
    // for Ctrl-C.
    struct Round {
        const char* name;
        std::vector<int> signals;
        const char* exit_line;
    };
    constexpr const char* os_stop = "Exiting as we got a notification to stop from the OS";
    const std::vector<Round> rounds{
        {"SIGTERM", {SIGTERM}, os_stop},
        {"SIGINT", {SIGINT}, "Exiting due to Ctrl-C input"},
        {"SIGHUP then SIGTERM", {SIGHUP, SIGTERM}, os_stop},
        {"SIGTERM again", {SIGTERM}, os_stop},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        ASSERT_NO_FATAL_FAILURE(start_service());
        host_service::Host host(socket_path());
        // Every show is opened, so that its workspace watches its assets.
        ASSERT_TRUE(host.start("start", shows.front()).has_success());
        for (int i = 1; i < k_shows; ++i) {
            auto changed = host.request("change-" + std::to_string(i), [&](ws::RequestEnvelope& e) {
                e.mutable_change_show_directory()->set_path(shows[i].string());
            });
            ASSERT_TRUE(changed.has_success()) << "show " << i;
        }

        const auto batches_before = log_count(k_batch_line);
        std::atomic<bool> stop_changing{false};
        std::thread changer(change_files, std::cref(shows), std::cref(stop_changing));
        // Stopped only once batches of changes flow from the watchers to the
        // monitors and on to the workspaces.
        const bool flowing = testutil::wait_until(
            [&] { return log_count(k_batch_line) >= batches_before + k_shows; },
            testutil::k_event_timeout);

        for (const int signal : round.signals) {
            if (signal == SIGHUP) {
                const auto notices = log_count("Got message to end session.");
                service->signal(SIGHUP);
                EXPECT_TRUE(testutil::wait_until(
                    [&] { return log_count("Got message to end session.") > notices; }));
            } else {
                service->signal(signal);
            }
        }
        const auto code = service->wait(testutil::k_event_timeout);
        stop_changing = true;
        changer.join();

        ASSERT_TRUE(flowing) << "no batches of changes reached the monitors";
        EXPECT_EQ(code, 0) << service->err();
        const auto log = log_text();
        EXPECT_NE(log.find(round.exit_line), std::string::npos);
        EXPECT_NE(last_line(log).find(k_finished_line), std::string::npos) << last_line(log);
        if (HasFailure()) return;
    }
}

}  // namespace
