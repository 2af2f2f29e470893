// The gateway on a real store: opening, point reads, puts and batches, reads
// of many keys, the full scans with their key and value rules, touches, and
// the path and key-text rules.

#include <gtest/gtest.h>

#include <functional>

#include "mediakeeper/db/gateway.hpp"
#include "support.hpp"

namespace {

using namespace db_test;
using db::DbError;
using db::DbResult;

// Waits until the store has no flush or compaction running or due; false at
// the deadline.
bool settled(const db::Store& store) {
    // Polls until all four properties read 0. A property the store can't report gives nullopt,
    // which also differs from 0, so the wait goes on until the 60-second deadline.
    return testutil::wait_until(
        [&] {
            for (const char* name :
                 {"rocksdb.mem-table-flush-pending", "rocksdb.num-running-flushes",
                  "rocksdb.compaction-pending", "rocksdb.num-running-compactions"}) {
                if (store.property(name) != std::optional<std::uint64_t>(0)) return false;
            }
            return true;
        },
        std::chrono::seconds(60));
}

TEST(OpenDatabase, CreatesMissingFoldersAndFindsTheRecordsAgain) {
    testutil::ScratchDir dir;
    const auto folder = dir.path() / "a" / "b" / "Database";
    {
        // The store closes when `opened` leaves the brace's scope, so the reopen below does not
        // find it still in use.
        auto opened = db::open_database(folder);
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        ASSERT_TRUE(db::put_asset(**opened, asset(id(1), "/show/a.mp4")).has_value());
    }
    // The folder and both of its missing parents now exist.
    EXPECT_TRUE(fs::is_directory(folder));
    auto reopened = db::open_database(folder);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
    auto found = db::get_asset(**reopened, id(1));
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->url, fs::path("/show/a.mp4"));
}

TEST(OpenDatabase, FailsWithTheStoreErrorWhenTheStoreIsInUse) {
    testutil::ScratchDir dir;
    auto first = db::open_database(dir.path() / "Database");
    ASSERT_TRUE(first.has_value());
    // A second open of the same folder while the first is still held fails. The error is of the
    // RocksDB kind and is wrapped in the "Database error Error { message: ..." text.
    auto second = db::open_database(dir.path() / "Database");
    ASSERT_FALSE(second.has_value());
    ASSERT_TRUE(std::holds_alternative<DbError::RocksDB>(second.error().kind));
    EXPECT_TRUE(second.error().display().starts_with("Database error Error { message: \""))
        << second.error().display();
}

TEST(OpenDatabase, FailsWhenTheFolderCannotBeMade) {
    testutil::ScratchDir dir;
    // A plain file takes the place of a parent folder, so the folders under it can't be created.
    // That failure is also reported as the RocksDB kind.
    std::ofstream(dir.path() / "file") << "x";
    auto opened = db::open_database(dir.path() / "file" / "Database");
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(std::holds_alternative<DbError::RocksDB>(opened.error().kind));
}

TEST(OpenDatabase, LogsThePathItOpens) {
    testutil::ScratchDir dir;
    // The folder name holds a double quote, to show how the logged path is quoted.
    const auto folder = dir.path() / "Data\"base";
    LogSince since;
    ASSERT_TRUE(db::open_database(folder).has_value());
    // Built by appending: GCC 12 at -O3 warns falsely on a literal + string&&.
    std::string quoted = "\"";
    // Expected log text: the whole path in double quotes, with the inner quote escaped as \", e.g.
    // …/Data"base logs as "…/Data\"base".
    quoted += (dir.path() / "Data\\\"base").string();
    quoted += '"';
    EXPECT_NE(since.lines().find("DEBUG mediakeeper::db::gateway: Opening db at path. path=" + quoted),
              std::string::npos)
        << since.lines();
}

TEST(OpenDatabase, KeepsNoLogFileInTheStoresFolder) {
    // On a full disk such a file fails like the store itself; RocksDB's own
    // error lines go to the service's log instead.
    testutil::ScratchDir dir;
    const auto folder = dir.path() / "Database";
    {
        auto opened = db::open_database(folder);
        ASSERT_TRUE(opened.has_value());
        // One write makes the store create its files before the folder is listed.
        ASSERT_TRUE((*opened)->put("key", "value").ok());
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        // No file in the folder may be named LOG or start with LOG.
        EXPECT_FALSE(entry.path().filename().string().starts_with("LOG")) << entry.path();
    }
}

TEST(OpenDatabase, AllStoresShareOneBlockCacheAndKeepSmallMemtables) {
    // Each workspace keeps its store open while the service runs: their
    // memory must be one bounded cache, not a cache per store, with little
    // unflushed in each, and what the scans walk past is not kept.
    constexpr std::size_t k_records = 300;
    // 300 values of 1000 bytes each, so k_bytes is 300000.
    constexpr std::uint64_t k_bytes = k_records * 1000;
    const std::string value(1000, 'v');
    const auto fill = [&](db::Store& store, const std::string& prefix) {
        for (std::size_t i = 0; i < k_records; ++i)
            ASSERT_TRUE(store.put(prefix + std::to_string(i), value).ok());
    };
    const auto property = [](const db::Store& store, const std::string& name) {
        const auto value = store.property(name);
        EXPECT_TRUE(value.has_value()) << name;
        return value.value_or(0);
    };

    testutil::ScratchDir dir;
    {
        auto first = db::open_database(dir.path() / "A");
        ASSERT_TRUE(first.has_value());
        // Writes the keys "old:0" to "old:299". The store closes at the brace.
        fill(**first, "old:");
    }
    // Opened again, the records written before lie in a table file.
    auto a = db::open_database(dir.path() / "A");
    ASSERT_TRUE(a.has_value());
    auto b = db::open_database(dir.path() / "B");
    ASSERT_TRUE(b.has_value());

    // A scan of the whole store leaves the cache as it was: the cache would
    // otherwise come to hold every record of every store.
    const auto before_scan = property(**a, "rocksdb.block-cache-usage");
    const auto it = (*a)->iterate();
    std::uint64_t read = 0;
    // Sums the size of each value walked past. The total must be exactly 300000, so every record
    // was visited.
    for (it->SeekToFirst(); it->Valid(); it->Next()) read += it->value().size();
    ASSERT_TRUE(it->status().ok());
    ASSERT_EQ(read, k_bytes);
    EXPECT_EQ(property(**a, "rocksdb.block-cache-usage"), before_scan);

    // The blocks that reads of A's records one by one read are in the cache
    // that B reports.
    std::string got;
    for (std::size_t i = 0; i < k_records; ++i)
        ASSERT_TRUE((*a)->get("old:" + std::to_string(i), got).ok());
    const auto usage_a = property(**a, "rocksdb.block-cache-usage");
    const auto usage_b = property(**b, "rocksdb.block-cache-usage");
    // Each of the 300 point reads needed a block, so A's usage is at least the 300000 bytes of
    // values.
    EXPECT_GE(usage_a, k_bytes);
    // B has read nothing, yet it reports the same usage as A, because both stores report one
    // shared cache.
    EXPECT_EQ(usage_b, usage_a);

    // What A keeps unflushed is a small part of what was written to it: about
    // a memtable, well under a megabyte, however much that is.
    constexpr std::size_t k_more = 3000;
    // 3000 more records of 1000 bytes, about 3 MB in all, and several times the 1 MiB bound below.
    for (std::size_t i = 0; i < k_more; ++i)
        ASSERT_TRUE((*a)->put("new:" + std::to_string(i), value).ok());
    // Waits until no flush or compaction is running or due, so the memtable size is read at rest.
    ASSERT_TRUE(settled(**a));
    EXPECT_LT(property(**a, "rocksdb.cur-size-all-mem-tables"), 1024U * 1024U);
}

TEST(OpenDatabase, StoresHeldOpenWithUnflushedWritesLeaveTheWritesOfOthersInMemory) {
    // The service keeps the store of every show it has opened, and most of
    // them sit idle with what they last wrote still in memory. However many
    // there are, another store's small writes stay in its memtable: flushed
    // one by one, each would make a table file and soon a compaction.
    constexpr int k_idle_stores = 20;
    // 480 KiB is 491520 bytes. The loop below puts 1000 bytes while `written` goes 0, 1000, …
    // 491000, which is 492 puts, so each idle store holds 492000 bytes.
    constexpr std::size_t k_idle_bytes = 480 * 1024;
    const std::string value(1000, 'v');
    testutil::ScratchDir dir;
    std::vector<std::unique_ptr<db::Store>> idle;
    for (int s = 0; s < k_idle_stores; ++s) {
        auto store = db::open_database(dir.path() / ("idle-" + std::to_string(s)));
        ASSERT_TRUE(store.has_value());
        for (std::size_t written = 0; written < k_idle_bytes; written += value.size())
            ASSERT_TRUE((*store)->put("record:" + std::to_string(written), value).ok());
        idle.push_back(std::move(*store));
    }
    auto busy = db::open_database(dir.path() / "busy");
    ASSERT_TRUE(busy.has_value());
    // 50 writes of one byte each, far less than a memtable.
    for (int n = 0; n < 50; ++n)
        ASSERT_TRUE((*busy)->put("small:" + std::to_string(n), "v").ok());
    // Flushes and compactions run in the background.
    ASSERT_TRUE(settled(**busy));
    // A total table-file size of 0 means nothing of the busy store was flushed to disk.
    EXPECT_EQ((*busy)->property("rocksdb.total-sst-files-size"), std::optional<std::uint64_t>(0));
}

using GatewayTest = StoreTest;

// A read of an absent key succeeds with an empty optional, for each of the three record types. It
// logs nothing under the gateway's name.
TEST_F(GatewayTest, PointReadsOfMissingRecordsAreNone) {
    LogSince since;
    auto a = db::get_asset(store(), id(1));
    auto r = db::get_reference(store(), id(1));
    // A snapshot key is the pair of an asset uuid and a transformation uuid, here nil.
    auto s = db::get_snapshot(store(), {id(1), Uuid::nil()});
    ASSERT_TRUE(a && r && s);
    EXPECT_FALSE(a->has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(s->has_value());
    EXPECT_EQ(since.lines().find("mediakeeper::db::gateway"), std::string::npos);
}

// A found snapshot is touched as it is read. Its access date moves to the current second, its
// modified date stays 1, and the stored copy equals the one returned, so the touch was written.
TEST_F(GatewayTest, GetSnapshotTouchesWhatItFinds) {
    put(snapshot(id(1)));
    const auto before = now();
    auto found = db::get_snapshot(store(), {id(1), Uuid::nil()});
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_GE((*found)->date_last_accessed, before);
    EXPECT_EQ((*found)->date_modified, 1u);
    EXPECT_EQ(stored<db::Snapshot>(db::snapshot_key({id(1), Uuid::nil()})), **found);
}

// The keys hold a missing one (id(5)) and a duplicate (id(2)). The result has one slot per key, in
// the order given, with an empty slot for the missing key and the same record twice for the
// duplicate.
TEST_F(GatewayTest, ReadsOfManyKeysKeepTheOrderOfTheKeys) {
    put(db::Reference{id(1), id(9), Uuid::nil()});
    put(db::Reference{id(2), id(9), id(7)});
    const std::vector<Uuid> uuids = {id(2), id(5), id(1), id(2)};
    auto found = db::get_references_by_keys(store(), db::reference_keys(uuids));
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 4u);
    EXPECT_EQ((*found)[0]->key, id(2));
    EXPECT_FALSE((*found)[1].has_value());
    EXPECT_EQ((*found)[2]->key, id(1));
    EXPECT_EQ((*found)[3]->key, id(2));
}

TEST_F(GatewayTest, AnAssetWhosePathIsNotUtf8IsNeitherPutNorBatched) {
    // Byte 0xFF can't stand in UTF-8, so this path can't be serialized.
    const auto bad = asset(id(1), fs::path("/show/\xFF.mp4"));
    auto direct = db::put_asset(store(), bad);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().display(),
              "Serialization error path contains invalid UTF-8 characters");

    // The batch already holds one reference put. The failing batch_put_asset must add nothing to
    // it, so its count stays 1.
    db::WriteBatch batch;
    ASSERT_TRUE(db::batch_put_reference(batch, {id(2), id(1), Uuid::nil()}).has_value());
    auto batched = db::batch_put_asset(batch, bad);
    ASSERT_FALSE(batched.has_value());
    EXPECT_TRUE(std::holds_alternative<DbError::Serialize>(batched.error().kind));
    EXPECT_EQ(batch.Count(), 1u);
    // The batch is never written and the direct put failed, so the store stays empty.
    EXPECT_TRUE(contents().empty());
}

// A batch that mixes a put, a delete of a stored key and a delete of an absent key (id(3)) writes
// without error.
TEST_F(GatewayTest, ABatchTakesEffectWhole) {
    put(db::Reference{id(1), id(9), Uuid::nil()});
    db::WriteBatch batch;
    ASSERT_TRUE(db::batch_put_asset(batch, asset(id(9), "/a")).has_value());
    db::batch_delete(batch, db::reference_key(id(1)));
    db::batch_delete(batch, db::reference_key(id(3)));
    // Before write_batch the store still holds only the reference, so a batch changes nothing
    // until it is written.
    EXPECT_TRUE(contents().size() == 1u);
    ASSERT_TRUE(db::write_batch(store(), batch).has_value());
    const auto all = contents();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first, db::asset_key(id(9)));
}

TEST_F(GatewayTest, ScansReturnTheirTypeInKeyOrderAndApplyTheirFilters) {
    // Records are put out of key order, and the scans must return them sorted.
    put(asset(id(3), "/c"));
    put(asset(id(1), "/a"));
    put(asset(id(2), "/b"));
    put(snapshot(id(2), id(8)));
    put(snapshot(id(1)));
    put(db::Reference{id(5), id(1), Uuid::nil()});
    put(db::Reference{id(4), id(2), id(8)});
    put(db::Reference{id(6), id(2), Uuid::nil()});
    put(transformation(id(8)));

    // Assets, references and transformations are listed by `key`. Snapshots have no `key` member,
    // so they are listed by asset_uuid.
    auto keys = [](const auto& records) {
        std::vector<Uuid> out;
        for (const auto& r : records) {
            if constexpr (requires { r.key; }) out.push_back(r.key);
            else out.push_back(r.asset_uuid);
        }
        return out;
    };
    auto assets = db::scan_assets(store());
    ASSERT_TRUE(assets.has_value());
    EXPECT_EQ(keys(*assets), (std::vector<Uuid>{id(1), id(2), id(3)}));
    auto snapshots = db::scan_snapshots(store());
    ASSERT_TRUE(snapshots.has_value());
    // Two snapshots, of asset 1 and asset 2, come back in that order whatever their
    // transformation.
    EXPECT_EQ(keys(*snapshots), (std::vector<Uuid>{id(1), id(2)}));
    auto references = db::scan_references(store());
    ASSERT_TRUE(references.has_value());
    // Only the three references, in key order, with no asset, snapshot or transformation mixed in.
    EXPECT_EQ(keys(*references), (std::vector<Uuid>{id(4), id(5), id(6)}));

    // References 4 and 6 point at asset 2, whatever their transformation.
    auto of_asset = db::scan_references_of_assets(store(), {id(2)});
    ASSERT_TRUE(of_asset.has_value());
    EXPECT_EQ(keys(*of_asset), (std::vector<Uuid>{id(4), id(6)}));
    // Only reference 6 has asset 2 with a nil transformation. Reference 4 has transformation 8, so
    // it is left out.
    auto of_snapshot = db::scan_references_of_snapshot(store(), {id(2), Uuid::nil()});
    ASSERT_TRUE(of_snapshot.has_value());
    EXPECT_EQ(keys(*of_snapshot), (std::vector<Uuid>{id(6)}));
    // Reference 4 matches (2, 8) and reference 5 matches (1, nil), and together they make the
    // result.
    auto of_snapshots =
        db::scan_references_of_snapshots(store(), {{id(2), id(8)}, {id(1), Uuid::nil()}});
    ASSERT_TRUE(of_snapshots.has_value());
    EXPECT_EQ(keys(*of_snapshots), (std::vector<Uuid>{id(4), id(5)}));
}

// Each scan, with the error it ended with (or none).
struct ScanCase {
    // Label used in the trace when this scan fails.
    const char* name;
    std::function<std::optional<DbError>(db::Store&)> run;
};

// Reduces any scan's result to its error, or nullopt on success, so scans of different record
// types fit one ScanCase signature.
template <class T>
std::optional<DbError> error_of(const DbResult<T>& result) {
    if (result) return std::nullopt;
    return result.error();
}

// Six scans: one per record type, and the three reference filters. Their fixed arguments name
// asset id(1), which the tests below store.
std::vector<ScanCase> all_scans() {
    return {
        {"assets", [](db::Store& s) { return error_of(db::scan_assets(s)); }},
        {"snapshots", [](db::Store& s) { return error_of(db::scan_snapshots(s)); }},
        {"references", [](db::Store& s) { return error_of(db::scan_references(s)); }},
        {"references of assets",
         [](db::Store& s) { return error_of(db::scan_references_of_assets(s, {id(1)})); }},
        {"references of snapshot",
         [](db::Store& s) {
             return error_of(db::scan_references_of_snapshot(s, {id(1), Uuid::nil()}));
         }},
        {"references of snapshots",
         [](db::Store& s) {
             return error_of(db::scan_references_of_snapshots(s, {{id(1), Uuid::nil()}}));
         }},
    };
}

TEST_F(GatewayTest, AKeyThatIsNotUtf8FailsEveryScan) {
    put(asset(id(1), "/a"));
    put(db::Reference{id(2), id(1), Uuid::nil()});
    // A raw key that is not UTF-8 is stored next to valid records.
    put_raw("\xFF", "{}");
    for (const auto& scan : all_scans()) {
        SCOPED_TRACE(scan.name);
        const auto error = scan.run(store());
        // Each of the six scans fails on that key, including those of other types, with the error
        // of an invalid byte at index 0.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->display(),
                  "Can't deserealize key invalid utf-8 sequence of 1 bytes from index 0");
    }
    // Point reads and reads of a key list still find the valid records despite that key.
    auto point = db::get_asset(store(), id(1));
    ASSERT_TRUE(point.has_value() && point->has_value());
    auto many = db::get_references_by_keys(store(), db::reference_keys(std::vector{id(2)}));
    ASSERT_TRUE(many.has_value());
    EXPECT_TRUE((*many)[0].has_value());
}

TEST_F(GatewayTest, ADamagedValueFailsOnlyTheScansOfItsType) {
    put(asset(id(1), "/a"));
    put(snapshot(id(1)));
    put(db::Reference{id(2), id(1), Uuid::nil()});
    // A cut-off JSON value is stored under a valid asset key.
    put_raw(db::asset_key(id(3)), "{\"key\":");
    for (const auto& scan : all_scans()) {
        SCOPED_TRACE(scan.name);
        const auto error = scan.run(store());
        if (std::string(scan.name) == "assets") {
            ASSERT_TRUE(error.has_value());
            EXPECT_TRUE(std::holds_alternative<DbError::Serialize>(error->kind));
            EXPECT_TRUE(error->display().starts_with("Serialization error ")) << error->display();
        } else {
            // Gtest evaluates the streamed message only when the check fails, which is exactly
            // when `error` holds a value.
            EXPECT_FALSE(error.has_value()) << error->display();
        }
    }
    // A point read of the damaged record fails with Serialize; it does not read as absent.
    auto point = db::get_asset(store(), id(3));
    ASSERT_FALSE(point.has_value());
    EXPECT_TRUE(std::holds_alternative<DbError::Serialize>(point.error().kind));
}

TEST_F(GatewayTest, TouchesWriteTheNewTimeAtOnce) {
    auto a = asset(id(1), "/a");
    auto s = snapshot(id(1));
    auto t = transformation(id(2));
    put(a);
    put(s);
    put(t);
    const auto before = now();
    // Each touch sets the access date in the caller's record and writes that record at once.
    db::touch_asset(store(), a);
    db::touch_snapshot(store(), s);
    db::touch_transformation(store(), t);
    EXPECT_GE(a.date_last_accessed, before);
    EXPECT_GE(s.date_last_accessed, before);
    EXPECT_GE(t.date_last_accessed, before);
    // The stored copies equal the touched records, so the new access dates reached the store.
    EXPECT_EQ(stored<db::Asset>(db::asset_key(id(1))), a);
    EXPECT_EQ(stored<db::Snapshot>(db::record_key(s)), s);
    EXPECT_EQ(stored<db::Transformation>(db::transformation_key(id(2))), t);
}

TEST(Gateway, ATouchThatCannotWriteKeepsTheNewTime) {
    // This path is not UTF-8, so the touch's write fails.
    auto a = asset(id(1), fs::path("/\xFF"));
    testutil::ScratchDir dir;
    auto opened = db::open_database(dir.path());
    ASSERT_TRUE(opened.has_value());
    const auto before = now();
    // The failure is not reported to the caller, yet the record keeps its new access date.
    db::touch_asset(**opened, a);
    EXPECT_GE(a.date_last_accessed, before);
}

// One pair of paths and whether they count as the same.
struct SamePathCase {
    const char* a;
    const char* b;
    bool same;
};

TEST(SamePath, ComparesComponentByComponent) {
    // Paths are the same when their components match. Repeated and trailing separators and an
    // inner "." drop out, but ".." is not resolved. Case, a leading "/" and a leading "." all
    // count, so "./a.mp4" differs from "a.mp4" but matches ".//a.mp4". An empty path matches only
    // another empty one.
    const SamePathCase cases[] = {
        {"/show/a.mp4", "/show//a.mp4/", true},
        {"/show/./a.mp4", "/show/a.mp4", true},
        {"//show/a.mp4", "/show/a.mp4", true},
        {"/show/../show/a.mp4", "/show/a.mp4", false},
        {"/Show/a.mp4", "/show/a.mp4", false},
        {"/show/a.mp4", "show/a.mp4", false},
        {"./a.mp4", "a.mp4", false},
        {"./a.mp4", ".//a.mp4", true},
        {"a/./b", "a/b", true},
        // A backslash is a character of a name: two different files.
        {"/x/a\\b.mov", "/x/a/b.mov", false},
        {"/x/a\\b.mov", "/x/a\\b.mov", true},
        {"/x/a.mov\\", "/x/a.mov", false},
        // A drive letter is part of a name too.
        {"C:/show/a.mp4", R"(C:\show\a.mp4)", false},
        {"c:/show/a.mp4", "C:/show/a.mp4", false},
        {"", "", true},
        {"/", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(db::same_path(c.a, c.b), c.same);
        // Each pair is checked in both orders, so the comparison must be symmetric.
        EXPECT_EQ(db::same_path(c.b, c.a), c.same);
    }
}

// Input bytes and the expected result: nullopt for valid UTF-8, otherwise where the valid text
// ends and the length of the bad sequence.
struct Utf8Case {
    const char* name;
    std::string bytes;
    std::optional<db::Utf8Error> error;
};

TEST(KeyText, Utf8ErrorsNameTheirPlace) {
    // The length is nullopt only when the bytes end inside a sequence that could still be valid.
    // Examples: in "a\xE2\x82\x28" one byte is valid and the two bytes E2 82 are bad, because 0x28
    // can't continue them. A lone C0 at the end has length 1, since C0 never begins a sequence. In
    // the surrogate case, A0 may not follow ED, so the length is 1.
    const Utf8Case cases[] = {
        {"ascii", "mediakeeper::db::models::asset::Asset:x", std::nullopt},
        {"two-byte character", "ab\xC3\xA9", std::nullopt},
        {"lone 0xFF", "\xFF", db::Utf8Error{0, 1}},
        {"stray continuation", "ab\x80", db::Utf8Error{2, 1}},
        {"bad second byte", "a\xE2\x28\xA1", db::Utf8Error{1, 1}},
        {"bad third byte", "a\xE2\x82\x28", db::Utf8Error{1, 2}},
        {"bad fourth byte", "\xF0\x9F\x98\x28", db::Utf8Error{0, 3}},
        {"surrogate", "\xED\xA0\x80", db::Utf8Error{0, 1}},
        {"cut short", "abc\xE2\x82", db::Utf8Error{3, std::nullopt}},
        {"cut after lead", "\xF0", db::Utf8Error{0, std::nullopt}},
        {"invalid lead at end", "a\xC0", db::Utf8Error{1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(db::utf8_error(c.bytes), c.error);
    }
    // An incomplete error displays with no length, only its starting index.
    EXPECT_EQ(db::Utf8Error(3, std::nullopt).display(),
              "incomplete utf-8 byte sequence from index 3");
}

}  // namespace
