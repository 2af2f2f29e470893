#pragma once

// The monitor's file watcher: the debounced watcher of the assets folder and of
// single media files, whose batches are handed to the monitor's mailbox.

#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/platform/watcher.hpp"
#include "mediakeeper/monitor/messages.hpp"

namespace mediakeeper::monitor {

/// How long a change waits before it is handed over; the watcher looks for due
/// changes every quarter of it.
inline constexpr std::chrono::milliseconds k_debounce_time{2000};

/// Watches one folder recursively and any number of single files. Used on the
/// monitor's thread; its batches arrive on the debouncer's thread.
class FileWatcher {
  public:
    /// Starts the debouncer and watches `root` recursively; batches go to the
    /// monitor's mailbox without keeping it alive. `root` itself is watched on
    /// return and the folders below it are joined right after, off the caller's
    /// thread. Fails when the debouncer cannot start or `root` cannot be
    /// watched (for example when it is missing).
    [[nodiscard]] static std::expected<FileWatcher, keeper_common::platform::WatchError> create(
        const std::filesystem::path& root, std::weak_ptr<MonitorMailbox> monitor);

    /// Hands one batch to the monitor without waiting; the batch is dropped,
    /// with an error line, when the monitor is gone or its mailbox has closed.
    /// Runs on the debouncer's thread.
    static void handle_event(const std::weak_ptr<MonitorMailbox>& monitor,
                             keeper_common::platform::WatchBatch batch);

    /// Watches each path as a single file, whether it exists yet or not;
    /// failures and paths already watched are logged, and every path stays in
    /// the watched set. A path whose watch failed is tried again when named
    /// again; gives the paths so watched at last, whose files may have
    /// changed unseen while they were not watched.
    [[nodiscard]] std::vector<std::filesystem::path> watch(const PathSet& paths);

    /// Stops watching each path; failures and unknown paths are logged.
    void unwatch(const PathSet& paths);

    /// The single files named by `watch` and not yet by `unwatch`.
    [[nodiscard]] const PathSet& watched() const { return watched_; }

  private:
    explicit FileWatcher(std::unique_ptr<keeper_common::platform::Debouncer> debouncer)
        : debouncer_(std::move(debouncer)) {}

    std::unique_ptr<keeper_common::platform::Debouncer> debouncer_;
    PathSet watched_;
    // The paths of `watched_` whose watch failed.
    PathSet failed_;
};

}  // namespace mediakeeper::monitor
