#pragma once

// Protocol version 1 of a client connection. A `Connection` actor reads the
// client's packets, enforces the first-request rule (nothing but a successful
// `Start` selects a workspace), hands every later request to the dispatcher and
// turns the reference states its workspace publishes into notifications. All
// it sends goes through its `Writer`. It handles one request at a time: while a
// request is in progress it reads no packet and takes no notification, so the
// notifications a request causes reach the client after its reply.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>

#include "common/bytes.hpp"
#include "common/platform/local_socket.hpp"
#include "keeper_workspace.pb.h"
#include "mediakeeper/connection/v1/handler.hpp"
#include "mediakeeper/registry.hpp"
#include "mediakeeper/workspace/workspace.hpp"
#include "mediakeeper/writer.hpp"

namespace mediakeeper::connection::v1 {

/// How many packets whose bytes have already arrived a connection takes from
/// its socket at once, before handling them one at a time; the notifications
/// that wait after each request are handled before the next packet.
inline constexpr std::size_t k_read_ahead = 16;

class Connection {
  public:
    /// Starts the writer on `writer`, then the connection on `reader` (both on
    /// the reader's executor), with no workspace selected. Returns the
    /// connection's notification recipient, which does not keep it alive: the
    /// connection stops by itself once its packet stream has ended and every
    /// packet read from it is handled, and its writer when the last write is
    /// done.
    /// When too much waits for its client (`k_write_backlog_limit`), counting
    /// both what waits in its writer and the states that wait in its mailbox
    /// while a request is in progress, the connection is closed with a warning
    /// that names it: its writer and its mailbox drop what waits and its packet
    /// stream ends. A failed write (the client has gone) closes it the same
    /// way, logged at INFO; the packets read but not yet handled are dropped.
    /// A closed connection leaves its workspace once its request in progress,
    /// if any, has ended.
    static ReferenceUpdateRecipient create(keeper_common::platform::SocketReadHalf reader,
                                           keeper_common::platform::SocketWriteHalf writer);
};

/// Encodes `message`, hands it to `writer` and waits until it is written. Fails
/// with `Actor` when the writer cannot be reached and `Io` when the write fails.
[[nodiscard]] asio::awaitable<std::expected<void, ConnectionError>> send_response(
    keeper::workspace::ServerMessage message, WriterRecipient writer);

/// Hands an encoded notification to `writer` without waiting; a failed write
/// is logged ("Error sending notification.") and the notification is lost.
void send_notification(keeper_common::Bytes bytes, const WriterRecipient& writer);

/// The first-request rule. A `Start` loads the workspace of its show directory,
/// subscribes `self` to it and replies with the states of its references; an
/// envelope without request is answered with 400 and any other request with
/// 402. Returns the selected workspace after a successful `Start`, nothing after
/// an error reply, or the `ConnectionError` when nothing could be answered.
[[nodiscard]] asio::awaitable<
    std::expected<std::optional<workspace::WorkspaceAddress>, ConnectionError>>
initialize_connection(DecodedPacket packet, WriterRecipient writer, ReferenceUpdateRecipient self);

}  // namespace mediakeeper::connection::v1

namespace mediakeeper {

/// The connection handler of protocol version 1: takes over both halves of a
/// connection whose handshake was accepted.
void start_connection_v1(keeper_common::platform::SocketReadHalf reader,
                         keeper_common::platform::SocketWriteHalf writer);

}  // namespace mediakeeper
