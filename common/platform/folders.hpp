#pragma once

#include <filesystem>
#include <optional>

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

}  // namespace keeper_common::platform
