#include "mediakeeper/run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/actor/actor.hpp"
#include "common/logging.hpp"
#include "common/platform/local_socket.hpp"
#include "common/platform/process.hpp"
#include "common/windows.hpp"
#include "mediakeeper/generator/actor.hpp"
#include "mediakeeper/shutdown.hpp"
#include "mediakeeper/workspace/factory.hpp"

namespace mediakeeper {

namespace {

using keeper_common::kv;

const keeper_common::Logger& log() {
    static const keeper_common::Logger logger("mediakeeper");
    return logger;
}

// Ends the process at once with `code`, after flushing what was printed.
[[noreturn]] void exit_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// The guard of the log writer, released before the process ends early.
std::optional<keeper_common::LogGuard> g_log_guard;

// How often the service gives the free pages of its heap back to the system.
constexpr auto k_return_memory_period = std::chrono::seconds(30);

// Gives the heap's free pages back every period, for as long as the loop runs:
// the service's memory then follows what it holds, not the highest it ever
// needed. Cheap next to the period: the heap is one, and small.
asio::awaitable<void> return_free_memory_periodically() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_after(k_return_memory_period);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        keeper_common::platform::return_free_memory();
    }
}

}  // namespace

void parse_args(int argc, char** argv) {
    CLI::App app{"Mediakeeper", "mediakeeper"};
    app.set_version_flag("-V,--version", k_version);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int printed = app.exit(e);
        if (g_log_guard) g_log_guard->release();
        // Help and version end the process successfully; any other argument is
        // a usage error.
        exit_now(printed == 0 ? 0 : 2);
    }
}

asio::awaitable<std::expected<void, AppError>> run_main(int argc, char** argv) {
    // 1. Logging comes first: nothing is logged before it.
    auto guard = keeper_common::init_logging("mediakeeper");
    if (!guard) co_return std::unexpected(AppError{AppError::Logger{guard.error()}});
    g_log_guard.emplace(std::move(*guard));

    // 2. The command line.
    parse_args(argc, argv);

    // 3. and 4. The snapshot generator, whose child starts at once; the
    // service cannot work without it.
    log().info("Configuring media-generator location.", kv("location", "DEFAULT"));
    if (auto generator = generator::start_generator_service(); !generator) {
        std::fprintf(stderr, "%s\n", generator.error().display().c_str());
        g_log_guard.reset();
        exit_now(101);
    }

    // 5. The workspace factory; its construction runs once this body first
    // waits, by which time the listener exists, and before the factory
    // handles its first request.
    (void)workspace::start_workspace_factory(keeper_common::actor::System::current());

    // 6. and 7. The server and the main wait. The data folder's lock is held
    // here until the workspaces have closed their stores.
    log().info("Starting server on socket.", kv("socket_name", k_pipe_base_name));
    keeper_common::platform::FileLock data_lock;
    auto reason = co_await wait_for_exit(k_pipe_base_name, data_lock);

    // 8. What ended the wait.
    std::optional<AppError> failure;
    if (auto* ctrl_c = std::get_if<CtrlC>(&reason)) {
        if (!ctrl_c->result) {
            failure = AppError{AppError::IO{ctrl_c->result.error()}};
        } else {
            log().info("Exiting due to Ctrl-C input");
        }
    } else if (auto* server = std::get_if<ServerStopped>(&reason)) {
        if (!server->result) {
            failure = server->result.error();
        } else {
            log().info("Exiting as the server stopped");
        }
    } else {
        log().info("Exiting as we got a notification to stop from the OS");
    }

    // The workspaces stop while the log still takes their lines and the data
    // folder is still locked: a second service cannot open their stores
    // before they are closed. A factory whose construction is still queued is
    // never built: a service whose server could not start loads no workspace.
    co_await workspace::stop_workspace_factory(keeper_common::actor::System::current());

    if (failure) {
        data_lock.release();
        g_log_guard.reset();
        co_return std::unexpected(*failure);
    }

    // 9. Done; the guard's release flushes the pending lines.
    log().info("Mediakeeper is finished");
    data_lock.release();
    g_log_guard.reset();
    co_return std::expected<void, AppError>{};
}

namespace {

// Runs the main body, which stops every workspace with its monitor and
// database actor (whose threads feed the event loop) before it returns, and
// sets the exit code from its result; only then does the loop stop, before it
// is destroyed.
asio::awaitable<void> run_to_end(asio::io_context& io, int argc, char** argv, int& code) {
    auto result = co_await run_main(argc, argv);
    if (result) {
        code = 0;
    } else {
        std::fprintf(stderr, "Error: %s\n", result.error().debug().c_str());
        code = 1;
    }
    io.stop();
}

}  // namespace

int run_service(int argc, char** argv) {
    // A stop request or a Ctrl-C that arrives during start-up waits for the
    // hidden window or the main wait; one that arrives once the service stops
    // is dropped, and the stop runs to its end.
    keeper_common::block_stop_signals();
    // Before any thread starts: the service runs all week, and its threads
    // must reuse each other's freed memory (see the function).
    keeper_common::platform::share_one_heap();
    // Each connection holds a descriptor; the usual soft limit would stop the
    // service at about a thousand of them.
    keeper_common::platform::raise_open_file_limit();
    asio::io_context io(1);
    int code = 1;
    {
        keeper_common::actor::System system(io);
        asio::co_spawn(io, return_free_memory_periodically(), asio::detached);
        asio::co_spawn(io, run_to_end(io, argc, argv, code), [&](std::exception_ptr error) {
            if (error) {
                std::fputs("Error: unexpected exception in the main body\n", stderr);
                code = 1;
            }
            // Every actor ends with the main body.
            io.stop();
        });
        io.run();
        // A hidden window still running on the blocking pool must not hold the
        // exit back.
        keeper_common::stop_event_loops();
        system.shutdown();
    }
    return code;
}

}  // namespace mediakeeper
