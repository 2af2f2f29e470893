#pragma once

// The record-level operations on a workspace's store out of which the
// database operations are built: point reads, direct puts, write batches,
// reads of many keys, full scans by record type and the touch of a record
// that was read. All of them run on the database actor's thread and block it
// until the store has answered.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>

#include "mediakeeper/db/error.hpp"
#include "mediakeeper/db/models.hpp"

namespace mediakeeper::db {

using WriteBatch = rocksdb::WriteBatch;

/// The open store of one workspace. Reads go to RocksDB as they are; writes go
/// through `put` and `write`, which keep the first failure. A failed append can
/// leave the store's write-ahead log unusable, and a further append through the
/// same handle would stop the process, so after a failure the handle takes no
/// more writes: each one answers that first failure until the store is closed
/// and opened again. Not thread-safe: it lives on the database actor's thread.
class Store {
  public:
    explicit Store(std::unique_ptr<rocksdb::DB> db) : db_(std::move(db)) {}

    /// Reads the value under `key` into `value`; NotFound when the key has no record.
    [[nodiscard]] rocksdb::Status get(std::string_view key, std::string& value);
    /// An iterator over the whole store, not yet positioned. The blocks it
    /// reads are not kept in the block cache.
    [[nodiscard]] std::unique_ptr<rocksdb::Iterator> iterate();
    /// Writes `value` under `key` at once; after a failed write, that failure.
    [[nodiscard]] rocksdb::Status put(std::string_view key, std::string_view value);
    /// Commits `batch` whole or not at all; after a failed write, that failure.
    [[nodiscard]] rocksdb::Status write(WriteBatch& batch);
    /// A numeric property of the store as RocksDB reports it (such as
    /// "rocksdb.block-cache-usage"); none when it has no such property.
    [[nodiscard]] std::optional<std::uint64_t> property(const std::string& name) const;
    /// The failure of the first write that failed, if one has.
    [[nodiscard]] const std::optional<rocksdb::Status>& write_failure() const {
        return write_failure_;
    }

  private:
    rocksdb::Status written(rocksdb::Status status);

    std::unique_ptr<rocksdb::DB> db_;
    std::optional<rocksdb::Status> write_failure_;
};

/// Opens the store in `folder` (without its verbatim prefix where that names
/// the same folder), creating the folder, its parents and the store when
/// missing. The store's own errors go to the service's log, not to a file in
/// `folder`. All stores of the process share one small block cache, and each
/// keeps a small memtable of its own, so what an open store costs while idle
/// stays small, and what idle stores left unflushed never makes the store in
/// use flush. `DbError::RocksDB` with the store's message when it cannot be
/// opened.
[[nodiscard]] DbResult<std::unique_ptr<Store>> open_database(const std::filesystem::path& folder);

// ---- point reads: none when the key has no record; store errors are logged.

[[nodiscard]] DbResult<std::optional<Reference>> get_reference(Store& db, const Uuid& uuid);
[[nodiscard]] DbResult<std::optional<Asset>> get_asset(Store& db, const Uuid& uuid);
/// A snapshot found is touched before it is returned.
[[nodiscard]] DbResult<std::optional<Snapshot>> get_snapshot(Store& db, const SnapshotId& id);

// ---- direct puts: written at once; a JSON error writes nothing.

[[nodiscard]] DbResult<void> put_asset(Store& db, const Asset& asset);
[[nodiscard]] DbResult<void> put_snapshot(Store& db, const Snapshot& snapshot);
[[nodiscard]] DbResult<void> put_transformation(Store& db, const Transformation& transformation);
[[nodiscard]] DbResult<void> put_reference(Store& db, const Reference& reference);

// ---- batches: a JSON error leaves the batch unchanged.

[[nodiscard]] DbResult<void> batch_put_asset(WriteBatch& batch, const Asset& asset);
[[nodiscard]] DbResult<void> batch_put_snapshot(WriteBatch& batch, const Snapshot& snapshot);
[[nodiscard]] DbResult<void> batch_put_transformation(WriteBatch& batch,
                                                      const Transformation& transformation);
[[nodiscard]] DbResult<void> batch_put_reference(WriteBatch& batch, const Reference& reference);
/// Appends a delete of `key`; deleting a key without record is no error.
void batch_delete(WriteBatch& batch, std::string_view key);
/// Commits the batch: all its puts and deletes in order, or nothing.
[[nodiscard]] DbResult<void> write_batch(Store& db, WriteBatch& batch);

// ---- reads of many keys: one entry per key, in order (none for a key
// without record); the first store or JSON error ends the read.

[[nodiscard]] DbResult<std::vector<std::optional<Asset>>> get_assets_by_keys(
    Store& db, std::span<const std::string> keys);
[[nodiscard]] DbResult<std::vector<std::optional<Transformation>>> get_transformations_by_keys(
    Store& db, std::span<const std::string> keys);
[[nodiscard]] DbResult<std::vector<std::optional<Reference>>> get_references_by_keys(
    Store& db, std::span<const std::string> keys);

// ---- full scans: every key of the store is visited, in byte order. A key
// that is not UTF-8 anywhere in the store fails every scan (`InvalidKey`);
// only the values of the scanned type are read (`Serialize`).

[[nodiscard]] DbResult<std::vector<Asset>> scan_assets(Store& db);
[[nodiscard]] DbResult<std::vector<Snapshot>> scan_snapshots(Store& db);
[[nodiscard]] DbResult<std::vector<Reference>> scan_references(Store& db);
/// The references whose `asset_uuid` is in `assets`.
[[nodiscard]] DbResult<std::vector<Reference>> scan_references_of_assets(
    Store& db, const std::set<Uuid>& assets);
/// The references whose (asset, transformation) pair is `id`.
[[nodiscard]] DbResult<std::vector<Reference>> scan_references_of_snapshot(Store& db,
                                                                         const SnapshotId& id);
/// The references whose (asset, transformation) pair is in `ids`.
[[nodiscard]] DbResult<std::vector<Reference>> scan_references_of_snapshots(
    Store& db, const std::set<SnapshotId>& ids);

// ---- touches: `date_last_accessed` becomes now and the record is written at
// once; a failed write is ignored (the record keeps the new time). Throw
// `ClockError` for a clock before 1970.

void touch_asset(Store& db, Asset& asset);
void touch_snapshot(Store& db, Snapshot& snapshot);
void touch_transformation(Store& db, Transformation& transformation);

/// True when the two paths are equal component by component, read as this
/// platform's paths: only the slash separates (a backslash belongs to its
/// name), repeated separators, "." components and a trailing separator do not
/// count, ".." is kept as it is and every name compares exactly.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

/// Where `bytes` stops being UTF-8, if it does.
[[nodiscard]] std::optional<Utf8Error> utf8_error(std::string_view bytes);

}  // namespace mediakeeper::db
