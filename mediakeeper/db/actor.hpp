#pragma once

// The database actor of one workspace: the owner of the workspace's RocksDB
// store, running on a thread of its own. Callers on the main loop ask it one
// of its messages and await the answer without blocking their loop; the
// actor handles one message at a time, in arrival order. When a write to the
// store fails (a full disk), the actor closes the store after that message
// and opens it again before the next one; until that succeeds, every message
// is answered with the error of opening.

#include <expected>
#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/actor/mailbox_error.hpp"
#include "mediakeeper/db/error.hpp"
#include "mediakeeper/db/messages.hpp"

namespace mediakeeper::db {

/// The answer to an ask: the mailbox failure (the actor is gone, or it
/// dropped the request because the operation broke an invariant such as a
/// clock before 1970), or the operation's own answer.
template <class R>
using DbAnswer = std::expected<DbResult<R>, keeper_common::actor::MailboxError>;

namespace detail {
struct DbActorState;
}

/// The address of a running database actor. Cheap to copy; thread-safe. The
/// actor runs until the last copy is gone, then finishes the messages already
/// queued and closes the store. A default-constructed address has no actor:
/// every ask fails with "Mailbox has closed".
class DbAddress {
  public:
    DbAddress() = default;

    /// Sends one of the actor's messages (`DbAddReference` ... `DbListSnapshots`)
    /// and awaits its answer on the caller's executor. Waits for room in a
    /// full mailbox; no time-out.
    template <class M>
    [[nodiscard]] asio::awaitable<DbAnswer<typename M::Reply>> ask(M message) const;

    [[nodiscard]] explicit operator bool() const { return static_cast<bool>(state_); }

    /// Stops the actor once the messages already queued are answered and
    /// waits for its thread to end, so that it answers nothing more; later
    /// asks fail with "Mailbox has closed". Call it from outside the actor.
    void stop() const;

  private:
    friend class DbActor;
    explicit DbAddress(std::shared_ptr<detail::DbActorState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::DbActorState> state_;
};

/// The database actor; see `DbActor::start`.
class DbActor {
  public:
    /// Opens (creating when missing, with its parent folders) the store in
    /// `folder` and starts the actor on a new thread. Fails with
    /// `DbError::RocksDB` when the store cannot be opened (folder not
    /// creatable, locked by another process, damaged files); no thread runs then.
    [[nodiscard]] static std::expected<DbAddress, DbError> start(const std::filesystem::path& folder);
};

}  // namespace mediakeeper::db
