#pragma once

// The version handshake of the host pipe: one 8-byte message each way, a
// five-byte command and three version bytes, before the first packet.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "common/io_error.hpp"
#include "common/packet.hpp"

namespace keeper_common {

/// A protocol version: major, minor and patch, one byte each.
struct Version {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;

    friend bool operator==(const Version&, const Version&) = default;
    /// "Version { 1.0.0 }".
    [[nodiscard]] std::string display() const;
};

/// The server's own protocol version.
inline constexpr Version k_server_version{1, 0, 0};

/// The three handshake commands: the client's offer, accepted and refused.
enum class VersionCommand : std::uint8_t { Ver, VerAck, VerNack };

/// The five ASCII bytes of a command ("mmver", "mmvac", "mmvna").
[[nodiscard]] std::array<std::uint8_t, 5> command_bytes(VersionCommand command);
/// "Ver (mmver: [109, 109, 118, 101, 114])" and likewise for the other two.
[[nodiscard]] std::string display(VersionCommand command);

/// The error of reading a handshake message.
struct PacketError {
    struct InvalidCommand {
        std::array<std::uint8_t, 5> bytes;
    };
    std::variant<IoError, InvalidCommand> kind;

    /// "IO error: ..." or "Invalid command: [..]".
    [[nodiscard]] std::string display() const;
};

/// The error of the server's side of the handshake.
struct VersionError {
    struct InvalidCommand {
        VersionCommand command;
        Version version;
    };
    struct InvalidVersion {
        Version client;
        Version server;
    };
    std::variant<PacketError, InvalidCommand, InvalidVersion> kind;

    [[nodiscard]] std::string display() const;
};

/// A received handshake message.
struct VersionMessage {
    VersionCommand command;
    Version version;
};

/// Parses the eight bytes of a handshake message.
[[nodiscard]] std::expected<VersionMessage, PacketError> parse_version_message(
    const std::array<std::uint8_t, 8>& bytes);
/// The eight bytes of a handshake message.
[[nodiscard]] std::array<std::uint8_t, 8> encode_version_message(VersionCommand command, Version version);

/// Reads exactly one 8-byte handshake message; the end of the stream at any
/// point is an I/O error, bytes that are no command are `InvalidCommand`.
template <class Stream>
asio::awaitable<std::expected<VersionMessage, PacketError>> read_version_message(Stream& stream) {
    std::array<std::uint8_t, 8> bytes{};
    if (auto r = co_await detail::read_exact(stream, asio::buffer(bytes)); !r) {
        co_return std::unexpected(PacketError{r.error()});
    }
    co_return parse_version_message(bytes);
}

/// Writes one handshake message in a single piece where the stream accepts it.
template <class Stream>
asio::awaitable<std::expected<void, IoError>> write_version_message(Stream& stream, VersionCommand command,
                                                                    Version version) {
    const auto bytes = encode_version_message(command, version);
    co_return co_await detail::write_all(stream, asio::buffer(bytes));
}

/// The outcome of an accepted handshake: the agreed version and the connection
/// handler of that protocol version.
template <class Handler>
struct AcceptedVersion {
    Version version;
    Handler handler;
};

/// The server's side of the handshake: accepts an offer of 1.0.x with "mmvac"
/// 1.0.0 and returns `handler_v1`; refuses any other version with "mmvna" 1.0.0;
/// answers nothing to a command other than "mmver".
template <class Reader, class Writer, class Handler>
asio::awaitable<std::expected<AcceptedVersion<Handler>, VersionError>> accept_version(Reader& reader, Writer& writer,
                                                                                      Handler handler_v1) {
    auto offer = co_await read_version_message(reader);
    if (!offer) co_return std::unexpected(VersionError{offer.error()});
    if (offer->command != VersionCommand::Ver) {
        co_return std::unexpected(VersionError{VersionError::InvalidCommand{offer->command, offer->version}});
    }
    const bool supported = offer->version.major == 1 && offer->version.minor == 0;
    const auto answer = supported ? VersionCommand::VerAck : VersionCommand::VerNack;
    if (auto w = co_await write_version_message(writer, answer, k_server_version); !w) {
        co_return std::unexpected(VersionError{PacketError{w.error()}});
    }
    if (!supported) {
        co_return std::unexpected(VersionError{VersionError::InvalidVersion{offer->version, k_server_version}});
    }
    co_return AcceptedVersion<Handler>{k_server_version, std::move(handler_v1)};
}

}  // namespace keeper_common
