// Host clients that send requests and leave without reading a reply: the
// built service ends each of their connections (it no longer holds their
// sockets and logs that it stopped serving them), and a client that stays is
// still served.

#include <gtest/gtest.h>

#include <string>

#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;
using host_service::Host;
using host_service::HostClient;

constexpr const char* k_stopped_line = "Stopped serving connection";

class VanishingClients : public host_service::ServiceTest {
  protected:
    // The sockets the service holds open: its listener and one per connection.
    std::size_t service_sockets() const {
        return testutil::open_descriptors(service->pid(), "socket:");
    }
};

TEST_F(VanishingClients, AreNotKeptWhileTheirRepliesAreOwed) {
    const fs::path show = make_show("Vanishing", {"clip.mp4"});
    start_service("info");
    Host host(socket_path());
    ASSERT_TRUE(host.start("start", show).has_success());
    const std::size_t sockets_before = service_sockets();
    const std::size_t stopped_before = log_count(k_stopped_line);

    // Eight pings in one write, then the client closes without reading.
    std::string pings;
    for (int i = 0; i < 8; ++i)
        pings += host_service::request_packet("ping-" + std::to_string(i),
                                              host_service::ping_request(i));
    constexpr int k_clients = 20;
    for (int c = 0; c < k_clients; ++c) {
        HostClient client(socket_path());
        ASSERT_TRUE(host_service::succeeded(client.ask("start", host_service::start_request(show))))
            << c;
        ASSERT_TRUE(client.socket().write_all(pings)) << c;
        client.socket().close();
    }

    // Every one of their connections ends: its socket is closed and its end
    // logged.
    EXPECT_TRUE(testutil::wait_until([&] { return service_sockets() == sockets_before; }))
        << service_sockets() << " sockets held, " << sockets_before << " before the clients";
    EXPECT_TRUE(testutil::wait_until([&] {
        return log_count(k_stopped_line) == stopped_before + k_clients;
    })) << log_count(k_stopped_line) - stopped_before
        << " of " << k_clients << " ended";

    // The client that stayed gets its replies and the show's notifications.
    const std::string uuid = "00000000-0000-4000-8000-000000000001";
    ASSERT_TRUE(host.add("add", uuid, show / "Media" / "Assets" / "clip.mp4").has_success());
    EXPECT_TRUE(host.settled(uuid).has_value());
    EXPECT_EQ(host.ping("ping", 7).success().ping().id(), 7);
}

}  // namespace
