#pragma once

// Child processes with piped standard input and output: the service's way to
// run its snapshot renderer. The child inherits the environment, the working
// directory and standard error; its standard input and output are pipes whose
// parent ends are handed out as Asio stream descriptors.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.hpp"

namespace keeper_common::platform {

/// Makes every thread of the process allocate from one shared heap, when the
/// process runs on the C library's allocator. By default that allocator gives
/// threads heaps of their own, up to eight per core, and a heap keeps the
/// memory freed into it for its own threads: a service whose many threads (a
/// database thread per open store, the stores' background threads, the
/// blocking pool) each touch a few megabytes in turn ends up holding the sum
/// of their highs, and more the longer it runs. A process that runs on
/// jemalloc is left as it is: jemalloc's own settings, compiled into the
/// program, govern it, and it gives freed memory back by itself. Call it
/// before the process starts a thread.
void share_one_heap();

/// Gives the pages of the heap that hold nothing back to the system. The C
/// library does so by itself only for free memory at the heap's end; memory
/// freed below a block still in use stays resident, and a service that runs
/// for days would keep the highest of its passing needs (a compaction's
/// buffers, a long list of references) for good. Under jemalloc, every arena's
/// unused pages are purged at once instead of at their decay's pace.
void return_free_memory();

/// Whether the process allocates with jemalloc (the service's release build
/// links it) rather than the C library's allocator.
[[nodiscard]] bool runs_on_jemalloc();

/// Where `program` is started from. A name holding a slash is taken as a path,
/// as it is. A bare name is looked for in the running executable's folder, then
/// in the absolute folders of `PATH`; the current directory is never searched
/// (empty and relative `PATH` entries are passed over). Fails with a not-found
/// error when no executable file of that name is found.
[[nodiscard]] std::expected<std::filesystem::path, IoError> find_executable(
    std::string_view program);

/// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    /// "exit code 3" or "signal 9".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

/// A running child process. The process is killed and reaped when the handle
/// is dropped. Move-only; use from one thread at a time.
class ChildProcess {
  public:
    /// Starts `program` (resolved by `find_executable`) with `args` after the
    /// program name, standard input and output each a new pipe and standard
    /// error inherited; no other descriptor of the parent stays open in the
    /// child. The pipe ends are registered with `executor`. The
    /// parent ignores SIGPIPE from then on, so that writing to a child that has
    /// gone fails with an error instead of ending the service; the child gets
    /// the default disposition back.
    [[nodiscard]] static std::expected<ChildProcess, IoError> spawn(
        const asio::any_io_executor& executor, std::string_view program,
        const std::vector<std::string>& args = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    /// Kills the child (if it still runs) and reaps it.
    ~ChildProcess();

    [[nodiscard]] pid_t pid() const { return pid_; }

    /// The write end of the child's standard input; empty once taken.
    [[nodiscard]] std::optional<asio::posix::stream_descriptor> take_stdin();
    /// The read end of the child's standard output; empty once taken.
    [[nodiscard]] std::optional<asio::posix::stream_descriptor> take_stdout();

    /// Without waiting: how the child ended, or empty while it runs. Once the
    /// child has been reaped the same status is returned again.
    [[nodiscard]] std::expected<std::optional<ExitStatus>, IoError> try_wait();

    /// Sends SIGKILL unless the child has already been reaped. Does not wait.
    [[nodiscard]] std::expected<void, IoError> kill();

  private:
    ChildProcess(pid_t pid, asio::posix::stream_descriptor in, asio::posix::stream_descriptor out);
    void kill_and_reap() noexcept;

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    std::optional<asio::posix::stream_descriptor> stdin_;
    std::optional<asio::posix::stream_descriptor> stdout_;
};

}  // namespace keeper_common::platform
