// A host client that stops reading while another one works on the same show:
// the built service closes the silent client's connection once too much waits
// for it, and the working client keeps every reply and notification. What
// waits for the silent client waits in its writer, or, while a request of its
// own waits for its reply, as states in its connection's mailbox.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <string>

#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using host_service::Host;

constexpr const char* k_closing_text =
    "Closing connection: too much is waiting to be written to its client.";

// The reference identifier of number `n`.
std::string reference_uuid(unsigned n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// How the silent client stops reading.
struct Silence {
    const char* name;
    // It sends a Ping once its socket is full: the reply waits behind what
    // its socket cannot take, and with it the request.
    bool ping_in_flight;
};

void PrintTo(const Silence& silence, std::ostream* out) { *out << silence.name; }

class SlowClient : public host_service::ServiceTest,
                   public ::testing::WithParamInterface<Silence> {};

TEST_P(SlowClient, IsClosedWhileTheOthersKeepEveryNotification) {
    // A tiny video deep below the show's assets: every ready state carries its
    // long path, so that what waits for the silent client grows fast.
    const fs::path& original = host_service::test_video();
    const fs::path show = scratch.path() / "shows" / "Slow";
    fs::path folder = show / "Media" / "Assets";
    for (int i = 0; i < 14; ++i) folder /= std::string(200, static_cast<char>('a' + i));
    fs::create_directories(folder);
    const fs::path video = folder / "clip.mp4";
    fs::copy_file(original, video);
    start_service("info");

    Host silent(socket_path());
    ASSERT_TRUE(silent.start("start", show).has_success());
    // From here on the silent client reads nothing.

    Host host(socket_path());
    ASSERT_TRUE(host.start("start", show).has_success());
    const long resident_before = testutil::process_status_kib(service->pid(), "VmRSS");

    // 20,000 states: 2,500 references of the video, each ready once added, all
    // of them ready again after each of six changes of the video, then removed.
    constexpr unsigned k_references = 2'500;
    constexpr int k_changes = 6;
    auto send_add = [&](unsigned n) {
        EXPECT_TRUE(host.send(fmt::format("add-{}", n),
                              host_service::add_request(reference_uuid(n), video)));
    };
    auto expect_added = [&](unsigned n) {
        const auto reply = host.reply(fmt::format("add-{}", n));
        const auto ready = host.notification();
        return reply && reply->has_success() && ready && ready->has_ready() &&
               ready->uuid() == reference_uuid(n);
    };
    // The first reference has the snapshot made; every later one is ready at
    // once. Adds go fifty at a time, their replies read after.
    send_add(0);
    ASSERT_TRUE(expect_added(0));
    constexpr unsigned k_batch = 50;
    // About 3 MB of states: more than the silent client's socket holds.
    constexpr unsigned k_before_ping = 1'001;
    for (unsigned from = 1; from < k_references; from += k_batch) {
        if (from == k_before_ping && GetParam().ping_in_flight) {
            ASSERT_TRUE(silent.send("ping", host_service::ping_request(1)));
            // Read by the service: from here on its reply waits.
            ASSERT_TRUE(testutil::wait_until([&] { return silent.socket().unread_by_peer() == 0; },
                                             testutil::k_event_timeout));
        }
        const unsigned to = std::min(from + k_batch, k_references);
        for (unsigned n = from; n < to; ++n) send_add(n);
        for (unsigned n = from; n < to; ++n) ASSERT_TRUE(expect_added(n)) << n;
    }
    for (int change = 0; change < k_changes; ++change) {
        fs::copy_file(original, video, fs::copy_options::overwrite_existing);
        std::set<std::string> ready;
        for (unsigned n = 0; n < k_references; ++n) {
            auto update = host.notification();
            ASSERT_TRUE(update && update->has_ready()) << "change " << change << ", state " << n;
            ready.insert(update->uuid());
        }
        EXPECT_EQ(ready.size(), k_references) << "change " << change;
    }
    constexpr unsigned k_per_remove = 100;
    for (unsigned from = 0; from < k_references; from += k_per_remove) {
        const std::string id = fmt::format("remove-{}", from);
        ASSERT_TRUE(host.send(id, [&](ws::RequestEnvelope& e) {
            for (unsigned n = from; n < from + k_per_remove; ++n)
                e.mutable_remove_media_references()->add_uuid(reference_uuid(n));
        }));
        auto reply = host.reply(id);
        ASSERT_TRUE(reply && reply->has_success()) << id;
        for (unsigned n = from; n < from + k_per_remove; ++n) {
            auto removed = host.notification();
            ASSERT_TRUE(removed && removed->has_removed() && removed->uuid() == reference_uuid(n))
                << n;
        }
    }
    // Printed for a look by hand with the Release build; not a pass condition.
    const long resident_after = testutil::process_status_kib(service->pid(), "VmRSS");
    std::cout << "service resident memory: " << resident_before << " KiB before the states, "
              << resident_after << " KiB after them\n";

    // The silent client's connection was closed with a warning that names it.
    EXPECT_TRUE(log_shows(k_closing_text)) << "no warning about the silent client";
    const auto log = log_text();
    const auto warning = log.find(k_closing_text);
    ASSERT_NE(warning, std::string::npos);
    const auto line = log.substr(warning, log.find('\n', warning) - warning);
    EXPECT_NE(line.find("connection="), std::string::npos) << line;
    EXPECT_EQ(log.find(k_closing_text, warning + 1), std::string::npos) << "closed once";
    // What reached its socket before the close can still be read, then the end.
    silent.socket().set_timeout(testutil::k_event_timeout);
    while (silent.socket().read_packet()) {
    }
    EXPECT_TRUE(silent.socket().at_eof());

    // The working client is still served.
    ASSERT_TRUE(host.send("ping", host_service::ping_request(7)));
    auto pong = host.reply("ping");
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->success().ping().id(), 7);
    EXPECT_FALSE(host.holds_notifications());
}

INSTANTIATE_TEST_SUITE_P(Silences, SlowClient,
                         ::testing::Values(Silence{"Idle", false},
                                           Silence{"WithAPingInFlight", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
