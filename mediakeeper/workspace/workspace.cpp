#include "mediakeeper/workspace/workspace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/json/utf8.hpp"
#include "common/logging.hpp"
#include "common/platform/folders.hpp"
#include "common/text.hpp"
#include "mediakeeper/db/actor.hpp"
#include "mediakeeper/workspace/config.hpp"

namespace mediakeeper::workspace {

namespace fs = std::filesystem;
namespace actor = keeper_common::actor;
using keeper::workspace::ReferenceUpdate;
using keeper_common::IoError;
using keeper_common::kv;

namespace {

const keeper_common::Logger& log() {
    static const keeper_common::Logger logger("mediakeeper::workspace::workspace");
    return logger;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string display_path(const fs::path& path) {
    return keeper_common::json::utf8_lossy(path.native());
}

using Mailbox = actor::Mailbox<WorkspaceMessage>;
using WeakSelf = actor::WeakAddress<WorkspaceMessage>;

// What a request produces: the reference states to publish, or its error.
using RequestOutcome = std::expected<std::vector<ReferenceUpdate>, WorkspaceError>;

// A database answer with both of its failures as `WorkspaceError`.
template <class R>
std::expected<R, WorkspaceError> unwrap(db::DbAnswer<R> answer) {
    if (!answer) return std::unexpected(WorkspaceError{WorkspaceError::Communication{answer.error()}});
    if (!*answer) return std::unexpected(WorkspaceError{WorkspaceError::Database{answer->error()}});
    return std::move(**answer);
}

// Whether a snapshot's save failed because its record is gone.
bool snapshot_gone(const WorkspaceError& error) {
    const auto* database = std::get_if<WorkspaceError::Database>(&error.kind);
    return database != nullptr &&
           std::holds_alternative<db::DbError::SnapshotNotFound>(database->error.kind);
}

// Whether the store itself failed a snapshot's save (a refused write, such as
// on a full disk, or a store that cannot be opened again after one): the save
// may go through once the store takes writes again.
bool store_refused(const WorkspaceError& error) {
    const auto* database = std::get_if<WorkspaceError::Database>(&error.kind);
    return database != nullptr &&
           std::holds_alternative<db::DbError::RocksDB>(database->error.kind);
}

// The pauses before a refused snapshot is saved again: doubling from the
// first to the last, then the last each time.
constexpr std::chrono::milliseconds k_first_save_pause{1000};
constexpr std::chrono::milliseconds k_last_save_pause{4000};

// The stamp of the file at `file`; none when there is no file.
std::optional<ThumbnailStamp> thumbnail_stamp(const fs::path& file) {
    struct ::stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    constexpr std::int64_t k_ns = 1'000'000'000;
    return ThumbnailStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                          static_cast<std::int64_t>(info.st_size),
                          info.st_mtim.tv_sec * k_ns + info.st_mtim.tv_nsec,
                          info.st_ctim.tv_sec * k_ns + info.st_ctim.tv_nsec};
}

// Whether the renderer left a thumbnail at `file`: a file that is not empty
// and not the one that lay there before the job (`before`), which an earlier
// rendering of the same snapshot wrote.
bool holds_thumbnail(const fs::path& file, const std::optional<ThumbnailStamp>& before) {
    const auto now = thumbnail_stamp(file);
    return now && now->size > 0 && now != before;
}

// Creates `folder` with its missing parents.
std::error_code create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return ec;
}

// Deletes one file; a file that does not exist is an error too.
std::expected<void, IoError> delete_file(const fs::path& file) {
    if (::unlink(file.c_str()) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

// Deletes a thumbnail file and logs a failure; runs on the blocking pool. A
// file that is not there counts as a failure only when `must_exist`.
void delete_thumbnail(const fs::path& file, bool must_exist) {
    auto deleted = delete_file(file);
    if (deleted) return;
    if (!must_exist && deleted.error().code == std::errc::no_such_file_or_directory) return;
    log().error("Can't delete snapshot due to error.", kv("err", deleted.error().display()));
}

// A failed snapshot is rendered again while its failure count is at most this:
// one scheduling makes at most four attempts.
constexpr std::uint8_t k_max_retried_tries = 3;

// Whether the retry rule renders a stored snapshot again.
bool retried(const db::Snapshot& snapshot) {
    return snapshot.state == db::SnapshotState::Failed && snapshot.num_tries <= k_max_retried_tries;
}

asio::awaitable<void> wait_for(actor::OneshotReceiver<actor::Unit> all_done) {
    (void)co_await all_done.receive();
}

// Hands every task to `pool` at once, to run side by side; the returned
// awaitable completes on `executor` once all of them have ended. Not a
// coroutine itself: the tasks never become a coroutine's parameters, which
// GCC 12 may destroy twice when a lambda captured them.
asio::awaitable<void> run_on_pool(asio::thread_pool& pool, const asio::any_io_executor& executor,
                                  std::vector<std::function<void()>> tasks) {
    auto [done, all_done] = actor::oneshot<actor::Unit>(executor);
    if (tasks.empty()) {
        done.send(actor::Unit{});
        return wait_for(std::move(all_done));
    }
    struct Countdown {
        std::atomic<std::size_t> left;
        actor::Reply<actor::Unit> done;
    };
    auto countdown = std::make_shared<Countdown>();
    countdown->left = tasks.size();
    countdown->done = std::move(done);
    for (auto& task : tasks) {
        asio::post(pool, [task = std::move(task), countdown] {
            task();
            if (countdown->left.fetch_sub(1) == 1) countdown->done.send(actor::Unit{});
        });
    }
    return wait_for(std::move(all_done));
}

// The actor's state and handlers; it lives in the coroutine that runs it.
class WorkspaceActor {
  public:
    WorkspaceActor(fs::path path, fs::path thumbnails, db::DbAddress db,
                   monitor::MonitorAddress monitor, WorkspaceAddress self, asio::thread_pool& pool)
        : path_(std::move(path)),
          thumbnails_(std::move(thumbnails)),
          db_(std::move(db)),
          monitor_(std::move(monitor)),
          self_(std::move(self)),
          pool_(pool) {}

    // Takes one message at a time until the mailbox closes or the workspace is
    // stopped; each handler runs to its end before the next message is taken.
    asio::awaitable<void> run(std::shared_ptr<Mailbox> mailbox) {
        log().debug("Workspace started.", kv("path", display_path(path_)));
        (void)mailbox->tell(LookForUnmanagedAssets{});
        (void)mailbox->tell(ResumeSnapshotJobs{});
        while (!stopped_) {
            auto message = co_await mailbox->receive();
            if (!message) break;
            co_await std::visit([this](auto& m) { return handle(std::move(m)); }, *message);
        }
        // The workspace is gone: nothing reaches it any more, and its monitor
        // and database actor end with it, their threads joined, so that no
        // thread of theirs feeds the event loop afterwards.
        mailbox->close();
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
        auto outcome = co_await std::visit(
            [this](auto& request) { return handle_request(std::move(request)); }, message.request);
        if (!outcome) {
            message.reply.send(std::unexpected(std::move(outcome.error())));
            co_return;
        }
        // Published before the reply, so the requester's connection writes them
        // after its reply.
        for (const auto& update : *outcome) subscribers_.publish(update);
        message.reply.send(WorkspaceReply{});
    }

    asio::awaitable<RequestOutcome> handle_request(AddMediaReference request) {
        log().debug("Adding reference.", kv("id", request.uuid.to_string()),
                    kv("location", keeper_common::cut_for_log(display_path(request.url))));
        // A url holding a zero byte names no file; it is refused before
        // anything is stored.
        if (auto checked = keeper_common::platform::check_path_text(request.url); !checked) {
            co_return std::unexpected(WorkspaceError{
                WorkspaceError::CanonicalizePath{request.url, IoError::from(checked.error())}});
        }
        auto folder_error = std::make_shared<std::error_code>();
        std::vector<std::function<void()>> create;
        create.emplace_back(
            [folder = thumbnails_, folder_error] { *folder_error = create_folder(folder); });
        co_await run_on_pool(pool_, co_await asio::this_coro::executor, std::move(create));
        if (*folder_error) {
            co_return std::unexpected(
                WorkspaceError{WorkspaceError::ThumbnailsFolder{IoError::from(*folder_error)}});
        }
        auto added = unwrap(co_await db_.ask(db::DbAddReference{request.uuid, request.url}));
        if (!added) co_return std::unexpected(std::move(added.error()));
        if (!lies_inside(request.url, path_)) {
            (void)monitor_.tell(monitor::WatchCommand{monitor::Watch{{request.url}}});
        }
        log().debug("Added reference.", kv("id", request.uuid.to_string()),
                    kv("asset_id", added->asset.key.to_string()));
        if (added->snapshot_created) {
            (void)self_.tell(GenerateSnapshot{added->asset, std::nullopt});
            co_return std::vector<ReferenceUpdate>{};
        }
        co_return std::vector<ReferenceUpdate>{
            build_reference_update(request.uuid, added->snapshot, added->asset)};
    }

    asio::awaitable<RequestOutcome> handle_request(RemoveMediaReferences request) {
        auto removed = unwrap(
            co_await db_.ask(db::DbRemoveReferences{std::move(request.uuids), request.purge_asset}));
        if (!removed) co_return std::unexpected(std::move(removed.error()));
        monitor::PathSet outside;
        for (const auto& path : removed->removed_asset_paths) {
            if (!lies_inside(path, path_)) outside.insert(path);
        }
        if (!outside.empty()) {
            (void)monitor_.tell(monitor::WatchCommand{monitor::Unwatch{std::move(outside)}});
        }
        std::vector<std::function<void()>> deletions;
        for (const auto& id : removed->removed_snapshots) {
            deletions.emplace_back(
                [file = snapshot_path(thumbnails_, id.asset_uuid, id.transformation_uuid)] {
                    delete_thumbnail(file, true);
                });
        }
        co_await run_on_pool(pool_, co_await asio::this_coro::executor, std::move(deletions));
        std::vector<ReferenceUpdate> updates;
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
        (void)self_.tell(GenerateSnapshot{applied->asset, applied->transformation});
        if (const auto& old = applied->deleted_snapshot) {
            log().debug("Deleting old snapshot", kv("asset_id", old->asset_uuid.to_string()),
                        kv("transformation_id", old->transformation_uuid.to_string()));
            auto deleted = std::make_shared<std::expected<void, IoError>>();
            std::vector<std::function<void()>> remove;
            remove.emplace_back(
                [file = snapshot_path(thumbnails_, old->asset_uuid, old->transformation_uuid),
                 deleted] { *deleted = delete_file(file); });
            co_await run_on_pool(pool_, co_await asio::this_coro::executor, std::move(remove));
            if (!*deleted) {
                log().error("Can't delete snapshot after transformation application due to error.",
                            kv("err", deleted->error().display()));
            }
        }
        co_return std::vector<ReferenceUpdate>{};
    }

    // ---- reference states --------------------------------------------------

    asio::awaitable<void> handle(GetReferences message) {
        if (message.reply.is_closed()) co_return;
        auto all = unwrap(co_await db_.ask(db::DbFetchAll{}));
        if (!all) {
            message.reply.send(std::unexpected(std::move(all.error())));
            co_return;
        }
        std::map<db::SnapshotId, const db::Snapshot*> snapshots;
        for (const auto& snapshot : all->snapshots) snapshots[snapshot.id()] = &snapshot;
        std::map<Uuid, db::Asset> assets;
        for (auto& asset : all->assets) assets.emplace(asset.key, std::move(asset));
        std::vector<ReferenceUpdate> updates;
        updates.reserve(all->references.size());
        for (const auto& reference : all->references) {
            auto found = snapshots.find({reference.asset_uuid, reference.transformation_uuid});
            const db::Snapshot* snapshot = found == snapshots.end() ? nullptr : found->second;
            updates.push_back(build_reference_update_indexed(reference.key, snapshot, assets,
                                                             reference.asset_uuid));
        }
        message.reply.send(std::move(updates));
    }

    asio::awaitable<void> handle(SubscriptionMessage message) {
        subscribers_.apply(message.subscription);
        message.reply.send(actor::Unit{});
        co_return;
    }

    // ---- media files outside the show directory ----------------------------

    asio::awaitable<void> handle(LookForUnmanagedAssets) {
        log().trace("Looking for unmanaged assets");
        auto assets = unwrap(co_await db_.ask(db::DbGetAllAssets{}));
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

    // Queues the jobs that a previous run of the service left unfinished: every
    // snapshot stored as scheduled, and every failed one with attempts left.
    asio::awaitable<void> handle(ResumeSnapshotJobs) {
        auto unfinished = unwrap(co_await db_.ask(db::DbListUnfinishedSnapshots{}));
        if (!unfinished) {
            log().error("Database error.", kv("err", unfinished.error().display()));
            co_return;
        }
        std::size_t count = 0;
        for (auto& entry : *unfinished) {
            if (entry.snapshot.state != db::SnapshotState::Scheduled && !retried(entry.snapshot)) {
                continue;
            }
            (void)self_.tell(
                GenerateSnapshot{std::move(entry.asset), std::move(entry.transformation)});
            ++count;
        }
        log().debug("Resumed snapshot jobs.", kv("count", count), kv("path", display_path(path_)));
    }

    // Starts the job and returns at once; the job reports back with
    // `SnapshotGenerated`.
    asio::awaitable<void> handle(GenerateSnapshot message) {
        asio::co_spawn(co_await asio::this_coro::executor,
                       run_job(self_.downgrade(), thumbnails_, std::move(message.asset),
                               std::move(message.transformation)),
                       asio::detached);
    }

    static asio::awaitable<void> run_job(WeakSelf self, fs::path thumbnails, db::Asset asset,
                                         std::optional<db::Transformation> transformation) {
        auto generator = generator::generator_service();
        generator::GeneratorRequest request{
            asset.url,
            snapshot_path(thumbnails, asset.key, transformation ? transformation->key : Uuid::nil()),
            transformation ? std::optional(transformation->to_proto()) : std::nullopt};
        auto before = thumbnail_stamp(request.output);
        auto result = co_await generator::request_snapshot(generator, std::move(request));
        if (auto workspace = self.upgrade()) {
            (void)workspace->tell(SnapshotGenerated{std::move(asset), std::move(transformation),
                                                    std::move(result), std::move(before)});
        }
    }

    // The end of an attempt: what the renderer answered becomes the outcome
    // to store. A picture or video counts as rendered only when its thumbnail
    // file was written; the renderer answers success without one when it
    // could not make a picture (a zero size, a picture beyond its pixel
    // budget, a frame that does not decode).
    asio::awaitable<void> handle(SnapshotGenerated message) {
        const fs::path thumbnail = snapshot_path(
            thumbnails_, message.asset.key,
            message.transformation ? message.transformation->key : Uuid::nil());
        SaveAttempt attempt{std::move(message.asset), std::move(message.transformation),
                            db::GenerationFailed{}, k_first_save_pause};
        if (message.result) {
            db::Asset rendered = attempt.asset;
            rendered.update_from_media_info(std::move(*message.result));
            if (rendered.media_type == db::MediaType::Audio) {
                attempt.asset = std::move(rendered);
                attempt.outcome = db::GenerationFinished{std::nullopt};
            } else if (holds_thumbnail(thumbnail, message.thumbnail_before)) {
                attempt.asset = std::move(rendered);
                attempt.outcome = db::GenerationFinished{display_path(thumbnail)};
            } else {
                message.result = std::unexpected(generator::GeneratorError{
                    generator::GeneratorError::Generator{"No thumbnail was written to " +
                                                         display_path(thumbnail)}});
            }
        }
        if (!message.result) {
            log().error("Generator failed with an error.", kv("err", message.result.error().display()));
        }
        co_await save(std::move(attempt));
    }

    asio::awaitable<void> handle(SaveAttempt attempt) { co_await save(std::move(attempt)); }

    // Stores the outcome of an attempt and publishes the new state of every
    // reference that uses its snapshot.
    asio::awaitable<void> save(SaveAttempt attempt) {
        const Uuid transformation_uuid =
            attempt.transformation ? attempt.transformation->key : Uuid::nil();
        const fs::path thumbnail = snapshot_path(thumbnails_, attempt.asset.key, transformation_uuid);
        auto saved = unwrap(co_await db_.ask(db::DbSaveGenerationResult{
            attempt.asset, attempt.outcome,
            attempt.transformation ? std::optional(transformation_uuid) : std::nullopt}));
        if (!saved) {
            log().error("Database error.", kv("err", saved.error().display()));
            if (snapshot_gone(saved.error())) {
                // Its references were removed while the job ran, and with them
                // the record: the file the renderer wrote belongs to nothing.
                // A thumbnail is named after its record, and no record can
                // come back while this handler runs, so whatever lies at that
                // path is left over.
                co_await delete_leftover(thumbnail);
            } else if (store_refused(saved.error())) {
                // The record stays scheduled, and no job would render it again
                // before a restart: the outcome is kept and saved again later.
                log().debug("Saving the snapshot again later.",
                            kv("asset_id", attempt.asset.key.to_string()),
                            kv("transformation_id", transformation_uuid.to_string()),
                            kv("pause_ms", attempt.next_pause.count()));
                asio::co_spawn(co_await asio::this_coro::executor,
                               save_later(self_.downgrade(), std::move(attempt)), asio::detached);
            }
            co_return;
        }
        std::vector<ReferenceUpdate> updates;
        updates.reserve(saved->references.size());
        for (const auto& reference : saved->references) {
            updates.push_back(build_reference_update(reference.key, saved->snapshot, saved->asset));
        }
        // The record now names no thumbnail (a sound file, or a failed
        // attempt): a file left at its path from an earlier rendering belongs
        // to nothing any more.
        const auto* finished = std::get_if<db::GenerationFinished>(&attempt.outcome);
        if (finished == nullptr || !finished->thumbnail) co_await delete_leftover(thumbnail);
        // At most four attempts per scheduling: the job goes again after the
        // failures that leave the count at 1, 2 and 3.
        if (retried(saved->snapshot)) {
            (void)self_.tell(
                GenerateSnapshot{std::move(attempt.asset), std::move(attempt.transformation)});
        }
        for (const auto& update : updates) subscribers_.publish(update);
    }

    // Sends `attempt` back to the workspace once its pause has passed, with
    // the next pause doubled up to the last.
    static asio::awaitable<void> save_later(WeakSelf self, SaveAttempt attempt) {
        asio::steady_timer pause(co_await asio::this_coro::executor, attempt.next_pause);
        (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        attempt.next_pause = std::min(attempt.next_pause * 2, k_last_save_pause);
        if (auto workspace = self.upgrade()) (void)workspace->tell(std::move(attempt));
    }

    // Deletes the thumbnail file `file` when there is one, on the blocking pool.
    asio::awaitable<void> delete_leftover(const fs::path& file) {
        std::vector<std::function<void()>> remove;
        remove.emplace_back([file] { delete_thumbnail(file, false); });
        co_await run_on_pool(pool_, co_await asio::this_coro::executor, std::move(remove));
    }

    // ---- the end -------------------------------------------------------------

    // The loop ends after this message and answers it once all has stopped.
    asio::awaitable<void> handle(StopWorkspace message) {
        stopped_ = std::move(message.reply);
        co_return;
    }

    // ---- changed media files -----------------------------------------------

    asio::awaitable<void> handle(monitor::PathChanged message) {
        std::error_code ec;
        if (!fs::is_regular_file(message.path, ec)) co_return;
        auto found = unwrap(co_await db_.ask(db::DbFindAssetByPath{message.path}));
        if (!found) {
            log().error("Database error.", kv("err", found.error().display()));
            co_return;
        }
        if (!*found) co_return;
        auto rescheduled = unwrap(co_await db_.ask(db::DbRescheduleSnapshots{**found}));
        if (!rescheduled) {
            log().error("Database error.", kv("err", rescheduled.error().display()));
            co_return;
        }
        for (auto& transformation : *rescheduled) {
            (void)self_.tell(GenerateSnapshot{**found, std::move(transformation)});
        }
    }

    fs::path path_;
    fs::path thumbnails_;
    db::DbAddress db_;
    SubscriptionRegistry subscribers_;
    monitor::MonitorAddress monitor_;
    WorkspaceAddress self_;
    asio::thread_pool& pool_;
    // Set by `StopWorkspace`: the slot answered once the workspace has stopped.
    std::optional<actor::Reply<actor::Unit>> stopped_;
};

}  // namespace

std::expected<fs::path, WorkspaceError> canonical_show_directory(const fs::path& path) {
    auto canonical = keeper_common::platform::canonical_path(path);
    if (!canonical) {
        return std::unexpected(WorkspaceError{
            WorkspaceError::CanonicalizePath{path, IoError::from(canonical.error())}});
    }
    return std::move(*canonical);
}

std::expected<WorkspaceAddress, WorkspaceError> Workspace::start(const fs::path& given) {
    auto& system = actor::System::current();
    auto canonical = canonical_show_directory(given);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    const fs::path path = std::move(*canonical);
    // A root has no name to give its meta folder; it is refused before any
    // folder is created in it.
    auto name = meta_folder_name(path);
    if (!name) return std::unexpected(WorkspaceError{WorkspaceError::InvalidPath{path}});
    const fs::path media = path / k_media_folder;
    if (auto error = create_folder(media)) {
        return std::unexpected(WorkspaceError{WorkspaceError::MediaFolder{IoError::from(error)}});
    }
    auto roaming = keeper_common::platform::roaming_app_data_dir();
    if (!roaming) return std::unexpected(WorkspaceError{WorkspaceError::ConfigDir{}});
    const fs::path meta = *roaming / k_app_folder / k_workspaces_folder / *name;
    if (auto error = create_folder(meta)) {
        return std::unexpected(WorkspaceError{WorkspaceError::MetaFolder{IoError::from(error)}});
    }
    auto db = db::DbActor::start(meta / k_database_folder);
    if (!db) return std::unexpected(WorkspaceError{WorkspaceError::Database{std::move(db.error())}});
    auto address = actor::make_address<WorkspaceMessage>(system.executor());
    auto monitor = monitor::Monitor::start(system.executor(), media / k_assets_folder,
                                           address.recipient<monitor::PathChanged>());
    if (!monitor) {
        return std::unexpected(WorkspaceError{WorkspaceError::Watcher{std::move(monitor.error())}});
    }
    auto workspace = std::make_shared<WorkspaceActor>(path, meta / k_thumbnails_folder,
                                                      std::move(*db), std::move(*monitor), address,
                                                      system.blocking_pool());
    asio::co_spawn(
        system.executor(),
        [workspace, mailbox = address.mailbox()]() -> asio::awaitable<void> {
            co_await workspace->run(mailbox);
        },
        asio::detached);
    return address;
}

}  // namespace mediakeeper::workspace
