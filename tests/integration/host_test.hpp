#pragma once

// The built service with temporary XDG folders, a host client on its socket
// and a tiny test video, for the tests that watch what the service sends.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/messages/codec.hpp"
#include "keeper_workspace.pb.h"
#include "support/testutil.hpp"

namespace host_test {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;

/// One request: the envelope with header `id` that `fill` completes, framed
/// as a packet.
inline std::string request_packet(const std::string& id,
                                  const std::function<void(ws::RequestEnvelope&)>& fill) {
    ws::ClientMessage message;
    message.mutable_payload()->mutable_header()->set_id(id);
    fill(*message.mutable_payload());
    const auto bytes = keeper_common::messages::encode_message(message);
    return testutil::SocketClient::frame(std::string(bytes.begin(), bytes.end()));
}

/// A host client after its handshake: requests and replies in packets.
class HostClient {
  public:
    explicit HostClient(const fs::path& socket) : socket_(socket, std::chrono::seconds(60)) {
        if (!socket_.connected() || !socket_.write_all(std::string("mmver\x01\x00\x03", 8)) ||
            socket_.read_exact(8) != std::string("mmvac\x01\x00\x00", 8)) {
            throw std::runtime_error("no connection to the service");
        }
    }

    /// Sends one request.
    void send(const std::string& id, const std::function<void(ws::RequestEnvelope&)>& fill) {
        ASSERT_TRUE(socket_.write_all(request_packet(id, fill)));
    }

    /// The next message; nothing on a broken stream or after a minute.
    std::optional<ws::ServerMessage> receive() {
        auto payload = socket_.read_packet();
        if (!payload) return std::nullopt;
        auto decoded = keeper_common::messages::decode_as<ws::ServerMessage>(
            std::span(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size()));
        if (!decoded) return std::nullopt;
        return std::move(*decoded);
    }

    /// Waits for the reply to `id`; the notifications before it are
    /// collected. Nothing when another reply comes first.
    std::optional<ws::ReplyEnvelope> reply(const std::string& id) {
        while (auto message = receive()) {
            if (message->has_notification()) {
                notifications.push_back(message->notification().reference());
                continue;
            }
            if (message->reply().header().id() != id) return std::nullopt;
            return message->reply();
        }
        return std::nullopt;
    }

    /// The next notification, collected earlier or read now; nothing when a
    /// reply comes first.
    std::optional<ws::ReferenceUpdate> notification() {
        if (!notifications.empty()) {
            auto first = notifications.front();
            notifications.erase(notifications.begin());
            return first;
        }
        auto message = receive();
        if (!message || !message->has_notification()) return std::nullopt;
        return message->notification().reference();
    }

    /// Selects the show directory `show`; true on success.
    bool start(const fs::path& show) {
        send("start",
             [&](ws::RequestEnvelope& e) { e.mutable_start()->set_show_directory(show.string()); });
        const auto answer = reply("start");
        return answer && answer->has_success();
    }

    testutil::SocketClient& socket() { return socket_; }

    /// Notifications that came before a reply and have not been taken yet.
    std::vector<ws::ReferenceUpdate> notifications;

  private:
    testutil::SocketClient socket_;
};

/// A scratch folder for the service's XDG folders and the shows, and the
/// service started on it; its log is shown when a test fails.
class ServiceTest : public ::testing::Test {
  protected:
    testutil::ScratchDir scratch;
    std::unique_ptr<testutil::Program> service;

    fs::path socket_path() const {
        return scratch.path() / "run" / ("qm_mm_" + testutil::account_name() + ".sock");
    }

    std::string log_text() const {
        std::string all;
        std::error_code ec;
        const auto logs = scratch.path() / "state" / "Quillmarsh" / "Orvalis" / "Logs";
        for (const auto& e : fs::directory_iterator(logs, ec)) all += testutil::read_file(e.path());
        return all;
    }

    /// Makes a 64x48 video of one second at `path`; true on success.
    static bool make_video(const fs::path& path) {
        const std::string ffmpeg =
            "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi "
            "-i testsrc=size=64x48:rate=10 -t 1 -pix_fmt yuv420p '" +
            path.string() + "'";
        return std::system(ffmpeg.c_str()) == 0;
    }

    /// Starts the service and waits until it listens.
    void start_service() {
        fs::create_directories(scratch.path() / "run");
        const auto env =
            testutil::environment_with({{"XDG_STATE_HOME", (scratch.path() / "state").string()},
                                        {"XDG_DATA_HOME", (scratch.path() / "data").string()},
                                        {"XDG_RUNTIME_DIR", (scratch.path() / "run").string()},
                                        {"NO_COLOR", "1"},
                                        {"KEEPER_LOG", "info"}});
        service =
            std::make_unique<testutil::Program>(testutil::built_program("mediakeeper/mediakeeper"),
                                                std::vector<std::string>{}, env, scratch.path());
        ASSERT_TRUE(testutil::wait_until(
            [&] {
                return log_text().find("Started listening") != std::string::npos &&
                       fs::exists(socket_path());
            },
            std::chrono::seconds(30)))
            << service->err();
    }

    void TearDown() override {
        if (HasFailure())
            std::cout << "---- service log ----\n"
                      << log_text() << "---- stderr ----\n"
                      << (service ? service->err() : "") << '\n';
    }
};

}  // namespace host_test
