#pragma once

// The service's main wait: the first of Ctrl-C, the end of the server and a
// stop request from the operating system (the hidden window).

#include <expected>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include "common/io_error.hpp"
#include "mediakeeper/app_error.hpp"
#include "mediakeeper/server.hpp"

namespace mediakeeper {

/// The outcome of the main wait.
struct CtrlC {
    std::expected<void, keeper_common::IoError> result;
};
struct ServerStopped {
    std::expected<void, AppError> result;
};
struct OsStop {};
using ExitReason = std::variant<CtrlC, ServerStopped, OsStop>;

/// Registers `interrupts` for Ctrl-C (SIGINT), which the calling thread then
/// takes; fails with the registration's error.
[[nodiscard]] std::expected<void, keeper_common::IoError> register_ctrl_c(
    asio::signal_set& interrupts);

/// Waits for Ctrl-C on the registered `interrupts`.
asio::awaitable<std::expected<void, keeper_common::IoError>> wait_for_ctrl_c(
    asio::signal_set& interrupts);

/// Starts the created `server` as an actor and waits until it reports that its
/// listener has ended; fails with `Mailbox` when it stops without answering.
asio::awaitable<std::expected<void, AppError>> run_server(Server server);

/// Runs the hidden window on the blocking pool and waits until its loop ends
/// or it cannot be created.
asio::awaitable<void> wait_for_os_stop();

/// Waits for the first of the three endings, looked at from a random branch.
/// Ctrl-C is registered and the server's listener created before the body
/// first waits: when either fails, that ending is returned at once, before the
/// event loop gets control. Once the server is created, its data folder's
/// lock moves into `data_lock`, so that the caller holds it past the end of
/// the wait, while the service stops.
asio::awaitable<ExitReason> wait_for_exit(std::string_view base,
                                          keeper_common::platform::FileLock& data_lock);

}  // namespace mediakeeper
