// The built service killed outright (SIGKILL) while a host client adds
// references in a burst, then started again: the snapshot jobs that were
// waiting when it died are gone with it, yet every reference must reach a
// final state after the restart.

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;
using host_service::add_request;
using keeper_common::Uuid;

constexpr std::size_t k_videos = 24;
// The service is killed after this many adds have been answered, while the
// burst goes on and the renderer is still far behind.
constexpr std::size_t k_answered_before_kill = 30;
constexpr std::size_t k_burst = 48;

/// The state of a reference as one word: "pending", "ready", "failed",
/// "removed" or "none".
std::string state_of(const keeper::workspace::ReferenceUpdate& update) {
    if (update.has_pending()) return "pending";
    if (update.has_ready()) return "ready";
    if (update.has_failed()) return "failed";
    if (update.has_removed()) return "removed";
    return "none";
}

class CrashRestart : public host_service::ServiceTest {};

TEST_F(CrashRestart, EveryReferenceReachesAFinalStateAfterTheRestart) {
    std::vector<std::string> videos;
    for (std::size_t i = 0; i < k_videos; ++i)
        videos.push_back("video" + std::to_string(i) + ".mp4");
    const fs::path show = make_show("Sunday", videos);
    start_service();

    std::vector<std::string> answered;
    {
        host_service::Host host(socket_path());
        ASSERT_TRUE(host.start("start", show).has_success());
        for (std::size_t i = 0; i < k_burst; ++i) {
            // Past the first round of files, references share a snapshot.
            const std::string uuid = Uuid::new_v4().to_string();
            const fs::path media = show / "Media" / "Assets" / videos[i % k_videos];
            // Once the service is killed, an add gets no reply.
            if (!host_service::succeeded(host.ask("add " + uuid, add_request(uuid, media)))) break;
            answered.push_back(uuid);
            if (answered.size() == k_answered_before_kill) service->signal(SIGKILL);
        }
    }
    ASSERT_GE(answered.size(), k_answered_before_kill);
    service->wait();

    // The workspace is started again from the saved configuration.
    start_service();
    std::map<std::string, std::string> states;
    std::string pending;
    for (const auto& update : settled_references(show)) {
        states[update.uuid()] = state_of(update);
        if (update.has_pending()) pending += update.uuid() + "\n";
    }
    EXPECT_TRUE(pending.empty()) << "still pending after the restart:\n" << pending;
    // Every answered add was stored, and each of its files renders.
    for (const auto& uuid : answered) {
        ASSERT_TRUE(states.contains(uuid)) << uuid;
        EXPECT_EQ(states[uuid], "ready") << uuid;
    }
    stop_service();
}

}  // namespace
