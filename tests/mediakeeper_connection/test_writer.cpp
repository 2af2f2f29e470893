// The writer of a connection: packets written whole and in the order they
// reach it, a failed write answered and closing the connection, the end of
// the sending side once nothing holds the writer, and the bound on what may
// wait.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "mediakeeper/writer.hpp"
#include "support.hpp"

namespace {

using connection_test::Loop;
using connection_test::Peer;
using mediakeeper::WriteOutcome;
using mediakeeper::Writer;
using mediakeeper::WriterRecipient;

keeper_common::Bytes bytes_of(const std::string& text) {
    return keeper_common::Bytes(text.begin(), text.end());
}

struct Fixture {
    Loop loop;
    std::optional<Peer> peer;
    std::optional<WriterRecipient> writer;
    // What the writer told when it closed its connection, by reason; used on
    // the loop.
    std::vector<mediakeeper::WriteBacklog> backlogs;
    std::vector<keeper_common::IoError> failures;

    explicit Fixture(std::size_t backlog_limit = mediakeeper::k_write_backlog_limit) {
        auto [socket, fd] = connection_test::socket_pair(loop.io());
        peer.emplace(fd);
        loop.run([&, s = std::make_shared<keeper_common::platform::LocalSocket>(
                         std::move(socket))]() mutable {
            auto [read_half, write_half] = keeper_common::platform::split(std::move(*s));
            writer = Writer::start(
                std::move(write_half),
                [this](const mediakeeper::WriterClosed& why) {
                    if (const auto* backlog = std::get_if<mediakeeper::WriteBacklog>(&why)) {
                        backlogs.push_back(*backlog);
                    } else {
                        failures.push_back(std::get<keeper_common::IoError>(why));
                    }
                },
                backlog_limit);
            return 0;
        });
    }

    // Hands `texts` to the writer at once, each from its own task; the future
    // gives every answer.
    std::future<std::vector<WriteOutcome>> write_together(const std::vector<std::string>& texts) {
        auto results = std::make_shared<std::vector<std::optional<WriteOutcome>>>(texts.size());
        auto done = std::make_shared<std::promise<std::vector<WriteOutcome>>>();
        auto remaining = std::make_shared<std::size_t>(texts.size());
        loop.run([&] {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                asio::co_spawn(
                    loop.io(),
                    [w = *writer, text = texts[i], results, i, remaining,
                     done]() -> asio::awaitable<void> {
                        (*results)[i] = co_await w.write(bytes_of(text));
                        if (--*remaining > 0) co_return;
                        std::vector<WriteOutcome> out;
                        for (auto& r : *results) out.push_back(std::move(*r));
                        done->set_value(std::move(out));
                    },
                    asio::detached);
            }
            return 0;
        });
        return done->get_future();
    }

    // Runs `queue_large`, which hands the writer a packet larger than the
    // socket holds, on the loop and waits until its write has begun; since
    // the client reads nothing, it stays in writing.
    bool block_in_writing(const std::function<void()>& queue_large) {
        loop.run([&] {
            queue_large();
            return 0;
        });
        return testutil::wait_until([&] {
            char c = 0;
            return ::recv(peer->fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
        });
    }
};

TEST(Writer, WritesWholePacketsInArrivalOrder) {
    Fixture f;
    const std::string big(300'000, 'x');  // larger than a socket buffer: written in parts
    auto pending = f.write_together({"first", big, "", "last"});
    EXPECT_EQ(f.peer->read_packet(), "first");
    EXPECT_EQ(f.peer->read_packet(), big);
    EXPECT_EQ(f.peer->read_packet(), "");
    EXPECT_EQ(f.peer->read_packet(), "last");
    for (const auto& r : pending.get()) {
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->has_value());
    }
}

TEST(Writer, AFailedWriteIsAnsweredAndClosesTheConnection) {
    Fixture f;
    // The client has gone: the first write fails and is answered with its
    // error; the packet that waited behind it is dropped, and nothing more is
    // written on that socket (a later write could wait for ever for it to
    // become writable).
    f.peer->close();
    auto results = f.write_together({"lost", "behind"}).get();
    ASSERT_TRUE(results[0].has_value()) << "the failed write is answered";
    ASSERT_FALSE(results[0]->has_value());
    EXPECT_FALSE(results[0]->error().display().empty());
    ASSERT_FALSE(results[1].has_value()) << "the waiting packet must not be written";
    EXPECT_EQ(results[1].error(), keeper_common::actor::MailboxError::Closed);
    for (int round = 0; round < 3; ++round) {
        auto later = f.write_together({"later"}).get();
        ASSERT_FALSE(later[0].has_value()) << round;
        EXPECT_EQ(later[0].error(), keeper_common::actor::MailboxError::Closed) << round;
    }
    f.loop.run([&] {
        f.writer->queue(bytes_of("notification"), [](mediakeeper::WriteResult) { ADD_FAILURE(); });
        EXPECT_FALSE(f.writer->backlog().add(1)) << "the account refuses too";
        // Told once, with the write's error.
        EXPECT_TRUE(f.backlogs.empty());
        EXPECT_EQ(f.failures.size(), 1U);
        if (!f.failures.empty()) {
            EXPECT_EQ(f.failures[0].display(), results[0]->error().display());
        }
        return 0;
    });
}

TEST(Writer, StopsAndEndsTheSendingSideWhenTheLastRecipientGoes) {
    Fixture f;
    auto copy = f.loop.run([&] { return std::optional<WriterRecipient>(*f.writer); });
    f.loop.run([&] {
        f.writer.reset();
        return 0;
    });
    // A copy still holds the writer: it keeps writing.
    f.writer = std::move(copy);
    auto results = f.write_together({"still here"}).get();
    EXPECT_TRUE(results[0].has_value() && results[0]->has_value());
    EXPECT_EQ(f.peer->read_packet(), "still here");
    f.loop.run([&] {
        f.writer.reset();
        return 0;
    });
    EXPECT_TRUE(f.peer->at_eof());
}

TEST(Writer, ClosesItsConnectionWhenTooMuchWaitsForAClientThatDoesNotRead) {
    constexpr std::size_t k_limit = 64 * 1024;
    Fixture f(k_limit);
    auto told = std::make_shared<std::size_t>(0);
    auto queue = [&](const std::string& text) {
        f.writer->queue(bytes_of(text), [told](mediakeeper::WriteResult) { ++*told; });
    };
    // The client reads nothing: a packet larger than the socket holds stays in
    // writing, a reply waits behind it, then notifications pile up.
    ASSERT_TRUE(f.block_in_writing([&] { queue(std::string(8 << 20, 'b')); }));
    auto reply = f.write_together({"reply"});
    const std::string notification(4096, 'n');
    const int queued = f.loop.run([&] {
        int n = 0;
        for (; f.backlogs.empty() && n < 10'000; ++n) queue(notification);
        return n;
    });
    ASSERT_LT(queued, 10'000) << "the writer never gave up";
    f.loop.run([&] {
        EXPECT_EQ(f.backlogs.size(), 1U);
        EXPECT_GT(f.backlogs[0].bytes, k_limit);
        EXPECT_LT(f.backlogs[0].bytes, k_limit + 2 * notification.size());
        EXPECT_EQ(f.backlogs[0].packets, static_cast<std::size_t>(queued) + 1);
        EXPECT_EQ(f.backlogs[0].limit, k_limit);
        EXPECT_TRUE(f.failures.empty()) << "the abandoned write is no failure";
        // Nothing more is taken, and nothing more is told.
        queue(notification);
        EXPECT_EQ(f.backlogs.size(), 1U);
        return 0;
    });
    const auto dropped = reply.get();
    ASSERT_FALSE(dropped[0].has_value()) << "the waiting reply is dropped";
    EXPECT_EQ(dropped[0].error(), keeper_common::actor::MailboxError::Closed);
    EXPECT_FALSE(f.write_together({"late"}).get()[0].has_value());

    // The client finds the stream ended inside the packet that was in writing.
    EXPECT_FALSE(f.peer->read_packet().has_value());
    EXPECT_TRUE(f.peer->at_eof());
    EXPECT_EQ(f.loop.run([&] { return *told; }), 0U);
}

TEST(Writer, WhatWaitsOnItsWayToTheWriterCountsAgainstTheSameLimit) {
    constexpr std::size_t k_limit = 64 * 1024;
    Fixture f(k_limit);
    // A packet larger than the socket holds stays in writing; a reply waits
    // behind it.
    ASSERT_TRUE(f.block_in_writing([&] {
        f.writer->queue(bytes_of(std::string(8 << 20, 'b')), [](mediakeeper::WriteResult) {});
    }));
    auto reply = f.write_together({std::string(1024, 'r')});
    constexpr std::size_t k_state = 4096;
    f.loop.run([&] {
        const auto account = f.writer->backlog();
        // Counted and then handed on, again and again: what passes through
        // never adds up.
        for (std::size_t i = 0; i < 4 * k_limit / k_state; ++i) {
            EXPECT_TRUE(account.add(k_state)) << i;
            account.remove(k_state);
        }
        EXPECT_TRUE(f.backlogs.empty());
        // Counted and still waiting: the bound closes the connection.
        std::size_t counted = 0;
        while (account.add(k_state)) ++counted;
        EXPECT_EQ(counted, (k_limit - 1024) / k_state);
        EXPECT_EQ(f.backlogs.size(), 1U);
        EXPECT_GT(f.backlogs[0].bytes, k_limit);
        EXPECT_EQ(f.backlogs[0].packets, counted + 2) << "the reply, the states, the refused one";
        // From then on the account and the writer refuse everything, once told.
        account.remove(k_state);
        EXPECT_FALSE(account.add(1));
        f.writer->queue(bytes_of("late"), [](mediakeeper::WriteResult) { ADD_FAILURE(); });
        EXPECT_EQ(f.backlogs.size(), 1U);
        return 0;
    });
    EXPECT_FALSE(reply.get()[0].has_value()) << "the waiting reply is dropped";
    EXPECT_FALSE(f.peer->read_packet().has_value());
    EXPECT_TRUE(f.peer->at_eof());
}

TEST(Writer, AClientThatReadsGetsEverythingWhateverTheTotal) {
    constexpr std::size_t k_limit = 64 * 1024;
    Fixture f(k_limit);
    const std::string packet(16 * 1024, 'r');
    constexpr int k_packets = 64;  // sixteen times the limit in all
    std::thread reader([&] {
        for (int i = 0; i < k_packets; ++i) EXPECT_EQ(f.peer->read_packet(), packet) << i;
    });
    for (int i = 0; i < k_packets; ++i) {
        auto result = f.write_together({packet}).get();
        ASSERT_TRUE(result[0].has_value() && result[0]->has_value()) << i;
    }
    reader.join();
    EXPECT_TRUE(f.loop.run([&] { return f.backlogs.empty(); }));
}

}  // namespace
