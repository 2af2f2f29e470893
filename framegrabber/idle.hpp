#pragma once

// Memory given back while the program waits. The allocator keeps what a
// request has freed for the allocations to come: after a 4K video the
// decoder's pictures and threads leave hundreds of megabytes behind, which a
// program that runs for the whole desktop session and mostly waits would
// hold for good. So once no request has come for a moment after an answer,
// the free memory goes back to the system. A burst of requests is not slowed:
// every request that begins calls off the release, and the next answer
// schedules it anew.

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace framegrabber {

/// The time without a request, after an answer, before free memory goes back
/// to the system: longer than the gap between the requests of a burst (the
/// service sends the next one as soon as it has an answer), well short of the
/// seconds that an idle program may hold it.
inline constexpr std::chrono::milliseconds k_idle_release_delay{1000};

/// Runs a release step once the program has been idle for a while after an
/// answer. Used from the thread that runs `executor` only; not thread-safe.
class IdleRelease {
public:
    using Hook = std::function<void()>;

    /// Runs `hook` on `executor` when `delay` has passed after an answer
    /// without another request beginning. Nothing runs before the first answer.
    IdleRelease(const asio::any_io_executor& executor, std::chrono::steady_clock::duration delay, Hook hook);
    /// Calls off a pending release.
    ~IdleRelease();
    IdleRelease(const IdleRelease&) = delete;
    IdleRelease& operator=(const IdleRelease&) = delete;

    /// A request has begun: a pending release is called off, and none runs
    /// until the request has been answered.
    void request_started();
    /// A request has been answered: the release runs after the delay unless
    /// another request begins first.
    void request_answered();

private:
    struct State;
    std::shared_ptr<State> state_;
};

/// Sets the allocator up for a program that renders in bursts and then waits.
///
/// Every thread allocates from the main heap. glibc gives a thread arena's
/// free top back only when a large block is freed into it, and then only
/// above a threshold that grows with the largest blocks seen (some 16 MiB
/// after 4K pictures), never when asked to release: the decoder threads'
/// arenas would keep their freed pictures resident. In the main heap the
/// release returns them all. The decoder threads hardly contend for it: they
/// take their pictures from pools and their small blocks from caches of their
/// own.
///
/// And the heap keeps what a request frees for the next one until the program
/// is idle. Each request opens its file and decoder anew, whose pictures and
/// tables (megabytes each, zeroed when allocated) would otherwise be mapped
/// afresh and given back every time: the page faults of that cost about a
/// quarter of a 1080p thumbnail's time. Blocks up to the largest size the
/// heap takes come from it, and its free top is not trimmed while requests
/// come; the idle release gives it all back.
///
/// Call first thing in `main`, before any other thread starts.
void set_up_allocator();

/// Gives the memory that the allocator holds free back to the system.
void release_free_memory();

}  // namespace framegrabber
