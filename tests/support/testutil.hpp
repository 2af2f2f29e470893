#pragma once

// Helpers shared by the tests: scratch folders, running the built programs as a
// user would, and a client for the service's socket.

#include <fcntl.h>
#include <linux/sockios.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testutil {

namespace fs = std::filesystem;

/// A fresh folder (canonical) under the system's temporary folder, removed
/// with its content.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "keeper-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = fs::canonical(pattern);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

/// Writes `text` to `path`, replacing or appending.
inline void write_file(const fs::path& path, const std::string& text, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
}

/// The whole content of a file, empty when it cannot be read.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/// How long a test waits for something it expects to happen: a process that
/// starts, a rendering, a change noticed through the watcher's debounce, a
/// line in a log. Wide, since the sanitizer builds may run on a machine busy
/// with other work; a test that passes never waits this long.
inline constexpr std::chrono::milliseconds k_event_timeout = std::chrono::minutes(2);

/// Checks `done` until it holds or `timeout` passes, calling `step` between two
/// checks (by default a pause of 20 ms); true when it holds.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = k_event_timeout,
                       const std::function<void()>& step = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        if (step) {
            step();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return done();
}

/// How often `needle` occurs in `haystack`.
inline std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1))
        ++count;
    return count;
}

/// The state of the process `pid` as /proc shows it: 'T' while a signal has
/// stopped it, 'Z' once it has ended and is not yet waited for, 0 when it is
/// gone (or cannot be looked at).
inline char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // "pid (name) state ...": the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

/// Sets an environment variable of this process (or removes it, given nothing)
/// for the scope, and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

/// The environment of this process with `overrides` applied (an empty value
/// removes the variable).
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : overrides) {
        if (v.empty()) {
            env.erase(k);
        } else {
            env[k] = v;
        }
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

/// A program started with its standard output and error sent to files. The
/// process is killed when this object goes away.
class Program {
public:
    /// Starts `exe` with `args`, environment `env` and its standard input from
    /// /dev/null (or a pipe when `pipe_stdin`).
    Program(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& output_dir, bool pipe_stdin = false)
        : stdout_path_(output_dir / ("stdout-" + std::to_string(counter()++))),
          stderr_path_(output_dir / ("stderr-" + std::to_string(counter()))) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in_pipe[2] = {-1, -1};
        if (pipe_stdin) {
            if (::pipe2(in_pipe, O_CLOEXEC) != 0) std::abort();
            posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argv_storage{exe.string()};
        argv_storage.insert(argv_storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_storage = env;
        std::vector<char*> envp;
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pipe_stdin) {
            ::close(in_pipe[0]);
            stdin_fd_ = in_pipe[1];
        }
    }
    ~Program() {
        close_stdin();
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] int stdin_fd() const { return stdin_fd_; }
    void close_stdin() {
        if (stdin_fd_ >= 0) ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
    void signal(int sig) const { ::kill(pid_, sig); }

    /// Waits for the exit; the exit code, 128 + signal for a killed process, or
    /// nothing after `timeout` (the process is then killed).
    std::optional<int> wait(std::chrono::milliseconds timeout = k_event_timeout) {
        if (exit_code_) return exit_code_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (true) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                exit_code_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
    }

    [[nodiscard]] std::string out() const { return read_file(stdout_path_); }
    [[nodiscard]] std::string err() const { return read_file(stderr_path_); }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    fs::path stdout_path_;
    fs::path stderr_path_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> exit_code_;
};

/// A blocking client of a Unix domain socket with a receive time-out: a
/// connection to a socket path, or an end of a socket pair that it adopts.
class SocketClient {
public:
    explicit SocketClient(const fs::path& path, std::chrono::milliseconds timeout = k_event_timeout) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close();
            return;
        }
        set_timeout(timeout);
    }
    /// Takes over `fd`, a connected socket.
    explicit SocketClient(int fd, std::chrono::milliseconds timeout = k_event_timeout) : fd_(fd) {
        set_timeout(timeout);
    }
    ~SocketClient() { close(); }
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }

    void set_timeout(std::chrono::milliseconds timeout) {
        timeval tv{};
        tv.tv_sec = static_cast<long>(timeout.count() / 1000);
        tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }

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

    /// Reads exactly `n` bytes; nothing on end of stream or time-out.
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

    /// How many bytes written to the socket its peer has not read yet; -1 when
    /// that cannot be told.
    [[nodiscard]] int unread_by_peer() const {
        int queued = -1;
        return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 ? queued : -1;
    }

    /// True when the peer has closed the stream (a read returns end of file).
    bool at_eof() {
        char c = 0;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

    /// The 8-byte little-endian packet header for `length`.
    static std::string header(std::uint64_t length) {
        std::string h(8, '\0');
        for (int i = 0; i < 8; ++i) h[i] = static_cast<char>((length >> (8 * i)) & 0xff);
        return h;
    }

    /// `payload` as one packet: header and payload.
    static std::string frame(const std::string& payload) { return header(payload.size()) + payload; }

    /// Writes one packet.
    bool write_packet(const std::string& payload) { return write_all(frame(payload)); }

    /// Reads one packet's payload; nothing on end of stream or time-out.
    std::optional<std::string> read_packet() {
        auto h = read_exact(8);
        if (!h) return std::nullopt;
        std::uint64_t len = 0;
        for (int i = 0; i < 8; ++i) len |= static_cast<std::uint64_t>(static_cast<unsigned char>((*h)[i])) << (8 * i);
        return read_exact(static_cast<std::size_t>(len));
    }

private:
    int fd_ = -1;
};

/// The built program `relative` (e.g. "mediakeeper/mediakeeper").
inline fs::path built_program(const std::string& relative) { return fs::path(KEEPER_BINARY_DIR) / relative; }

/// The number on a line of process `pid`'s /proc status: in KiB for memory
/// ("VmRSS" for its resident memory, "VmHWM" for its peak), a count for
/// "Threads"; 0 when it cannot be read.
inline long process_status_kib(pid_t pid, const std::string& field) {
    const auto status = read_file(fs::path("/proc") / std::to_string(pid) / "status");
    const auto at = status.find(field + ":");
    return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
}

/// How many descriptors process `pid` holds open whose target starts with
/// `prefix` ("socket:" for its sockets, "" for all of them); 0 when they cannot
/// be listed.
inline std::size_t open_descriptors(pid_t pid, const std::string& prefix = "") {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code link_error;
        const auto target = fs::read_symlink(it->path(), link_error).string();
        if (!link_error && target.starts_with(prefix)) ++count;
    }
    return count;
}

/// A process's user and system CPU time in seconds.
struct CpuTime {
    double user = 0;
    double system = 0;
};

/// The CPU time process `pid` has used so far (its own threads, not its
/// children); zero when it cannot be read.
inline CpuTime process_cpu_time(pid_t pid) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return {};
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) values.push_back(field);
    // utime and stime are fields 14 and 15; the first one after ")" is field 3.
    if (values.size() < 13) return {};
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {std::stod(values[11]) / tick, std::stod(values[12]) / tick};
}

/// The name of the effective user, as the service names its socket after it;
/// "Unknown" when it cannot be found.
inline std::string account_name() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return "Unknown";
    }
    return entry.pw_name;
}

}  // namespace testutil
