#pragma once

// The hidden shutdown window. On this platform the operating system's window
// messages come from signals: SIGTERM is a close request (WM_CLOSE, then
// WM_DESTROY and the quit message), SIGHUP is the end of the session
// (WM_QUERYENDSESSION then WM_ENDSESSION, logged only).

#include <cstdint>
#include <deque>
#include <expected>
#include <initializer_list>
#include <mutex>

#include <asio/signal_set.hpp>

#include "common/actor/oneshot.hpp"
#include "common/io_error.hpp"

namespace keeper_common {

/// Window message numbers.
inline constexpr std::uint32_t k_wm_destroy = 0x0002;
inline constexpr std::uint32_t k_wm_close = 0x0010;
inline constexpr std::uint32_t k_wm_queryendsession = 0x0011;
inline constexpr std::uint32_t k_wm_quit = 0x0012;
inline constexpr std::uint32_t k_wm_endsession = 0x0016;

/// One queued window message.
struct WindowMessage {
    std::uint32_t message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
};

/// The hidden window and its thread's message queue. Thread-safe.
class HiddenWindow {
public:
    /// Queues a message for the window.
    void post_message(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
    /// Queues the quit message that ends the message loop.
    void post_quit_message(int exit_code);
    /// Takes the next queued message, if any.
    [[nodiscard]] bool peek_message(WindowMessage& out);
    [[nodiscard]] bool destroyed() const;
    /// Destroys the window, which sends it WM_DESTROY.
    void destroy();

private:
    mutable std::mutex mutex_;
    std::deque<WindowMessage> queue_;
    bool destroyed_ = false;
};

/// The window procedure: answers one message (see the table of the messages
/// the window handles); everything else goes to the default procedure.
std::intptr_t window_proc(HiddenWindow& window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

/// The default procedure: WM_CLOSE destroys the window, everything else is 0.
std::intptr_t def_window_proc(HiddenWindow& window, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam);

/// Runs `window`'s message loop until the quit message, dispatching each
/// message to `window_proc`; `wait` blocks until more messages may be queued
/// and returns false when no more will come.
template <class Wait>
void run_message_loop(HiddenWindow& window, Wait wait) {
    WindowMessage msg{};
    while (true) {
        if (!window.peek_message(msg)) {
            if (!wait()) return;
            continue;
        }
        if (msg.message == k_wm_quit) return;
        window_proc(window, msg.message, msg.wparam, msg.lparam);
    }
}

/// Creates the hidden window and runs its message loop on the calling thread
/// until the window is destroyed, then sends `shutdown`. When the window cannot
/// be created, logs "Failed to create hidden window.", drops `shutdown` unsent
/// and returns the error. Blocks: run it on a thread of its own.
[[nodiscard]] std::expected<void, IoError> start_event_loop(actor::OneshotSender<actor::Unit> shutdown);

/// Makes the signals that ask the program to stop (SIGTERM, SIGHUP and
/// SIGINT) harmless until something takes them: holds them back on the
/// calling thread and the threads it starts later, so that one that comes
/// before its handler exists waits for it (see `take_stop_signals`), and keeps
/// them handled for the rest of the process, so that one that comes once the
/// handlers have gone, while the program stops, is dropped instead of ending
/// the process. Call first in `main`.
void block_stop_signals();

/// Registers `signals` in `set` and lets the calling thread take them from
/// then on; one held back since the start comes in at once. Fails with the
/// registration's error, and the thread then takes none of them.
[[nodiscard]] std::expected<void, IoError> take_stop_signals(asio::signal_set& set,
                                                             std::initializer_list<int> signals);

/// Asks every running message loop to end (as at the end of the program), so
/// that the threads that run them can be joined. Their shutdown signals are
/// still sent.
void stop_event_loops();

}  // namespace keeper_common
