// The workspace actor with a real store, the real framegrabber and media made
// with the ffmpeg command: its start, its five requests, its snapshot jobs
// with their retries, the reference states it publishes and the changed media
// files it renders again.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <memory>
#include <vector>

#include "common/actor/actor.hpp"
#include "mediakeeper/generator/actor.hpp"
#include "mediakeeper/workspace/workspace.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace actor = keeper_common::actor;
using keeper::workspace::ReferenceUpdate;
using keeper_common::Uuid;
using namespace mediakeeper::workspace;
using namespace std::chrono_literals;
using workspace_test::await;
using workspace_test::count_of;
using workspace_test::LogSince;
using workspace_test::Media;
using workspace_test::read_file;
using workspace_test::run_for;
using workspace_test::run_until;
using workspace_test::ScratchDir;

// The framegrabber program from the build tree, started by the real generator actor in SetUp.
const std::string k_framegrabber = KEEPER_BINARY_DIR "/framegrabber/framegrabber";

// Each test gets a show folder with Media/Assets, a folder outside the show, a data folder in
// scratch, the real generator registered as a service, and a coroutine that stores every
// ReferenceUpdate sent to connection_.
class WorkspaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        show_ = scratch_.path() / "show";
        assets_ = show_ / "Media" / "Assets";
        fs::create_directories(assets_);
        // Used by tests for media files that lie outside the show folder.
        fs::create_directories(scratch_.path() / "outside");
        ::setenv("XDG_DATA_HOME", (scratch_.path() / "roaming").c_str(), 1);
        auto generator =
            mediakeeper::generator::start_generator_actor(io_.get_executor(), k_framegrabber);
        // ASSERT in SetUp stops the test if the framegrabber cannot be started.
        ASSERT_TRUE(generator.has_value()) << generator.error().display();
        generator_ = *generator;
        system_.register_service<mediakeeper::generator::GeneratorAddress>(generator_);
        // The coroutine holds its own shared_ptr copy, so the vector lives as long as the
        // coroutine; it ends when receive returns empty, after TearDown closes the mailbox.
        asio::co_spawn(
            io_,
            [mailbox = connection_.mailbox(), updates = updates_]() -> asio::awaitable<void> {
                while (auto update = co_await mailbox->receive()) updates->push_back(*update);
            },
            asio::detached);
    }

    // The workspace closes first, then the generator, then the connection; run_for then lets every
    // loop finish.
    void TearDown() override {
        stop_workspace();
        generator_.mailbox()->close();
        connection_.mailbox()->close();
        run_for(io_, 200ms);
    }

    void start_workspace() {
        auto started = Workspace::start(show_);
        ASSERT_TRUE(started.has_value()) << started.error().display();
        workspace_ = *started;
        // Subscribing right after the start routes all later updates into updates_; updates
        // published before the subscription are not collected.
        auto subscribed = await(io_, send_subscription(workspace_, mediakeeper::Subscribe{
                                                                       connection_.recipient<ReferenceUpdate>()}));
        ASSERT_TRUE(subscribed.has_value());
    }

    void stop_workspace() {
        if (workspace_) workspace_.mailbox()->close();
        // Resetting the address makes TearDown's later call do nothing.
        workspace_ = {};
    }

    // Starts the workspace of `path` once the one before has ended and
    // released its store.
    void restart_workspace(const fs::path& path) {
        // std::expected needs some initial value, so a placeholder error is stored and then
        // overwritten by each try.
        std::expected<WorkspaceAddress, WorkspaceError> again = std::unexpected(WorkspaceError{});
        // Start is retried on each run of the loop, because until the old workspace has ended its
        // store cannot be opened again.
        run_until(io_, [&] {
            again = Workspace::start(path);
            return again.has_value();
        });
        ASSERT_TRUE(again.has_value()) << again.error().display();
        workspace_ = *again;
    }

    // Built from show_ as given, which the tests keep canonical; dereferencing is fine because
    // show_ is never the root.
    fs::path thumbnails() const {
        return scratch_.path() / "roaming" / "Quillmarsh/Orvalis" / "Workspaces" /
               *meta_folder_name(show_) / "Thumbnails";
    }

    // A copy of one of the test media at `path`.
    static fs::path place(const fs::path& media, const fs::path& path) {
        // overwrite_existing lets a file be placed again over itself, which is how tests make a
        // media file change.
        fs::copy_file(media, path, fs::copy_options::overwrite_existing);
        return path;
    }

    WorkspaceReply request(WorkspaceRequest request) {
        // Runs the loop until the workspace replies.
        return await(io_, send_request(workspace_, std::move(request)));
    }

    std::vector<ReferenceUpdate> references() {
        auto list = await(io_, fetch_references(workspace_));
        EXPECT_TRUE(list.has_value()) << list.error().display();
        // A failed fetch is recorded as a test failure, and an empty list is returned so the
        // caller can go on.
        return list ? *list : std::vector<ReferenceUpdate>{};
    }

    // The updates published so far for `reference`.
    std::vector<ReferenceUpdate> updates_for(const Uuid& reference) const {
        std::vector<ReferenceUpdate> out;
        for (const auto& u : *updates_) {
            // Updates are matched by the reference's UUID in text form.
            if (u.uuid() == reference.to_string()) out.push_back(u);
        }
        return out;
    }

    // Runs until `count` updates for `reference` have been published.
    bool wait_updates(const Uuid& reference, std::size_t count) {
        // Returns what run_until returns, so callers can ASSERT that the count was reached.
        return run_until(io_, [&] { return updates_for(reference).size() >= count; });
    }

    std::size_t jpeg_count() const {
        std::size_t n = 0;
        std::error_code ec;
        // The error_code overload makes a missing Thumbnails folder count as zero instead of
        // throwing.
        for (const auto& e : fs::directory_iterator(thumbnails(), ec)) {
            if (e.path().extension() == ".jpg") ++n;
        }
        return n;
    }

    ScratchDir scratch_;
    fs::path show_;
    fs::path assets_;
    asio::io_context io_;
    actor::System system_{io_};
    mediakeeper::generator::GeneratorAddress generator_;
    actor::Address<ReferenceUpdate> connection_ =
        actor::make_address<ReferenceUpdate>(io_.get_executor());
    std::shared_ptr<std::vector<ReferenceUpdate>> updates_ =
        std::make_shared<std::vector<ReferenceUpdate>>();
    WorkspaceAddress workspace_;
};

// Checks the JPEG start-of-image marker FF D8 in the first two bytes.
bool is_jpeg(const fs::path& path) {
    const auto bytes = read_file(path);
    return bytes.size() > 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// Like state_of in the layout tests, but it tells only whether a ready state has a thumbnail.
std::string state(const ReferenceUpdate& update) {
    if (update.has_pending()) return "pending";
    if (update.has_removed()) return "removed";
    if (update.has_failed()) return "failed " + std::to_string(update.failed().error_code());
    if (update.has_ready()) return update.ready().has_thumbnail() ? "ready" : "ready without thumbnail";
    return "none";
}

// ---- start -----------------------------------------------------------------

TEST_F(WorkspaceTest, StartCreatesTheFoldersAndStartsWithoutReferences) {
    // Clears whatever Media held, then makes a bare Assets folder again, which recreates Media as
    // well.
    fs::remove_all(show_ / "Media");
    fs::create_directories(assets_);
    const LogSince log;
    start_workspace();
    const fs::path meta = thumbnails().parent_path();
    // The database folder is made at start, while Thumbnails waits for the first add.
    EXPECT_TRUE(fs::is_directory(meta / "Database"));
    EXPECT_FALSE(fs::exists(meta / "Thumbnails"));  // made by the first add
    EXPECT_TRUE(references().empty());
    const auto lines = log.lines();
    EXPECT_NE(lines.find("Workspace started. path=" + show_.string()), std::string::npos) << lines;
    // With no stored assets, the count at start is 0.
    EXPECT_NE(lines.find("Found unmanaged assets. count=0"), std::string::npos) << lines;
}

TEST_F(WorkspaceTest, AMissingShowDirectoryCannotBeCanonicalised) {
    auto started = Workspace::start(scratch_.path() / "nowhere");
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(std::holds_alternative<WorkspaceError::CanonicalizePath>(started.error().kind));
    EXPECT_EQ(started.error().display(),
              "Path (" + (scratch_.path() / "nowhere").string() + ") error: No such file or directory (os error 2)");
}

// The root is refused before any folder is made, so nothing appears under it.
TEST_F(WorkspaceTest, TheFileSystemRootIsNoShowDirectory) {
    auto started = Workspace::start("/");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().display(), "Invalid workspace path: /");
    EXPECT_FALSE(fs::exists("/Media/Assets"));
}

// The folders are made before the watcher starts, so a failure there leaves Media and the meta
// folder behind.
TEST_F(WorkspaceTest, WithoutAssetsFolderTheWatcherFailsAfterTheFoldersWereMade) {
    fs::remove_all(show_ / "Media");
    auto started = Workspace::start(show_);
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(std::holds_alternative<WorkspaceError::Watcher>(started.error().kind))
        << started.error().debug();
    EXPECT_EQ(started.error().display().rfind("File System Watcher error: Notify error: ", 0), 0U);
    // Start recreated Media but not Assets, which the watcher needs.
    EXPECT_TRUE(fs::is_directory(show_ / "Media"));
    EXPECT_TRUE(fs::is_directory(thumbnails().parent_path()));
}

TEST_F(WorkspaceTest, WithoutRoamingFolderThereIsNoMetaFolder) {
    const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    auto started = Workspace::start(show_);
    // HOME is restored before the assertions so that a failure does not leave it unset for later
    // tests.
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().display(), "Can't get config dir. Probably a broken OS");
}

// A file stands where the database folder should be, so opening the store fails.
TEST_F(WorkspaceTest, AStoreThatCannotBeOpenedFailsTheStart) {
    fs::create_directories(thumbnails().parent_path());
    workspace_test::write_file(thumbnails().parent_path() / "Database", "not a folder");
    auto started = Workspace::start(show_);
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(std::holds_alternative<WorkspaceError::Database>(started.error().kind))
        << started.error().debug();
}

TEST_F(WorkspaceTest, TheSameFolderUnderAnotherSpellingKeepsItsRecordsAfterARestart) {
    start_workspace();
    const Uuid reference = Uuid::new_v4();
    // An audio file is ready without a thumbnail, so its first update comes quickly.
    ASSERT_TRUE(request(AddMediaReference{reference, place(Media::get().audio, assets_ / "a.wav")}));
    ASSERT_TRUE(wait_updates(reference, 1));
    stop_workspace();
    // The store is released once the old workspace has ended.
    ASSERT_NO_FATAL_FAILURE(restart_workspace(show_ / "Media" / ".." / "."));
    const auto list = references();
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].uuid(), reference.to_string());
    // The state comes from the stored records, not from an update published by this workspace.
    EXPECT_EQ(state(list[0]), "ready without thumbnail");
}

// ---- add and snapshot jobs --------------------------------------------------

TEST_F(WorkspaceTest, AddingAVideoPublishesPendingThenReadyWithAThumbnail) {
    // Placed before the watch starts: no change notification interferes.
    const auto clip = place(Media::get().video, assets_ / "clip.mp4");
    start_workspace();
    const Uuid first = Uuid::new_v4();
    const Uuid second = Uuid::new_v4();
    // Two references to one file share one snapshot and one job.
    auto both = [&]() -> asio::awaitable<bool> {
        // Both adds are sent one after the other in a single coroutine, so the second comes before
        // the shared job finishes and sees it pending.
        auto a = co_await send_request(workspace_, AddMediaReference{first, clip});
        auto b = co_await send_request(workspace_, AddMediaReference{second, clip});
        co_return a.has_value() && b.has_value();
    };
    ASSERT_TRUE(await(io_, both()));
    ASSERT_TRUE(wait_updates(first, 1));
    // The second reference gets pending and then ready; the first gets only ready.
    ASSERT_TRUE(wait_updates(second, 2));
    EXPECT_EQ(updates_for(first).size(), 1U);  // the first add publishes nothing itself
    EXPECT_EQ(state(updates_for(second)[0]), "pending");
    for (const auto& reference : {first, second}) {
        const auto ready = updates_for(reference).back();
        ASSERT_EQ(state(ready), "ready");
        const auto& info = ready.ready().metadata();
        EXPECT_EQ(info.width(), 64U);
        EXPECT_EQ(info.height(), 48U);
        // The thumbnail is written to the workspace's Thumbnails folder.
        EXPECT_EQ(fs::path(ready.ready().thumbnail().url()).parent_path(), thumbnails());
        EXPECT_TRUE(is_jpeg(ready.ready().thumbnail().url())) << ready.ready().thumbnail().url();
    }
    // One file serves both references.
    EXPECT_EQ(jpeg_count(), 1U);

    // A third reference to the finished snapshot is ready at once, with no job.
    const Uuid third = Uuid::new_v4();
    // The log starts here so that only requests made for the third reference are counted.
    const LogSince log;
    ASSERT_TRUE(request(AddMediaReference{third, clip}));
    ASSERT_TRUE(wait_updates(third, 1));
    EXPECT_EQ(state(updates_for(third)[0]), "ready");
    run_for(io_, 300ms);
    // No generator request was made for the third reference.
    EXPECT_EQ(count_of(log.lines(), "About to execute fcapi request."), 0U);

    const auto list = references();
    ASSERT_EQ(list.size(), 3U);
    // Every stored reference reads back as ready.
    for (const auto& u : list) EXPECT_EQ(state(u), "ready");
}

TEST_F(WorkspaceTest, AnAudioFileIsReadyWithoutThumbnail) {
    start_workspace();
    const Uuid reference = Uuid::new_v4();
    // The file is copied in after the start, unlike the video cases above.
    ASSERT_TRUE(request(AddMediaReference{reference, place(Media::get().audio, assets_ / "tone.wav")}));
    ASSERT_TRUE(wait_updates(reference, 1));
    const auto update = updates_for(reference)[0];
    ASSERT_EQ(state(update), "ready without thumbnail");
    EXPECT_EQ(update.ready().metadata().content_type(), 1U);  // audio
    EXPECT_GE(update.ready().metadata().num_audio_channels(), 1U);
    // No JPEG was written for audio.
    EXPECT_EQ(jpeg_count(), 0U);
}

TEST_F(WorkspaceTest, AnUnreadableFileFailsFourTimesAndIsThenLeftAlone) {
    // The file exists before the workspace watches its folder, so no change
    // notification schedules it again during the test.
    const auto bad = place(Media::get().broken, assets_ / "bad.mp4");
    start_workspace();
    const LogSince log;
    const Uuid reference = Uuid::new_v4();
    ASSERT_TRUE(request(AddMediaReference{reference, bad}));
    // Each of the four attempts publishes failed 500.
    ASSERT_TRUE(wait_updates(reference, 4));
    // Waiting on shows that no fifth attempt follows.
    run_for(io_, 1500ms);
    const auto updates = updates_for(reference);
    ASSERT_EQ(updates.size(), 4U);
    for (const auto& u : updates) EXPECT_EQ(state(u), "failed 500");
    const auto list = references();
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(state(list[0]), "failed 500");
    // Four generator failures, matching the four attempts.
    EXPECT_EQ(count_of(log.lines(), "Generator failed with an error."), 4U);

    // Adding another reference does not try again: it reports the failure.
    const Uuid other = Uuid::new_v4();
    // The new reference is added to the same failed snapshot.
    ASSERT_TRUE(request(AddMediaReference{other, assets_ / "bad.mp4"}));
    ASSERT_TRUE(wait_updates(other, 1));
    EXPECT_EQ(state(updates_for(other)[0]), "failed 500");
    run_for(io_, 500ms);
    // The first reference got nothing more, so no new attempt was made.
    EXPECT_EQ(updates_for(reference).size(), 4U);
}

TEST_F(WorkspaceTest, AddingAnExistingUuidFailsAndChangesNothing) {
    start_workspace();
    const Uuid reference = Uuid::new_v4();
    ASSERT_TRUE(request(AddMediaReference{reference, place(Media::get().audio, assets_ / "a.wav")}));
    // The path need not exist: the reply is the duplicate-ID error.
    auto again = request(AddMediaReference{reference, assets_ / "other.wav"});
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<WorkspaceError::Database>(again.error().kind));
    EXPECT_EQ(again.error().display().rfind(
                  "Database error: Reference with the specified ID already exists: ", 0),
              0U);
    // The first reference is still the only one stored.
    EXPECT_EQ(references().size(), 1U);
}

// The snapshot jobs of a workspace that ended while they waited are queued
// again when it starts: those of scheduled snapshots, transformed ones with
// their transformation, and those of failed snapshots with attempts left.
TEST_F(WorkspaceTest, AStartResumesTheJobsThatAreStillToRender) {
    using mediakeeper::generator::GeneratorAddress;
    using mediakeeper::generator::GeneratorError;
    using mediakeeper::generator::GeneratorMessage;
    // A generator that holds every request until the test answers it.
    auto held = actor::make_address<GeneratorMessage>(io_.get_executor());
    // It is registered after the fixture's generator, so the workspace started below sends its
    // requests here.
    system_.register_service<GeneratorAddress>(held);
    // Each message keeps its reply, so the test decides when and how each request is answered.
    auto requests = std::make_shared<std::vector<GeneratorMessage>>();
    asio::co_spawn(
        io_,
        [mailbox = held.mailbox(), requests]() -> asio::awaitable<void> {
            while (auto message = co_await mailbox->receive())
                requests->push_back(std::move(*message));
        },
        asio::detached);
    // The pointers are taken fresh on each call and used at once, because a later push_back may
    // move the elements.
    auto requests_for = [&](const std::string& file, std::size_t from = 0) {
        std::vector<GeneratorMessage*> found;
        for (std::size_t i = from; i < requests->size(); ++i) {
            if ((*requests)[i].request.input.filename() == file) found.push_back(&(*requests)[i]);
        }
        return found;
    };
    // Answers the held request with a generator error, which counts as one failed attempt.
    auto fail = [](GeneratorMessage* message) {
        message->reply.send(
            std::unexpected(GeneratorError{GeneratorError::Generator{"Invalid File"}}));
    };
    // Each file is left in a different state: scheduled, transformed, one failure, four failures,
    // and finished.
    const char* files[] = {"scheduled.mp4", "transformed.mp4", "retried.mp4", "exhausted.mp4",
                           "finished.mp4"};
    // The files are placed before the start so no change notification adds requests.
    for (const char* file : files) place(Media::get().video, assets_ / file);
    start_workspace();
    std::map<std::string, Uuid> references;
    for (const char* file : files) {
        references[file] = Uuid::new_v4();
        ASSERT_TRUE(request(AddMediaReference{references[file], assets_ / file}));
    }
    qm::data::Transformation transformation;
    transformation.set_width(32);
    transformation.set_height(24);
    ASSERT_TRUE(request(ApplyTransformation{references["transformed.mp4"], transformation}));
    // The transformed file has two requests: one from its add and one from the transformation.
    ASSERT_TRUE(run_until(io_, [&] { return requests_for("transformed.mp4").size() == 2; }));

    // One failure leaves three attempts; four leave none.
    ASSERT_TRUE(run_until(io_, [&] { return requests_for("retried.mp4").size() == 1; }));
    // After its first failure, the retry arrives as a second request, which is left unanswered.
    fail(requests_for("retried.mp4")[0]);
    ASSERT_TRUE(run_until(io_, [&] { return requests_for("retried.mp4").size() == 2; }));
    // Each failure is answered only after its attempt has arrived, so exactly four attempts are
    // used up.
    for (std::size_t attempt = 1; attempt <= 4; ++attempt) {
        ASSERT_TRUE(
            run_until(io_, [&] { return requests_for("exhausted.mp4").size() == attempt; }));
        fail(requests_for("exhausted.mp4").back());
    }
    // Four failed updates show that the attempts were counted to the end.
    ASSERT_TRUE(wait_updates(references["exhausted.mp4"], 4));
    ASSERT_TRUE(run_until(io_, [&] { return requests_for("finished.mp4").size() == 1; }));
    keeper::snapshot::MediaInfo info;
    info.set_width(64);
    info.set_height(48);
    // A rendered picture is a success only with its thumbnail written.
    workspace_test::write_file(requests_for("finished.mp4")[0]->request.output, "thumbnail");
    // The thumbnail was written before the success reply, and it must be, since a success counts
    // only with the file present.
    requests_for("finished.mp4")[0]->reply.send(info);
    ASSERT_TRUE(wait_updates(references["finished.mp4"], 1));
    EXPECT_EQ(state(updates_for(references["finished.mp4"])[0]), "ready");

    // The workspace ends with three jobs waiting; a new one takes its store.
    stop_workspace();
    // Requests from the restart are told apart by index from those made earlier.
    const std::size_t before = requests->size();
    ASSERT_NO_FATAL_FAILURE(restart_workspace(show_));
    // Three jobs resume: the scheduled one, the transformed one, and the one with attempts left.
    ASSERT_TRUE(run_until(io_, [&] { return requests->size() >= before + 3; }));
    run_for(io_, 500ms);
    // Waiting on shows that no fourth job follows.
    EXPECT_EQ(requests->size(), before + 3);
    ASSERT_EQ(requests_for("scheduled.mp4", before).size(), 1U);
    // The scheduled job comes back with no transformation.
    EXPECT_FALSE(requests_for("scheduled.mp4", before)[0]->request.transformation.has_value());
    ASSERT_EQ(requests_for("transformed.mp4", before).size(), 1U);
    const auto& resumed = requests_for("transformed.mp4", before)[0]->request;
    ASSERT_TRUE(resumed.transformation.has_value());
    EXPECT_EQ(resumed.transformation->width(), 32U);
    // The filename is the 36-character asset UUID and a hyphen, so substr(37) is the
    // transformation part plus .jpg; it is not the nil UUID, so the transformation was kept.
    EXPECT_NE(resumed.output.filename().string().substr(37),
              "00000000-0000-0000-0000-000000000000.jpg");
    EXPECT_EQ(requests_for("retried.mp4", before).size(), 1U);
    EXPECT_TRUE(requests_for("exhausted.mp4", before).empty());
    EXPECT_TRUE(requests_for("finished.mp4", before).empty());
    // Closing the held mailbox ends the collector coroutine.
    held.mailbox()->close();
}

// ---- apply, duplicate, trigger ----------------------------------------------

TEST_F(WorkspaceTest, ApplyingATransformationRendersItAndDeletesTheUnusedThumbnail) {
    // Placed before the watch starts: no change notification interferes.
    const auto clip = place(Media::get().video, assets_ / "clip.mp4");
    // Started after the clip is placed.
    start_workspace();
    const Uuid first = Uuid::new_v4();
    const Uuid second = Uuid::new_v4();
    ASSERT_TRUE(request(AddMediaReference{first, clip}));
    ASSERT_TRUE(wait_updates(first, 1));
    ASSERT_TRUE(request(AddMediaReference{second, clip}));
    ASSERT_TRUE(wait_updates(second, 1));
    // Both references use the same untransformed thumbnail.
    const std::string untransformed = updates_for(first)[0].ready().thumbnail().url();
    ASSERT_TRUE(fs::exists(untransformed));

    qm::data::Transformation transformation;
    transformation.set_width(32);
    transformation.set_height(24);
    // The transformation is applied to the first reference only.
    ASSERT_TRUE(request(ApplyTransformation{first, transformation}));
    ASSERT_TRUE(wait_updates(first, 2));
    // Apply itself publishes nothing: the one update after it is its job's.
    run_for(io_, 200ms);
    EXPECT_EQ(updates_for(first).size(), 2U);
    const auto transformed = updates_for(first)[1];
    ASSERT_EQ(state(transformed), "ready");
    // The transformed thumbnail is a new file.
    EXPECT_NE(transformed.ready().thumbnail().url(), untransformed);
    EXPECT_TRUE(is_jpeg(transformed.ready().thumbnail().url()));
    // The second reference still uses the untransformed thumbnail.
    EXPECT_TRUE(fs::exists(untransformed));

    ASSERT_TRUE(request(ApplyTransformation{second, transformation}));
    // Once the reply has arrived, no reference uses the untransformed file any more, and it is
    // already deleted.
    EXPECT_FALSE(fs::exists(untransformed));
    ASSERT_TRUE(wait_updates(second, 2));
    EXPECT_EQ(state(updates_for(second)[1]), "ready");
    // Two files remain, one for each transformed reference; the untransformed one is gone.
    EXPECT_EQ(jpeg_count(), 2U);
}

TEST_F(WorkspaceTest, ApplyingToAMissingReferenceIsADatabaseError) {
    start_workspace();
    // An unknown reference is refused with a database error.
    auto applied = request(ApplyTransformation{Uuid::new_v4(), qm::data::Transformation{}});
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().display().rfind("Database error: Source reference missing: ", 0), 0U);
}

TEST_F(WorkspaceTest, DuplicateAndTriggerPublishNothing) {
    const auto audio_file = place(Media::get().audio, assets_ / "a.wav");
    start_workspace();
    const Uuid source = Uuid::new_v4();
    const Uuid copy = Uuid::new_v4();
    ASSERT_TRUE(request(AddMediaReference{source, audio_file}));
    ASSERT_TRUE(wait_updates(source, 1));
    ASSERT_TRUE(request(DuplicateMediaReference{source, copy}));
    // The trigger includes a UUID that names no reference, and the request still succeeds.
    ASSERT_TRUE(request(TriggerMediaReference{{source, copy, Uuid::new_v4()}}));
    run_for(io_, 300ms);
    EXPECT_TRUE(updates_for(copy).empty());
    // The source has only its add's update.
    EXPECT_EQ(updates_for(source).size(), 1U);
    const auto list = references();
    ASSERT_EQ(list.size(), 2U);
    // The copy shares the source's ready state.
    for (const auto& u : list) EXPECT_EQ(state(u), "ready without thumbnail");

    // Duplicating from an unknown source fails with the same database error as applying to one.
    auto missing = request(DuplicateMediaReference{Uuid::new_v4(), copy});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display().rfind("Database error: Source reference missing: ", 0), 0U);
}

// ---- remove ------------------------------------------------------------------

TEST_F(WorkspaceTest, RemovingPublishesRemovedAndDeletesTheThumbnails) {
    const auto video_file = place(Media::get().video, assets_ / "clip.mp4");
    const auto audio_file = place(Media::get().audio, assets_ / "a.wav");
    start_workspace();
    const Uuid video = Uuid::new_v4();
    const Uuid audio = Uuid::new_v4();
    ASSERT_TRUE(request(AddMediaReference{video, video_file}));
    ASSERT_TRUE(request(AddMediaReference{audio, audio_file}));
    ASSERT_TRUE(wait_updates(video, 1));
    ASSERT_TRUE(wait_updates(audio, 1));
    const std::string thumbnail = updates_for(video)[0].ready().thumbnail().url();
    ASSERT_TRUE(fs::exists(thumbnail));

    const LogSince log;
    // Both references are removed in one request.
    ASSERT_TRUE(request(RemoveMediaReferences{{video, audio}, false}));
    ASSERT_TRUE(wait_updates(video, 2));
    ASSERT_TRUE(wait_updates(audio, 2));
    EXPECT_EQ(state(updates_for(video)[1]), "removed");
    EXPECT_EQ(state(updates_for(audio)[1]), "removed");
    // The video's thumbnail is deleted.
    EXPECT_FALSE(fs::exists(thumbnail));
    EXPECT_EQ(jpeg_count(), 0U);
    // The audio file never had a thumbnail to delete.
    EXPECT_EQ(count_of(log.lines(), "Can't delete snapshot due to error."), 1U) << log.lines();
    // No references remain in the store.
    EXPECT_TRUE(references().empty());

    // Uuids that name no reference: success, nothing published.
    const auto before = updates_->size();
    // Removing UUIDs that name no reference succeeds and publishes nothing.
    ASSERT_TRUE(request(RemoveMediaReferences{{Uuid::new_v4()}, true}));
    run_for(io_, 300ms);
    EXPECT_EQ(updates_->size(), before);
}

// ---- changed media files ----------------------------------------------------

TEST_F(WorkspaceTest, TouchingAMediaFileUnderAssetsRendersItsSnapshotsAgain) {
    // Placed before the watch starts: the only change noticed is the test's
    // own, never one that lands while its first renderings run.
    const auto clip = place(Media::get().video, assets_ / "clip.mp4");
    // The clip was placed before the start.
    start_workspace();
    const Uuid plain = Uuid::new_v4();
    const Uuid transformed = Uuid::new_v4();
    ASSERT_TRUE(request(AddMediaReference{plain, clip}));
    ASSERT_TRUE(wait_updates(plain, 1));
    ASSERT_TRUE(request(AddMediaReference{transformed, clip}));
    qm::data::Transformation transformation;
    transformation.set_width(16);
    transformation.set_height(12);
    ASSERT_TRUE(request(ApplyTransformation{transformed, transformation}));
    // The transformed reference has two updates: the ready state shared from its add, and its
    // transformation job.
    ASSERT_TRUE(wait_updates(transformed, 2));

    // Both snapshots of the file are rendered again, each published once more.
    place(Media::get().video, clip);
    // Overwriting the clip renders both of its snapshots again, each published once more.
    ASSERT_TRUE(wait_updates(plain, 2));
    ASSERT_TRUE(wait_updates(transformed, 3));
    EXPECT_EQ(state(updates_for(plain)[1]), "ready");
    EXPECT_EQ(state(updates_for(transformed)[2]), "ready");
}

TEST_F(WorkspaceTest, AFileOutsideTheShowDirectoryIsWatchedSingly) {
    start_workspace();
    const LogSince log;
    // Placed after the start, outside the show folder.
    const auto outside = place(Media::get().video, scratch_.path() / "outside" / "clip.mp4");
    const Uuid reference = Uuid::new_v4();
    ASSERT_TRUE(request(AddMediaReference{reference, outside}));
    ASSERT_TRUE(wait_updates(reference, 1));
    // Overwriting the watched file starts a new rendering.
    place(Media::get().video, outside);
    ASSERT_TRUE(wait_updates(reference, 2));
    EXPECT_EQ(state(updates_for(reference)[1]), "ready");
    // A neighbour of the watched file is not watched.
    place(Media::get().video, scratch_.path() / "outside" / "other.mp4");
    // Three seconds gives the watcher time to report the neighbour if it were watched.
    run_for(io_, 3s);
    // The neighbour's name never appears in the log.
    EXPECT_EQ(count_of(log.lines(), "other.mp4"), 0U) << log.lines();
}

TEST_F(WorkspaceTest, OutsideAssetsAreWatchedAgainAfterARestart) {
    start_workspace();
    const auto outside = place(Media::get().audio, scratch_.path() / "outside" / "a.wav");
    const Uuid reference = Uuid::new_v4();
    ASSERT_TRUE(request(AddMediaReference{reference, outside}));
    // A second asset, under Assets, sits beside the outside one.
    ASSERT_TRUE(request(AddMediaReference{Uuid::new_v4(), place(Media::get().audio, assets_ / "b.wav")}));
    ASSERT_TRUE(wait_updates(reference, 1));
    stop_workspace();
    const LogSince log;
    ASSERT_NO_FATAL_FAILURE(restart_workspace(show_));
    // restart_workspace does not subscribe, so the connection subscribes again here.
    ASSERT_TRUE(await(io_, send_subscription(workspace_, mediakeeper::Subscribe{
                                                             connection_.recipient<ReferenceUpdate>()})));
    // The scan at start is logged with a count; the test waits until that line appears.
    ASSERT_TRUE(run_until(io_, [&] { return log.lines().find("Found unmanaged assets.") != std::string::npos; }));
    // With one asset outside the show and one under Assets, the expected count is 1.
    EXPECT_NE(log.lines().find("Found unmanaged assets. count=1"), std::string::npos) << log.lines();
    place(Media::get().audio, outside);
    // The outside file is watched again after the restart, so overwriting it renders it again.
    ASSERT_TRUE(wait_updates(reference, 2));
}

}  // namespace
