#pragma once

// A service-side event loop on a thread of its own and a blocking peer on the
// other end of a socket pair, for driving a connection the way a client does.

#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/actor/actor.hpp"
#include "common/platform/local_socket.hpp"

namespace connection_test {

/// The main loop of the service with its actor system, run on a background
/// thread until the object goes away.
class Loop {
  public:
    Loop() : system_(io_), work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Loop() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    asio::io_context& io() { return io_; }
    keeper_common::actor::System& system() { return system_; }

    /// Runs `f` on the loop and returns its result.
    template <class F>
    auto run(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

  private:
    asio::io_context io_{1};
    keeper_common::actor::System system_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

/// The client end of a socket pair, used with blocking calls and a receive
/// time-out.
class Peer {
  public:
    explicit Peer(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) : fd_(fd) {
        set_timeout(timeout);
    }
    ~Peer() { close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void set_timeout(std::chrono::milliseconds timeout) {
        timeval tv{};
        tv.tv_sec = static_cast<long>(timeout.count() / 1000);
        tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }

    [[nodiscard]] int fd() const { return fd_; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool write_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    static std::string header(std::uint64_t length) {
        std::string h(8, '\0');
        for (int i = 0; i < 8; ++i) h[i] = static_cast<char>((length >> (8 * i)) & 0xff);
        return h;
    }

    static std::string frame(const std::string& payload) {
        return header(payload.size()) + payload;
    }

    bool write_packet(const std::string& payload) { return write_all(frame(payload)); }

    std::optional<std::string> read_exact(std::size_t n) {
        std::string out(n, '\0');
        std::size_t done = 0;
        while (done < n) {
            const ssize_t r = ::recv(fd_, out.data() + done, n - done, 0);
            if (r <= 0) return std::nullopt;
            done += static_cast<std::size_t>(r);
        }
        return out;
    }

    /// One packet's payload; nothing at the end of the stream or on time-out.
    std::optional<std::string> read_packet() {
        auto h = read_exact(8);
        if (!h) return std::nullopt;
        std::uint64_t len = 0;
        for (int i = 0; i < 8; ++i)
            len |= static_cast<std::uint64_t>(static_cast<unsigned char>((*h)[i])) << (8 * i);
        return read_exact(static_cast<std::size_t>(len));
    }

    /// True when the service has ended its sending side.
    bool at_eof() {
        char c = 0;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

  private:
    int fd_ = -1;
};

/// A connected pair: the service's socket on `io` and the client's peer.
inline std::pair<keeper_common::platform::LocalSocket, int> socket_pair(asio::io_context& io) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    keeper_common::platform::LocalSocket socket(io);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    return {std::move(socket), fds[1]};
}

}  // namespace connection_test
