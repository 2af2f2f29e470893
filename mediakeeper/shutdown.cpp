#include "mediakeeper/shutdown.hpp"

#include <csignal>
#include <random>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "common/actor/actor.hpp"
#include "common/windows.hpp"
#include "mediakeeper/server.hpp"

namespace mediakeeper {

namespace actor = keeper_common::actor;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::expected<void, keeper_common::IoError>> wait_for_ctrl_c() {
    asio::signal_set signals(co_await asio::this_coro::executor);
    asio::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) co_return std::unexpected(keeper_common::IoError::from(ec));
    auto [wait_ec, signal] = co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)signal;
    if (wait_ec) co_return std::unexpected(keeper_common::IoError::from(wait_ec));
    co_return std::expected<void, keeper_common::IoError>{};
}

asio::awaitable<std::expected<void, AppError>> run_server(std::string_view base) {
    auto& system = actor::System::current();
    auto server = Server::create(system.io(), base);
    if (!server) co_return std::unexpected(server.error());
    auto address = Server::start(std::move(*server));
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

// The outcome of whichever branch completed; the three branch results have
// distinct types, so the rotation of the branches does not matter here.
template <class... Results>
ExitReason to_exit_reason(std::variant<Results...> v) {
    return std::visit(
        [](auto& value) -> ExitReason {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::expected<void, keeper_common::IoError>>) {
                return CtrlC{std::move(value)};
            } else if constexpr (std::is_same_v<T, std::expected<void, AppError>>) {
                return ServerStopped{std::move(value)};
            } else {
                return OsStop{};
            }
        },
        v);
}

}  // namespace

asio::awaitable<ExitReason> wait_for_exit(std::string_view base) {
    const std::string name(base);
    // Branches: (0) Ctrl-C, (1) the server, (2) the operating system; when two
    // are ready together, the first in the rotated order wins.
    switch (random_start()) {
        case 0: co_return to_exit_reason(co_await (wait_for_ctrl_c() || run_server(name) || wait_for_os_stop()));
        case 1: co_return to_exit_reason(co_await (run_server(name) || wait_for_os_stop() || wait_for_ctrl_c()));
        default: co_return to_exit_reason(co_await (wait_for_os_stop() || wait_for_ctrl_c() || run_server(name)));
    }
}

}  // namespace mediakeeper
