// Load test of the running service: starts the built mediakeeper (and with it
// framegrabber) with temporary XDG folders, connects 20 host clients to its
// local socket at once, lets each add 200 references to one show and ping
// after each, and prints the median and 99th-percentile round trip of both
// requests. It checks that every reply arrived and succeeded and that every
// reference is in the list a last client's `Start` receives; the exit code is
// 1 when a check fails. Every wait is bounded; nothing leaves the machine.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release --target bench_load
//   build/release/bench/load/bench_load [CLIENTS [REFERENCES_PER_CLIENT]]

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service.hpp"
#include "support/host_client.hpp"
#include "support/testutil.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using Clock = std::chrono::steady_clock;

// The reference uuid of one client's n-th reference.
std::string reference_uuid(unsigned client, unsigned n) {
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012x", client, n);
    return text;
}

// One host client on the service's socket: handshake, then one request at a
// time; notifications that arrive meanwhile are counted and passed over.
class LoadClient {
  public:
    explicit LoadClient(const fs::path& socket) {
        try {
            host_ = std::make_unique<host_service::HostClient>(socket);
        } catch (const std::runtime_error&) {
            // No service or a refused handshake: `ok` says so.
        }
    }

    [[nodiscard]] bool ok() const { return host_ != nullptr; }
    [[nodiscard]] std::size_t notifications() const { return notifications_; }

    // Sends request `id` that `fill` completes and waits for its reply;
    // nothing on a broken stream.
    std::optional<ws::ReplyEnvelope> call(const std::string& id, const host_service::Fill& fill) {
        if (!host_->send(id, fill)) return std::nullopt;
        while (auto next = host_->receive()) {
            if (next->has_reply()) return next->reply();
            ++notifications_;
        }
        return std::nullopt;
    }

    // Reads notifications until `stop` holds or the stream breaks.
    void drain_until(const std::function<bool()>& stop) {
        while (!stop()) {
            pollfd p{host_->socket().fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if (!host_->receive()) return;
            ++notifications_;
        }
    }

  private:
    std::unique_ptr<host_service::HostClient> host_;
    std::size_t notifications_ = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned clients = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 20;
    const unsigned per_client = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 200;

    testutil::ScratchDir scratch;
    const fs::path show = scratch.path() / "shows" / "Load";
    const fs::path assets = show / "Media" / "Assets";
    fs::create_directories(assets);
    const fs::path video = assets / "clip.mp4";
    if (!host_service::make_video(video)) {
        std::fprintf(stderr, "ffmpeg could not make the test video\n");
        return 1;
    }

    const auto service = bench_load::start_service(scratch.path());
    if (!service) return 1;
    const fs::path socket = host_service::socket_in(scratch.path() / "run");

    std::mutex mutex;
    std::vector<double> add_ms;
    std::vector<double> ping_ms;
    std::atomic<unsigned> failures{0};
    std::atomic<unsigned> finished{0};
    std::atomic<std::size_t> notifications{0};

    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            LoadClient host(socket);
            std::vector<double> adds;
            std::vector<double> pings;
            auto selected =
                host.ok() ? host.call("start", host_service::start_request(show)) : std::nullopt;
            if (!selected || !selected->has_success()) {
                ++failures;
            } else {
                for (unsigned n = 0; n < per_client; ++n) {
                    const auto add_id = "add-" + std::to_string(n);
                    const auto add = host_service::add_request(reference_uuid(c, n), video);
                    auto t0 = Clock::now();
                    auto added = host.call(add_id, add);
                    adds.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    if (!added || !added->has_success()) {
                        ++failures;
                        break;
                    }
                    const auto ping_id = "ping-" + std::to_string(n);
                    const auto ping = host_service::ping_request(static_cast<int>(n));
                    t0 = Clock::now();
                    auto pinged = host.call(ping_id, ping);
                    pings.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    if (!pinged || pinged->success().ping().id() != static_cast<int>(n)) {
                        ++failures;
                        break;
                    }
                }
            }
            ++finished;
            // Keep reading what the others' requests publish until all are done.
            host.drain_until([&] { return finished.load() == clients; });
            notifications += host.notifications();
            std::lock_guard lock(mutex);
            add_ms.insert(add_ms.end(), adds.begin(), adds.end());
            ping_ms.insert(ping_ms.end(), pings.begin(), pings.end());
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    // Every reference must be listed for a new client.
    std::size_t listed = 0;
    {
        LoadClient last(socket);
        auto reply =
            last.ok() ? last.call("final", host_service::start_request(show)) : std::nullopt;
        std::set<std::string> uuids;
        if (reply && reply->has_success()) {
            for (const auto& update : reply->success().start().references())
                uuids.insert(update.uuid());
        }
        for (unsigned c = 0; c < clients; ++c) {
            for (unsigned n = 0; n < per_client; ++n) listed += uuids.count(reference_uuid(c, n));
        }
    }

    service->signal(SIGTERM);
    const auto code = service->wait(std::chrono::seconds(30));

    const std::size_t expected = static_cast<std::size_t>(clients) * per_client;
    std::printf("clients: %u, references per client: %u, total time: %.2f s\n", clients, per_client,
                seconds);
    std::printf("add  round trip: median %.3f ms, p99 %.3f ms (%zu replies)\n",
                percentile(add_ms, 0.5), percentile(add_ms, 0.99), add_ms.size());
    std::printf("ping round trip: median %.3f ms, p99 %.3f ms (%zu replies)\n",
                percentile(ping_ms, 0.5), percentile(ping_ms, 0.99), ping_ms.size());
    std::printf("notifications received: %zu\n", notifications.load());
    std::printf("references listed by a new client: %zu of %zu\n", listed, expected);

    const bool ok = failures == 0 && add_ms.size() == expected && ping_ms.size() == expected &&
                    listed == expected && code == 0;
    if (!ok)
        std::printf("FAILED: %u failed clients or requests, service exit code %d\n",
                    failures.load(), code.value_or(-1));
    return ok ? 0 : 1;
}
