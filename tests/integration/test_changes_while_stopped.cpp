// The built service notices at start the media files that changed while it
// was not running, or so shortly before it stopped that its watcher had not
// yet reported them, and renders their snapshots again.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using host_service::Host;

constexpr const char* k_late = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* k_stopped = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class ChangesWhileStopped : public host_service::ServiceTest {};

TEST_F(ChangesWhileStopped, FilesChangedBeforeAndDuringAStopAreRenderedAgainAtStart) {
    using namespace std::chrono_literals;
    const fs::path show = make_show("Sunday", {"late.mp4", "stopped.mp4"});
    const fs::path assets = show / "Media" / "Assets";
    const fs::path larger = scratch.path() / "larger.mp4";
    ASSERT_TRUE(
        host_service::run_ffmpeg("testsrc=size=96x64:rate=10", "-t 1 -pix_fmt yuv420p", larger));
    start_service();
    {
        Host host(socket_path());
        ASSERT_TRUE(host.start("start", show).has_success());
        const std::pair<const char*, const char*> media[] = {{k_late, "late.mp4"},
                                                             {k_stopped, "stopped.mp4"}};
        for (const auto& [uuid, file] : media) {
            ASSERT_TRUE(host.add(std::string("add ") + file, uuid, assets / file).has_success());
            const auto ready = host.update_of(uuid);
            ASSERT_TRUE(ready.has_ready()) << ready.DebugString();
            ASSERT_EQ(ready.ready().metadata().width(), 64U);
        }
    }
    // Half a second before the stop: the watcher still holds the change.
    fs::copy_file(larger, assets / "late.mp4", fs::copy_options::overwrite_existing);
    std::this_thread::sleep_for(500ms);
    stop_service();
    fs::copy_file(larger, assets / "stopped.mp4", fs::copy_options::overwrite_existing);

    start_service();
    const auto started = std::chrono::steady_clock::now();
    std::map<std::string, ws::ReferenceUpdate> listed;
    const bool rendered = testutil::wait_until(
        [&] {
            for (const auto& update : settled_references(show)) listed[update.uuid()] = update;
            for (const auto* uuid : {k_late, k_stopped}) {
                const auto& update = listed[uuid];
                if (!update.has_ready() || update.ready().metadata().width() != 96U) return false;
            }
            return true;
        },
        testutil::k_event_timeout, [] { std::this_thread::sleep_for(250ms); });
    for (const auto* uuid : {k_late, k_stopped}) {
        SCOPED_TRACE(uuid);
        const auto& update = listed[uuid];
        ASSERT_TRUE(update.has_ready()) << update.DebugString();
        EXPECT_EQ(update.ready().metadata().width(), 96U);
        EXPECT_EQ(update.ready().metadata().height(), 64U);
        EXPECT_TRUE(fs::exists(update.ready().thumbnail().url()));
    }
    EXPECT_TRUE(rendered);
    // How soon is for the record, not a check: a busy machine may take longer.
    std::cout << "listed with their new size "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms after the start\n";
    stop_service();
}

}  // namespace
