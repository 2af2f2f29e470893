#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/error.hpp"
#include "common/uuid.hpp"
#include "mediakeeper/db/models.hpp"

namespace mediakeeper::db {

/// Where a stored key stops being UTF-8: the length of the valid text before
/// it, and the number of bytes of the bad sequence (none when the key ends in
/// the middle of a character).
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::uint8_t> error_len;

    /// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8
    /// byte sequence from index I".
    [[nodiscard]] std::string display() const;
    /// "Utf8Error { valid_up_to: I, error_len: Some(N) }".
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

/// The one error of the media database. Every operation answers either its
/// value or one of these.
struct DbError {
    /// The store failed (open, read, write, iteration); its message text.
    /// `may_heal` tells a failure that can pass by itself (an I/O error such
    /// as a full disk, a busy or timed-out store) from one that stays
    /// (corruption, an invalid argument, an unsupported operation).
    struct RocksDB {
        std::string message;
        bool may_heal = false;
    };
    /// A scan met a key that is not UTF-8.
    struct InvalidKey {
        Utf8Error error;
    };
    /// A record could not be written as JSON, or its stored bytes not read.
    struct Serialize {
        keeper_common::json::Error error;
    };
    struct AssetMissing {
        Uuid uuid;
    };
    /// Adding a reference under a uuid that is taken; the stored reference.
    struct ReferenceAlreadyExists {
        Reference reference;
    };
    struct SourceReferenceMissing {
        Uuid uuid;
    };
    /// Kept for the stored error's shape; no operation returns it.
    struct SourceSnapshotMissing {
        Uuid uuid;
    };
    struct SnapshotNotFound {
        SnapshotId id;
    };

    using Kind = std::variant<RocksDB, InvalidKey, Serialize, AssetMissing, ReferenceAlreadyExists,
                              SourceReferenceMissing, SourceSnapshotMissing, SnapshotNotFound>;
    Kind kind;

    /// The exact text, for example "Asset missing: " and the uuid, or
    /// "Database error Error { message: \"...\" }".
    [[nodiscard]] std::string display() const;
    /// The variant name and its payload's debug form in parentheses.
    [[nodiscard]] std::string debug() const;
};

/// A text in double quotes with its quotes and backslashes escaped: the
/// store's message inside `DbError::RocksDB`, and paths in log fields.
[[nodiscard]] std::string quoted_debug(std::string_view text);

/// The answer of a database operation.
template <class T>
using DbResult = std::expected<T, DbError>;

}  // namespace mediakeeper::db
