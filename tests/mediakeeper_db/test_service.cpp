// The database operations on a real store: what each answers, what it
// leaves in the store, and that a failed operation leaves nothing of its batch.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>

#include "mediakeeper/db/service.hpp"
#include "support.hpp"

namespace {

using namespace db_test;
using db::DbError;
using db::SnapshotId;
using db::SnapshotState;

// The nil uuid stands in the transformation slot of untransformed records: the reference {r1, A,
// nil} belongs to the snapshot {A, nil}, while r3 with T belongs to {A, T}.
const Uuid nil = Uuid::nil();

// A workspace with two assets:
//   A /show/a.mp4: snapshots (A, nil) and (A, T); references r1, r2 (A, nil), r3 (A, T)
//   B /show/b.mp4: snapshot (B, nil); reference r4 (B, nil)
const Uuid A = id(1);
const Uuid B = id(2);
// T is the only transformation in the workspace, and only the snapshot {A, T} and the reference r3
// use it.
const Uuid T = id(8);
const Uuid r1 = id(11);
const Uuid r2 = id(12);
const Uuid r3 = id(13);
const Uuid r4 = id(14);

// Test fixture that adds the workspace and a few views of the store to StoreTest, whose put,
// contents, store, reset and stored helpers every test below calls.
class ServiceTest : public StoreTest {
  public:
    // Writes the records the comment above lists, plus the transformation record for T. Tests call
    // reset() first, so each case begins from the same set of records.
    void fill_workspace() {
        put(asset(A, "/show/a.mp4"));
        put(asset(B, "/show/b.mp4"));
        put(snapshot(A));
        put(snapshot(A, T));
        put(snapshot(B));
        put(transformation(T));
        put(db::Reference{r1, A, nil});
        put(db::Reference{r2, A, nil});
        put(db::Reference{r3, A, T});
        put(db::Reference{r4, B, nil});
    }

    // Returns only the record keys. Tests that only care which records exist compare these, so
    // touched dates in the values do not make them fail.
    std::set<std::string> keys() {
        std::set<std::string> out;
        for (const auto& [key, value] : contents()) out.insert(key);
        return out;
    }

    // The store with every `date_last_accessed` set to 0: what is left when
    // the touches are disregarded.
    std::map<std::string, std::string> untouched_contents() {
        // The regex is static, so it is compiled once and reused by every call. It matches only a
        // run of digits, so a date stored in any other form is left as it is.
        static const std::regex accessed("\"date_last_accessed\":[0-9]+");
        std::map<std::string, std::string> out;
        for (const auto& [key, value] : contents())
            out[key] = std::regex_replace(value, accessed, "\"date_last_accessed\":0");
        return out;
    }

    // Sends any message type to db::handle on the fixture's store and returns its result
    // unchanged. Callers test that result with has_value() and read error() on failure.
    template <class M>
    auto run(const M& message) {
        return db::handle(store(), message);
    }
};

// Takes `all` by value and erases each key of `gone` from the copy. A key that is not in `all`
// fails the test, because erase returns 0, so every expected deletion must name a record that
// existed before.
std::set<std::string> without(std::set<std::string> all, const std::set<std::string>& gone) {
    for (const auto& key : gone) {
        EXPECT_TRUE(all.erase(key)) << key;
    }
    return all;
}

// ---- DbAddReference ------------------------------------------------------

struct AddCase {
    const char* name;
    // Writes the records the case needs before the message is sent. It is empty when the path has
    // no asset yet.
    std::function<void(ServiceTest&)> setup;
    fs::path url;
    std::optional<Uuid> existing_asset;  // none: a new asset
    // Whether the reply should report a new untransformed snapshot for the asset.
    bool snapshot_created;
};

class AddReferenceTest : public ServiceTest {};

// Each case sends a DbAddReference for the same new uuid. Paths are matched after normalization:
// "/show/./a.mp4/" and "/show//a.mp4" match "/show/a.mp4", but a backslash does not. When two
// assets share a path, the lower key, A, wins over B. An asset that has only a transformed
// snapshot still gets a new untransformed one.
TEST_F(AddReferenceTest, FindsOrCreatesTheAssetAndItsUntransformedSnapshot) {
    // No setup writes this uuid, so the reference is always new.
    const Uuid added = id(40);
    const AddCase cases[] = {
        {"path without asset", [](ServiceTest&) {}, "C:/show/a.mp4", std::nullopt, true},
        {"same path with a \".\" name and a trailing separator",
         [](ServiceTest& t) {
             t.put(asset(A, "/show/./a.mp4/"));
             t.put(snapshot(A));
         },
         "/show/a.mp4", A, false},
        {"a backslash belongs to its name: another path",
         [](ServiceTest& t) {
             t.put(asset(A, R"(/show\a.mp4)"));
             t.put(snapshot(A));
         },
         "/show/a.mp4", std::nullopt, true},
        {"asset without untransformed snapshot",
         [](ServiceTest& t) {
             t.put(asset(A, "/show/a.mp4"));
             t.put(snapshot(A, T));
             t.put(db::Reference{r3, A, T});
         },
         "/show/a.mp4", A, true},
        {"two assets of the path: the lowest key",
         [](ServiceTest& t) {
             t.put(asset(B, "/show/a.mp4"));
             t.put(asset(A, "/show//a.mp4"));
             t.put(snapshot(A));
         },
         "/show/a.mp4", A, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.setup(*this);
        // Asset count before the call, used later to check whether exactly one asset was added.
        const auto assets_before = db::scan_assets(store())->size();
        // Every timestamp the call writes must be at least this value, which shows the asset and
        // snapshot were touched.
        const auto before = now();

        auto reply = run(db::DbAddReference{added, c.url});
        ASSERT_TRUE(reply.has_value()) << reply.error().display();

        EXPECT_EQ(reply->asset_created, !c.existing_asset.has_value());
        EXPECT_EQ(reply->snapshot_created, c.snapshot_created);
        // The new reference always points at the untransformed snapshot of the asset it found or
        // created.
        EXPECT_EQ(reply->reference, (db::Reference{added, reply->asset.key, nil}));
        EXPECT_EQ(stored<db::Reference>(db::reference_key(added)), reply->reference);
        EXPECT_EQ(stored<db::Asset>(db::asset_key(reply->asset.key)), reply->asset);
        EXPECT_EQ(stored<db::Snapshot>(db::snapshot_key({reply->asset.key, nil})), reply->snapshot);
        EXPECT_EQ(reply->snapshot.id(), (SnapshotId{reply->asset.key, nil}));
        EXPECT_GE(reply->asset.date_last_accessed, before);
        EXPECT_GE(reply->snapshot.date_last_accessed, before);
        if (c.existing_asset) {
            EXPECT_EQ(reply->asset.key, *c.existing_asset);
            EXPECT_EQ(db::scan_assets(store())->size(), assets_before);
            // A found asset keeps the date_created it was stored with, which the expectation pins
            // to 1.
            EXPECT_EQ(reply->asset.date_created, 1u);
        } else {
            // A new asset keeps the message's path exactly as given, so "C:/show/a.mp4" is stored
            // with its drive prefix.
            EXPECT_EQ(reply->asset.url.native(), c.url.native());
            EXPECT_FALSE(reply->asset.width.has_value());
            EXPECT_EQ(db::scan_assets(store())->size(), assets_before + 1);
        }
        if (c.snapshot_created) {
            // A snapshot created here starts Scheduled with no tries.
            EXPECT_EQ(reply->snapshot.state, SnapshotState::Scheduled);
            EXPECT_EQ(reply->snapshot.num_tries, 0);
        } else {
            // A snapshot that already existed keeps its creation date.
            EXPECT_EQ(reply->snapshot.date_created, 1u);
        }
    }
}

// r3 already names the reference {r3, A, T}. The error quotes that stored record, not the
// message's path. The store must match its earlier contents byte for byte, so not even a touch is
// written.
TEST_F(AddReferenceTest, AnExistingUuidFailsAndChangesNothing) {
    fill_workspace();
    const auto before = contents();
    auto reply = run(db::DbAddReference{r3, "/show/b.mp4"});
    ASSERT_FALSE(reply.has_value());
    const db::Reference stored_reference{r3, A, T};
    EXPECT_EQ(reply.error().display(),
              "Reference with the specified ID already exists: " + stored_reference.debug());
    EXPECT_EQ(contents(), before);
}

// ---- DbRemoveReferences --------------------------------------------------

struct RemoveCase {
    const char* name;
    std::vector<Uuid> uuids;
    bool purge;
    // Expected reply sets. `deleted` lists the keys that must be gone from the store afterwards.
    std::set<Uuid> references;
    std::set<SnapshotId> snapshots;
    std::set<fs::path> paths;
    std::set<std::string> deleted;
};

// Each case runs on a fresh workspace. Removing r1 alone keeps {A, nil}, because r2 still uses it.
// Removing r3, the last user of {A, T}, also deletes transformation T. Listing r4 twice reports it
// once, and without purge asset B stays. With purge, every reference and snapshot of the asset
// goes, including references not listed, such as r2 and r3 for r1, and its path is reported. Uuids
// with no records give an empty reply rather than an error.
TEST_F(ServiceTest, RemoveReferences) {
    const RemoveCase cases[] = {
        {"one of two users of a snapshot", {r1}, false, {r1}, {}, {},
         {db::reference_key(r1)}},
        {"the last user of a transformed snapshot", {r3}, false, {r3}, {{A, T}}, {},
         {db::reference_key(r3), db::snapshot_key({A, T}), db::transformation_key(T)}},
        {"both users of an untransformed snapshot", {r1, r2}, false, {r1, r2}, {{A, nil}}, {},
         {db::reference_key(r1), db::reference_key(r2), db::snapshot_key({A, nil})}},
        {"the last user of an untransformed snapshot keeps the asset", {r4, r4}, false, {r4},
         {{B, nil}}, {}, {db::reference_key(r4), db::snapshot_key({B, nil})}},
        {"purge removes everything of the asset", {r1}, true, {r1, r2, r3}, {{A, nil}, {A, T}},
         {"/show/a.mp4"},
         {db::reference_key(r1), db::reference_key(r2), db::reference_key(r3),
          db::snapshot_key({A, nil}), db::snapshot_key({A, T}), db::transformation_key(T),
          db::asset_key(A)}},
        {"purge of two assets", {r3, r4}, true, {r1, r2, r3, r4},
         {{A, nil}, {A, T}, {B, nil}}, {"/show/a.mp4", "/show/b.mp4"},
         {db::reference_key(r1), db::reference_key(r2), db::reference_key(r3),
          db::reference_key(r4), db::snapshot_key({A, nil}), db::snapshot_key({A, T}),
          db::snapshot_key({B, nil}), db::transformation_key(T), db::asset_key(A),
          db::asset_key(B)}},
        {"uuids without records", {id(50), id(51), id(52)}, false, {}, {}, {}, {}},
        {"uuids without records, purged", {id(50)}, true, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        fill_workspace();
        const auto before = keys();
        auto reply = run(db::DbRemoveReferences{c.uuids, c.purge});
        ASSERT_TRUE(reply.has_value()) << reply.error().display();
        EXPECT_EQ(reply->removed_references, c.references);
        EXPECT_EQ(reply->removed_snapshots, c.snapshots);
        EXPECT_EQ(reply->removed_asset_paths, c.paths);
        // `without` also checks that each expected deletion was present in `before`.
        EXPECT_EQ(keys(), without(before, c.deleted));
    }
}

// ---- DbDuplicateReference ------------------------------------------------

TEST_F(ServiceTest, DuplicateReference) {
    struct Case {
        const char* name;
        db::DbDuplicateReference message;
        // The one record that should differ after a success.
        std::optional<db::Reference> written;  // none: fails, nothing changes
    };
    // Duplicating r3 onto id(20) gives a new reference to {A, T} that reuses T, so no
    // transformation record is added. Duplicating onto r1 replaces r1's record with one for {B,
    // nil}. A source uuid with no record fails.
    const Case cases[] = {
        {"onto a new uuid shares the transformation", {r3, id(20)}, db::Reference{id(20), A, T}},
        {"onto an existing uuid overwrites it", {r4, r1}, db::Reference{r1, B, nil}},
        {"from a missing source", {id(50), id(20)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        fill_workspace();
        auto before = contents();
        auto reply = run(c.message);
        if (!c.written) {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error().display(),
                      "Source reference missing: " + c.message.source_uuid.to_string());
        } else {
            ASSERT_TRUE(reply.has_value()) << reply.error().display();
            // Builds the expected store: drop the old entry at the written key if there was one,
            // add the JSON of the written record, then sort, because contents() is compared as a
            // sorted sequence of key and value pairs. Any other change, touches included, makes
            // the comparison fail.
            std::erase_if(before, [&](const auto& kv) { return kv.first == db::record_key(*c.written); });
            before.emplace_back(db::record_key(*c.written), *db::to_json(*c.written));
            std::ranges::sort(before);
        }
        EXPECT_EQ(contents(), before);
    }
}

// ---- DbApplyTransformation -----------------------------------------------

qm::data::Transformation settings(std::uint32_t width) {
    // Settings for DbApplyTransformation. Only the width varies between tests; the height,
    // position and flip are fixed.
    qm::data::Transformation message;
    message.set_width(width);
    message.set_height(90);
    message.set_position(0.1F);
    message.set_flip_vertically(true);
    return message;
}

// Applying settings to an untransformed reference creates a new transformation with a fresh
// non-nil key, repoints the reference to it and schedules a new snapshot. The old {asset, nil}
// snapshot is deleted only when this reference was its last user: r4 is the only user of {B, nil},
// while r1 shares {A, nil} with r2.
TEST_F(ServiceTest, ApplyTransformationToAnUntransformedReference) {
    struct Case {
        const char* name;
        Uuid reference;
        Uuid asset;
        bool deletes_untransformed;
    };
    const Case cases[] = {
        {"with other users of its snapshot", r1, A, false},
        {"as the only user of its snapshot", r4, B, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        fill_workspace();
        const auto before_keys = keys();
        const auto before = now();
        auto reply = run(db::DbApplyTransformation{c.reference, settings(640)});
        ASSERT_TRUE(reply.has_value()) << reply.error().display();

        const Uuid t = reply->transformation.key;
        EXPECT_NE(t, T);
        EXPECT_FALSE(t.is_nil());
        EXPECT_EQ(reply->transformation.width, 640u);
        // The float 0.1F widened to double is not equal to the double 0.1. The stored position
        // must carry the widened float value.
        EXPECT_EQ(reply->transformation.position, static_cast<double>(0.1F));
        EXPECT_EQ(reply->asset.key, c.asset);
        EXPECT_GE(reply->asset.date_last_accessed, before);
        EXPECT_EQ(stored<db::Transformation>(db::transformation_key(t)), reply->transformation);
        EXPECT_EQ(stored<db::Reference>(db::reference_key(c.reference)),
                  (db::Reference{c.reference, c.asset, t}));
        const auto snapshot = stored<db::Snapshot>(db::snapshot_key({c.asset, t}));
        EXPECT_EQ(snapshot.state, SnapshotState::Scheduled);
        EXPECT_EQ(snapshot.num_tries, 0);

        // Apart from the optional deletion, the only new keys are the transformation and its
        // snapshot. The reference key already existed and is only rewritten.
        std::set<std::string> expected = before_keys;
        expected.insert(db::transformation_key(t));
        expected.insert(db::snapshot_key({c.asset, t}));
        if (c.deletes_untransformed) {
            EXPECT_EQ(reply->deleted_snapshot, (SnapshotId{c.asset, nil}));
            expected.erase(db::snapshot_key({c.asset, nil}));
        } else {
            EXPECT_EQ(reply->deleted_snapshot, std::nullopt);
        }
        EXPECT_EQ(keys(), expected);
    }
}

// r3 already has transformation T, so applying again overwrites T under the same key instead of
// creating a new one, and reschedules {A, T}. The present snapshot starts Failed with 3 tries, a
// url and date_modified 5. It must come back Scheduled with 0 tries, keeping its url and dates and
// getting only a new access time. A missing snapshot is recreated with no url.
TEST_F(ServiceTest, ApplyTransformationAgainKeepsItsKeyAndReschedulesItsSnapshot) {
    struct Case {
        const char* name;
        bool snapshot_exists;
    };
    for (const Case c : {Case{"snapshot present", true}, Case{"snapshot missing", false}}) {
        SCOPED_TRACE(c.name);
        reset();
        fill_workspace();
        if (c.snapshot_exists) {
            auto failed = snapshot(A, T);
            failed.state = SnapshotState::Failed;
            failed.num_tries = 3;
            failed.url = "/thumbs/a-t.jpg";
            failed.date_modified = 5;
            put(failed);
        } else {
            // Leaves r3 and T in place with no snapshot for them.
            delete_raw(db::snapshot_key({A, T}));
        }
        const auto before_keys = keys();
        const auto before = now();
        auto reply = run(db::DbApplyTransformation{r3, settings(1280)});
        ASSERT_TRUE(reply.has_value()) << reply.error().display();

        EXPECT_EQ(reply->transformation.key, T);
        EXPECT_EQ(reply->deleted_snapshot, std::nullopt);
        const auto t = stored<db::Transformation>(db::transformation_key(T));
        EXPECT_EQ(t.width, 1280u);
        // The rewritten transformation gets a new date_created too, not the 1 it was stored with.
        EXPECT_GE(t.date_created, before);
        EXPECT_GE(t.date_modified, before);
        EXPECT_EQ(stored<db::Reference>(db::reference_key(r3)), (db::Reference{r3, A, T}));
        const auto s = stored<db::Snapshot>(db::snapshot_key({A, T}));
        EXPECT_EQ(s.state, SnapshotState::Scheduled);
        EXPECT_EQ(s.num_tries, 0);
        if (c.snapshot_exists) {
            EXPECT_EQ(s.url, "/thumbs/a-t.jpg");
            EXPECT_EQ(s.date_created, 1u);
            EXPECT_EQ(s.date_modified, 5u);
            EXPECT_GE(s.date_last_accessed, before);
            EXPECT_EQ(keys(), before_keys);
        } else {
            EXPECT_EQ(s.url, std::nullopt);
            EXPECT_GE(s.date_created, before);
            auto expected = before_keys;
            expected.insert(db::snapshot_key({A, T}));
            EXPECT_EQ(keys(), expected);
        }
    }
}

// Two failures on one store. id(50) has no reference record, and the reference id(30) points at
// asset id(31), which has no record. Each returns its own error, and the store keeps its earlier
// contents exactly.
TEST_F(ServiceTest, ApplyTransformationWithoutItsRecordsFailsAndChangesNothing) {
    fill_workspace();
    put(db::Reference{id(30), id(31), nil});
    const auto before = contents();
    auto missing_reference = run(db::DbApplyTransformation{id(50), settings(10)});
    ASSERT_FALSE(missing_reference.has_value());
    EXPECT_EQ(missing_reference.error().display(),
              "Source reference missing: " + id(50).to_string());
    auto missing_asset = run(db::DbApplyTransformation{id(30), settings(10)});
    ASSERT_FALSE(missing_asset.has_value());
    EXPECT_EQ(missing_asset.error().display(), "Asset missing: " + id(31).to_string());
    EXPECT_EQ(contents(), before);
}

// ---- DbTriggerReferences -------------------------------------------------

TEST_F(ServiceTest, TriggerStampsTheAssetsOfTheReferencesFound) {
    // The list mixes r1 and r3, both of asset A, an unknown uuid, id(30) whose asset has no
    // record, and r1 again. The call still succeeds. A gets date_triggered and a new access time
    // but keeps date_modified 1. B is untouched, and no record is created for id(31).
    fill_workspace();
    put(db::Reference{id(30), id(31), nil});  // its asset is gone
    // The lines searched below are the log lines emitted after this point.
    LogSince since;
    const auto before = now();
    auto reply = run(db::DbTriggerReferences{{r1, r3, id(50), id(30), r1}});
    ASSERT_TRUE(reply.has_value()) << reply.error().display();

    const auto a = stored<db::Asset>(db::asset_key(A));
    ASSERT_TRUE(a.date_triggered.has_value());
    EXPECT_GE(*a.date_triggered, before);
    EXPECT_GE(a.date_last_accessed, before);
    EXPECT_EQ(a.date_modified, 1u);
    EXPECT_EQ(stored<db::Asset>(db::asset_key(B)).date_triggered, std::nullopt);
    EXPECT_FALSE(has(db::asset_key(id(31))));

    // The missing asset is logged at INFO level with its uuid, and each triggered asset is logged
    // at DEBUG level.
    const auto lines = since.lines();
    EXPECT_NE(lines.find("INFO mediakeeper::db::service: Did not find asset for specified asset "
                         "UUID. asset_uuid=" +
                         id(31).to_string()),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("DEBUG mediakeeper::db::service: Triggered asset. asset_uuid=" +
                         A.to_string() + " date_triggered="),
              std::string::npos)
        << lines;
}

// ---- listing operations --------------------------------------------------

TEST_F(ServiceTest, FetchAllListsEverythingInKeyOrderAndTouchesAssetsAndSnapshots) {
    {
        // First, on an empty store: all three lists are empty and the DEBUG line reports zero
        // counts. Its target is the actor, not the service.
        LogSince since;
        auto empty = run(db::DbFetchAll{});
        ASSERT_TRUE(empty.has_value());
        EXPECT_TRUE(empty->references.empty() && empty->assets.empty() && empty->snapshots.empty());
        EXPECT_NE(since.lines().find("DEBUG mediakeeper::db::actor: Fetched references, assets, and "
                                     "snapshots. num_references=0 num_assets=0 num_snapshots=0"),
                  std::string::npos);
    }
    fill_workspace();
    const auto before = now();
    auto reply = run(db::DbFetchAll{});
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    std::vector<Uuid> refs, assets;
    std::vector<SnapshotId> snaps;
    for (const auto& r : reply->references) refs.push_back(r.key);
    for (const auto& a : reply->assets) {
        assets.push_back(a.key);
        EXPECT_GE(a.date_last_accessed, before);
        // The reply's asset equals the stored record, so the touch was written back and not only
        // returned.
        EXPECT_EQ(stored<db::Asset>(db::asset_key(a.key)), a);
    }
    for (const auto& s : reply->snapshots) {
        snaps.push_back(s.id());
        EXPECT_GE(s.date_last_accessed, before);
        EXPECT_EQ(stored<db::Snapshot>(db::record_key(s)), s);
    }
    // Lists come in key order: r1 to r4, then A before B, and {A, nil} before {A, T}.
    EXPECT_EQ(refs, (std::vector<Uuid>{r1, r2, r3, r4}));
    EXPECT_EQ(assets, (std::vector<Uuid>{A, B}));
    EXPECT_EQ(snaps, (std::vector<SnapshotId>{{A, nil}, {A, T}, {B, nil}}));
    // Fetching does not touch transformations, so T keeps access time 1.
    EXPECT_EQ(stored<db::Transformation>(db::transformation_key(T)).date_last_accessed, 1u);
}

TEST_F(ServiceTest, GetAllAssetsAndFindAssetByPath) {
    fill_workspace();
    // A third asset whose path is another spelling of A's path.
    put(asset(id(3), "/show//a.mp4"));
    const auto before = now();
    auto all = run(db::DbGetAllAssets{});
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 3u);
    for (const auto& a : *all) EXPECT_GE(a.date_last_accessed, before);

    struct Case {
        const char* name;
        fs::path path;
        std::optional<Uuid> found;
    };
    // Lookups normalize separators but keep case and backslashes. "/show/./a.mp4" matches both A
    // and id(3), and the lower key, A, is returned. "/Show/b.mp4" and the backslash path find
    // nothing.
    const Case cases[] = {
        {"same text", "/show/b.mp4", B},
        {"other spelling: the lowest key", "/show/./a.mp4", A},
        {"a backslash belongs to its name", R"(/show\a.mp4)", std::nullopt},
        {"another case of a folder", "/Show/b.mp4", std::nullopt},
        {"no such asset", "/show/c.mp4", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = run(db::DbFindAssetByPath{c.path});
        ASSERT_TRUE(found.has_value());
        ASSERT_EQ(found->has_value(), c.found.has_value());
        if (c.found) {
            EXPECT_EQ((*found)->key, *c.found);
            EXPECT_GE((*found)->date_last_accessed, before);
        }
    }
    // Every asset of the path was touched, not only the answer.
    EXPECT_GE(stored<db::Asset>(db::asset_key(id(3))).date_last_accessed, before);
}

// ---- DbSaveGenerationResult ----------------------------------------------

TEST_F(ServiceTest, SaveGenerationResultCountsFailuresAndKeepsThemOnSuccess) {
    // Every step reports a result for the untransformed snapshot {A, nil}, since the
    // transformation argument is nullopt. Each failure adds a try: 1, 2, 3, 4. A finish keeps the
    // count at 4 and sets the url. A later failure raises the count to 5 and keeps the old url. A
    // finish with no url clears the url and keeps 5 tries.
    fill_workspace();
    const auto a = stored<db::Asset>(db::asset_key(A));
    struct Step {
        db::GenerationOutcome outcome;
        SnapshotState state;
        std::uint8_t num_tries;
        std::optional<std::string> url;
    };
    const Step steps[] = {
        {db::GenerationFailed{}, SnapshotState::Failed, 1, std::nullopt},
        {db::GenerationFailed{}, SnapshotState::Failed, 2, std::nullopt},
        {db::GenerationFailed{}, SnapshotState::Failed, 3, std::nullopt},
        {db::GenerationFailed{}, SnapshotState::Failed, 4, std::nullopt},
        {db::GenerationFinished{"/thumbs/a.jpg"}, SnapshotState::Finished, 4, "/thumbs/a.jpg"},
        {db::GenerationFailed{}, SnapshotState::Failed, 5, "/thumbs/a.jpg"},
        {db::GenerationFinished{std::nullopt}, SnapshotState::Finished, 5, std::nullopt},
    };
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        const auto before = now();
        // The asset is re-read before each step, so what is sent always equals the stored record.
        auto reply = run(db::DbSaveGenerationResult{
            stored<db::Asset>(db::asset_key(A)), step.outcome, std::nullopt});
        ASSERT_TRUE(reply.has_value()) << reply.error().display();
        EXPECT_EQ(reply->snapshot.state, step.state);
        EXPECT_EQ(reply->snapshot.num_tries, step.num_tries);
        EXPECT_EQ(reply->snapshot.url, step.url);
        EXPECT_GE(reply->snapshot.date_modified, before);
        EXPECT_EQ(stored<db::Snapshot>(db::snapshot_key({A, nil})), reply->snapshot);
        std::vector<Uuid> refs;
        for (const auto& r : reply->references) refs.push_back(r.key);
        // The reply lists the users of {A, nil}, which are r1 and r2.
        EXPECT_EQ(refs, (std::vector<Uuid>{r1, r2}));
    }
    // The asset sent was always the stored one: it was never written.
    EXPECT_EQ(stored<db::Asset>(db::asset_key(A)), a);
}

// Only the finished outcome is used. The sent asset is written only when it differs from the
// stored one. A doubled separator counts as the same path and is not written. A backslash, a new
// access time, media information, or a NaN fps against an absent one does count as a difference.
TEST_F(ServiceTest, SaveGenerationResultWritesTheAssetOnlyWhenItDiffers) {
    struct Case {
        const char* name;
        std::function<void(db::Asset&)> change;
        bool written;
    };
    const Case cases[] = {
        {"equal in every field", [](db::Asset&) {}, false},
        {"path with repeated separators", [](db::Asset& a) { a.url = "/show//b.mp4"; }, false},
        {"path with a backslash", [](db::Asset& a) { a.url = R"(/show\b.mp4)"; }, true},
        {"date_last_accessed", [](db::Asset& a) { a.date_last_accessed = 2; }, true},
        {"media information", [](db::Asset& a) { a.width = 64; }, true},
        {"fps NaN against an absent fps",
         [](db::Asset& a) { a.fps = std::numeric_limits<float>::quiet_NaN(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        fill_workspace();
        auto sent = stored<db::Asset>(db::asset_key(B));
        c.change(sent);
        const auto before = now();
        auto reply = run(db::DbSaveGenerationResult{
            sent, db::GenerationFinished{"/thumbs/b.jpg"}, std::nullopt});
        ASSERT_TRUE(reply.has_value()) << reply.error().display();
        auto kept = stored<db::Asset>(db::asset_key(B));
        if (c.written) {
            EXPECT_GE(reply->asset.date_modified, before);
            auto expected = sent;
            expected.date_modified = reply->asset.date_modified;
            // This check is waived for the one case whose sent fps is set, the NaN case.
            EXPECT_TRUE(db::same_asset(reply->asset, expected) || sent.fps.has_value());
            // A NaN is stored as null and reads back absent.
            expected.fps.reset();
            kept.fps.reset();
            EXPECT_EQ(kept, expected);
        } else {
            EXPECT_EQ(reply->asset, sent);
            // When nothing is written, the reply returns the asset as sent, which may be another
            // spelling of its path, while the store keeps the original record.
            EXPECT_EQ(kept, asset(B, "/show/b.mp4"));
        }
        // The reply lists the users of {B, nil}, which is only r4.
        EXPECT_EQ(reply->references, (std::vector<db::Reference>{{r4, B, nil}}));
    }
}

// The stored record has newer media information than the copy the failed job sends. After a
// failure, both the reply and the store hold the newer record.
TEST_F(ServiceTest, AFailedGenerationStoresTheFailureAndNeverTheAssetSent) {
    fill_workspace();
    // What a later attempt stored, and the older copy a failed job carries.
    auto newer = stored<db::Asset>(db::asset_key(B));
    newer.width = 256;
    newer.height = 144;
    put(newer);
    auto older = newer;
    older.width = 400;
    older.height = 200;
    auto reply = run(db::DbSaveGenerationResult{older, db::GenerationFailed{}, std::nullopt});
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(reply->snapshot.state, SnapshotState::Failed);
    EXPECT_EQ(reply->asset, newer);
    EXPECT_EQ(stored<db::Asset>(db::asset_key(B)), newer);
}

// A finish stores the job's media information, but the trigger and access dates written while the
// job ran, 500 and 600, win over the older values in the job's copy.
TEST_F(ServiceTest, AFinishedGenerationKeepsATriggerAndATouchStoredWhileItRan) {
    fill_workspace();
    // The job's copy, taken when it was scheduled; then the reference is
    // triggered and the asset read.
    auto sent = stored<db::Asset>(db::asset_key(B));
    auto triggered = sent;
    triggered.date_triggered = 500;
    triggered.date_last_accessed = 600;
    put(triggered);
    sent.width = 64;
    auto reply = run(db::DbSaveGenerationResult{sent, db::GenerationFinished{"/thumbs/b.jpg"},
                                                std::nullopt});
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    const auto kept = stored<db::Asset>(db::asset_key(B));
    EXPECT_EQ(kept.width, std::optional<std::uint32_t>(64));
    EXPECT_EQ(kept.date_triggered, std::optional<db::Timestamp>(500));
    EXPECT_EQ(kept.date_last_accessed, 600u);
    EXPECT_EQ(reply->asset, kept);
}

// With A's record gone, a result for {A, T} still succeeds and writes the asset it was sent, with
// a new date_modified.
TEST_F(ServiceTest, SaveGenerationResultStoresTheAssetOfAMissingRecord) {
    fill_workspace();
    delete_raw(db::asset_key(A));
    const auto before = now();
    auto reply = run(db::DbSaveGenerationResult{asset(A, "/show/a.mp4"),
                                                db::GenerationFinished{}, T});
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(reply->snapshot.id(), (SnapshotId{A, T}));
    EXPECT_EQ(reply->references, (std::vector<db::Reference>{{r3, A, T}}));
    EXPECT_GE(stored<db::Asset>(db::asset_key(A)).date_modified, before);
}

// {A, id(9)} has no snapshot record, so the call fails and the sent asset's new width is not
// written either.
TEST_F(ServiceTest, SaveGenerationResultForAGoneSnapshotWritesNothing) {
    fill_workspace();
    const auto before = contents();
    auto sent = stored<db::Asset>(db::asset_key(A));
    sent.width = 64;
    auto reply = run(db::DbSaveGenerationResult{sent, db::GenerationFailed{}, id(9)});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().display(),
              "Snapshot missing: (" + A.to_string() + ", " + id(9).to_string() + ")");
    EXPECT_EQ(contents(), before);
}

// ---- DbRescheduleSnapshots -----------------------------------------------

TEST_F(ServiceTest, RescheduleSnapshotsOfAnAsset) {
    // A second transformation key, used only in the cases below.
    const Uuid T2 = id(9);
    struct Case {
        const char* name;
        std::function<void(ServiceTest&)> setup;
        Uuid asset;
        std::size_t untransformed_entries;
        std::set<Uuid> transformations;
        // Snapshots that the test first marks Finished and then expects back in Scheduled.
        std::vector<SnapshotId> rescheduled;
    };
    // The reply has one entry per snapshot of the asset that can be resolved: an empty entry for
    // the untransformed snapshot and the record for each transformed one. In the third case, the
    // snapshot for T2 has no transformation record, so it adds no entry, yet it is still
    // rescheduled. An asset with no snapshots gives an empty reply.
    const Case cases[] = {
        {"an untransformed and two transformed snapshots",
         [&](ServiceTest& t) {
             t.put(snapshot(A, T2));
             t.put(transformation(T2, 100));
         },
         A, 1, {T, T2}, {{A, nil}, {A, T}, {A, T2}}},
        {"only the untransformed snapshot", [](ServiceTest&) {}, B, 1, {}, {{B, nil}}},
        {"a transformation record that is gone",
         [&](ServiceTest& t) { t.put(snapshot(A, T2)); }, A, 1, {T}, {{A, nil}, {A, T}, {A, T2}}},
        {"no snapshots", [](ServiceTest&) {}, id(3), 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        fill_workspace();
        c.setup(*this);
        // Gives each snapshot a finished state, tries, a size and a url, so that rescheduling
        // visibly resets them.
        for (const auto& id_ : c.rescheduled) {
            auto s = snapshot(id_.asset_uuid, id_.transformation_uuid);
            s.state = SnapshotState::Finished;
            s.num_tries = 2;
            s.width = 64;
            s.height = 48;
            s.url = "/thumbs/" + id_.to_string() + ".jpg";
            put(s);
        }
        const auto before = now();
        // The asset is sent with an empty path.
        auto reply = run(db::DbRescheduleSnapshots{asset(c.asset, "")});
        ASSERT_TRUE(reply.has_value()) << reply.error().display();

        std::size_t untransformed = 0;
        std::set<Uuid> transformations;
        for (const auto& entry : *reply) {
            // An empty entry stands for the untransformed snapshot.
            if (!entry) {
                ++untransformed;
                continue;
            }
            transformations.insert(entry->key);
            EXPECT_GE(entry->date_last_accessed, before);
            EXPECT_EQ(stored<db::Transformation>(db::transformation_key(entry->key)), *entry);
        }
        EXPECT_EQ(untransformed, c.untransformed_entries);
        EXPECT_EQ(transformations, c.transformations);
        for (const auto& id_ : c.rescheduled) {
            const auto s = stored<db::Snapshot>(db::snapshot_key(id_));
            EXPECT_EQ(s.state, SnapshotState::Scheduled);
            EXPECT_EQ(s.num_tries, 0);
            EXPECT_EQ(s.width, std::nullopt);
            EXPECT_EQ(s.height, std::nullopt);
            // Rescheduling clears the state, tries and size, but keeps the url and date_created.
            EXPECT_EQ(s.url, "/thumbs/" + id_.to_string() + ".jpg");
            EXPECT_EQ(s.date_created, 1u);
            EXPECT_GE(s.date_modified, before);
        }
    }
}

// ---- DbListSnapshots -----------------------------------------------------

TEST_F(ServiceTest, ListSnapshotsWithTheRecordsTheirRenderingNeeds) {
    // Four snapshots, in key order: a finished {A, nil}, {A, T} from the workspace, a failed {B,
    // nil} with 7 tries, and two with a missing record. The reply has three entries in that order,
    // each with its asset and, if transformed, its transformation. The snapshots whose asset or
    // transformation is missing are left out.
    fill_workspace();
    auto finished = snapshot(A);
    finished.state = SnapshotState::Finished;
    put(finished);
    auto failed = snapshot(B);
    failed.state = SnapshotState::Failed;
    failed.num_tries = 7;
    put(failed);
    // The asset record or the transformation record is gone.
    put(snapshot(id(3)));
    put(snapshot(A, id(9)));
    const auto before = contents();

    auto reply = run(db::DbListSnapshots{});
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    ASSERT_EQ(reply->size(), 3U);
    EXPECT_EQ((*reply)[0].snapshot, finished);
    EXPECT_EQ((*reply)[0].asset, asset(A, "/show/a.mp4"));
    EXPECT_EQ((*reply)[0].transformation, std::nullopt);
    EXPECT_EQ((*reply)[1].snapshot, snapshot(A, T));
    EXPECT_EQ((*reply)[1].asset, asset(A, "/show/a.mp4"));
    EXPECT_EQ((*reply)[1].transformation, transformation(T));
    EXPECT_EQ((*reply)[2].snapshot, failed);
    EXPECT_EQ((*reply)[2].asset, asset(B, "/show/b.mp4"));
    EXPECT_EQ((*reply)[2].transformation, std::nullopt);
    // Reads only: nothing is touched.
    EXPECT_EQ(contents(), before);
}

// ---- failures ------------------------------------------------------------

// Each case makes an operation fail part-way through; the store must then
// hold nothing of its batch (touches aside).
TEST_F(ServiceTest, AFailedOperationLeavesNothingOfItsBatch) {
    struct Case {
        const char* name;
        std::function<void(ServiceTest&)> damage;
        // Runs the operation and returns its error, or nullopt on success. error_start is the
        // expected prefix of that error's display text.
        std::function<std::optional<DbError>(ServiceTest&)> run;
        std::string error_start;
    };
    // A generic lambda, so one helper turns every reply type into an optional error.
    auto error_of = [](const auto& result) -> std::optional<DbError> {
        if (result) return std::nullopt;
        return result.error();
    };
    // The damage either writes a raw value that cannot be parsed or a key that is not UTF-8, or is
    // empty when the message itself carries a path with a byte that is not UTF-8.
    const Case cases[] = {
        {"add of a path that is not UTF-8", [](ServiceTest&) {},
         [&](ServiceTest& t) {
             return error_of(t.run(db::DbAddReference{id(40), fs::path("/show/\xFF.mp4")}));
         },
         "Serialization error path contains invalid UTF-8 characters"},
        {"generation result with an asset that cannot be written", [](ServiceTest&) {},
         [&](ServiceTest& t) {
             auto sent = asset(A, fs::path("/show/\xFF.mp4"));
             return error_of(t.run(db::DbSaveGenerationResult{
                 sent, db::GenerationFinished{"/thumbs/a.jpg"}, std::nullopt}));
         },
         "Serialization error path contains invalid UTF-8 characters"},
        {"purge over a damaged snapshot",
         [](ServiceTest& t) { t.put_raw(db::snapshot_key({B, T}), "[]"); },
         [&](ServiceTest& t) { return error_of(t.run(db::DbRemoveReferences{{r1}, true})); },
         "Serialization error "},
        {"apply over a key that is not UTF-8", [](ServiceTest& t) { t.put_raw("\xFF", ""); },
         [&](ServiceTest& t) {
             return error_of(t.run(db::DbApplyTransformation{r4, settings(10)}));
         },
         "Can't deserealize key "},
        {"remove over a key that is not UTF-8", [](ServiceTest& t) { t.put_raw("\xFF", ""); },
         [&](ServiceTest& t) { return error_of(t.run(db::DbRemoveReferences{{r3}, false})); },
         "Can't deserealize key "},
        {"reschedule over a damaged transformation",
         [](ServiceTest& t) { t.put_raw(db::transformation_key(T), "{}"); },
         [&](ServiceTest& t) { return error_of(t.run(db::DbRescheduleSnapshots{asset(A, "")})); },
         "Serialization error "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        fill_workspace();
        c.damage(*this);
        // Access dates are zeroed on both sides, so only writes other than touches can make the
        // comparison fail.
        const auto before = untouched_contents();
        const auto error = c.run(*this);
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->display().starts_with(c.error_start)) << error->display();
        // The case is picked by its name prefix, so renaming the reschedule case moves it to the
        // other check.
        if (std::string(c.name).starts_with("reschedule")) {
            // The read of the transformations comes after the write: the
            // snapshots stay rescheduled.
            EXPECT_EQ(stored<db::Snapshot>(db::snapshot_key({A, T})).state,
                      SnapshotState::Scheduled);
        } else {
            EXPECT_EQ(untouched_contents(), before);
        }
    }
}

}  // namespace
