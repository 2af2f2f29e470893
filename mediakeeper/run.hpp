#pragma once

#include <expected>

#include <asio/awaitable.hpp>

#include "mediakeeper/app_error.hpp"

namespace mediakeeper {

/// The base name of the service's socket.
inline constexpr const char* k_pipe_base_name = "qm_mm";
/// The service's version, printed by --version.
inline constexpr const char* k_version = "0.1.0";

/// Reads the command line: only help and version, which print and end the
/// process with code 0; anything else prints the usage error and ends it with
/// code 2.
void parse_args(int argc, char** argv);

/// The service's main body: logging, command line, generator, workspace
/// factory, then the main wait. Returns success after an orderly stop.
asio::awaitable<std::expected<void, AppError>> run_main(int argc, char** argv);

/// Runs the service on the calling thread and returns the process exit code.
int run_service(int argc, char** argv);

}  // namespace mediakeeper
