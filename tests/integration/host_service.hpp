#pragma once

// The built service as the host application meets it, for the integration
// tests that drive it hard: test media made with the ffmpeg command, the
// service started with temporary XDG folders (and stopped or killed), and a
// blocking host client on its socket.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/messages/codec.hpp"
#include "keeper_workspace.pb.h"
#include "support/log_capture.hpp"
#include "support/testutil.hpp"

namespace host_service {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;

inline constexpr auto k_reply_timeout = std::chrono::seconds(60);

/// A video of 64x48 pixels and one second, made once per program.
inline const fs::path& test_video() {
    static testutil::ScratchDir dir;
    static const fs::path video = [] {
        const fs::path path = dir.path() / "clip.mp4";
        const std::string command =
            "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
            "testsrc=size=64x48:rate=10 -t 1 -pix_fmt yuv420p '" +
            path.string() + "'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("ffmpeg could not make the test media");
        }
        return path;
    }();
    return video;
}

/// The name of the effective user, as the service names its socket.
inline std::string account_name() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return "Unknown";
    }
    return entry.pw_name;
}

/// The state of a reference as one word: "pending", "ready", "failed",
/// "removed" or "none".
inline std::string state_of(const ws::ReferenceUpdate& update) {
    if (update.has_pending()) return "pending";
    if (update.has_ready()) return "ready";
    if (update.has_failed()) return "failed";
    if (update.has_removed()) return "removed";
    return "none";
}

/// A host client: the version handshake, then requests and their replies.
/// Notifications that arrive before a reply are kept. Blocking; one thread.
class HostClient {
  public:
    explicit HostClient(const fs::path& socket) : socket_(socket, k_reply_timeout) {
        if (!socket_.connected()) throw std::runtime_error("cannot connect to the service");
        socket_.write_all(std::string("mmver\x01\x00\x00", 8));
        if (socket_.read_exact(8) != std::string("mmvac\x01\x00\x00", 8)) {
            throw std::runtime_error("the service refused the handshake");
        }
    }

    /// Sends one request with header `id`, completed by `fill`, and returns its
    /// reply; nothing when the connection ends first.
    std::optional<ws::ReplyEnvelope> ask(const std::string& id,
                                         const std::function<void(ws::RequestEnvelope&)>& fill) {
        ws::ClientMessage message;
        message.mutable_payload()->mutable_header()->set_id(id);
        fill(*message.mutable_payload());
        const auto bytes = keeper_common::messages::encode_message(message);
        if (!socket_.write_packet(std::string(bytes.begin(), bytes.end()))) return std::nullopt;
        while (auto received = receive()) {
            if (received->has_notification()) {
                held_.push_back(received->notification().reference());
                continue;
            }
            if (received->reply().header().id() == id) return received->reply();
        }
        return std::nullopt;
    }

    /// `Start` with `show`: the states of all its references, or nothing when
    /// the request failed.
    std::optional<std::vector<ws::ReferenceUpdate>> start(const fs::path& show) {
        auto reply = ask("start", [&](ws::RequestEnvelope& e) {
            e.mutable_start()->set_show_directory(show.string());
        });
        if (!reply || !reply->has_success()) return std::nullopt;
        const auto& list = reply->success().start().references();
        return std::vector<ws::ReferenceUpdate>(list.begin(), list.end());
    }

    /// Adds the reference `uuid` to `media`; true on success.
    bool add(const std::string& uuid, const fs::path& media) {
        auto reply = ask("add " + uuid, [&](ws::RequestEnvelope& e) {
            e.mutable_add_media_reference()->set_uuid(uuid);
            e.mutable_add_media_reference()->set_url(media.string());
        });
        return reply && reply->has_success();
    }

    /// The next notification about `uuid`, waiting for it; nothing when the
    /// connection ends or times out first.
    std::optional<ws::ReferenceUpdate> notification(const std::string& uuid) {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->uuid() == uuid) {
                auto update = *it;
                held_.erase(it);
                return update;
            }
        }
        while (auto received = receive()) {
            if (!received->has_notification()) continue;
            if (received->notification().reference().uuid() == uuid)
                return received->notification().reference();
        }
        return std::nullopt;
    }

  private:
    std::optional<ws::ServerMessage> receive() {
        auto payload = socket_.read_packet();
        if (!payload) return std::nullopt;
        auto decoded = keeper_common::messages::decode_as<ws::ServerMessage>(
            std::span(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size()));
        if (!decoded) return std::nullopt;
        return std::move(*decoded);
    }

    testutil::SocketClient socket_;
    std::vector<ws::ReferenceUpdate> held_;
};

/// The test fixture: a scratch folder holding the XDG folders, show
/// directories and the running service.
class HostServiceTest : public ::testing::Test {
  protected:
    fs::path socket_path() const {
        return scratch.path() / "run" / ("qm_mm_" + account_name() + ".sock");
    }

    /// A show directory `name` with "Media/Assets" holding one copy of the test
    /// video per name in `videos`; returns the show directory.
    fs::path make_show(const std::string& name, const std::vector<std::string>& videos) {
        const fs::path show = scratch.path() / "shows" / name;
        fs::create_directories(show / "Media" / "Assets");
        for (const auto& video : videos)
            fs::copy_file(test_video(), show / "Media" / "Assets" / video);
        return show;
    }

    /// Lists the references of `show` (a `Start` on a new connection) until
    /// none is pending or `timeout` passes, and returns the last list.
    std::vector<ws::ReferenceUpdate> settled_references(
        const fs::path& show, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::vector<ws::ReferenceUpdate> last;
        testutil::wait_until(
            [&] {
                HostClient host(socket_path());
                auto listed = host.start(show);
                if (!listed) return false;
                last = std::move(*listed);
                return std::none_of(last.begin(), last.end(),
                                    [](const auto& update) { return update.has_pending(); });
            },
            timeout);
        return last;
    }

    /// The thumbnail files of every workspace.
    std::set<fs::path> thumbnail_files() const {
        std::set<fs::path> files;
        std::error_code ec;
        const fs::path workspaces =
            scratch.path() / "data" / "Quillmarsh" / "Orvalis" / "Workspaces";
        for (const auto& meta : fs::directory_iterator(workspaces, ec)) {
            for (const auto& file : fs::directory_iterator(meta.path() / "Thumbnails", ec)) {
                files.insert(file.path());
            }
        }
        return files;
    }

    std::string log_text() const {
        std::string all;
        std::error_code ec;
        const fs::path logs = scratch.path() / "state" / "Quillmarsh" / "Orvalis" / "Logs";
        for (const auto& e : fs::directory_iterator(logs, ec)) all += testutil::read_file(e.path());
        return all;
    }

    /// Starts the service and waits until it listens and its hidden window
    /// exists (from then on SIGTERM stops it in order).
    void start_service() {
        fs::create_directories(scratch.path() / "run");
        const auto env =
            testutil::environment_with({{"XDG_STATE_HOME", (scratch.path() / "state").string()},
                                        {"XDG_DATA_HOME", (scratch.path() / "data").string()},
                                        {"XDG_RUNTIME_DIR", (scratch.path() / "run").string()},
                                        {"NO_COLOR", "1"},
                                        {"KEEPER_LOG", "debug"}});
        const auto listening = testutil::count_of(log_text(), "Started listening");
        const auto windows = testutil::count_of(log_text(), "Hidden window created successfully.");
        service =
            std::make_unique<testutil::Program>(testutil::built_program("mediakeeper/mediakeeper"),
                                                std::vector<std::string>{}, env, scratch.path());
        ASSERT_TRUE(testutil::wait_until(
            [&] {
                const auto log = log_text();
                return testutil::count_of(log, "Started listening") > listening &&
                       testutil::count_of(log, "Hidden window created successfully.") > windows &&
                       fs::exists(socket_path());
            },
            std::chrono::seconds(30)))
            << service->err();
    }

    void stop_service() {
        service->signal(SIGTERM);
        EXPECT_EQ(service->wait(), 0) << service->err();
    }

    void TearDown() override {
        if (HasFailure())
            std::cout << "---- service log ----\n"
                      << log_text() << "---- stderr ----\n"
                      << (service ? service->err() : "") << '\n';
    }

    testutil::ScratchDir scratch;
    std::unique_ptr<testutil::Program> service;
};

}  // namespace host_service
