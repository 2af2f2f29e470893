#pragma once

// The database operations, each run with the store handle on the database
// actor's thread. Each reads through the gateway, touches what it read (single
// writes whose errors are ignored) and makes its changes in one write batch at
// its end; the first error is its answer and discards the batch, while
// touches made before it stay. A clock before 1970 throws `ClockError`.

#include "mediakeeper/db/error.hpp"
#include "mediakeeper/db/gateway.hpp"
#include "mediakeeper/db/messages.hpp"

namespace mediakeeper::db {

/// Finds or creates the asset of the path and its untransformed snapshot and
/// stores the untransformed reference. `ReferenceAlreadyExists` when the uuid
/// is taken (nothing changes).
[[nodiscard]] DbResult<AddReferenceReply> handle(Store& db, const DbAddReference& message);

/// Deletes the references found (missing uuids are passed over) and the
/// snapshots and transformations that no remaining reference uses; with
/// `purge_asset` every reference, snapshot and transformation of their assets
/// and the assets themselves.
[[nodiscard]] DbResult<RemoveReferencesReply> handle(Store& db, const DbRemoveReferences& message);

/// Writes `dest_uuid` at once as a copy of the source, overwriting it.
/// `SourceReferenceMissing` when there is no source.
[[nodiscard]] DbResult<Unit> handle(Store& db, const DbDuplicateReference& message);

/// Stores the transformation for the reference (a new record for an
/// untransformed reference, the same key replaced otherwise) and schedules its
/// snapshot; deletes the untransformed snapshot when no one else uses it.
/// `SourceReferenceMissing` or `AssetMissing` when the records are missing.
[[nodiscard]] DbResult<ApplyTransformationReply> handle(Store& db,
                                                        const DbApplyTransformation& message);

/// Sets `date_triggered` of the assets of the references found.
[[nodiscard]] DbResult<Unit> handle(Store& db, const DbTriggerReferences& message);

/// All references, assets and snapshots, each in key order; assets and
/// snapshots touched.
[[nodiscard]] DbResult<FetchAllReply> handle(Store& db, const DbFetchAll& message);

/// All assets in key order, touched.
[[nodiscard]] DbResult<std::vector<Asset>> handle(Store& db, const DbGetAllAssets& message);

/// Stores the outcome in the snapshot, and the asset when it differs from the
/// stored one, then lists the snapshot's references. `SnapshotNotFound` (and
/// nothing written) when the snapshot is gone.
[[nodiscard]] DbResult<SaveGenerationResultReply> handle(Store& db,
                                                         const DbSaveGenerationResult& message);

/// The asset of the lowest key whose path is the same path, or none.
[[nodiscard]] DbResult<std::optional<Asset>> handle(Store& db, const DbFindAssetByPath& message);

/// Stores every snapshot of the asset as scheduled again and answers one entry
/// per transformation uuid of those snapshots.
[[nodiscard]] DbResult<std::vector<std::optional<Transformation>>> handle(
    Store& db, const DbRescheduleSnapshots& message);

/// Every snapshot whose asset (and transformation, when it has one) is
/// stored, with those records; reads only.
[[nodiscard]] DbResult<std::vector<StoredSnapshot>> handle(
    Store& db, const DbListSnapshots& message);

/// True when the two assets hold the same values in all eighteen fields: the
/// paths by `same_path`, floating values numerically (NaN equals nothing).
[[nodiscard]] bool same_asset(const Asset& a, const Asset& b);

}  // namespace mediakeeper::db
