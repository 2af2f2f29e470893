#include "mediakeeper/db/actor.hpp"

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/actor/actor.hpp"
#include "common/logging.hpp"
#include "mediakeeper/db/gateway.hpp"
#include "mediakeeper/db/service.hpp"

namespace mediakeeper::db {

namespace actor = keeper_common::actor;
using keeper_common::kv;

namespace {

const keeper_common::Logger& log() {
    static const auto logger = keeper_common::logger("mediakeeper::db::actor");
    return logger;
}

/// One message with the slot for its answer.
template <class M>
struct Request {
    M message;
    actor::Reply<DbResult<typename M::Reply>> reply;
};

/// Queued behind everything else once the last address is gone.
struct Stop {};

using DbMessage =
    std::variant<Request<DbAddReference>, Request<DbRemoveReferences>,
                 Request<DbDuplicateReference>, Request<DbApplyTransformation>,
                 Request<DbTriggerReferences>, Request<DbFetchAll>, Request<DbGetAllAssets>,
                 Request<DbSaveGenerationResult>, Request<DbFindAssetByPath>,
                 Request<DbRescheduleSnapshots>, Request<DbListSnapshots>, Stop>;

/// Holds the open store from `start` until the actor's thread takes it, once.
struct HandoverCell {
    std::mutex mutex;
    std::optional<std::unique_ptr<Store>> store;
};

/// The store as the actor holds it. A write that failed leaves the handle
/// unfit for further writes, so the store is closed after that operation and
/// opened again (which replays its log, so nothing written before is lost) by
/// the next message; while it cannot be opened, each message is answered with
/// the error of opening.
class StoreSlot {
  public:
    StoreSlot(std::filesystem::path folder, std::unique_ptr<Store> store)
        : folder_(std::move(folder)), store_(std::move(store)) {}

    /// The open store, opened again first when it was closed after a failed write.
    DbResult<Store*> ready() {
        if (store_) return store_.get();
        auto reopened = open_database(folder_);
        if (!reopened) {
            // Every message tries again, and waiting saves come back every few
            // seconds: the first failure is a warning, the later ones detail.
            if (reopen_failed_) {
                log().debug("Database could not be opened again, once more.",
                            kv("err", reopened.error().display()));
            } else {
                log().warn("Database could not be opened again.",
                           kv("err", reopened.error().display()));
            }
            reopen_failed_ = true;
            return std::unexpected(std::move(reopened.error()));
        }
        reopen_failed_ = false;
        log().info("Database opened again after a failed write.");
        store_ = std::move(*reopened);
        return store_.get();
    }

    /// Closes the store when a write of the operation just run failed.
    void settle() {
        if (!store_ || !store_->write_failure()) return;
        log().error("Database write failed; closing the store until the next message.",
                    kv("err", store_->write_failure()->ToString()));
        store_.reset();
    }

  private:
    std::filesystem::path folder_;
    std::unique_ptr<Store> store_;
    // Whether the last try to open the store again failed.
    bool reopen_failed_ = false;
};

template <class M>
void handle_request(StoreSlot& slot, Request<M>& request) {
    // The asker has stopped waiting: the message is dropped unhandled.
    if (request.reply.is_closed()) return;
    auto db = slot.ready();
    if (!db) {
        (void)request.reply.send(std::unexpected(std::move(db.error())));
        return;
    }
    try {
        (void)request.reply.send(handle(**db, request.message));
    } catch (const ClockError& broken) {
        // Only this operation ends; its asker reads a closed mailbox.
        log().error("Database operation stopped.", kv("err", broken.what()));
    }
    slot.settle();
}

asio::awaitable<void> run_db_actor(std::shared_ptr<actor::Mailbox<DbMessage>> mailbox,
                                   std::shared_ptr<HandoverCell> cell,
                                   std::filesystem::path folder) {
    std::unique_ptr<Store> db;
    {
        std::lock_guard lock(cell->mutex);
        if (cell->store) db = std::move(*cell->store);
        cell->store.reset();
    }
    if (!db) {
        log().error("It's a single threaded actor, so we should be fine");
        mailbox->close();
        co_return;
    }
    StoreSlot slot(std::move(folder), std::move(db));
    for (;;) {
        auto message = co_await mailbox->receive();
        if (!message || std::holds_alternative<Stop>(*message)) break;
        std::visit(
            [&](auto& request) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(request)>, Stop>) {
                    handle_request(slot, request);
                }
            },
            *message);
    }
    mailbox->close();
    // The store closes here, on the actor's thread.
}

}  // namespace

namespace detail {

/// The actor's thread and mailbox. A `Stop` queued behind the pending
/// messages ends the loop, and the thread is joined: on `stop`, or when the
/// last address goes.
struct DbActorState {
    actor::ActorThread thread;  // destroyed last: joined after the loop ended
    actor::Address<DbMessage> address = actor::make_address<DbMessage>(thread.executor());

    DbActorState() = default;
    DbActorState(const DbActorState&) = delete;
    DbActorState& operator=(const DbActorState&) = delete;
    ~DbActorState() { stop(); }

    void stop() {
        (void)address.tell(Stop{});
        thread.join();
    }
};

}  // namespace detail

template <class M>
asio::awaitable<DbAnswer<typename M::Reply>> DbAddress::ask(M message) const {
    using Result = DbResult<typename M::Reply>;
    const auto state = state_;
    if (!state) co_return std::unexpected(actor::MailboxError::Closed);
    co_return co_await state->address.template ask<Result>([&](actor::Reply<Result> reply) {
        return DbMessage{Request<M>{std::move(message), std::move(reply)}};
    });
}

void DbAddress::stop() const {
    if (state_) state_->stop();
}

std::expected<DbAddress, DbError> DbActor::start(const std::filesystem::path& folder) {
    log().debug("Starting database actor for DB at path.",
                kv("path", quoted_debug(folder.string())));
    auto db = open_database(folder);
    if (!db) return std::unexpected(std::move(db.error()));

    auto cell = std::make_shared<HandoverCell>();
    cell->store = std::move(*db);
    auto state = std::make_shared<detail::DbActorState>();
    asio::co_spawn(state->thread.executor(),
                   run_db_actor(state->address.mailbox(), std::move(cell), folder), asio::detached);
    return DbAddress(std::move(state));
}

template asio::awaitable<DbAnswer<DbAddReference::Reply>> DbAddress::ask(DbAddReference) const;
template asio::awaitable<DbAnswer<DbRemoveReferences::Reply>> DbAddress::ask(
    DbRemoveReferences) const;
template asio::awaitable<DbAnswer<DbDuplicateReference::Reply>> DbAddress::ask(
    DbDuplicateReference) const;
template asio::awaitable<DbAnswer<DbApplyTransformation::Reply>> DbAddress::ask(
    DbApplyTransformation) const;
template asio::awaitable<DbAnswer<DbTriggerReferences::Reply>> DbAddress::ask(
    DbTriggerReferences) const;
template asio::awaitable<DbAnswer<DbFetchAll::Reply>> DbAddress::ask(DbFetchAll) const;
template asio::awaitable<DbAnswer<DbGetAllAssets::Reply>> DbAddress::ask(DbGetAllAssets) const;
template asio::awaitable<DbAnswer<DbSaveGenerationResult::Reply>> DbAddress::ask(
    DbSaveGenerationResult) const;
template asio::awaitable<DbAnswer<DbFindAssetByPath::Reply>> DbAddress::ask(
    DbFindAssetByPath) const;
template asio::awaitable<DbAnswer<DbRescheduleSnapshots::Reply>> DbAddress::ask(
    DbRescheduleSnapshots) const;
template asio::awaitable<DbAnswer<DbListSnapshots::Reply>> DbAddress::ask(
    DbListSnapshots) const;

}  // namespace mediakeeper::db
