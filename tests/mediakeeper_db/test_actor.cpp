// The database actor: started on a store folder, asked from the caller's own
// loop, handling messages in arrival order, and closing its store when the
// last address is gone.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <thread>

#include "mediakeeper/db/actor.hpp"
#include "support.hpp"
#include "support/run_awaitable.hpp"

namespace {

using namespace db_test;
using db::DbActor;
using db::DbAddress;

TEST(DbActor, AnswersOnTheCallersLoopAndCreatesTheStoreFolder) {
    testutil::ScratchDir dir;
    // The caller's loop outlives the actor, whose thread may release a reply
    // slot bound to that loop until it is joined.
    asio::io_context io;
    const auto folder = dir.path() / "meta" / "Database";
    LogSince since;
    auto started = DbActor::start(folder);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_NE(since.lines().find("DEBUG mediakeeper::db::actor: Starting database actor for DB at "
                                 "path. path=\"" + folder.string() + "\""),
              std::string::npos);

    std::thread::id resumed_on;
    auto reply = testutil::run_awaitable(io, [&]() -> asio::awaitable<db::DbAnswer<db::AddReferenceReply>> {
        auto answer = co_await started->ask(db::DbAddReference{id(1), "/show/a.mp4"});
        resumed_on = std::this_thread::get_id();
        co_return answer;
    }());
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->has_value()) << reply->error().display();
    EXPECT_TRUE((*reply)->asset_created);

    auto again = testutil::run_awaitable(io, started->ask(db::DbAddReference{id(1), "/show/a.mp4"}));
    ASSERT_TRUE(again.has_value());
    ASSERT_FALSE(again->has_value());
    EXPECT_TRUE(std::holds_alternative<db::DbError::ReferenceAlreadyExists>(again->error().kind));
}

TEST(DbActor, HandlesMessagesInTheOrderTheyArrive) {
    testutil::ScratchDir dir;
    // The caller's loop outlives the actor, whose thread may release a reply
    // slot bound to that loop until it is joined.
    asio::io_context io;
    auto started = DbActor::start(dir.path());
    ASSERT_TRUE(started.has_value());
    // More than a mailbox holds: later senders wait for room, in order. Each
    // duplicate succeeds only if the reference before it is already stored.
    constexpr int k_count = 40;
    std::vector<std::optional<bool>> ok(k_count);
    auto address = *started;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto added = co_await address.ask(db::DbAddReference{id(0, 1), "/show/a.mp4"});
        ok[0] = added && *added;
    }, asio::detached);
    for (int i = 1; i < k_count; ++i) {
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            auto copied = co_await address.ask(db::DbDuplicateReference{
                id(static_cast<std::uint8_t>(i - 1), 1), id(static_cast<std::uint8_t>(i), 1)});
            ok[i] = copied && *copied;
        }, asio::detached);
    }
    io.run();
    for (int i = 0; i < k_count; ++i) EXPECT_EQ(ok[i], true) << i;

    auto all = testutil::run_awaitable(io, address.ask(db::DbFetchAll{}));
    ASSERT_TRUE(all.has_value() && all->has_value());
    EXPECT_EQ((*all)->references.size(), static_cast<std::size_t>(k_count));
}

TEST(DbActor, ClosesTheStoreWhenTheLastAddressIsGone) {
    testutil::ScratchDir dir;
    asio::io_context io;
    {
        auto started = DbActor::start(dir.path());
        ASSERT_TRUE(started.has_value());
        // The store is in use while the actor runs.
        auto second = DbActor::start(dir.path());
        ASSERT_FALSE(second.has_value());
        EXPECT_TRUE(std::holds_alternative<db::DbError::RocksDB>(second.error().kind));

        auto copy = *started;
        auto reply = testutil::run_awaitable(io, copy.ask(db::DbAddReference{id(1), "/a"}));
        ASSERT_TRUE(reply.has_value() && reply->has_value());
    }
    auto reopened = db::open_database(dir.path());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
    auto found = db::get_reference(**reopened, id(1));
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->has_value());
}

/// A limit of zero on the size of the files this process writes, lifted when
/// this goes away. With SIGXFSZ ignored, every append fails with "File too large".
class NoFileGrowth {
  public:
    NoFileGrowth() {
        std::signal(SIGXFSZ, SIG_IGN);
        set(0);
    }
    ~NoFileGrowth() { set(RLIM_INFINITY); }
    NoFileGrowth(const NoFileGrowth&) = delete;
    NoFileGrowth& operator=(const NoFileGrowth&) = delete;

  private:
    static void set(rlim_t limit) {
        const rlimit wanted{limit, RLIM_INFINITY};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &wanted), 0);
    }
};

TEST(DbActor, AnswersErrorsWhileWritesFailAndOpensTheStoreAgainOnceTheyWork) {
    testutil::ScratchDir dir;
    asio::io_context io;
    auto started = DbActor::start(dir.path() / "Database");
    ASSERT_TRUE(started.has_value());
    auto add = [&](std::uint8_t n) {
        return testutil::run_awaitable(io, started->ask(db::DbAddReference{id(n), "/show/a.mp4"}));
    };
    auto first = add(1);
    ASSERT_TRUE(first.has_value() && first->has_value());

    auto refusal_may_pass = [](const auto& refused) {
        const auto* store = std::get_if<db::DbError::RocksDB>(&refused.error().kind);
        return store != nullptr && store->may_heal;
    };
    {
        // The write fails and closes the store.
        NoFileGrowth limit;
        auto refused = add(2);
        ASSERT_TRUE(refused.has_value()) << "the actor answers";
        ASSERT_FALSE(refused->has_value());
        EXPECT_TRUE(refusal_may_pass(*refused));
        EXPECT_NE(refused->error().display().find("File too large"), std::string::npos)
            << refused->error().display();
    }
    {
        // Held elsewhere, the store cannot be opened again: each message is
        // answered with that error, and only the first is a warning.
        // The actor closes the store right after its answer.
        auto holder = db::open_database(dir.path() / "Database");
        ASSERT_TRUE(testutil::wait_until([&] {
            if (!holder) holder = db::open_database(dir.path() / "Database");
            return holder.has_value();
        })) << holder.error().display();
        LogSince refusals;
        for (std::uint8_t n : {3, 5}) {
            auto refused = add(n);
            ASSERT_TRUE(refused.has_value()) << "the actor answers";
            ASSERT_FALSE(refused->has_value()) << int(n);
            EXPECT_TRUE(refusal_may_pass(*refused)) << refused->error().display();
        }
        const auto lines = refusals.lines();
        EXPECT_EQ(testutil::count_of(
                      lines, "WARN mediakeeper::db::actor: Database could not be opened again."),
                  1U)
            << lines;
        EXPECT_EQ(
            testutil::count_of(
                lines,
                "DEBUG mediakeeper::db::actor: Database could not be opened again, once more."),
            1U)
            << lines;
    }

    LogSince since;
    auto after = add(4);
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(after->has_value()) << after->error().display();
    auto all = testutil::run_awaitable(io, started->ask(db::DbFetchAll{}));
    ASSERT_TRUE(all.has_value() && all->has_value());
    std::vector<Uuid> stored;
    for (const auto& reference : (*all)->references) stored.push_back(reference.key);
    EXPECT_EQ(stored, (std::vector<Uuid>{id(1), id(4)}));
    EXPECT_NE(since.lines().find(
                  "INFO mediakeeper::db::actor: Database opened again after a failed write."),
              std::string::npos);
}

TEST(DbActor, AnAddressWithoutActorFailsWithAClosedMailbox) {
    asio::io_context io;
    DbAddress none;
    EXPECT_FALSE(static_cast<bool>(none));
    auto reply = testutil::run_awaitable(io, none.ask(db::DbGetAllAssets{}));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(keeper_common::actor::display(reply.error()), "Mailbox has closed");
}

}  // namespace
