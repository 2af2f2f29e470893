/*
 * Tests the hidden-window message handling and the stop-signal plumbing. window_proc is checked
 * message by message against a fresh HiddenWindow. run_message_loop is driven through its wait
 * callback. start_event_loop runs on its own thread until SIGTERM and reports through a oneshot
 * channel. take_stop_signals is shown to deliver a signal that was already pending while blocked.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "common/windows.hpp"
#include "support/testutil.hpp"

namespace {

using namespace keeper_common;

// Pops every queued message, in order, until peek_message reports the queue empty. Only the
// message codes are kept, so a test can compare them with what it expects to have been posted.
std::vector<std::uint32_t> drain(HiddenWindow& w) {
    std::vector<std::uint32_t> out;
    WindowMessage m{};
    while (w.peek_message(m)) out.push_back(m.message);
    return out;
}

TEST(Windows, WindowProcTable) {
    struct Case {
        std::uint32_t message;
        std::uintptr_t wparam;
        std::intptr_t result;
        bool destroyed;
        std::vector<std::uint32_t> posted;
    };
    // Each row gives the message, its wparam, the expected return, whether the window ends
    // destroyed, and what it posts. Only the query-end-session message returns 1. End-session
    // posts nothing whatever its wparam. Destroy posts quit without marking the window destroyed,
    // while close does both. 0x0400 returns 0 and posts nothing.
    const Case cases[] = {
        {k_wm_queryendsession, 0, 1, false, {}},
        {k_wm_endsession, 0, 0, false, {}},
        {k_wm_endsession, 1, 0, false, {}},
        {k_wm_destroy, 0, 0, false, {k_wm_quit}},
        {k_wm_close, 0, 0, true, {k_wm_quit}},
        {0x0400, 0, 0, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A new window per row, so a quit posted by one row cannot show up in the next row's
        // drain.
        HiddenWindow w;
        EXPECT_EQ(window_proc(w, c.message, c.wparam, 0), c.result);
        EXPECT_EQ(w.destroyed(), c.destroyed);
        EXPECT_EQ(drain(w), c.posted);
    }
}

TEST(Windows, CloseEndsTheLoopButSessionMessagesDoNot) {
    HiddenWindow w;
    w.post_message(k_wm_queryendsession, 0, 0);
    w.post_message(k_wm_endsession, 1, 0);
    int waits = 0;
    // The callback runs when the loop has no message left and waits. Both session messages are
    // queued first, so the first wait comes only after they were handled without ending the loop.
    // The close posted at that wait must end the loop, so a second wait would break the count
    // below.
    run_message_loop(w, [&] {
        // After the session messages the loop still runs and waits for more.
        ++waits;
        if (waits == 1) {
            w.post_message(k_wm_close, 0, 0);
            return true;
        }
        return false;
    });
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(w.destroyed());
}

TEST(Windows, SigtermEndsTheEventLoopAndSendsTheSignal) {
    asio::io_context io;
    // The sender is moved into the loop thread, while the receiver stays here and is awaited on
    // io.
    auto [sender, receiver] = actor::oneshot<actor::Unit>(io.get_executor());
    std::expected<void, IoError> result;
    std::thread loop([&, s = std::move(sender)]() mutable { result = start_event_loop(std::move(s)); });
    // The loop registers for the signal as it starts: until then the signal
    // would end this program.
    ASSERT_TRUE(testutil::wait_until([] {
        struct sigaction current {};
        return ::sigaction(SIGTERM, nullptr, &current) == 0 && current.sa_handler != SIG_DFL;
    }));
    bool got = false;
    // This receive runs on io, which only makes progress while the wait below polls it.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = (co_await receiver.receive()).has_value(); },
                   asio::detached);
    ::raise(SIGTERM);
    // poll runs ready handlers without blocking. Once it runs out of work io counts as stopped, so
    // restart is needed before the next poll can run anything. The short sleep keeps the wait from
    // spinning.
    EXPECT_TRUE(testutil::wait_until([&] { return got; }, testutil::k_event_timeout, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        io.poll();
        io.restart();
    }));
    // join returns only after start_event_loop has come back, so result is read once the thread is
    // done writing it.
    loop.join();
    EXPECT_TRUE(result.has_value());
    EXPECT_TRUE(got);
}

TEST(Windows, ASignalHeldBackComesInOnceTaken) {
    // On a thread of its own that holds the signal back, as a program's
    // threads hold the stop signals back from its start.
    std::optional<int> got;
    std::thread taker([&] {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &held, nullptr);
        // Nothing takes it yet: it waits.
        pthread_kill(pthread_self(), SIGUSR1);
        asio::io_context io;
        asio::signal_set set(io);
        set.async_wait([&](const asio::error_code& error, int signal) {
            if (!error) got = signal;
            io.stop();
        });
        // The handler is registered before this call and only an arriving signal fills got, so the
        // test expects the pending SIGUSR1 to reach the set. run_for bounds the wait if it never
        // comes.
        EXPECT_TRUE(take_stop_signals(set, {SIGUSR1}).has_value());
        io.run_for(testutil::k_event_timeout);
    });
    taker.join();
    EXPECT_EQ(got, SIGUSR1);
}

}  // namespace
