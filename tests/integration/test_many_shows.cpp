// The built service with many shows open at once: every workspace watches its
// assets, yet the service holds one inotify instance between them, so neither
// the kernel's per-user limit of instances nor the descriptor limit stops a
// show from opening, and a change in the last show opened is still noticed.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;

constexpr int k_shows = 200;
constexpr rlim_t k_descriptor_limit = 4096;
constexpr const char* k_reference = "67e55044-10b1-426f-9247-bb680e5fe0c8";

/// The descriptors of process `pid` that are inotify instances.
std::vector<std::string> inotify_descriptors(pid_t pid) {
    std::vector<std::string> found;
    std::error_code ec;
    const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(it->path(), link_ec) == "anon_inode:inotify")
            found.push_back(it->path().filename().string());
    }
    return found;
}

std::size_t inotify_instances(pid_t pid) { return inotify_descriptors(pid).size(); }

/// Whether process `pid` has an inotify watch on `folder`: the kernel lists
/// each watch with the inode number of what it watches.
bool watches(pid_t pid, const fs::path& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return false;
    std::ostringstream inode;
    inode << " ino:" << std::hex << status.st_ino << ' ';
    for (const auto& fd : inotify_descriptors(pid)) {
        const auto info =
            testutil::read_file(fs::path("/proc") / std::to_string(pid) / "fdinfo" / fd);
        if (info.find(inode.str()) != std::string::npos) return true;
    }
    return false;
}

class ManyShows : public host_service::ServiceTest {
  protected:
    /// Sets the descriptor limit that the service inherits to
    /// `k_descriptor_limit`.
    void SetUp() override {
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < k_descriptor_limit) {
            GTEST_SKIP() << "the hard descriptor limit is below " << k_descriptor_limit;
        }
        limit.rlim_cur = k_descriptor_limit;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
};

TEST_F(ManyShows, TwoHundredShowsShareOneInotifyInstance) {
    std::vector<fs::path> shows;
    for (int i = 0; i < k_shows; ++i) shows.push_back(make_show("show-" + std::to_string(i)));
    // The last show's media lies in a folder below its assets.
    const fs::path clip = shows.back() / "Media" / "Assets" / "clips" / "clip.mp4";
    fs::create_directories(clip.parent_path());
    fs::copy_file(host_service::test_video(), clip);

    ASSERT_NO_FATAL_FAILURE(start_service());
    host_service::Host host(socket_path());

    auto started = host.start("start", shows.front());
    ASSERT_TRUE(started.has_success()) << started.failure().error_message();
    for (int i = 1; i < k_shows; ++i) {
        auto changed = host.request("change-" + std::to_string(i), [&](ws::RequestEnvelope& e) {
            e.mutable_change_show_directory()->set_path(shows[i].string());
        });
        ASSERT_TRUE(changed.has_success())
            << "show " << i << ": " << changed.failure().error_message();
    }
    EXPECT_EQ(inotify_instances(service->pid()), 1U);

    // The last show still notices a change of its media.
    auto added = host.add("add", k_reference, clip);
    ASSERT_TRUE(added.has_success()) << added.failure().error_message();
    const auto ready = host.update_of(k_reference);
    ASSERT_TRUE(ready.has_ready()) << ready.DebugString();

    // The folder below the assets is watched once the service has joined it,
    // which it does beside its other work.
    ASSERT_TRUE(testutil::wait_until([&] { return watches(service->pid(), clip.parent_path()); }));
    testutil::write_file(clip, testutil::read_file(clip));
    auto again = host.notification(k_reference);
    ASSERT_TRUE(again.has_value()) << "the change of the media file went unnoticed";
    EXPECT_TRUE(again->has_ready()) << again->DebugString();

    stop_service();
}

}  // namespace
