#pragma once

// A supervisor: runs an actor on its mailbox and, when the actor stops itself,
// restarts it on the same mailbox, so that its address stays valid and the
// messages queued meanwhile are served after the restart, in their order. When
// the actor cannot be restarted the supervisor ends and closes the mailbox:
// queued and later messages then fail at their senders with "Mailbox has
// closed".

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <concepts>
#include <memory>
#include <utility>

#include "common/actor/actor.hpp"

namespace keeper_common::actor {

/// What a supervised actor's handler is given: the way to stop itself.
class Context {
  public:
    /// Stops the actor once the current message is handled; the supervisor
    /// then offers it a restart before it takes the next message.
    void stop() { stopping_ = true; }
    [[nodiscard]] bool is_stopping() const { return stopping_; }

  private:
    bool stopping_ = false;
};

/// An actor a supervisor can run: `handle` serves one message (the supervisor
/// takes no other message until it completes) and `restarting` is called after
/// the actor stopped itself; it returns false when the actor cannot run again.
template <class A, class Msg>
concept Supervisable = requires(A& actor, Msg msg, Context& context) {
    { actor.handle(std::move(msg), context) } -> std::same_as<asio::awaitable<void>>;
    { actor.restarting() } -> std::same_as<bool>;
};

namespace detail {

template <class Msg, class A>
asio::awaitable<void> run_supervised(A actor, std::shared_ptr<Mailbox<Msg>> mailbox) {
    while (true) {
        Context context;
        while (!context.is_stopping()) {
            auto msg = co_await mailbox->receive();
            if (!msg) co_return;  // the mailbox was closed: the actor ends
            co_await actor.handle(std::move(*msg), context);
        }
        if (!actor.restarting()) {
            mailbox->close();
            co_return;
        }
    }
}

}  // namespace detail

/// Runs `actor` under a supervisor on the executor of `address`'s mailbox. The
/// supervisor keeps the mailbox open until the actor cannot be restarted or
/// someone closes it; the actor is dropped when the supervisor ends.
template <class Msg, Supervisable<Msg> A>
void supervise(A actor, const Address<Msg>& address) {
    auto mailbox = address.mailbox();
    auto executor = mailbox->executor();
    asio::co_spawn(executor, detail::run_supervised<Msg, A>(std::move(actor), std::move(mailbox)),
                   asio::detached);
}

}  // namespace keeper_common::actor
