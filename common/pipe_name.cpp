/*
 * Builds the service's socket path by joining the per-user socket folder with
 * "<base>_<account>.sock", and refuses any path too long for a Unix socket address.
 */
#include "common/pipe_name.hpp"

#include <sys/un.h>

#include "common/platform/local_socket.hpp"

namespace keeper_common {

std::expected<std::filesystem::path, IoError> build_socket_name(std::string_view base) {
    // For base "keeper" and account "u1" the name is "keeper_u1.sock".
    const std::string name = std::string(base) + "_" + platform::account_name() + ".sock";
    auto path = platform::socket_folder(base) / name;
    // A socket address holds at most sizeof(sun_path) - 1 bytes.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        return std::unexpected(IoError{std::make_error_code(std::errc::filename_too_long),
                                       "socket name is too long: " + path.string()});
    }
    return path;
}

}  // namespace keeper_common
