#pragma once

// The operating system's request to stop: the hidden window runs on a thread
// of its own for the life of the process, and its end (or its failure to be
// created) is a one-shot signal the main body waits for.

#include <atomic>
#include <memory>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/actor/oneshot.hpp"

namespace framegrabber {

/// The thread that runs the hidden window.
class WindowThread {
public:
    WindowThread() = default;
    WindowThread(std::thread thread, std::shared_ptr<std::atomic<bool>> finished)
        : thread_(std::move(thread)), finished_(std::move(finished)) {}
    WindowThread(WindowThread&&) noexcept = default;
    WindowThread& operator=(WindowThread&&) noexcept = default;
    /// Ends the window's loop if it still runs and joins the thread.
    ~WindowThread();

    /// Waits until the thread has finished; call once its loop is over.
    void join();

private:
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> finished_;
};

/// Completes when the hidden window's loop has ended or no window was created.
struct OsShutdown {
    keeper_common::actor::OneshotReceiver<keeper_common::actor::Unit> receiver;
};

/// Starts the hidden window on a thread of its own; returns the wait for its
/// end and the thread. The signal completes on `executor`.
[[nodiscard]] std::pair<OsShutdown, WindowThread> watch_os_shutdown(const asio::any_io_executor& executor);

/// The body of the window's thread: runs the window until its loop ends, then
/// sends `shutdown`; logs the error when no window could be created.
void run_os_event_loop(keeper_common::actor::OneshotSender<keeper_common::actor::Unit> shutdown);

/// Completes when the signal is sent or its sending end is dropped.
asio::awaitable<void> wait_for_os_shutdown(OsShutdown shutdown);

}  // namespace framegrabber
