#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "support/testutil.hpp"

namespace testutil {

/// Runs `io` for one slice of 20 ms, restarting it when it had run out of work.
inline void run_slice(asio::io_context& io) {
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(20));
}

/// Runs `io` in slices for `duration`.
inline void run_for(asio::io_context& io, std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) run_slice(io);
}

/// Runs `io` in slices until `done` holds or `timeout` passes; true when it
/// holds.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = k_event_timeout) {
    return wait_until(done, timeout, [&] { run_slice(io); });
}

/// Runs `work` on `io` until it and everything it started have finished, and
/// returns its result; rethrows what it threw.
template <class T>
T run_awaitable(asio::io_context& io, asio::awaitable<T> work) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline void run_awaitable(asio::io_context& io, asio::awaitable<void> work) {
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace testutil
