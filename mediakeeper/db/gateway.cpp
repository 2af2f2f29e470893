#include "mediakeeper/db/gateway.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <system_error>
#include <utility>

#include <rocksdb/cache.h>
#include <rocksdb/env.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/table_properties_collectors.h>

#include "common/json/utf8.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "mediakeeper/monitor/paths.hpp"

namespace mediakeeper::db {

namespace fs = std::filesystem;
using keeper_common::kv;

namespace {

const keeper_common::Logger& log() {
    static const auto logger = keeper_common::logger("mediakeeper::db::gateway");
    return logger;
}

// RocksDB's own error lines, sent to the service's log instead of a log file
// in the store's folder: on a full disk that file fails like the store, and
// RocksDB does not survive a second line written to it after a failed one.
class StoreLog final : public rocksdb::Logger {
  public:
    StoreLog() : rocksdb::Logger(rocksdb::InfoLogLevel::ERROR_LEVEL) {}

    void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
        // The header (the options dump of every open) is not an error.
        if (level < GetInfoLogLevel() || level == rocksdb::InfoLogLevel::HEADER_LEVEL) return;
        log().error("RocksDB reported an error.", kv("err", format_line(format, ap)));
    }

    // Lines without a level are informational.
    void Logv(const char*, va_list) override {}
    void LogHeader(const char*, va_list) override {}

  private:
    static std::string format_line(const char* format, va_list ap) {
        va_list sizing;
        va_copy(sizing, ap);
        const int length = std::vsnprintf(nullptr, 0, format, sizing);
        va_end(sizing);
        if (length <= 0) return {};
        std::string line(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(line.data(), line.size(), format, ap);
        line.resize(static_cast<std::size_t>(length));
        return line;
    }
};

// The store's tuning against deleted entries: a table file is compacted when
// any `k_deletion_window` consecutive entries of it hold `k_deletion_trigger`
// deletions.
constexpr std::size_t k_deletion_window = 128;
constexpr std::size_t k_deletion_trigger = 16;

// The service keeps the store of every show it has opened until it ends, and
// most of them sit idle, so what one store keeps for itself is kept for every
// show ever used: an idle store keeps up to a memtable unflushed. Yet a Start
// rewrites every snapshot and asset record of its show (their access stamps),
// about 150 KB for a show of 300 references, and each flush writes a table
// file, syncs it and soon compacts it: with memtables of 128 KiB, Starts that
// follow each other flushed at nearly every Start, which cost a fifth of a
// Start's CPU time or more. 384 KiB flushes about every third Start and costs
// no more than the 512 KiB of old; 512 KiB would take the memtables of a
// busy service's shows longer to level off.
// The stores share no memtable budget: a shared budget fills up with what
// idle stores left unflushed, and from then on the store in use flushes at
// every write.
constexpr std::size_t k_write_buffer_size = 384 * 1024;
// The buffer of each file a store writes (its log, its manifest, the table
// files of flushes and compactions); RocksDB's default is up to 1 MiB each.
constexpr std::size_t k_file_write_buffer_size = 16 * 1024;
// One block cache for every store. It fills with the blocks that point reads
// meet, those of table files that flushes and compactions have since replaced
// included, so it is always full after a while: its size is the memory it
// costs, and it is kept small, since the blocks it saves reading lie in the
// page cache anyway. At 2 MiB it is full within minutes of a busy start.
constexpr std::size_t k_block_cache_size = 2 * 1024 * 1024;

// Made with the first store; each open store holds its own share of it, so
// it lasts as long as the last store.
const std::shared_ptr<rocksdb::Cache>& shared_block_cache() {
    static const std::shared_ptr<rocksdb::Cache> cache = rocksdb::NewLRUCache(k_block_cache_size);
    return cache;
}

DbError store_error(const rocksdb::Status& status) {
    const bool may_heal = status.IsIOError() || status.IsBusy() || status.IsTimedOut() ||
                          status.IsTryAgain();
    return DbError{DbError::RocksDB{status.ToString(), may_heal}};
}

DbError serialize_error(keeper_common::json::Error error) {
    return DbError{DbError::Serialize{std::move(error)}};
}

// A point read of one key: none when the key has no record.
template <class Record>
DbResult<std::optional<Record>> read_record(Store& db, const std::string& key) {
    std::string value;
    const auto status = db.get(key, value);
    if (status.IsNotFound()) return std::nullopt;
    if (!status.ok()) {
        log().error("Error reading from RocksDB.", kv("err", status.ToString()));
        return std::unexpected(store_error(status));
    }
    auto record = from_json<Record>(value);
    if (!record) return std::unexpected(serialize_error(std::move(record.error())));
    return std::optional<Record>(std::move(*record));
}

template <class Record>
DbResult<void> write_record(Store& db, const Record& record) {
    auto json = to_json(record);
    if (!json) return std::unexpected(serialize_error(std::move(json.error())));
    const auto status = db.put(record_key(record), *json);
    if (!status.ok()) return std::unexpected(store_error(status));
    return {};
}

template <class Record>
DbResult<void> append_put(WriteBatch& batch, const Record& record) {
    auto json = to_json(record);
    if (!json) return std::unexpected(serialize_error(std::move(json.error())));
    const auto status = batch.Put(record_key(record), *json);
    if (!status.ok()) return std::unexpected(store_error(status));
    return {};
}

template <class Record>
DbResult<std::vector<std::optional<Record>>> read_records(Store& db,
                                                          std::span<const std::string> keys) {
    std::vector<std::optional<Record>> records;
    records.reserve(keys.size());
    for (const auto& key : keys) {
        auto record = read_record<Record>(db, key);
        if (!record) return std::unexpected(std::move(record.error()));
        records.push_back(std::move(*record));
    }
    return records;
}

// The one loop of every full scan: all keys in byte order, UTF-8 first, then
// the type path, then the value, then `keep`.
template <class Record, class Keep>
DbResult<std::vector<Record>> scan(Store& db, Keep keep) {
    constexpr std::string_view type_path = k_type_path<Record>;
    std::vector<Record> records;
    const auto it = db.iterate();
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        const auto key = it->key().ToStringView();
        if (auto bad = utf8_error(key)) return std::unexpected(DbError{DbError::InvalidKey{*bad}});
        if (!key.starts_with(type_path)) continue;
        auto record = from_json<Record>(it->value().ToStringView());
        if (!record) return std::unexpected(serialize_error(std::move(record.error())));
        if (keep(*record)) records.push_back(std::move(*record));
    }
    if (!it->status().ok()) return std::unexpected(store_error(it->status()));
    return records;
}

constexpr auto keep_all = [](const auto&) { return true; };

}  // namespace

std::optional<Utf8Error> utf8_error(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto step = keeper_common::json::utf8_step(bytes, i);
        if (step.valid) {
            i += step.length;
            continue;
        }
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const bool may_begin = lead >= 0xC2 && lead <= 0xF4;
        if (may_begin && i + step.length >= bytes.size()) return Utf8Error{i, std::nullopt};
        return Utf8Error{i, static_cast<std::uint8_t>(step.length)};
    }
    return std::nullopt;
}

DbResult<std::unique_ptr<Store>> open_database(const fs::path& folder) {
    const fs::path path = monitor::drop_verbatim_prefix(folder);
    log().debug("Opening db at path.", kv("path", quoted_debug(path.string())));

    rocksdb::Options options;
    options.create_if_missing = true;
    options.info_log_level = rocksdb::InfoLogLevel::ERROR_LEVEL;
    options.compression = rocksdb::kNoCompression;
    options.info_log = std::make_shared<StoreLog>();
    // Every scan walks the whole store, deleted and overwritten entries
    // included, until a flush or a compaction drops them. A workspace's store
    // holds a few megabytes, so a small memtable flushes often, L0 files are
    // compacted from two on, and a file with many deletions is compacted at
    // once: what removals and touches leave behind does not pile up.
    options.write_buffer_size = k_write_buffer_size;
    options.writable_file_max_buffer_size = k_file_write_buffer_size;
    options.level0_file_num_compaction_trigger = 2;
    options.table_properties_collector_factories.push_back(
        rocksdb::NewCompactOnDeletionCollectorFactory(k_deletion_window, k_deletion_trigger));
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = shared_block_cache();
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));

    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        return std::unexpected(DbError{DbError::RocksDB{"IO error: While mkdir if missing: " +
                                                        path.string() + ": " + ec.message(),
                                                        true}});
    }
    rocksdb::DB* raw = nullptr;
    const auto status = rocksdb::DB::Open(options, path.string(), &raw);
    std::unique_ptr<rocksdb::DB> db(raw);
    if (!status.ok()) return std::unexpected(store_error(status));
    return std::make_unique<Store>(std::move(db));
}

rocksdb::Status Store::get(std::string_view key, std::string& value) {
    return db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
}

std::unique_ptr<rocksdb::Iterator> Store::iterate() {
    // Iterators serve the scans, which walk the whole store: the blocks they
    // pass would fill the cache with every record the store holds, and the
    // service's memory would grow with every reference stored. The cache is
    // kept for the records read one by one.
    rocksdb::ReadOptions options;
    options.fill_cache = false;
    return std::unique_ptr<rocksdb::Iterator>(db_->NewIterator(options));
}

std::optional<std::uint64_t> Store::property(const std::string& name) const {
    std::uint64_t value = 0;
    if (!db_->GetIntProperty(name, &value)) return std::nullopt;
    return value;
}

rocksdb::Status Store::put(std::string_view key, std::string_view value) {
    if (write_failure_) return *write_failure_;
    return written(db_->Put(rocksdb::WriteOptions(), rocksdb::Slice(key.data(), key.size()),
                            rocksdb::Slice(value.data(), value.size())));
}

rocksdb::Status Store::write(WriteBatch& batch) {
    if (write_failure_) return *write_failure_;
    return written(db_->Write(rocksdb::WriteOptions(), &batch));
}

rocksdb::Status Store::written(rocksdb::Status status) {
    if (!status.ok()) write_failure_ = status;
    return status;
}

DbResult<std::optional<Reference>> get_reference(Store& db, const Uuid& uuid) {
    return read_record<Reference>(db, reference_key(uuid));
}

DbResult<std::optional<Asset>> get_asset(Store& db, const Uuid& uuid) {
    return read_record<Asset>(db, asset_key(uuid));
}

DbResult<std::optional<Snapshot>> get_snapshot(Store& db, const SnapshotId& id) {
    auto snapshot = read_record<Snapshot>(db, snapshot_key(id));
    if (snapshot && *snapshot) touch_snapshot(db, **snapshot);
    return snapshot;
}

DbResult<void> put_asset(Store& db, const Asset& asset) { return write_record(db, asset); }
DbResult<void> put_snapshot(Store& db, const Snapshot& snapshot) {
    return write_record(db, snapshot);
}
DbResult<void> put_transformation(Store& db, const Transformation& transformation) {
    return write_record(db, transformation);
}
DbResult<void> put_reference(Store& db, const Reference& reference) {
    return write_record(db, reference);
}

DbResult<void> batch_put_asset(WriteBatch& batch, const Asset& asset) {
    return append_put(batch, asset);
}
DbResult<void> batch_put_snapshot(WriteBatch& batch, const Snapshot& snapshot) {
    return append_put(batch, snapshot);
}
DbResult<void> batch_put_transformation(WriteBatch& batch, const Transformation& transformation) {
    return append_put(batch, transformation);
}
DbResult<void> batch_put_reference(WriteBatch& batch, const Reference& reference) {
    return append_put(batch, reference);
}

void batch_delete(WriteBatch& batch, std::string_view key) {
    // A delete fails only for a key above the batch's size limit, which no
    // record key comes near.
    (void)batch.Delete(rocksdb::Slice(key.data(), key.size()));
}

DbResult<void> write_batch(Store& db, WriteBatch& batch) {
    const auto status = db.write(batch);
    if (!status.ok()) return std::unexpected(store_error(status));
    return {};
}

DbResult<std::vector<std::optional<Asset>>> get_assets_by_keys(Store& db,
                                                               std::span<const std::string> keys) {
    return read_records<Asset>(db, keys);
}
DbResult<std::vector<std::optional<Transformation>>> get_transformations_by_keys(
    Store& db, std::span<const std::string> keys) {
    return read_records<Transformation>(db, keys);
}
DbResult<std::vector<std::optional<Reference>>> get_references_by_keys(
    Store& db, std::span<const std::string> keys) {
    return read_records<Reference>(db, keys);
}

DbResult<std::vector<Asset>> scan_assets(Store& db) { return scan<Asset>(db, keep_all); }
DbResult<std::vector<Snapshot>> scan_snapshots(Store& db) { return scan<Snapshot>(db, keep_all); }
DbResult<std::vector<Reference>> scan_references(Store& db) {
    return scan<Reference>(db, keep_all);
}

DbResult<std::vector<Reference>> scan_references_of_assets(Store& db,
                                                           const std::set<Uuid>& assets) {
    return scan<Reference>(db, [&](const Reference& r) { return assets.contains(r.asset_uuid); });
}

DbResult<std::vector<Reference>> scan_references_of_snapshot(Store& db, const SnapshotId& id) {
    return scan<Reference>(db, [&](const Reference& r) {
        return r.asset_uuid == id.asset_uuid && r.transformation_uuid == id.transformation_uuid;
    });
}

DbResult<std::vector<Reference>> scan_references_of_snapshots(Store& db,
                                                              const std::set<SnapshotId>& ids) {
    return scan<Reference>(db, [&](const Reference& r) {
        return ids.contains(SnapshotId{r.asset_uuid, r.transformation_uuid});
    });
}

void touch_asset(Store& db, Asset& asset) {
    asset.date_last_accessed = unix_now();
    (void)put_asset(db, asset);
}

void touch_snapshot(Store& db, Snapshot& snapshot) {
    snapshot.date_last_accessed = unix_now();
    (void)put_snapshot(db, snapshot);
}

void touch_transformation(Store& db, Transformation& transformation) {
    transformation.date_last_accessed = unix_now();
    (void)put_transformation(db, transformation);
}

bool same_path(const fs::path& a, const fs::path& b) {
    return keeper_common::paths::same_path(a.native(), b.native(),
                                           keeper_common::paths::k_platform_style);
}

}  // namespace mediakeeper::db
