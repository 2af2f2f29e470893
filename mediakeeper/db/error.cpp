/*
 * Turns database errors into text in two forms. `display` gives the message for people, and
 * `debug` gives the variant name with its payload's debug form. Both walk the eight alternatives
 * of `DbError::Kind` with one `if constexpr` chain each. `quoted_debug` escapes the store's
 * message for both forms, and `Utf8Error` supplies its own pair of texts for `InvalidKey`.
 */
#include "mediakeeper/db/error.hpp"

#include <string_view>
#include <type_traits>

namespace mediakeeper::db {

namespace {

// Used only by `DbError::debug`; `display` prints a snapshot id as a bare pair of uuids instead.
std::string debug_snapshot_id(const SnapshotId& id) {
    return "SnapshotId { asset_uuid: " + id.asset_uuid.to_string() +
           ", transformation_uuid: " + id.transformation_uuid.to_string() + " }";
}

}  // namespace

// Only `"` and `\` are escaped; every other byte, newlines and non-UTF-8 bytes included, is copied
// as it is. For example, a"b\c becomes "a\"b\\c".
std::string quoted_debug(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string Utf8Error::display() const {
    // With `error_len`, the bytes at `valid_up_to` are a bad sequence; without it, the key ended
    // in the middle of a character. For example, {3, 2} gives "invalid utf-8 sequence of 2 bytes
    // from index 3".
    if (error_len) {
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::string Utf8Error::debug() const {
    // `error_len` prints as Some(N) or None.
    return "Utf8Error { valid_up_to: " + std::to_string(valid_up_to) + ", error_len: " +
           (error_len ? "Some(" + std::to_string(*error_len) + ")" : std::string("None")) + " }";
}

std::string DbError::display() const {
    // The final `else` takes the one alternative left, `SnapshotNotFound`. Any alternative added
    // to `Kind` would land there too and must then have an `id` field.
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, RocksDB>) {
                // Only the message is shown; `may_heal` appears in neither text.
                return "Database error Error { message: " + quoted_debug(e.message) + " }";
            } else if constexpr (std::is_same_v<E, InvalidKey>) {
                return "Can't deserealize key " + e.error.display();
            } else if constexpr (std::is_same_v<E, Serialize>) {
                return "Serialization error " + e.error.display();
            } else if constexpr (std::is_same_v<E, AssetMissing>) {
                return "Asset missing: " + e.uuid.to_string();
            } else if constexpr (std::is_same_v<E, ReferenceAlreadyExists>) {
                return "Reference with the specified ID already exists: " + e.reference.debug();
            } else if constexpr (std::is_same_v<E, SourceReferenceMissing>) {
                return "Source reference missing: " + e.uuid.to_string();
            } else if constexpr (std::is_same_v<E, SourceSnapshotMissing>) {
                return "Source snapshot missing: " + e.uuid.to_string();
            } else {
                // The snapshot's asset uuid and transformation uuid, in that order.
                return "Snapshot missing: (" + e.id.asset_uuid.to_string() + ", " +
                       e.id.transformation_uuid.to_string() + ")";
            }
        },
        kind);
}

std::string DbError::debug() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, RocksDB>) {
                return "RocksDB(Error { message: " + quoted_debug(e.message) + " })";
            } else if constexpr (std::is_same_v<E, InvalidKey>) {
                return "InvalidKey(" + e.error.debug() + ")";
            } else if constexpr (std::is_same_v<E, Serialize>) {
                return "Serialize(" + e.error.debug() + ")";
            } else if constexpr (std::is_same_v<E, AssetMissing>) {
                return "AssetMissing(" + e.uuid.to_string() + ")";
            } else if constexpr (std::is_same_v<E, ReferenceAlreadyExists>) {
                return "ReferenceAlreadyExists(" + e.reference.debug() + ")";
            } else if constexpr (std::is_same_v<E, SourceReferenceMissing>) {
                return "SourceReferenceMissing(" + e.uuid.to_string() + ")";
            } else if constexpr (std::is_same_v<E, SourceSnapshotMissing>) {
                return "SourceSnapshotMissing(" + e.uuid.to_string() + ")";
            } else {
                // Nests the full `SnapshotId { ... }` form rather than the bare pair used by
                // `display`.
                return "SnapshotNotFound(" + debug_snapshot_id(e.id) + ")";
            }
        },
        kind);
}

}  // namespace mediakeeper::db
