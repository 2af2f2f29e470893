/*
 * The factory actor and the service functions around it. create starts workspaces for the saved
 * locations before the actor takes any message. start_workspace_factory registers the address and
 * posts that construction to the main loop, where supervise passes each message to handle. load
 * canonicalises a requested path, reuses or starts a workspace, and rewrites the config from the
 * map's keys. stop sends StopWorkspace to every workspace, awaits each, and ends the actor.
 * load_workspace and stop_workspace_factory are the ask wrappers that callers use.
 */
#include "mediakeeper/workspace/factory.hpp"

#include <iostream>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "common/json/utf8.hpp"
#include "common/logging.hpp"

namespace mediakeeper::workspace {

namespace fs = std::filesystem;
namespace actor = keeper_common::actor;
using keeper_common::kv;

namespace {

const keeper_common::Logger& log() {
    static const keeper_common::Logger logger("mediakeeper::workspace::factory");
    return logger;
}

std::string display_path(const fs::path& path) {
    return keeper_common::json::utf8_lossy(path.native());
}

}  // namespace

WorkspaceFactory WorkspaceFactory::create(ConfigIO config) {
    WorkspaceFactory factory(std::move(config));
    std::vector<fs::path> locations;
    // A config that fails to load leaves locations empty: the factory starts with no workspaces,
    // and the file is not touched here.
    if (auto loaded = factory.config_.load()) {
        locations = std::move(loaded->workspaces.locations);
    } else {
        log().warn("Workspace factory can't load config. Probably it's just the first start",
                   kv("cfgio", factory.config_.debug()), kv("error", loaded.error().display()));
    }
    for (const auto& location : locations) {
        log().info("Loading workspace.", kv("workspace_path", display_path(location)));
        // A saved location is keyed by its canonical path, as a requested one
        // is: a link left behind by a moved show, or a relative location,
        // leads to the one workspace of the folder it names.
        auto canonical = canonical_show_directory(location);
        // Two saved entries naming the same folder start only one workspace. The check is only
        // possible once canonicalisation has succeeded.
        if (canonical && factory.running_workspaces_.contains(canonical->native())) {
            log().debug("Workspace is already running.",
                        kv("workspace_path", display_path(*canonical)));
            continue;
        }
        // A canonicalisation failure becomes the same reply type, so both kinds of failure go
        // through one warning.
        auto started = canonical ? Workspace::start(*canonical)
                                 : LoadWorkspaceReply(std::unexpect, std::move(canonical.error()));
        if (!started) {
            log().warn("Workspace factory can't load workspace.",
                       kv("workspace_path", display_path(location)),
                       kv("err", started.error().debug()));
            continue;
        }
        // canonical holds a value here, because started can only succeed when canonical did.
        factory.running_workspaces_[canonical->native()] = std::move(*started);
    }
    return factory;
}

asio::awaitable<void> WorkspaceFactory::handle(FactoryMessage message, actor::Context& context) {
    // FactoryMessage has two alternatives, so whatever is not LoadWorkspace is StopWorkspaces.
    if (auto* load_message = std::get_if<LoadWorkspace>(&message)) {
        co_await load(std::move(*load_message));
    } else {
        co_await stop(std::move(std::get<StopWorkspaces>(message)), context);
    }
}

asio::awaitable<void> WorkspaceFactory::stop(StopWorkspaces message, actor::Context& context) {
    // Every workspace is asked first, so that they all stop side by side;
    // then each answer is awaited.
    log().info("Stopping workspaces.", kv("count", running_workspaces_.size()));
    std::vector<actor::OneshotReceiver<actor::Unit>> answers;
    for (const auto& [location, workspace] : running_workspaces_) {
        auto [reply, answer] = actor::oneshot<actor::Unit>(co_await asio::this_coro::executor);
        // Only a workspace whose mailbox took the message gets its answer awaited, so a closed
        // workspace cannot leave stop waiting forever.
        if (workspace.tell(StopWorkspace{std::move(reply)})) answers.push_back(std::move(answer));
    }
    // Cleared before the wait, so running_workspaces is already empty while the workspaces stop.
    running_workspaces_.clear();
    for (auto& answer : answers) (void)co_await answer.receive();
    // The factory ends with this message: its mailbox closes, and later loads
    // fail.
    context.stop();
    message.reply.send(actor::Unit{});
}

asio::awaitable<void> WorkspaceFactory::load(LoadWorkspace message) {
    // When the requester has already gone, nothing starts and the config is not rewritten.
    if (message.reply.is_closed()) co_return;
    auto key = canonical_show_directory(message.path);
    if (!key) {
        message.reply.send(std::unexpected(std::move(key.error())));
        co_return;
    }
    const fs::path& canonical = *key;
    if (auto running = running_workspaces_.find(canonical.native());
        running != running_workspaces_.end()) {
        log().debug("Workspace is already running.", kv("workspace_path", display_path(canonical)));
        // The running workspace's address is copied into the reply; the map keeps its entry.
        message.reply.send(running->second);
        co_return;
    }
    log().debug("Workspace is starting fresh.", kv("workspace_path", display_path(canonical)));
    // handle serves one message at a time to its end, so no second load for the same key can slip
    // in between this find and the insert.
    auto started = Workspace::start(canonical);
    if (!started) {
        message.reply.send(std::unexpected(std::move(started.error())));
        co_return;
    }
    // Inserted before the config is built, so the new location is written too.
    running_workspaces_[canonical.native()] = *started;
    Config config;
    // The file lists the map's keys in sorted order. A saved location that failed to start in
    // create drops out of the file at the next successful load.
    for (const auto& [location, address] : running_workspaces_) {
        config.workspaces.locations.emplace_back(location);
    }
    // A failed save is only logged: the workspace still runs and is returned, but it is not
    // restarted at the next start-up unless a later save succeeds.
    if (auto saved = config_.save(config); !saved) {
        log().warn("Can't save workspaces list.", kv("err", saved.error().display()));
    }
    message.reply.send(std::move(*started));
}

WorkspaceFactoryAddress start_workspace_factory(actor::System& system) {
    // The address exists before the actor does, so messages sent before the construction runs wait
    // in its mailbox.
    auto address = actor::make_address<FactoryMessage>(system.executor());
    system.register_service<WorkspaceFactoryAddress>(address);
    // Queued, so that it runs once the main loop gets control and never inside
    // the caller: the service's start-up creates its listener first. Messages
    // sent meanwhile wait in the mailbox.
    asio::post(system.executor(), [address, &system] {
        // The service has ended before its loop first ran: nothing is loaded.
        if (system.stopping()) {
            // Closing the mailbox makes every pending and later ask fail instead of waiting.
            address.mailbox()->close();
            return;
        }
        auto config = ConfigIO::config_file_path();
        if (!config) {
            std::cerr << "Can't create WorkspaceFactory with default config: "
                      << config.error().debug() << std::endl;
            address.mailbox()->close();
            return;
        }
        // supervise runs the factory on this address. Because restarting always returns false, a
        // failure closes the mailbox instead of building a new factory.
        actor::supervise(WorkspaceFactory::create(std::move(*config)), address);
    });
    return address;
}

asio::awaitable<void> stop_workspace_factory(actor::System& system) {
    // Marks the system as stopping before the ask, so a construction that is still queued sees
    // stopping() and closes the mailbox instead of loading workspaces.
    system.begin_stop();
    auto factory = system.service<WorkspaceFactoryAddress>();
    if (!factory) co_return;
    (void)co_await factory->ask<actor::Unit>([](actor::Reply<actor::Unit> reply) {
        return FactoryMessage{StopWorkspaces{std::move(reply)}};
    });
}

WorkspaceFactoryAddress workspace_factory_service() {
    auto& system = actor::System::current();
    // The first call in a system starts and registers the factory; later calls get that same
    // address.
    if (auto registered = system.service<WorkspaceFactoryAddress>()) return *registered;
    return start_workspace_factory(system);
}

asio::awaitable<LoadWorkspaceReply> load_workspace(const WorkspaceFactoryAddress& factory,
                                                   fs::path path) {
    // path is captured by reference and moved into the message when the message is built. It lives
    // in this coroutine's frame, which outlasts the ask.
    auto answer = co_await factory.ask<LoadWorkspaceReply>(
        [&path](actor::Reply<LoadWorkspaceReply> reply) {
            return FactoryMessage{LoadWorkspace{std::move(path), std::move(reply)}};
        });
    if (!answer) {
        co_return std::unexpected(WorkspaceError{WorkspaceError::Communication{answer.error()}});
    }
    co_return std::move(*answer);
}

}  // namespace mediakeeper::workspace
