#pragma once

// The built service in a scratch home, for the integration tests: its XDG
// folders, its log and its socket; the service started with temporary folders
// and waited for, stopped or looked at as a process; show directories holding
// the test media; and a host client whose missing replies fail the test.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host_client.hpp"
#include "support/testutil.hpp"

namespace host_service {

/// The renderer child of the service `service`, 0 when it has none.
inline pid_t renderer_of(pid_t service) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        // "pid (name) state ppid ...", the name in parentheses.
        const std::string stat = testutil::read_file(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
            continue;
        if (stat.substr(open + 1, close - open - 1) != "framegrabber") continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == service) return static_cast<pid_t>(std::stol(stat.substr(0, open)));
    }
    return 0;
}

/// Holds the service's renderer (SIGSTOP) from construction until `release`
/// or the end of the scope: the requests sent to it meanwhile wait, in order.
class HeldRenderer {
  public:
    explicit HeldRenderer(pid_t service) : pid_(renderer_of(service)) {
        if (pid_ > 0 && ::kill(pid_, SIGSTOP) != 0) pid_ = 0;
    }
    ~HeldRenderer() { release(); }
    HeldRenderer(const HeldRenderer&) = delete;
    HeldRenderer& operator=(const HeldRenderer&) = delete;

    /// Whether a renderer was found and stopped.
    [[nodiscard]] bool holding() const { return pid_ > 0; }

    /// Lets the renderer go on.
    void release() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = 0;
    }

  private:
    pid_t pid_;
};

/// A host client in a test: a request that gets no reply fails the test, and
/// so does a reply to another request or a notification that never comes; an
/// empty message then stands in for what did not come.
class Host : public HostClient {
  public:
    using HostClient::HostClient;

    /// Sends request `id` that `fill` completes and returns its reply.
    ws::ReplyEnvelope request(const std::string& id, const Fill& fill) {
        if (!send(id, fill)) {
            ADD_FAILURE() << "cannot send " << id;
            return {};
        }
        auto got = reply();
        if (!got) {
            ADD_FAILURE() << "no reply to " << id;
            return {};
        }
        EXPECT_EQ(got->header().id(), id);
        return std::move(*got);
    }

    /// `Start` with `show` as request `id`, and its reply.
    ws::ReplyEnvelope start(const std::string& id, const fs::path& show) {
        return request(id, start_request(show));
    }

    /// Opens every show of `shows` on this connection (`Start` on the first,
    /// then a change of show directory to each next one), so that each has a
    /// running workspace.
    void open_shows(const std::vector<fs::path>& shows) {
        ASSERT_TRUE(start("start", shows.front()).has_success());
        for (std::size_t i = 1; i < shows.size(); ++i) {
            auto changed = request("change-" + std::to_string(i), [&](ws::RequestEnvelope& e) {
                e.mutable_change_show_directory()->set_path(shows[i].string());
            });
            ASSERT_TRUE(changed.has_success()) << "show " << i;
        }
    }

    /// `AddMediaReference` of `uuid` to `media` as request `id`, and its reply.
    ws::ReplyEnvelope add(const std::string& id, const std::string& uuid, const fs::path& media) {
        return request(id, add_request(uuid, media));
    }

    /// `Ping` with `value` as request `id`, and its reply.
    ws::ReplyEnvelope ping(const std::string& id, int value) {
        return request(id, ping_request(value));
    }

    /// The next notification about `uuid`; the others are held.
    ws::ReferenceUpdate update_of(const std::string& uuid) {
        auto update = notification(uuid);
        if (!update) {
            ADD_FAILURE() << "no notification about " << uuid;
            return {};
        }
        return std::move(*update);
    }
};

/// The test fixture: a scratch folder holding the service's XDG folders and
/// show directories, and the service started on it. The service's log and
/// standard error are shown when a test fails.
class ServiceTest : public ::testing::Test {
  protected:
    static constexpr const char* k_listening_line = "Started listening";
    static constexpr const char* k_window_line = "Hidden window created successfully.";
    /// How long a test waits for the renderer to get through the snapshot jobs
    /// it queued: the sanitizer-built renderer may take seconds for each job on
    /// a machine busy with other work.
    static constexpr std::chrono::milliseconds k_drain_timeout = std::chrono::minutes(20);

    testutil::ScratchDir scratch;
    std::unique_ptr<testutil::Program> service;

    fs::path state() const { return scratch.path() / "state"; }
    fs::path data() const { return scratch.path() / "data"; }
    fs::path runtime() const { return scratch.path() / "run"; }
    static fs::path logs_in(const fs::path& state) { return app_folder_in(state) / "Logs"; }
    fs::path logs() const { return logs_in(state()); }
    fs::path app_folder() const { return app_folder_in(data()); }
    fs::path config_file() const { return app_folder() / "media-manager.toml"; }
    fs::path socket_path() const { return socket_in(runtime()); }

    /// The service's environment in this home; `extra` overrides it (an empty
    /// value removes the variable).
    std::vector<std::string> env(const std::map<std::string, std::string>& extra = {}) const {
        return service_environment(scratch.path(), extra);
    }

    /// Starts the built service with `args` in this home.
    std::unique_ptr<testutil::Program> run(
        const std::vector<std::string>& args,
        const std::map<std::string, std::string>& extra = {}) const {
        return std::make_unique<testutil::Program>(
            testutil::built_program("mediakeeper/mediakeeper"), args, env(extra), scratch.path());
    }

    /// The log files of the programs whose file names start with `prefix` in
    /// the state folder `state`, concatenated (the service's by default, every
    /// program's with an empty prefix).
    static std::string log_text_in(const fs::path& state,
                                   const std::string& prefix = "mediakeeper.") {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logs_in(state), ec)) {
            if (e.path().filename().string().starts_with(prefix))
                all += testutil::read_file(e.path());
        }
        return all;
    }
    std::string log_text() const { return log_text_in(state()); }

    /// How many times `text` occurs in the service's log.
    std::size_t log_count(const std::string& text) const {
        return testutil::count_of(log_text(), text);
    }

    /// Waits until the service's log holds `text`.
    bool log_shows(const std::string& text) const {
        return testutil::wait_until([&] { return log_text().find(text) != std::string::npos; });
    }

    /// Starts the service with the log filter `log_level` and waits until it
    /// listens on its socket; at DEBUG level also until its hidden window
    /// exists, from when on SIGTERM stops it in order.
    void start_service(const std::string& log_level = "debug") {
        // The hidden window's line is written at DEBUG level only.
        const bool window_logged = log_level == "debug" || log_level == "trace";
        const auto listening = log_count(k_listening_line);
        const auto windows = log_count(k_window_line);
        service = run({}, {{"KEEPER_LOG", log_level}});
        ASSERT_TRUE(testutil::wait_until([&] {
            const auto log = log_text();
            return testutil::count_of(log, k_listening_line) > listening &&
                   (!window_logged || testutil::count_of(log, k_window_line) > windows) &&
                   fs::exists(socket_path());
        })) << service->err();
    }

    /// Stops the service with SIGTERM; it must end with exit code 0.
    void stop_service() {
        service->signal(SIGTERM);
        EXPECT_EQ(service->wait(), 0) << service->err();
    }

    /// A show directory `name` with "Media/Assets" holding one copy of the
    /// test media per name in `media`: the test audio for a ".wav" name, the
    /// test video otherwise. Returns the show directory.
    fs::path make_show(const std::string& name, const std::vector<std::string>& media = {}) {
        const fs::path show = scratch.path() / "shows" / name;
        const fs::path assets = show / "Media" / "Assets";
        fs::create_directories(assets);
        for (const auto& file : media) {
            const bool audio = fs::path(file).extension() == ".wav";
            fs::copy_file(audio ? test_audio() : test_video(), assets / file);
        }
        return show;
    }

    /// A saved location in the configuration file: a show directory `name`
    /// with its "Media/Assets" folder.
    fs::path save_location(const std::string& name) {
        const fs::path show = scratch.path() / name;
        fs::create_directories(show / "Media" / "Assets");
        write_saved_location(show);
        return show;
    }

    /// Writes the configuration file with `location` as its one saved location.
    void write_saved_location(const fs::path& location) const {
        fs::create_directories(config_file().parent_path());
        testutil::write_file(config_file(),
                             "[workspaces]\nlocations = ['" + location.string() + "']\n");
    }

    /// Lists the references of `show` (a `Start` on a new connection) until
    /// none is pending or `timeout` passes, and returns the last list. It asks
    /// four times a second, so that the asking takes little from the service
    /// while it renders.
    std::vector<ws::ReferenceUpdate> settled_references(
        const fs::path& show, std::chrono::milliseconds timeout = k_drain_timeout) {
        std::vector<ws::ReferenceUpdate> last;
        testutil::wait_until(
            [&] {
                HostClient host(socket_path());
                const auto listed = host.ask("start", start_request(show));
                if (!succeeded(listed)) return false;
                const auto& references = listed->success().start().references();
                last.assign(references.begin(), references.end());
                return std::none_of(last.begin(), last.end(),
                                    [](const auto& update) { return update.has_pending(); });
            },
            timeout, [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); });
        return last;
    }

    /// The thumbnail files of every workspace.
    std::set<fs::path> thumbnail_files() const {
        std::set<fs::path> files;
        std::error_code ec;
        for (const auto& meta : fs::directory_iterator(app_folder() / "Workspaces", ec)) {
            for (const auto& file : fs::directory_iterator(meta.path() / "Thumbnails", ec)) {
                files.insert(file.path());
            }
        }
        return files;
    }

    /// True when a client on `socket` gets its offer of 1.0.0 accepted.
    static bool handshake(const fs::path& socket) {
        testutil::SocketClient client(socket);
        return client.connected() && client.write_all(offer(1, 0, 0)) &&
               client.read_exact(8) == offer(1, 0, 0, "mmvac");
    }

    /// Whether the process `pid` has ended (it is a zombie not yet waited for),
    /// looked at without reaping it.
    static bool has_ended(pid_t pid) {
        const char state = testutil::process_state(pid);
        return state == 0 || state == 'Z';
    }

    /// Whether the process `pid` is stopped by a signal (SIGSTOP).
    static bool is_stopped(pid_t pid) { return testutil::process_state(pid) == 'T'; }

    void TearDown() override {
        if (HasFailure())
            std::cout << "---- logs ----\n"
                      << log_text_in(state(), "") << "---- stderr ----\n"
                      << (service ? service->err() : "") << '\n';
    }
};

}  // namespace host_service
