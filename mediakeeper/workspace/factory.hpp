#pragma once

// The workspace factory: the one place that knows which workspaces run. At its
// construction it starts a workspace for every location saved in
// "media-manager.toml"; afterwards it answers `LoadWorkspace` with the running
// workspace of a show directory, or starts one and rewrites the file with the
// list of all running workspaces. It lives on the main loop as a system-wide
// service and handles one `LoadWorkspace` at a time, to its end. When the
// service ends, it stops every workspace it runs.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "common/actor/actor.hpp"
#include "common/actor/supervisor.hpp"
#include "mediakeeper/workspace/config.hpp"
#include "mediakeeper/workspace/workspace.hpp"

namespace mediakeeper::workspace {

/// The answer to `LoadWorkspace`.
using LoadWorkspaceReply = std::expected<WorkspaceAddress, WorkspaceError>;

/// Asks for the workspace of the show directory `path` (as the client gave it).
struct LoadWorkspace {
    std::filesystem::path path;
    keeper_common::actor::Reply<LoadWorkspaceReply> reply;
};

/// Asks the factory to stop every workspace it runs, when the service ends;
/// answered once all of them have stopped. The factory then ends: later
/// `LoadWorkspace` messages fail with "Mailbox has closed".
struct StopWorkspaces {
    keeper_common::actor::Reply<keeper_common::actor::Unit> reply;
};

/// Everything the factory's mailbox takes.
using FactoryMessage = std::variant<LoadWorkspace, StopWorkspaces>;

/// The factory's address; registered as the system-wide service.
using WorkspaceFactoryAddress = keeper_common::actor::Address<FactoryMessage>;

/// The factory actor, run by `supervise`.
class WorkspaceFactory {
  public:
    /// Reads the configuration file and starts a workspace for every saved
    /// location, keyed by the canonical path of its folder; a file that cannot
    /// be read, or a location that cannot be canonicalised or started, is
    /// logged and passed over. The file is not written here.
    [[nodiscard]] static WorkspaceFactory create(ConfigIO config);

    /// Serves one message: `LoadWorkspace` (see the file's header) or
    /// `StopWorkspaces`.
    asio::awaitable<void> handle(FactoryMessage message, keeper_common::actor::Context& context);

    /// The factory stops itself only after `StopWorkspaces`; a restart is
    /// refused, which closes its mailbox.
    bool restarting() { return false; }

    /// The running workspaces by the canonical path of their show directory.
    [[nodiscard]] const std::map<std::string, WorkspaceAddress>& running_workspaces() const {
        return running_workspaces_;
    }

  private:
    explicit WorkspaceFactory(ConfigIO config) : config_(std::move(config)) {}

    asio::awaitable<void> load(LoadWorkspace message);
    asio::awaitable<void> stop(StopWorkspaces message, keeper_common::actor::Context& context);

    ConfigIO config_;
    std::map<std::string, WorkspaceAddress> running_workspaces_;
};

/// Start-up step: registers the workspace factory as the system-wide service
/// of `system` and queues its construction on the main loop, to run the next
/// time the loop gets control and before the factory takes its first message.
/// When the roaming application-data folder cannot be determined, the
/// construction writes "Can't create WorkspaceFactory with default config: "
/// and the error to standard error and closes the factory's mailbox, so that
/// every `LoadWorkspace` fails with "Mailbox has closed"; the service goes on.
WorkspaceFactoryAddress start_workspace_factory(keeper_common::actor::System& system);

/// The service's last step, once its main body has ended: marks `system` as
/// stopping and asks the registered factory to stop every workspace it runs,
/// and awaits that. A factory whose construction is still queued is never
/// constructed, so a service that ends before its loop first ran loads no
/// workspace.
[[nodiscard]] asio::awaitable<void> stop_workspace_factory(keeper_common::actor::System& system);

/// The system-wide factory of the current actor system, started with
/// `start_workspace_factory` when none is registered yet.
[[nodiscard]] WorkspaceFactoryAddress workspace_factory_service();

/// Sends `LoadWorkspace` with `path` to the factory and awaits the workspace's
/// address; a mailbox failure becomes `WorkspaceError::Communication`.
[[nodiscard]] asio::awaitable<LoadWorkspaceReply> load_workspace(
    const WorkspaceFactoryAddress& factory, std::filesystem::path path);

}  // namespace mediakeeper::workspace
