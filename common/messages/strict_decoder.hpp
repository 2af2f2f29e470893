#pragma once

// The strict check that runs over a payload before libprotobuf parses it.
// libprotobuf alone keeps a declared field with the wrong wire type as an
// unknown field and has no texts of its own for what went wrong; this check
// rejects such payloads and says where, with the (message, field) pairs of the
// enclosing fields, innermost first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "common/bytes.hpp"
#include "common/messages/codec.hpp"
#include "common/messages/schema.hpp"

namespace keeper_common::messages::detail {

/// Levels of nesting a payload may use below its top-level message.
inline constexpr int k_recursion_limit = 100;

struct Validated {
    /// The payload carries fields the schema does not declare (libprotobuf keeps
    /// them as unknown fields, which must then be dropped).
    bool skipped_undeclared = false;
    /// Some varint of the payload is longer than its value needs (its last byte
    /// is zero). libprotobuf refuses such keys and length prefixes beyond five
    /// bytes, so the payload is handed to it in its normalised form.
    bool non_minimal_varint = false;
};

/// Checks `payload` as an encoding of the message `schema` describes. Reads of a
/// nested message's fields are bounded by the end of the payload; fields that
/// end anywhere else than at the nested message's announced length fail with
/// "delimited length exceeded".
[[nodiscard]] std::expected<Validated, DecodeError> validate(const MessageSchema& schema,
                                                             std::span<const std::uint8_t> payload);

/// Rewrites a payload that `validate` accepted for `schema`: every varint (key,
/// length prefix or value) in its shortest form, every length prefix fitted to
/// its rewritten content, and every undeclared field left out. The result
/// decodes to the same message as `payload`.
[[nodiscard]] Bytes normalise(const MessageSchema& schema, std::span<const std::uint8_t> payload);

/// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
[[nodiscard]] bool is_utf8(const std::uint8_t* data, std::size_t size);

}  // namespace keeper_common::messages::detail
