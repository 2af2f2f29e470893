// The built service when its workspace's store cannot be written: while the
// writes fail, requests that need the store get error replies and the service
// stays up; once writes are possible again the same workspace works without a
// restart, every reference acknowledged before is still there, and a snapshot
// whose result could not be saved meanwhile is saved then.
//
// Writes are made to fail in two ways: by a file-size limit of zero set on the
// running service (an append fails with "File too large"), and, where this
// process may mount one, by a small file system filled to the last byte (an
// append fails with "No space left on device").

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using host_service::Host;
using host_service::listed_uuids;

constexpr const char* k_before = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* k_after = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

/// The uuid of the `i`th add while the store's writes fail.
std::string blocked_uuid(int i) {
    char text[37];
    std::snprintf(text, sizeof(text), "0f8fad5b-d9cb-469f-a165-%012d", i);
    return text;
}

class FullDisk : public host_service::ServiceTest {
  protected:
    std::optional<fs::path> mounted;

    void SetUp() override {
        // A write beyond the file-size limit then fails instead of ending the
        // service; the ignored signal is inherited by the service.
        std::signal(SIGXFSZ, SIG_IGN);
        fs::create_directories(data());
    }

    void TearDown() override {
        ServiceTest::TearDown();
        service.reset();
        if (mounted) ::umount2(mounted->c_str(), MNT_DETACH);
    }

    /// Runs the whole story with `block` making the store's writes fail and
    /// `unblock` making them possible again.
    void run_story(const std::function<void()>& block, const std::function<void()>& unblock) {
        const fs::path show = make_show("Sunday", {"first.wav", "second.wav", "third.wav"});
        const fs::path assets = show / "Media" / "Assets";
        start_service("info");
        std::set<std::string> acknowledged{k_before};
        {
            Host host(socket_path());
            ASSERT_TRUE(host.start("start", show).has_success());
            ASSERT_TRUE(host.add("add-before", k_before, assets / "first.wav").has_success());
            auto ready = host.settled(k_before);
            ASSERT_TRUE(ready && ready->has_ready());

            block();
            // A full file system may still take what fits in the room the
            // store's log reserved before; once one add has failed, every
            // later one fails as well.
            int failures = 0;
            for (int i = 0; i < 2000 && failures < 3; ++i) {
                const std::string uuid = blocked_uuid(i);
                auto reply = host.add("add-" + uuid, uuid, assets / "second.wav");
                ASSERT_TRUE(reply.has_success() || reply.has_failure()) << "the service stopped";
                if (reply.has_success()) {
                    EXPECT_EQ(failures, 0) << "an add succeeded after one had failed";
                    acknowledged.insert(uuid);
                    continue;
                }
                ++failures;
                EXPECT_EQ(reply.failure().error_code(), 500);
                EXPECT_TRUE(reply.failure().error_message().starts_with(
                    "DB error: Database error Error { message: \""))
                    << reply.failure().error_message();
            }
            ASSERT_EQ(failures, 3);
            // A request that lists the store fails too, while the service
            // keeps answering the rest.
            Host other(socket_path());
            EXPECT_TRUE(other.start("start-blocked", show).has_failure());
            auto ping = host.ping("ping", 7);
            EXPECT_EQ(ping.success().ping().id(), 7);

            unblock();
            auto after = host.add("add-after", k_after, assets / "third.wav");
            ASSERT_TRUE(after.has_success()) << after.failure().error_message();
            acknowledged.insert(k_after);
            auto after_ready = host.settled(k_after);
            ASSERT_TRUE(after_ready && after_ready->has_ready());
            expect_listed("start-after", show, acknowledged);
        }
        // Nothing acknowledged is lost across a restart either.
        stop_service();
        start_service("info");
        expect_listed("start-restarted", show, acknowledged);
        stop_service();
    }

    /// The meta folder of the one workspace.
    fs::path meta_folder() const {
        std::error_code ec;
        for (const auto& meta : fs::directory_iterator(app_folder() / "Workspaces", ec)) {
            return meta.path();
        }
        return {};
    }

    /// A `Start` of `show` as request `id` on a new connection succeeds and
    /// lists exactly the references `uuids`.
    void expect_listed(const std::string& id, const fs::path& show,
                       const std::set<std::string>& uuids) {
        Host host(socket_path());
        auto listed = host.start(id, show);
        ASSERT_TRUE(listed.has_success()) << listed.failure().error_message();
        EXPECT_EQ(listed_uuids(listed), uuids);
    }
};

void set_file_size_limit(pid_t pid, rlim_t limit) {
    const rlimit wanted{limit, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &wanted, nullptr), 0) << std::strerror(errno);
}

/// The lock of a workspace's store, held as a second process that opened the
/// store would hold it: while this holds it, the service cannot open that
/// store, and every operation on it fails with an I/O error. The service
/// holds it itself while its store is open, and lets it go when a refused
/// write has closed the store.
class StoreLock {
  public:
    explicit StoreLock(const fs::path& lock_file)
        : fd_(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~StoreLock() { release(); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    /// Takes the lock when no one holds it; true when this holds it.
    bool try_take() {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        return fd_ >= 0 && ::fcntl(fd_, F_SETLK, &whole) == 0;
    }

    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

/// How many lines of `log` hold both `a` and `b`.
std::size_t lines_with(const std::string& log, const std::string& a, const std::string& b) {
    std::istringstream lines(log);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++count;
    }
    return count;
}

/// The state of a reference as one word, with its error code when failed.
std::string state_of(const ws::ReferenceUpdate& update) {
    if (update.has_pending()) return "pending";
    if (update.has_ready()) return "ready";
    if (update.has_failed()) return "failed " + std::to_string(update.failed().error_code());
    return "other";
}

/// Logged each time the service tries to open a store that a refused write
/// closed, and cannot (a warning the first time, detail afterwards).
constexpr const char* k_reopen_refused = "Database could not be opened again";

TEST_F(FullDisk, AFileSizeLimitGivesErrorRepliesUntilItIsRaised) {
    run_story([&] { set_file_size_limit(service->pid(), 0); },
              [&] { set_file_size_limit(service->pid(), RLIM_INFINITY); });
}

TEST_F(FullDisk, ASnapshotWhoseSaveWasRefusedIsSavedOnceWritesWorkAgain) {
    using namespace std::chrono_literals;
    const fs::path show = make_show("Sunday", {"first.wav", "clip.mp4"});
    const fs::path assets = show / "Media" / "Assets";
    start_service("info");
    Host host(socket_path());
    ASSERT_TRUE(host.start("start", show).has_success());
    ASSERT_TRUE(host.add("add-before", k_before, assets / "first.wav").has_success());
    auto ready = host.settled(k_before);
    ASSERT_TRUE(ready && ready->has_ready());

    // The renderer is held while the reference is added, so that its answer
    // comes once the store's writes fail.
    const pid_t renderer = host_service::renderer_of(service->pid());
    ASSERT_GT(renderer, 0);
    ASSERT_EQ(::kill(renderer, SIGSTOP), 0);
    auto added = host.add("add-after", k_after, assets / "clip.mp4");
    set_file_size_limit(service->pid(), 0);
    const auto refused = std::chrono::steady_clock::now();
    ::kill(renderer, SIGCONT);
    ASSERT_TRUE(added.has_success()) << added.failure().error_message();
    // The renderer writes the thumbnail, then answers; the save that follows
    // is refused. Nothing the service does meanwhile can be seen from here,
    // its log included (its writes are refused too), so writes stay refused
    // for 4 s, and for a wide margin after the thumbnail came.
    EXPECT_TRUE(testutil::wait_until([&] { return !thumbnail_files().empty(); }));
    std::this_thread::sleep_until(std::max(refused + 4s, std::chrono::steady_clock::now() + 10s));

    set_file_size_limit(service->pid(), RLIM_INFINITY);
    const auto writable = std::chrono::steady_clock::now();
    auto settled = host.settled(k_after);
    ASSERT_TRUE(settled.has_value());
    EXPECT_TRUE(settled->has_ready()) << settled->DebugString();
    const auto took = std::chrono::steady_clock::now() - writable;
    // How soon is for the record, not a check: a busy machine may take longer.
    std::cout << "final state "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after writes came back\n";
    // The store had refused a write meanwhile: the save was made again.
    EXPECT_TRUE(log_shows("Database opened again after a failed write."));

    Host fresh(socket_path());
    auto listed = fresh.start("start-after", show);
    ASSERT_TRUE(listed.has_success()) << listed.failure().error_message();
    std::set<std::string> ready_uuids;
    for (const auto& update : listed.success().start().references()) {
        if (update.has_ready()) ready_uuids.insert(update.uuid());
    }
    EXPECT_EQ(ready_uuids, (std::set<std::string>{k_before, k_after}));
    stop_service();
}

TEST_F(FullDisk, ARefusedSaveIsDroppedOnceItsSnapshotIsScheduledAgain) {
    const fs::path show = make_show("Sunday", {"clip.mp4"});
    start_service("debug");
    Host host(socket_path());
    ASSERT_TRUE(host.start("start", show).has_success());
    ASSERT_TRUE(host.add("add", k_before, show / "Media" / "Assets" / "clip.mp4").has_success());
    ASSERT_EQ(state_of(host.update_of(k_before)), "ready");
    auto apply = [&](const std::string& id, int width, int height) {
        auto reply = host.request(id, host_service::apply_size_request(k_before, width, height));
        ASSERT_TRUE(reply.has_success()) << reply.failure().error_message();
    };
    ASSERT_NO_FATAL_FAILURE(apply("apply", 32, 24));
    const auto rendered = host.update_of(k_before);
    ASSERT_EQ(state_of(rendered), "ready") << rendered.DebugString();
    const fs::path thumbnail = rendered.ready().thumbnail().url();

    // A new size is rendered, and the store refuses to save it: the save
    // waits to be made again.
    {
        host_service::HeldRenderer held(service->pid());
        ASSERT_TRUE(held.holding());
        ASSERT_NO_FATAL_FAILURE(apply("apply again", 40, 30));
        set_file_size_limit(service->pid(), 0);
    }
    // The refused write closed the store. Holding its lock keeps the saves
    // refused once files may grow again, and the service's log with them.
    StoreLock lock(meta_folder() / "Database" / "LOCK");
    ASSERT_TRUE(testutil::wait_until([&] { return lock.try_take(); }));
    set_file_size_limit(service->pid(), RLIM_INFINITY);
    const auto reopens = log_count(k_reopen_refused);
    ASSERT_TRUE(testutil::wait_until([&] { return log_count(k_reopen_refused) > reopens; }));
    // The save's later refusals are not logged again.
    const auto errors = log_count("Database error.");
    ASSERT_TRUE(testutil::wait_until([&] { return log_count(k_reopen_refused) > reopens + 2; }));
    EXPECT_EQ(log_count("Database error."), errors);

    // Right after a refusal, seconds before the next save: the store comes
    // back and the snapshot is scheduled again, at a size of which no
    // picture can be made.
    const auto seen = log_count(k_reopen_refused);
    ASSERT_TRUE(testutil::wait_until([&] { return log_count(k_reopen_refused) > seen; }));
    lock.release();
    ASSERT_NO_FATAL_FAILURE(apply("apply zero", 0, 0));
    for (int attempt = 1; attempt <= 4; ++attempt) {
        const auto update = host.update_of(k_before);
        ASSERT_EQ(state_of(update), "failed 500") << "attempt " << attempt << ": "
                                                  << update.DebugString();
    }
    // The waiting save belongs to the earlier scheduling: it is dropped.
    EXPECT_TRUE(log_shows("Dropped what an earlier scheduling of the snapshot left."));
    EXPECT_FALSE(fs::exists(thumbnail));
    Host fresh(socket_path());
    auto listed = fresh.start("start-after", show);
    ASSERT_TRUE(listed.has_success()) << listed.failure().error_message();
    ASSERT_EQ(listed.success().start().references_size(), 1);
    const auto& listed_state = listed.success().start().references(0);
    EXPECT_EQ(state_of(listed_state), "failed 500");
    if (listed_state.has_ready()) {
        EXPECT_TRUE(fs::exists(listed_state.ready().thumbnail().url()))
            << "a ready state names a missing file";
    }
    stop_service();
}

TEST_F(FullDisk, AStoreErrorThatCannotPassIsLoggedOnceAndNotRepeated) {
    using namespace std::chrono_literals;
    const fs::path show = make_show("Sunday", {"clip.mp4"});
    start_service("debug");
    Host host(socket_path());
    ASSERT_TRUE(host.start("start", show).has_success());
    {
        host_service::HeldRenderer held(service->pid());
        ASSERT_TRUE(held.holding());
        ASSERT_TRUE(host.add("add", k_after, show / "Media" / "Assets" / "clip.mp4").has_success());
        set_file_size_limit(service->pid(), 0);
    }
    // The refused save closed the store; while it is closed, its current
    // file is damaged, which no pause mends.
    const fs::path database = meta_folder() / "Database";
    {
        StoreLock lock(database / "LOCK");
        ASSERT_TRUE(testutil::wait_until([&] { return lock.try_take(); }));
        testutil::write_file(database / "CURRENT", "damaged");
        set_file_size_limit(service->pid(), RLIM_INFINITY);
    }
    ASSERT_TRUE(testutil::wait_until(
        [&] { return lines_with(log_text(), "Database error.", "Corruption") > 0; }));
    // Each save would open the store again; more than two of the longest
    // pauses between saves pass without one.
    std::this_thread::sleep_for(10s);
    const auto log = log_text();
    EXPECT_EQ(lines_with(log, "Database error.", "Corruption"), 1U);
    EXPECT_EQ(lines_with(log, k_reopen_refused, "Corruption"), 1U);
    stop_service();
}

TEST_F(FullDisk, AFullFileSystemGivesErrorRepliesUntilSpaceIsFreed) {
    if (::mount("tmpfs", data().c_str(), "tmpfs", 0, "size=4m") != 0) {
        GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
    }
    mounted = data();
    const fs::path filler = data() / "filler";
    run_story(
        [&] {
            // Every free block of the file system goes to one file.
            std::FILE* file = std::fopen(filler.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            const std::string block(4096, 'f');
            while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
            }
            std::fclose(file);
            ASSERT_LT(fs::space(data()).available, 4096U);
        },
        [&] { fs::remove(filler); });
}

}  // namespace
