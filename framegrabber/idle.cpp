#include "framegrabber/idle.hpp"

#include <malloc.h>

#include <cstdint>
#include <utility>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>

namespace framegrabber {

namespace {

constexpr int k_heap_block_limit = 32 * 1024 * 1024;
// Above any request's needs: the top is given back by the idle release only.
constexpr int k_heap_trim_threshold = 1024 * 1024 * 1024;

}  // namespace

struct IdleRelease::State {
    State(const asio::any_io_executor& executor, std::chrono::steady_clock::duration delay_, Hook hook_)
        : timer(executor), delay(delay_), hook(std::move(hook_)) {}

    asio::steady_timer timer;
    std::chrono::steady_clock::duration delay;
    Hook hook;
    // Counts the answers: a wait that completes after a later answer has
    // scheduled the release anew is not the current one.
    std::uint64_t answers = 0;
    bool handling = false;
};

IdleRelease::IdleRelease(const asio::any_io_executor& executor, std::chrono::steady_clock::duration delay, Hook hook)
    : state_(std::make_shared<State>(executor, delay, std::move(hook))) {}

IdleRelease::~IdleRelease() { state_->timer.cancel(); }

void IdleRelease::request_started() {
    state_->handling = true;
    state_->timer.cancel();
}

void IdleRelease::request_answered() {
    State& state = *state_;
    state.handling = false;
    const std::uint64_t answer = ++state.answers;
    state.timer.expires_after(state.delay);
    // The wait holds the state weakly: the timer is part of it, and a wait
    // that outlives the release object finds nothing to run.
    state.timer.async_wait([weak = std::weak_ptr<State>(state_), answer](const asio::error_code& ec) {
        if (ec) return;
        const auto current = weak.lock();
        // A wait that had already completed when a request began, or when a
        // later answer scheduled the release anew, is stale.
        if (!current || current->handling || current->answers != answer) return;
        current->hook();
    });
}

void set_up_allocator() {
    (void)::mallopt(M_ARENA_MAX, 1);
    // The largest threshold glibc accepts on 64-bit systems (half its heap
    // size); larger blocks, such as a 4K picture in 32-bit colour, are
    // still mapped on their own and given back when freed.
    (void)::mallopt(M_MMAP_THRESHOLD, k_heap_block_limit);
    (void)::mallopt(M_TRIM_THRESHOLD, k_heap_trim_threshold);
}

void release_free_memory() {
    // glibc trims the main heap's top and returns the whole free pages inside it.
    (void)::malloc_trim(0);
}

}  // namespace framegrabber
