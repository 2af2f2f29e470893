/*
 * Finds the per-user data folders from the XDG variables, falling back to HOME, as well as the
 * running executable's file and the canonical form of a path. Environment values count only when
 * they are set, non-empty and absolute.
 */
#include "common/platform/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace keeper_common::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    // Relative values are not valid base folders and are ignored.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* home_relative) {
    if (auto dir = absolute_env(variable)) return dir;
    // With XDG_STATE_HOME unset and HOME=/home/u, the local folder becomes /home/u/.local/state.
    if (auto home = absolute_env("HOME")) return *home / home_relative;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

std::optional<std::filesystem::path> roaming_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    // Reads the link that the proc file system keeps for the running process; any failure gives an
    // empty result.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

std::expected<void, std::error_code> check_path_text(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) {
        return std::unexpected(std::error_code(EINVAL, std::system_category()));
    }
    return {};
}

std::expected<std::filesystem::path, std::error_code> canonical_path(
    const std::filesystem::path& path) {
    // The zero-byte check runs first, so such a path fails with EINVAL instead of being cut short
    // by the system call.
    if (auto checked = check_path_text(path); !checked) return std::unexpected(checked.error());
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(ec);
    return canonical;
}

}  // namespace keeper_common::platform
