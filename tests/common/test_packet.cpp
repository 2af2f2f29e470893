#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/packet.hpp"
#include "support/run_awaitable.hpp"

namespace {

using keeper_common::Bytes;
using Socket = asio::local::stream_protocol::socket;

struct Pair {
    asio::io_context io;
    Socket a{io};
    Socket b{io};
    Pair() { asio::local::connect_pair(a, b); }
    void send_raw(const Bytes& bytes) { asio::write(a, asio::buffer(bytes)); }
};

Bytes header(std::uint64_t length) {
    auto h = keeper_common::encode_packet_header(length);
    return Bytes(h.begin(), h.end());
}

TEST(Packet, HeaderIsLittleEndian) {
    EXPECT_EQ(header(0x0102), (Bytes{0x02, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(keeper_common::decode_packet_header({0x00, 0x00, 0x10, 0, 0, 0, 0, 0}), 1'048'576u);
}

TEST(Packet, LengthAtTheLimitIsReadWhole) {
    Pair p;
    Bytes payload(keeper_common::MAX_PACKET_SIZE, 0xab);
    std::thread writer([&] {
        p.send_raw(header(payload.size()));
        p.send_raw(payload);
    });
    auto got = testutil::run_awaitable(p.io, keeper_common::read_packet(p.b));
    writer.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), keeper_common::MAX_PACKET_SIZE);
    EXPECT_EQ(*got, payload);
}

TEST(Packet, LengthAboveTheLimitFailsWithoutReadingThePayload) {
    Pair p;
    p.send_raw(header(1'048'577));
    p.send_raw(Bytes{1, 2, 3});
    auto got = testutil::run_awaitable(p.io, keeper_common::read_packet(p.b));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "Size is suspiciously big: 1048577. Limit is 1048576 bytes");
    EXPECT_EQ(got.error().code, std::make_error_code(std::errc::invalid_argument));
    // The payload stays in the stream.
    EXPECT_EQ(p.b.available(), 3u);
}

TEST(Packet, ZeroLengthYieldsAnEmptyPayload) {
    Pair p;
    p.send_raw(header(0));
    p.send_raw(header(1));
    p.send_raw(Bytes{7});
    auto first = testutil::run_awaitable(p.io, keeper_common::read_packet(p.b));
    auto second = testutil::run_awaitable(p.io, keeper_common::read_packet(p.b));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->empty());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, Bytes{7});
}

TEST(Packet, EndOfStreamIsAnEndOfFileError) {
    struct Case {
        const char* name;
        Bytes sent;
    };
    const Case cases[] = {
        {"clean end before a header", {}},
        {"end after three header bytes", {5, 0, 0}},
        {"end inside the payload", {4, 0, 0, 0, 0, 0, 0, 0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        if (!c.sent.empty()) p.send_raw(c.sent);
        p.a.close();
        auto got = testutil::run_awaitable(p.io, keeper_common::read_packet(p.b));
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().is_eof());
    }
}

TEST(Packet, WritePacketWritesHeaderAndPayloadAndAppliesNoLimit) {
    Pair p;
    Bytes payload(keeper_common::MAX_PACKET_SIZE + 1, 0x5a);
    Bytes received;
    std::thread reader([&] {
        Bytes buf(payload.size() + 8);
        asio::read(p.b, asio::buffer(buf));
        received = std::move(buf);
    });
    auto written = testutil::run_awaitable(p.io, keeper_common::write_packet(p.a, payload));
    reader.join();
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(Bytes(received.begin(), received.begin() + 8), header(payload.size()));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), received.begin() + 8));
}

}  // namespace
