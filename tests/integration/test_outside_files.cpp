// The built service follows media files outside the show directory that are
// missing when it first watches them: a file written after its reference was
// added, one written again after a restart during which it was absent, and
// files deleted, renamed away and back and overwritten while they are being
// rendered. Once the service is quiet, every reference is true to its file.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "support/host_service.hpp"
#include "support/outside_churn.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using host_service::Host;
using namespace std::chrono_literals;

constexpr const char* k_later = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* k_deeper = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* k_absent = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// How long the listing of a quiet service must stay the same before a
// reference that is not true to its file counts as left wrong for good: far
// beyond the watcher's 2 s debounce and the rendering of one small file.
constexpr auto k_quiet = 20s;

class OutsideFiles : public host_service::ServiceTest {
  protected:
    /// A video of `width` x `height` and one second in the scratch folder.
    fs::path video(unsigned width, unsigned height) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        const fs::path path = scratch.path() / "media" / ("video-" + size + ".mp4");
        fs::create_directories(path.parent_path());
        if (!fs::exists(path)) {
            EXPECT_TRUE(host_service::run_ffmpeg("testsrc=size=" + size + ":rate=10",
                                                 "-t 1 -pix_fmt yuv420p", path));
        }
        return path;
    }

    /// The reference `uuid` as `show`'s listing has it once it is ready at
    /// `width` x `height`, or as it stands when it has been otherwise for
    /// `k_quiet` with nothing pending.
    ws::ReferenceUpdate listed_at(const fs::path& show, const std::string& uuid, unsigned width,
                                  unsigned height) {
        ws::ReferenceUpdate last;
        outside_churn::wait_until_right(
            socket_path(), show,
            [&](const std::vector<ws::ReferenceUpdate>& listing) {
                for (const auto& update : listing) {
                    if (update.uuid() == uuid) last = update;
                }
                const bool right = last.has_ready() && last.ready().metadata().width() == width &&
                                   last.ready().metadata().height() == height;
                return right ? std::vector<std::string>{} : std::vector<std::string>{uuid};
            },
            k_quiet, k_drain_timeout);
        return last;
    }

    /// The number of inotify watches the service holds.
    std::size_t service_watches() const {
        std::size_t count = 0;
        const fs::path proc = fs::path("/proc") / std::to_string(service->pid());
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
            std::error_code link_ec;
            if (fs::read_symlink(fd.path(), link_ec) != "anon_inode:inotify") continue;
            const auto info = testutil::read_file(proc / "fdinfo" / fd.path().filename());
            count += testutil::count_of(info, "inotify wd:");
        }
        return count;
    }
};

void expect_ready_at(const ws::ReferenceUpdate& update, unsigned width, unsigned height) {
    ASSERT_TRUE(update.has_ready()) << update.DebugString();
    EXPECT_EQ(update.ready().metadata().width(), width);
    EXPECT_EQ(update.ready().metadata().height(), height);
    EXPECT_TRUE(fs::exists(update.ready().thumbnail().url()));
}

TEST_F(OutsideFiles, AReferenceToAMissingFileIsRenderedOnceTheFileIsWritten) {
    const fs::path show = make_show("Sunday");
    const fs::path later = scratch.path() / "elsewhere" / "later.mp4";
    const fs::path deeper = scratch.path() / "elsewhere" / "not yet" / "made" / "deeper.mp4";
    fs::create_directories(later.parent_path());
    const fs::path source = video(320, 240);
    start_service();
    Host host(socket_path());
    ASSERT_TRUE(host.start("start", show).has_success());
    ASSERT_TRUE(host.add("add later", k_later, later).has_success());
    ASSERT_TRUE(host.add("add deeper", k_deeper, deeper).has_success());
    // Every try of the renderer fails on the missing files; once the last one
    // has, nothing but the watcher renders them again.
    for (const auto* uuid : {k_later, k_deeper}) {
        const auto failed = host.settled(uuid);
        ASSERT_TRUE(failed && failed->has_failed()) << (failed ? failed->DebugString() : "");
    }
    ASSERT_TRUE(
        testutil::wait_until([&] { return log_count("Generator failed with an error.") >= 8; }));

    fs::copy_file(source, later);
    fs::create_directories(deeper.parent_path());
    fs::copy_file(source, deeper);
    for (const auto* uuid : {k_later, k_deeper}) {
        SCOPED_TRACE(uuid);
        expect_ready_at(listed_at(show, uuid, 320, 240), 320, 240);
    }
    stop_service();
}

TEST_F(OutsideFiles, AFileAbsentDuringARestartIsRenderedOnceWrittenAgain) {
    const fs::path show = make_show("Sunday");
    const fs::path outside = scratch.path() / "elsewhere" / "clip.mp4";
    fs::create_directories(outside.parent_path());
    fs::copy_file(video(320, 240), outside);
    const fs::path larger = video(400, 200);
    start_service();
    {
        Host host(socket_path());
        ASSERT_TRUE(host.start("start", show).has_success());
        ASSERT_TRUE(host.add("add", k_absent, outside).has_success());
        const auto ready = host.settled(k_absent);
        ASSERT_TRUE(ready);
        expect_ready_at(*ready, 320, 240);
    }
    stop_service();
    fs::remove(outside);

    start_service();
    // Opening the show watches "Assets" and, once started, the folder of the
    // file outside.
    ASSERT_TRUE(host_service::listed_references(socket_path(), show));
    EXPECT_TRUE(testutil::wait_until([&] { return service_watches() >= 2; }));
    fs::copy_file(larger, outside);
    expect_ready_at(listed_at(show, k_absent, 400, 200), 400, 200);
    stop_service();
}

// A short run of the outside-file churn of the stress benchmark.
TEST_F(OutsideFiles, AfterChurnEveryReferenceIsTrueToItsFile) {
    constexpr unsigned k_files = 8;
    constexpr auto k_churn = 12s;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const fs::path show = make_show("Sunday");
    outside_churn::Churn churn(scratch.path() / "outside",
                               outside_churn::make_media(scratch.path() / "variants"), k_files,
                               seed);
    churn.lay_out();
    start_service();
    host_service::HostClient host(socket_path());
    ASSERT_TRUE(host_service::succeeded(host.ask("start", host_service::start_request(show))));
    std::vector<outside_churn::Reference> references;
    // One reference to every file, a second one with a transformation to
    // every third.
    for (std::size_t i = 0; i < k_files; ++i) {
        for (const bool transformed : {false, true}) {
            if (transformed && i % 3 != 0) continue;
            auto added = outside_churn::add_reference(host, churn, i, transformed);
            ASSERT_TRUE(added);
            references.push_back(*added);
        }
    }

    const auto end = std::chrono::steady_clock::now() + k_churn;
    std::size_t steps = 0;
    while (std::chrono::steady_clock::now() < end) {
        churn.step();
        ++steps;
        // Now and then one more reference, to a file as it stands.
        if (churn.chance(8)) {
            auto added = outside_churn::add_reference(host, churn, steps % k_files, false);
            ASSERT_TRUE(added);
            references.push_back(*added);
        }
        std::this_thread::sleep_for(250ms);
    }
    churn.settle();
    const auto settled = std::chrono::steady_clock::now();
    const auto untrue = outside_churn::wait_until_true(socket_path(), show, references, churn,
                                                       k_quiet, k_drain_timeout);
    std::string lines;
    for (const auto& line : untrue) lines += line + "\n";
    EXPECT_TRUE(untrue.empty()) << untrue.size() << " of " << references.size()
                                << " references are not true to their file:\n"
                                << lines;
    // How soon is for the record, not a check: a busy machine may take longer.
    std::cout << steps << " steps on " << k_files << " files, " << references.size()
              << " references; listed as they end up "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - settled)
                     .count()
              << " ms after the last change\n";
    stop_service();
}

}  // namespace
