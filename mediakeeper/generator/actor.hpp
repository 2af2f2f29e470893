#pragma once

// The snapshot generator: one framegrabber child for the whole service, driven
// by `GeneratorActor` under a supervisor, one request at a time in mailbox
// order whichever workspace sent it. A request that fails because the child
// has ended stops the actor; the supervisor then starts a new child of the
// same name before the next request. A child that cannot be restarted ends the
// generator: its mailbox closes and every later request fails at its sender.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/actor/actor.hpp"
#include "common/actor/supervisor.hpp"
#include "keeper_snapshot.pb.h"
#include "mediakeeper/generator/client.hpp"
#include "mediakeeper/generator/error.hpp"
#include "qm_data.pb.h"

namespace mediakeeper::generator {

/// One snapshot job for the renderer.
struct GeneratorRequest {
    /// The media file (the asset's stored path).
    std::filesystem::path input;
    /// The thumbnail file that framegrabber is to write.
    std::filesystem::path output;
    /// The transformation to render; absent for the untransformed snapshot.
    std::optional<qm::data::Transformation> transformation;
    /// Called on the generator's loop right before the request goes to the
    /// renderer, after the requests queued before it have been answered: the
    /// moment from which the output file is this request's to write.
    std::function<void()> on_render = {};
};

/// The answer to a `GeneratorRequest`.
using GeneratorReply = std::expected<keeper::snapshot::MediaInfo, GeneratorError>;

/// A `GeneratorRequest` with its reply slot: the generator's mailbox message.
struct GeneratorMessage {
    GeneratorRequest request;
    keeper_common::actor::Reply<GeneratorReply> reply;
};

/// The address of the generator; registered as the system-wide service.
using GeneratorAddress = keeper_common::actor::Address<GeneratorMessage>;

/// The renderer's executable name for the service running from `own_path`:
/// "framegrabber" when the service's file name starts with "mediakeeper",
/// otherwise (or when the path is unknown or has no file name)
/// "Orvalis Framegrabber". A bare name, looked for beside the service first.
[[nodiscard]] std::string generator_executable_name(
    const std::optional<std::filesystem::path>& own_path);

/// The keeper.snapshot `Request` for a job: the two paths as text (bytes that
/// are not valid UTF-8 replaced by U+FFFD), the transformation copied.
[[nodiscard]] keeper::snapshot::Request to_snapshot_request(const GeneratorRequest& request);

/// The actor that owns the generator client; run by `supervise`.
class GeneratorActor {
  public:
    /// Starts the child from `bin` at once. Fails with the client error's
    /// display text when it cannot be started.
    [[nodiscard]] static std::expected<GeneratorActor, std::string> create(
        asio::any_io_executor executor, std::string bin, GeneratorClient::Options options = {});

    /// Serves one request: runs the cycle and replies with its result. A
    /// request whose sender no longer waits is dropped unhandled. A failed
    /// cycle whose child has ended stops the actor (the failed request is not
    /// repeated).
    asio::awaitable<void> handle(GeneratorMessage message, keeper_common::actor::Context& context);

    /// Called by the supervisor after the actor stopped: starts a new child of
    /// the same name. On failure writes "Can't restart media-generator with
    /// bin: " and the name to standard error and returns false, which ends the
    /// generator.
    bool restarting();

  private:
    GeneratorActor(asio::any_io_executor executor, std::string bin,
                   GeneratorClient::Options options, GeneratorClient client);

    asio::any_io_executor executor_;
    std::string bin_;
    GeneratorClient::Options options_;
    /// Taken out while a request is in flight; absent after a failed request
    /// whose child has ended, until the restart.
    std::optional<GeneratorClient> client_;
};

/// Starts `GeneratorActor` from `bin` under a supervisor on `executor` and
/// returns its address. Fails with "Can't start generator named: " + `bin`
/// when the child cannot be started.
[[nodiscard]] std::expected<GeneratorAddress, GeneratorStartError> start_generator_actor(
    const asio::any_io_executor& executor, std::string bin, GeneratorClient::Options options = {});

/// The service's start-up step: derives the renderer's name from the running
/// executable, starts the generator on the current actor system's event loop
/// and registers it as the system-wide generator service. On failure nothing
/// is registered; the caller writes the error's display text to standard error
/// and ends the process with exit code 101.
[[nodiscard]] std::expected<GeneratorAddress, GeneratorStartError> start_generator_service();

/// The system-wide generator. When none has been registered yet, one is
/// started from the default name and registered; when that child cannot be
/// started the process ends with exit code 101 after "Can't start framegrabber
/// with default bin: " and the name on standard error.
[[nodiscard]] GeneratorAddress generator_service();

/// Sends `request` to the generator at `address` and awaits its answer. A
/// closed mailbox (the generator has ended) gives `GeneratorError::Mailbox`.
[[nodiscard]] asio::awaitable<GeneratorReply> request_snapshot(const GeneratorAddress& address,
                                                               GeneratorRequest request);

}  // namespace mediakeeper::generator
