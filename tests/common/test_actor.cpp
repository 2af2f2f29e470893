/*
 * Exercises the actor layer: typed mailboxes reached through addresses, ask and tell messaging
 * with reply handles, weak recipients, an actor running on its own thread, the service registry of
 * System, and spawn_blocking on a thread pool. Most tests spawn calc_actor on an executor and
 * drive the caller's side with run_awaitable on an io_context. The actor's receive loop ends only
 * when receive yields an empty result, so each exchange ends by closing the mailbox.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/actor/actor.hpp"
#include "support/run_awaitable.hpp"

namespace {

using namespace keeper_common::actor;

// A request for the actor to answer, through the reply handle it carries, with a plus b.
struct Add {
    int a;
    int b;
    Reply<int> reply;
};
// A one-way message whose text the actor appends to the notes vector.
struct Note {
    std::string text;
};
// Carries a reply handle that calc_actor never sends on, so the asker sees the reply dropped.
struct Drop {
    Reply<int> reply;
};
using CalcMessage = std::variant<Add, Note, Drop>;

// A small actor: answers Add, records Note, drops the reply of Drop.
asio::awaitable<void> calc_actor(std::shared_ptr<Mailbox<CalcMessage>> mailbox, std::vector<std::string>* notes,
                                 std::thread::id* thread = nullptr) {
    // An empty result from receive ends the actor, which happens once the mailbox is closed and
    // drained.
    while (auto msg = co_await mailbox->receive()) {
        // Records the thread that handled the message, so the thread test can show the actor ran
        // off the caller's thread.
        if (thread != nullptr) *thread = std::this_thread::get_id();
        // A Drop matches neither branch, so its reply handle is destroyed unanswered at the end of
        // this iteration.
        if (auto* add = std::get_if<Add>(&*msg)) {
            add->reply.send(add->a + add->b);
        } else if (auto* note = std::get_if<Note>(&*msg)) {
            notes->push_back(note->text);
        }
    }
}

// ask passes a fresh Reply to the lambda, which wraps it into the message; Add{2, 3} comes back as
// 5.
TEST(Actor, AskTellAndDroppedReplies) {
    asio::io_context io;
    std::vector<std::string> notes;
    auto address = make_address<CalcMessage>(io.get_executor());
    asio::co_spawn(io, calc_actor(address.mailbox(), &notes), asio::detached);
    testutil::run_awaitable(io, [&]() -> asio::awaitable<void> {
        auto sum = co_await address.ask<int>([](Reply<int> r) { return CalcMessage{Add{2, 3, std::move(r)}}; });
        EXPECT_EQ(sum, 5);
        EXPECT_TRUE(address.tell(Note{"one"}));
        // The actor discards the Drop without replying, and the asker then gets
        // MailboxError::Closed rather than a value.
        auto dropped = co_await address.ask<int>([](Reply<int> r) { return CalcMessage{Drop{std::move(r)}}; });
        EXPECT_EQ(dropped, std::unexpected(MailboxError::Closed));
        // Closing ends calc_actor's loop, so nothing is left waiting on io.
        address.mailbox()->close();
    }());
    // The Note was told before the Drop ask, and messages are taken in order, so it is already
    // recorded here.
    EXPECT_EQ(notes, std::vector<std::string>{"one"});
}

// All 40 tells return true while no actor exists yet to take them.
TEST(Actor, TellQueuesBeyondTheCapacity) {
    asio::io_context io;
    std::vector<std::string> notes;
    auto address = make_address<CalcMessage>(io.get_executor());
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(address.tell(Note{std::to_string(i)}));
    asio::co_spawn(io, calc_actor(address.mailbox(), &notes), asio::detached);
    testutil::run_awaitable(io, [&]() -> asio::awaitable<void> {
        (void)co_await address.ask<int>([](Reply<int> r) { return CalcMessage{Add{0, 0, std::move(r)}}; });
        address.mailbox()->close();
    }());
    ASSERT_EQ(notes.size(), 40u);
}

// Once closed, tell returns false and ask resolves to an error instead of waiting for an answer.
TEST(Actor, ClosedMailboxFailsAsks) {
    asio::io_context io;
    auto address = make_address<CalcMessage>(io.get_executor());
    address.mailbox()->close();
    EXPECT_FALSE(address.tell(Note{"x"}));
    auto result = testutil::run_awaitable(
        io, address.ask<int>([](Reply<int> r) { return CalcMessage{Add{1, 1, std::move(r)}}; }));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(debug(result.error()), "MailboxError(Mailbox has closed)");
}

// The actor runs on the ActorThread's executor, while the asker's continuation must resume on the
// thread running io; 20 plus 22 gives 42.
TEST(Actor, ThreadActorAnswersOnTheCallersLoop) {
    asio::io_context io;
    std::vector<std::string> notes;
    std::thread::id actor_thread;
    ActorThread thread;
    auto address = make_address<CalcMessage>(thread.executor());
    asio::co_spawn(thread.executor(), calc_actor(address.mailbox(), &notes, &actor_thread), asio::detached);
    std::thread::id resumed_on;
    testutil::run_awaitable(io, [&]() -> asio::awaitable<void> {
        auto sum = co_await address.ask<int>([](Reply<int> r) { return CalcMessage{Add{20, 22, std::move(r)}}; });
        resumed_on = std::this_thread::get_id();
        EXPECT_EQ(sum, 42);
    }());
    // Closed after run_awaitable returns, ending the actor's loop on its own thread.
    address.mailbox()->close();
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
    EXPECT_NE(actor_thread, std::this_thread::get_id());
}

// Recipients of one address compare equal and can tell, but once the address is reset they report
// not alive and tell fails.
TEST(Actor, WeakRecipientsDoNotKeepTheActorAlive) {
    asio::io_context io;
    auto address = make_address<CalcMessage>(io.get_executor());
    auto first = address.recipient<Note>();
    auto second = address.recipient<Note>();
    EXPECT_TRUE(first == second);
    EXPECT_TRUE(first.tell(Note{"hi"}));
    address = {};
    EXPECT_FALSE(first.is_alive());
    EXPECT_FALSE(first.tell(Note{"gone"}));
}

// Looking up a service before registering it yields nothing; afterwards System::current() finds
// the same address, so the system built here is the current one.
TEST(Actor, ServiceRegistry) {
    asio::io_context io;
    System system(io, 1);
    auto address = make_address<CalcMessage>(io.get_executor());
    EXPECT_FALSE(system.service<Address<CalcMessage>>().has_value());
    system.register_service(address);
    EXPECT_TRUE(System::current().service<Address<CalcMessage>>() == address);
}

}  // namespace

namespace {

// The work returns its captured string only when it runs on a thread other than the caller's, so
// 64 'x' back proves both the pool thread and the intact capture.
TEST(Actor, SpawnBlockingRunsOnThePoolAndKeepsItsCapturesIntact) {
    asio::io_context io;
    asio::thread_pool pool(1);
    const auto caller = std::this_thread::get_id();
    auto result = testutil::run_awaitable(io, [&]() -> asio::awaitable<std::string> {
        std::string captured(64, 'x');  // owns heap memory: a double destruction shows under ASan
        // Named first: GCC 12 destroys a closure temporary inside co_await twice.
        auto work = [captured, caller] {
            return std::this_thread::get_id() != caller ? captured : std::string("same thread");
        };
        co_return co_await spawn_blocking(pool, std::move(work));
    }());
    EXPECT_EQ(result, std::string(64, 'x'));
}

}  // namespace

namespace {

// The mailbox is built with 1 as its second argument, which is the small mailbox the test's
// comment speaks of.
TEST(Actor, ToldMessagesKeepTheirOrderWhenTheMailboxIsFull) {
    // Another thread tells numbered messages to a small mailbox while the
    // actor takes them: each must arrive after the one told before it.
    asio::io_context io;
    // Keeps io.run on the runner thread from returning until the teller has finished; it is reset
    // after the teller is joined.
    auto work = asio::make_work_guard(io);
    auto mailbox = std::make_shared<Mailbox<int>>(io.get_executor(), 1);
    constexpr int k_count = 5000;
    std::vector<int> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto msg = co_await mailbox->receive()) {
                seen.push_back(*msg);
                // The actor closes its own mailbox after the last expected message, which ends the
                // loop and lets io.run return.
                if (seen.size() == k_count) mailbox->close();
            }
        },
        asio::detached);
    std::thread teller([&] {
        // Each tell must return true even while the mailbox is full and the actor is still
        // catching up.
        for (int i = 0; i < k_count; ++i) EXPECT_TRUE(mailbox->tell(i));
    });
    std::thread runner([&] { io.run(); });
    teller.join();
    work.reset();
    runner.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(k_count));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

}  // namespace
