#include "common/windows.hpp"

#include <pthread.h>

#include <csignal>
#include <memory>
#include <set>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include "common/logging.hpp"

namespace keeper_common {

namespace {

const Logger& log() {
    static const Logger logger("keeper_common::windows");
    return logger;
}

// The event loops that are running, so that the program can end them.
struct Loops {
    std::mutex mutex;
    std::set<asio::io_context*> running;
    bool stopping = false;
};

Loops& loops() {
    static Loops l;
    return l;
}

}  // namespace

void HiddenWindow::post_message(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    std::lock_guard lock(mutex_);
    queue_.push_back({message, wparam, lparam});
}

void HiddenWindow::post_quit_message(int exit_code) { post_message(k_wm_quit, static_cast<std::uintptr_t>(exit_code), 0); }

bool HiddenWindow::peek_message(WindowMessage& out) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop_front();
    return true;
}

bool HiddenWindow::destroyed() const {
    std::lock_guard lock(mutex_);
    return destroyed_;
}

void HiddenWindow::destroy() {
    {
        std::lock_guard lock(mutex_);
        if (destroyed_) return;
        destroyed_ = true;
    }
    window_proc(*this, k_wm_destroy, 0, 0);
}

std::intptr_t def_window_proc(HiddenWindow& window, std::uint32_t message, std::uintptr_t, std::intptr_t) {
    if (message == k_wm_close) window.destroy();
    return 0;
}

std::intptr_t window_proc(HiddenWindow& window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
    switch (message) {
        case k_wm_queryendsession:
            log().debug("System is requesting to shut down or restart.");
            return 1;
        case k_wm_endsession:
            if (wparam != 0) log().info("Got message to end session.", kv("lparam", lparam));
            return 0;
        case k_wm_destroy:
            log().debug("Got WM_DESTROY.");
            window.post_quit_message(0);
            return 0;
        case k_wm_close:
            log().debug("Got WM_CLOSE.");
            return def_window_proc(window, message, wparam, lparam);
        default:
            log().trace("Got unhandled Windows message.", kv("msg", message));
            return def_window_proc(window, message, wparam, lparam);
    }
}

std::expected<void, IoError> take_stop_signals(asio::signal_set& set,
                                               std::initializer_list<int> signals) {
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signal : signals) {
        asio::error_code ec;
        set.add(signal, ec);
        if (ec) return std::unexpected(IoError::from(ec));
        sigaddset(&taken, signal);
    }
    // Only once the set's handler exists: a signal held back until now comes
    // in at once and reaches the set.
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
    return {};
}

std::expected<void, IoError> start_event_loop(actor::OneshotSender<actor::Unit> shutdown) {
    asio::io_context io(1);
    asio::signal_set signals(io);
    // The program holds these signals back until the window exists; from here
    // on this thread takes them.
    if (auto taken = take_stop_signals(signals, {SIGTERM, SIGHUP}); !taken) {
        log().error("Failed to create hidden window.", kv("err", taken.error().display()));
        return std::unexpected(taken.error());
    }
    log().debug("Hidden window created successfully.");

    HiddenWindow window;
    bool ended = false;
    // Each signal becomes the window messages the operating system would send.
    std::function<void(const asio::error_code&, int)> on_signal = [&](const asio::error_code& error, int signal) {
        if (error) {
            ended = true;
            return;
        }
        if (signal == SIGTERM) {
            window.post_message(k_wm_close, 0, 0);
        } else {
            window.post_message(k_wm_queryendsession, 0, 0);
            window.post_message(k_wm_endsession, 1, 0);
        }
        signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);
    {
        std::lock_guard lock(loops().mutex);
        loops().running.insert(&io);
        // The program is already ending: the loop ends at once.
        if (loops().stopping) io.stop();
    }
    run_message_loop(window, [&] {
        if (ended || io.stopped()) return false;
        io.run_one();
        return !io.stopped() || window.destroyed();
    });
    {
        std::lock_guard lock(loops().mutex);
        loops().running.erase(&io);
    }
    signals.cancel();
    shutdown.send(actor::Unit{});
    return {};
}

void block_stop_signals() {
    constexpr int stop_signals[] = {SIGTERM, SIGHUP, SIGINT};
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : stop_signals) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, nullptr);
    // A signal's handler is removed, and its default action (the end of the
    // process) restored, when the last set that registered it goes. The sets
    // that act on these signals go while the program stops, when the threads
    // that took them still run; this set, never waited on and never
    // destroyed, keeps the handler until the process ends. What it is handed
    // is dropped.
    static auto* const idle = new asio::io_context(1);
    static auto* const keeper = new asio::signal_set(*idle);
    for (const int signal : stop_signals) {
        asio::error_code ec;
        keeper->add(signal, ec);
    }
}

void stop_event_loops() {
    std::lock_guard lock(loops().mutex);
    loops().stopping = true;
    for (auto* io : loops().running) io->stop();
}

}  // namespace keeper_common
