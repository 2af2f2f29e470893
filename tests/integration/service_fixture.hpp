#pragma once

// A scratch home for the built service: its XDG folders, its log, its socket,
// the version handshake as a client makes it, and a look at a running process.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/pipe_name.hpp"
#include "support/testutil.hpp"

namespace service_test {

namespace fs = std::filesystem;
using testutil::Program;

class ServiceFixture : public ::testing::Test {
  protected:
    testutil::ScratchDir scratch;

    fs::path state() const { return scratch.path() / "state"; }
    fs::path data() const { return scratch.path() / "data"; }
    fs::path runtime() const { return scratch.path() / "run"; }
    static fs::path logs_in(const fs::path& state) {
        return state / "Quillmarsh" / "Orvalis" / "Logs";
    }
    fs::path logs() const { return logs_in(state()); }
    fs::path config_file() const {
        return data() / "Quillmarsh" / "Orvalis" / "media-manager.toml";
    }

    /// The service's environment in this home; `extra` overrides it (an empty
    /// value removes the variable).
    std::vector<std::string> env(const std::map<std::string, std::string>& extra = {}) const {
        fs::create_directories(runtime());
        std::map<std::string, std::string> vars{{"XDG_STATE_HOME", state().string()},
                                                {"XDG_DATA_HOME", data().string()},
                                                {"XDG_RUNTIME_DIR", runtime().string()},
                                                {"NO_COLOR", "1"},
                                                {"KEEPER_LOG", ""}};
        for (const auto& [k, v] : extra) vars[k] = v;
        return testutil::environment_with(vars);
    }

    /// Starts the built service with `args` in this home.
    std::unique_ptr<Program> run(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& extra = {}) {
        return std::make_unique<Program>(testutil::built_program("mediakeeper/mediakeeper"), args,
                                         env(extra), scratch.path());
    }

    /// The socket of a service whose socket folder is `folder`, named as the
    /// service names it.
    static fs::path socket_in(const fs::path& folder) {
        return folder / keeper_common::socket_file_name("qm_mm");
    }
    fs::path socket_path() const { return socket_in(runtime()); }

    /// Every log file of the service with the state folder `state`, concatenated.
    static std::string log_text_in(const fs::path& state) {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logs_in(state), ec)) {
            if (e.path().filename().string().starts_with("mediakeeper."))
                all += testutil::read_file(e.path());
        }
        return all;
    }
    std::string log_text() const { return log_text_in(state()); }

    /// Waits until the service's log holds `text`.
    bool log_shows(const std::string& text) const {
        return testutil::wait_until([&] { return log_text().find(text) != std::string::npos; });
    }

    /// A saved location in the configuration file: a show directory with its
    /// "Media/Assets" folder.
    fs::path save_location(const std::string& name) {
        const fs::path show = scratch.path() / name;
        fs::create_directories(show / "Media" / "Assets");
        fs::create_directories(config_file().parent_path());
        testutil::write_file(config_file(),
                             "[workspaces]\nlocations = ['" + show.string() + "']\n");
        return show;
    }

    /// How many times `part` occurs in `text`.
    static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    /// An 8-byte handshake message.
    static std::string offer(int major, int minor, int patch, const char* command = "mmver") {
        return std::string(command, 5) + static_cast<char>(major) + static_cast<char>(minor) +
               static_cast<char>(patch);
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
        const std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return stat.empty() ||
               (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
    }
};

}  // namespace service_test
