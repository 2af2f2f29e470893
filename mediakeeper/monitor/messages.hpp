#pragma once

// The messages of the file-system monitor: the commands a workspace sends it,
// the batches its watcher hands over, and the changed paths it sends back.

#include <filesystem>
#include <set>
#include <variant>

#include "common/actor/actor.hpp"
#include "common/platform/watcher.hpp"

namespace mediakeeper::monitor {

/// A set of paths; two paths are one entry when they are equal component by
/// component.
using PathSet = std::set<std::filesystem::path>;

/// A path below the watched folders that changed (to the workspace).
struct PathChanged {
    std::filesystem::path path;
};

/// Starts watching each path as a single file.
struct Watch {
    PathSet paths;
};

/// Stops watching each path.
struct Unwatch {
    PathSet paths;
};

/// A workspace's command to its monitor; it has no reply.
using WatchCommand = std::variant<Watch, Unwatch>;

/// One delivery of the watcher: debounced changes or watcher errors.
struct WatcherEvents {
    keeper_common::platform::WatchBatch batch;
};

/// Stops the monitor (from its workspace): its watcher's threads have ended
/// when the reply comes.
struct StopMonitor {
    keeper_common::actor::Reply<keeper_common::actor::Unit> reply;
};

/// Everything the monitor's mailbox takes.
using MonitorMessage = std::variant<WatchCommand, WatcherEvents, StopMonitor>;

using MonitorAddress = keeper_common::actor::Address<MonitorMessage>;
using MonitorMailbox = keeper_common::actor::Mailbox<MonitorMessage>;

}  // namespace mediakeeper::monitor
