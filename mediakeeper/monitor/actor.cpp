#include "mediakeeper/monitor/actor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "common/logging.hpp"
#include "mediakeeper/monitor/paths.hpp"
#include "mediakeeper/monitor/watcher.hpp"

namespace mediakeeper::monitor {

namespace fs = std::filesystem;
namespace actor = keeper_common::actor;
namespace platform = keeper_common::platform;
using keeper_common::kv;

namespace {

const keeper_common::Logger& log() {
    static const auto logger = keeper_common::logger("mediakeeper::monitor::actor");
    return logger;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Sends every path to the workspace without waiting; a closed workspace
// mailbox drops the message.
void forward_changed_paths(const actor::WeakRecipient<PathChanged>& workspace,
                           const std::vector<fs::path>& paths) {
    for (const auto& path : paths) (void)workspace.tell(PathChanged{drop_verbatim_prefix(path)});
}

// A workspace's command. Files watched at last after a failed watch count as
// changed: nothing saw them while they were not watched.
void handle_command(FileWatcher& watcher, const actor::WeakRecipient<PathChanged>& workspace,
                    const WatchCommand& command) {
    if (const auto* watch = std::get_if<Watch>(&command)) {
        forward_changed_paths(workspace, watcher.watch(watch->paths));
    } else {
        watcher.unwatch(std::get<Unwatch>(command).paths);
    }
}

// The actor's loop: one message at a time until its mailbox closes or it is
// stopped. The file watcher, and with it the debouncer's thread, ends with the
// loop, before the mailbox closes and before a stop is answered.
asio::awaitable<void> run_monitor(std::shared_ptr<MonitorMailbox> mailbox, FileWatcher watcher,
                                  actor::WeakRecipient<PathChanged> workspace) {
    std::optional<actor::Reply<actor::Unit>> stopped;
    while (!stopped) {
        auto message = co_await mailbox->receive();
        if (!message) break;
        std::visit(Overloaded{
                       [&](WatchCommand& command) { handle_command(watcher, workspace, command); },
                       [&](WatcherEvents& events) {
                           handle_watcher_events(workspace, std::move(events.batch));
                       },
                       [&](StopMonitor& stop) { stopped = std::move(stop.reply); },
                   },
                   *message);
    }
    {
        // Joins the debouncer's thread: no batch is handed over after this.
        const FileWatcher ending = std::move(watcher);
    }
    mailbox->close();
    if (stopped) stopped->send(actor::Unit{});
}

}  // namespace

asio::awaitable<void> stop_monitor(const MonitorAddress& monitor) {
    (void)co_await monitor.ask<actor::Unit>(
        [](actor::Reply<actor::Unit> reply) { return MonitorMessage{StopMonitor{std::move(reply)}}; });
}

std::string MonitorError::display() const { return "Notify error: " + kind.error.display(); }

std::string MonitorError::debug() const { return "Notify(" + kind.error.debug() + ")"; }

void handle_watcher_events(const actor::WeakRecipient<PathChanged>& workspace,
                           platform::WatchBatch batch) {
    if (!workspace.is_alive()) {
        log().error("Recipient on monitor has been dropped");
        return;
    }
    if (auto* errors = std::get_if<std::vector<platform::WatchError>>(&batch)) {
        log().error("Received errors event from watcher.",
                    kv("err", platform::debug_errors(*errors)));
        return;
    }
    const auto& events = std::get<std::vector<platform::WatchEvent>>(batch);
    const auto summarized = summarize_paths(events);
    log().debug("Summarized event paths from watcher.",
                kv("summarized_paths", debug_paths(summarized)));
    forward_changed_paths(workspace, summarized);
}

std::expected<MonitorAddress, MonitorError> Monitor::start(
    asio::any_io_executor executor, const fs::path& folder,
    actor::WeakRecipient<PathChanged> workspace) {
    auto address = actor::make_address<MonitorMessage>(executor);
    std::weak_ptr<MonitorMailbox> self = address.mailbox();
    log().debug("Starting monitor actor for FileWatcher at path.", kv("path", folder.string()));
    auto watcher = FileWatcher::create(folder, std::move(self));
    if (!watcher)
        return std::unexpected(MonitorError{MonitorError::Notify{std::move(watcher.error())}});
    asio::co_spawn(executor,
                   run_monitor(address.mailbox(), std::move(*watcher), std::move(workspace)),
                   asio::detached);
    return address;
}

}  // namespace mediakeeper::monitor
