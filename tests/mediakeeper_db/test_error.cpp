/*
 * Checks the two texts each DbError gives: display(), the message for people, and debug(), the
 * variant name with its fields. Each row of a table pairs one error with both expected texts, and
 * one loop compares them. The uuids in the rows come from uuid_of, so their printed text is known
 * in advance.
 */
#include <gtest/gtest.h>

#include <string>

#include "mediakeeper/db/error.hpp"

namespace {

using mediakeeper::db::DbError;
using mediakeeper::db::Reference;
using mediakeeper::db::SnapshotId;
using mediakeeper::db::Utf8Error;
using keeper_common::Uuid;

// Builds a uuid with 0xAB in its first byte, `last` in its final byte and zero elsewhere, so
// uuid_of(1) prints as the string `a` below and uuid_of(2) as `t`.
Uuid uuid_of(std::uint8_t last) {
    Uuid::Octets bytes{};
    bytes[0] = 0xAB;
    bytes[15] = last;
    return Uuid(bytes);
}

// One row: a label for the trace, the error, and its expected display and debug texts.
struct DisplayCase {
    const char* name;
    DbError error;
    std::string display;
    std::string debug;
};

TEST(DbError, DisplayAndDebugTexts) {
    // Printed forms of uuid_of(1), uuid_of(2) and Uuid::nil(), reused when the expected strings
    // are built.
    const std::string a = "ab000000-0000-0000-0000-000000000001";
    const std::string t = "ab000000-0000-0000-0000-000000000002";
    const std::string nil = "00000000-0000-0000-0000-000000000000";
    // In the first row the store's message comes back quoted in both texts, with its quote as \"
    // and its backslash as \\. A Utf8Error with a length reads as an invalid sequence, and one
    // without a length reads as an incomplete one.
    const DisplayCase cases[] = {
        {"rocksdb", DbError{DbError::RocksDB{R"(IO error: "x" \ y)"}},
         R"(Database error Error { message: "IO error: \"x\" \\ y" })",
         R"(RocksDB(Error { message: "IO error: \"x\" \\ y" }))"},
        {"invalid key", DbError{DbError::InvalidKey{Utf8Error{0, 1}}},
         "Can't deserealize key invalid utf-8 sequence of 1 bytes from index 0",
         "InvalidKey(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
        {"incomplete key", DbError{DbError::InvalidKey{Utf8Error{7, std::nullopt}}},
         "Can't deserealize key incomplete utf-8 byte sequence from index 7",
         "InvalidKey(Utf8Error { valid_up_to: 7, error_len: None })"},
        {"serialize", DbError{DbError::Serialize{{"trailing characters", 1, 3}}},
         "Serialization error trailing characters at line 1 column 3",
         R"(Serialize(Error { message: "trailing characters", line: 1, column: 3 }))"},
        {"asset missing", DbError{DbError::AssetMissing{Uuid::nil()}}, "Asset missing: " + nil,
         "AssetMissing(" + nil + ")"},
        {"reference exists",
         DbError{DbError::ReferenceAlreadyExists{Reference{uuid_of(1), uuid_of(2), Uuid::nil()}}},
         "Reference with the specified ID already exists: Reference { key: " + a +
             ", asset_uuid: " + t + ", transformation_uuid: " + nil + " }",
         "ReferenceAlreadyExists(Reference { key: " + a + ", asset_uuid: " + t +
             ", transformation_uuid: " + nil + " })"},
        {"source reference", DbError{DbError::SourceReferenceMissing{uuid_of(1)}},
         "Source reference missing: " + a, "SourceReferenceMissing(" + a + ")"},
        {"source snapshot", DbError{DbError::SourceSnapshotMissing{uuid_of(2)}},
         "Source snapshot missing: " + t, "SourceSnapshotMissing(" + t + ")"},
        {"snapshot", DbError{DbError::SnapshotNotFound{SnapshotId{uuid_of(1), uuid_of(2)}}},
         "Snapshot missing: (" + a + ", " + t + ")",
         "SnapshotNotFound(SnapshotId { asset_uuid: " + a + ", transformation_uuid: " + t + " })"},
    };
    for (const auto& c : cases) {
        // Every row shares one pair of checks, so the trace names the row in each failure.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
