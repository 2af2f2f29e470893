#pragma once

// The service's listener: a Unix domain socket standing in for the per-user
// named pipe. Each accepted connection splits into a read half and a write half
// owned by different actors.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include "common/io_error.hpp"

namespace keeper_common::platform {

using LocalSocket = asio::local::stream_protocol::socket;
using LocalAcceptor = asio::local::stream_protocol::acceptor;

/// The account name of the effective user, or "Unknown" when it cannot be found.
[[nodiscard]] std::string account_name();

/// The folder that holds the service's socket: `$XDG_RUNTIME_DIR`, else `/tmp`.
[[nodiscard]] std::filesystem::path socket_folder();

/// Creates the listener at `path` with mode 0600. A live listener already on the
/// path makes this fail with "Address already in use"; a stale socket file left
/// by a stopped service is replaced.
[[nodiscard]] std::expected<LocalAcceptor, IoError> create_listener(asio::io_context& io,
                                                                   const std::filesystem::path& path);

/// The reading half of a connection. Move-only.
class SocketReadHalf {
public:
    using executor_type = LocalSocket::executor_type;
    explicit SocketReadHalf(std::shared_ptr<LocalSocket> socket) : socket_(std::move(socket)) {}
    SocketReadHalf(SocketReadHalf&&) noexcept = default;
    SocketReadHalf& operator=(SocketReadHalf&&) noexcept = default;

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return socket_->async_read_some(buffers, std::forward<Token>(token));
    }
    executor_type get_executor() { return socket_->get_executor(); }
    /// Bytes that can be read without waiting.
    [[nodiscard]] std::size_t available() const;

private:
    std::shared_ptr<LocalSocket> socket_;
};

/// The writing half of a connection. Move-only; dropping it ends the sending
/// side, so the peer sees the end of the stream.
class SocketWriteHalf {
public:
    using executor_type = LocalSocket::executor_type;
    explicit SocketWriteHalf(std::shared_ptr<LocalSocket> socket) : socket_(std::move(socket)) {}
    SocketWriteHalf(SocketWriteHalf&&) noexcept = default;
    SocketWriteHalf& operator=(SocketWriteHalf&& other) noexcept;
    ~SocketWriteHalf();

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return socket_->async_write_some(buffers, std::forward<Token>(token));
    }
    executor_type get_executor() { return socket_->get_executor(); }

private:
    void shutdown();
    std::shared_ptr<LocalSocket> socket_;
};

/// Splits an accepted connection into its two halves; the socket closes when
/// both are gone.
[[nodiscard]] std::pair<SocketReadHalf, SocketWriteHalf> split(LocalSocket socket);

}  // namespace keeper_common::platform
