// The debounced inotify watcher: due times, merging, renames, recursive and
// single-file watches, and several debouncers on the process's one inotify
// instance. A short debounce time keeps these tests quick; the tests of merging
// use the service's own, since the writes merged must fall within it even on a
// busy machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "common/platform/watcher.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keeper_common::platform::Debouncer;
using keeper_common::platform::EventKind;
using keeper_common::platform::RecursiveMode;
using keeper_common::platform::WatchBatch;
using keeper_common::platform::WatchError;
using keeper_common::platform::WatchEvent;
using monitor_test::inotify_instances;
using monitor_test::kernel_watches;
using monitor_test::ScratchDir;
using monitor_test::wait_until;
using monitor_test::write_file;

constexpr auto k_timeout = 150ms;
constexpr auto k_tick = 30ms;
// Long enough for any change made before it to have been delivered.
constexpr auto k_settle = k_timeout + 4 * k_tick + 200ms;
// The service's debounce time, for the tests of changes merged within it.
constexpr auto k_merge_timeout = 2s;
constexpr auto k_merge_settle = k_merge_timeout + 4 * k_tick + 200ms;
// How long a write may take to reach a debouncer before the file is written
// again (see `heard_by_all`).
constexpr auto k_hearing_time = 2s;

// Everything the debouncer delivered, with the time of each delivery.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, WatchEvent>> events;
    std::vector<WatchError> errors;
    std::size_t event_batches = 0;

    std::vector<WatchEvent> all() {
        std::lock_guard lock(mutex);
        std::vector<WatchEvent> out;
        for (const auto& [time, event] : events) out.push_back(event);
        return out;
    }
    bool any(const std::function<bool(const WatchEvent&)>& match) {
        const auto list = all();
        return std::ranges::any_of(list, match);
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
    }
    // The debug form of every event, one a line.
    std::string listed() {
        std::string out;
        for (const auto& event : all()) out += event.debug() + "\n";
        return out;
    }
    bool mentions(const fs::path& path) {
        return any(
            [&](const WatchEvent& e) { return std::ranges::find(e.paths, path) != e.paths.end(); });
    }
};

// A debouncer with the debounce time `timeout` that records what it delivers
// in `received`.
std::unique_ptr<Debouncer> recording_debouncer(const std::shared_ptr<Received>& received,
                                               std::chrono::milliseconds timeout = k_timeout) {
    auto created = Debouncer::create(timeout, k_tick, [r = received](WatchBatch batch) {
        std::lock_guard lock(r->mutex);
        const auto now = std::chrono::steady_clock::now();
        if (auto* events = std::get_if<0>(&batch)) {
            ++r->event_batches;
            for (auto& e : *events) r->events.emplace_back(now, std::move(e));
        } else {
            for (auto& e : std::get<1>(batch)) r->errors.push_back(std::move(e));
        }
    });
    EXPECT_TRUE(created.has_value()) << created.error().debug();
    return created ? std::move(*created) : nullptr;
}

bool wait_for(Received& received, const WatchEvent& expected) {
    return wait_until(
        [&] { return received.any([&](const WatchEvent& e) { return e == expected; }); });
}

// Waits until the kernel holds `count` watches for this process: the folders
// below a recursive root are joined after `watch` returns.
bool wait_for_watches(std::size_t count) {
    return wait_until([&] { return kernel_watches() == count; });
}

// Writes `file` until one write has reached every one of `receivers`, writing
// it again when one has not heard of it in `k_hearing_time`. A debouncer hears
// of changes in a folder below a recursive root once its join has reached that
// folder; with the folder's watch shared, the kernel's count of watches does
// not tell when each debouncer's join has. A write has reached a debouncer
// once it has delivered the file's closing (an access), the last change a
// write makes: changes of one path wait separately by kind, and none is due
// later than the closing. Then none of them holds a change of `file` still to
// deliver.
bool heard_by_all(const fs::path& file, std::initializer_list<Received*> receivers) {
    const auto closings = [&](Received* r) {
        return std::ranges::count(r->all(), WatchEvent{EventKind::Access, {file}});
    };
    return wait_until([&] {
        std::vector<std::ptrdiff_t> before;
        for (Received* r : receivers) before.push_back(closings(r));
        write_file(file, "changed");
        return wait_until(
            [&] {
                std::size_t i = 0;
                return std::ranges::all_of(receivers,
                                           [&](Received* r) { return closings(r) > before[i++]; });
            },
            k_hearing_time);
    });
}

class DebouncerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        debouncer_ = recording_debouncer(received_);
        ASSERT_NE(debouncer_, nullptr);
    }

    bool wait_for(const WatchEvent& expected) { return ::wait_for(*received_, expected); }

    void watch(const fs::path& path, RecursiveMode mode = RecursiveMode::Recursive) {
        auto done = debouncer_->watch(path, mode);
        ASSERT_TRUE(done.has_value()) << done.error().debug();
    }

    ScratchDir dir_;
    const fs::path root_ = dir_.path();
    std::shared_ptr<Received> received_ = std::make_shared<Received>();
    std::unique_ptr<Debouncer> debouncer_;
};

TEST_F(DebouncerTest, DeliversAChangeOnceItIsDueAndMergesWritesIntoTheCreation) {
    debouncer_ = recording_debouncer(received_, k_merge_timeout);
    ASSERT_NE(debouncer_, nullptr);
    watch(root_);
    const auto written = std::chrono::steady_clock::now();
    write_file(root_ / "f", "one");
    write_file(root_ / "f", "two", true);
    ASSERT_TRUE(wait_for({EventKind::Create, {root_ / "f"}}));
    {
        std::lock_guard lock(received_->mutex);
        EXPECT_GE(received_->events.front().first - written, k_merge_timeout);
    }
    std::this_thread::sleep_for(k_merge_settle);
    EXPECT_FALSE(received_->any([](const WatchEvent& e) { return e.kind == EventKind::Modify; }));
    EXPECT_TRUE(received_->errors.empty());
}

TEST_F(DebouncerTest, LaterWritesAreModifications) {
    debouncer_ = recording_debouncer(received_, k_merge_timeout);
    ASSERT_NE(debouncer_, nullptr);
    write_file(root_ / "f", "old");
    watch(root_);
    write_file(root_ / "f", "new");
    write_file(root_ / "f", "newer", true);
    ASSERT_TRUE(wait_for({EventKind::Modify, {root_ / "f"}}));
    std::this_thread::sleep_for(k_merge_settle);
    // Writes of one path while a change of it waits collapse into that change.
    const auto events = received_->all();
    EXPECT_EQ(std::ranges::count(events, WatchEvent{EventKind::Modify, {root_ / "f"}}), 1);
}

TEST_F(DebouncerTest, RemovalIsReported) {
    write_file(root_ / "f", "x");
    watch(root_);
    fs::remove(root_ / "f");
    EXPECT_TRUE(wait_for({EventKind::Remove, {root_ / "f"}}));
}

TEST_F(DebouncerTest, RenameHalvesAreJoined) {
    write_file(root_ / "a", "x");
    watch(root_);
    fs::rename(root_ / "a", root_ / "b");
    ASSERT_TRUE(wait_for({EventKind::Modify, {root_ / "a", root_ / "b"}}));
    std::this_thread::sleep_for(k_settle);
    EXPECT_EQ(received_->all().size(), 1u);
}

TEST_F(DebouncerTest, MovesOutAndInAreRemovalsAndCreations) {
    fs::create_directories(root_ / "watched");
    fs::create_directories(root_ / "outside");
    write_file(root_ / "watched" / "x", "x");
    write_file(root_ / "outside" / "y", "y");
    watch(root_ / "watched");
    fs::rename(root_ / "watched" / "x", root_ / "outside" / "x");
    fs::rename(root_ / "outside" / "y", root_ / "watched" / "y");
    EXPECT_TRUE(wait_for({EventKind::Remove, {root_ / "watched" / "x"}}));
    EXPECT_TRUE(wait_for({EventKind::Create, {root_ / "watched" / "y"}}));
}

TEST_F(DebouncerTest, NewFoldersAreJoinedWithEverythingBelowThem) {
    watch(root_);
    fs::create_directories(root_ / "n1" / "n2");
    ASSERT_TRUE(wait_for({EventKind::Create, {root_ / "n1"}}));
    // "n2" is watched once the join has listed "n1".
    ASSERT_TRUE(wait_for_watches(3));
    write_file(root_ / "n1" / "n2" / "f", "x");
    EXPECT_TRUE(wait_for({EventKind::Create, {root_ / "n1" / "n2" / "f"}}));
}

TEST_F(DebouncerTest, AFolderMovedInIsWatched) {
    fs::create_directories(root_ / "watched");
    fs::create_directories(root_ / "elsewhere" / "d" / "e");
    watch(root_ / "watched");
    fs::rename(root_ / "elsewhere" / "d", root_ / "watched" / "d");
    ASSERT_TRUE(wait_for({EventKind::Create, {root_ / "watched" / "d"}}));
    // "e" is watched once the join has listed "d".
    ASSERT_TRUE(wait_for_watches(3));
    write_file(root_ / "watched" / "d" / "e" / "f", "x");
    EXPECT_TRUE(wait_for({EventKind::Create, {root_ / "watched" / "d" / "e" / "f"}}));
}

TEST_F(DebouncerTest, AFolderMovedOutIsNoLongerWatched) {
    fs::create_directories(root_ / "watched" / "d");
    fs::create_directories(root_ / "elsewhere");
    watch(root_ / "watched");
    ASSERT_TRUE(wait_for_watches(2));
    fs::rename(root_ / "watched" / "d", root_ / "elsewhere" / "d");
    ASSERT_TRUE(wait_for({EventKind::Remove, {root_ / "watched" / "d"}}));
    EXPECT_TRUE(wait_for_watches(1));
    write_file(root_ / "elsewhere" / "d" / "f", "x");
    std::this_thread::sleep_for(k_settle);
    EXPECT_FALSE(received_->mentions(root_ / "watched" / "d" / "f"));
    EXPECT_FALSE(received_->mentions(root_ / "elsewhere" / "d" / "f"));
}

TEST_F(DebouncerTest, ARenamedFolderReportsItsNewPath) {
    fs::create_directories(root_ / "d" / "e");
    watch(root_);
    ASSERT_TRUE(wait_for_watches(3));
    fs::rename(root_ / "d", root_ / "r");
    ASSERT_TRUE(wait_for({EventKind::Modify, {root_ / "d", root_ / "r"}}));
    write_file(root_ / "r" / "e" / "f", "x");
    EXPECT_TRUE(wait_for({EventKind::Create, {root_ / "r" / "e" / "f"}}));
    EXPECT_FALSE(received_->mentions(root_ / "d" / "e" / "f"));
}

TEST_F(DebouncerTest, ASingleFileIsPickedOutOfItsFolder) {
    write_file(root_ / "f", "x");
    write_file(root_ / "g", "x");
    watch(root_ / "f", RecursiveMode::NonRecursive);
    write_file(root_ / "g", "changed");
    write_file(root_ / "f", "changed");
    ASSERT_TRUE(wait_for({EventKind::Modify, {root_ / "f"}}));
    // A file replaced by a rename, as editors save, stays watched.
    write_file(root_ / "f.tmp", "replacement");
    fs::rename(root_ / "f.tmp", root_ / "f");
    EXPECT_TRUE(wait_for({EventKind::Create, {root_ / "f"}}));
    std::this_thread::sleep_for(k_settle);
    EXPECT_FALSE(received_->mentions(root_ / "g"));
    EXPECT_FALSE(received_->mentions(root_ / "f.tmp"));
}

TEST_F(DebouncerTest, AFileWatchedTwiceOverIsReportedInBothForms) {
    fs::create_directories(root_ / "assets");
    write_file(root_ / "assets" / "f", "x");
    fs::create_symlink(root_ / "assets", root_ / "link");
    watch(root_ / "assets");
    watch(root_ / "link" / "f", RecursiveMode::NonRecursive);
    write_file(root_ / "assets" / "f", "changed");
    EXPECT_TRUE(wait_for({EventKind::Modify, {root_ / "assets" / "f"}}));
    EXPECT_TRUE(wait_for({EventKind::Modify, {root_ / "link" / "f"}}));
}

TEST_F(DebouncerTest, UnwatchStopsReporting) {
    write_file(root_ / "f", "x");
    fs::create_directories(root_ / "tree" / "sub");
    watch(root_ / "f", RecursiveMode::NonRecursive);
    watch(root_ / "tree");
    ASSERT_TRUE(debouncer_->unwatch(root_ / "f").has_value());
    ASSERT_TRUE(debouncer_->unwatch(root_ / "tree").has_value());
    write_file(root_ / "f", "changed");
    write_file(root_ / "tree" / "sub" / "g", "new");
    std::this_thread::sleep_for(k_settle);
    EXPECT_TRUE(received_->all().empty());

    auto again = debouncer_->unwatch(root_ / "f");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, WatchError::Kind::WatchNotFound);
    EXPECT_EQ(again.error().display(),
              "No watch was found. about [\"" + (root_ / "f").string() + "\"]");
}

TEST_F(DebouncerTest, AMissingRootCannotBeWatched) {
    auto watched = debouncer_->watch(root_ / "missing", RecursiveMode::Recursive);
    ASSERT_FALSE(watched.has_value());
    EXPECT_EQ(watched.error().kind, WatchError::Kind::PathNotFound);
    EXPECT_EQ(watched.error().display(),
              "No path was found. about [\"" + (root_ / "missing").string() + "\"]");
    EXPECT_EQ(watched.error().debug(), "WatchError { kind: PathNotFound, paths: [\"" +
                                           (root_ / "missing").string() + "\"] }");
    EXPECT_EQ(kernel_watches(), 0u);
}

// A single file watched while it, or its folder, is missing, or whose folder
// goes away later: once the file is there again its creation is reported, and
// a folder moved away takes no watch of the file with it.
TEST_F(DebouncerTest, ASingleFileIsFollowedWhereverItsFolderComesAndGoes) {
    // Writes `path`, making its folders first.
    const auto put = [](const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        write_file(path, text);
    };
    struct Case {
        const char* name;
        fs::path file;  // below the case's own folder
        std::function<void(const fs::path& base)> before;
        std::function<void(const fs::path& base)> after;
    };
    const Case cases[] = {
        {"written after the watch", "d/f",
         [](const fs::path& base) { fs::create_directories(base / "d"); },
         [&](const fs::path& base) { put(base / "d" / "f", "new"); }},
        {"its folders made after the watch", "d/e/f", [](const fs::path&) {},
         [&](const fs::path& base) { put(base / "d" / "e" / "f", "new"); }},
        {"a file where its folder should be", "d/f",
         [&](const fs::path& base) { put(base / "d", "not a folder"); },
         [&](const fs::path& base) {
             fs::remove(base / "d");
             put(base / "d" / "f", "new");
         }},
        {"its folder removed and made again", "d/f",
         [&](const fs::path& base) { put(base / "d" / "f", "old"); },
         [&](const fs::path& base) {
             fs::remove_all(base / "d");
             ASSERT_TRUE(wait_for({EventKind::Remove, {base / "d" / "f"}}));
             put(base / "d" / "f", "new");
         }},
        {"its folder renamed away and back", "d/f",
         [&](const fs::path& base) { put(base / "d" / "f", "old"); },
         [&](const fs::path& base) {
             fs::rename(base / "d", base / "away");
             put(base / "away" / "f", "changed away");
             std::this_thread::sleep_for(k_settle);
             fs::rename(base / "away", base / "d");
         }},
        {"its folder swapped for another", "d/f",
         [&](const fs::path& base) { put(base / "d" / "f", "old"); },
         [&](const fs::path& base) {
             put(base / "new" / "f", "new");
             fs::rename(base / "d", base / "old");
             fs::rename(base / "new", base / "d");
             put(base / "old" / "f", "changed in the old folder");
         }},
    };
    std::vector<fs::path> files;
    for (const auto& c : cases) {
        const fs::path base = root_ / c.name;
        fs::create_directories(base);
        c.before(base);
        files.push_back(base / c.file);
        watch(files.back(), RecursiveMode::NonRecursive);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        cases[i].after(root_ / cases[i].name);
        EXPECT_TRUE(wait_for({EventKind::Create, {files[i]}})) << received_->listed();
    }
    std::this_thread::sleep_for(k_settle);
    // Only the files themselves are reported, and none as changed in a folder
    // that has left its path.
    for (const auto& event : received_->all()) {
        EXPECT_EQ(event.paths.size(), 1u) << event.debug();
        EXPECT_NE(std::ranges::find(files, event.paths.front()), files.end()) << event.debug();
        EXPECT_NE(event.kind, EventKind::Modify) << event.debug();
    }
    EXPECT_TRUE(received_->errors.empty());

    for (const auto& file : files) ASSERT_TRUE(debouncer_->unwatch(file).has_value());
    EXPECT_EQ(kernel_watches(), 0u);
}

TEST_F(DebouncerTest, EveryDebouncerOfTheProcessSharesOneInotifyInstance) {
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    auto other_received = std::make_shared<Received>();
    auto other = recording_debouncer(other_received);
    ASSERT_NE(other, nullptr);
    auto idle = recording_debouncer(std::make_shared<Received>());
    watch(root_ / "a");
    ASSERT_TRUE(other->watch(root_ / "b", RecursiveMode::Recursive).has_value());
    EXPECT_EQ(inotify_instances().size(), 1u);

    // Each hears only of its own folders.
    write_file(root_ / "a" / "f", "x");
    write_file(root_ / "b" / "g", "x");
    ASSERT_TRUE(wait_for({EventKind::Create, {root_ / "a" / "f"}}));
    ASSERT_TRUE(::wait_for(*other_received, {EventKind::Create, {root_ / "b" / "g"}}));
    std::this_thread::sleep_for(k_settle);
    EXPECT_FALSE(received_->mentions(root_ / "b" / "g"));
    EXPECT_FALSE(other_received->mentions(root_ / "a" / "f"));

    // The instance closes with the last debouncer.
    debouncer_.reset();
    other.reset();
    EXPECT_EQ(inotify_instances().size(), 1u);
    idle.reset();
    EXPECT_TRUE(inotify_instances().empty());
}

// Two debouncers watching one folder share its kernel watch: the first lets go
// of it and the second goes on hearing of changes; the watch goes with the
// second.
TEST_F(DebouncerTest, AFolderWatchedByTwoDebouncersStaysWatchedUntilBothLetGo) {
    enum class LetGo { Unwatch, Destroy };
    struct Interest {
        fs::path relative;
        RecursiveMode mode;
    };
    struct Case {
        const char* name;
        Interest first;
        Interest second;
        LetGo let_go;
        std::size_t watches_of_second;  // kernel watches left once the first let go
    };
    const Case cases[] = {
        {"both recursive",
         {".", RecursiveMode::Recursive},
         {".", RecursiveMode::Recursive},
         LetGo::Destroy,
         2},
        {"recursive and single file",
         {".", RecursiveMode::Recursive},
         {"sub/f", RecursiveMode::NonRecursive},
         LetGo::Unwatch,
         1},
        {"direct entries and recursive",
         {"sub", RecursiveMode::NonRecursive},
         {".", RecursiveMode::Recursive},
         LetGo::Unwatch,
         2},
    };
    const fs::path changed = root_ / "sub" / "f";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(root_ / "sub");
        write_file(changed, "x");
        auto first_received = std::make_shared<Received>();
        auto second_received = std::make_shared<Received>();
        auto first = recording_debouncer(first_received);
        auto second = recording_debouncer(second_received);
        ASSERT_TRUE(first && second);
        const fs::path first_path = (root_ / c.first.relative).lexically_normal();
        const fs::path second_path = (root_ / c.second.relative).lexically_normal();
        ASSERT_TRUE(first->watch(first_path, c.first.mode).has_value());
        ASSERT_TRUE(second->watch(second_path, c.second.mode).has_value());
        ASSERT_TRUE(heard_by_all(changed, {first_received.get(), second_received.get()}));
        EXPECT_EQ(kernel_watches(), 2u);

        if (c.let_go == LetGo::Unwatch) {
            ASSERT_TRUE(first->unwatch(first_path).has_value());
        } else {
            first.reset();
        }
        EXPECT_EQ(kernel_watches(), c.watches_of_second);
        // Nothing was waiting to be delivered (see `heard_by_all`).
        first_received->clear();
        second_received->clear();
        write_file(changed, "changed again");
        EXPECT_TRUE(::wait_for(*second_received, {EventKind::Modify, {changed}}));
        std::this_thread::sleep_for(k_settle);
        EXPECT_TRUE(first_received->all().empty()) << first_received->listed();

        second.reset();
        EXPECT_EQ(kernel_watches(), 0u);
        first.reset();
        fs::remove_all(root_ / "sub");
    }
}

TEST_F(DebouncerTest, RenamesAndNewFoldersReachEveryDebouncerOfAFolder) {
    write_file(root_ / "a", "x");
    auto other_received = std::make_shared<Received>();
    auto other = recording_debouncer(other_received);
    ASSERT_NE(other, nullptr);
    watch(root_);
    ASSERT_TRUE(other->watch(root_, RecursiveMode::Recursive).has_value());

    fs::rename(root_ / "a", root_ / "b");
    const WatchEvent renamed{EventKind::Modify, {root_ / "a", root_ / "b"}};
    EXPECT_TRUE(wait_for(renamed));
    EXPECT_TRUE(::wait_for(*other_received, renamed));

    // A new folder is joined for both, and so is one made again after its
    // removal dropped the shared watch.
    for (const char* round : {"made", "made again"}) {
        SCOPED_TRACE(round);
        fs::create_directories(root_ / "n1" / "n2");
        const fs::path inside = root_ / "n1" / "n2" / round;
        EXPECT_TRUE(heard_by_all(inside, {received_.get(), other_received.get()}));
        EXPECT_EQ(kernel_watches(), 3u);
        fs::remove_all(root_ / "n1");
        ASSERT_TRUE(wait_for_watches(1));
    }
}

TEST_F(DebouncerTest, TheFoldersBelowARootAreJoinedAfterWatchReturns) {
    // 6 + 36 + 216 folders below the root.
    std::vector<fs::path> deepest;
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
            for (int k = 0; k < 6; ++k) {
                deepest.push_back(root_ / std::to_string(i) / std::to_string(j) /
                                  std::to_string(k));
                fs::create_directories(deepest.back());
            }
        }
    }
    constexpr std::size_t k_folders = 1 + 6 + 36 + 216;
    watch(root_);
    ASSERT_TRUE(wait_for_watches(k_folders));
    write_file(deepest.back() / "f", "x");
    EXPECT_TRUE(wait_for({EventKind::Create, {deepest.back() / "f"}}));
    ASSERT_TRUE(debouncer_->unwatch(root_).has_value());
    EXPECT_EQ(kernel_watches(), 0u);

    // Unwatched while its folders are being joined: the join ends there.
    received_->clear();
    watch(root_);
    ASSERT_TRUE(debouncer_->unwatch(root_).has_value());
    EXPECT_EQ(kernel_watches(), 0u);
    write_file(deepest.front() / "g", "x");
    std::this_thread::sleep_for(k_settle);
    EXPECT_EQ(kernel_watches(), 0u);
    EXPECT_FALSE(received_->mentions(deepest.front() / "g"));
}

}  // namespace
