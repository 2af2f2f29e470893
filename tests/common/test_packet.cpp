/*
 * Tests length-prefixed framing: an 8-byte little-endian length followed by the payload.
 * read_packet refuses lengths above MAX_PACKET_SIZE before reading any payload, and reports a
 * stream that ends early as end of file. write_packet applies no limit and offers the header and
 * payload in its first write. Tests run over a connected local socket pair, or over
 * RecordingStream, which records how writes are split.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/async_result.hpp>
#include <asio/buffers_iterator.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <vector>

#include "common/packet.hpp"
#include "support/run_awaitable.hpp"

namespace {

using keeper_common::Bytes;
using Socket = asio::local::stream_protocol::socket;

// Two connected stream sockets: send_raw writes to a synchronously, and the code under test reads
// from b.
struct Pair {
    asio::io_context io;
    Socket a{io};
    Socket b{io};
    Pair() { asio::local::connect_pair(a, b); }
    void send_raw(const Bytes& bytes) { asio::write(a, asio::buffer(bytes)); }
};

// Copies the encoded header into Bytes so it can be compared and concatenated.
Bytes header(std::uint64_t length) {
    auto h = keeper_common::encode_packet_header(length);
    return Bytes(h.begin(), h.end());
}

TEST(Packet, HeaderIsLittleEndian) {
    // 0x0102 is written low byte first as 02 01; the bytes 00 00 10 decode to 0x100000, which is
    // 1'048'576.
    EXPECT_EQ(header(0x0102), (Bytes{0x02, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(keeper_common::decode_packet_header({0x00, 0x00, 0x10, 0, 0, 0, 0, 0}), 1'048'576u);
}

TEST(Packet, LengthAtTheLimitIsReadWhole) {
    Pair p;
    Bytes payload(keeper_common::MAX_PACKET_SIZE, 0xab);
    // A separate writer thread lets the synchronous write of a large payload proceed while
    // read_packet drains the socket on this thread.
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

// A length one byte above the limit fails with invalid_argument; the 3 bytes still available show
// the read stopped after the header.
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

// A zero length reads no payload bytes, so the next header is read in place and yields the
// one-byte payload.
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
    // A clean end, an end inside the header, and an end inside the payload all report end of file.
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

// The reader thread reads exactly header plus payload, so the synchronous side never blocks; a
// payload above the read limit is still written.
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

// A stream that records what each write offers and takes at most `per_write`
// bytes of it.
class RecordingStream {
  public:
    // A minimal async write stream: each async_write_some records the offered size and keeps at
    // most per_write_ bytes of it.
    RecordingStream(asio::io_context& io, std::size_t per_write) : io_(io), per_write_(per_write) {}

    using executor_type = asio::io_context::executor_type;
    executor_type get_executor() { return io_.get_executor(); }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
            [this](auto handler, const Buffers& offered) {
                // Flattens every offered buffer, so offers shows the whole size each write was
                // handed, not just what was taken.
                const Bytes all(asio::buffers_begin(offered), asio::buffers_end(offered));
                offers.push_back(all.size());
                const std::size_t taken = std::min(all.size(), per_write_);
                received.insert(received.end(), all.begin(),
                                all.begin() + static_cast<std::ptrdiff_t>(taken));
                // The handler is posted to io rather than called directly, so completion never
                // runs inside the initiating call.
                asio::post(io_, [handler = std::move(handler), taken]() mutable {
                    std::move(handler)(asio::error_code{}, taken);
                });
            },
            token, buffers);
    }

    std::vector<std::size_t> offers;  // bytes offered by each write, in order
    Bytes received;

  private:
    asio::io_context& io_;
    std::size_t per_write_;
};

// The first offer is always 8 plus the payload size. 20 bytes at 5 a write take 4 writes, and 108
// bytes at 3 a write take 36.
TEST(Packet, APacketGoesOutAsOneGatheredWrite) {
    // A stop between two writes must never leave a header without its
    // payload: the first write already offers the whole packet, and a stream
    // that takes only part of it gets the rest, in order, in further writes.
    struct Case {
        const char* name;
        std::size_t payload;
        std::size_t per_write;
        std::size_t writes;
    };
    const Case cases[] = {
        {"a stream that takes it all", 300, 1 << 20, 1},
        {"an empty payload", 0, 1 << 20, 1},
        {"a stream that takes 5 bytes a write", 12, 5, 4},
        {"a stream that stops inside the header", 100, 3, 36},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        RecordingStream stream(io, c.per_write);
        Bytes payload(c.payload);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
        auto written = testutil::run_awaitable(io, keeper_common::write_packet(stream, payload));
        ASSERT_TRUE(written.has_value());
        ASSERT_FALSE(stream.offers.empty());
        EXPECT_EQ(stream.offers.front(), 8 + c.payload);
        EXPECT_EQ(stream.offers.size(), c.writes);
        Bytes expected = header(c.payload);
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(stream.received, expected);
    }
}

}  // namespace
