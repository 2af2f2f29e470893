#pragma once

// Helpers of the database tests: a real store in a scratch folder, records
// with chosen keys, and the log file of the test process.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/logging.hpp"
#include "mediakeeper/db/gateway.hpp"
#include "mediakeeper/db/models.hpp"
#include "support/log_capture.hpp"
#include "support/testutil.hpp"

namespace db_test {

namespace fs = std::filesystem;
namespace db = mediakeeper::db;
using keeper_common::Uuid;

/// A uuid whose text is `n` in its last digits and `group` in its first:
/// "0000000g-0000-4000-8000-00000000000n". Keys made this way sort by (group, n).
inline Uuid id(std::uint8_t n, std::uint8_t group = 0) {
    Uuid::Octets bytes{};
    bytes[3] = group;
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    bytes[15] = n;
    return Uuid(bytes);
}

/// A stored asset with all dates at 1 (so a touch is visible).
inline db::Asset asset(const Uuid& key, const fs::path& url) {
    db::Asset a;
    a.key = key;
    a.url = url;
    a.date_created = a.date_modified = a.date_last_accessed = 1;
    return a;
}

inline db::Snapshot snapshot(const Uuid& asset_uuid, const Uuid& transformation_uuid = Uuid::nil()) {
    db::Snapshot s;
    s.asset_uuid = asset_uuid;
    s.transformation_uuid = transformation_uuid;
    s.date_created = s.date_modified = s.date_last_accessed = 1;
    return s;
}

inline db::Transformation transformation(const Uuid& key, std::uint32_t width = 320) {
    db::Transformation t;
    t.key = key;
    t.width = width;
    t.height = 180;
    t.date_created = t.date_modified = t.date_last_accessed = 1;
    return t;
}

/// The current second, read before an operation so that its touches can be
/// told apart from the stored dates of 1.
inline db::Timestamp now() { return db::unix_now(); }

/// A store opened in a fresh scratch folder.
class StoreTest : public ::testing::Test {
  public:
    void SetUp() override { reset(); }

    /// Starts again from an empty store (for each case of a table).
    void reset() {
        db_.reset();
        fs::remove_all(dir_.path() / "Database");
        auto opened = db::open_database(dir_.path() / "Database");
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        db_ = std::move(*opened);
    }

    db::Store& store() { return *db_; }

    void put(const db::Asset& a) { ASSERT_TRUE(db::put_asset(*db_, a).has_value()); }
    void put(const db::Snapshot& s) { ASSERT_TRUE(db::put_snapshot(*db_, s).has_value()); }
    void put(const db::Reference& r) { ASSERT_TRUE(db::put_reference(*db_, r).has_value()); }
    void put(const db::Transformation& t) {
        ASSERT_TRUE(db::put_transformation(*db_, t).has_value());
    }

    void put_raw(const std::string& key, const std::string& value) {
        ASSERT_TRUE(db_->put(key, value).ok());
    }

    void delete_raw(const std::string& key) {
        db::WriteBatch batch;
        ASSERT_TRUE(batch.Delete(key).ok());
        ASSERT_TRUE(db_->write(batch).ok());
    }

    /// Every key and value of the store, in key order.
    std::vector<std::pair<std::string, std::string>> contents() {
        std::vector<std::pair<std::string, std::string>> all;
        const auto it = db_->iterate();
        for (it->SeekToFirst(); it->Valid(); it->Next())
            all.emplace_back(it->key().ToString(), it->value().ToString());
        return all;
    }

    /// The stored record under `key`, which must be there.
    template <class Record>
    Record stored(const std::string& key) {
        std::string value;
        EXPECT_TRUE(db_->get(key, value).ok()) << key;
        auto record = db::from_json<Record>(value);
        EXPECT_TRUE(record.has_value()) << key;
        return record ? *record : Record{};
    }

    bool has(const std::string& key) {
        std::string value;
        return db_->get(key, value).ok();
    }

    testutil::ScratchDir dir_;
    std::unique_ptr<db::Store> db_;
};

inline const bool g_log_file_registered = testutil::register_log_file("db-test");
using testutil::LogFile;
using testutil::LogSince;

}  // namespace db_test
