#pragma once

// The workspace of one show directory: an actor on the service's main loop
// that keeps the show directory's folders, its database actor, its file-system
// monitor, its subscribers and its snapshot jobs. Connections send it the host
// application's requests (`WorkspaceRequest`), ask it for the states of its
// references (`GetReferences`) and subscribe to its notifications
// (`Subscription`). Workspaces, once started, run until the service stops.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/actor/actor.hpp"
#include "common/io_error.hpp"
#include "common/uuid.hpp"
#include "keeper_workspace.pb.h"
#include "mediakeeper/db/error.hpp"
#include "mediakeeper/db/messages.hpp"
#include "mediakeeper/db/models.hpp"
#include "mediakeeper/generator/actor.hpp"
#include "mediakeeper/generator/error.hpp"
#include "mediakeeper/monitor/actor.hpp"
#include "mediakeeper/monitor/messages.hpp"
#include "mediakeeper/registry.hpp"
#include "qm_data.pb.h"

namespace mediakeeper::workspace {

using keeper_common::Uuid;

/// The failure of a workspace's start or of one of its requests.
struct WorkspaceError {
    /// A message to an actor (database, workspace, factory) failed.
    struct Communication {
        keeper_common::actor::MailboxError error;
    };
    /// The show directory could not be canonicalised; the path as given.
    struct CanonicalizePath {
        std::filesystem::path path;
        keeper_common::IoError error;
    };
    /// A snapshot request failed (no request of the workspace returns it).
    struct Generator {
        generator::GeneratorError error;
    };
    struct Database {
        db::DbError error;
    };
    struct MediaFolder {
        keeper_common::IoError error;
    };
    struct ThumbnailsFolder {
        keeper_common::IoError error;
    };
    struct Watcher {
        monitor::MonitorError error;
    };
    /// The canonical show directory has no last name (a drive or file-system root).
    struct InvalidPath {
        std::filesystem::path path;
    };
    /// The roaming application-data folder cannot be determined.
    struct ConfigDir {};
    struct MetaFolder {
        keeper_common::IoError error;
    };

    using Kind = std::variant<Communication, CanonicalizePath, Generator, Database, MediaFolder,
                              ThumbnailsFolder, Watcher, InvalidPath, ConfigDir, MetaFolder>;
    Kind kind;

    /// The exact text, for example "Database error: " + the database error's
    /// text or "Invalid workspace path: " + the path.
    [[nodiscard]] std::string display() const;
    /// The variant name with its values in parentheses.
    [[nodiscard]] std::string debug() const;
};

// ---- requests from connections -------------------------------------------
// The requests have constructors: GCC 12 destroys a braced aggregate temporary
// inside a `co_await` expression twice, and these are built in such
// expressions.

/// Adds the untransformed reference `uuid` to the media file `url` (the path as
/// the client sent it).
struct AddMediaReference {
    AddMediaReference(Uuid uuid_, std::filesystem::path url_) : uuid(uuid_), url(std::move(url_)) {}
    Uuid uuid;
    std::filesystem::path url;
};

/// Removes references; with `purge_asset`, every record of their media files.
struct RemoveMediaReferences {
    RemoveMediaReferences(std::vector<Uuid> uuids_, bool purge_asset_)
        : uuids(std::move(uuids_)), purge_asset(purge_asset_) {}
    std::vector<Uuid> uuids;
    bool purge_asset = false;
};

/// Stores `dest_uuid` as a copy of `source_uuid`.
struct DuplicateMediaReference {
    DuplicateMediaReference(Uuid source_uuid_, Uuid dest_uuid_)
        : source_uuid(source_uuid_), dest_uuid(dest_uuid_) {}
    Uuid source_uuid;
    Uuid dest_uuid;
};

/// Applies `transformation` to the reference `uuid` and renders its snapshot.
struct ApplyTransformation {
    ApplyTransformation(Uuid uuid_, qm::data::Transformation transformation_)
        : uuid(uuid_), transformation(std::move(transformation_)) {}
    Uuid uuid;
    qm::data::Transformation transformation;
};

/// Stamps the media files of the references as triggered.
struct TriggerMediaReference {
    explicit TriggerMediaReference(std::vector<Uuid> uuids_) : uuids(std::move(uuids_)) {}
    std::vector<Uuid> uuids;
};

/// One request of the host application to a workspace.
using WorkspaceRequest = std::variant<AddMediaReference, RemoveMediaReferences,
                                      DuplicateMediaReference, ApplyTransformation,
                                      TriggerMediaReference>;

/// The answer to a `WorkspaceRequest`: success only, or the error. The reference
/// states the request causes are published to the subscribers, not returned.
using WorkspaceReply = std::expected<void, WorkspaceError>;

/// The states of all references of a workspace, or the error.
using ReferencesReply =
    std::expected<std::vector<keeper::workspace::ReferenceUpdate>, WorkspaceError>;

// ---- the workspace's mailbox ---------------------------------------------

/// A `WorkspaceRequest` with its reply slot.
struct WorkspaceRequestMessage {
    WorkspaceRequest request;
    keeper_common::actor::Reply<WorkspaceReply> reply;
};

/// Asks for the states of all references, in the database's order.
struct GetReferences {
    keeper_common::actor::Reply<ReferencesReply> reply;
};

/// A `Subscription` (subscribe or unsubscribe a connection) with the slot that
/// confirms it was applied.
struct SubscriptionMessage {
    Subscription subscription;
    keeper_common::actor::Reply<keeper_common::actor::Unit> reply;
};

/// Sent by the workspace to itself once it has started: watch the media files
/// that lie outside the show directory.
struct LookForUnmanagedAssets {};

/// Sent by the workspace to itself once it has started: queue a job for every
/// stored snapshot that a job should still render, and schedule again the
/// snapshots of every media file that changed since they were stored. Jobs
/// live only in memory, so those of a service that ended while they waited
/// are lost; their snapshots stay scheduled (or failed with attempts left) in
/// the store. Changes made while the service was stopped, or noticed by the
/// watcher too late to be handled before it stopped, were never seen.
struct ResumeSnapshotJobs {};

/// Tells apart the schedulings of a snapshot: each one (an add, an apply, a
/// changed media file, the start of the workspace) takes a new number, and
/// its retries keep it. Only the outcome of a snapshot's latest scheduling is
/// saved.
using Scheduling = std::uint64_t;

/// A snapshot job: render the snapshot of `asset` with `transformation` (absent
/// for the untransformed snapshot). Sent by the workspace to itself.
struct GenerateSnapshot {
    db::Asset asset;
    std::optional<db::Transformation> transformation;
    Scheduling scheduling = 0;
};

/// One writing of a thumbnail file: its identity, size and change times. The
/// renderer rewrites a thumbnail in place, so a file with the stamp it had
/// before a rendering is one that rendering did not write.
struct ThumbnailStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const ThumbnailStamp&, const ThumbnailStamp&) = default;
};

/// The end of one attempt of a snapshot job.
struct SnapshotGenerated {
    db::Asset asset;
    std::optional<db::Transformation> transformation;
    generator::GeneratorReply result;
    /// The thumbnail file as it was when the request went to the renderer, if
    /// there was one.
    std::optional<ThumbnailStamp> thumbnail_before = std::nullopt;
    Scheduling scheduling = 0;
};

/// Stops the workspace (from the factory, when the service ends): messages
/// queued behind it are dropped and later ones fail at their senders, its
/// monitor stops watching and its database actor stops; their threads have
/// ended when the reply comes.
struct StopWorkspace {
    keeper_common::actor::Reply<keeper_common::actor::Unit> reply;
};

/// The outcome of one attempt of a snapshot job, still to be stored. Sent by
/// the workspace to itself after a pause when the store refused to save it
/// for a reason that may pass (a full disk, an I/O error, a busy store), so
/// that the attempt is not lost while the snapshot's record stays scheduled;
/// it is saved again until the store takes it, the record turns out to be
/// gone, or the snapshot has been scheduled again.
struct SaveAttempt {
    db::Asset asset;
    std::optional<db::Transformation> transformation;
    db::GenerationOutcome outcome;
    /// The pause before the next save should this one be refused as well.
    std::chrono::milliseconds next_pause;
    Scheduling scheduling = 0;
    /// How often the store has refused this outcome: the first refusal alone
    /// is logged.
    unsigned refusals = 0;
};

/// Everything a workspace's mailbox takes. `monitor::PathChanged` comes from
/// its monitor.
using WorkspaceMessage = std::variant<WorkspaceRequestMessage, GetReferences, SubscriptionMessage,
                                      LookForUnmanagedAssets, ResumeSnapshotJobs, GenerateSnapshot,
                                      SnapshotGenerated, SaveAttempt, monitor::PathChanged,
                                      StopWorkspace>;

/// The address of a running workspace.
using WorkspaceAddress = keeper_common::actor::Address<WorkspaceMessage>;

// ---- starting and talking to a workspace ---------------------------------

/// The canonical form of the show directory `path`, which keys its workspace;
/// `WorkspaceError::CanonicalizePath` naming `path` when it has none.
[[nodiscard]] std::expected<std::filesystem::path, WorkspaceError> canonical_show_directory(
    const std::filesystem::path& path);

/// The workspace actor; see `Workspace::start`.
class Workspace {
  public:
    /// Starts the workspace of the show directory `path` on the current actor
    /// system's main loop: canonicalises the path, creates its "Media" folder
    /// and its meta folder, opens its database and watches its
    /// "Media/Assets" folder (which must exist). Fails with the first error;
    /// folders created before it stay. Call on the main loop's thread.
    [[nodiscard]] static std::expected<WorkspaceAddress, WorkspaceError> start(
        const std::filesystem::path& path);
};

/// Sends `request` to the workspace and awaits its answer; a mailbox failure
/// becomes `WorkspaceError::Communication`. Waits for room in a full mailbox.
[[nodiscard]] asio::awaitable<WorkspaceReply> send_request(const WorkspaceAddress& workspace,
                                                           WorkspaceRequest request);

/// The states of all references of the workspace (`GetReferences`); a mailbox
/// failure becomes `WorkspaceError::Communication`.
[[nodiscard]] asio::awaitable<ReferencesReply> fetch_references(const WorkspaceAddress& workspace);

/// Applies `subscription` at the workspace and awaits its confirmation; fails
/// only when the workspace's mailbox fails.
[[nodiscard]] asio::awaitable<std::expected<void, keeper_common::actor::MailboxError>>
send_subscription(const WorkspaceAddress& workspace, Subscription subscription);

/// `send_subscription` with `Subscribe` / `Unsubscribe` of `recipient`, built
/// outside the caller's `co_await` expression.
[[nodiscard]] asio::awaitable<std::expected<void, keeper_common::actor::MailboxError>> subscribe(
    const WorkspaceAddress& workspace, const ReferenceUpdateRecipient& recipient);
[[nodiscard]] asio::awaitable<std::expected<void, keeper_common::actor::MailboxError>> unsubscribe(
    const WorkspaceAddress& workspace, const ReferenceUpdateRecipient& recipient);

/// Queues `Unsubscribe` of `recipient` at the workspace without waiting, for a
/// connection that has ended: its entry goes at once, not at the workspace's
/// next publication, which an idle show never makes. Nothing happens when the
/// workspace has stopped.
void drop_subscription(const WorkspaceAddress& workspace,
                       const ReferenceUpdateRecipient& recipient);

// ---- folder layout and names ---------------------------------------------

/// The show directory's folder of media files.
inline constexpr const char* k_media_folder = "Media";
/// The folder inside "Media" that is watched recursively.
inline constexpr const char* k_assets_folder = "Assets";
/// The folder of the meta folders, below the application folder.
inline constexpr const char* k_workspaces_folder = "Workspaces";
inline constexpr const char* k_database_folder = "Database";
inline constexpr const char* k_thumbnails_folder = "Thumbnails";

/// The meta folder's name of the canonical show directory `path`: its last
/// name (ill-formed UTF-8 replaced by U+FFFD), "-" and the path's 64-bit hash
/// in decimal. Nothing when the path has no last name (a root).
[[nodiscard]] std::optional<std::string> meta_folder_name(const std::filesystem::path& path);

/// The thumbnail file of a snapshot: `thumbnails` joined with the asset uuid,
/// "-", the transformation uuid (nil for the untransformed snapshot) and ".jpg".
[[nodiscard]] std::filesystem::path snapshot_path(const std::filesystem::path& thumbnails,
                                                  const Uuid& asset_uuid,
                                                  const Uuid& transformation_uuid);

/// True when the media path, as stored, lies inside the canonical show
/// directory: its components begin with all of the directory's. Media paths
/// outside are watched one by one.
[[nodiscard]] bool lies_inside(const std::filesystem::path& media,
                               const std::filesystem::path& show_directory);

// ---- reference states ----------------------------------------------------

/// The state of a reference whose snapshot and asset are at hand: pending
/// (scheduled), failed with 500, or ready with the asset's media information
/// and the snapshot's thumbnail when it has one.
[[nodiscard]] keeper::workspace::ReferenceUpdate build_reference_update(const Uuid& reference,
                                                                       const db::Snapshot& snapshot,
                                                                       const db::Asset& asset);

/// The state of a reference for the full list: failed with 500 when its
/// snapshot is missing; as `build_reference_update` when the asset is found
/// under `asset_uuid`; a finished snapshot whose asset is gone is failed with
/// 502 (with a thumbnail) or 503 (without).
[[nodiscard]] keeper::workspace::ReferenceUpdate build_reference_update_indexed(
    const Uuid& reference, const db::Snapshot* snapshot, const std::map<Uuid, db::Asset>& assets,
    const Uuid& asset_uuid);

}  // namespace mediakeeper::workspace
