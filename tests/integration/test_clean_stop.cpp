// The built service asked to stop while files keep changing in the assets
// folders of many open shows: every workspace's watcher is handing batches to
// its monitor and every database thread is answering the main loop when the
// stop comes. The service must stop all of them before its event loop goes and
// exit with code 0, its log ending in "Mediakeeper is finished". The stop runs
// inside the log and the data folder's lock: its lines come before that last
// line, and a second service started while the stores are being closed fails.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;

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

/// What a process holds open: how many stores (their "LOCK" files) and whether
/// the data folder's lock file.
struct HeldFiles {
    std::size_t stores = 0;
    bool data_lock = false;
};

HeldFiles held_files(pid_t pid) {
    HeldFiles held;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = fs::read_symlink(e.path(), ec).string();
        if (target.ends_with("/Database/LOCK")) ++held.stores;
        if (target.ends_with("/mediakeeper.lock")) held.data_lock = true;
    }
    return held;
}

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
        ASSERT_NO_FATAL_FAILURE(host.open_shows(shows));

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

TEST_F(CleanStop, TheStopIsLoggedBeforeTheServiceIsFinished) {
    constexpr int shows_count = 3;
    std::vector<fs::path> shows;
    for (int i = 0; i < shows_count; ++i) shows.push_back(make_show("show-" + std::to_string(i)));
    ASSERT_NO_FATAL_FAILURE(start_service());
    {
        host_service::Host host(socket_path());
        ASSERT_NO_FATAL_FAILURE(host.open_shows(shows));
    }
    stop_service();

    const auto log = log_text();
    const auto stopping = log.find("Stopping workspaces.");
    const auto finished = log.find(k_finished_line);
    ASSERT_NE(stopping, std::string::npos) << log;
    ASSERT_NE(finished, std::string::npos) << log;
    EXPECT_LT(stopping, finished);
    EXPECT_NE(log.find("count=" + std::to_string(shows_count), stopping), std::string::npos);
    // Each workspace reports its end, with its store closed, before the last line.
    std::size_t stopped = 0;
    for (auto at = log.find("Workspace stopped."); at != std::string::npos;
         at = log.find("Workspace stopped.", at + 1)) {
        EXPECT_LT(at, finished);
        ++stopped;
    }
    EXPECT_EQ(stopped, static_cast<std::size_t>(shows_count)) << log;
    EXPECT_NE(last_line(log).find(k_finished_line), std::string::npos) << last_line(log);
}

TEST_F(CleanStop, ASecondServiceStartedWhileTheFirstStopsExitsOne) {
    // The stores close one after another at the stop; the first service is
    // frozen (SIGSTOP) while some of them are still open, and a second service
    // started then must find the data folder locked. A round whose freeze
    // comes too late, after the last store closed, is run again.
    constexpr std::size_t shows_count = 30;
    constexpr int rounds = 10;
    std::vector<fs::path> shows;
    for (std::size_t i = 0; i < shows_count; ++i) shows.push_back(make_show("show-" + std::to_string(i)));
    int caught = 0;
    for (int round = 0; round < rounds && caught == 0; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(start_service());
        {
            host_service::Host host(socket_path());
            ASSERT_NO_FATAL_FAILURE(host.open_shows(shows));
        }
        const pid_t first = service->pid();
        ASSERT_EQ(held_files(first).stores, shows_count);

        service->signal(SIGTERM);
        // Frozen as soon as the first store has closed.
        while (held_files(first).stores == shows_count && !has_ended(first)) {
        }
        service->signal(SIGSTOP);
        ASSERT_TRUE(testutil::wait_until([&] { return is_stopped(first) || has_ended(first); }));
        const auto held = held_files(first);
        if (held.stores > 0 && !has_ended(first)) {
            ++caught;
            EXPECT_TRUE(held.data_lock) << held.stores << " stores open";
            auto second = run({}, {{"XDG_STATE_HOME", (scratch.path() / "state-second").string()}});
            EXPECT_EQ(second->wait(), 1);
            EXPECT_TRUE(second->err().starts_with("Error: IO(Address already in use"))
                << second->err();
        }
        service->signal(SIGCONT);
        EXPECT_EQ(service->wait(), 0) << service->err();
        EXPECT_NE(last_line(log_text()).find(k_finished_line), std::string::npos);
        if (HasFailure()) return;
    }
    EXPECT_GT(caught, 0) << "the first service was never frozen with a store open";
}

}  // namespace
