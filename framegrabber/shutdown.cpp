/*
 * Runs the hidden window's event loop on a thread of its own and turns the loop's end into a
 * one-shot signal for the main body. watch_os_shutdown creates the sender and receiver pair and a
 * shared finished flag. The thread runs run_os_event_loop, then sets the flag. The WindowThread
 * destructor asks the loop to stop until that flag is set, then joins.
 */
#include "framegrabber/shutdown.hpp"

#include <chrono>

#include "common/logging.hpp"
#include "common/windows.hpp"

namespace framegrabber {

using keeper_common::actor::OneshotSender;
using keeper_common::actor::Unit;

WindowThread::~WindowThread() {
    // A default-constructed, moved-from or already joined thread is not joinable, so there is
    // nothing to stop.
    if (!thread_.joinable()) return;
    // The loop may not have started when the program ends: ask until it has
    // ended.
    while (!finished_->load()) {
        keeper_common::stop_event_loops();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
}

void WindowThread::join() {
    if (thread_.joinable()) thread_.join();
}

std::pair<OsShutdown, WindowThread> watch_os_shutdown(const asio::any_io_executor& executor) {
    auto [sender, receiver] = keeper_common::actor::oneshot<Unit>(executor);
    // Shared so that the flag stays valid for the lambda and for the WindowThread after either is
    // moved.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([sender = std::move(sender), finished]() mutable {
        run_os_event_loop(std::move(sender));
        // Set whether the loop ran or failed to start, so the destructor's wait ends in both
        // cases.
        finished->store(true);
    });
    return {OsShutdown{std::move(receiver)}, WindowThread(std::move(thread), std::move(finished))};
}

void run_os_event_loop(OneshotSender<Unit> shutdown) {
    if (auto result = keeper_common::start_event_loop(std::move(shutdown)); !result) {
        keeper_common::logger("framegrabber::shutdown")
            .error("Got error from start_event_loop.", keeper_common::kv("err", result.error().display()));
    }
}

asio::awaitable<void> wait_for_os_shutdown(OsShutdown shutdown) {
    // Sent or dropped: either way no window is left to wait for.
    (void)co_await shutdown.receiver.receive();
}

}  // namespace framegrabber
