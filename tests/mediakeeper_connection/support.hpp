#pragma once

#include "support/log_capture.hpp"
#include "support/testutil.hpp"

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

/// The log of this test program, at DEBUG.
inline const bool g_log_file_registered = testutil::register_log_file("connection-test");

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
using Peer = testutil::SocketClient;

/// A connected pair: the service's socket on `io` and the client's peer.
inline std::pair<keeper_common::platform::LocalSocket, int> socket_pair(asio::io_context& io) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    keeper_common::platform::LocalSocket socket(io);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    return {std::move(socket), fds[1]};
}

}  // namespace connection_test
