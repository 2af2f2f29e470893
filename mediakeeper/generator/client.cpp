#include "mediakeeper/generator/client.hpp"

#include <algorithm>
#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "common/logging.hpp"
#include "common/messages/codec.hpp"
#include "common/messages/debug_text.hpp"
#include "common/packet.hpp"
#include "common/platform/process.hpp"

namespace mediakeeper::generator {

namespace {

using keeper::snapshot::MediaInfo;
using keeper_common::IoError;
using keeper_common::kv;

using CycleResult = std::expected<MediaInfo, GeneratorClientError>;

const keeper_common::Logger& log() {
    static const auto logger = keeper_common::logger("mediakeeper::generator::client");
    return logger;
}

[[noreturn]] void broken_invariant(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

GeneratorClientError io_error(IoError error) {
    return GeneratorClientError{GeneratorClientError::Io{std::move(error)}};
}

IoError timeout_error(std::chrono::milliseconds limit) {
    const auto count = limit.count();
    const std::string amount =
        count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
    return IoError{std::make_error_code(std::errc::timed_out),
                   "media-generator gave no answer within " + amount};
}

/// The state shared between a cycle and its watchdog.
struct Watch {
    bool done = false;
    bool fired = false;
};

/// Maps a decoded answer to the cycle's result.
CycleResult from_envelope(keeper::snapshot::ResponseEnvelope& envelope) {
    switch (envelope.result_case()) {
        case keeper::snapshot::ResponseEnvelope::kSuccess:
            if (!envelope.success().has_metadata())
                return std::unexpected(GeneratorClientError{GeneratorClientError::NoMetadata{}});
            return std::move(*envelope.mutable_success()->mutable_metadata());
        case keeper::snapshot::ResponseEnvelope::kFailure:
            return std::unexpected(GeneratorClientError{
                GeneratorClientError::Generator{envelope.failure().message()}});
        default:
            return std::unexpected(GeneratorClientError{GeneratorClientError::NoResult{}});
    }
}

}  // namespace

struct GeneratorClient::Impl {
    keeper_common::platform::ChildProcess child;
    asio::posix::stream_descriptor in;
    asio::posix::stream_descriptor out;
    Options options;
    /// Set once the client has killed the child: its answer stream is then out
    /// of step with the requests and the child must not be used again.
    bool killed = false;

    /// Kills the child and aborts the pending pipe operations.
    void abandon() {
        killed = true;
        (void)child.kill();
        asio::error_code ignored;
        in.cancel(ignored);
        out.cancel(ignored);
    }

    /// A pipe that failed mid-cycle leaves the child unusable: its streams are
    /// out of step. Most often the child has ended, and its pipes close a
    /// moment before the system reports its exit: it is given the exit grace
    /// to exit, so that the alive test finds it ended and logs its code. Only
    /// a child that still runs after the grace is killed.
    asio::awaitable<void> give_up() {
        using clock = std::chrono::steady_clock;
        constexpr auto poll = std::chrono::milliseconds(5);
        const auto deadline = clock::now() + options.exit_grace;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!killed) {
            if (auto status = child.try_wait(); status && *status) co_return;
            const auto now = clock::now();
            if (now >= deadline) break;
            timer.expires_after(std::min<clock::duration>(poll, deadline - now));
            (void)co_await timer.async_wait(keeper_common::detail::no_throw);
        }
        if (!killed) abandon();
    }

    /// Writes one request packet and reads one answer packet.
    asio::awaitable<CycleResult> cycle(const keeper::snapshot::Request& request) {
        if (log().enabled(keeper_common::LogLevel::Debug)) {
            log().debug("About to execute fcapi request.",
                        kv("request", keeper_common::messages::debug_text_for_log(request)));
        }
        auto payload = keeper_common::messages::encode_snapshot_request(request);
        const auto byte_count = payload.size();
        if (auto written = co_await keeper_common::write_packet(in, std::move(payload)); !written) {
            co_await give_up();
            co_return std::unexpected(io_error(written.error()));
        }
        log().trace("Written bytes to media-generator", kv("byte_count", byte_count));

        // The answer is read here rather than with read_packet so that an
        // announced length above the limit can be told apart: its payload is
        // left unread in the pipe, so the child is given up.
        std::array<std::uint8_t, 8> header{};
        if (auto read = co_await keeper_common::detail::read_exact(out, asio::buffer(header));
            !read) {
            co_await give_up();
            co_return std::unexpected(io_error(read.error()));
        }
        const std::uint64_t length = keeper_common::decode_packet_header(header);
        if (length > keeper_common::MAX_PACKET_SIZE) {
            abandon();
            co_return std::unexpected(io_error(keeper_common::oversize_packet_error(length)));
        }
        keeper_common::Bytes answer(static_cast<std::size_t>(length), 0);
        if (auto read = co_await keeper_common::detail::read_exact(out, asio::buffer(answer));
            !read) {
            co_await give_up();
            co_return std::unexpected(io_error(read.error()));
        }

        auto envelope = keeper_common::messages::decode_snapshot_response(answer);
        if (!envelope) {
            co_return std::unexpected(
                GeneratorClientError{GeneratorClientError::Protobuf{std::move(envelope.error())}});
        }
        co_return from_envelope(*envelope);
    }
};

std::expected<GeneratorClient, GeneratorClientError> GeneratorClient::start(
    const asio::any_io_executor& executor, const std::string& bin, Options options) {
    auto child = keeper_common::platform::ChildProcess::spawn(executor, bin);
    if (!child) return std::unexpected(io_error(child.error()));
    auto out = child->take_stdout();
    if (!out) broken_invariant("media-generator stdout is not there");
    auto in = child->take_stdin();
    if (!in) broken_invariant("media-generator stdin is not there");
    return GeneratorClient(std::make_shared<Impl>(
        Impl{std::move(*child), std::move(*in), std::move(*out), options, false}));
}

GeneratorClient::GeneratorClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
GeneratorClient::GeneratorClient(GeneratorClient&&) noexcept = default;
GeneratorClient& GeneratorClient::operator=(GeneratorClient&&) noexcept = default;
GeneratorClient::~GeneratorClient() = default;

asio::awaitable<std::expected<MediaInfo, GeneratorError>> GeneratorClient::execute(
    keeper::snapshot::Request request) {
    auto impl = impl_;
    // The watchdog kills a child that has not answered in time; the cycle then
    // ends on its aborted or broken pipes.
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(co_await asio::this_coro::executor, impl->options.answer_timeout);
    timer.async_wait([weak = std::weak_ptr<Impl>(impl), watch](const asio::error_code& ec) {
        if (ec || watch->done) return;
        watch->fired = true;
        if (auto target = weak.lock()) target->abandon();
    });

    auto result = co_await impl->cycle(request);
    watch->done = true;
    timer.cancel();
    if (watch->fired && !result)
        result = std::unexpected(io_error(timeout_error(impl->options.answer_timeout)));

    if (!result)
        co_return std::unexpected(
            GeneratorError{GeneratorError::Generator{result.error().display()}});
    co_return std::move(*result);
}

bool GeneratorClient::is_alive() {
    if (impl_->killed) {
        log().debug("Media generator was killed after a failed answer.");
        return false;
    }
    auto status = impl_->child.try_wait();
    if (!status || !*status) return true;
    const auto& ended = **status;
    log().debug("Media generator exited with code.",
                kv("code", ended.code ? std::to_string(*ended.code) : ended.display()));
    return false;
}

}  // namespace mediakeeper::generator
