// The order in which the built service answers requests that arrive together:
// the state a request publishes comes right after its reply, before the
// replies to the requests that were read with it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;
using host_service::Host;
using host_service::request_packet;

constexpr const char* k_first = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* k_second = "0f8fad5b-d9cb-469f-a165-70867728950e";

using NotificationOrder = host_service::ServiceTest;

TEST_F(NotificationOrder, ARequestsStateComesBeforeTheRepliesToPacketsReadWithIt) {
    const fs::path show = make_show("Order", {"clip.mp4"});
    const fs::path video = show / "Media" / "Assets" / "clip.mp4";
    start_service("info");
    Host host(socket_path());
    ASSERT_TRUE(host.start("start", show).has_success());
    auto add = [&](const std::string& id, const std::string& uuid) {
        return request_packet(id, host_service::add_request(uuid, video));
    };
    // The video's snapshot is made for the first reference.
    ASSERT_TRUE(host.socket().write_all(add("first", k_first)));
    ASSERT_TRUE(host.reply("first").has_value());
    const auto first = host.notification();
    ASSERT_TRUE(first && first->has_ready() && first->uuid() == k_first);

    // One write: a second reference of the video, ready at once, and six pings.
    std::string burst = add("second", k_second);
    for (int i = 0; i < 6; ++i) {
        burst += request_packet(fmt::format("ping-{}", i), host_service::ping_request(i));
    }
    ASSERT_TRUE(host.socket().write_all(burst));
    auto next = host.receive();
    ASSERT_TRUE(next && next->has_reply());
    EXPECT_EQ(next->reply().header().id(), "second");
    next = host.receive();
    ASSERT_TRUE(next && next->has_notification()) << (next ? next->DebugString() : "nothing");
    EXPECT_EQ(next->notification().reference().uuid(), k_second);
    EXPECT_TRUE(next->notification().reference().has_ready());
    for (int i = 0; i < 6; ++i) {
        next = host.receive();
        ASSERT_TRUE(next && next->has_reply()) << i;
        EXPECT_EQ(next->reply().header().id(), fmt::format("ping-{}", i));
        EXPECT_EQ(next->reply().success().ping().id(), i);
    }
}

}  // namespace
