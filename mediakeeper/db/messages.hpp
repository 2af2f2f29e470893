#pragma once

// The messages of a workspace's database actor, each with the value it is
// answered with (`Reply`). The answer is always that value or a `DbError`.
//
// Messages that own memory have constructors: GCC 12 destroys a braced
// aggregate temporary inside a `co_await` expression twice, and these are
// built exactly there (`co_await db.ask(DbAddReference{uuid, url})`).

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/actor/oneshot.hpp"
#include "common/uuid.hpp"
#include "mediakeeper/db/models.hpp"
#include "qm_data.pb.h"

namespace mediakeeper::db {

/// The answer of an operation that has no value.
using Unit = keeper_common::actor::Unit;

// ---- reference operations ------------------------------------------------

/// The stored reference, its asset and the asset's untransformed snapshot (as
/// found and touched, or as created), and which of the two were created.
struct AddReferenceReply {
    Reference reference;
    Asset asset;
    Snapshot snapshot;
    bool asset_created = false;
    bool snapshot_created = false;
};

/// Adds the untransformed reference `uuid` to the media file at `url`,
/// creating the asset and its untransformed snapshot when they are missing.
struct DbAddReference {
    using Reply = AddReferenceReply;
    DbAddReference(Uuid uuid_, std::filesystem::path url_) : uuid(uuid_), url(std::move(url_)) {}
    Uuid uuid;
    std::filesystem::path url;
};

/// What was deleted: references, snapshots (thumbnails to delete) and the
/// paths of the deleted assets (empty unless purged).
struct RemoveReferencesReply {
    std::set<Uuid> removed_references;
    std::set<SnapshotId> removed_snapshots;
    std::set<std::filesystem::path> removed_asset_paths;
};

/// Removes the references and the snapshots and transformations no one uses
/// any more; with `purge_asset`, every record of their assets.
struct DbRemoveReferences {
    using Reply = RemoveReferencesReply;
    DbRemoveReferences(std::vector<Uuid> uuids_, bool purge_asset_)
        : uuids(std::move(uuids_)), purge_asset(purge_asset_) {}
    std::vector<Uuid> uuids;
    bool purge_asset;
};

/// Stores `dest_uuid` as a copy of `source_uuid` (overwriting it).
struct DbDuplicateReference {
    using Reply = Unit;
    Uuid source_uuid;
    Uuid dest_uuid;
};

/// The reference's asset (touched), the transformation stored and the
/// untransformed snapshot deleted on the way, if any.
struct ApplyTransformationReply {
    Asset asset;
    Transformation transformation;
    std::optional<SnapshotId> deleted_snapshot;
};

/// Applies `transformation` to the reference `uuid` and schedules its snapshot.
struct DbApplyTransformation {
    using Reply = ApplyTransformationReply;
    DbApplyTransformation(Uuid uuid_, qm::data::Transformation transformation_)
        : uuid(uuid_), transformation(std::move(transformation_)) {}
    Uuid uuid;
    qm::data::Transformation transformation;
};

/// Stamps `date_triggered` on the assets of the references.
struct DbTriggerReferences {
    using Reply = Unit;
    explicit DbTriggerReferences(std::vector<Uuid> uuids_) : uuids(std::move(uuids_)) {}
    std::vector<Uuid> uuids;
};

// ---- snapshot and listing operations -------------------------------------

/// Every record of the workspace, each list in key order (assets and
/// snapshots touched).
struct FetchAllReply {
    std::vector<Reference> references;
    std::vector<Asset> assets;
    std::vector<Snapshot> snapshots;
};

struct DbFetchAll {
    using Reply = FetchAllReply;
};

/// Every asset, in key order, touched.
struct DbGetAllAssets {
    using Reply = std::vector<Asset>;
};

/// The generation failed.
struct GenerationFailed {
    friend bool operator==(const GenerationFailed&, const GenerationFailed&) = default;
};

/// The generation finished, with the thumbnail's path or without a thumbnail
/// (audio media).
struct GenerationFinished {
    GenerationFinished() = default;
    explicit GenerationFinished(std::optional<std::string> thumbnail_)
        : thumbnail(std::move(thumbnail_)) {}
    std::optional<std::string> thumbnail;
    friend bool operator==(const GenerationFinished&, const GenerationFinished&) = default;
};

using GenerationOutcome = std::variant<GenerationFailed, GenerationFinished>;

/// The references that use the snapshot (key order), the snapshot as stored
/// and the asset: as sent (with its new `date_modified` when it was written)
/// for a finished generation, as stored for a failed one.
struct SaveGenerationResultReply {
    std::vector<Reference> references;
    Snapshot snapshot;
    Asset asset;
};

/// Stores the outcome of one snapshot job, and, for a finished one, the asset
/// when it changed, keeping the stored `date_triggered` and
/// `date_last_accessed` where they are later than the job's copy; a failed one
/// never writes the asset. `transformation_uuid` is absent for the
/// untransformed snapshot.
struct DbSaveGenerationResult {
    using Reply = SaveGenerationResultReply;
    DbSaveGenerationResult(Asset asset_, GenerationOutcome generation_outcome_,
                           std::optional<Uuid> transformation_uuid_)
        : asset(std::move(asset_)),
          generation_outcome(std::move(generation_outcome_)),
          transformation_uuid(transformation_uuid_) {}
    Asset asset;
    GenerationOutcome generation_outcome;
    std::optional<Uuid> transformation_uuid;
};

/// The asset of a media file (the lowest key when several share the path).
struct DbFindAssetByPath {
    using Reply = std::optional<Asset>;
    explicit DbFindAssetByPath(std::filesystem::path path_) : path(std::move(path_)) {}
    std::filesystem::path path;
};

/// Schedules every snapshot of the asset again (only its `key` is used). The
/// answer has one entry per snapshot: none for the untransformed one, the
/// `Transformation` record for the others (those whose record is gone are
/// left out).
struct DbRescheduleSnapshots {
    using Reply = std::vector<std::optional<Transformation>>;
    explicit DbRescheduleSnapshots(Asset asset_) : asset(std::move(asset_)) {}
    Asset asset;
};

/// A stored snapshot with its asset and, for a transformed snapshot, its
/// `Transformation` record: what rendering it again needs.
struct StoredSnapshot {
    Snapshot snapshot;
    Asset asset;
    std::optional<Transformation> transformation;
};

/// Lists every snapshot, in key order, with the records its rendering needs;
/// a snapshot whose asset or transformation record is gone is left out. Reads
/// only: nothing is touched or written.
struct DbListSnapshots {
    using Reply = std::vector<StoredSnapshot>;
};

}  // namespace mediakeeper::db
