// The built service under churn: many host clients of one show add, transform
// and remove references side by side, so that snapshot jobs end after their
// references (and snapshot records) have gone. Afterwards every thumbnail file
// on disk must belong to a stored snapshot.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/uuid.hpp"
#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using host_service::add_request;
using host_service::HostClient;
using host_service::start_request;
using host_service::succeeded;
using keeper_common::Uuid;

constexpr int k_clients = 8;
constexpr int k_rounds = 10;
constexpr int k_videos = 6;

std::string video_name(int index) { return "video" + std::to_string(index) + ".mp4"; }

/// One client's churn: each round adds a reference; one in three is then
/// transformed; all but one in four are then removed at once, before their
/// snapshot job has had time to end. Replies to transformations and removals
/// may be failures (another client's purge may have taken the reference
/// first); only a failed add or a lost connection counts as an error.
void churn(const fs::path& socket, const fs::path& show, int client, std::atomic<int>& errors) {
    try {
        HostClient host(socket);
        if (!succeeded(host.ask("start", start_request(show)))) {
            ++errors;
            return;
        }
        for (int round = 0; round < k_rounds; ++round) {
            const std::string uuid = Uuid::new_v4().to_string();
            const fs::path video =
                show / "Media" / "Assets" / video_name((client + round) % k_videos);
            if (!succeeded(host.ask("add " + uuid, add_request(uuid, video)))) ++errors;
            if (round % 3 == 1) {
                auto applied = host.ask("apply " + uuid, [&](ws::RequestEnvelope& e) {
                    e.mutable_apply_transformation()->set_uuid(uuid);
                    auto* transformation =
                        e.mutable_apply_transformation()->mutable_transformation();
                    transformation->set_width(32);
                    transformation->set_height(24);
                });
                if (!applied) ++errors;
            }
            if (round % 4 != 3) {
                auto removed = host.ask("remove " + uuid, [&](ws::RequestEnvelope& e) {
                    e.mutable_remove_media_references()->add_uuid(uuid);
                    // Now and then every record of the media file goes.
                    e.mutable_remove_media_references()->set_purge_asset(round % 5 == 4);
                });
                if (!removed) ++errors;
            }
        }
    } catch (const std::exception&) {
        ++errors;
    }
}

class Churn : public host_service::ServiceTest {};

TEST_F(Churn, EveryThumbnailLeftBelongsToAStoredSnapshot) {
    std::vector<std::string> videos;
    for (int i = 0; i < k_videos; ++i) videos.push_back(video_name(i));
    videos.push_back("last.mp4");
    const fs::path show = make_show("Sunday", videos);
    start_service();

    std::atomic<int> errors = 0;
    std::vector<std::thread> clients;
    for (int client = 0; client < k_clients; ++client) {
        clients.emplace_back(churn, socket_path(), show, client, std::ref(errors));
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(errors.load(), 0);

    // The renderer serves jobs in the order they were queued: once a reference
    // added last is ready, every job of the churn has ended. On a busy machine
    // the renderer may take minutes to get through them all.
    host_service::Host host(socket_path());
    ASSERT_TRUE(host.start("start", show).has_success());
    const std::string last = Uuid::new_v4().to_string();
    ASSERT_TRUE(
        host.add("add " + last, last, show / "Media" / "Assets" / "last.mp4").has_success());
    host.socket().set_timeout(k_drain_timeout);
    const auto ready = host.settled(last);
    ASSERT_TRUE(ready && ready->has_ready()) << (ready ? ready->DebugString() : "no final state");

    // The stored snapshots with a thumbnail are those of the ready references.
    std::set<fs::path> stored;
    for (const auto& state : settled_references(show)) {
        ASSERT_FALSE(state.has_pending()) << state.uuid();
        if (state.has_ready() && state.ready().has_thumbnail())
            stored.insert(state.ready().thumbnail().url());
    }
    EXPECT_FALSE(stored.empty());
    for (const auto& file : stored) EXPECT_TRUE(fs::exists(file)) << file;
    std::set<fs::path> orphans;
    const bool clean = testutil::wait_until([&] {
        orphans.clear();
        for (const auto& file : thumbnail_files()) {
            if (!stored.contains(file)) orphans.insert(file);
        }
        return orphans.empty();
    });
    std::string listed;
    for (const auto& orphan : orphans) listed += orphan.filename().string() + "\n";
    EXPECT_TRUE(clean) << orphans.size() << " thumbnail files belong to no stored snapshot:\n"
                       << listed;
    stop_service();
}

}  // namespace
