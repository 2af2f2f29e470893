// The writer of a connection: packets written whole and in the order they
// reach it, write failures answered to the sender, and the end of the sending
// side once nothing holds the writer.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <memory>
#include <optional>
#include <string>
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

    Fixture() {
        auto [socket, fd] = connection_test::socket_pair(loop.io());
        peer.emplace(fd);
        loop.run([&, s = std::make_shared<keeper_common::platform::LocalSocket>(
                         std::move(socket))]() mutable {
            auto [read_half, write_half] = keeper_common::platform::split(std::move(*s));
            writer = Writer::start(std::move(write_half));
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

TEST(Writer, AnswersWriteErrorsAndKeepsServing) {
    Fixture f;
    f.peer->close();
    for (int round = 0; round < 2; ++round) {
        auto results = f.write_together({"lost"}).get();
        ASSERT_TRUE(results[0].has_value()) << "the writer must still answer";
        ASSERT_FALSE(results[0]->has_value());
        EXPECT_FALSE(results[0]->error().display().empty());
    }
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

}  // namespace
