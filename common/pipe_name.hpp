#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/io_error.hpp"

namespace keeper_common {

/// The local-socket name for `base`: "<base>_<account>.sock" in the socket
/// folder (`platform::socket_folder`; the account is "Unknown" when it cannot
/// be found). Fails when the name cannot be used as a socket address.
[[nodiscard]] std::expected<std::filesystem::path, IoError> build_socket_name(std::string_view base);

}  // namespace keeper_common
