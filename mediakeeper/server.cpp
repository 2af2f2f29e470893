#include "mediakeeper/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/pipe_name.hpp"
#include "common/version.hpp"
#include "mediakeeper/connection/v1/connection.hpp"

namespace mediakeeper {

namespace {

using keeper_common::kv;
namespace actor = keeper_common::actor;

const keeper_common::Logger& log() {
    static const keeper_common::Logger logger("mediakeeper::server");
    return logger;
}

constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// Accepts connections until the listener fails, then fires `stopped` and
// closes the server's mailbox.
asio::awaitable<void> accept_loop(keeper_common::platform::Listener listener,
                                  std::shared_ptr<actor::Mailbox<ServerMessage>> mailbox,
                                  std::shared_ptr<asio::steady_timer> stopped) {
    log().info("!!!!!Started listening!!!!!");
    while (true) {
        auto [ec, stream] = co_await listener.acceptor().async_accept(no_throw);
        if (ec) {
            log().error("Server received error. Stopping.", kv("err", ec.message()));
            listener.close();
            break;
        }
        mailbox->tell(InitConnection{std::move(stream)});
    }
    stopped->cancel();
    mailbox->close();
    log().info("!@!!!finished!!@1");
}

asio::awaitable<void> answer_when_stopped(std::shared_ptr<asio::steady_timer> stopped,
                                          actor::Reply<actor::Unit> reply) {
    (void)co_await stopped->async_wait(no_throw);
    reply.send(actor::Unit{});
}

asio::awaitable<void> server_loop(std::shared_ptr<actor::Mailbox<ServerMessage>> mailbox,
                                  std::shared_ptr<asio::steady_timer> stopped) {
    auto executor = co_await asio::this_coro::executor;
    while (auto message = co_await mailbox->receive()) {
        if (auto* init = std::get_if<InitConnection>(&*message)) {
            log().info("InitConnection");
            asio::co_spawn(executor, init_connection_task(std::move(init->stream)), asio::detached);
        } else {
            auto& wait = std::get<WaitForStop>(*message);
            asio::co_spawn(executor, answer_when_stopped(stopped, std::move(wait.reply)), asio::detached);
        }
    }
}

}  // namespace

std::expected<Server, AppError> Server::create(asio::io_context& io, std::string_view base) {
    auto name = keeper_common::build_socket_name(base);
    if (!name) return std::unexpected(AppError{PipeError{name.error()}});
    auto listener = keeper_common::platform::create_listener(io, *name);
    if (!listener) return std::unexpected(AppError{AppError::IO{listener.error()}});
    log().info("Server running with named pipe.", kv("name", name->string()));
    auto stopped = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    return Server(std::move(*name), std::move(*listener), std::move(stopped));
}

actor::Address<ServerMessage> Server::start(Server server) {
    auto executor = server.listener_.acceptor().get_executor();
    auto address = actor::make_address<ServerMessage>(executor);
    asio::co_spawn(executor, server_loop(address.mailbox(), server.stopped_), asio::detached);
    log().info("Server started");
    asio::co_spawn(executor, accept_loop(std::move(server.listener_), address.mailbox(), server.stopped_),
                   asio::detached);
    return address;
}

asio::awaitable<void> init_connection_task(keeper_common::platform::LocalSocket stream) {
    auto [reader, writer] = keeper_common::platform::split(std::move(stream));
    auto accepted = co_await keeper_common::accept_version(reader, writer, &start_connection_v1);
    if (!accepted) {
        log().error("Error exchanging versions on connection initialization.", kv("err", accepted.error().display()));
        co_return;
    }
    accepted->handler(std::move(reader), std::move(writer));
    log().info("New connection accepted.", kv("version", accepted->version.display()));
}

}  // namespace mediakeeper
