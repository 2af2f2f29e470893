// The running service takes every encoding of a request that the wire format
// allows: a key or length prefix written in more bytes than its value needs
// is answered exactly as the request in its shortest form.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/messages/codec.hpp"
#include "keeper_workspace.pb.h"
#include "support/testutil.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using testutil::Program;

constexpr auto k_reply_timeout = std::chrono::seconds(60);

/// `value` as a varint of `size` bytes; of as few bytes as it needs when `size` is 0.
std::string varint(std::uint64_t value, std::size_t size = 0) {
    std::string out;
    while (value >= 0x80 || (size != 0 && out.size() + 1 < size)) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

std::string encoded(const google::protobuf::Message& message) {
    const auto bytes = keeper_common::messages::encode_message(message);
    return {bytes.begin(), bytes.end()};
}

/// A ClientMessage around the encoded `envelope`, its key written in `key_size` bytes.
std::string client_message(const std::string& envelope, std::size_t key_size = 0) {
    return varint(0x0A, key_size) + varint(envelope.size()) + envelope;
}

/// An envelope with header `id` and an AddMediaReference whose length prefix
/// is written in `length_size` bytes.
std::string add_reference(const std::string& id, const std::string& uuid, const fs::path& url,
                          std::size_t length_size = 0) {
    ws::RequestEnvelope header_only;
    header_only.mutable_header()->set_id(id);
    ws::AddMediaReference add;
    add.set_uuid(uuid);
    add.set_url(url.string());
    const std::string body = encoded(add);
    return encoded(header_only) + "\x22" + varint(body.size(), length_size) + body;
}

class WireForms : public ::testing::Test {
  protected:
    testutil::ScratchDir scratch;
    std::unique_ptr<Program> service;

    fs::path runtime() const { return scratch.path() / "run"; }
    fs::path logs() const { return scratch.path() / "state" / "Quillmarsh" / "Orvalis" / "Logs"; }

    fs::path socket_path() const {
        const char* user = std::getenv("USER");
        // The service names its socket after the effective user.
        return runtime() /
               ("qm_mm_" + std::string(user != nullptr && *user != '\0' ? user : "root") + ".sock");
    }

    std::string log_text() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logs(), ec))
            all += testutil::read_file(e.path());
        return all;
    }

    void SetUp() override {
        fs::create_directories(runtime());
        const auto env =
            testutil::environment_with({{"XDG_STATE_HOME", (scratch.path() / "state").string()},
                                        {"XDG_DATA_HOME", (scratch.path() / "data").string()},
                                        {"XDG_RUNTIME_DIR", runtime().string()},
                                        {"NO_COLOR", "1"},
                                        {"KEEPER_LOG", "debug"}});
        service = std::make_unique<Program>(testutil::built_program("mediakeeper/mediakeeper"),
                                            std::vector<std::string>{}, env, scratch.path());
        ASSERT_TRUE(testutil::wait_until(
            [&] {
                const auto log = log_text();
                return log.find("Started listening") != std::string::npos &&
                       log.find("Hidden window created successfully.") != std::string::npos &&
                       fs::exists(socket_path());
            },
            std::chrono::seconds(30)))
            << service->err();
    }

    void TearDown() override {
        service->signal(SIGTERM);
        EXPECT_EQ(service->wait(), 0) << service->err();
        if (HasFailure()) std::cout << "---- service log ----\n" << log_text() << '\n';
    }
};

/// A host connection that sends raw packets and reads what the service sends back.
class RawClient {
  public:
    explicit RawClient(const fs::path& socket) : socket_(socket, k_reply_timeout) {
        if (!socket_.connected()) throw std::runtime_error("cannot connect to the service");
        socket_.write_all(std::string("mmver\x01\x00\x00", 8));
        if (socket_.read_exact(8) != std::string("mmvac\x01\x00\x00", 8)) {
            throw std::runtime_error("the service refused the handshake");
        }
    }

    /// Sends `payload` as one packet and gives the bytes of the reply that
    /// follows; notifications that come first are kept.
    std::optional<std::string> exchange(const std::string& payload) {
        if (!socket_.write_packet(payload)) return std::nullopt;
        while (auto packet = socket_.read_packet()) {
            const auto message = decode(*packet);
            if (!message) return std::nullopt;
            if (!message->has_notification()) return packet;
            held_.push_back(message->notification().reference());
        }
        return std::nullopt;
    }

    /// The first notification about `uuid` that is no longer pending.
    std::optional<ws::ReferenceUpdate> settled(const std::string& uuid) {
        for (;;) {
            for (auto it = held_.begin(); it != held_.end(); ++it) {
                if (it->uuid() == uuid && !it->has_pending()) return *it;
            }
            auto packet = socket_.read_packet();
            if (!packet) return std::nullopt;
            const auto message = decode(*packet);
            if (!message || !message->has_notification()) return std::nullopt;
            held_.push_back(message->notification().reference());
        }
    }

    static std::optional<ws::ServerMessage> decode(const std::string& packet) {
        auto message = keeper_common::messages::decode_as<ws::ServerMessage>(
            std::span(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()));
        if (!message) return std::nullopt;
        return std::move(*message);
    }

  private:
    testutil::SocketClient socket_;
    std::vector<ws::ReferenceUpdate> held_;
};

constexpr const char* k_first_ref = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* k_second_ref = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST_F(WireForms, PaddedKeysAndLengthsAreAnsweredLikeTheirShortestForms) {
    const fs::path show = scratch.path() / "show";
    const fs::path assets = show / "Media" / "Assets";
    fs::create_directories(assets);
    const std::string ffmpeg =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=64x48:rate=10 -t "
        "1 "
        "-pix_fmt yuv420p '" +
        (assets / "first.mp4").string() + "'";
    ASSERT_EQ(std::system(ffmpeg.c_str()), 0);
    fs::copy_file(assets / "first.mp4", assets / "second.mp4");

    RawClient host(socket_path());
    ws::RequestEnvelope start;
    start.mutable_header()->set_id("start");
    start.mutable_start()->set_show_directory(show.string());
    const auto started = host.exchange(client_message(encoded(start)));
    ASSERT_TRUE(started);
    ASSERT_TRUE(RawClient::decode(*started)->reply().has_success());

    // A Ping whose ClientMessage key takes 6 bytes instead of 1.
    ws::RequestEnvelope ping;
    ping.mutable_header()->set_id("ping");
    ping.mutable_ping()->set_id(5);
    const auto shortest_ping = host.exchange(client_message(encoded(ping)));
    const auto padded_ping = host.exchange(client_message(encoded(ping), 6));
    ASSERT_TRUE(shortest_ping);
    ASSERT_TRUE(padded_ping) << "no reply to the padded Ping";
    EXPECT_EQ(*padded_ping, *shortest_ping);
    EXPECT_EQ(RawClient::decode(*padded_ping)->reply().success().ping().id(), 5);

    // An AddMediaReference whose length prefix takes 10 bytes instead of 1.
    const auto shortest_add =
        host.exchange(client_message(add_reference("add", k_first_ref, assets / "first.mp4")));
    const auto padded_add = host.exchange(
        client_message(add_reference("add", k_second_ref, assets / "second.mp4", 10)));
    ASSERT_TRUE(shortest_add);
    ASSERT_TRUE(padded_add) << "no reply to the padded AddMediaReference";
    EXPECT_EQ(*padded_add, *shortest_add);
    EXPECT_TRUE(RawClient::decode(*padded_add)->reply().success().has_add_media_reference());

    // Both references were added with what their requests carried.
    const std::map<std::string, fs::path> added{{k_first_ref, assets / "first.mp4"},
                                                {k_second_ref, assets / "second.mp4"}};
    for (const auto& [uuid, media] : added) {
        const auto update = host.settled(uuid);
        ASSERT_TRUE(update) << uuid;
        ASSERT_TRUE(update->has_ready()) << update->DebugString();
        EXPECT_EQ(update->ready().metadata().url(), media.string());
    }
}

}  // namespace
