#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace keeper_common::platform {

/// The per-user folder for local application data (log files):
/// `$XDG_STATE_HOME`, else `~/.local/state`. Empty when neither the variable
/// nor `HOME` is set to an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> local_app_data_dir();

/// The per-user folder for roaming application data (configuration and
/// workspaces): `$XDG_DATA_HOME`, else `~/.local/share`. Empty when neither the
/// variable nor `HOME` is set to an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> roaming_app_data_dir();

/// The file of the running executable.
[[nodiscard]] std::optional<std::filesystem::path> current_exe();

/// Fails with "invalid argument" when `path` can name no file of this platform
/// because it holds a zero byte, where the system's calls would cut it short.
[[nodiscard]] std::expected<void, std::error_code> check_path_text(
    const std::filesystem::path& path);

/// The canonical form of the existing file or folder `path`: absolute, every
/// symbolic link resolved, no "." or ".." name; a path that `check_path_text`
/// refuses fails with its error.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> canonical_path(
    const std::filesystem::path& path);

}  // namespace keeper_common::platform
