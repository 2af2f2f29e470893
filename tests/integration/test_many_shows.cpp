// The built service with many shows open at once: every workspace watches its
// assets, yet the service holds one inotify instance between them, so neither
// the kernel's per-user limit of instances nor the descriptor limit stops a
// show from opening, and a change in the last show opened is still noticed.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/messages/codec.hpp"
#include "keeper_workspace.pb.h"
#include "support/testutil.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using testutil::Program;

constexpr int k_shows = 200;
constexpr rlim_t k_descriptor_limit = 4096;
constexpr auto k_reply_timeout = std::chrono::seconds(60);
constexpr const char* k_reference = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string account_name() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return "Unknown";
    }
    return entry.pw_name;
}

/// The descriptors of process `pid` that are inotify instances.
std::size_t inotify_instances(pid_t pid) {
    std::size_t count = 0;
    std::error_code ec;
    const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(it->path(), link_ec) == "anon_inode:inotify") ++count;
    }
    return count;
}

/// The host application's side of the socket: handshake, requests, replies and
/// notifications.
class Host {
  public:
    explicit Host(const fs::path& socket) : socket_(socket, k_reply_timeout) {
        if (!socket_.connected()) throw std::runtime_error("cannot connect to the service");
        socket_.write_all(std::string("mmver\x01\x00\x03", 8));
        if (socket_.read_exact(8) != std::string("mmvac\x01\x00\x00", 8)) {
            throw std::runtime_error("the service refused the handshake");
        }
    }

    /// Sends `envelope` under header `id` and waits for its reply;
    /// notifications that come first are kept.
    ws::ReplyEnvelope ask(const std::string& id, ws::RequestEnvelope envelope) {
        ws::ClientMessage message;
        envelope.mutable_header()->set_id(id);
        *message.mutable_payload() = std::move(envelope);
        const auto bytes = keeper_common::messages::encode_message(message);
        if (!socket_.write_packet(std::string(bytes.begin(), bytes.end()))) return {};
        while (auto received = receive()) {
            if (received->has_notification()) {
                held_.push_back(received->notification().reference());
                continue;
            }
            return received->reply();
        }
        ADD_FAILURE() << "no reply to " << id;
        return {};
    }

    /// The next notification about `uuid`, kept or still to come.
    std::optional<ws::ReferenceUpdate> notification(const std::string& uuid) {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->uuid() == uuid) {
                auto update = *it;
                held_.erase(it);
                return update;
            }
        }
        while (auto received = receive()) {
            if (received->has_notification() && received->notification().reference().uuid() == uuid)
                return received->notification().reference();
        }
        return std::nullopt;
    }

  private:
    std::optional<ws::ServerMessage> receive() {
        auto payload = socket_.read_packet();
        if (!payload) return std::nullopt;
        auto decoded = keeper_common::messages::decode_as<ws::ServerMessage>(
            std::span(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size()));
        if (!decoded) return std::nullopt;
        return std::move(*decoded);
    }

    testutil::SocketClient socket_;
    std::vector<ws::ReferenceUpdate> held_;
};

class ManyShows : public ::testing::Test {
  protected:
    testutil::ScratchDir scratch;
    std::unique_ptr<Program> service;

    fs::path runtime() const { return scratch.path() / "run"; }
    fs::path logs() const { return scratch.path() / "state" / "Quillmarsh" / "Orvalis" / "Logs"; }

    std::string log_text() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logs(), ec))
            all += testutil::read_file(e.path());
        return all;
    }

    /// Starts the service, with the descriptor limit it inherits set to
    /// `k_descriptor_limit`, and waits until it listens.
    void start_service() {
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < k_descriptor_limit) {
            GTEST_SKIP() << "the hard descriptor limit is below " << k_descriptor_limit;
        }
        limit.rlim_cur = k_descriptor_limit;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

        fs::create_directories(runtime());
        const auto env =
            testutil::environment_with({{"XDG_STATE_HOME", (scratch.path() / "state").string()},
                                        {"XDG_DATA_HOME", (scratch.path() / "data").string()},
                                        {"XDG_RUNTIME_DIR", runtime().string()},
                                        {"NO_COLOR", "1"},
                                        {"KEEPER_LOG", "debug"}});
        service = std::make_unique<Program>(testutil::built_program("mediakeeper/mediakeeper"),
                                            std::vector<std::string>{}, env, scratch.path());
        ASSERT_TRUE(testutil::wait_until(
            [&] {
                // The hidden window turns SIGTERM into a stop once it exists.
                const auto log = log_text();
                return log.find("Started listening") != std::string::npos &&
                       log.find("Hidden window created successfully.") != std::string::npos &&
                       fs::exists(socket_path());
            },
            std::chrono::seconds(30)))
            << service->err();
    }

    fs::path socket_path() const { return runtime() / ("qm_mm_" + account_name() + ".sock"); }

    void TearDown() override {
        if (HasFailure() && service) std::cout << "---- stderr ----\n" << service->err() << '\n';
    }
};

TEST_F(ManyShows, TwoHundredShowsShareOneInotifyInstance) {
    std::vector<fs::path> shows;
    for (int i = 0; i < k_shows; ++i) {
        shows.push_back(scratch.path() / "shows" / ("show-" + std::to_string(i)));
        fs::create_directories(shows.back() / "Media" / "Assets");
    }
    // The last show's media lies in a folder below its assets.
    const fs::path clip = shows.back() / "Media" / "Assets" / "clips" / "clip.mp4";
    fs::create_directories(clip.parent_path());
    const std::string make_clip =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
        "testsrc=size=64x48:rate=10 -t 1 -pix_fmt yuv420p '" +
        clip.string() + "'";
    ASSERT_EQ(std::system(make_clip.c_str()), 0);

    start_service();
    if (IsSkipped() || HasFatalFailure()) return;
    Host host(socket_path());

    ws::RequestEnvelope start;
    start.mutable_start()->set_show_directory(shows.front().string());
    auto started = host.ask("start", start);
    ASSERT_TRUE(started.has_success()) << started.failure().error_message();
    for (int i = 1; i < k_shows; ++i) {
        ws::RequestEnvelope change;
        change.mutable_change_show_directory()->set_path(shows[i].string());
        auto changed = host.ask("change-" + std::to_string(i), change);
        ASSERT_TRUE(changed.has_success())
            << "show " << i << ": " << changed.failure().error_message();
    }
    EXPECT_EQ(inotify_instances(service->pid()), 1U);

    // The last show still notices a change of its media.
    ws::RequestEnvelope add;
    add.mutable_add_media_reference()->set_uuid(k_reference);
    add.mutable_add_media_reference()->set_url(clip.string());
    auto added = host.ask("add", add);
    ASSERT_TRUE(added.has_success()) << added.failure().error_message();
    auto ready = host.notification(k_reference);
    ASSERT_TRUE(ready.has_value());
    ASSERT_TRUE(ready->has_ready()) << ready->DebugString();

    testutil::write_file(clip, testutil::read_file(clip));
    auto again = host.notification(k_reference);
    ASSERT_TRUE(again.has_value()) << "the change of the media file went unnoticed";
    EXPECT_TRUE(again->has_ready()) << again->DebugString();

    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0) << service->err();
}

}  // namespace
