/*
 * Handles each database message against a Store of references, assets, snapshots and
 * transformations. A snapshot is identified by an asset uuid paired with a transformation uuid,
 * and the nil transformation marks the untransformed one. Most mutating handlers first read what
 * they need, returning any read error at once, then gather puts and deletes in one WriteBatch and
 * commit it with a single write_batch. Records handed back to callers are usually touched first
 * through touch_asset, touch_snapshot or touch_transformation.
 */
#include "mediakeeper/db/service.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "common/logging.hpp"

namespace mediakeeper::db {

namespace {

using keeper_common::kv;

// The logger is built on first use and shared by every later call.
const keeper_common::Logger& log() {
    static const auto logger = keeper_common::logger("mediakeeper::db::service");
    return logger;
}

// The listing lines belong to the actor's target.
const keeper_common::Logger& actor_log() {
    // This is a separate logger name, used only for the fetch-all summary line.
    static const auto logger = keeper_common::logger("mediakeeper::db::actor");
    return logger;
}

// Returns the error of a failed step from the enclosing operation.
#define DB_TRY(expr)                                                        \
    do {                                                                    \
        if (auto step_ = (expr); !step_) return std::unexpected(std::move(step_.error())); \
    } while (false)

// Empty entries are dropped and the order of the rest is kept. The result can therefore be shorter
// than the keys that produced it, and positions no longer line up with those keys.
template <class T>
std::vector<T> found(std::vector<std::optional<T>> entries) {
    std::vector<T> records;
    records.reserve(entries.size());
    for (auto& entry : entries) {
        if (entry) records.push_back(std::move(*entry));
    }
    return records;
}

template <class F>
bool same_float(const std::optional<F>& a, const std::optional<F>& b) {
    // Two absent values are equal; one absent and one present are unequal.
    if (!a || !b) return !a && !b;
    return *a == *b;  // NaN compares unequal to everything
}

DbResult<std::vector<Asset>> touched_assets(Store& db) {
    auto assets = scan_assets(db);
    // A failed scan is returned as it stands.
    if (!assets) return assets;
    for (auto& asset : *assets) touch_asset(db, asset);
    return assets;
}

// The assets whose path is `path`, in key order, touched.
DbResult<std::vector<Asset>> assets_at(Store& db, const std::filesystem::path& path) {
    // Assets are found by a full scan compared through same_path, not by a key lookup.
    auto assets = scan_assets(db);
    if (!assets) return assets;
    std::vector<Asset> kept;
    for (auto& asset : *assets) {
        if (!same_path(asset.url, path)) continue;
        touch_asset(db, asset);
        kept.push_back(std::move(asset));
    }
    return kept;
}

// Each named reference makes its snapshot a candidate for deletion. A candidate stays if any
// reference outside the removed set still uses it. With R1 and R2 on snapshot S, removing only R1
// keeps S; removing both deletes S and its transformation. Assets are never deleted here.
DbResult<RemoveReferencesReply> remove_keeping_assets(Store& db,
                                                      const std::vector<Reference>& references) {
    RemoveReferencesReply reply;
    std::set<SnapshotId>& unused = reply.removed_snapshots;
    for (const auto& reference : references) {
        unused.insert(SnapshotId{reference.asset_uuid, reference.transformation_uuid});
        reply.removed_references.insert(reference.key);
    }
    auto users = scan_references_of_snapshots(db, unused);
    if (!users) return std::unexpected(std::move(users.error()));
    for (const auto& user : *users) {
        // References being removed do not count as users of their own snapshot.
        if (!reply.removed_references.contains(user.key)) {
            unused.erase(SnapshotId{user.asset_uuid, user.transformation_uuid});
        }
    }
    // The nil uuid of an untransformed snapshot names no record; its delete
    // is harmless.
    std::set<Uuid> transformations;
    for (const auto& id : unused) transformations.insert(id.transformation_uuid);

    WriteBatch batch;
    for (const auto& key : reply.removed_references) batch_delete(batch, reference_key(key));
    for (const auto& id : unused) batch_delete(batch, snapshot_key(id));
    for (const auto& key : transformations) batch_delete(batch, transformation_key(key));
    // The reply is returned only after the batch is committed; a write error replaces it.
    DB_TRY(write_batch(db, batch));
    return reply;
}

// Whole assets are purged, not just the named references. Every reference to those assets, every
// snapshot of them, those snapshots' transformations and the asset records themselves are deleted.
DbResult<RemoveReferencesReply> remove_with_assets(Store& db,
                                                   const std::vector<Reference>& references) {
    std::set<Uuid> asset_uuids;
    for (const auto& reference : references) asset_uuids.insert(reference.asset_uuid);
    // The set removes repeated assets and gives a sorted key list for the lookup.
    const std::vector<Uuid> asset_list(asset_uuids.begin(), asset_uuids.end());

    RemoveReferencesReply reply;
    auto assets = get_assets_by_keys(db, asset_keys(asset_list));
    if (!assets) return std::unexpected(std::move(assets.error()));
    // Only assets that exist contribute a path. A missing asset uuid is still deleted below.
    for (const auto& asset : found(std::move(*assets))) reply.removed_asset_paths.insert(asset.url);

    // These are all users of the assets, including references the caller did not name.
    auto users = scan_references_of_assets(db, asset_uuids);
    if (!users) return std::unexpected(std::move(users.error()));
    // Snapshots are found by scanning everything and filtering by asset uuid.
    auto snapshots = scan_snapshots(db);
    if (!snapshots) return std::unexpected(std::move(snapshots.error()));

    std::set<Uuid> transformations;
    for (const auto& user : *users) {
        reply.removed_references.insert(user.key);
        transformations.insert(user.transformation_uuid);
    }
    for (auto& snapshot : *snapshots) {
        if (!asset_uuids.contains(snapshot.asset_uuid)) continue;
        touch_snapshot(db, snapshot);
        reply.removed_snapshots.insert(snapshot.id());
        transformations.insert(snapshot.transformation_uuid);
    }

    WriteBatch batch;
    for (const auto& key : reply.removed_references) batch_delete(batch, reference_key(key));
    for (const auto& id : reply.removed_snapshots) batch_delete(batch, snapshot_key(id));
    for (const auto& key : transformations) batch_delete(batch, transformation_key(key));
    for (const auto& key : asset_uuids) batch_delete(batch, asset_key(key));
    DB_TRY(write_batch(db, batch));
    return reply;
}

}  // namespace

// Every field is compared, the dates included. fps and duration go through same_float, so an asset
// whose fps is NaN never equals a copy of itself.
bool same_asset(const Asset& a, const Asset& b) {
    return a.key == b.key && same_path(a.url, b.url) && a.width == b.width &&
           a.height == b.height && same_float(a.fps, b.fps) &&
           same_float(a.duration, b.duration) && a.num_audio_channel == b.num_audio_channel &&
           a.codec_type == b.codec_type && a.artist == b.artist && a.title == b.title &&
           a.rotation == b.rotation && a.media_type == b.media_type &&
           a.supports_hw_decode == b.supports_hw_decode && a.has_alpha == b.has_alpha &&
           a.date_triggered == b.date_triggered && a.date_created == b.date_created &&
           a.date_modified == b.date_modified && a.date_last_accessed == b.date_last_accessed;
}

// ---- reference operations ------------------------------------------------

DbResult<AddReferenceReply> handle(Store& db, const DbAddReference& message) {
    // Adding fails if the reference uuid is already stored, and the error carries the existing
    // reference.
    auto existing = get_reference(db, message.uuid);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) return std::unexpected(DbError{DbError::ReferenceAlreadyExists{**existing}});

    auto assets = assets_at(db, message.url);
    if (!assets) return std::unexpected(std::move(assets.error()));

    AddReferenceReply reply;
    if (!assets->empty()) {
        // If several assets share the path, the first in key order is reused and the others are
        // ignored.
        reply.asset = std::move(assets->front());
        auto snapshot = get_snapshot(db, SnapshotId{reply.asset.key, Uuid::nil()});
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        // The reuse path creates a snapshot only when the asset's untransformed snapshot is
        // missing.
        reply.snapshot_created = !*snapshot;
        reply.snapshot = *snapshot ? std::move(**snapshot)
                                   : Snapshot::create(SnapshotId{reply.asset.key, Uuid::nil()});
    } else {
        reply.asset = Asset::create(message.url);
        reply.snapshot = Snapshot::create(SnapshotId{reply.asset.key, Uuid::nil()});
        reply.asset_created = true;
        reply.snapshot_created = true;
    }
    // A new reference is always untransformed.
    reply.reference = Reference{message.uuid, reply.asset.key, Uuid::nil()};

    WriteBatch batch;
    // Only newly created records are put; an existing asset or snapshot is not rewritten.
    if (reply.asset_created) DB_TRY(batch_put_asset(batch, reply.asset));
    if (reply.snapshot_created) DB_TRY(batch_put_snapshot(batch, reply.snapshot));
    DB_TRY(batch_put_reference(batch, reply.reference));
    DB_TRY(write_batch(db, batch));
    return reply;
}

DbResult<RemoveReferencesReply> handle(Store& db, const DbRemoveReferences& message) {
    // Unknown uuids are dropped by found without an error.
    auto entries = get_references_by_keys(db, reference_keys(message.uuids));
    if (!entries) return std::unexpected(std::move(entries.error()));
    const auto references = found(std::move(*entries));
    // purge_asset chooses between deleting whole assets and deleting only references and snapshots
    // that become unused.
    return message.purge_asset ? remove_with_assets(db, references)
                               : remove_keeping_assets(db, references);
}

// The copy shares the source's asset and transformation uuids, so both references point at the
// same snapshot. The record is written directly, without a batch.
DbResult<Unit> handle(Store& db, const DbDuplicateReference& message) {
    auto source = get_reference(db, message.source_uuid);
    if (!source) return std::unexpected(std::move(source.error()));
    if (!*source) return std::unexpected(DbError{DbError::SourceReferenceMissing{message.source_uuid}});
    // Written at once: whether `dest_uuid` exists is not looked at.
    DB_TRY(put_reference(db, Reference{message.dest_uuid, (*source)->asset_uuid,
                                       (*source)->transformation_uuid}));
    return Unit{};
}

// An untransformed reference gets a new transformation under the key from_proto drew and a new
// snapshot. The old untransformed snapshot is deleted when no other reference uses it. A
// transformed reference keeps its transformation key, so the stored transformation is overwritten
// and its snapshot is rescheduled.
DbResult<ApplyTransformationReply> handle(Store& db, const DbApplyTransformation& message) {
    auto found_reference = get_reference(db, message.uuid);
    if (!found_reference) return std::unexpected(std::move(found_reference.error()));
    if (!*found_reference) {
        log().debug("Reference with uuid was not found", kv("reference", message.uuid.to_string()));
        return std::unexpected(DbError{DbError::SourceReferenceMissing{message.uuid}});
    }
    Reference reference = std::move(**found_reference);

    auto found_asset = get_asset(db, reference.asset_uuid);
    if (!found_asset) return std::unexpected(std::move(found_asset.error()));
    if (!*found_asset) {
        log().debug("Asset was not found", kv("reference", message.uuid.to_string()),
                    kv("asset", reference.asset_uuid.to_string()));
        return std::unexpected(DbError{DbError::AssetMissing{reference.asset_uuid}});
    }
    ApplyTransformationReply reply;
    reply.asset = std::move(**found_asset);
    // The touch happens before the batch, so it stands even if a later step fails.
    touch_asset(db, reply.asset);

    log().debug("Transformation Uuid",
                kv("transformation", reference.transformation_uuid.to_string()));
    reply.transformation = Transformation::from_proto(message.transformation);
    Transformation& transformation = reply.transformation;
    const SnapshotId untransformed{reply.asset.key, Uuid::nil()};

    Snapshot snapshot;
    if (reference.transformation_uuid.is_nil()) {
        auto users = scan_references_of_snapshots(db, {untransformed});
        if (!users) return std::unexpected(std::move(users.error()));
        const bool other_users = std::ranges::any_of(
            *users, [&](const Reference& user) { return user.key != message.uuid; });
        snapshot = Snapshot::create(SnapshotId{reply.asset.key, transformation.key});
        if (!other_users) reply.deleted_snapshot = untransformed;
    } else {
        // The stored transformation is replaced whole, its dates included.
        transformation.key = reference.transformation_uuid;
        const SnapshotId id{reply.asset.key, transformation.key};
        auto existing = get_snapshot(db, id);
        if (!existing) return std::unexpected(std::move(existing.error()));
        if (*existing) {
            snapshot = std::move(**existing);
            // Resetting the state and tries queues the snapshot for generation again.
            snapshot.state = SnapshotState::Scheduled;
            snapshot.num_tries = 0;
        } else {
            log().info("Snapshot was not found. Creating a new one.",
                       kv("reference", message.uuid.to_string()),
                       kv("asset", reply.asset.key.to_string()), kv("snapshot", id.to_string()));
            snapshot = Snapshot::create(id);
        }
    }
    // In the untransformed case, this points the reference at the new transformation key.
    reference.transformation_uuid = transformation.key;

    WriteBatch batch;
    DB_TRY(batch_put_transformation(batch, transformation));
    DB_TRY(batch_put_reference(batch, reference));
    DB_TRY(batch_put_snapshot(batch, snapshot));
    if (reply.deleted_snapshot) batch_delete(batch, snapshot_key(*reply.deleted_snapshot));
    DB_TRY(write_batch(db, batch));

    log().debug("Successfully applied transformation", kv("Reference", reference.key.to_string()),
                kv("Asset", reply.asset.key.to_string()),
                kv("Transformation", reference.transformation_uuid.to_string()),
                kv("Snapshot", snapshot.id().to_string()));
    return reply;
}

// Repeated uuids are dropped, keeping the first occurrence. References that are not found are
// skipped.
DbResult<Unit> handle(Store& db, const DbTriggerReferences& message) {
    std::vector<Uuid> uuids;
    std::set<Uuid> seen;
    for (const auto& uuid : message.uuids) {
        if (seen.insert(uuid).second) uuids.push_back(uuid);
    }
    auto references = get_references_by_keys(db, reference_keys(uuids));
    if (!references) return std::unexpected(std::move(references.error()));
    // One entry per reference: an asset of two references comes twice.
    std::vector<Uuid> asset_uuids;
    for (const auto& reference : found(std::move(*references))) {
        asset_uuids.push_back(reference.asset_uuid);
    }
    auto assets = get_assets_by_keys(db, asset_keys(asset_uuids));
    if (!assets) return std::unexpected(std::move(assets.error()));
    // A missing asset yields an empty entry, which is skipped here and logged below.
    for (auto& asset : *assets) {
        if (asset) touch_asset(db, *asset);
    }

    WriteBatch batch;
    // This indexing relies on get_assets_by_keys giving one entry per key, in key order. Only then
    // does (*assets)[i] belong to asset_uuids[i].
    for (std::size_t i = 0; i < asset_uuids.size(); ++i) {
        auto& asset = (*assets)[i];
        if (!asset) {
            log().info("Did not find asset for specified asset UUID.",
                       kv("asset_uuid", asset_uuids[i].to_string()));
            continue;
        }
        asset->date_triggered = unix_now();
        log().debug("Triggered asset.", kv("asset_uuid", asset->key.to_string()),
                    kv("date_triggered", *asset->date_triggered));
        DB_TRY(batch_put_asset(batch, *asset));
    }
    // Assets that were all missing still commit an empty batch.
    DB_TRY(write_batch(db, batch));
    return Unit{};
}

// ---- snapshot and listing operations -------------------------------------

DbResult<std::vector<Asset>> handle(Store& db, const DbGetAllAssets&) { return touched_assets(db); }

// The reply holds references, touched assets and touched snapshots. A failure in any of the three
// scans discards the whole reply.
DbResult<FetchAllReply> handle(Store& db, const DbFetchAll&) {
    FetchAllReply reply;
    auto references = scan_references(db);
    if (!references) return std::unexpected(std::move(references.error()));
    reply.references = std::move(*references);
    auto assets = touched_assets(db);
    if (!assets) return std::unexpected(std::move(assets.error()));
    reply.assets = std::move(*assets);
    auto snapshots = scan_snapshots(db);
    if (!snapshots) return std::unexpected(std::move(snapshots.error()));
    reply.snapshots = std::move(*snapshots);
    for (auto& snapshot : reply.snapshots) touch_snapshot(db, snapshot);
    actor_log().debug("Fetched references, assets, and snapshots.",
                      kv("num_references", reply.references.size()),
                      kv("num_assets", reply.assets.size()),
                      kv("num_snapshots", reply.snapshots.size()));
    return reply;
}

// The result is the first matching asset in key order, or an empty optional if none match.
DbResult<std::optional<Asset>> handle(Store& db, const DbFindAssetByPath& message) {
    auto assets = assets_at(db, message.path);
    if (!assets) return std::unexpected(std::move(assets.error()));
    if (assets->empty()) return std::optional<Asset>();
    return std::optional<Asset>(std::move(assets->front()));
}

DbResult<SaveGenerationResultReply> handle(Store& db, const DbSaveGenerationResult& message) {
    // An absent transformation uuid selects the untransformed snapshot. The snapshot must already
    // exist.
    const SnapshotId id{message.asset.key, message.transformation_uuid.value_or(Uuid::nil())};
    auto found_snapshot = get_snapshot(db, id);
    if (!found_snapshot) return std::unexpected(std::move(found_snapshot.error()));
    if (!*found_snapshot) return std::unexpected(DbError{DbError::SnapshotNotFound{id}});

    SaveGenerationResultReply reply;
    reply.snapshot = std::move(**found_snapshot);
    reply.asset = message.asset;
    Snapshot& snapshot = reply.snapshot;
    // Only GenerationFinished counts as success and records the thumbnail; every other outcome
    // marks the snapshot Failed.
    if (const auto* finished = std::get_if<GenerationFinished>(&message.generation_outcome)) {
        snapshot.state = SnapshotState::Finished;
        snapshot.url = finished->thumbnail;
    } else {
        snapshot.state = SnapshotState::Failed;
        // Stays at its ceiling rather than wrapping to zero.
        if (snapshot.num_tries < std::numeric_limits<std::uint8_t>::max()) ++snapshot.num_tries;
    }

    auto stored = get_asset(db, reply.asset.key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // A failed attempt learnt nothing about the media file: the asset sent is
    // the job's copy from when it was scheduled, and may be older than what a
    // later attempt stored. The failure alone is stored.
    const bool failed = snapshot.state == SnapshotState::Failed;
    if (failed && *stored) reply.asset = **stored;
    // For the same reason, a trigger or a read of the asset stored while the
    // job ran is newer than the copy's stamps: those stamps only move forward.
    if (!failed && *stored) {
        // std::max on optionals ranks an absent value below any present one, so a stored stamp
        // wins over a missing one.
        reply.asset.date_triggered = std::max(reply.asset.date_triggered, (*stored)->date_triggered);
        reply.asset.date_last_accessed =
            std::max(reply.asset.date_last_accessed, (*stored)->date_last_accessed);
    }
    // The asset is written only after a success, and only if it is new or differs from what is
    // stored. An unchanged asset keeps its date_modified.
    const bool write_asset = !failed && (!*stored || !same_asset(**stored, reply.asset));

    WriteBatch batch;
    snapshot.date_modified = unix_now();
    // The snapshot is always written, whatever the outcome.
    DB_TRY(batch_put_snapshot(batch, snapshot));
    if (write_asset) {
        reply.asset.date_modified = unix_now();
        DB_TRY(batch_put_asset(batch, reply.asset));
    }
    DB_TRY(write_batch(db, batch));

    // References are read after the commit; a read error here still leaves the write in place.
    auto references = scan_references_of_snapshot(db, id);
    if (!references) return std::unexpected(std::move(references.error()));
    reply.references = std::move(*references);
    return reply;
}

// Every snapshot of the asset is reset: dimensions cleared, state set to Scheduled, tries set to
// 0. The reply has one entry per distinct transformation uuid that is found. An empty optional
// stands for the untransformed one and comes before all the transformations.
DbResult<std::vector<std::optional<Transformation>>> handle(Store& db,
                                                            const DbRescheduleSnapshots& message) {
    auto snapshots = scan_snapshots(db);
    if (!snapshots) return std::unexpected(std::move(snapshots.error()));
    std::vector<Snapshot> kept;
    for (auto& snapshot : *snapshots) {
        if (snapshot.asset_uuid != message.asset.key) continue;
        touch_snapshot(db, snapshot);
        kept.push_back(std::move(snapshot));
    }
    std::set<Uuid> transformation_uuids;
    WriteBatch batch;
    for (auto& snapshot : kept) {
        snapshot.width.reset();
        snapshot.height.reset();
        snapshot.state = SnapshotState::Scheduled;
        snapshot.num_tries = 0;
        transformation_uuids.insert(snapshot.transformation_uuid);
        snapshot.date_modified = unix_now();
        DB_TRY(batch_put_snapshot(batch, snapshot));
    }
    // The snapshots are committed before transformations are read, so a later read error returns
    // an error although the reschedule is already stored.
    DB_TRY(write_batch(db, batch));

    std::vector<std::optional<Transformation>> reply;
    std::vector<Uuid> transformed;
    for (const auto& uuid : transformation_uuids) {
        if (uuid.is_nil()) {
            reply.emplace_back();
        } else {
            transformed.push_back(uuid);
        }
    }
    auto transformations = get_transformations_by_keys(db, transformation_keys(transformed));
    if (!transformations) return std::unexpected(std::move(transformations.error()));
    // Transformations that are not found are left out of the reply.
    for (auto& transformation : found(std::move(*transformations))) {
        touch_transformation(db, transformation);
        reply.emplace_back(std::move(transformation));
    }
    return reply;
}

// Each snapshot is joined with its asset and its transformation, if any. A snapshot whose asset is
// missing, or whose non-nil transformation is missing, is left out. Nothing is touched.
DbResult<std::vector<StoredSnapshot>> handle(Store& db, const DbListSnapshots&) {
    auto snapshots = scan_snapshots(db);
    if (!snapshots) return std::unexpected(std::move(snapshots.error()));
    std::set<Uuid> asset_uuids;
    std::set<Uuid> transformation_uuids;
    for (const auto& snapshot : *snapshots) {
        asset_uuids.insert(snapshot.asset_uuid);
        if (!snapshot.transformation_uuid.is_nil()) {
            transformation_uuids.insert(snapshot.transformation_uuid);
        }
    }

    const std::vector<Uuid> asset_list(asset_uuids.begin(), asset_uuids.end());
    auto assets = get_assets_by_keys(db, asset_keys(asset_list));
    if (!assets) return std::unexpected(std::move(assets.error()));
    std::map<Uuid, Asset> assets_by_key;
    for (auto& asset : found(std::move(*assets)))
        assets_by_key.emplace(asset.key, std::move(asset));

    const std::vector<Uuid> transformation_list(transformation_uuids.begin(),
                                                transformation_uuids.end());
    auto transformations =
        get_transformations_by_keys(db, transformation_keys(transformation_list));
    if (!transformations) return std::unexpected(std::move(transformations.error()));
    std::map<Uuid, Transformation> transformations_by_key;
    for (auto& transformation : found(std::move(*transformations))) {
        transformations_by_key.emplace(transformation.key, std::move(transformation));
    }

    std::vector<StoredSnapshot> reply;
    for (auto& snapshot : *snapshots) {
        auto asset = assets_by_key.find(snapshot.asset_uuid);
        if (asset == assets_by_key.end()) continue;
        std::optional<Transformation> transformation;
        if (!snapshot.transformation_uuid.is_nil()) {
            auto stored = transformations_by_key.find(snapshot.transformation_uuid);
            if (stored == transformations_by_key.end()) continue;
            // Copies are made because one stored record can be paired with several snapshots.
            transformation = stored->second;
        }
        // The asset is copied for the same reason: several snapshots of one asset each carry their
        // own copy.
        reply.push_back(
            StoredSnapshot{std::move(snapshot), asset->second, std::move(transformation)});
    }
    return reply;
}

#undef DB_TRY

}  // namespace mediakeeper::db
