/*
 * Tunes the process's heap and starts child programs with piped standard input and output. spawn
 * resolves the program, ignores SIGPIPE in the parent once, and makes two pipes. posix_spawn file
 * actions place the child's pipe ends on descriptors 0 and 1. After the spawn it closes those ends
 * in the parent and wraps the parent ends in a ChildProcess. That handle owns the pid, the cached
 * exit status and both stream descriptors. kill_and_reap, run by the destructor and by move
 * assignment, kills and reaps any child that try_wait has not already reaped.
 */
#include "common/platform/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/platform/folders.hpp"

extern char** environ;

namespace keeper_common::platform {

// jemalloc's control interface: defined only in a process that links or
// preloads jemalloc, so its address tells which allocator serves the process.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

// A weak undefined symbol has a null address, so this is true only when some loaded object defines
// mallctl.
bool runs_on_jemalloc() { return &mallctl != nullptr; }

void share_one_heap() {
    // An arena limit of 1 keeps every thread on the allocator's main heap; a failure is ignored.
    if (!runs_on_jemalloc()) (void)::mallopt(M_ARENA_MAX, 1);
}

void return_free_memory() {
    if (!runs_on_jemalloc()) {
        (void)::malloc_trim(0);
        return;
    }
    // 4096 stands for every arena (jemalloc's MALLCTL_ARENAS_ALL).
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

namespace {

/// An owned file descriptor, closed when dropped.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

IoError errno_error(int value) {
    return IoError::from(std::error_code(value, std::system_category()));
}

bool is_executable_file(const std::filesystem::path& path) {
    std::error_code ec;
    // is_regular_file refuses folders, and access checks X_OK for the real user, not the effective
    // one.
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

/// A pipe whose two ends are close-on-exec and above the three standard
/// descriptors, so that duplicating them onto 0 and 1 in the child never
/// meets a descriptor that is already in place.
std::expected<std::pair<UniqueFd, UniqueFd>, IoError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
    UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (auto& end : ends) {
        // Ends above 2 are kept. An end numbered 0, 1 or 2 can appear when the parent started with
        // one of its standard streams closed.
        if (end.get() > STDERR_FILENO) continue;
        // F_DUPFD_CLOEXEC picks the lowest free descriptor from 3 up and keeps close-on-exec;
        // assigning to end closes the low original.
        const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return std::unexpected(IoError::last_os_error());
        end = UniqueFd(moved);
    }
    return std::pair{std::move(ends[0]), std::move(ends[1])};
}

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

/// The spawn attributes: SIGPIPE back to its default and nothing blocked, so
/// the child starts with the signal set-up of a freshly started program.
class SpawnAttributes {
  public:
    SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    [[nodiscard]] int configure() {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigset_t mask;
        sigemptyset(&mask);
        if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults); rc != 0) return rc;
        if (int rc = ::posix_spawnattr_setsigmask(&attr_, &mask); rc != 0) return rc;
        // The two signal sets take effect only with these flags. Without SETSIGDEF, a SIGPIPE that
        // the parent ignores would stay ignored in the child.
        return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    [[nodiscard]] const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

class FileActions {
  public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    [[nodiscard]] int dup2(int from, int to) {
        return ::posix_spawn_file_actions_adddup2(&actions_, from, to);
    }
    /// Closes every descriptor from `lowest` on in the child.
    [[nodiscard]] int close_from(int lowest) {
        // File actions run in the order they were added, so this closing comes after the dup2
        // actions have already placed the pipes on 0 and 1.
        return ::posix_spawn_file_actions_addclosefrom_np(&actions_, lowest);
    }
    [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

ExitStatus to_exit_status(int raw) {
    // A child that called exit(3) gives code 3 and no signal; one ended by SIGKILL gives signal 9
    // and no code.
    if (WIFEXITED(raw)) return ExitStatus{WEXITSTATUS(raw), std::nullopt};
    if (WIFSIGNALED(raw)) return ExitStatus{std::nullopt, WTERMSIG(raw)};
    return ExitStatus{};
}

}  // namespace

std::expected<std::filesystem::path, IoError> find_executable(std::string_view program) {
    if (program.empty()) return std::unexpected(errno_error(ENOENT));
    // A name with a slash, relative or not, is returned without checking that it exists or can be
    // run; posix_spawn reports that.
    if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);

    // The executable's own folder is tried before PATH, so a program installed beside the service
    // wins over one of the same name on PATH.
    if (auto exe = current_exe(); exe && exe->has_parent_path()) {
        auto candidate = exe->parent_path() / program;
        if (is_executable_file(candidate)) return candidate;
    }
    if (const char* path_env = std::getenv("PATH"); path_env != nullptr) {
        std::string_view rest(path_env);
        while (true) {
            const auto colon = rest.find(':');
            // substr(0, npos) takes the whole remainder for the last entry; "/usr/bin::/bin"
            // yields "/usr/bin", "", "/bin".
            const std::filesystem::path folder(rest.substr(0, colon));
            // An empty or relative entry would mean the current directory.
            if (folder.is_absolute()) {
                auto candidate = folder / program;
                if (is_executable_file(candidate)) return candidate;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::unexpected(errno_error(ENOENT));
}

std::string ExitStatus::display() const {
    if (code) return "exit code " + std::to_string(*code);
    if (signal) return "signal " + std::to_string(*signal);
    return "unknown";
}

std::expected<ChildProcess, IoError> ChildProcess::spawn(const asio::any_io_executor& executor,
                                                         std::string_view program,
                                                         const std::vector<std::string>& args) {
    auto path = find_executable(program);
    if (!path) return std::unexpected(path.error());

    // This is set before any pipe to a child exists, so no write to a gone child can raise the
    // signal in the parent.
    ignore_sigpipe_once();

    auto stdin_pipe = make_pipe();
    if (!stdin_pipe) return std::unexpected(stdin_pipe.error());
    auto stdout_pipe = make_pipe();
    if (!stdout_pipe) return std::unexpected(stdout_pipe.error());
    // For the stdin pipe, the read end goes to the child and the write end is kept; for the stdout
    // pipe, the write end goes to the child and the read end is kept.
    auto& [child_in, parent_in] = *stdin_pipe;
    auto& [parent_out, child_out] = *stdout_pipe;

    FileActions actions;
    SpawnAttributes attributes;
    if (int rc = actions.dup2(child_in.get(), STDIN_FILENO); rc != 0)
        return std::unexpected(errno_error(rc));
    if (int rc = actions.dup2(child_out.get(), STDOUT_FILENO); rc != 0)
        return std::unexpected(errno_error(rc));
    // The child gets its three standard streams and nothing else: descriptors
    // that the service opens without close-on-exec (client connections, the
    // listening socket, log and database files) would otherwise stay open in
    // it for as long as it runs, so that, among others, a connection the
    // service ends would not end for its client.
    if (int rc = actions.close_from(STDERR_FILENO + 1); rc != 0)
        return std::unexpected(errno_error(rc));
    if (int rc = attributes.configure(); rc != 0) return std::unexpected(errno_error(rc));

    std::string name(program);
    std::vector<char*> argv;
    argv.push_back(name.data());
    // posix_spawn takes mutable char pointers, so the arguments are copied into strings whose
    // buffers can be handed out.
    std::vector<std::string> arg_copies(args);
    for (auto& arg : arg_copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // environ passes the parent's whole environment. On failure, the pipes, actions and attributes
    // are freed by their destructors.
    if (int rc = ::posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(), argv.data(),
                               environ);
        rc != 0) {
        return std::unexpected(errno_error(rc));
    }
    // While the parent holds the write end of the stdout pipe, reading that pipe would never see
    // end of file after the child exits.
    child_in.reset();
    child_out.reset();

    // From here on the child runs; a failure to hand out its pipes kills it
    // through the handle's destructor.
    ChildProcess child(pid, asio::posix::stream_descriptor(executor),
                       asio::posix::stream_descriptor(executor));
    try {
        // assign registers the descriptor with the executor and throws system_error on failure,
        // which becomes an IoError here.
        child.stdin_->assign(parent_in.release());
        child.stdout_->assign(parent_out.release());
    } catch (const std::system_error& e) {
        return std::unexpected(IoError::from(e.code()));
    }
    return child;
}

ChildProcess::ChildProcess(pid_t pid, asio::posix::stream_descriptor in,
                           asio::posix::stream_descriptor out)
    : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_ = std::exchange(other.stdin_, std::nullopt);
        stdout_ = std::exchange(other.stdout_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() noexcept {
    stdin_.reset();
    stdout_.reset();
    // A reaped child (status cached) or an empty handle is left alone, since a reaped pid may
    // already belong to another process.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    // Blocks until the killed child is reaped, retrying whenever a signal interrupts waitpid.
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::optional<asio::posix::stream_descriptor> ChildProcess::take_stdin() {
    return std::exchange(stdin_, std::nullopt);
}

std::optional<asio::posix::stream_descriptor> ChildProcess::take_stdout() {
    return std::exchange(stdout_, std::nullopt);
}

std::expected<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() {
    // Once the child is reaped its pid may be reused, so the cached status is returned without
    // calling waitpid again.
    if (status_) return status_;
    if (pid_ <= 0) return std::unexpected(errno_error(ECHILD));
    int raw = 0;
    const pid_t rc = ::waitpid(pid_, &raw, WNOHANG);
    if (rc < 0) return std::unexpected(IoError::last_os_error());
    if (rc == 0) return std::optional<ExitStatus>{};
    status_ = to_exit_status(raw);
    return status_;
}

std::expected<void, IoError> ChildProcess::kill() {
    // Succeeds without sending a signal once the status is cached, because the child is already
    // gone.
    if (status_) return {};
    if (pid_ <= 0) return std::unexpected(errno_error(ESRCH));
    if (::kill(pid_, SIGKILL) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

}  // namespace keeper_common::platform
