#pragma once

// Path rules of the monitor: which paths of a batch of changes are forwarded,
// and the plain form in which they reach the workspace.

#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/watcher.hpp"

namespace mediakeeper::monitor {

/// The changed paths of `events`, in the order they occur, each once: every
/// path of a change of kind any, create, modify or other; none of access or
/// remove changes. Paths are the same when they are equal component by
/// component; letter case counts except in a drive letter.
[[nodiscard]] std::vector<std::filesystem::path> summarize_paths(
    const std::vector<keeper_common::platform::WatchEvent>& events);

/// `path` without its verbatim prefix "\\?\" when the plain drive-letter form
/// names the same file: a verbatim disk path whose components are all ordinary,
/// valid file names (no device names such as CON or LPT1), at most 260 UTF-16
/// code units in all. Any other path, a POSIX path included, is returned as is.
[[nodiscard]] std::filesystem::path drop_verbatim_prefix(const std::filesystem::path& path);

/// `{"a", "b"}`: the paths quoted, for log fields.
[[nodiscard]] std::string debug_paths(const std::vector<std::filesystem::path>& paths);

}  // namespace mediakeeper::monitor
