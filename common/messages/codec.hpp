#pragma once

// Encoders and decoders of the protocol-buffer messages of both channels: the
// host protocol (keeper.workspace) and the snapshot protocol (keeper.snapshot),
// with the qm.data types they carry.
//
// Decoding is strict: a payload is first checked against the message
// descriptors (wire types of declared fields, varints, keys, UTF-8, nesting
// depth, end-groups) and only a payload that passes is parsed. Undeclared
// fields are skipped and not kept. Keys, lengths and values may be written in
// more varint bytes than they need (up to ten); they read as their shortest
// form. Encoding writes fields in ascending number, leaves out default values
// (negative-zero floats count as 0.0), always writes a present sub-message,
// computes the exact size first and allocates once.
//
// Every function here is pure and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "keeper_snapshot.pb.h"
#include "keeper_workspace.pb.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace keeper_common::messages {

/// Why a payload could not be decoded, with the chain of enclosing fields.
struct DecodeError {
    enum class Kind {
        InvalidVarint,            // "invalid varint"
        InvalidKey,               // "invalid key value: N"
        InvalidWireTypeValue,     // "invalid wire type value: N"
        InvalidTag,               // "invalid tag value: 0"
        WrongWireType,            // "invalid wire type: A (expected B)"
        BufferUnderflow,          // "buffer underflow"
        DelimitedLengthExceeded,  // "delimited length exceeded"
        RecursionLimit,           // "recursion limit reached"
        UnexpectedEndGroup,       // "unexpected end group tag"
        InvalidUtf8,              // "invalid string value: data is not UTF-8 encoded"
        Rejected,                 // the protobuf runtime refused a payload that passed the checks
    };

    /// One enclosing declared field: (message name, field name); a oneof member
    /// is named by its oneof.
    using Context = std::pair<std::string, std::string>;

    Kind kind;
    std::string description;
    /// Innermost first.
    std::vector<Context> stack;

    /// "failed to decode Protobuf message: " + "Message.field: " per pair + description.
    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
};

/// An encoding that does not fit into the room a growable buffer has left.
struct EncodeError {
    std::size_t required;
    std::size_t remaining;

    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
};

// ---- Host protocol (channel A) ----

/// Decodes one packet payload from a client; an empty payload is a message
/// without `payload`.
[[nodiscard]] std::expected<keeper::workspace::ClientMessage, DecodeError> decode_client_message(
    std::span<const std::uint8_t> payload);

/// Encodes a reply or notification into a buffer of exactly its size; a message
/// without `payload` gives an empty buffer. Cannot fail.
[[nodiscard]] Bytes encode_server_message(const keeper::workspace::ServerMessage& message);

// ---- Snapshot protocol (channel B) ----

/// Encodes a snapshot job for framegrabber into a buffer of exactly its size.
[[nodiscard]] Bytes encode_snapshot_request(const keeper::snapshot::Request& request);

/// Decodes framegrabber's answer to one snapshot job.
[[nodiscard]] std::expected<keeper::snapshot::ResponseEnvelope, DecodeError>
decode_snapshot_response(std::span<const std::uint8_t> payload);

/// Decodes one snapshot job (framegrabber's side).
[[nodiscard]] std::expected<keeper::snapshot::Request, DecodeError> decode_snapshot_request(
    std::span<const std::uint8_t> payload);

/// Appends the encoding of an answer to `buffer`; fails, leaving the buffer as it
/// was, only when the encoding is longer than the room the buffer can still grow by.
[[nodiscard]] std::expected<void, EncodeError> encode_snapshot_response(
    const keeper::snapshot::ResponseEnvelope& response, Bytes& buffer);

// ---- Any message of the three packages ----

/// Strictly decodes `payload` into `message`, replacing its contents. On failure
/// `message` is left cleared.
[[nodiscard]] std::expected<void, DecodeError> decode_message(std::span<const std::uint8_t> payload,
                                                              google::protobuf::Message& message);

/// Strictly decodes `payload` as a new message of type `M`.
template <typename M>
[[nodiscard]] std::expected<M, DecodeError> decode_as(std::span<const std::uint8_t> payload) {
    M message;
    if (auto result = decode_message(payload, message); !result) {
        return std::unexpected(std::move(result.error()));
    }
    return message;
}

/// The exact number of bytes `encode_message` writes for `message`.
[[nodiscard]] std::size_t encoded_length(const google::protobuf::Message& message);

/// Encodes `message` into a new buffer of exactly its size. Cannot fail.
[[nodiscard]] Bytes encode_message(const google::protobuf::Message& message);

/// Appends the encoding of `message` to `buffer`, growing it once to fit.
void append_message(const google::protobuf::Message& message, Bytes& buffer);

}  // namespace keeper_common::messages
