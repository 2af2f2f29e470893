#include "mediakeeper/server.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/pipe_name.hpp"
#include "common/version.hpp"
#include "mediakeeper/connection/v1/connection.hpp"
#include "mediakeeper/workspace/config.hpp"

namespace mediakeeper {

namespace {

using keeper_common::kv;
namespace actor = keeper_common::actor;

const keeper_common::Logger& log() {
    static const keeper_common::Logger logger("mediakeeper::server");
    return logger;
}

constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// How long the server waits before it accepts again after an error that passes.
constexpr auto k_accept_retry_pause = std::chrono::milliseconds(100);

// Whether a failed accept leaves the listener sound: the system is short of
// descriptors or memory for the moment, and the connection waits in the
// listener's queue until it can be taken.
bool passes(const keeper_common::IoError& error) {
    if (!error.is_os_error()) return false;
    const int value = error.code.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

// The lock file in the service's data folder.
constexpr const char* k_data_lock_file_name = "mediakeeper.lock";

// Locks the service's data folder, creating it when missing. Without a data
// folder there is nothing to guard (no workspace can start) and no lock is
// taken. Fails with "Address already in use" while another service holds it.
std::expected<keeper_common::platform::FileLock, keeper_common::IoError> lock_data_folder() {
    using keeper_common::IoError;
    const auto folder = workspace::app_data_folder();
    if (!folder) return keeper_common::platform::FileLock{};
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) {
        return std::unexpected(IoError{ec, "the data folder " + folder->string() +
                                               " can't be created: " + IoError::from(ec).display()});
    }
    const auto path = *folder / k_data_lock_file_name;
    auto lock = keeper_common::platform::lock_file(path);
    if (!lock && lock.error().code != std::errc::address_in_use) {
        return std::unexpected(IoError{lock.error().code, "the lock file " + path.string() +
                                                              " can't be taken: " +
                                                              lock.error().display()});
    }
    return lock;
}

// Accepts connections until the listener fails, then fires `stopped` and
// closes the server's mailbox. An error that passes is logged once per run of
// failed attempts; the server waits a moment and accepts again. A data
// folder's lock that nobody took from the server is held until the loop ends.
asio::awaitable<void> accept_loop(keeper_common::platform::Listener listener,
                                  keeper_common::platform::FileLock data_lock,
                                  std::shared_ptr<actor::Mailbox<ServerMessage>> mailbox,
                                  std::shared_ptr<asio::steady_timer> stopped) {
    log().info("!!!!!Started listening!!!!!");
    asio::steady_timer pause(listener.acceptor().get_executor());
    bool failing = false;
    while (true) {
        auto [ec, stream] = co_await listener.acceptor().async_accept(no_throw);
        if (!ec) {
            failing = false;
            mailbox->tell(InitConnection{std::move(stream)});
            continue;
        }
        const auto error = keeper_common::IoError::from(ec);
        if (!passes(error)) {
            log().error("Server received error. Stopping.", kv("err", error.display()));
            listener.close();
            break;
        }
        if (!failing) {
            log().warn("Server can't accept a connection now. Retrying.",
                       kv("err", error.display()));
        }
        failing = true;
        pause.expires_after(k_accept_retry_pause);
        (void)co_await pause.async_wait(no_throw);
    }
    stopped->cancel();
    mailbox->close();
    data_lock.release();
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
    // The socket's folder may follow the environment (TMPDIR); the data
    // folder is what two services must never share.
    auto data_lock = lock_data_folder();
    if (!data_lock) return std::unexpected(AppError{AppError::IO{data_lock.error()}});
    auto listener = keeper_common::platform::create_listener(io, *name);
    if (!listener) return std::unexpected(AppError{AppError::IO{listener.error()}});
    log().info("Server running with named pipe.", kv("name", name->string()));
    auto stopped = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    return Server(std::move(*name), std::move(*data_lock), std::move(*listener), std::move(stopped));
}

actor::Address<ServerMessage> Server::start(Server server) {
    auto executor = server.listener_.acceptor().get_executor();
    auto address = actor::make_address<ServerMessage>(executor);
    asio::co_spawn(executor, server_loop(address.mailbox(), server.stopped_), asio::detached);
    log().info("Server started");
    asio::co_spawn(executor,
                   accept_loop(std::move(server.listener_), std::move(server.data_lock_),
                               address.mailbox(), server.stopped_),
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
