#include "mediakeeper/monitor/watcher.hpp"

#include "common/logging.hpp"
#include "common/text.hpp"

namespace mediakeeper::monitor {

namespace fs = std::filesystem;
namespace platform = keeper_common::platform;
using keeper_common::cut_for_log;
using keeper_common::kv;

namespace {
const keeper_common::Logger& log() {
    static const auto logger = keeper_common::logger("mediakeeper::monitor::watcher");
    return logger;
}
}  // namespace

std::expected<FileWatcher, platform::WatchError> FileWatcher::create(
    const fs::path& root, std::weak_ptr<MonitorMailbox> monitor) {
    auto debouncer = platform::Debouncer::create(
        k_debounce_time, std::nullopt, [monitor = std::move(monitor)](platform::WatchBatch batch) {
            handle_event(monitor, std::move(batch));
        });
    if (!debouncer) return std::unexpected(debouncer.error());
    // On failure the debouncer is dropped here, which stops its threads.
    if (auto watched = (*debouncer)->watch(root, platform::RecursiveMode::Recursive); !watched) {
        return std::unexpected(watched.error());
    }
    return FileWatcher(std::move(*debouncer));
}

void FileWatcher::handle_event(const std::weak_ptr<MonitorMailbox>& monitor,
                               platform::WatchBatch batch) {
    const auto mailbox = monitor.lock();
    if (!mailbox) {
        log().error("Recipient has been dropped");
        return;
    }
    if (!mailbox->tell(WatcherEvents{std::move(batch)})) {
        log().error("Error sending event to recipient.",
                    kv("err", "send failed because receiver is gone"));
    }
}

// The paths are references' urls, texts that a client chose: the log lines
// keep their ends only. A file that does not exist yet is watched all the
// same, so that its references follow it once it is written. A path whose
// watch failed (its folder unreadable, the watch limit reached) is tried
// again when a later command names it, instead of counting as watched.
std::vector<fs::path> FileWatcher::watch(const PathSet& paths) {
    std::vector<fs::path> unseen;
    for (const auto& path : paths) {
        const bool retry = failed_.contains(path);
        if (!watched_.insert(path).second && !retry) {
            log().error("Reference already exists", kv("path", cut_for_log(path.string())));
            continue;
        }
        if (auto done = debouncer_->watch(path, platform::RecursiveMode::NonRecursive); !done) {
            failed_.insert(path);
            log().error("Error watching path", kv("err", cut_for_log(done.error().display())),
                        kv("path", cut_for_log(path.string())));
        } else if (retry) {
            failed_.erase(path);
            unseen.push_back(path);
        }
    }
    return unseen;
}

void FileWatcher::unwatch(const PathSet& paths) {
    for (const auto& path : paths) {
        failed_.erase(path);
        if (watched_.erase(path) == 0) {
            log().debug("Reference not found", kv("path", cut_for_log(path.string())));
            continue;
        }
        if (auto done = debouncer_->unwatch(path); !done) {
            log().error("Error unwatching path", kv("err", cut_for_log(done.error().display())),
                        kv("path", cut_for_log(path.string())));
        }
    }
}

}  // namespace mediakeeper::monitor
