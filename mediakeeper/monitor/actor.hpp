#pragma once

// The file-system monitor of one workspace: an actor that watches the
// workspace's assets folder recursively and, on the workspace's command,
// single media files, and sends every changed path to the workspace as one
// `PathChanged`.
//
// Changes arrive in batches at most every 500 ms, each change at least 2 s
// after it happened; a path named by several changes of one batch is sent
// once. Nothing is lost for want of mailbox room: batches and `PathChanged`
// messages are queued whatever the mailboxes hold.

#include <asio/any_io_executor.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "common/actor/actor.hpp"
#include "common/platform/watcher.hpp"
#include "mediakeeper/monitor/messages.hpp"

namespace mediakeeper::monitor {

/// The failure to start a monitor: the watcher facility's error.
struct MonitorError {
    struct Notify {
        keeper_common::platform::WatchError error;
    };
    Notify kind;

    /// "Notify error: " followed by the watcher error's text.
    [[nodiscard]] std::string display() const;
    /// "Notify(" + the watcher error's debug form + ")".
    [[nodiscard]] std::string debug() const;
};

/// The monitor actor; see `Monitor::start`.
class Monitor {
  public:
    /// Watches `folder` recursively and runs the monitor on `executor` (the
    /// workspace's event loop). Every changed path goes to `workspace` as
    /// `PathChanged`; the monitor does not keep the workspace alive. Accepts
    /// `WatchCommand` through the returned address, sent with `tell`. Fails
    /// with `MonitorError` when `folder` cannot be watched (for example when it
    /// does not exist); no actor runs then.
    [[nodiscard]] static std::expected<MonitorAddress, MonitorError> start(
        asio::any_io_executor executor, const std::filesystem::path& folder,
        keeper_common::actor::WeakRecipient<PathChanged> workspace);
};

/// Stops the monitor at `monitor`: it stops watching, and its watcher's
/// threads have ended when this completes, so that nothing hands it batches
/// any more. Messages still queued behind the stop are dropped. A monitor that
/// has already ended counts as stopped.
[[nodiscard]] asio::awaitable<void> stop_monitor(const MonitorAddress& monitor);

/// What the monitor does with one batch: log watcher errors, or forward the
/// summarised changed paths to `workspace`, each without its verbatim prefix
/// where that is safe. A batch for a workspace that is gone is dropped with an
/// error line. Runs on the monitor's thread.
void handle_watcher_events(const keeper_common::actor::WeakRecipient<PathChanged>& workspace,
                           keeper_common::platform::WatchBatch batch);

}  // namespace mediakeeper::monitor
