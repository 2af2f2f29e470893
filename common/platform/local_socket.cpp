#include "common/platform/local_socket.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace keeper_common::platform {

std::string account_name() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_name == nullptr || *result->pw_name == '\0') {
        return "Unknown";
    }
    return result->pw_name;
}

std::filesystem::path socket_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') return runtime;
    return "/tmp";
}

std::expected<LocalAcceptor, IoError> create_listener(asio::io_context& io, const std::filesystem::path& path) {
    const asio::local::stream_protocol::endpoint endpoint(path.string());
    asio::error_code ec;
    std::error_code fs_ec;
    if (std::filesystem::is_socket(path, fs_ec)) {
        // A service that still answers owns the name; otherwise the file is stale.
        LocalSocket probe(io);
        probe.connect(endpoint, ec);
        if (!ec) return std::unexpected(IoError::from(std::make_error_code(std::errc::address_in_use)));
        std::filesystem::remove(path, fs_ec);
    }
    LocalAcceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected(IoError::from(ec));
    // Only the user may connect: the socket file is created with mode 0600.
    const mode_t previous = ::umask(0177);
    acceptor.bind(endpoint, ec);
    ::umask(previous);
    if (ec) return std::unexpected(IoError::from(ec));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(IoError::from(ec));
    return acceptor;
}

std::size_t SocketReadHalf::available() const {
    asio::error_code ec;
    const auto n = socket_->available(ec);
    return ec ? 0 : n;
}

SocketWriteHalf& SocketWriteHalf::operator=(SocketWriteHalf&& other) noexcept {
    if (this != &other) {
        shutdown();
        socket_ = std::move(other.socket_);
    }
    return *this;
}

SocketWriteHalf::~SocketWriteHalf() { shutdown(); }

void SocketWriteHalf::shutdown() {
    if (!socket_) return;
    asio::error_code ec;
    socket_->shutdown(asio::socket_base::shutdown_send, ec);
    socket_.reset();
}

std::pair<SocketReadHalf, SocketWriteHalf> split(LocalSocket socket) {
    auto shared = std::make_shared<LocalSocket>(std::move(socket));
    return {SocketReadHalf(shared), SocketWriteHalf(shared)};
}

}  // namespace keeper_common::platform
