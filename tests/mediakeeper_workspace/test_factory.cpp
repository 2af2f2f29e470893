// The workspace factory: construction from the configuration file, loading on
// request, one workspace per canonical folder and the rewritten file.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "common/actor/actor.hpp"
#include "mediakeeper/db/actor.hpp"
#include "mediakeeper/workspace/factory.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace actor = keeper_common::actor;
using namespace mediakeeper::workspace;
using namespace std::chrono_literals;
using workspace_test::await;
using workspace_test::LogSince;
using workspace_test::read_file;
using workspace_test::run_for;
using workspace_test::ScratchDir;
using workspace_test::write_file;

// How many threads this process runs.
std::size_t thread_count() {
    // Counts the entries of /proc/self/task, which holds one entry per thread of the process on
    // Linux; the number can change as soon as it is returned.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The service's last step, as an awaitable with a value.
asio::awaitable<bool> stop_factory(actor::System& system) {
    // Wraps the stop so the test's await helper gets a value to return, and that value comes only
    // once the stop has finished.
    co_await stop_workspace_factory(system);
    co_return true;
}

// A service that ends before its loop first ran: the factory is started and
// stopped in one go, with its construction still queued.
asio::awaitable<bool> start_and_stop_factory(actor::System& system,
                                             WorkspaceFactoryAddress& factory) {
    // The address goes out through the reference so the test can later check that the factory's
    // mailbox was closed.
    factory = start_workspace_factory(system);
    co_await stop_workspace_factory(system);
    co_return true;
}

// Each test gets its own scratch folder with XDG_DATA_HOME pointing into it, so the configuration
// file and the workspace folders stay inside that folder; the io_context runs only when run_for or
// await drives it.
class FactoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Kept so tests can build paths under the data folder and check what was or was not
        // created there.
        roaming_ = scratch_.path() / "roaming";
        ::setenv("XDG_DATA_HOME", roaming_.c_str(), 1);
        // This is the file the factory reads at construction and rewrites; the tests compare its
        // text byte for byte.
        config_file_ = roaming_ / "Quillmarsh/Orvalis" / "media-manager.toml";
    }

    void TearDown() override {
        // Workspaces live until the process ends; here the test ends them.
        if (factory_) factory_.mailbox()->close();
        for (auto& workspace : workspaces_) workspace.mailbox()->close();
        // Gives the actors' loops time to see their closed mailboxes and end before the members
        // are destroyed.
        run_for(io_, 200ms);
    }

    // A show directory with its "Media/Assets" folder.
    fs::path show(const std::string& name) {
        // Media/Assets is made because a workspace start fails with a Watcher error when it is
        // missing, as AFolderThatCannotStartLeavesTheFileAlone shows.
        const fs::path path = scratch_.path() / name;
        fs::create_directories(path / "Media" / "Assets");
        return path;
    }

    // The configuration file with `location` as its one saved location.
    void save_location(const fs::path& location) {
        fs::create_directories(config_file_.parent_path());
        // Writes a double-quoted TOML string, so the file parses with `location` as the single
        // entry of the list.
        write_file(config_file_, "[workspaces]\nlocations = [\"" + location.string() + "\"]\n");
    }

    void start_factory() {
        // Stores the address that the system also holds as its service, as the first test checks.
        factory_ = start_workspace_factory(system_);
        // The construction runs once the loop gets control.
        run_for(io_, 100ms);
    }

    LoadWorkspaceReply load(const fs::path& path) {
        // await runs io_ until the reply arrives; only workspaces that started are recorded, so
        // TearDown closes exactly those.
        auto reply = await(io_, load_workspace(factory_, path));
        if (reply) workspaces_.push_back(*reply);
        return reply;
    }

    ScratchDir scratch_;
    fs::path roaming_;
    fs::path config_file_;
    // io_ is declared before system_ because system_ takes io_ while it is being constructed, and
    // members are built in declaration order.
    asio::io_context io_;
    actor::System system_{io_};
    WorkspaceFactoryAddress factory_;
    // Every workspace a successful load returned, including repeats of the same one, which
    // TearDown closes one by one.
    std::vector<WorkspaceAddress> workspaces_;
};

// A missing file is only warned about at start, and nothing is written then; the first workspace
// that loads creates the file with its one location.
TEST_F(FactoryTest, FirstStartWithoutFileThenTheFirstLoadWritesIt) {
    const LogSince log;
    start_factory();
    EXPECT_EQ(system_.service<WorkspaceFactoryAddress>(), factory_);
    const auto lines = log.lines();
    // The warning holds the configured path and the OS error text, so the test proves the expected
    // file was the one looked for.
    EXPECT_NE(lines.find("WARN mediakeeper::workspace::factory: Workspace factory can't load config. "
                         "Probably it's just the first start cfgio=ConfigIO { path: \"" +
                         config_file_.string() + "\" } error=IO error: No such file or directory (os error 2)"),
              std::string::npos)
        << lines;
    // With no file there are no saved locations, so nothing is loaded at construction.
    EXPECT_EQ(lines.find("Loading workspace."), std::string::npos);
    EXPECT_FALSE(fs::exists(config_file_));

    const fs::path sunday = show("Sunday");
    auto loaded = load(sunday);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    // The file is written as soon as a new workspace starts, with the show's path as the only
    // entry.
    EXPECT_EQ(read_file(config_file_),
              "[workspaces]\nlocations = [\"" + sunday.string() + "\"]\n");
    EXPECT_NE(log.lines().find("Workspace is starting fresh. workspace_path=" + sunday.string()),
              std::string::npos);
}

// Loads are keyed by the canonical folder, so other spellings and a symlink reach the running
// workspace, and reusing it never writes the file.
TEST_F(FactoryTest, TheSameFolderUnderTwoSpellingsIsOneWorkspaceAndNoRewrite) {
    start_factory();
    const fs::path sunday = show("Sunday");
    auto first = load(sunday);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    // The written text is kept so the test can later tell whether the factory wrote the file
    // again.
    const std::string written = read_file(config_file_);
    // Something else changes the file; a reused workspace does not rewrite it.
    write_file(config_file_, written + "# kept\n");

    const LogSince log;
    // The path is sunday/Media/.. with a trailing slash from the empty last part; it resolves to
    // sunday.
    auto second = load(sunday / "Media" / ".." / "");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    // The link is made after the first load, so only canonicalisation at load time can match it to
    // the running workspace.
    fs::create_symlink(sunday, scratch_.path() / "link");
    auto third = load(scratch_.path() / "link");
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(*first, *third);
    // The appended line survives, and a rewrite would have dropped it, as the extra key in
    // SavedLocationsStartAtConstruction shows.
    EXPECT_EQ(read_file(config_file_), written + "# kept\n");
    // One message for each reused load, and it names the canonical path, not the spelling that was
    // asked for.
    EXPECT_EQ(workspace_test::count_of(log.lines(), "Workspace is already running. workspace_path=" +
                                                        sunday.string()),
              2U);
}

// The order of the locations in the file is not fixed, so both orders are accepted, but nothing
// more than the header and the list may appear.
TEST_F(FactoryTest, TheWrittenFileHoldsExactlyTheTwoLines) {
    start_factory();
    const fs::path a = show("A");
    const fs::path b = show("B");
    ASSERT_TRUE(load(a).has_value());
    ASSERT_TRUE(load(b).has_value());
    const std::string text = read_file(config_file_);
    const std::string one = "\"" + a.string() + "\", \"" + b.string() + "\"";
    const std::string other = "\"" + b.string() + "\", \"" + a.string() + "\"";
    EXPECT_TRUE(text == "[workspaces]\nlocations = [" + one + "]\n" ||
                text == "[workspaces]\nlocations = [" + other + "]\n")
        << text;
}

// At construction, the factory tries every saved location; one that fails is logged and does not
// stop the others.
TEST_F(FactoryTest, SavedLocationsStartAtConstruction) {
    const fs::path sunday = show("Sunday");
    const fs::path gone = scratch_.path() / "Gone";
    fs::create_directories(config_file_.parent_path());
    // One entry is a single-quoted TOML literal string and the other a double-quoted one, and an
    // unknown key sits beside them; the file must parse all of it.
    write_file(config_file_, "[workspaces]\nlocations = ['" + gone.string() + "', \"" +
                                 sunday.string() + "\"]\nextra = 1\n");
    const LogSince log;
    start_factory();
    const auto lines = log.lines();
    // The log line names the location in its saved form.
    EXPECT_NE(lines.find("INFO mediakeeper::workspace::factory: Loading workspace. workspace_path=" +
                         sunday.string()),
              std::string::npos)
        << lines;
    // The missing folder fails at canonicalisation, and only that entry is lost.
    EXPECT_NE(lines.find("Workspace factory can't load workspace. workspace_path=" + gone.string() +
                         " err=CanonicalizePath("),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("Workspace started. path=" + sunday.string()), std::string::npos);
    // The file parsed, so the warning about an unreadable config is absent.
    EXPECT_EQ(lines.find("can't load config"), std::string::npos);

    // The saved form is the canonical one: found running, the file untouched.
    auto loaded = load(sunday);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_NE(log.lines().find("Workspace is already running."), std::string::npos);
    // The unknown key is still there, which shows that a load of a running workspace did not write
    // the file again.
    EXPECT_NE(read_file(config_file_).find("extra = 1"), std::string::npos);

    // A new workspace rewrites the file: the failed location and the extra key
    // are gone.
    const fs::path monday = show("Monday");
    ASSERT_TRUE(load(monday).has_value());
    // The rewrite lists only the running workspaces: the failed entry and the unknown key are
    // dropped.
    const std::string text = read_file(config_file_);
    EXPECT_EQ(text.find(gone.string()), std::string::npos) << text;
    EXPECT_EQ(text.find("extra"), std::string::npos) << text;
    EXPECT_NE(text.find(sunday.string()), std::string::npos) << text;
    EXPECT_NE(text.find(monday.string()), std::string::npos) << text;
}

// A workspace started from a saved symlink is keyed by the canonical target, so loads by the real
// path and by the link both reach it.
TEST_F(FactoryTest, ASavedSymlinkIsKeyedByTheShowItLeadsTo) {
    // The show was moved; the saved location is the link left behind.
    const fs::path sunday = show("Sunday");
    const fs::path link = scratch_.path() / "Former";
    // The saved location is the link itself, not the folder it points to.
    fs::create_directory_symlink(sunday, link);
    fs::create_directories(config_file_.parent_path());
    const std::string saved = "[workspaces]\nlocations = [\"" + link.string() + "\"]\n";
    write_file(config_file_, saved);
    const LogSince log;
    start_factory();
    // The log shows the location in its saved form, the link.
    EXPECT_NE(log.lines().find("Loading workspace. workspace_path=" + link.string()),
              std::string::npos)
        << log.lines();

    auto loaded = load(sunday);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    auto through_link = load(link);
    ASSERT_TRUE(through_link.has_value()) << through_link.error().display();
    EXPECT_EQ(*loaded, *through_link);
    // Both loads report the canonical path, which proves the key is the target and not the link.
    EXPECT_EQ(workspace_test::count_of(
                  log.lines(), "Workspace is already running. workspace_path=" + sunday.string()),
              2U);
    // Neither load logged a warning.
    EXPECT_EQ(log.lines().find("WARN"), std::string::npos) << log.lines();
    // Nothing new started, so the file keeps the saved form until a new
    // workspace rewrites it with the canonical one.
    EXPECT_EQ(read_file(config_file_), saved);
    const fs::path monday = show("Monday");
    ASSERT_TRUE(load(monday).has_value());
    const std::string text = read_file(config_file_);
    // The rewritten entry is the canonical path, quoted, and the link's spelling no longer
    // appears.
    EXPECT_NE(text.find("\"" + sunday.string() + "\""), std::string::npos) << text;
    EXPECT_EQ(text.find(link.string()), std::string::npos) << text;
}

// A path with an embedded NUL is refused at canonicalisation instead of being cut at the NUL,
// which would give the existing Sunday folder.
TEST_F(FactoryTest, APathWithAZeroByteNamesNoFolder) {
    start_factory();
    const fs::path sunday = show("Sunday");
    // Built with std::string(1, '\0') so the NUL and the text after it stay in the string.
    const std::string text = sunday.string() + std::string(1, '\0') + "junk";
    auto loaded = load(fs::path(text));
    ASSERT_FALSE(loaded.has_value());
    const auto* refused = std::get_if<WorkspaceError::CanonicalizePath>(&loaded.error().kind);
    ASSERT_NE(refused, nullptr) << loaded.error().display();
    // The error carries the full requested path, NUL and junk included.
    EXPECT_EQ(refused->path.native(), text);
    EXPECT_EQ(refused->error.display(), "Invalid argument (os error 22)");
    // A refused load leaves no trace: no configuration file and no Workspaces folder.
    EXPECT_FALSE(fs::exists(config_file_));
    EXPECT_FALSE(fs::exists(roaming_ / "Quillmarsh/Orvalis" / "Workspaces"));
}

// A file missing the locations field is reported at start but left as it is; it is only replaced
// by the next rewrite.
TEST_F(FactoryTest, ABrokenFileIsWarnedAboutAndKeptUntilTheNextRewrite) {
    fs::create_directories(config_file_.parent_path());
    write_file(config_file_, "[workspaces]\n");
    const LogSince log;
    start_factory();
    // The parse error names the missing field.
    EXPECT_NE(log.lines().find("error=Can't read toml file: missing field `locations`"),
              std::string::npos)
        << log.lines();
    EXPECT_EQ(read_file(config_file_), "[workspaces]\n");
}

// An empty list is valid, unlike a missing field.
TEST_F(FactoryTest, AnEmptyListStartsNothingAndWarnsNothing) {
    fs::create_directories(config_file_.parent_path());
    write_file(config_file_, "[workspaces]\nlocations = []\n");
    const LogSince log;
    start_factory();
    // Neither a parse warning nor a load warning appears.
    EXPECT_EQ(log.lines().find("WARN"), std::string::npos) << log.lines();
}

// Failed loads are not remembered: they do not enter the file, and a later load of the same folder
// starts from scratch.
TEST_F(FactoryTest, AFolderThatCannotStartLeavesTheFileAlone) {
    start_factory();
    const fs::path bare = scratch_.path() / "Bare";
    fs::create_directories(bare);
    // The folder has no Media/Assets, so the start fails at the watcher.
    auto failed = load(bare);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(std::holds_alternative<WorkspaceError::Watcher>(failed.error().kind));
    // A path that does not exist fails earlier, at canonicalisation, and its text quotes the path.
    auto missing = load(scratch_.path() / "Missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "Path (" + (scratch_.path() / "Missing").string() +
                                             ") error: No such file or directory (os error 2)");
    // Neither failure added a location.
    EXPECT_FALSE(fs::exists(config_file_));
    // A later load of the same folder tries again.
    fs::create_directories(bare / "Media" / "Assets");
    // Once Assets exists, the same folder starts and the file appears.
    EXPECT_TRUE(load(bare).has_value());
    EXPECT_TRUE(fs::exists(config_file_));
}

// With neither XDG_DATA_HOME nor HOME, no data folder can be found, so the factory is never built
// and every load fails.
TEST_F(FactoryTest, WithoutRoamingFolderEveryLoadFails) {
    // HOME is saved so it can be put back after the start.
    const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    ::testing::internal::CaptureStderr();
    // The factory reports on stderr that the configuration folder cannot be found.
    start_factory();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // HOME is restored right after the start, so later code in the process sees it again.
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(err, "Can't create WorkspaceFactory with default config: ConfigFolder\n");
    auto loaded = load(show("Sunday"));
    ASSERT_FALSE(loaded.has_value());
    // The failure is a mailbox error, not a workspace error, because no factory is running to
    // answer the request.
    EXPECT_EQ(loaded.error().display(), "Actor communication error: Mailbox has closed");
}

// The factory's construction is queued before any request, so a load sent before the loop has run
// is served after the saved workspaces are started.
TEST_F(FactoryTest, LoadRequestsWaitForTheConstruction) {
    const fs::path sunday = show("Sunday");
    save_location(sunday);
    // Asked before the loop ever ran: the construction comes first, so the
    // saved workspace is found.
    factory_ = start_workspace_factory(system_);
    const LogSince log;
    // The load's request waits in the mailbox behind the construction, so it finds the workspace
    // that the construction started from the file.
    auto loaded = load(sunday);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_NE(log.lines().find("Workspace is already running."), std::string::npos) << log.lines();
}

// Stopping the factory closes every workspace it started, waits until their threads have ended,
// and then refuses further loads.
TEST_F(FactoryTest, StoppingEndsEveryWorkspaceWithItsThreadsAndStore) {
    start_factory();
    {
        // RocksDB's background threads start with the first store of the
        // process and stay; one store opened and closed first counts them in.
        auto first = mediakeeper::db::DbActor::start(scratch_.path() / "first");
        // This first store is opened and stopped before the baseline is counted.
        ASSERT_TRUE(first.has_value());
        first->stop();
    }
    // The baseline is counted after the first store, so the background threads that stay belong to
    // it.
    const std::size_t threads_before = thread_count();
    const fs::path sunday = show("Sunday");
    const fs::path monday = show("Monday");
    ASSERT_TRUE(load(sunday).has_value());
    ASSERT_TRUE(load(monday).has_value());
    // Each workspace runs a database thread and a debouncer thread, and the
    // watchers share the notification and join threads.
    EXPECT_GE(thread_count(), threads_before + 6);

    EXPECT_TRUE(await(io_, stop_factory(system_)));
    // Answered only once every thread that fed the loop has ended.
    EXPECT_EQ(thread_count(), threads_before);
    // The address of every workspace loaded in the test reports its mailbox closed.
    for (const auto& workspace : workspaces_) EXPECT_TRUE(workspace.is_closed());
    // Each store was closed: this process can open it again.
    for (const auto& folder : {sunday, monday}) {
        // The store path is rebuilt as the workspace builds it: the data folder, then Workspaces,
        // the meta folder name of the canonical show, then the database folder.
        const auto name = meta_folder_name(fs::canonical(folder));
        ASSERT_TRUE(name.has_value());
        auto reopened = mediakeeper::db::DbActor::start(roaming_ / "Quillmarsh/Orvalis" /
                                                        k_workspaces_folder / *name /
                                                        k_database_folder);
        EXPECT_TRUE(reopened.has_value()) << reopened.error().display();
    }
    // Even a path that does not exist gets a mailbox error, which shows the request never reached
    // the factory.
    auto later = load(scratch_.path() / "Tuesday");
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().display(), "Actor communication error: Mailbox has closed");
}

// If the stop comes before the queued construction runs, the saved location is never loaded.
TEST_F(FactoryTest, AStopBeforeTheConstructionLoadsNothing) {
    const fs::path sunday = show("Sunday");
    save_location(sunday);
    const LogSince log;
    // Both the start and the stop happen in one coroutine, so the loop never runs the construction
    // in between.
    EXPECT_TRUE(await(io_, start_and_stop_factory(system_, factory_)));
    EXPECT_EQ(log.lines().find("Loading workspace."), std::string::npos) << log.lines();
    // No workspace started, so no Workspaces folder was made.
    EXPECT_FALSE(fs::exists(roaming_ / "Quillmarsh/Orvalis" / k_workspaces_folder));
    EXPECT_TRUE(factory_.is_closed());
}

}  // namespace
