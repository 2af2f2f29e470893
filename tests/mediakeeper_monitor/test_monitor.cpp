// The monitor actor on a real folder: the changed paths it sends to its
// workspace, its watch commands and its log lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "common/actor/actor.hpp"
#include "mediakeeper/monitor/actor.hpp"
#include "mediakeeper/monitor/watcher.hpp"
#include "support.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace fs = std::filesystem;
namespace actor = keeper_common::actor;
using namespace std::chrono_literals;
using keeper_common::platform::EventKind;
using keeper_common::platform::WatchBatch;
using keeper_common::platform::WatchError;
using keeper_common::platform::WatchEvent;
using mediakeeper::monitor::FileWatcher;
using mediakeeper::monitor::handle_watcher_events;
using mediakeeper::monitor::Monitor;
using mediakeeper::monitor::MonitorAddress;
using mediakeeper::monitor::MonitorMailbox;
using mediakeeper::monitor::MonitorMessage;
using mediakeeper::monitor::PathChanged;
using mediakeeper::monitor::Unwatch;
using mediakeeper::monitor::Watch;
using mediakeeper::monitor::WatchCommand;
using monitor_test::count_of;
using monitor_test::kernel_watches;
using monitor_test::LogSince;
using monitor_test::ScratchDir;
using monitor_test::wait_until;
using monitor_test::write_file;

// Time for every change made before it to have gone through the 2 s debounce
// and the next look.
constexpr auto k_settle = 2800ms;

// Wraps events in alternative 0 of `WatchBatch`; alternative 1 carries errors, as
// `WatcherErrorsAreOnlyLogged` builds by hand.
WatchBatch events(std::vector<WatchEvent> list) {
    return WatchBatch(std::in_place_index<0>, std::move(list));
}

// A stand-in for the workspace: its mailbox of `PathChanged` and what arrived.
class MonitorTest : public ::testing::Test {
  protected:
    // Both folders must exist before `start`, since a missing root fails `Monitor::start` (see
    // `AMissingFolderFailsTheStart`). The receiving coroutine only runs while a test drives `io_`,
    // so `changed_` grows only inside `run_for` and `run_until`.
    void SetUp() override {
        fs::create_directories(assets_);
        fs::create_directories(outside_);
        asio::co_spawn(
            io_,
            [this, mailbox = workspace_.mailbox()]() -> asio::awaitable<void> {
                // The loop ends when `receive` gives an empty result; `TearDown` closes this
                // mailbox and then runs the loop so the coroutine can finish.
                while (auto message = co_await mailbox->receive())
                    changed_.push_back(message->path);
            },
            asio::detached);
    }

    // `monitor_` is empty when a test never called `start` or reset it, as
    // `TwoMonitorsOfOneFolderShareItsWatch` does. The 200 ms run lets the receiving coroutine,
    // which holds `this` and writes `changed_`, finish before the members are destroyed.
    void TearDown() override {
        if (monitor_) monitor_.mailbox()->close();
        workspace_.mailbox()->close();
        run_for(200ms);
    }

    void start() {
        auto started =
            Monitor::start(io_.get_executor(), assets_, workspace_.recipient<PathChanged>());
        // A failed ASSERT here returns from `start` only, leaving `monitor_` empty.
        ASSERT_TRUE(started.has_value()) << started.error().debug();
        monitor_ = *started;
    }

    void run_for(std::chrono::milliseconds duration) { testutil::run_for(io_, duration); }

    bool run_until(const std::function<bool()>& done) { return testutil::run_until(io_, done); }

    // Exact path comparison over everything received so far, in arrival order.
    bool received(const fs::path& path) const {
        return std::ranges::find(changed_, path) != changed_.end();
    }

    // Runs the loop until every line of `lines` is in the log after `since`.
    bool log_shows(const LogSince& since, const std::vector<std::string>& lines) {
        // The log is read again on every poll. Each expected line ends in "\n", so it only matches
        // once it has been written out in full.
        return run_until([&] {
            const auto text = since.lines();
            return std::ranges::all_of(
                lines, [&](const std::string& l) { return text.find(l) != std::string::npos; });
        });
    }

    // Declared first so it is destroyed last, after every member that holds its executor.
    asio::io_context io_;
    ScratchDir dir_;
    // Three levels below the scratch folder; `dir_` is declared above so it exists when this is
    // built.
    const fs::path assets_ = dir_.path() / "Show" / "Media" / "Assets";
    // A sibling of the show, outside the recursive watch, for the single-path `Watch` commands.
    const fs::path outside_ = dir_.path() / "Elsewhere";
    // The mailbox the coroutine started in `SetUp` drains.
    actor::Address<PathChanged> workspace_ = actor::make_address<PathChanged>(io_.get_executor());
    MonitorAddress monitor_;
    std::vector<fs::path> changed_;
};

// Both writes fall within one debounce, so the monitor gets one batch holding the path once;
// `k_settle` then shows no second send follows.
TEST_F(MonitorTest, AFileCreatedAndModifiedInOneBatchIsSentOnce) {
    start();
    write_file(assets_ / "a.mov", "one");
    write_file(assets_ / "a.mov", "two", true);
    ASSERT_TRUE(run_until([&] { return !changed_.empty(); }));
    run_for(k_settle);
    EXPECT_EQ(changed_, std::vector<fs::path>{assets_ / "a.mov"});
}

// The root sends a file only after the new folder it sits in has been joined; this waits for "sub"
// to hold its own watch.
TEST_F(MonitorTest, ARenameSendsTheOldAndTheNewPath) {
    fs::create_directories(assets_ / "sub");
    write_file(assets_ / "sub" / "a.mov", "x");
    start();
    // "sub" is joined right after the start.
    ASSERT_TRUE(wait_until([] { return kernel_watches() == 2; }));
    fs::rename(assets_ / "sub" / "a.mov", assets_ / "sub" / "b.mov");
    // A rename arrives as one Modify event with both paths; their order is not fixed, hence the
    // sort.
    ASSERT_TRUE(run_until([&] { return changed_.size() >= 2; }));
    run_for(k_settle);
    auto sorted = changed_;
    std::ranges::sort(sorted);
    EXPECT_EQ(sorted,
              (std::vector<fs::path>{assets_ / "sub" / "a.mov", assets_ / "sub" / "b.mov"}));
}

// The mark is taken before `start` so the summary line of the removals cannot be missed.
TEST_F(MonitorTest, RemovalsGiveAnEmptySetAndNoPathChanged) {
    write_file(assets_ / "a.mov", "x");
    write_file(assets_ / "b.mov", "x");
    const LogSince since;
    start();
    fs::remove(assets_ / "a.mov");
    fs::remove(assets_ / "b.mov");
    ASSERT_TRUE(log_shows(since, {"DEBUG mediakeeper::monitor::actor: Summarized event paths from "
                                  "watcher. summarized_paths={}\n"}));
    // Gives any `PathChanged` sent after the summary time to arrive before checking that none did.
    run_for(100ms);
    EXPECT_TRUE(changed_.empty());
}

TEST_F(MonitorTest, AChangedFolderIsSentLikeAFile) {
    start();
    fs::create_directories(assets_ / "new folder");
    ASSERT_TRUE(run_until([&] { return received(assets_ / "new folder"); }));
}

// The start is logged before the watch fails, so the log line is expected even though no actor
// runs.
TEST_F(MonitorTest, AMissingFolderFailsTheStart) {
    const LogSince since;
    const auto missing = dir_.path() / "Show" / "Media" / "Nothing";
    auto started = Monitor::start(io_.get_executor(), missing, workspace_.recipient<PathChanged>());
    ASSERT_FALSE(started.has_value());
    const std::string quoted = "[\"" + missing.string() + "\"]";
    EXPECT_EQ(started.error().display(), "Notify error: No path was found. about " + quoted);
    EXPECT_EQ(started.error().debug(),
              "Notify(WatchError { kind: PathNotFound, paths: " + quoted + " })");
    EXPECT_TRUE(log_shows(
        since, {"DEBUG mediakeeper::monitor::actor: Starting monitor actor for FileWatcher at "
                "path. path=" +
                missing.string() + "\n"}));
}

// `f` is already watched when the second command arrives, so only `f` logs the duplicate and `g`
// in the same command is still added. `h` lies outside `assets_` and is never named, so it must
// stay unheard.
TEST_F(MonitorTest, WatchingAFileTwiceLogsAndTheOtherPathsAreStillWatched) {
    const auto f = outside_ / "f.mov";
    const auto g = outside_ / "g.mov";
    const auto h = outside_ / "h.mov";
    for (const auto& p : {f, g, h}) write_file(p, "x");
    start();
    const LogSince since;
    monitor_.tell(WatchCommand{Watch{{f}}});
    monitor_.tell(WatchCommand{Watch{{f, g}}});
    const std::string already =
        "ERROR mediakeeper::monitor::watcher: Reference already exists path=" + f.string();
    ASSERT_TRUE(log_shows(since, {already + "\n"}));
    EXPECT_EQ(count_of(since.lines(), "Reference already exists"), 1u);

    for (const auto& p : {f, g, h}) write_file(p, "changed");
    ASSERT_TRUE(run_until([&] { return received(f) && received(g); }));
    // Time for a change of `h`, had it been watched, to come through.
    run_for(600ms);
    EXPECT_FALSE(received(h));
}

// A file outside that does not exist yet is watched all the same: once it is
// written, its path goes to the workspace.
TEST_F(MonitorTest, AMissingFileIsSentOnceItIsWritten) {
    // Neither path exists yet, and `deeper` lacks its folder too.
    const auto later = outside_ / "later.mov";
    const auto deeper = outside_ / "not yet" / "deeper.mov";
    start();
    const LogSince since;
    monitor_.tell(WatchCommand{Watch{{later, deeper}}});
    // The duplicate log shows a missing path still counts as watched after the first command.
    monitor_.tell(WatchCommand{Watch{{later}}});
    ASSERT_TRUE(
        log_shows(since, {"ERROR mediakeeper::monitor::watcher: Reference already exists path=" +
                          later.string() + "\n"}));
    write_file(later, "x");
    fs::create_directories(deeper.parent_path());
    write_file(deeper, "x");
    ASSERT_TRUE(run_until([&] { return received(later) && received(deeper); }));
    EXPECT_EQ(count_of(since.lines(), "Error watching path"), 0u);
}

// A path whose watch failed is tried again by the next command that names it;
// one that is watched is not.
TEST_F(MonitorTest, WatchAndUnwatchOfPathsThatCannotBeWatched) {
    // A link to itself: the path cannot be looked up until the link is replaced.
    const auto loop = outside_ / "loop";
    // The link points at itself, so any lookup through it fails with ELOOP.
    fs::create_symlink(loop, loop);
    const auto blocked = loop / "blocked.mov";
    const auto never = outside_ / "never.mov";
    start();
    const auto p = blocked.string();
    const auto quoted = "[\"" + p + "\"]";
    const std::string failed =
        "ERROR mediakeeper::monitor::watcher: Error watching path err=Too many levels of "
        "symbolic links (os error 40) about " +
        quoted + " path=" + p + "\n";
    const std::string already =
        "ERROR mediakeeper::monitor::watcher: Reference already exists path=" + p + "\n";
    const LogSince since;
    monitor_.tell(WatchCommand{Watch{{blocked}}});
    monitor_.tell(WatchCommand{Watch{{blocked}}});
    // Both commands fail and neither logs a duplicate: a failed path is not kept as watched, so
    // the next command tries it again.
    ASSERT_TRUE(run_until([&] { return count_of(since.lines(), failed) == 2; }));
    EXPECT_EQ(count_of(since.lines(), already), 0u);

    // Written while it could not be watched: the retry that watches it sends
    // it at once, and later changes come through the watch.
    fs::remove(loop);
    // The link becomes a real folder and the file exists before the retry, so the first retry
    // succeeds and the second sees a duplicate.
    fs::create_directories(loop);
    write_file(blocked, "x");
    const LogSince retried;
    monitor_.tell(WatchCommand{Watch{{blocked}}});
    monitor_.tell(WatchCommand{Watch{{blocked}}});
    ASSERT_TRUE(log_shows(retried, {already}));
    EXPECT_EQ(count_of(retried.lines(), "Error watching path"), 0u);
    ASSERT_TRUE(run_until([&] { return received(blocked); }));
    // Exactly one path so far: the retry sent the file once, with nothing doubled by the second
    // command.
    EXPECT_EQ(changed_, std::vector<fs::path>{blocked});
    write_file(blocked, "changed");
    ASSERT_TRUE(run_until([&] { return changed_.size() == 2; }));
    EXPECT_EQ(changed_.back(), blocked);

    const LogSince unwatched;
    // The first `Unwatch` removes `blocked`; the second finds it gone, and `never` was never
    // watched, so both log "Reference not found" at DEBUG with no error.
    monitor_.tell(WatchCommand{Unwatch{{blocked}}});
    monitor_.tell(WatchCommand{Unwatch{{blocked, never}}});
    ASSERT_TRUE(log_shows(
        unwatched, {"DEBUG mediakeeper::monitor::watcher: Reference not found path=" + p + "\n",
                    "DEBUG mediakeeper::monitor::watcher: Reference not found path=" +
                        never.string() + "\n"}));
    EXPECT_EQ(count_of(unwatched.lines(), "Error unwatching path"), 0u);

    // A path whose watch failed leaves the watched set on `Unwatch`, though
    // the watcher never watched it.
    const auto stuck = outside_ / "stuck";
    // A second self-link, so this watch fails as `blocked` did.
    fs::create_symlink(stuck, stuck);
    const auto s = (stuck / "s.mov").string();
    const LogSince stuck_since;
    monitor_.tell(WatchCommand{Watch{{stuck / "s.mov"}}});
    // This unwatch logs the watcher's "No watch was found" error yet still drops the path; the
    // next one therefore finds no reference.
    monitor_.tell(WatchCommand{Unwatch{{stuck / "s.mov"}}});
    monitor_.tell(WatchCommand{Unwatch{{stuck / "s.mov"}}});
    ASSERT_TRUE(log_shows(
        stuck_since,
        {"ERROR mediakeeper::monitor::watcher: Error unwatching path err=No watch was found. "
         "about [\"" +
             s + "\"] path=" + s + "\n",
         "DEBUG mediakeeper::monitor::watcher: Reference not found path=" + s + "\n"}));
}

// `handle_event` is called from another thread while `io_` is idle, so all 20 batches queue in the
// mailbox before any is handled. `join` makes the thread's writes to `expected` visible here.
TEST_F(MonitorTest, TwentyBatchesArrivingWhileTheLoopIsBusyAreHandledInOrder) {
    start();
    std::weak_ptr<MonitorMailbox> weak = monitor_.mailbox();
    std::vector<fs::path> expected;
    // The loop does not run while the batches arrive from another thread.
    std::thread debouncer([&] {
        for (int i = 0; i < 20; ++i) {
            const auto path = assets_ / ("file-" + std::to_string(i));
            expected.push_back(path);
            FileWatcher::handle_event(weak, events({{EventKind::Create, {path}}}));
        }
    });
    debouncer.join();
    ASSERT_TRUE(run_until([&] { return changed_.size() >= 20; }));
    EXPECT_EQ(changed_, expected);
}

// Two ways a batch has nowhere to go: the mailbox's last owner went away, so the weak pointer has
// expired, or the mailbox was closed.
TEST_F(MonitorTest, BatchesForAMonitorThatIsGoneOrClosedAreDropped) {
    const LogSince since;
    {
        std::weak_ptr<MonitorMailbox> gone;
        {
            auto mailbox = actor::make_address<MonitorMessage>(io_.get_executor());
            gone = mailbox.mailbox();
        }
        // The address died with the inner scope, so `gone` is already expired here.
        FileWatcher::handle_event(gone, events({{EventKind::Create, {assets_ / "a"}}}));
    }
    auto closed = actor::make_address<MonitorMessage>(io_.get_executor());
    closed.mailbox()->close();
    FileWatcher::handle_event(closed.mailbox(), events({{EventKind::Create, {assets_ / "a"}}}));
    EXPECT_TRUE(
        log_shows(since, {"ERROR mediakeeper::monitor::watcher: Recipient has been dropped\n",
                          "ERROR mediakeeper::monitor::watcher: Error sending event to recipient. "
                          "err=send failed because receiver is gone\n"}));
}

// The workspace address dies in the inner scope, so `gone` cannot be reached; the batch is dropped
// before any summary is made or logged.
TEST_F(MonitorTest, ABatchForAWorkspaceThatIsGoneIsDropped) {
    const LogSince since;
    actor::WeakRecipient<PathChanged> gone;
    {
        auto workspace = actor::make_address<PathChanged>(io_.get_executor());
        gone = workspace.recipient<PathChanged>();
    }
    handle_watcher_events(gone, events({{EventKind::Create, {assets_ / "a"}}}));
    EXPECT_TRUE(log_shows(
        since, {"ERROR mediakeeper::monitor::actor: Recipient on monitor has been dropped\n"}));
    EXPECT_EQ(count_of(since.lines(), "Summarized event paths"), 0u);
}

// An error batch reaches the log only; nothing is sent to the workspace.
TEST_F(MonitorTest, WatcherErrorsAreOnlyLogged) {
    const LogSince since;
    WatchError error;
    error.kind = WatchError::Kind::Generic;
    error.text = "boom";
    error.paths = {"/x"};
    handle_watcher_events(workspace_.recipient<PathChanged>(),
                          WatchBatch(std::in_place_index<1>, std::vector<WatchError>{error}));
    EXPECT_TRUE(
        log_shows(since, {"ERROR mediakeeper::monitor::actor: Received errors event from watcher. "
                          "err=[WatchError { kind: Generic(\"boom\"), paths: [\"/x\"] }]\n"}));
    EXPECT_TRUE(changed_.empty());
}

TEST_F(MonitorTest, VerbatimPathsReachTheWorkspaceInTheirPlainForm) {
    const LogSince since;
    const fs::path verbatim = R"(\\?\C:\Shows\Sunday\Media\Assets\a.mov)";
    const fs::path plain = R"(C:\Shows\Sunday\Media\Assets\a.mov)";
    const fs::path device = R"(\\?\C:\Shows\Sunday\Media\Assets\con.mov)";
    // Reported once through the folder and once through a single-file watch.
    handle_watcher_events(workspace_.recipient<PathChanged>(),
                          events({{EventKind::Create, {verbatim}},
                                  {EventKind::Modify, {plain}},
                                  {EventKind::Modify, {device}},
                                  {EventKind::Access, {verbatim}}}));
    ASSERT_TRUE(run_until([&] { return changed_.size() >= 3; }));
    EXPECT_EQ(changed_, (std::vector<fs::path>{plain, plain, device}));
    EXPECT_TRUE(log_shows(
        since, {R"(DEBUG mediakeeper::monitor::actor: Summarized event paths from watcher. )"
                R"(summarized_paths={"\\\\?\\C:\\Shows\\Sunday\\Media\\Assets\\a.mov", )"
                R"("C:\\Shows\\Sunday\\Media\\Assets\\a.mov", )"
                R"("\\\\?\\C:\\Shows\\Sunday\\Media\\Assets\\con.mov"})"
                "\n"}));
}

// Two shows whose assets are one folder (the second links to the first): both
// monitors share its watch, both forward a change, and one that stops leaves
// the other watching.
TEST_F(MonitorTest, TwoMonitorsOfOneFolderShareItsWatch) {
    // `linked` is a symlink to `assets_`, so both roots name one folder and the kernel gives it
    // one watch; the linked monitor reports paths in their linked form.
    const auto linked = dir_.path() / "Linked" / "Media" / "Assets";
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(assets_, linked);
    // Shared with the receiving loop, which may outlive this body on a failure.
    auto linked_changed = std::make_shared<std::vector<fs::path>>();
    auto linked_workspace = actor::make_address<PathChanged>(io_.get_executor());
    asio::co_spawn(
        io_,
        [linked_changed, mailbox = linked_workspace.mailbox()]() -> asio::awaitable<void> {
            while (auto message = co_await mailbox->receive())
                linked_changed->push_back(message->path);
        },
        asio::detached);
    start();
    auto linked_monitor =
        Monitor::start(io_.get_executor(), linked, linked_workspace.recipient<PathChanged>());
    ASSERT_TRUE(linked_monitor.has_value()) << linked_monitor.error().debug();
    EXPECT_EQ(kernel_watches(), 1u);
    const auto received_by_linked = [&](const fs::path& path) {
        return std::ranges::find(*linked_changed, path) != linked_changed->end();
    };

    write_file(assets_ / "a.mov", "x");
    ASSERT_TRUE(run_until(
        [&] { return received(assets_ / "a.mov") && received_by_linked(linked / "a.mov"); }));

    // The first monitor stops; its actor and watcher are gone once nothing
    // holds its mailbox.
    std::weak_ptr<MonitorMailbox> stopped = monitor_.mailbox();
    // Closing the mailbox and dropping `monitor_` lets the actor end once nothing else holds the
    // mailbox.
    monitor_.mailbox()->close();
    monitor_ = {};
    ASSERT_TRUE(run_until([&] { return stopped.expired(); }));
    // Still one watch: the linked monitor holds it.
    EXPECT_EQ(kernel_watches(), 1u);
    changed_.clear();
    linked_changed->clear();
    write_file(assets_ / "b.mov", "x");
    ASSERT_TRUE(run_until([&] { return received_by_linked(linked / "b.mov"); }));
    EXPECT_TRUE(changed_.empty());

    // `TearDown` only knows `monitor_`, now empty, and `workspace_`, so the linked pair is closed
    // here and the loop run for their coroutines to end.
    linked_monitor->mailbox()->close();
    linked_workspace.mailbox()->close();
    run_for(200ms);
}

}  // namespace
