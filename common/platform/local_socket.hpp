#pragma once

// The service's listener: a Unix domain socket standing in for the per-user
// named pipe, in a folder only the user can reach, with a lock file beside it
// that makes the listener the user's only one. Each accepted connection splits
// into a read half and a write half owned by different actors.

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

/// The folder that holds the service's socket for `base`: `$XDG_RUNTIME_DIR` when
/// it is an absolute path, else the user's own folder "<base>-<uid>" in `$TMPDIR`
/// (when absolute) or `/tmp`, which `create_listener` makes and checks.
[[nodiscard]] std::filesystem::path socket_folder(std::string_view base);

/// Makes `folder` a place that only the effective user can reach: it is created
/// with mode 0700 when missing. Fails, naming the folder, when it is not a folder
/// (a symbolic link is not), belongs to another user or grants any access to its
/// group or to others.
[[nodiscard]] std::expected<void, IoError> make_private_folder(const std::filesystem::path& folder);

/// Raises the soft limit of open descriptors to the hard limit, so that a service
/// with many connections and workspaces is not held to the usual 1024. Leaves the
/// limit as it is when it cannot be changed.
void raise_open_file_limit();

/// An exclusive lock on a file, held until this object goes away. Move-only.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(int fd) : fd_(fd) {}
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock() { release(); }

    /// Gives the lock up; the file stays.
    void release();

private:
    int fd_ = -1;
};

/// Takes an exclusive lock on the file `path`, created with mode 0600 when
/// missing (a symbolic link is refused). Fails with "Address already in use"
/// while another holder has it, else with the system's error.
[[nodiscard]] std::expected<FileLock, IoError> lock_file(const std::filesystem::path& path);

/// The service's listener and the lock that makes it the only one of the user;
/// both are given up together.
class Listener {
public:
    Listener(LocalAcceptor acceptor, FileLock lock)
        : acceptor_(std::move(acceptor)), lock_(std::move(lock)) {}

    [[nodiscard]] LocalAcceptor& acceptor() { return acceptor_; }
    /// Closes the listening socket and gives the lock up.
    void close();

private:
    LocalAcceptor acceptor_;
    FileLock lock_;
};

/// Creates the listener at `path` with mode 0600. A folder of `path` other than
/// `$XDG_RUNTIME_DIR` must pass `make_private_folder`. The listener holds an
/// exclusive lock on "<path>.lock" for its lifetime: while another listener holds
/// it, this fails with "Address already in use" without touching the socket;
/// otherwise a socket file left at `path` is stale and is replaced.
[[nodiscard]] std::expected<Listener, IoError> create_listener(asio::io_context& io,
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
