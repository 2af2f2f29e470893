/*
 * Starts and runs the actor of one show directory. `Workspace::start` resolves the directory,
 * creates its media folder and its meta folder under the roaming app data folder, starts the
 * database actor and the file monitor, then spawns `WorkspaceActor::run` on the system executor
 * and returns the address at once. The actor takes its messages one at a time and sends each to
 * the `handle` overload of its type. Requests are answered by the database actor; the reference
 * states they produce go to subscribers before the reply. Snapshot work goes to `SnapshotJobs`. On
 * `StopWorkspace` or a closed mailbox, the monitor and database stop before the stop is answered.
 */
#include "mediakeeper/workspace/workspace.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "common/json/utf8.hpp"
#include "common/logging.hpp"
#include "common/platform/folders.hpp"
#include "common/text.hpp"
#include "mediakeeper/db/actor.hpp"
#include "mediakeeper/workspace/config.hpp"
#include "mediakeeper/workspace/detail.hpp"
#include "mediakeeper/workspace/snapshots.hpp"

namespace mediakeeper::workspace {

namespace fs = std::filesystem;
namespace actor = keeper_common::actor;
using keeper::workspace::ReferenceUpdate;
using keeper_common::IoError;
using keeper_common::kv;

using detail::display_path;
using detail::log;
using detail::unwrap;

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

using Mailbox = actor::Mailbox<WorkspaceMessage>;

// What a request produces: the reference states to publish, or its error.
using RequestOutcome = std::expected<std::vector<ReferenceUpdate>, WorkspaceError>;

// Creates `folder` with its missing parents.
std::error_code create_folder(const fs::path& folder) {
    // Takes the error code instead of throwing. A folder that already exists is no error, so
    // callers may create the same folder on every start.
    std::error_code ec;
    fs::create_directories(folder, ec);
    return ec;
}

// The actor's state and handlers; it lives in the coroutine that runs it.
class WorkspaceActor {
  public:
    // `jobs_` is built from `thumbnails_`, `db_` and `self`, so it relies on `thumbnails_`, `db_`
    // and `self_` being declared, and thus initialized, before it. `self_` copies `self` before
    // `jobs_` takes it by move.
    WorkspaceActor(fs::path path, fs::path thumbnails, db::DbAddress db,
                   monitor::MonitorAddress monitor, WorkspaceAddress self, asio::thread_pool& pool)
        : path_(std::move(path)),
          thumbnails_(std::move(thumbnails)),
          db_(std::move(db)),
          monitor_(std::move(monitor)),
          self_(self),
          pool_(pool),
          jobs_(thumbnails_, db_, std::move(self), pool) {}

    // Takes one message at a time until the mailbox closes or the workspace is
    // stopped; each handler runs to its end before the next message is taken.
    asio::awaitable<void> run(std::shared_ptr<Mailbox> mailbox) {
        // The two startup messages go behind anything already in the mailbox, so they are handled
        // in turn like any other message.
        log().debug("Workspace started.", kv("path", display_path(path_)));
        (void)mailbox->tell(LookForUnmanagedAssets{});
        (void)mailbox->tell(ResumeSnapshotJobs{});
        // `stopped_` is only set by the `StopWorkspace` handler, so the loop ends right after that
        // message is handled.
        while (!stopped_) {
            // An empty message means the mailbox was closed; the loop then ends without any stop
            // reply to send.
            auto message = co_await mailbox->receive();
            if (!message) break;
            // Awaiting the handler keeps handlers from overlapping, so `jobs_` and `subscribers_`
            // never see two handlers at once.
            co_await std::visit([this](auto& m) { return handle(std::move(m)); }, *message);
        }
        // The workspace is gone: nothing reaches it any more, and its monitor
        // and database actor end with it, their threads joined, so that no
        // thread of theirs feeds the event loop afterwards.
        mailbox->close();
        // The monitor stops before the database. If the loop ended on a closed mailbox, `stopped_`
        // is empty and nobody is answered.
        co_await monitor::stop_monitor(monitor_);
        db_.stop();
        log().debug("Workspace stopped.", kv("path", display_path(path_)));
        if (stopped_) stopped_->send(actor::Unit{});
    }

  private:
    // ---- requests ----------------------------------------------------------

    asio::awaitable<void> handle(WorkspaceRequestMessage message) {
        // A requester that stopped waiting gets nothing done.
        if (message.reply.is_closed()) co_return;
        // Each request type has its own `handle_request`; every one yields the states to publish,
        // or the error that is sent back instead.
        auto outcome = co_await std::visit(
            [this](auto& request) { return handle_request(std::move(request)); }, message.request);
        // On failure nothing is published, even if the database had already changed part of its
        // state.
        if (!outcome) {
            message.reply.send(std::unexpected(std::move(outcome.error())));
            co_return;
        }
        // Published before the reply, so the requester's connection writes them
        // after its reply.
        for (const auto& update : *outcome) subscribers_.publish(update);
        message.reply.send(WorkspaceReply{});
    }

    // The thumbnails folder is created before the reference is stored, so a job scheduled below
    // always has a folder to render into.
    asio::awaitable<RequestOutcome> handle_request(AddMediaReference request) {
        log().debug("Adding reference.", kv("id", request.uuid.to_string()),
                    kv("location", keeper_common::cut_for_log(display_path(request.url))));
        // A url holding a zero byte names no file; it is refused before
        // anything is stored.
        if (auto checked = keeper_common::platform::check_path_text(request.url); !checked) {
            co_return std::unexpected(WorkspaceError{
                WorkspaceError::CanonicalizePath{request.url, IoError::from(checked.error())}});
        }
        // The error is shared because the closure writes it on a pool thread while the coroutine
        // reads it after `run_on_pool` resumes.
        auto folder_error = std::make_shared<std::error_code>();
        std::vector<std::function<void()>> create;
        create.emplace_back(
            [folder = thumbnails_, folder_error] { *folder_error = create_folder(folder); });
        // Folder creation blocks, so it runs on the blocking pool rather than on the actor's
        // executor.
        co_await detail::run_on_pool(pool_, co_await asio::this_coro::executor, std::move(create));
        if (*folder_error) {
            co_return std::unexpected(
                WorkspaceError{WorkspaceError::ThumbnailsFolder{IoError::from(*folder_error)}});
        }
        auto added = unwrap(co_await db_.ask(db::DbAddReference{request.uuid, request.url}));
        if (!added) co_return std::unexpected(std::move(added.error()));
        // Files under the show directory are already watched by the monitor's own folder; only
        // outside files get their own watch.
        if (!lies_inside(request.url, path_)) {
            (void)monitor_.tell(monitor::WatchCommand{monitor::Watch{{request.url}}});
        }
        log().debug("Added reference.", kv("id", request.uuid.to_string()),
                    kv("asset_id", added->asset.key.to_string()));
        // A new snapshot has no state to show yet, so nothing is published here. Its state is
        // published once its job ends and `attempt_ended` returns it.
        if (added->snapshot_created) {
            jobs_.schedule(added->asset, std::nullopt);
            co_return std::vector<ReferenceUpdate>{};
        }
        // An asset that already had its snapshot publishes the stored state with the new reference
        // at once.
        co_return std::vector<ReferenceUpdate>{
            build_reference_update(request.uuid, added->snapshot, added->asset)};
    }

    asio::awaitable<RequestOutcome> handle_request(RemoveMediaReferences request) {
        auto removed = unwrap(
            co_await db_.ask(db::DbRemoveReferences{std::move(request.uuids), request.purge_asset}));
        if (!removed) co_return std::unexpected(std::move(removed.error()));
        // Only the paths of removed assets that lie outside the show directory are unwatched,
        // matching what was watched when they were added.
        monitor::PathSet outside;
        for (const auto& path : removed->removed_asset_paths) {
            if (!lies_inside(path, path_)) outside.insert(path);
        }
        if (!outside.empty()) {
            (void)monitor_.tell(monitor::WatchCommand{monitor::Unwatch{std::move(outside)}});
        }
        // Thumbnails are deleted before the reply; a file that cannot be deleted is logged and
        // does not fail the request.
        co_await jobs_.records_deleted(removed->removed_snapshots);
        std::vector<ReferenceUpdate> updates;
        // Every removed reference is published as removed, with no other state.
        for (const auto& uuid : removed->removed_references) {
            ReferenceUpdate update;
            update.set_uuid(uuid.to_string());
            update.mutable_removed();
            updates.push_back(std::move(update));
        }
        co_return updates;
    }

    asio::awaitable<RequestOutcome> handle_request(DuplicateMediaReference request) {
        auto duplicated =
            unwrap(co_await db_.ask(db::DbDuplicateReference{request.source_uuid, request.dest_uuid}));
        if (!duplicated) co_return std::unexpected(std::move(duplicated.error()));
        // Nothing is published for a duplicate or a trigger; any state comes later from snapshot
        // jobs.
        co_return std::vector<ReferenceUpdate>{};
    }

    asio::awaitable<RequestOutcome> handle_request(TriggerMediaReference request) {
        auto triggered = unwrap(co_await db_.ask(db::DbTriggerReferences{std::move(request.uuids)}));
        if (!triggered) co_return std::unexpected(std::move(triggered.error()));
        co_return std::vector<ReferenceUpdate>{};
    }

    asio::awaitable<RequestOutcome> handle_request(ApplyTransformation request) {
        auto applied = unwrap(co_await db_.ask(
            db::DbApplyTransformation{request.uuid, std::move(request.transformation)}));
        if (!applied) co_return std::unexpected(std::move(applied.error()));
        log().debug("Sending snapshot generation request");
        // The new scheduling is made before the old record's thumbnail is deleted.
        jobs_.schedule(applied->asset, applied->transformation);
        if (const auto& old = applied->deleted_snapshot) {
            log().debug("Deleting old snapshot", kv("asset_id", old->asset_uuid.to_string()),
                        kv("transformation_id", old->transformation_uuid.to_string()));
            // The request still succeeds when the old thumbnail cannot be deleted; the error is
            // only logged.
            auto deleted = co_await jobs_.record_replaced(*old);
            if (!deleted) {
                log().error("Can't delete snapshot after transformation application due to error.",
                            kv("err", deleted.error().display()));
            }
        }
        co_return std::vector<ReferenceUpdate>{};
    }

    // ---- reference states --------------------------------------------------

    asio::awaitable<void> handle(GetReferences message) {
        // A requester that stopped waiting gets nothing, and the database is not asked.
        if (message.reply.is_closed()) co_return;
        auto all = unwrap(co_await db_.ask(db::DbFetchAll{}));
        if (!all) {
            message.reply.send(std::unexpected(std::move(all.error())));
            co_return;
        }
        // The pointers point into `all->snapshots`, which stays unchanged while the map is used.
        std::map<db::SnapshotId, const db::Snapshot*> snapshots;
        for (const auto& snapshot : all->snapshots) snapshots[snapshot.id()] = &snapshot;
        std::map<Uuid, db::Asset> assets;
        // Assets are moved into the map; `all->assets` is left moved-from and is not read again.
        for (auto& asset : all->assets) assets.emplace(asset.key, std::move(asset));
        std::vector<ReferenceUpdate> updates;
        updates.reserve(all->references.size());
        for (const auto& reference : all->references) {
            auto found = snapshots.find({reference.asset_uuid, reference.transformation_uuid});
            // A reference whose asset and transformation pair has no stored snapshot gets a null
            // snapshot in its state.
            const db::Snapshot* snapshot = found == snapshots.end() ? nullptr : found->second;
            updates.push_back(build_reference_update_indexed(reference.key, snapshot, assets,
                                                             reference.asset_uuid));
        }
        message.reply.send(std::move(updates));
    }

    asio::awaitable<void> handle(SubscriptionMessage message) {
        // The subscription change is applied before the reply, so a subscriber receives every
        // update published after its reply.
        subscribers_.apply(message.subscription);
        message.reply.send(actor::Unit{});
        co_return;
    }

    // ---- media files outside the show directory ----------------------------

    asio::awaitable<void> handle(LookForUnmanagedAssets) {
        log().trace("Looking for unmanaged assets");
        auto assets = unwrap(co_await db_.ask(db::DbGetAllAssets{}));
        // If the database fails, nothing is watched and the workspace goes on.
        if (!assets) co_return;
        monitor::PathSet outside;
        for (const auto& asset : *assets) {
            if (!lies_inside(asset.url, path_)) outside.insert(asset.url);
        }
        log().debug("Found unmanaged assets.", kv("count", outside.size()),
                    kv("path", display_path(path_)));
        if (!outside.empty()) {
            (void)monitor_.tell(monitor::WatchCommand{monitor::Watch{std::move(outside)}});
        }
    }

    // ---- snapshot jobs -----------------------------------------------------

    asio::awaitable<void> handle(ResumeSnapshotJobs) { co_await jobs_.resume(); }

    // Starts the job and returns at once; the job reports back with
    // `SnapshotGenerated`.
    asio::awaitable<void> handle(GenerateSnapshot message) {
        // `start` may drop the job when a later scheduling replaced it; either way the handler
        // returns without waiting for the rendering.
        jobs_.start(std::move(message));
        co_return;
    }

    asio::awaitable<void> handle(SnapshotGenerated message) {
        // Publishes only what was stored; an outdated attempt yields an empty list.
        publish(co_await jobs_.attempt_ended(std::move(message)));
    }

    asio::awaitable<void> handle(SaveAttempt attempt) {
        publish(co_await jobs_.save_again(std::move(attempt)));
    }

    void publish(const std::vector<ReferenceUpdate>& updates) {
        for (const auto& update : updates) subscribers_.publish(update);
    }

    // ---- the end -------------------------------------------------------------

    // The loop ends after this message and answers it once all has stopped.
    asio::awaitable<void> handle(StopWorkspace message) {
        // Keeps the reply instead of answering now; `run` answers it after the monitor and
        // database have stopped.
        stopped_ = std::move(message.reply);
        co_return;
    }

    // ---- changed media files -----------------------------------------------

    asio::awaitable<void> handle(monitor::PathChanged message) {
        // Only a regular file that an asset uses leads to new schedulings.
        co_await jobs_.file_changed(message.path);
    }

    fs::path path_;
    fs::path thumbnails_;
    db::DbAddress db_;
    // Lives only in the actor, so it is touched from its handlers alone.
    SubscriptionRegistry subscribers_;
    monitor::MonitorAddress monitor_;
    WorkspaceAddress self_;
    asio::thread_pool& pool_;
    // Declared after the fields its constructor takes.
    SnapshotJobs jobs_;
    // Set by `StopWorkspace`: the slot answered once the workspace has stopped.
    std::optional<actor::Reply<actor::Unit>> stopped_;
};

}  // namespace

// Failure keeps the given path in the error, so the caller sees what it asked for, not a resolved
// form.
std::expected<fs::path, WorkspaceError> canonical_show_directory(const fs::path& path) {
    auto canonical = keeper_common::platform::canonical_path(path);
    if (!canonical) {
        return std::unexpected(WorkspaceError{
            WorkspaceError::CanonicalizePath{path, IoError::from(canonical.error())}});
    }
    return std::move(*canonical);
}

// The steps run in order, and any failure returns before the next. Folders created before a
// failure stay on disk.
std::expected<WorkspaceAddress, WorkspaceError> Workspace::start(const fs::path& given) {
    auto& system = actor::System::current();
    auto canonical = canonical_show_directory(given);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    const fs::path path = std::move(*canonical);
    // A root has no name to give its meta folder; it is refused before any
    // folder is created in it.
    auto name = meta_folder_name(path);
    // The name comes from the resolved path, so two spellings of one directory share one meta
    // folder.
    if (!name) return std::unexpected(WorkspaceError{WorkspaceError::InvalidPath{path}});
    const fs::path media = path / k_media_folder;
    if (auto error = create_folder(media)) {
        return std::unexpected(WorkspaceError{WorkspaceError::MediaFolder{IoError::from(error)}});
    }
    auto roaming = keeper_common::platform::roaming_app_data_dir();
    if (!roaming) return std::unexpected(WorkspaceError{WorkspaceError::ConfigDir{}});
    // The meta folder lives in roaming app data, outside the show directory, so the media folder
    // holds only media.
    const fs::path meta = *roaming / k_app_folder / k_workspaces_folder / *name;
    if (auto error = create_folder(meta)) {
        return std::unexpected(WorkspaceError{WorkspaceError::MetaFolder{IoError::from(error)}});
    }
    auto db = db::DbActor::start(meta / k_database_folder);
    if (!db) return std::unexpected(WorkspaceError{WorkspaceError::Database{std::move(db.error())}});
    // The address comes before the monitor, which sends its `PathChanged` messages to that
    // address.
    auto address = actor::make_address<WorkspaceMessage>(system.executor());
    auto monitor = monitor::Monitor::start(system.executor(), media / k_assets_folder,
                                           address.recipient<monitor::PathChanged>());
    if (!monitor) {
        return std::unexpected(WorkspaceError{WorkspaceError::Watcher{std::move(monitor.error())}});
    }
    // The actor is shared with the coroutine below, which keeps it alive until `run` ends.
    auto workspace = std::make_shared<WorkspaceActor>(path, meta / k_thumbnails_folder,
                                                      std::move(*db), std::move(*monitor), address,
                                                      system.blocking_pool());
    asio::co_spawn(
        system.executor(),
        [workspace, mailbox = address.mailbox()]() -> asio::awaitable<void> {
            co_await workspace->run(mailbox);
        },
        asio::detached);
    // The address can be used at once; its messages wait in the mailbox until `run` takes them.
    return address;
}

}  // namespace mediakeeper::workspace
