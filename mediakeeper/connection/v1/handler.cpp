/*
 * Handles every protocol-v1 request after the first, so each one ends as a reply message or as a
 * connection error with no reply. `decode_packet` checks that a packet has an envelope and a
 * header. `process_request` then passes the envelope to `dispatch`, which parses UUIDs, checks
 * required fields and sends one request to the current workspace actor. `ChangeShowDirectory` is
 * the only case that loads another workspace and moves the subscription to it. A `HandlerError`
 * from any step becomes an error reply, whose code and text come from `to_client_error` and
 * `workspace_client_error`.
 */
#include "mediakeeper/connection/v1/handler.hpp"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json/utf8.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "mediakeeper/workspace/factory.hpp"

namespace mediakeeper::connection::v1 {

namespace {

namespace actor = keeper_common::actor;
namespace ws = keeper::workspace;
using keeper_common::kv;
using keeper_common::Uuid;
using workspace::WorkspaceError;

// A function-local static, so the logger is built once, on first use, and that start-up is
// thread-safe.
const keeper_common::Logger& log() {
    static const keeper_common::Logger logger("mediakeeper::connection::v1::connection");
    return logger;
}

// Merges several lambdas into one visitor for `std::visit`; C++20 aggregate deduction makes a
// deduction guide unnecessary.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string path_text(const std::filesystem::path& path) {
    // Converts the path's native form through `utf8_lossy` so that it can go into the error texts
    // below.
    return keeper_common::json::utf8_lossy(path.native());
}

std::string communication_text(actor::MailboxError error) {
    return "Actors communication error: " + actor::display(error);
}

// Gives each workspace error kind its client code and text. A folder or watcher failure is given
// code 201, 202 or 203, not a 4xx or 5xx code.
ClientError workspace_client_error(const WorkspaceError& error) {
    return std::visit(
        Overloaded{
            [](const WorkspaceError::Communication& e) {
                return ClientError{communication_text(e.error), 500};
            },
            [](const WorkspaceError::CanonicalizePath& e) {
                return ClientError{
                    "Path '" + path_text(e.path) +
                        "' can't be canonicalized and is probably invalid: " + e.error.display(),
                    500};
            },
            [](const WorkspaceError::Generator& e) {
                // A generator error whose kind is a mailbox failure counts as an actor
                // communication failure (500). Any other kind is read with `std::get` as the
                // generator's own error (502), which throws `std::bad_variant_access` if the kind
                // holds something else.
                if (const auto* mailbox =
                        std::get_if<generator::GeneratorError::Mailbox>(&e.error.kind)) {
                    return ClientError{communication_text(mailbox->error), 500};
                }
                return ClientError{
                    "Thumbnail generator error: " +
                        std::get<generator::GeneratorError::Generator>(e.error.kind).text,
                    502};
            },
            [](const WorkspaceError::Database& e) {
                // A missing source reference names the UUID it looked for and gets 404. Every
                // other database error gets 500 with the error's display text.
                if (const auto* missing =
                        std::get_if<db::DbError::SourceReferenceMissing>(&e.error.kind)) {
                    return ClientError{"Can't find reference: " + missing->uuid.to_string(), 404};
                }
                return ClientError{"DB error: " + e.error.display(), 500};
            },
            [](const WorkspaceError::MediaFolder& e) {
                return ClientError{
                    "Media folder does not exist and can't be created: " + e.error.display(), 201};
            },
            [](const WorkspaceError::ThumbnailsFolder& e) {
                return ClientError{
                    "Thumbnails folder does not exist and can't be created: " + e.error.display(),
                    203};
            },
            [](const WorkspaceError::Watcher& e) {
                return ClientError{"File System Watcher error: " + e.error.display(), 203};
            },
            [](const WorkspaceError::InvalidPath& e) {
                return ClientError{"Path not found: " + path_text(e.path), 404};
            },
            [](const WorkspaceError::ConfigDir&) {
                return ClientError{"Can't get config dir. Probably a broken OS", 500};
            },
            [](const WorkspaceError::MetaFolder& e) {
                return ClientError{
                    "Meta folder does not exist and can't be created: " + e.error.display(), 202};
            },
        },
        error.kind);
}

// ---- dispatch --------------------------------------------------------------

// What one request comes to: the success member, a handler error (an error
// reply) or a connection error (no reply).
struct Outcome {
    // Exactly one of the three alternatives: a reply to send, a failure to report to the client,
    // or a failure that ends the request silently.
    std::variant<ws::Reply, HandlerError, ConnectionError> result;
    // Set only by a successful `ChangeShowDirectory`. It is then the connection's new workspace,
    // and every other outcome leaves the workspace unchanged.
    std::optional<workspace::WorkspaceAddress> workspace;
};

Outcome failure(HandlerError error) { return Outcome{std::move(error), std::nullopt}; }

HandlerError invalid_request(std::string text) {
    return HandlerError{HandlerError::InvalidRequest{std::move(text)}};
}

HandlerError workspace_failure(WorkspaceError error) {
    return HandlerError{HandlerError::Workspace{std::move(error)}};
}

// Parses every text in order; the first that fails is the error.
template <class Texts>
std::expected<std::vector<Uuid>, HandlerError> parse_all(const Texts& texts) {
    std::vector<Uuid> uuids;
    // Protobuf repeated fields report their size as `int`, hence the cast.
    uuids.reserve(static_cast<std::size_t>(texts.size()));
    for (const auto& text : texts) {
        // Stops at the first text that fails, so no partial list is ever returned. For example,
        // with ["<valid>", "x", "<valid>"] the error is the one for "x".
        auto parsed = keeper_common::parse_uuid(text);
        if (!parsed)
            return std::unexpected(HandlerError{HandlerError::Uuid{std::move(parsed.error())}});
        uuids.push_back(*parsed);
    }
    return uuids;
}

std::expected<Uuid, HandlerError> parse_one(const std::string& text) {
    auto parsed = keeper_common::parse_uuid(text);
    if (!parsed)
        return std::unexpected(HandlerError{HandlerError::Uuid{std::move(parsed.error())}});
    return *parsed;
}

// Sends one request to the workspace; on success the reply holds the member
// that `set_member` sets.
asio::awaitable<Outcome> forward(const workspace::WorkspaceAddress& target,
                                 workspace::WorkspaceRequest request,
                                 void (*set_member)(ws::Reply&)) {
    // Only success or failure of the answer matters. Any value it carries is dropped, and the
    // reply holds just an empty member.
    auto answer = co_await workspace::send_request(target, std::move(request));
    if (!answer) co_return failure(workspace_failure(std::move(answer.error())));
    ws::Reply reply;
    // The callers pass captureless lambdas, which convert to this plain function pointer. Each one
    // creates the matching empty reply member.
    set_member(reply);
    co_return Outcome{std::move(reply), std::nullopt};
}

// Load, fetch, unsubscribe from the current workspace, subscribe to the new
// one, reply. A failed load or fetch leaves the connection as it was.
asio::awaitable<Outcome> change_show_directory(const ws::ChangeShowDirectory& request,
                                               const workspace::WorkspaceAddress& current,
                                               const ReferenceUpdateRecipient& self) {
    auto factory = workspace::workspace_factory_service();
    // A load or fetch failure returns before any subscription changes, so the connection keeps its
    // current workspace.
    std::filesystem::path path(request.path());
    auto loaded = co_await workspace::load_workspace(factory, std::move(path));
    if (!loaded) co_return failure(workspace_failure(std::move(loaded.error())));

    // The references are fetched before subscribing, and they are sent back in the reply as the
    // client's first view of the new folder.
    auto references = co_await workspace::fetch_references(*loaded);
    if (!references) co_return failure(workspace_failure(std::move(references.error())));

    // Failures to unsubscribe or subscribe are connection errors, so no reply is sent. If only the
    // subscribe fails, the connection has already left `current`.
    if (auto left = co_await workspace::unsubscribe(current, self); !left) {
        co_return Outcome{ConnectionError{ConnectionError::Actor{left.error()}}, std::nullopt};
    }
    if (auto joined = co_await workspace::subscribe(*loaded, self); !joined) {
        co_return Outcome{ConnectionError{ConnectionError::Actor{joined.error()}}, std::nullopt};
    }

    ws::Reply reply;
    auto* list = reply.mutable_change_show_directory()->mutable_references();
    // Each update is moved into the repeated field in the order the fetch returned them.
    for (auto& update : *references) *list->Add() = std::move(update);
    // Handing back the loaded address lets `process_request` report it as the connection's new
    // workspace.
    co_return Outcome{std::move(reply), std::move(*loaded)};
}

asio::awaitable<Outcome> dispatch(const ws::RequestEnvelope& envelope,
                                  const workspace::WorkspaceAddress& current,
                                  const ReferenceUpdateRecipient& self) {
    using Case = ws::RequestEnvelope::RequestCase;
    switch (envelope.request_case()) {
        case Case::REQUEST_NOT_SET:
            co_return failure(HandlerError{HandlerError::RequestEmpty{}});

        case Case::kStart:
            // `Start` selects the workspace on a connection's first request. Here it becomes an
            // invalid request, which `to_client_error` maps to code 402.
            co_return failure(invalid_request("Start can't be called second time"));

        case Case::kChangeShowDirectory:
            co_return co_await change_show_directory(envelope.change_show_directory(), current,
                                                     self);

        case Case::kAddMediaReference: {
            const auto& add = envelope.add_media_reference();
            // UUID parsing happens before anything is sent, so a malformed UUID never reaches the
            // workspace.
            auto uuid = parse_one(add.uuid());
            if (!uuid) co_return failure(std::move(uuid.error()));
            workspace::WorkspaceRequest request{
                workspace::AddMediaReference(*uuid, std::filesystem::path(add.url()))};
            co_return co_await forward(current, std::move(request),
                                       [](ws::Reply& r) { r.mutable_add_media_reference(); });
        }

        case Case::kDuplicateMediaReference: {
            const auto& duplicate = envelope.duplicate_media_reference();
            // The source is parsed first. When both UUIDs are bad, only the source's error is
            // reported.
            auto source = parse_one(duplicate.source_uuid());
            if (!source) co_return failure(std::move(source.error()));
            auto dest = parse_one(duplicate.dest_uuid());
            if (!dest) co_return failure(std::move(dest.error()));
            workspace::WorkspaceRequest request{workspace::DuplicateMediaReference(*source, *dest)};
            co_return co_await forward(current, std::move(request),
                                       [](ws::Reply& r) { r.mutable_duplicate_media_reference(); });
        }

        case Case::kApplyTransformation: {
            const auto& apply = envelope.apply_transformation();
            // The UUID is checked before the transformation is required. A message with a bad UUID
            // and no transformation therefore reports the UUID error.
            auto uuid = parse_one(apply.uuid());
            if (!uuid) co_return failure(std::move(uuid.error()));
            if (!apply.has_transformation())
                co_return failure(invalid_request("Transformation is required"));
            workspace::WorkspaceRequest request{
                workspace::ApplyTransformation(*uuid, apply.transformation())};
            co_return co_await forward(current, std::move(request),
                                       [](ws::Reply& r) { r.mutable_apply_transformation(); });
        }

        case Case::kRemoveMediaReferences: {
            const auto& remove = envelope.remove_media_references();
            auto uuids = parse_all(remove.uuid());
            if (!uuids) co_return failure(std::move(uuids.error()));
            workspace::WorkspaceRequest request{
                workspace::RemoveMediaReferences(std::move(*uuids), remove.purge_asset())};
            co_return co_await forward(current, std::move(request),
                                       [](ws::Reply& r) { r.mutable_remove_media_references(); });
        }

        case Case::kTriggerMediaReference: {
            auto uuids = parse_all(envelope.trigger_media_reference().uuid());
            if (!uuids) co_return failure(std::move(uuids.error()));
            workspace::WorkspaceRequest request{
                workspace::TriggerMediaReference(std::move(*uuids))};
            co_return co_await forward(current, std::move(request),
                                       [](ws::Reply& r) { r.mutable_trigger_media_reference(); });
        }

        case Case::kPing: {
            ws::Reply reply;
            // Ping is answered right here with the client's id echoed, and the workspace is not
            // contacted.
            reply.mutable_ping()->set_id(envelope.ping().id());
            co_return Outcome{std::move(reply), std::nullopt};
        }
    }
    // Reached only for a request case not listed above, which is reported like an empty request.
    co_return failure(HandlerError{HandlerError::RequestEmpty{}});
}

}  // namespace

// ---- error texts -------------------------------------------------------------

std::string ConnectionError::display() const {
    return std::visit(
        Overloaded{
            [](const PayloadEmpty&) { return std::string("Payload is empty"); },
            [](const HeaderEmpty&) { return std::string("Header is empty"); },
            [](const Decode& e) { return "Protobuf decode error: " + e.error.display(); },
            [](const Actor& e) { return "Actor communication error: " + actor::display(e.error); },
            [](const Io& e) { return "I/O error: " + e.error.display(); },
        },
        kind);
}

// The debug form names the alternative and wraps the inner error's debug text, e.g. `Decode(...)`.
std::string ConnectionError::debug() const {
    return std::visit(Overloaded{
                          [](const PayloadEmpty&) { return std::string("PayloadEmpty"); },
                          [](const HeaderEmpty&) { return std::string("HeaderEmpty"); },
                          [](const Decode& e) { return "Decode(" + e.error.debug() + ")"; },
                          [](const Actor& e) { return "Actor(" + actor::debug(e.error) + ")"; },
                          [](const Io& e) { return "Io(" + e.error.debug() + ")"; },
                      },
                      kind);
}

std::string HandlerError::display() const {
    return std::visit(
        Overloaded{
            [](const NotImplemented&) { return std::string("Not implemented"); },
            [](const RequestEmpty&) { return std::string("Request is empty"); },
            [](const Actor& e) { return "Actor communication error: " + actor::display(e.error); },
            [](const Workspace& e) { return "Workspace error: " + e.error.display(); },
            [](const Uuid& e) { return "Uuid error: " + e.error.display(); },
            [](const InvalidRequest& e) { return "Invalid request: " + e.text; },
        },
        kind);
}

std::string HandlerError::debug() const {
    return std::visit(
        Overloaded{
            [](const NotImplemented&) { return std::string("NotImplemented"); },
            [](const RequestEmpty&) { return std::string("RequestEmpty"); },
            [](const Actor& e) { return "Actor(" + actor::debug(e.error) + ")"; },
            [](const Workspace& e) { return "Workspace(" + e.error.debug() + ")"; },
            [](const Uuid& e) { return "Uuid(" + e.error.debug() + ")"; },
            [](const InvalidRequest& e) { return "InvalidRequest(\"" + e.text + "\")"; },
        },
        kind);
}

// Maps each handler error to its client code and text. For example, a bad UUID gives code 401 and
// "Invalid UUID: " plus the parse error's display text.
ClientError to_client_error(const HandlerError& error) {
    return std::visit(
        Overloaded{
            [](const HandlerError::NotImplemented&) {
                return ClientError{"Not implemented", 501};
            },
            [](const HandlerError::RequestEmpty&) {
                return ClientError{"No request body was received", 400};
            },
            [](const HandlerError::Actor& e) {
                return ClientError{communication_text(e.error), 500};
            },
            [](const HandlerError::Workspace& e) { return workspace_client_error(e.error); },
            [](const HandlerError::Uuid& e) {
                return ClientError{"Invalid UUID: " + e.error.display(), 401};
            },
            [](const HandlerError::InvalidRequest& e) {
                return ClientError{"Invalid request: " + e.text, 402};
            },
        },
        error.kind);
}

// ---- requests and replies ------------------------------------------------------

DecodedPacket decode_packet(std::span<const std::uint8_t> payload) {
    // The checks run in order: decode, then payload, then header. Each one gives its own
    // `ConnectionError` kind.
    auto message = keeper_common::messages::decode_client_message(payload);
    if (!message)
        return std::unexpected(
            ConnectionError{ConnectionError::Decode{std::move(message.error())}});
    if (!message->has_payload())
        return std::unexpected(ConnectionError{ConnectionError::PayloadEmpty{}});
    if (!message->payload().has_header())
        return std::unexpected(ConnectionError{ConnectionError::HeaderEmpty{}});
    ClientRequest request;
    // The id is read before the payload is moved out on the next line, because a moved-from
    // protobuf message must not be relied on for its fields.
    request.id = message->payload().header().id();
    request.envelope = std::move(*message->mutable_payload());
    return request;
}

ws::ServerMessage success_reply(const std::string& id, ws::Reply reply) {
    ws::ServerMessage message;
    auto* envelope = message.mutable_reply();
    // The reply header carries the request's id so that the client can match the reply to its
    // request.
    envelope->mutable_header()->set_id(id);
    *envelope->mutable_success() = std::move(reply);
    return message;
}

ws::ServerMessage error_reply(const std::string& id, const HandlerError& error) {
    // The id and the error's text may hold whatever the client sent: the log
    // keeps their ends only. The reply echoes the whole id.
    log().error("Request ended up with an error. It will be sent to the client.",
                kv("id", keeper_common::cut_for_log(id)),
                kv("error", keeper_common::cut_for_log(error.display())));
    // The log line above is written before the client error is built, so every error reply is
    // logged once, here.
    const ClientError client = to_client_error(error);
    ws::ServerMessage message;
    auto* envelope = message.mutable_reply();
    envelope->mutable_header()->set_id(id);
    auto* failure = envelope->mutable_failure();
    // Every code in the tables above fits in `int32`, so the cast keeps its value.
    failure->set_error_code(static_cast<std::int32_t>(client.code));
    failure->set_error_message(client.message);
    return message;
}

asio::awaitable<std::expected<ProcessedRequest, ConnectionError>> process_request(
    DecodedPacket packet, workspace::WorkspaceAddress workspace, ReferenceUpdateRecipient self) {
    // Passed on unchanged: the connection logs it.
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    auto outcome = co_await dispatch(packet->envelope, workspace, self);
    // A connection error from dispatch is passed on, and no reply message is built for it.
    if (auto* connection_error = std::get_if<ConnectionError>(&outcome.result)) {
        co_return std::unexpected(std::move(*connection_error));
    }
    if (auto* handler_error = std::get_if<HandlerError>(&outcome.result)) {
        // An error reply keeps the connection's workspace as it was.
        co_return ProcessedRequest{error_reply(packet->id, *handler_error), std::nullopt};
    }
    // The workspace is forwarded only when dispatch set it, that is after a successful
    // `ChangeShowDirectory`.
    co_return ProcessedRequest{
        success_reply(packet->id, std::move(std::get<ws::Reply>(outcome.result))),
        std::move(outcome.workspace)};
}

}  // namespace mediakeeper::connection::v1
