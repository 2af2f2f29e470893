// The running service takes every encoding of a request that the wire format
// allows: a key or length prefix written in more bytes than its value needs
// is answered exactly as the request in its shortest form.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using host_service::decode_server_message;
using host_service::encoded;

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

class WireForms : public host_service::ServiceTest {
  protected:
    void SetUp() override { start_service(); }

    void TearDown() override {
        if (service) stop_service();
        ServiceTest::TearDown();
    }
};

/// Sends `payload` as one packet as it stands and gives the bytes of the reply
/// that follows; notifications that come first are held.
std::optional<std::string> exchange_packet(host_service::HostClient& host,
                                           const std::string& payload) {
    if (!host.socket().write_packet(payload)) return std::nullopt;
    return host.reply_packet();
}

constexpr const char* k_first_ref = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* k_second_ref = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST_F(WireForms, PaddedKeysAndLengthsAreAnsweredLikeTheirShortestForms) {
    const fs::path show = make_show("show", {"first.mp4", "second.mp4"});
    const fs::path assets = show / "Media" / "Assets";

    host_service::HostClient host(socket_path());
    ws::RequestEnvelope start;
    start.mutable_header()->set_id("start");
    start.mutable_start()->set_show_directory(show.string());
    const auto started = exchange_packet(host, client_message(encoded(start)));
    ASSERT_TRUE(started);
    ASSERT_TRUE(decode_server_message(*started)->reply().has_success());

    // A Ping whose ClientMessage key takes 6 bytes instead of 1.
    ws::RequestEnvelope ping;
    ping.mutable_header()->set_id("ping");
    ping.mutable_ping()->set_id(5);
    const auto shortest_ping = exchange_packet(host, client_message(encoded(ping)));
    const auto padded_ping = exchange_packet(host, client_message(encoded(ping), 6));
    ASSERT_TRUE(shortest_ping);
    ASSERT_TRUE(padded_ping) << "no reply to the padded Ping";
    EXPECT_EQ(*padded_ping, *shortest_ping);
    EXPECT_EQ(decode_server_message(*padded_ping)->reply().success().ping().id(), 5);

    // An AddMediaReference whose length prefix takes 10 bytes instead of 1.
    const auto shortest_add = exchange_packet(
        host, client_message(add_reference("add", k_first_ref, assets / "first.mp4")));
    const auto padded_add = exchange_packet(
        host, client_message(add_reference("add", k_second_ref, assets / "second.mp4", 10)));
    ASSERT_TRUE(shortest_add);
    ASSERT_TRUE(padded_add) << "no reply to the padded AddMediaReference";
    EXPECT_EQ(*padded_add, *shortest_add);
    EXPECT_TRUE(decode_server_message(*padded_add)->reply().success().has_add_media_reference());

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
