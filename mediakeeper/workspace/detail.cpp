/*
 * Helpers the workspace actor and its snapshot jobs share: one logger built on first use, lossy
 * path text, and the glue to the blocking thread pool. run_on_pool posts each task to the pool and
 * returns an awaitable that ends when a oneshot reply arrives; a shared atomic counter decides
 * which task sends it. delete_file wraps unlink and returns the OS error, and delete_thumbnail
 * turns that into a log line.
 */
#include "mediakeeper/workspace/detail.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/post.hpp>

#include "common/actor/oneshot.hpp"
#include "common/json/utf8.hpp"

namespace mediakeeper::workspace::detail {

namespace actor = keeper_common::actor;
using keeper_common::IoError;
using keeper_common::kv;

// A function-local static, so it is built on the first call and every later caller gets the same
// logger.
const keeper_common::Logger& log() {
    static const keeper_common::Logger logger("mediakeeper::workspace::workspace");
    return logger;
}

std::string display_path(const std::filesystem::path& path) {
    return keeper_common::json::utf8_lossy(path.native());
}

namespace {

// Only the fact that the reply arrived matters here, so the received value is discarded.
asio::awaitable<void> wait_for(actor::OneshotReceiver<actor::Unit> all_done) {
    (void)co_await all_done.receive();
}

}  // namespace

// Not a coroutine itself: the tasks never become a coroutine's parameters,
// which GCC 12 may destroy twice when a lambda captured them.
asio::awaitable<void> run_on_pool(asio::thread_pool& pool, const asio::any_io_executor& executor,
                                  std::vector<std::function<void()>> tasks) {
    auto [done, all_done] = actor::oneshot<actor::Unit>(executor);
    // With no tasks no one would ever send the reply, so it is sent at once and the pool is not
    // used.
    if (tasks.empty()) {
        done.send(actor::Unit{});
        return wait_for(std::move(all_done));
    }
    struct Countdown {
        std::atomic<std::size_t> left;
        actor::Reply<actor::Unit> done;
    };
    auto countdown = std::make_shared<Countdown>();
    // The count is set before any task is posted, so no task can reach zero early.
    countdown->left = tasks.size();
    countdown->done = std::move(done);
    for (auto& task : tasks) {
        asio::post(pool, [task = std::move(task), countdown] {
            task();
            // Only the last task to finish sees fetch_sub return 1. With three tasks the count
            // goes 3, 2, 1, 0, and only the third decrement sends the reply.
            if (countdown->left.fetch_sub(1) == 1) countdown->done.send(actor::Unit{});
        });
    }
    return wait_for(std::move(all_done));
}

std::expected<void, IoError> delete_file(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

void delete_thumbnail(const std::filesystem::path& file, bool must_exist) {
    auto deleted = delete_file(file);
    if (deleted) return;
    // A missing file is accepted only when must_exist is false; every other failure is logged, not
    // returned.
    if (!must_exist && deleted.error().code == std::errc::no_such_file_or_directory) return;
    log().error("Can't delete snapshot due to error.", kv("err", deleted.error().display()));
}

}  // namespace mediakeeper::workspace::detail
