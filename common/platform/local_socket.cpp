/*
 * Provides the service's per-user listening socket. create_listener makes any folder outside
 * $XDG_RUNTIME_DIR private, takes the "<path>.lock" lock, removes a stale socket file, and binds
 * under a restricted umask. It returns a Listener that owns both the acceptor and the lock. Each
 * accepted socket is shared through one shared_ptr by a read half and a write half. Dropping the
 * write half shuts down sending.
 */
#include "common/platform/local_socket.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace keeper_common::platform {

std::string account_name() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the size has no fixed limit, and 16384 bytes are then reserved for
    // the entry's strings.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A nonzero return is an error, and a zero return with a null result means the uid has no
    // entry; both give "Unknown".
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_name == nullptr || *result->pw_name == '\0') {
        return "Unknown";
    }
    return result->pw_name;
}

namespace {

/// `$XDG_RUNTIME_DIR` when it is an absolute path: the session's own folder.
std::optional<std::filesystem::path> runtime_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') return runtime;
    return std::nullopt;
}

/// An error about the socket folder that names it, with the system's text.
IoError folder_error(std::error_code code, const std::filesystem::path& folder,
                     const std::string& what) {
    return IoError{code, "the socket folder " + folder.string() + " " + what};
}

}  // namespace

std::expected<FileLock, IoError> lock_file(const std::filesystem::path& path) {
    // O_NOFOLLOW makes open fail when the lock path is a symbolic link, and O_CLOEXEC keeps the
    // descriptor out of spawned children.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    FileLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Another service of the user holds it.
        if (errno == EWOULDBLOCK) {
            return std::unexpected(IoError::from(std::make_error_code(std::errc::address_in_use)));
        }
        return std::unexpected(IoError::last_os_error());
    }
    return lock;
}

std::filesystem::path socket_folder(std::string_view base) {
    if (auto runtime = runtime_folder()) return *runtime;
    // Without a session folder the socket gets a folder of the user's own, so
    // that no other user can take its name or listen in its place.
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path parent = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    // For base "keeper", uid 1000 and no TMPDIR, this is /tmp/keeper-1000.
    return parent / (std::string(base) + "-" + std::to_string(::geteuid()));
}

std::expected<void, IoError> make_private_folder(const std::filesystem::path& folder) {
    // EEXIST is accepted because the folder may be left from an earlier run; the checks below then
    // decide whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        const auto error = IoError::last_os_error();
        return std::unexpected(
            folder_error(error.code, folder, "can't be created: " + error.display()));
    }
    struct stat info {};
    // lstat is used instead of stat, so a symbolic link standing in the folder's place is seen as
    // a link and refused.
    if (::lstat(folder.c_str(), &info) != 0) {
        const auto error = IoError::last_os_error();
        return std::unexpected(
            folder_error(error.code, folder, "can't be read: " + error.display()));
    }
    if (S_ISLNK(info.st_mode)) {
        return std::unexpected(
            folder_error(std::make_error_code(std::errc::too_many_symbolic_link_levels), folder,
                         "is a symbolic link"));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(folder_error(std::make_error_code(std::errc::not_a_directory),
                                            folder, "is not a folder"));
    }
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(folder_error(std::make_error_code(std::errc::permission_denied),
                                            folder, "belongs to another user"));
    }
    // Any group or other bit fails: mode 0750 gives 0750 & 077 = 050, which is nonzero.
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::unexpected(
            folder_error(std::make_error_code(std::errc::permission_denied), folder,
                         std::string("is open to other users (mode ") + mode + ")"));
    }
    return {};
}

void raise_open_file_limit() {
    rlimit limit{};
    // Nothing is done when reading fails or the soft limit already equals the hard one; a failing
    // setrlimit is ignored too.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void FileLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Listener::close() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    lock_.release();
}

std::expected<Listener, IoError> create_listener(asio::io_context& io,
                                                 const std::filesystem::path& path) {
    // Any folder but the session's own must be the user's alone.
    if (auto runtime = runtime_folder(); !runtime || *runtime / path.filename() != path) {
        auto ready = make_private_folder(path.parent_path());
        if (!ready) return std::unexpected(ready.error());
    }
    // The lock is taken before the socket file is touched, so a second listener stops here while
    // the first one keeps its socket.
    auto lock = lock_file(path.string() + ".lock");
    if (!lock) return std::unexpected(lock.error());
    // The lock holder is the user's only listener: a socket file at the path was
    // left by a service that has stopped.
    std::error_code fs_ec;
    // symlink_status does not follow links, so only an actual socket file is removed, never a link
    // or a regular file at that path.
    if (std::filesystem::is_socket(std::filesystem::symlink_status(path, fs_ec))) {
        std::filesystem::remove(path, fs_ec);
    }

    const asio::local::stream_protocol::endpoint endpoint(path.string());
    asio::error_code ec;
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
    return Listener(std::move(acceptor), std::move(*lock));
}

std::size_t SocketReadHalf::available() const {
    asio::error_code ec;
    const auto n = socket_->available(ec);
    return ec ? 0 : n;
}

SocketWriteHalf& SocketWriteHalf::operator=(SocketWriteHalf&& other) noexcept {
    if (this != &other) {
        // The socket this object held is shut down for sending first, so its peer sees end of
        // stream before the other's socket is taken over.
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
    // Dropping the pointer closes the socket only once the read half has gone too.
    socket_.reset();
}

std::pair<SocketReadHalf, SocketWriteHalf> split(LocalSocket socket) {
    auto shared = std::make_shared<LocalSocket>(std::move(socket));
    return {SocketReadHalf(shared), SocketWriteHalf(shared)};
}

}  // namespace keeper_common::platform
