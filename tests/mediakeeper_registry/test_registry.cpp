// The subscribers of a workspace: one entry per connection, weak entries
// forgotten at the next publication, copies queued whatever the mailbox holds.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

#include "common/actor/actor.hpp"
#include "mediakeeper/registry.hpp"

namespace {

namespace actor = keeper_common::actor;
using keeper::workspace::ReferenceUpdate;
using mediakeeper::Subscribe;
using mediakeeper::SubscriptionRegistry;
using mediakeeper::Unsubscribe;

// Builds an update carrying only a uuid and the pending case; `mutable_pending()` is the call that
// marks that oneof case as set, so the message is not left with no case.
ReferenceUpdate pending(const std::string& uuid) {
    ReferenceUpdate update;
    update.set_uuid(uuid);
    update.mutable_pending();
    return update;
}

// Runs handlers until none is ready; everything here runs on this thread.
void run_ready(asio::io_context& io) {
    // After an earlier `poll` ran out of work the context counts as stopped and would run nothing
    // more, so it has to be restarted first.
    io.restart();
    // One `poll` runs only the handlers ready at that moment; a handler can make others ready, so
    // it loops until a pass runs none.
    while (io.poll() > 0) {
    }
}

// A stand-in for a connection: its mailbox and the uuids of the updates it got.
struct Connection {
    // Each connection gets its own mailbox, served on the test's single executor.
    explicit Connection(asio::io_context& io)
        : address(actor::make_address<ReferenceUpdate>(io.get_executor())) {}

    // Two calls give recipients that compare equal, which is how the registry spots one connection
    // subscribed twice and how `live_subscribers` is checked against `staying`.
    mediakeeper::ReferenceUpdateRecipient recipient() const {
        return address.recipient<ReferenceUpdate>();
    }

    // Takes every queued update.
    std::vector<std::string> drain(asio::io_context& io) {
        // The list is shared with the detached coroutine so it stays alive however long that
        // coroutine runs.
        auto got = std::make_shared<std::vector<std::string>>();
        asio::co_spawn(
            io,
            [mailbox = address.mailbox(), got]() -> asio::awaitable<void> {
                while (auto update = co_await mailbox->receive()) got->push_back(update->uuid());
            },
            asio::detached);
        // The first pass hands every queued update to the loop, which then waits on the empty
        // mailbox.
        run_ready(io);
        // Ends the receiving loop; the connection is done.
        address.mailbox()->close();
        // After the close, `receive` yields nothing and the loop ends; this pass lets the
        // coroutine finish before the result is read. A second `drain` on the same connection
        // would find the mailbox already closed.
        run_ready(io);
        return *got;
    }

    actor::Address<ReferenceUpdate> address;
};

// `apply(Subscribe)` and `subscribe` both add the recipient; the second one is taken as a
// duplicate, so the size stays 1.
TEST(SubscriptionRegistry, AConnectionSubscribedTwiceGetsEachUpdateOnce) {
    asio::io_context io;
    Connection connection(io);
    SubscriptionRegistry registry;
    registry.apply(Subscribe{connection.recipient()});
    registry.apply(Subscribe{connection.recipient()});
    EXPECT_EQ(registry.size(), 1u);
    registry.publish(pending("u1"));
    registry.publish(pending("u2"));
    // Both updates arrive once each, in the order they were published.
    EXPECT_EQ(connection.drain(io), (std::vector<std::string>{"u1", "u2"}));
}

TEST(SubscriptionRegistry, EveryLiveConnectionGetsACopyWithTheSameContent) {
    asio::io_context io;
    Connection a(io);
    Connection b(io);
    SubscriptionRegistry registry;
    registry.subscribe(a.recipient());
    registry.subscribe(b.recipient());
    ReferenceUpdate failed;
    failed.set_uuid("u1");
    failed.mutable_failed()->set_error_code(502);
    // The copies must arrive intact, also when the original is gone.
    {
        // Publishing from a heap copy that is destroyed at the end of the block shows that each
        // mailbox holds its own copy and not a reference to the argument.
        auto original = std::make_unique<ReferenceUpdate>(failed);
        registry.publish(*original);
    }
    // A single `receive` is used here instead of `drain`, which leaves each mailbox open.
    for (auto* connection : {&a, &b}) {
        auto got = std::make_shared<std::vector<ReferenceUpdate>>();
        asio::co_spawn(
            io,
            [mailbox = connection->address.mailbox(), got]() -> asio::awaitable<void> {
                if (auto update = co_await mailbox->receive()) got->push_back(*update);
            },
            asio::detached);
        run_ready(io);
        ASSERT_EQ(got->size(), 1u);
        // Comparing the serialized bytes checks the whole content, including the failed case and
        // its error code.
        EXPECT_EQ(got->front().SerializeAsString(), failed.SerializeAsString());
    }
}

// `leaving` is destroyed at the end of its block, so its address is gone while the registry still
// holds an entry for it.
TEST(SubscriptionRegistry, AClosedConnectionIsForgottenAtTheNextPublication) {
    asio::io_context io;
    Connection staying(io);
    SubscriptionRegistry registry;
    registry.subscribe(staying.recipient());
    {
        Connection leaving(io);
        registry.subscribe(leaving.recipient());
    }
    // Without a publication the entry of the gone connection stays.
    EXPECT_EQ(registry.size(), 2u);
    registry.publish(pending("u1"));
    // The publication finds the dead entry and drops it, and only `staying` remains.
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(staying.drain(io), std::vector<std::string>{"u1"});
}

// Each `passing` is destroyed at the end of its iteration, so the next `subscribe` drops its
// entry: the count stays at `staying` plus the current one, 2 every time and not 101.
TEST(SubscriptionRegistry, ConnectionsThatAreGoneAreForgottenAtTheNextSubscription) {
    // A show that never publishes, with clients that come and go: its entries
    // stay as many as its connections.
    asio::io_context io;
    Connection staying(io);
    SubscriptionRegistry registry;
    registry.subscribe(staying.recipient());
    for (int i = 0; i < 100; ++i) {
        Connection passing(io);
        registry.subscribe(passing.recipient());
        EXPECT_EQ(registry.size(), 2u);
    }
    Connection last(io);
    // This subscription drops the entry of the hundredth `passing`, so the count is still 2 and
    // both live connections get the update.
    registry.subscribe(last.recipient());
    EXPECT_EQ(registry.size(), 2u);
    registry.publish(pending("u1"));
    EXPECT_EQ(staying.drain(io), std::vector<std::string>{"u1"});
    EXPECT_EQ(last.drain(io), std::vector<std::string>{"u1"});
}

TEST(SubscriptionRegistry, LiveSubscribersLeavesOutConnectionsThatAreGone) {
    asio::io_context io;
    Connection staying(io);
    SubscriptionRegistry registry;
    registry.subscribe(staying.recipient());
    {
        Connection leaving(io);
        registry.subscribe(leaving.recipient());
    }
    // Listing the live subscribers prunes as well, so the size drops from 2 to 1 without any
    // publication.
    const auto live = registry.live_subscribers();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_TRUE(live.front() == staying.recipient());
    EXPECT_EQ(registry.size(), 1u);
}

TEST(SubscriptionRegistry, UnsubscribeEndsDeliveryAndIgnoresUnknownConnections) {
    asio::io_context io;
    Connection a(io);
    Connection b(io);
    SubscriptionRegistry registry;
    registry.subscribe(a.recipient());
    // `b` was never subscribed, so this does nothing.
    registry.apply(Unsubscribe{b.recipient()});
    EXPECT_EQ(registry.size(), 1u);
    registry.apply(Unsubscribe{a.recipient()});
    EXPECT_EQ(registry.size(), 0u);
    registry.publish(pending("u1"));
    // `a` was removed before the publication, so its mailbox stays empty.
    EXPECT_TRUE(a.drain(io).empty());
}

TEST(SubscriptionRegistry, AMovedSubscriptionGetsOnlyTheNewWorkspacesUpdates) {
    asio::io_context io;
    Connection connection(io);
    SubscriptionRegistry old_workspace;
    SubscriptionRegistry new_workspace;
    old_workspace.subscribe(connection.recipient());
    // The connection leaves the old registry before it joins the new one, so publications on the
    // old registry no longer reach it.
    old_workspace.unsubscribe(connection.recipient());
    new_workspace.subscribe(connection.recipient());
    old_workspace.publish(pending("old"));
    new_workspace.publish(pending("new"));
    EXPECT_EQ(connection.drain(io), std::vector<std::string>{"new"});
}

TEST(SubscriptionRegistry, PublishingIgnoresTheMailboxCapacity) {
    asio::io_context io;
    Connection connection(io);
    SubscriptionRegistry registry;
    registry.subscribe(connection.recipient());
    std::vector<std::string> expected;
    // Three times the mailbox capacity are published without any receiving; every one must still
    // be queued, in order, with nothing dropped and no wait.
    for (int i = 0; i < 3 * static_cast<int>(actor::k_mailbox_capacity); ++i) {
        expected.push_back(fmt::format("u{}", i));
        registry.publish(pending(expected.back()));
    }
    EXPECT_EQ(connection.drain(io), expected);
}

TEST(SubscriptionRegistry, AClosedMailboxDropsItsCopySilently) {
    asio::io_context io;
    Connection closed(io);
    Connection open(io);
    SubscriptionRegistry registry;
    registry.subscribe(closed.recipient());
    registry.subscribe(open.recipient());
    // The connection's address still exists, so its entry is not pruned as gone; the publication
    // has to skip the closed mailbox and still reach `open`.
    closed.address.mailbox()->close();
    registry.publish(pending("u1"));
    EXPECT_EQ(open.drain(io), std::vector<std::string>{"u1"});
}

}  // namespace
