/*
 * Tests the version handshake. An offer is 5 command bytes followed by major, minor and patch
 * bytes, and accept_version answers with an ack or nack carrying 1.0.0. It returns the version and
 * handler, or a VersionError. Offers of 1.0 with any patch are accepted, other versions get a
 * nack, known but wrong commands get no answer, and unknown command bytes fail as a packet error.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/version.hpp"
#include "support/run_awaitable.hpp"

namespace {

using namespace keeper_common;
using Socket = asio::local::stream_protocol::socket;

// The handler registered for the accepted version; returning 1 lets the test tell that this
// handler was the one handed back.
int handler_v1() { return 1; }

struct Offer {
    const char* sent;
    Version version;
    // What the server answers (empty: nothing), and how the handshake ends.
    std::string answer;
    enum Outcome { Accepted, InvalidVersion, InvalidCommand, InvalidBytes } outcome;
};

// Takes exactly the first 5 characters of command, so command must hold at least 5, then appends
// the three version numbers as single bytes.
std::string message(const char* command, Version v) {
    return std::string(command, 5) + static_cast<char>(v.major) + static_cast<char>(v.minor) +
           static_cast<char>(v.patch);
}

TEST(Version, DisplayTexts) {
    EXPECT_EQ((Version{1, 0, 7}).display(), "Version { 1.0.7 }");
    // Each command shows its name, its text and its bytes in decimal.
    EXPECT_EQ(display(VersionCommand::Ver), "Ver (mmver: [109, 109, 118, 101, 114])");
    EXPECT_EQ(display(VersionCommand::VerAck), "VerAck (mmvac: [109, 109, 118, 97, 99])");
    EXPECT_EQ(display(VersionCommand::VerNack), "VerNack (mmvna: [109, 109, 118, 110, 97])");
}

TEST(Version, HandshakeTable) {
    const std::string ack = message("mmvac", {1, 0, 0});
    const std::string nack = message("mmvna", {1, 0, 0});
    const Offer offers[] = {
        {"mmver", {1, 0, 0}, ack, Offer::Accepted},
        {"mmver", {1, 0, 7}, ack, Offer::Accepted},
        {"mmver", {1, 0, 255}, ack, Offer::Accepted},
        {"mmver", {1, 1, 0}, nack, Offer::InvalidVersion},
        {"mmver", {0, 9, 0}, nack, Offer::InvalidVersion},
        {"mmver", {2, 0, 0}, nack, Offer::InvalidVersion},
        {"mmvac", {1, 0, 0}, "", Offer::InvalidCommand},
        {"mmvna", {1, 0, 0}, "", Offer::InvalidCommand},
        {"MMVER", {1, 0, 0}, "", Offer::InvalidBytes},
        {"mmvxx", {1, 0, 0}, "", Offer::InvalidBytes},
    };
    for (const auto& o : offers) {
        SCOPED_TRACE(message(o.sent, o.version));
        asio::io_context io;
        Socket client(io), server(io);
        asio::local::connect_pair(client, server);
        asio::write(client, asio::buffer(message(o.sent, o.version)));
        // The same server socket is passed for both stream arguments.
        auto result = testutil::run_awaitable(io, accept_version(server, server, &handler_v1));
        // Closing the server lets the client's read loop end on an error after collecting any
        // answer; when nothing was sent, the answer stays empty.
        server.close();
        std::string answer;
        asio::error_code ec;
        char buf[16];
        while (true) {
            const auto n = client.read_some(asio::buffer(buf), ec);
            if (ec) break;
            answer.append(buf, n);
        }
        EXPECT_EQ(answer, o.answer);
        switch (o.outcome) {
            case Offer::Accepted:
                ASSERT_TRUE(result.has_value());
                EXPECT_EQ(result->version, (Version{1, 0, 0}));
                EXPECT_EQ(result->handler(), 1);
                break;
            case Offer::InvalidVersion:
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error().display(),
                          "Invalid version " + o.version.display() + ", latest available Version { 1.0.0 }");
                break;
            case Offer::InvalidCommand:
                ASSERT_FALSE(result.has_value());
                EXPECT_TRUE(std::holds_alternative<VersionError::InvalidCommand>(result.error().kind));
                EXPECT_TRUE(result.error().display().starts_with("Invalid command V"));
                // The text names the wrong command and the VER command it expected, with version
                // 1.0.0.
                EXPECT_TRUE(result.error().display().ends_with(", expected VER ('mmver') command Version { 1.0.0 }"));
                break;
            case Offer::InvalidBytes: {
                ASSERT_FALSE(result.has_value());
                // Unknown command bytes, such as upper case or unknown letters, surface as a
                // PacketError::InvalidCommand inside the VersionError.
                const auto* packet = std::get_if<PacketError>(&result.error().kind);
                ASSERT_NE(packet, nullptr);
                EXPECT_TRUE(std::holds_alternative<PacketError::InvalidCommand>(packet->kind));
                EXPECT_TRUE(result.error().display().starts_with("Version error: Invalid command: [")) << result.error().display();
                break;
            }
        }
    }
}

// The error lists the five command bytes in decimal.
TEST(Version, InvalidCommandTextListsTheBytes) {
    const auto parsed = parse_version_message({'M', 'M', 'V', 'E', 'R', 1, 0, 0});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().display(), "Invalid command: [77, 77, 86, 69, 82]");
}

// The offer is followed by a packet of length 3 holding "abc"; accept_version must consume only
// the 8 offer bytes so the packet reads intact.
TEST(Version, OfferFollowedByAPacketLeavesThePacketIntact) {
    asio::io_context io;
    Socket client(io), server(io);
    asio::local::connect_pair(client, server);
    asio::write(client, asio::buffer(message("mmver", {1, 0, 0}) + std::string("\x03\0\0\0\0\0\0\0abc", 11)));
    auto result = testutil::run_awaitable(io, accept_version(server, server, &handler_v1));
    ASSERT_TRUE(result.has_value());
    auto packet = testutil::run_awaitable(io, read_packet(server));
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(std::string(packet->begin(), packet->end()), "abc");
}

// Three bytes, then an end of stream, give an early eof, wrapped as an IO error inside the version
// error.
TEST(Version, ClientClosingBeforeItsOfferIsAPacketError) {
    asio::io_context io;
    Socket client(io), server(io);
    asio::local::connect_pair(client, server);
    asio::write(client, asio::buffer(std::string("mmv")));
    client.close();
    auto result = testutil::run_awaitable(io, accept_version(server, server, &handler_v1));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "Version error: IO error: early eof");
}

}  // namespace
