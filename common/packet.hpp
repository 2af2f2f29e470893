#pragma once

// Packet framing shared by the host pipe and the framegrabber channel: an 8-byte
// little-endian length followed by exactly that many payload bytes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "common/bytes.hpp"
#include "common/io_error.hpp"

namespace keeper_common {

/// The largest payload length a reader accepts (inclusive).
inline constexpr std::uint64_t MAX_PACKET_SIZE = 1'048'576;

/// Encodes `length` as the 8-byte little-endian packet header.
[[nodiscard]] std::array<std::uint8_t, 8> encode_packet_header(std::uint64_t length);
/// Decodes an 8-byte little-endian packet header.
[[nodiscard]] std::uint64_t decode_packet_header(const std::array<std::uint8_t, 8>& header);
/// The error of a header whose length is above MAX_PACKET_SIZE.
[[nodiscard]] IoError oversize_packet_error(std::uint64_t length);

namespace detail {

inline constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

/// Reads until `buffer` is full; a read of 0 bytes (end of stream) first is an
/// end-of-file error.
template <class Stream>
asio::awaitable<std::expected<void, IoError>> read_exact(Stream& stream, asio::mutable_buffer buffer) {
    while (buffer.size() > 0) {
        auto [ec, n] = co_await stream.async_read_some(buffer, no_throw);
        if (n > 0) {
            buffer += n;
            continue;
        }
        if (ec == asio::error::eof || !ec) co_return std::unexpected(IoError::unexpected_eof());
        co_return std::unexpected(IoError::from(ec));
    }
    co_return std::expected<void, IoError>{};
}

/// Writes all of `buffers` in order, offering everything still unwritten to
/// each write, so that the buffers go out as one gathered write unless the
/// stream takes only part of them; a write that accepts nothing is a
/// write-zero error.
template <class Stream, std::size_t N>
asio::awaitable<std::expected<void, IoError>> write_all(Stream& stream,
                                                        std::array<asio::const_buffer, N> buffers) {
    std::size_t first = 0;
    while (first < N) {
        if (buffers[first].size() == 0) {
            ++first;
            continue;
        }
        auto [ec, n] = co_await stream.async_write_some(buffers, no_throw);
        if (n == 0) {
            if (ec) co_return std::unexpected(IoError::from(ec));
            co_return std::unexpected(IoError::write_zero());
        }
        // Drops what was written from the front; written buffers stay as
        // empty ones, which a gathered write passes over.
        for (std::size_t i = first; i < N && n > 0; ++i) {
            const std::size_t taken = std::min(n, buffers[i].size());
            buffers[i] += taken;
            n -= taken;
        }
    }
    co_return std::expected<void, IoError>{};
}

/// Writes all of `buffer`, repeating partial writes.
template <class Stream>
asio::awaitable<std::expected<void, IoError>> write_all(Stream& stream, asio::const_buffer buffer) {
    co_return co_await write_all(stream, std::array<asio::const_buffer, 1>{buffer});
}

}  // namespace detail

/// Reads one packet and returns its payload. Consumes exactly 8 + length bytes
/// on success; a length above MAX_PACKET_SIZE fails with "Size is suspiciously
/// big: ..." and leaves the payload unread.
template <class Stream>
asio::awaitable<std::expected<Bytes, IoError>> read_packet(Stream& stream) {
    std::array<std::uint8_t, 8> header{};
    if (auto r = co_await detail::read_exact(stream, asio::buffer(header)); !r) {
        co_return std::unexpected(r.error());
    }
    const std::uint64_t length = decode_packet_header(header);
    if (length > MAX_PACKET_SIZE) co_return std::unexpected(oversize_packet_error(length));
    Bytes payload(static_cast<std::size_t>(length), 0);
    if (auto r = co_await detail::read_exact(stream, asio::buffer(payload)); !r) {
        co_return std::unexpected(r.error());
    }
    co_return payload;
}

/// Writes one packet: the 8-byte length, then the payload, in one gathered
/// write, so that a writer stopped between two of its writes leaves no header
/// without its payload behind (a stream that takes only part of it gets the
/// rest in further writes). Writers apply no size limit. The payload is
/// released when the write completes.
template <class Stream>
asio::awaitable<std::expected<void, IoError>> write_packet(Stream& stream, Bytes payload) {
    const auto header = encode_packet_header(payload.size());
    co_return co_await detail::write_all(
        stream, std::array<asio::const_buffer, 2>{asio::buffer(header), asio::buffer(payload)});
}

}  // namespace keeper_common
