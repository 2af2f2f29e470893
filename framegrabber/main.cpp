// framegrabber: the snapshot renderer that mediakeeper runs as a child
// process. It reads no command line; requests come on standard input.

#include <csignal>
#include <cstdio>
#include <exception>
#include <expected>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "common/windows.hpp"
#include "framegrabber/app.hpp"
#include "framegrabber/idle.hpp"

int main() {
    // What the requests free can then go back to the system while idle.
    framegrabber::set_up_allocator();
    // A reader that has gone away is a failed write (exit code 1 with the
    // "Error: " line), not a signal that ends the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    // A stop request or a Ctrl-C that arrives during start-up waits for the
    // hidden window or the request loop; one that arrives once the program
    // stops is dropped, and the stop runs to its end.
    keeper_common::block_stop_signals();
    std::optional<asio::io_context> runtime;
    std::optional<asio::thread_pool> blocking;
    try {
        runtime.emplace();
        blocking.emplace(2);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }

    std::optional<std::expected<void, framegrabber::FramegrabberError>> result;
    std::exception_ptr crashed;
    asio::co_spawn(*runtime, framegrabber::snapshot_main(*blocking),
                   [&](std::exception_ptr error, std::expected<void, framegrabber::FramegrabberError> r) {
                       crashed = error;
                       result = std::move(r);
                       runtime->stop();
                   });
    runtime->run();
    blocking->join();

    if (crashed) {
        std::string what = "unknown";
        try {
            std::rethrow_exception(crashed);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "Error: %s\n", what.c_str());
        return 1;
    }
    if (!result || !*result) {
        const std::string text = result ? result->error().display() : std::string("the main body did not finish");
        std::fprintf(stderr, "Error: %s\n", text.c_str());
        return 1;
    }
    return 0;
}
