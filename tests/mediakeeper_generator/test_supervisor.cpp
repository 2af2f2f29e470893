// The supervisor: restart on the same mailbox after the actor stopped itself,
// in-order service of the messages queued meanwhile, and the end of the actor
// (mailbox closed) when a restart fails.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <expected>
#include <memory>
#include <vector>

#include "common/actor/actor.hpp"
#include "common/actor/supervisor.hpp"
#include "tests/mediakeeper_generator/helpers.hpp"

namespace {

namespace actor = keeper_common::actor;

struct Ping {
    int value;
    bool stop_after;
    actor::Reply<int> reply;
};

/// What the test can see of the actor after it has been moved into its supervisor.
struct Journal {
    std::vector<int> handled;
    int restarts = 0;
    bool dropped = false;
};

class CountingActor {
  public:
    CountingActor(std::shared_ptr<Journal> journal, std::vector<bool> restart_results)
        : journal_(std::move(journal)), restart_results_(std::move(restart_results)) {}
    CountingActor(CountingActor&& other) noexcept = default;
    ~CountingActor() {
        if (journal_) journal_->dropped = true;
    }

    asio::awaitable<void> handle(Ping ping, actor::Context& context) {
        journal_->handled.push_back(ping.value);
        ++generation_handled_;
        if (ping.stop_after) context.stop();
        ping.reply.send(generation_handled_);
        co_return;
    }

    bool restarting() {
        const bool ok = journal_->restarts < static_cast<int>(restart_results_.size()) &&
                        restart_results_[static_cast<std::size_t>(journal_->restarts)];
        ++journal_->restarts;
        generation_handled_ = 0;
        return ok;
    }

  private:
    std::shared_ptr<Journal> journal_;
    std::vector<bool> restart_results_;
    int generation_handled_ = 0;
};

static_assert(actor::Supervisable<CountingActor, Ping>);

asio::awaitable<std::expected<int, actor::MailboxError>> ping(actor::Address<Ping> address,
                                                              int value, bool stop_after = false) {
    co_return co_await address.ask<int>([&](actor::Reply<int> reply) {
        return Ping{value, stop_after, std::move(reply)};
    });
}

/// Queues four requests at once, the first of which stops the actor, and
/// collects the answers in the order sent.
asio::awaitable<std::vector<std::expected<int, actor::MailboxError>>> burst(
    actor::Address<Ping> address) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<actor::OneshotReceiver<int>> answers;
    for (int value = 1; value <= 4; ++value) {
        auto [reply, answer] = actor::oneshot<int>(executor);
        EXPECT_TRUE(address.tell(Ping{value, value == 1, std::move(reply)}));
        answers.push_back(std::move(answer));
    }
    std::vector<std::expected<int, actor::MailboxError>> results;
    for (auto& answer : answers) results.push_back(co_await answer.receive());
    co_return results;
}

TEST(Supervisor, RestartsOnTheSameMailboxAndServesQueuedMessagesInOrder) {
    asio::io_context io;
    auto journal = std::make_shared<Journal>();
    auto address = actor::make_address<Ping>(io.get_executor());
    actor::supervise(CountingActor(journal, {true, true}), address);

    auto results = keeper_test::run(io, burst(address));
    ASSERT_EQ(results.size(), 4u);
    // Message 1 stopped the actor; 2, 3 and 4 were served after the restart,
    // counted from the restart on.
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
    EXPECT_EQ(results[2], 2);
    EXPECT_EQ(results[3], 3);
    EXPECT_EQ(journal->handled, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(journal->restarts, 1);
    EXPECT_FALSE(address.is_closed());

    // A second stop restarts again.
    EXPECT_EQ(keeper_test::run(io, ping(address, 5, true)), 4);
    EXPECT_EQ(keeper_test::run(io, ping(address, 6)), 1);
    EXPECT_EQ(journal->restarts, 2);
    EXPECT_FALSE(journal->dropped);
}

TEST(Supervisor, FailedRestartClosesTheMailboxAndDropsTheActor) {
    asio::io_context io;
    auto journal = std::make_shared<Journal>();
    auto address = actor::make_address<Ping>(io.get_executor());
    actor::supervise(CountingActor(journal, {false}), address);

    auto results = keeper_test::run(io, burst(address));
    // The stopping message itself is answered; everything queued behind it fails.
    EXPECT_EQ(results[0], 1);
    for (std::size_t i = 1; i < results.size(); ++i) {
        EXPECT_EQ(results[i], std::unexpected(actor::MailboxError::Closed)) << i;
    }
    EXPECT_EQ(journal->handled, (std::vector<int>{1}));
    EXPECT_TRUE(address.is_closed());
    EXPECT_TRUE(journal->dropped);
    EXPECT_EQ(keeper_test::run(io, ping(address, 7)), std::unexpected(actor::MailboxError::Closed));
}

TEST(Supervisor, ClosingTheMailboxEndsTheActorWithoutRestart) {
    asio::io_context io;
    auto journal = std::make_shared<Journal>();
    auto address = actor::make_address<Ping>(io.get_executor());
    actor::supervise(CountingActor(journal, {true}), address);
    EXPECT_EQ(keeper_test::run(io, ping(address, 1)), 1);

    address.mailbox()->close();
    io.restart();
    io.poll();
    EXPECT_TRUE(journal->dropped);
    EXPECT_EQ(journal->restarts, 0);
}

}  // namespace
