#pragma once

// The `Server` actor: owns the listener of the service's local socket, runs the
// version handshake of each accepted connection in a task of its own and hands
// accepted connections to protocol version 1.

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "common/actor/actor.hpp"
#include "common/platform/local_socket.hpp"
#include "mediakeeper/app_error.hpp"

namespace mediakeeper {

/// One accepted stream, sent by the server to itself.
struct InitConnection {
    keeper_common::platform::LocalSocket stream;
};

/// Answered once the server's accept loop has ended.
struct WaitForStop {
    keeper_common::actor::Reply<keeper_common::actor::Unit> reply;
};

using ServerMessage = std::variant<InitConnection, WaitForStop>;

class Server {
public:
    /// Forms the socket name for `base`, locks the service's data folder and
    /// creates the listener on the name, which makes this service the only one
    /// of the user and of that data: the listener's lock for as long as the
    /// server lives, the data folder's for as long as whoever takes it with
    /// `take_data_lock` holds it (the server itself when nobody does). Fails with
    /// `Pipe` when the name cannot be formed and `IO` when the data folder
    /// cannot be locked (another service uses it) or the listener cannot be
    /// created (another service of the user holds the name, or the socket's
    /// folder is not the user's own).
    [[nodiscard]] static std::expected<Server, AppError> create(asio::io_context& io, std::string_view base);

    /// Starts the server as an actor on the main loop and returns its address.
    [[nodiscard]] static keeper_common::actor::Address<ServerMessage> start(Server server);

    [[nodiscard]] const std::filesystem::path& name() const { return name_; }

    /// Hands the data folder's lock over to the caller, who then gives it up
    /// when the service's stores are closed, however the server ends.
    [[nodiscard]] keeper_common::platform::FileLock take_data_lock() {
        return std::move(data_lock_);
    }

private:
    Server(std::filesystem::path name, keeper_common::platform::FileLock data_lock,
           keeper_common::platform::Listener listener, std::shared_ptr<asio::steady_timer> stopped)
        : name_(std::move(name)),
          data_lock_(std::move(data_lock)),
          listener_(std::move(listener)),
          stopped_(std::move(stopped)) {}

    std::filesystem::path name_;
    // The socket's lock guards the name, this one the data, which services
    // with other socket folders would share.
    keeper_common::platform::FileLock data_lock_;
    keeper_common::platform::Listener listener_;
    // Fired (cancelled) once when the accept loop ends; waiters hold it shared.
    std::shared_ptr<asio::steady_timer> stopped_;
};

/// Runs the handshake on one accepted stream and hands an accepted connection
/// to protocol version 1; a failed handshake closes the stream.
asio::awaitable<void> init_connection_task(keeper_common::platform::LocalSocket stream);

}  // namespace mediakeeper
