#pragma once

// The request dispatcher of protocol version 1 and the service's client
// errors. Once a `Start` has selected a workspace for a connection, every
// request goes through `process_request`, which turns it into messages to the
// workspace actors and produces the reply: the request's header with either a
// reply member or a coded `ReplyError`. `to_client_error` gives the code and
// text of every error reply, the first request's included.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/actor/mailbox_error.hpp"
#include "common/io_error.hpp"
#include "common/messages/codec.hpp"
#include "common/uuid_text.hpp"
#include "keeper_workspace.pb.h"
#include "mediakeeper/registry.hpp"
#include "mediakeeper/workspace/workspace.hpp"

namespace mediakeeper::connection::v1 {

/// A failure that ends a request without any reply; it is only logged.
struct ConnectionError {
    /// The packet decoded to a message without envelope.
    struct PayloadEmpty {};
    /// The envelope has no header.
    struct HeaderEmpty {};
    struct Decode {
        keeper_common::messages::DecodeError error;
    };
    /// A message to an actor (the writer, a workspace) failed.
    struct Actor {
        keeper_common::actor::MailboxError error;
    };
    /// Writing the reply failed.
    struct Io {
        keeper_common::IoError error;
    };

    std::variant<PayloadEmpty, HeaderEmpty, Decode, Actor, Io> kind;

    /// "Payload is empty", "Header is empty", "Protobuf decode error: ...",
    /// "Actor communication error: ..." or "I/O error: ...".
    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
};

/// The failure of one request; it becomes an error reply.
struct HandlerError {
    /// Reserved: no request kind produces it.
    struct NotImplemented {};
    /// The envelope carries no request.
    struct RequestEmpty {};
    /// The subscription of a first `Start` could not be delivered.
    struct Actor {
        keeper_common::actor::MailboxError error;
    };
    struct Workspace {
        workspace::WorkspaceError error;
    };
    struct Uuid {
        keeper_common::UuidParseError error;
    };
    struct InvalidRequest {
        std::string text;
    };

    std::variant<NotImplemented, RequestEmpty, Actor, Workspace, Uuid, InvalidRequest> kind;

    /// The text the log shows, for example "Request is empty" or
    /// "Workspace error: " + the workspace error's text.
    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
};

/// What a client is told about a failed request: `ReplyError`'s code and text.
struct ClientError {
    std::string message;
    std::uint32_t code = 0;

    friend bool operator==(const ClientError&, const ClientError&) = default;
};

/// The client error code and text of `error`, by the service's table of codes.
[[nodiscard]] ClientError to_client_error(const HandlerError& error);

/// One decoded request: the header's id and the envelope, whose request member
/// may be unset.
struct ClientRequest {
    std::string id;
    keeper::workspace::RequestEnvelope envelope;
};

/// What a connection makes of one packet.
using DecodedPacket = std::expected<ClientRequest, ConnectionError>;

/// Decodes one packet payload; a message without envelope or an envelope
/// without header is a `ConnectionError` like a decode failure.
[[nodiscard]] DecodedPacket decode_packet(std::span<const std::uint8_t> payload);

/// The reply with `id` in its header and `reply` as its success member.
[[nodiscard]] keeper::workspace::ServerMessage success_reply(const std::string& id,
                                                             keeper::workspace::Reply reply);

/// The error reply with `id` in its header and the client error of `error`;
/// logs the error first (ERROR, fields `id` and `error`).
[[nodiscard]] keeper::workspace::ServerMessage error_reply(const std::string& id,
                                                           const HandlerError& error);

/// The outcome of one request after the first: the reply to send and, after a
/// successful `ChangeShowDirectory`, the connection's new selected workspace.
struct ProcessedRequest {
    keeper::workspace::ServerMessage message;
    std::optional<workspace::WorkspaceAddress> workspace;
};

/// Handles one request of a connection whose workspace is `workspace`; `self`
/// is the connection's notification recipient, carried by subscriptions.
/// A `ConnectionError` (passed in, or a subscription of `ChangeShowDirectory`
/// that cannot be delivered) means that no reply is sent. Runs on the main loop.
[[nodiscard]] asio::awaitable<std::expected<ProcessedRequest, ConnectionError>> process_request(
    DecodedPacket packet, workspace::WorkspaceAddress workspace, ReferenceUpdateRecipient self);

}  // namespace mediakeeper::connection::v1
