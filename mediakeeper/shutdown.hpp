#pragma once

// The service's main wait: the first of Ctrl-C, the end of the server and a
// stop request from the operating system (the hidden window).

#include <expected>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "common/io_error.hpp"
#include "mediakeeper/app_error.hpp"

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

/// Registers for Ctrl-C (SIGINT) and waits for it; a failed registration
/// completes at once with its error.
asio::awaitable<std::expected<void, keeper_common::IoError>> wait_for_ctrl_c();

/// Creates the server on `base`, starts it and waits until it reports that its
/// listener has ended.
asio::awaitable<std::expected<void, AppError>> run_server(std::string_view base);

/// Runs the hidden window on the blocking pool and waits until its loop ends
/// or it cannot be created.
asio::awaitable<void> wait_for_os_stop();

/// Waits for the first of the three endings, looked at from a random branch.
asio::awaitable<ExitReason> wait_for_exit(std::string_view base);

}  // namespace mediakeeper
