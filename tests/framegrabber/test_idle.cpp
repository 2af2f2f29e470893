// The release of free memory while idle: it runs once the program has waited
// after an answer, never while a request is handled, and once after a burst.

#include <chrono>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "framegrabber/idle.hpp"

namespace framegrabber {
namespace {

// Plays `events` against a release with no delay: S a request begins, A it is
// answered, R the program waits until nothing is pending. Gives how often the
// release ran.
int releases_after(const std::string& events) {
    asio::io_context io;
    int runs = 0;
    IdleRelease idle(io.get_executor(), std::chrono::steady_clock::duration::zero(), [&] { ++runs; });
    for (const char event : events) {
        switch (event) {
            case 'S':
                idle.request_started();
                break;
            case 'A':
                idle.request_answered();
                break;
            case 'R':
                io.restart();
                io.run();
                break;
        }
    }
    return runs;
}

TEST(IdleRelease, RunsOnceForEachIdleWaitAfterAnAnswer) {
    struct Case {
        const char* events;
        int runs;
    };
    for (const Case& c : {
             Case{"R", 0},           // a fresh program has nothing to give back
             Case{"SAR", 1},         // an answer, then a wait
             Case{"SASASASAR", 1},   // a burst: once, after its last answer
             Case{"SASR", 0},        // the next request is being handled
             Case{"SASRAR", 1},      // ... and answered
             Case{"SARSAR", 2},      // two waits, two releases
             Case{"SARRR", 1},       // waiting on does not repeat it
         }) {
        EXPECT_EQ(releases_after(c.events), c.runs) << c.events;
    }
}

TEST(IdleRelease, AWaitThatHasCompletedWhenARequestBeginsReleasesNothing) {
    asio::io_context io;
    int runs = 0;
    std::optional<IdleRelease> idle;
    idle.emplace(io.get_executor(), std::chrono::steady_clock::duration::zero(), [&] { ++runs; });
    idle->request_started();
    idle->request_answered();
    // The next request comes in a handler queued before the wait's own.
    asio::post(io, [&] { idle->request_started(); });
    io.run();
    EXPECT_EQ(runs, 0);
    idle->request_answered();
    io.restart();
    io.run();
    EXPECT_EQ(runs, 1);
}

TEST(IdleRelease, WaitsForItsDelayAndStopsWithItsOwner) {
    asio::io_context io;
    int runs = 0;
    std::optional<IdleRelease> idle;
    idle.emplace(io.get_executor(), std::chrono::hours(1), [&] { ++runs; });
    idle->request_started();
    idle->request_answered();
    io.poll();
    EXPECT_EQ(runs, 0);
    // Gone while its wait is pending: the wait ends without running it.
    idle.reset();
    io.run();
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace framegrabber
