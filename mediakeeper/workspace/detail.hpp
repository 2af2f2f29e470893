#pragma once

// What the workspace actor and its snapshot jobs share inside this module: the
// workspace's logger, path texts, database answers as `WorkspaceError`, and
// the blocking pool's file work.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "common/io_error.hpp"
#include "common/logging.hpp"
#include "mediakeeper/db/actor.hpp"
#include "mediakeeper/workspace/workspace.hpp"

namespace mediakeeper::workspace::detail {

/// The logger of the workspace's events ("mediakeeper::workspace::workspace").
[[nodiscard]] const keeper_common::Logger& log();

/// The display text of `path` (ill-formed UTF-8 replaced by U+FFFD).
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

/// A database answer with both of its failures as `WorkspaceError`.
template <class R>
[[nodiscard]] std::expected<R, WorkspaceError> unwrap(db::DbAnswer<R> answer) {
    if (!answer)
        return std::unexpected(WorkspaceError{WorkspaceError::Communication{answer.error()}});
    if (!*answer) return std::unexpected(WorkspaceError{WorkspaceError::Database{answer->error()}});
    return std::move(**answer);
}

/// Hands every task to `pool` at once, to run side by side; the returned
/// awaitable completes on `executor` once all of them have ended.
[[nodiscard]] asio::awaitable<void> run_on_pool(asio::thread_pool& pool,
                                                const asio::any_io_executor& executor,
                                                std::vector<std::function<void()>> tasks);

/// Deletes one file; a file that does not exist is an error too.
[[nodiscard]] std::expected<void, keeper_common::IoError> delete_file(
    const std::filesystem::path& file);

/// Deletes a thumbnail file and logs a failure; runs on the blocking pool. A
/// file that is not there counts as a failure only when `must_exist`.
void delete_thumbnail(const std::filesystem::path& file, bool must_exist);

}  // namespace mediakeeper::workspace::detail
