#include "mediakeeper/workspace/snapshots.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "mediakeeper/workspace/detail.hpp"

namespace mediakeeper::workspace {

namespace fs = std::filesystem;
using detail::display_path;
using detail::log;
using detail::unwrap;
using keeper::workspace::ReferenceUpdate;
using keeper_common::kv;

namespace {

using WeakSelf = keeper_common::actor::WeakAddress<WorkspaceMessage>;
using Updates = std::vector<ReferenceUpdate>;

constexpr std::int64_t k_ns_per_second = 1'000'000'000;

// The pauses before a refused outcome is saved again: doubling from the first
// to the last, then the last each time.
constexpr std::chrono::milliseconds k_first_save_pause{1000};
constexpr std::chrono::milliseconds k_last_save_pause{4000};

// A failed snapshot is rendered again while its failure count is at most this:
// one scheduling makes at most four attempts.
constexpr std::uint8_t k_max_retried_tries = 3;

// Whether the retry rule renders a stored snapshot again.
bool retried(const db::Snapshot& snapshot) {
    return snapshot.state == db::SnapshotState::Failed && snapshot.num_tries <= k_max_retried_tries;
}

// Whether a stored snapshot still waits for a job: scheduled, or failed with
// attempts left.
bool unfinished(const db::Snapshot& snapshot) {
    return snapshot.state == db::SnapshotState::Scheduled || retried(snapshot);
}

db::SnapshotId snapshot_id(const db::Asset& asset,
                           const std::optional<db::Transformation>& transformation) {
    return {asset.key, transformation ? transformation->key : Uuid::nil()};
}

// The stamp of the file at `file`; none when there is no file.
std::optional<ThumbnailStamp> thumbnail_stamp(const fs::path& file) {
    struct ::stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return ThumbnailStamp{static_cast<std::uint64_t>(info.st_dev),
                          static_cast<std::uint64_t>(info.st_ino),
                          static_cast<std::int64_t>(info.st_size),
                          info.st_mtim.tv_sec * k_ns_per_second + info.st_mtim.tv_nsec,
                          info.st_ctim.tv_sec * k_ns_per_second + info.st_ctim.tv_nsec};
}

// Whether a thumbnail lies at `file`: a file that is not empty.
bool thumbnail_there(const std::optional<ThumbnailStamp>& stamp) {
    return stamp && stamp->size > 0;
}

// The last change of the file at `path` in nanoseconds since 1970: the later
// of its modification time, which a copy may carry over from an older file,
// and its status change time, which every write, replacement and rename sets.
// None when it is not a regular file.
std::optional<std::int64_t> last_change(const fs::path& path) {
    struct ::stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return std::max(info.st_mtim.tv_sec * k_ns_per_second + info.st_mtim.tv_nsec,
                    info.st_ctim.tv_sec * k_ns_per_second + info.st_ctim.tv_nsec);
}

// One stored rendering of a media file, to tell whether the file changed
// after it.
struct Rendering {
    // The thumbnail file when the record names one.
    std::optional<fs::path> thumbnail;
    // When the record was stored, in whole seconds since 1970.
    std::uint64_t stored_at = 0;
};

// The moment from which a change of the media file is one that `rendering`
// does not show, in nanoseconds since 1970. A thumbnail file is written right
// after the renderer read the media file, to the file system's own clock:
// a change from its writing on is a later one. Without a thumbnail (a sound
// file, a failed rendering) only the record's time is known, to the second:
// a change in a later second is a later one, and one in the very second of
// the store is taken for an earlier one, so that a file added right after it
// was copied is not rendered again at every start. Runs on the blocking pool.
std::int64_t changes_after(const Rendering& rendering) {
    if (rendering.thumbnail) {
        struct ::stat info {};
        if (::stat(rendering.thumbnail->c_str(), &info) == 0) {
            return info.st_mtim.tv_sec * k_ns_per_second + info.st_mtim.tv_nsec;
        }
    }
    return static_cast<std::int64_t>(rendering.stored_at + 1) * k_ns_per_second;
}

// Whether a snapshot's save failed because its record is gone.
bool snapshot_gone(const WorkspaceError& error) {
    const auto* database = std::get_if<WorkspaceError::Database>(&error.kind);
    return database != nullptr &&
           std::holds_alternative<db::DbError::SnapshotNotFound>(database->error.kind);
}

// Whether the store refused a save for a reason that may pass (no space left,
// an I/O error, a busy store), so that the same save may go through later.
bool refusal_may_pass(const WorkspaceError& error) {
    const auto* database = std::get_if<WorkspaceError::Database>(&error.kind);
    if (database == nullptr) return false;
    const auto* store = std::get_if<db::DbError::RocksDB>(&database->error.kind);
    return store != nullptr && store->may_heal;
}

// Renders the snapshot and reports back to the workspace. The thumbnail's
// stamp is taken when the request goes to the renderer, after every request
// queued before it has been answered: a file that an earlier rendering of the
// same snapshot wrote is then already there, and is not taken for this one's.
asio::awaitable<void> run_job(WeakSelf self, fs::path output, GenerateSnapshot job) {
    auto generator = generator::generator_service();
    auto before = std::make_shared<std::optional<ThumbnailStamp>>();
    generator::GeneratorRequest request{
        job.asset.url, output,
        job.transformation ? std::optional(job.transformation->to_proto()) : std::nullopt,
        [before, output] { *before = thumbnail_stamp(output); }};
    auto result = co_await generator::request_snapshot(generator, std::move(request));
    if (auto workspace = self.upgrade()) {
        (void)workspace->tell(SnapshotGenerated{std::move(job.asset), std::move(job.transformation),
                                                std::move(result), *before, job.scheduling});
    }
}

// Sends `attempt` back to the workspace once its pause has passed, with the
// next pause doubled up to the last.
asio::awaitable<void> save_later(WeakSelf self, SaveAttempt attempt) {
    asio::steady_timer pause(co_await asio::this_coro::executor, attempt.next_pause);
    (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    attempt.next_pause = std::min(attempt.next_pause * 2, k_last_save_pause);
    if (auto workspace = self.upgrade()) (void)workspace->tell(std::move(attempt));
}

}  // namespace

SnapshotJobs::SnapshotJobs(fs::path thumbnails, db::DbAddress db, WorkspaceAddress self,
                           asio::thread_pool& pool)
    : thumbnails_(std::move(thumbnails)), db_(std::move(db)), self_(std::move(self)), pool_(pool) {}

bool SnapshotJobs::is_current(const db::SnapshotId& id, Scheduling scheduling) const {
    auto found = current_.find(id);
    return found != current_.end() && found->second == scheduling;
}

bool SnapshotJobs::outdated(const db::SnapshotId& id, Scheduling scheduling,
                            const char* what) const {
    if (is_current(id, scheduling)) return false;
    log().debug("Dropped what an earlier scheduling of the snapshot left.", kv("what", what),
                kv("asset_id", id.asset_uuid.to_string()),
                kv("transformation_id", id.transformation_uuid.to_string()));
    return true;
}

void SnapshotJobs::settle(const db::SnapshotId& id, Scheduling scheduling) {
    if (is_current(id, scheduling)) current_.erase(id);
}

fs::path SnapshotJobs::thumbnail_of(const db::Asset& asset,
                                    const std::optional<db::Transformation>& transformation) const {
    const auto id = snapshot_id(asset, transformation);
    return snapshot_path(thumbnails_, id.asset_uuid, id.transformation_uuid);
}

void SnapshotJobs::schedule(const db::Asset& asset,
                            std::optional<db::Transformation> transformation) {
    const Scheduling scheduling = ++last_;
    current_[snapshot_id(asset, transformation)] = scheduling;
    (void)self_.tell(GenerateSnapshot{asset, std::move(transformation), scheduling});
}

asio::awaitable<void> SnapshotJobs::reschedule(const db::Asset& asset) {
    auto rescheduled = unwrap(co_await db_.ask(db::DbRescheduleSnapshots{asset}));
    if (!rescheduled) {
        log().error("Database error.", kv("err", rescheduled.error().display()));
        co_return;
    }
    for (auto& transformation : *rescheduled) schedule(asset, std::move(transformation));
}

asio::awaitable<void> SnapshotJobs::resume() {
    auto listed = unwrap(co_await db_.ask(db::DbListSnapshots{}));
    if (!listed) {
        log().error("Database error.", kv("err", listed.error().display()));
        co_return;
    }
    // Every media file with its rendered snapshots: a change since one of
    // them was made is one that snapshot does not show.
    struct Media {
        db::Asset asset;
        std::vector<Rendering> renderings;
        bool changed = false;
    };
    std::map<Uuid, Media> rendered;
    for (const auto& entry : *listed) {
        if (unfinished(entry.snapshot)) continue;
        auto& media = rendered.try_emplace(entry.asset.key, Media{entry.asset, {}}).first->second;
        std::optional<fs::path> thumbnail;
        if (entry.snapshot.url) thumbnail = thumbnail_of(entry.asset, entry.transformation);
        media.renderings.push_back(Rendering{std::move(thumbnail), entry.snapshot.date_modified});
    }
    std::vector<std::function<void()>> look;
    look.emplace_back([&rendered] {
        for (auto& [key, media] : rendered) {
            const auto changed = last_change(media.asset.url);
            if (!changed) continue;
            for (const auto& rendering : media.renderings) {
                if (*changed >= changes_after(rendering)) media.changed = true;
            }
        }
    });
    co_await detail::run_on_pool(pool_, co_await asio::this_coro::executor, std::move(look));

    std::set<Uuid> rescheduled;
    for (const auto& [key, media] : rendered) {
        if (!media.changed) continue;
        co_await reschedule(media.asset);
        rescheduled.insert(key);
    }
    std::size_t resumed = 0;
    for (auto& entry : *listed) {
        if (!unfinished(entry.snapshot) || rescheduled.contains(entry.asset.key)) continue;
        schedule(entry.asset, std::move(entry.transformation));
        ++resumed;
    }
    log().debug("Resumed snapshot jobs.", kv("count", resumed), kv("changed", rescheduled.size()));
}

asio::awaitable<void> SnapshotJobs::file_changed(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) co_return;
    auto found = unwrap(co_await db_.ask(db::DbFindAssetByPath{path}));
    if (!found) {
        log().error("Database error.", kv("err", found.error().display()));
        co_return;
    }
    if (*found) co_await reschedule(**found);
}

void SnapshotJobs::start(GenerateSnapshot job) {
    const auto id = snapshot_id(job.asset, job.transformation);
    if (outdated(id, job.scheduling, "job")) return;
    asio::co_spawn(
        self_.mailbox()->executor(),
        run_job(self_.downgrade(), thumbnail_of(job.asset, job.transformation), std::move(job)),
        asio::detached);
}

// What the renderer answered becomes the outcome to store. A picture or video
// counts as rendered only when this rendering wrote its thumbnail file; the
// renderer answers success without one when it could not make a picture (a
// zero size, a picture beyond its pixel budget, a frame that does not decode).
asio::awaitable<Updates> SnapshotJobs::attempt_ended(SnapshotGenerated message) {
    const auto id = snapshot_id(message.asset, message.transformation);
    if (outdated(id, message.scheduling, "outcome")) co_return Updates{};
    const fs::path thumbnail = thumbnail_of(message.asset, message.transformation);
    SaveAttempt attempt{std::move(message.asset), std::move(message.transformation),
                        db::GenerationFailed{}, k_first_save_pause, message.scheduling};
    if (message.result) {
        db::Asset rendered = attempt.asset;
        rendered.update_from_media_info(std::move(*message.result));
        const auto now = thumbnail_stamp(thumbnail);
        if (rendered.media_type == db::MediaType::Audio) {
            attempt.asset = std::move(rendered);
            attempt.outcome = db::GenerationFinished{std::nullopt};
        } else if (thumbnail_there(now) && now != message.thumbnail_before) {
            attempt.asset = std::move(rendered);
            attempt.outcome = db::GenerationFinished{display_path(thumbnail)};
        } else {
            message.result =
                std::unexpected(generator::GeneratorError{generator::GeneratorError::Generator{
                    "No thumbnail was written to " + display_path(thumbnail)}});
        }
    }
    if (!message.result) {
        log().error("Generator failed with an error.", kv("err", message.result.error().display()));
    }
    co_return co_await save(std::move(attempt));
}

asio::awaitable<Updates> SnapshotJobs::save_again(SaveAttempt attempt) {
    co_return co_await save(std::move(attempt));
}

// Stores the outcome of an attempt of the current scheduling and returns the
// new state of every reference that uses its snapshot.
asio::awaitable<Updates> SnapshotJobs::save(SaveAttempt attempt) {
    const auto id = snapshot_id(attempt.asset, attempt.transformation);
    if (outdated(id, attempt.scheduling, "save")) co_return Updates{};
    const fs::path thumbnail = thumbnail_of(attempt.asset, attempt.transformation);
    // The thumbnail may have gone while a refused save waited.
    if (const auto* finished = std::get_if<db::GenerationFinished>(&attempt.outcome);
        finished != nullptr && finished->thumbnail &&
        !thumbnail_there(thumbnail_stamp(thumbnail))) {
        log().error("Generator failed with an error.",
                    kv("err", "The thumbnail " + display_path(thumbnail) + " is gone"));
        attempt.outcome = db::GenerationFailed{};
    }
    auto saved = unwrap(co_await db_.ask(db::DbSaveGenerationResult{
        attempt.asset, attempt.outcome,
        attempt.transformation ? std::optional(id.transformation_uuid) : std::nullopt}));
    if (!saved) {
        if (refusal_may_pass(saved.error())) {
            // The record stays scheduled, and no job would render it again
            // before a restart: the outcome is kept and saved again later.
            if (attempt.refusals++ == 0) {
                log().error("Database error.", kv("err", saved.error().display()));
                log().debug("Saving the snapshot again later.",
                            kv("asset_id", id.asset_uuid.to_string()),
                            kv("transformation_id", id.transformation_uuid.to_string()));
            }
            asio::co_spawn(co_await asio::this_coro::executor,
                           save_later(self_.downgrade(), std::move(attempt)), asio::detached);
            co_return Updates{};
        }
        log().error("Database error.", kv("err", saved.error().display()));
        settle(id, attempt.scheduling);
        if (snapshot_gone(saved.error())) {
            // Its references were removed while the job ran, and with them
            // the record: the file the renderer wrote belongs to nothing. A
            // thumbnail is named after its record, and no record can come
            // back while this handler runs, so whatever lies at that path is
            // left over.
            co_await delete_leftover(thumbnail);
        }
        co_return Updates{};
    }
    if (attempt.refusals > 0) {
        log().info("Saved the snapshot that the store had refused.",
                   kv("asset_id", id.asset_uuid.to_string()),
                   kv("transformation_id", id.transformation_uuid.to_string()));
    }
    Updates updates;
    updates.reserve(saved->references.size());
    for (const auto& reference : saved->references) {
        updates.push_back(build_reference_update(reference.key, saved->snapshot, saved->asset));
    }
    // The record now names no thumbnail (a sound file, or a failed attempt):
    // a file left at its path from an earlier rendering belongs to nothing.
    const auto* finished = std::get_if<db::GenerationFinished>(&attempt.outcome);
    if (finished == nullptr || !finished->thumbnail) co_await delete_leftover(thumbnail);
    // At most four attempts per scheduling: the job goes again after the
    // failures that leave the count at 1, 2 and 3.
    if (retried(saved->snapshot)) {
        (void)self_.tell(GenerateSnapshot{std::move(attempt.asset),
                                          std::move(attempt.transformation), attempt.scheduling});
    } else {
        settle(id, attempt.scheduling);
    }
    co_return updates;
}

asio::awaitable<void> SnapshotJobs::records_deleted(const std::set<db::SnapshotId>& ids) {
    std::vector<std::function<void()>> deletions;
    for (const auto& id : ids) {
        deletions.emplace_back(
            [file = snapshot_path(thumbnails_, id.asset_uuid, id.transformation_uuid)] {
                detail::delete_thumbnail(file, true);
            });
    }
    co_await detail::run_on_pool(pool_, co_await asio::this_coro::executor, std::move(deletions));
}

asio::awaitable<std::expected<void, keeper_common::IoError>> SnapshotJobs::record_replaced(
    const db::SnapshotId& id) {
    auto deleted = std::make_shared<std::expected<void, keeper_common::IoError>>();
    std::vector<std::function<void()>> remove;
    remove.emplace_back(
        [file = snapshot_path(thumbnails_, id.asset_uuid, id.transformation_uuid), deleted] {
            *deleted = detail::delete_file(file);
        });
    co_await detail::run_on_pool(pool_, co_await asio::this_coro::executor, std::move(remove));
    co_return std::move(*deleted);
}

asio::awaitable<void> SnapshotJobs::delete_leftover(const fs::path& file) {
    std::vector<std::function<void()>> remove;
    remove.emplace_back([file] { detail::delete_thumbnail(file, false); });
    co_await detail::run_on_pool(pool_, co_await asio::this_coro::executor, std::move(remove));
}

}  // namespace mediakeeper::workspace
