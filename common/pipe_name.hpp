#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace keeper_common {

/// The file name of the service's socket for `base`: "<base>_<account>.sock" (the
/// account is "Unknown" when it cannot be found). Clients join it to the socket folder.
[[nodiscard]] std::string socket_file_name(std::string_view base);

/// The local-socket name for `base`: `socket_file_name` in the socket folder
/// (`platform::socket_folder`). Fails when the name cannot be used as a socket address.
[[nodiscard]] std::expected<std::filesystem::path, IoError> build_socket_name(std::string_view base);

}  // namespace keeper_common
