#pragma once

// The actor kit: typed mailboxes with addresses, ask (request and awaited
// reply) and tell, weak addresses and weak recipients, actors on a thread of
// their own, the blocking pool and the system-wide service registry.
//
// An actor is a coroutine that takes one message at a time from its mailbox, so
// a handler that awaits other actors is atomic by construction. A request
// carries its reply slot (a `Reply<R>`) and the handler answers it exactly once;
// a slot dropped unanswered reads as "Mailbox has closed" at the asker.

#include <any>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <typeindex>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "common/actor/mailbox_error.hpp"
#include "common/actor/oneshot.hpp"

namespace keeper_common::actor {

/// How many messages a mailbox holds before senders wait for room.
inline constexpr std::size_t k_mailbox_capacity = 16;

/// True once the calling coroutine's cancellation slot was signalled: checked
/// before a wait, since a signal that comes between two waits cancels neither.
inline asio::awaitable<bool> cancellation_requested() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

/// The reply slot of a request; answer it once with `send`.
template <class R>
using Reply = OneshotSender<R>;

/// The queue of one actor. Thread-safe: any thread may send; the actor's
/// coroutine receives on the mailbox's executor.
template <class Msg>
class Mailbox : public std::enable_shared_from_this<Mailbox<Msg>> {
public:
    Mailbox(asio::any_io_executor executor, std::size_t capacity = k_mailbox_capacity)
        : channel_(executor, capacity) {}

    /// Queues `msg`, waiting for room while the mailbox is full.
    asio::awaitable<std::expected<void, MailboxError>> send(Msg msg) {
        auto self = this->shared_from_this();
        auto [ec] = co_await channel_.async_send(asio::error_code{}, std::optional<Msg>(std::move(msg)),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(MailboxError::Closed);
        co_return std::expected<void, MailboxError>{};
    }

    /// Queues `msg` whatever the mailbox already holds (the hand-over for
    /// messages sent without waiting), in the order of the calls. False when
    /// the mailbox has closed.
    bool tell(Msg msg) {
        // Declared before the lock: a message that is not queued is destroyed
        // after the lock is released.
        std::optional<Msg> wrapped(std::move(msg));
        {
            std::lock_guard lock(tell_mutex_);
            if (!channel_.is_open()) return false;
            // While earlier told messages still wait for room, a later one may
            // not pass them.
            if (waiting_tells_ == 0) {
                // A refused try_send leaves its argument untouched.
                if (channel_.try_send(asio::error_code{}, std::move(wrapped))) return true;
                if (!channel_.is_open()) return false;
            }
            ++waiting_tells_;
        }
        // Full: hand the message to a sender that waits for room; senders wait
        // in the order they start.
        auto self = this->shared_from_this();
        asio::co_spawn(
            channel_.get_executor(),
            [self, m = std::move(*wrapped)]() mutable -> asio::awaitable<void> {
                (void)co_await self->send(std::move(m));
                std::lock_guard lock(self->tell_mutex_);
                --self->waiting_tells_;
            },
            asio::detached);
        return true;
    }

    /// Takes the next message; fails once the mailbox has closed.
    asio::awaitable<std::expected<Msg, MailboxError>> receive() {
        auto self = this->shared_from_this();
        auto [ec, msg] = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec || !msg) co_return std::unexpected(MailboxError::Closed);
        co_return std::move(*msg);
    }

    /// Closes the mailbox: queued messages are dropped, waiting senders fail.
    void close() {
        // A closed channel keeps its buffered messages and its waiting senders;
        // reset drops the messages (their reply slots then fail at the askers)
        // and fails the waiting senders and receivers before the channel closes.
        // Queued messages may hold the last address of this mailbox.
        auto keep_alive = this->weak_from_this().lock();
        channel_.reset();
        channel_.close();
    }
    [[nodiscard]] bool is_open() const { return channel_.is_open(); }
    [[nodiscard]] asio::any_io_executor executor() { return channel_.get_executor(); }

private:
    // Messages travel wrapped so that they need no default constructor.
    asio::experimental::concurrent_channel<void(asio::error_code, std::optional<Msg>)> channel_;
    // Told messages handed to waiting senders and not yet in the channel.
    std::mutex tell_mutex_;
    std::size_t waiting_tells_ = 0;
};

template <class M>
class WeakRecipient;

template <class Msg>
class WeakAddress;

/// A strong handle to an actor's mailbox. Cheap to copy; thread-safe.
template <class Msg>
class Address {
public:
    Address() = default;
    explicit Address(std::shared_ptr<Mailbox<Msg>> mailbox) : mailbox_(std::move(mailbox)) {}

    /// Sends `msg`, waiting for room in the mailbox.
    asio::awaitable<std::expected<void, MailboxError>> send(Msg msg) const {
        if (!mailbox_) co_return std::unexpected(MailboxError::Closed);
        co_return co_await mailbox_->send(std::move(msg));
    }

    /// Queues `msg` without waiting; false when the mailbox has closed.
    bool tell(Msg msg) const { return mailbox_ && mailbox_->tell(std::move(msg)); }

    /// Sends the message that `make` builds around a reply slot and awaits the
    /// reply on the caller's executor.
    template <class R, class Make>
    asio::awaitable<std::expected<R, MailboxError>> ask(Make make) const {
        if (!mailbox_) co_return std::unexpected(MailboxError::Closed);
        auto [reply, answer] = oneshot<R>(co_await asio::this_coro::executor);
        if (auto sent = co_await mailbox_->send(make(std::move(reply))); !sent) {
            co_return std::unexpected(sent.error());
        }
        co_return co_await answer.receive();
    }

    [[nodiscard]] bool is_closed() const { return !mailbox_ || !mailbox_->is_open(); }
    [[nodiscard]] explicit operator bool() const { return static_cast<bool>(mailbox_); }
    [[nodiscard]] WeakAddress<Msg> downgrade() const { return WeakAddress<Msg>(mailbox_); }

    /// A weak recipient of `M`, converted into this actor's message type.
    template <class M>
    [[nodiscard]] WeakRecipient<M> recipient() const;

    [[nodiscard]] const std::shared_ptr<Mailbox<Msg>>& mailbox() const { return mailbox_; }
    friend bool operator==(const Address& a, const Address& b) { return a.mailbox_ == b.mailbox_; }

private:
    std::shared_ptr<Mailbox<Msg>> mailbox_;
};

/// A handle that does not keep the actor's mailbox alive.
template <class Msg>
class WeakAddress {
public:
    WeakAddress() = default;
    explicit WeakAddress(const std::shared_ptr<Mailbox<Msg>>& mailbox) : mailbox_(mailbox) {}
    [[nodiscard]] std::optional<Address<Msg>> upgrade() const {
        auto strong = mailbox_.lock();
        if (!strong || !strong->is_open()) return std::nullopt;
        return Address<Msg>(std::move(strong));
    }

private:
    std::weak_ptr<Mailbox<Msg>> mailbox_;
};

/// A weak handle to any actor that accepts `M`; equal when it names the same
/// actor. Telling a recipient whose actor is gone fails.
template <class M>
class WeakRecipient {
public:
    WeakRecipient() = default;
    WeakRecipient(std::weak_ptr<void> target, std::function<bool(const std::shared_ptr<void>&, M)> tell)
        : target_(std::move(target)), tell_(std::move(tell)) {}

    /// Queues `msg` without waiting; false when the actor is gone or closed.
    bool tell(M msg) const {
        auto strong = target_.lock();
        return strong && tell_(strong, std::move(msg));
    }
    [[nodiscard]] bool is_alive() const { return !target_.expired(); }

    friend bool operator==(const WeakRecipient& a, const WeakRecipient& b) {
        return !a.target_.owner_before(b.target_) && !b.target_.owner_before(a.target_);
    }

private:
    std::weak_ptr<void> target_;
    std::function<bool(const std::shared_ptr<void>&, M)> tell_;
};

template <class Msg>
template <class M>
WeakRecipient<M> Address<Msg>::recipient() const {
    std::weak_ptr<void> target = std::static_pointer_cast<void>(mailbox_);
    return WeakRecipient<M>(std::move(target), [](const std::shared_ptr<void>& strong, M msg) {
        return static_cast<Mailbox<Msg>*>(strong.get())->tell(Msg(std::move(msg)));
    });
}

/// A new mailbox on `executor` and its address.
template <class Msg>
[[nodiscard]] Address<Msg> make_address(asio::any_io_executor executor, std::size_t capacity = k_mailbox_capacity) {
    return Address<Msg>(std::make_shared<Mailbox<Msg>>(std::move(executor), capacity));
}

/// A single thread running an event loop of its own, for actors that block
/// (the database). Replies to callers on other loops resume them there.
class ActorThread {
public:
    ActorThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ActorThread(const ActorThread&) = delete;
    ActorThread& operator=(const ActorThread&) = delete;
    ~ActorThread() { join(); }

    /// Lets the loop finish its queued work and waits for the thread to end;
    /// the loop then takes no more work. Call it from another thread.
    void join() {
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

/// The actor system: the main event loop, the pool for blocking work and the
/// system-wide registry of service actors.
class System {
public:
    explicit System(asio::io_context& io, std::size_t blocking_threads = 4);
    System(const System&) = delete;
    System& operator=(const System&) = delete;
    ~System();

    /// The system of this process, set while one exists.
    [[nodiscard]] static System& current();
    [[nodiscard]] static bool exists();

    [[nodiscard]] asio::io_context& io() { return io_; }
    [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }
    [[nodiscard]] asio::thread_pool& blocking_pool() { return pool_; }

    /// Registers `service` as the system-wide instance of its type.
    template <class T>
    void register_service(T service) {
        std::lock_guard lock(mutex_);
        services_[std::type_index(typeid(T))] = std::move(service);
    }

    /// The registered instance of `T`, if any.
    template <class T>
    [[nodiscard]] std::optional<T> service() const {
        std::lock_guard lock(mutex_);
        auto it = services_.find(std::type_index(typeid(T)));
        if (it == services_.end()) return std::nullopt;
        return std::any_cast<T>(it->second);
    }

    /// Marks the system as stopping: from here on its actors are being
    /// stopped, and start-up work still queued on the loop is not to run.
    void begin_stop() { stopping_ = true; }
    [[nodiscard]] bool stopping() const { return stopping_; }

    /// Stops the blocking pool without waiting for tasks that never end.
    void shutdown();

private:
    asio::io_context& io_;
    asio::thread_pool pool_;
    mutable std::mutex mutex_;
    std::map<std::type_index, std::any> services_;
    bool stopping_ = false;  // used on the main loop's thread only
};

/// Runs `f` on the pool for blocking work and awaits its result on the
/// caller's executor. Pass a named callable: GCC 12 destroys a closure (or any
/// braced aggregate) that is a temporary inside a co_await expression twice.
template <class F>
auto spawn_blocking(asio::thread_pool& pool, F f) -> asio::awaitable<decltype(f())> {
    using R = decltype(f());
    // Named, not a temporary inside the co_await: GCC 12 destroys such a
    // closure twice.
    auto task = [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); };
    co_return co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
}

}  // namespace keeper_common::actor
