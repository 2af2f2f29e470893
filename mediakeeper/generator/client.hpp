#pragma once

// The generator client: the framegrabber child process and one request cycle
// over its standard input and output (one `keeper.snapshot` `Request` packet
// written, one `ResponseEnvelope` packet read).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "keeper_snapshot.pb.h"
#include "mediakeeper/generator/error.hpp"

namespace mediakeeper::generator {

/// How long one request cycle (writing the request and reading the whole
/// answer) may take. framegrabber renders one frame of one file; a renderer
/// that has not answered after this long is taken as stuck: it is killed, the
/// cycle fails with an I/O error and the actor restarts the child, so that one
/// stuck file cannot hold up thumbnail generation for every workspace.
inline constexpr std::chrono::milliseconds k_answer_timeout = std::chrono::seconds(60);

/// How long a child whose pipe failed is given to exit by itself. A renderer
/// that ends closes its pipes a moment before the system reports its exit;
/// waiting for that report keeps its exit code for the log. A child that still
/// runs after this long is killed.
inline constexpr std::chrono::milliseconds k_exit_grace = std::chrono::milliseconds(500);

/// Settings of a generator client.
struct GeneratorClientOptions {
    /// The bound on one request cycle (see `k_answer_timeout`).
    std::chrono::milliseconds answer_timeout = k_answer_timeout;
    /// The wait for a child whose pipe failed to exit (see `k_exit_grace`).
    std::chrono::milliseconds exit_grace = k_exit_grace;
};

/// The framegrabber child and the ends of its pipes. Owned by the generator
/// actor and never shared; the child is killed when the client is dropped.
/// Runs on the executor it was started with.
class GeneratorClient {
  public:
    using Options = GeneratorClientOptions;

    /// Starts the executable `bin` (looked for beside the running executable,
    /// then on PATH) with piped standard input and output and inherited
    /// standard error. Fails with the client error `Io` when it cannot be
    /// started.
    [[nodiscard]] static std::expected<GeneratorClient, GeneratorClientError> start(
        const asio::any_io_executor& executor, const std::string& bin, Options options = {});

    GeneratorClient(GeneratorClient&&) noexcept;
    GeneratorClient& operator=(GeneratorClient&&) noexcept;
    ~GeneratorClient();

    /// Runs one request cycle: writes `request`, reads the answer and returns
    /// its `MediaInfo`, or a `GeneratorError::Generator` holding the client
    /// error's text. The first error ends the cycle. An answer announced longer
    /// than the packet limit, or no answer within the time-out, kills the child
    /// (its unread answer would otherwise be read as the next one). A pipe that
    /// fails ends the child's use: the cycle waits up to the exit grace for the
    /// child to exit and kills it when it still runs after that.
    [[nodiscard]] asio::awaitable<std::expected<keeper::snapshot::MediaInfo, GeneratorError>>
    execute(keeper::snapshot::Request request);

    /// Whether the child still runs, asked without waiting. A child that has
    /// exited is logged with its exit code; a child that the client killed
    /// counts as ended; a failed query counts as running.
    [[nodiscard]] bool is_alive();

  private:
    struct Impl;
    explicit GeneratorClient(std::shared_ptr<Impl> impl);

    std::shared_ptr<Impl> impl_;
};

}  // namespace mediakeeper::generator
