/*
 * Turns a stored snapshot's state into the ReferenceUpdate sent to clients, and wraps each kind of
 * workspace message in an ask or tell helper. A scheduled snapshot becomes pending, a failed one
 * becomes failed with code 500, and a finished one becomes ready with the asset's metadata and the
 * thumbnail URL if there is one. The indexed variant also reports a finished snapshot whose asset
 * is missing, with 502 or 503. The ask helpers turn a mailbox failure into
 * WorkspaceError::Communication or pass back the MailboxError.
 */
#include "mediakeeper/workspace/workspace.hpp"

namespace mediakeeper::workspace {

using keeper::workspace::ReferenceUpdate;
namespace actor = keeper_common::actor;

namespace {

// The codes of failed reference states.
constexpr int k_failed_snapshot = 500;
// 502 when the finished snapshot has a thumbnail URL, 503 when it has none.
constexpr int k_lost_asset_with_thumbnail = 502;
constexpr int k_lost_asset_without_thumbnail = 503;

// A failed update carries only the reference's uuid and the code, with no metadata.
ReferenceUpdate failed(const Uuid& reference, int code) {
    ReferenceUpdate update;
    update.set_uuid(reference.to_string());
    update.mutable_failed()->set_error_code(code);
    return update;
}

}  // namespace

ReferenceUpdate build_reference_update(const Uuid& reference, const db::Snapshot& snapshot,
                                       const db::Asset& asset) {
    switch (snapshot.state) {
        case db::SnapshotState::Scheduled: {
            ReferenceUpdate update;
            update.set_uuid(reference.to_string());
            // Selecting pending sets the update's state even though the pending message has no
            // fields.
            update.mutable_pending();
            return update;
        }
        case db::SnapshotState::Failed:
            return failed(reference, k_failed_snapshot);
        // Finished leaves the switch to build the ready update below.
        case db::SnapshotState::Finished:
            break;
    }
    ReferenceUpdate update;
    update.set_uuid(reference.to_string());
    auto* ready = update.mutable_ready();
    *ready->mutable_metadata() = db::asset_to_media_info(asset);
    // A finished snapshot without a URL, such as a sound file's, gives a ready update with no
    // thumbnail.
    if (snapshot.url) ready->mutable_thumbnail()->set_url(*snapshot.url);
    return update;
}

ReferenceUpdate build_reference_update_indexed(const Uuid& reference, const db::Snapshot* snapshot,
                                               const std::map<Uuid, db::Asset>& assets,
                                               const Uuid& asset_uuid) {
    // A reference with no snapshot is reported like a failed snapshot, with 500.
    if (snapshot == nullptr) return failed(reference, k_failed_snapshot);
    if (snapshot->state != db::SnapshotState::Finished) {
        // Pending and failed states need no asset.
        return build_reference_update(reference, *snapshot, db::Asset{});
    }
    // Looked up only for a finished snapshot. The pending and failed branches above never read the
    // asset, so an empty one is passed to them.
    auto asset = assets.find(asset_uuid);
    if (asset != assets.end()) return build_reference_update(reference, *snapshot, asset->second);
    // The snapshot finished but its asset is not in the map, so the reference is reported as a
    // lost asset.
    return failed(reference,
                  snapshot->url ? k_lost_asset_with_thumbnail : k_lost_asset_without_thumbnail);
}

asio::awaitable<WorkspaceReply> send_request(const WorkspaceAddress& workspace,
                                             WorkspaceRequest request) {
    // request is moved out of the coroutine's frame only when the message is built, while the
    // frame still holds it.
    auto answer = co_await workspace.ask<WorkspaceReply>(
        [&request](actor::Reply<WorkspaceReply> reply) -> WorkspaceMessage {
            return WorkspaceRequestMessage{std::move(request), std::move(reply)};
        });
    // Only a mailbox failure is wrapped here; a WorkspaceError from the workspace itself arrives
    // inside the answer.
    if (!answer) co_return std::unexpected(WorkspaceError{WorkspaceError::Communication{answer.error()}});
    co_return std::move(*answer);
}

asio::awaitable<ReferencesReply> fetch_references(const WorkspaceAddress& workspace) {
    auto answer = co_await workspace.ask<ReferencesReply>(
        [](actor::Reply<ReferencesReply> reply) -> WorkspaceMessage {
            return GetReferences{std::move(reply)};
        });
    if (!answer) co_return std::unexpected(WorkspaceError{WorkspaceError::Communication{answer.error()}});
    co_return std::move(*answer);
}

// Shared by subscribe and unsubscribe. The confirmation carries nothing, so success is an empty
// expected.
asio::awaitable<std::expected<void, actor::MailboxError>> send_subscription(
    const WorkspaceAddress& workspace, Subscription subscription) {
    auto answer = co_await workspace.ask<actor::Unit>(
        [&subscription](actor::Reply<actor::Unit> reply) -> WorkspaceMessage {
            return SubscriptionMessage{std::move(subscription), std::move(reply)};
        });
    if (!answer) co_return std::unexpected(answer.error());
    co_return std::expected<void, actor::MailboxError>{};
}

asio::awaitable<std::expected<void, actor::MailboxError>> subscribe(
    const WorkspaceAddress& workspace, const ReferenceUpdateRecipient& recipient) {
    Subscription subscription{Subscribe{recipient}};
    co_return co_await send_subscription(workspace, std::move(subscription));
}

asio::awaitable<std::expected<void, actor::MailboxError>> unsubscribe(
    const WorkspaceAddress& workspace, const ReferenceUpdateRecipient& recipient) {
    Subscription subscription{Unsubscribe{recipient}};
    co_return co_await send_subscription(workspace, std::move(subscription));
}

void drop_subscription(const WorkspaceAddress& workspace,
                       const ReferenceUpdateRecipient& recipient) {
    // An empty address has no mailbox to send to, so nothing is done.
    if (!workspace) return;
    // Nobody waits for the confirmation: its receiving end goes at once.
    auto [reply, confirmation] = actor::oneshot<actor::Unit>(workspace.mailbox()->executor());
    (void)workspace.tell(
        SubscriptionMessage{Subscription{Unsubscribe{recipient}}, std::move(reply)});
}

}  // namespace mediakeeper::workspace
