#include "mediakeeper/shutdown.hpp"

#include <array>
#include <csignal>
#include <exception>
#include <random>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/actor/actor.hpp"
#include "common/windows.hpp"

namespace mediakeeper {

namespace actor = keeper_common::actor;

std::expected<void, keeper_common::IoError> register_ctrl_c(asio::signal_set& interrupts) {
    // A Ctrl-C held back since the start comes in now.
    return keeper_common::take_stop_signals(interrupts, {SIGINT});
}

asio::awaitable<std::expected<void, keeper_common::IoError>> wait_for_ctrl_c(
    asio::signal_set& interrupts) {
    auto [ec, signal] =
        co_await interrupts.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)signal;
    if (ec) co_return std::unexpected(keeper_common::IoError::from(ec));
    co_return std::expected<void, keeper_common::IoError>{};
}

asio::awaitable<std::expected<void, AppError>> run_server(Server server) {
    auto address = Server::start(std::move(server));
    auto stopped = co_await address.ask<actor::Unit>([](actor::Reply<actor::Unit> reply) {
        return ServerMessage{WaitForStop{std::move(reply)}};
    });
    if (!stopped) co_return std::unexpected(AppError{AppError::Mailbox{stopped.error()}});
    co_return std::expected<void, AppError>{};
}

asio::awaitable<void> wait_for_os_stop() {
    auto& system = actor::System::current();
    auto [sender, receiver] = actor::oneshot<actor::Unit>(co_await asio::this_coro::executor);
    // The window's loop blocks its thread; it runs on the blocking pool.
    auto task = std::make_shared<actor::OneshotSender<actor::Unit>>(std::move(sender));
    asio::post(system.blocking_pool(), [task] { (void)keeper_common::start_event_loop(std::move(*task)); });
    (void)co_await receiver.receive();
}

namespace {

// Draws the branch that is looked at first.
int random_start() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, 2)(engine);
}

// What one branch of the main wait ended with, and whether the wait had
// already dropped it by then (its result then only reports that).
struct Branch {
    ExitReason reason;
    bool dropped = false;
};

asio::awaitable<Branch> ctrl_c_branch(asio::signal_set& interrupts) {
    auto result = co_await wait_for_ctrl_c(interrupts);
    const bool was_dropped = co_await keeper_common::actor::cancellation_requested();
    Branch branch{CtrlC{std::move(result)}, was_dropped};
    co_return branch;
}

asio::awaitable<Branch> server_branch(Server server) {
    auto result = co_await run_server(std::move(server));
    const bool was_dropped = co_await keeper_common::actor::cancellation_requested();
    Branch branch{ServerStopped{std::move(result)}, was_dropped};
    co_return branch;
}

asio::awaitable<Branch> os_stop_branch() {
    co_await wait_for_os_stop();
    const bool was_dropped = co_await keeper_common::actor::cancellation_requested();
    Branch branch{OsStop{}, was_dropped};
    co_return branch;
}

}  // namespace

asio::awaitable<ExitReason> wait_for_exit(std::string_view base,
                                          keeper_common::platform::FileLock& data_lock) {
    auto& system = actor::System::current();
    const auto executor = co_await asio::this_coro::executor;
    // Branches: (0) Ctrl-C, (1) the server, (2) the operating system; when
    // several have ended, the first in the order from `start` decides.
    const int start = random_start();

    // The first look at the branches, before the event loop gets control: the
    // registration for Ctrl-C and the server's listener. A branch that fails
    // here ends the wait at once, and nothing queued on the loop meanwhile runs.
    asio::signal_set interrupts(executor);
    auto registered = register_ctrl_c(interrupts);
    auto server = Server::create(system.io(), base);
    for (int k = 0; k < 3; ++k) {
        const int branch = (start + k) % 3;
        if (branch == 0 && !registered) co_return CtrlC{std::unexpected(registered.error())};
        if (branch == 1 && !server) co_return ServerStopped{std::unexpected(server.error())};
    }
    data_lock = server->take_data_lock();

    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, ctrl_c_branch(interrupts), asio::experimental::deferred),
        asio::co_spawn(executor, server_branch(std::move(*server)), asio::experimental::deferred),
        asio::co_spawn(executor, os_stop_branch(), asio::experimental::deferred));
    auto [order, error0, branch0, error1, branch1, error2, branch2] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::array<std::exception_ptr, 3> errors{error0, error1, error2};
    if (errors[order[0]]) std::rethrow_exception(errors[order[0]]);
    std::array<Branch*, 3> branches{&branch0, &branch1, &branch2};
    // The branch that ended first is there in any case; another one counts when
    // it ended on its own before the wait dropped it.
    std::size_t chosen = order[0];
    for (int k = 2; k >= 0; --k) {
        const auto i = static_cast<std::size_t>((start + k) % 3);
        if (!errors[i] && !branches[i]->dropped) chosen = i;
    }
    co_return std::move(branches[chosen]->reason);
}

}  // namespace mediakeeper
