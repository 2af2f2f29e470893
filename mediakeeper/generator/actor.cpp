/*
 * Turns generator jobs into snapshot requests and runs them through the single framegrabber client
 * that `GeneratorActor` owns. A supervisor calls `restarting` once a failed cycle has left the
 * child ended. `start_generator_actor` makes the mailbox address, starts the first child and hands
 * both to `supervise`. `start_generator_service` and `generator_service` register that address as
 * the system service, and `generator_service` starts one on first use. `request_snapshot` is the
 * sender's side and turns a closed mailbox into a `Mailbox` error.
 */
#include "mediakeeper/generator/actor.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "common/json/utf8.hpp"
#include "common/platform/folders.hpp"

namespace mediakeeper::generator {

namespace actor = keeper_common::actor;

std::string generator_executable_name(const std::optional<std::filesystem::path>& own_path) {
    if (own_path && own_path->has_filename()) {
        // The name goes through `utf8_lossy`, so a file name that is not valid UTF-8 can still be
        // compared; for example, a service file "mediakeeper-daemon" gives "framegrabber".
        const auto name = keeper_common::json::utf8_lossy(own_path->filename().native());
        if (name.starts_with("mediakeeper")) return "framegrabber";
    }
    return "Orvalis Framegrabber";
}

keeper::snapshot::Request to_snapshot_request(const GeneratorRequest& request) {
    keeper::snapshot::Request out;
    out.set_input(keeper_common::json::utf8_lossy(request.input.native()));
    out.set_output(keeper_common::json::utf8_lossy(request.output.native()));
    if (request.transformation) *out.mutable_transformation() = *request.transformation;
    return out;
}

std::expected<GeneratorActor, std::string> GeneratorActor::create(
    asio::any_io_executor executor, std::string bin, GeneratorClient::Options options) {
    auto client = GeneratorClient::start(executor, bin, options);
    if (!client) return std::unexpected(client.error().display());
    return GeneratorActor(std::move(executor), std::move(bin), options, std::move(*client));
}

GeneratorActor::GeneratorActor(asio::any_io_executor executor, std::string bin,
                               GeneratorClient::Options options, GeneratorClient client)
    : executor_(std::move(executor)),
      bin_(std::move(bin)),
      options_(options),
      client_(std::move(client)) {}

asio::awaitable<void> GeneratorActor::handle(GeneratorMessage message, actor::Context& context) {
    // A closed reply means the sender no longer waits, so neither `on_render` nor the child is
    // touched.
    if (message.reply.is_closed()) co_return;
    if (!client_) {
        // Requests are served one at a time and a restart completes before
        // the next one, so a client is always here.
        std::fputs("media-generator client is not there\n", stderr);
        std::abort();
    }
    // The client is moved out for the cycle and put back only while its child can still be used,
    // so after an ended child `client_` stays empty until `restarting` fills it.
    std::optional<GeneratorClient> client = std::move(client_);
    client_.reset();
    // This runs after every earlier request has been answered and before this request's packet is
    // written.
    if (message.request.on_render) message.request.on_render();

    auto result = co_await client->execute(to_snapshot_request(message.request));
    // A failure whose child still runs keeps the client; only an ended or killed child stops the
    // actor, which makes the supervisor call `restarting`.
    if (!result && !client->is_alive()) {
        client.reset();  // kills whatever is left of the child
        context.stop();
    } else {
        client_ = std::move(client);
    }
    // The reply is sent even after `stop`, so the failed request's sender receives its error.
    message.reply.send(std::move(result));
}

bool GeneratorActor::restarting() {
    // The new child is started first; on failure `client_` is left as it was.
    auto client = GeneratorClient::start(executor_, bin_, options_);
    if (!client) {
        std::cerr << "Can't restart media-generator with bin: " << bin_ << std::endl;
        return false;
    }
    // Resetting first drops the old client, which kills its child, before the new one takes its
    // place.
    client_.reset();
    client_ = std::move(*client);
    return true;
}

std::expected<GeneratorAddress, GeneratorStartError> start_generator_actor(
    const asio::any_io_executor& executor, std::string bin, GeneratorClient::Options options) {
    auto address = actor::make_address<GeneratorMessage>(executor);
    auto generator = GeneratorActor::create(executor, bin, options);
    // On failure the address made above is dropped without being returned.
    if (!generator) return std::unexpected(GeneratorStartError{std::move(bin)});
    actor::supervise(std::move(*generator), address);
    return address;
}

std::expected<GeneratorAddress, GeneratorStartError> start_generator_service() {
    auto& system = actor::System::current();
    auto address = start_generator_actor(
        system.executor(), generator_executable_name(keeper_common::platform::current_exe()));
    if (address) system.register_service<GeneratorAddress>(*address);
    return address;
}

GeneratorAddress generator_service() {
    auto& system = actor::System::current();
    // A registered address is reused and no second child is started.
    if (auto registered = system.service<GeneratorAddress>()) return *registered;
    const auto bin = generator_executable_name(keeper_common::platform::current_exe());
    auto address = start_generator_actor(system.executor(), bin);
    if (!address) {
        std::cerr << "Can't start framegrabber with default bin: " << bin << std::endl;
        std::_Exit(101);
    }
    system.register_service<GeneratorAddress>(*address);
    return *address;
}

asio::awaitable<GeneratorReply> request_snapshot(const GeneratorAddress& address,
                                                 GeneratorRequest request) {
    auto answer =
        co_await address.ask<GeneratorReply>([&request](actor::Reply<GeneratorReply> reply) {
            return GeneratorMessage{std::move(request), std::move(reply)};
        });
    // Only the ask's own failure is wrapped here; generator failures already arrive inside the
    // answer.
    if (!answer) co_return std::unexpected(GeneratorError{GeneratorError::Mailbox{answer.error()}});
    co_return std::move(*answer);
}

}  // namespace mediakeeper::generator
