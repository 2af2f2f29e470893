#pragma once

// The snapshot pipeline of one workspace: scheduling snapshots, running their
// jobs through the generator, judging what the renderer left on disk, saving
// the outcome (again later when the store refused it for a reason that may
// pass), retrying failed attempts and deleting thumbnails that no record
// names. Two rules are kept here and nowhere else:
// - only the outcome of a snapshot's latest scheduling is saved: an outcome,
//   a retry or a refused save of an earlier scheduling is dropped;
// - a record names a thumbnail only when the file is there: a rendering
//   counts as finished with a thumbnail only when it wrote the file, and a
//   thumbnail file that its record no longer names is deleted.
//
// Used by the workspace actor alone, on its thread, from its handlers.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "common/io_error.hpp"
#include "keeper_workspace.pb.h"
#include "mediakeeper/db/actor.hpp"
#include "mediakeeper/db/models.hpp"
#include "mediakeeper/workspace/workspace.hpp"

namespace mediakeeper::workspace {

/// The snapshot jobs of one workspace. Not thread-safe: the workspace actor
/// calls it from its handlers only.
class SnapshotJobs {
  public:
    /// Jobs that render into `thumbnails`, store through `db` and report to
    /// the workspace `self`; file work runs on `pool`.
    SnapshotJobs(std::filesystem::path thumbnails, db::DbAddress db, WorkspaceAddress self,
                 asio::thread_pool& pool);

    /// Starts a new scheduling of the snapshot of `asset` with
    /// `transformation` (none for the untransformed one) and queues its first
    /// job. Whatever an earlier scheduling of the same snapshot still brings
    /// is dropped from now on.
    void schedule(const db::Asset& asset, std::optional<db::Transformation> transformation);

    /// Once the workspace has started: schedules again every snapshot of each
    /// media file that changed since its snapshots were stored, and queues a
    /// job for every other snapshot that is still to be rendered. Errors are
    /// logged.
    asio::awaitable<void> resume();

    /// A watched file changed: when it is a regular file that an asset uses,
    /// every snapshot of that asset is scheduled again. Errors are logged.
    asio::awaitable<void> file_changed(const std::filesystem::path& path);

    /// Runs the job in the background, unless a later scheduling has replaced
    /// it; it reports back with `SnapshotGenerated`.
    void start(GenerateSnapshot job);

    /// The end of an attempt: stores its outcome and returns the states of
    /// the references to publish (none when nothing was stored).
    asio::awaitable<std::vector<keeper::workspace::ReferenceUpdate>> attempt_ended(
        SnapshotGenerated attempt);

    /// Saves a refused outcome again; returns the states to publish.
    asio::awaitable<std::vector<keeper::workspace::ReferenceUpdate>> save_again(
        SaveAttempt attempt);

    /// The records `ids` were deleted with their references: deletes their
    /// thumbnail files, side by side on the blocking pool, and waits. A file
    /// that cannot be deleted (one never written included) is logged.
    asio::awaitable<void> records_deleted(const std::set<db::SnapshotId>& ids);

    /// The record `id` was deleted when its reference took a transformation:
    /// deletes its thumbnail file and waits; the error when it cannot.
    asio::awaitable<std::expected<void, keeper_common::IoError>> record_replaced(
        const db::SnapshotId& id);

  private:
    [[nodiscard]] bool is_current(const db::SnapshotId& id, Scheduling scheduling) const;
    /// Whether `scheduling` is not the snapshot's latest; `what` it left is
    /// then logged as dropped.
    [[nodiscard]] bool outdated(const db::SnapshotId& id, Scheduling scheduling,
                                const char* what) const;
    void settle(const db::SnapshotId& id, Scheduling scheduling);
    [[nodiscard]] std::filesystem::path thumbnail_of(
        const db::Asset& asset, const std::optional<db::Transformation>& transformation) const;
    asio::awaitable<void> reschedule(const db::Asset& asset);
    asio::awaitable<std::vector<keeper::workspace::ReferenceUpdate>> save(SaveAttempt attempt);
    asio::awaitable<void> delete_leftover(const std::filesystem::path& file);

    std::filesystem::path thumbnails_;
    db::DbAddress db_;
    WorkspaceAddress self_;
    asio::thread_pool& pool_;
    /// The latest scheduling of every snapshot that has a job or a save still
    /// to come; an entry goes when its scheduling has come to an end.
    std::map<db::SnapshotId, Scheduling> current_;
    Scheduling last_ = 0;
};

}  // namespace mediakeeper::workspace
