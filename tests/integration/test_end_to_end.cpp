// The built service end to end, as the host application uses it: mediakeeper
// (which starts the built framegrabber) with temporary XDG folders, a client on
// its socket that performs the handshake and sends requests, real media made
// with the ffmpeg command, and thumbnails checked on disk.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using host_service::Host;

// The test media in every show: a video and an audio file.
const std::vector<std::string> k_media{"clip.mp4", "tone.wav"};

// The first two bytes must be the JPEG start-of-image marker, 0xFF then 0xD8, and the file must be
// longer than four bytes.
bool is_jpeg(const fs::path& path) {
    const auto bytes = testutil::read_file(path);
    return bytes.size() > 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// When two updates share a uuid, the later one in the list replaces the earlier. Looking up a
// missing uuid later with operator[] inserts a default update, so a missing reference fails the
// field checks instead of crashing.
std::map<std::string, ws::ReferenceUpdate> by_uuid(
    const google::protobuf::RepeatedPtrField<ws::ReferenceUpdate>& list) {
    std::map<std::string, ws::ReferenceUpdate> out;
    for (const auto& update : list) out[update.uuid()] = update;
    return out;
}

// Holds nothing of its own; every helper such as make_show, start_service and socket_path comes
// from ServiceTest.
class EndToEnd : public host_service::ServiceTest {};

// These identifiers are in the lower-case hyphenated form that replies and updates carry, so
// lookups by them only succeed if the service normalises other spellings it is sent.
constexpr const char* k_video_ref = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* k_audio_ref = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* k_copy_ref = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST_F(EndToEnd, ServesShowsToTheHostApplication) {
    // Both shows get the same media, so Monday has its own clip.mp4 when the host switches to it.
    const fs::path sunday = make_show("Sunday", k_media);
    const fs::path monday = make_show("Monday", k_media);
    const fs::path video = sunday / "Media" / "Assets" / "clip.mp4";
    const fs::path audio = sunday / "Media" / "Assets" / "tone.wav";
    start_service();
    Host host(socket_path());

    auto started = host.start("start", sunday);
    ASSERT_TRUE(started.has_success()) << started.failure().error_message();
    EXPECT_EQ(started.success().start().references_size(), 0);
    EXPECT_TRUE(fs::exists(sunday / "Media"));

    // A video reference, its identifier sent in upper case without hyphens.
    EXPECT_TRUE(host.add("add-video", "67E5504410B1426F9247BB680E5FE0C8", video)
                    .success()
                    .has_add_media_reference());
    // The add above sent the identifier in upper case without hyphens; finding the update under
    // k_video_ref shows it was stored in canonical form.
    auto video_ready = host.update_of(k_video_ref);
    ASSERT_TRUE(video_ready.has_ready()) << video_ready.DebugString();
    EXPECT_EQ(video_ready.ready().metadata().width(), 64U);
    EXPECT_EQ(video_ready.ready().metadata().height(), 48U);
    ASSERT_TRUE(video_ready.ready().has_thumbnail());
    const fs::path video_thumbnail = video_ready.ready().thumbnail().url();
    EXPECT_TRUE(is_jpeg(video_thumbnail)) << video_thumbnail;
    // Skipping 37 characters, a 36-character identifier and one separator, the rest of the
    // thumbnail's file name must equal this literal.
    EXPECT_EQ(video_thumbnail.filename().string().substr(37),
              "00000000-0000-0000-0000-000000000000.jpg");

    // An audio reference: ready, without a thumbnail.
    EXPECT_TRUE(host.add("add-audio", k_audio_ref, audio).has_success());
    auto audio_ready = host.update_of(k_audio_ref);
    ASSERT_TRUE(audio_ready.has_ready()) << audio_ready.DebugString();
    EXPECT_FALSE(audio_ready.ready().has_thumbnail());
    EXPECT_GT(audio_ready.ready().metadata().num_audio_channels(), 0U);

    // A duplicate publishes nothing; a transformation renders its own thumbnail.
    const auto duplicated = host.request("dup", [](ws::RequestEnvelope& e) {
        e.mutable_duplicate_media_reference()->set_source_uuid(k_video_ref);
        // The destination is sent wrapped in braces, yet everything after is addressed by the bare
        // k_copy_ref, so the braced form must be accepted as the same identifier.
        e.mutable_duplicate_media_reference()->set_dest_uuid(std::string("{") + k_copy_ref + "}");
    });
    EXPECT_TRUE(duplicated.success().has_duplicate_media_reference());
    const auto applied = host.request("apply", [](ws::RequestEnvelope& e) {
        e.mutable_apply_transformation()->set_uuid(k_copy_ref);
        auto* transformation = e.mutable_apply_transformation()->mutable_transformation();
        transformation->set_width(64);
        transformation->set_height(48);
        transformation->set_flip_horizontally(true);
    });
    EXPECT_TRUE(applied.success().has_apply_transformation());
    // A ping is answered while the snapshot job runs.
    EXPECT_EQ(host.ping("ping", 42).success().ping().id(), 42);
    auto copy_ready = host.update_of(k_copy_ref);
    ASSERT_TRUE(copy_ready.has_ready()) << copy_ready.DebugString();
    const fs::path copy_thumbnail = copy_ready.ready().thumbnail().url();
    // The copy's transformation gives it a separate thumbnail file, and the video's file must
    // survive because the video reference still names it.
    EXPECT_NE(copy_thumbnail, video_thumbnail);
    EXPECT_TRUE(is_jpeg(copy_thumbnail));
    EXPECT_TRUE(is_jpeg(video_thumbnail)) << "still used by the video reference";

    // Only the reply is checked here; no update is awaited for the triggered references.
    const auto triggered = host.request("trigger", [](ws::RequestEnvelope& e) {
        e.mutable_trigger_media_reference()->add_uuid(k_video_ref);
        e.mutable_trigger_media_reference()->add_uuid(k_audio_ref);
    });
    EXPECT_TRUE(triggered.success().has_trigger_media_reference());

    // A second client of the same show gets the same states and the same
    // notifications.
    Host second(socket_path());
    auto joined = second.start("start", sunday);
    ASSERT_TRUE(joined.has_success());
    auto states = by_uuid(joined.success().start().references());
    // Three entries: the video, the audio and the copy; the duplicate made its own reference.
    ASSERT_EQ(states.size(), 3U);
    EXPECT_EQ(states[k_video_ref].ready().thumbnail().url(), video_thumbnail.string());
    EXPECT_EQ(states[k_copy_ref].ready().thumbnail().url(), copy_thumbnail.string());
    EXPECT_FALSE(states[k_audio_ref].ready().has_thumbnail());

    const auto removed = host.request("remove", [](ws::RequestEnvelope& e) {
        e.mutable_remove_media_references()->add_uuid(k_video_ref);
        e.mutable_remove_media_references()->add_uuid(k_copy_ref);
        // With purge_asset set, removal also deletes both thumbnail files, which is checked below.
        e.mutable_remove_media_references()->set_purge_asset(true);
    });
    EXPECT_TRUE(removed.success().has_remove_media_references());
    // The second client joined Sunday, so it must receive the same removal notifications as the
    // host.
    for (Host* client : {&host, &second}) {
        EXPECT_TRUE(client->update_of(k_video_ref).has_removed());
        EXPECT_TRUE(client->update_of(k_copy_ref).has_removed());
    }
    EXPECT_FALSE(fs::exists(video_thumbnail));
    EXPECT_FALSE(fs::exists(copy_thumbnail));

    // The host moves to another show; the second client stays.
    auto changed = host.request("change", [&](ws::RequestEnvelope& e) {
        e.mutable_change_show_directory()->set_path(monday.string());
    });
    ASSERT_TRUE(changed.has_success()) << changed.failure().error_message();
    EXPECT_EQ(changed.success().change_show_directory().references_size(), 0);
    // The video's uuid is reused in Monday, which is a separate workspace from the Sunday one it
    // was removed from.
    EXPECT_TRUE(host.add("add-monday", k_video_ref, monday / "Media" / "Assets" / "clip.mp4")
                    .has_success());
    EXPECT_TRUE(host.update_of(k_video_ref).has_ready());

    // Sunday's publications reach only the client that stayed.
    const auto removed_audio = second.request("remove-audio", [](ws::RequestEnvelope& e) {
        e.mutable_remove_media_references()->add_uuid(k_audio_ref);
    });
    EXPECT_TRUE(removed_audio.has_success());
    EXPECT_TRUE(second.update_of(k_audio_ref).has_removed());
    // This ping is sent after the second client has already seen the audio removal, so a Sunday
    // notification addressed to the host would have been queued by now; none must be held.
    EXPECT_EQ(host.ping("after", 1).success().ping().id(), 1);
    EXPECT_FALSE(host.holds_notifications());

    // Both shows are saved for the next start.
    const auto config = testutil::read_file(config_file());
    // The saved paths are canonical, so the expected ones are resolved the same way before
    // searching the config text.
    EXPECT_NE(config.find(fs::canonical(sunday).string()), std::string::npos) << config;
    EXPECT_NE(config.find(fs::canonical(monday).string()), std::string::npos) << config;
    stop_service();
}

TEST_F(EndToEnd, AnswersFailuresWithTheirCodes) {
    const fs::path show = make_show("Sunday", k_media);
    const fs::path bare = scratch.path() / "shows" / "Bare";
    fs::create_directories(bare);
    start_service();
    Host host(socket_path());

    struct Expected {
        int code;
        std::string message;
    };
    // A reply without a failure records a non-fatal failure and yields a code of zero and an empty
    // message, which then also fail the comparisons below.
    auto failure_of = [](const ws::ReplyEnvelope& reply) {
        EXPECT_TRUE(reply.has_failure());
        return Expected{reply.failure().error_code(), reply.failure().error_message()};
    };
    auto expect = [&](const ws::ReplyEnvelope& reply, int code, const std::string& message) {
        const auto got = failure_of(reply);
        EXPECT_EQ(got.code, code) << got.message;
        EXPECT_EQ(got.message, message);
    };
    // Used where the end of the message comes from the file system watcher and is not fixed.
    auto expect_prefix = [&](const ws::ReplyEnvelope& reply, int code, const std::string& prefix) {
        const auto got = failure_of(reply);
        EXPECT_EQ(got.code, code) << got.message;
        EXPECT_TRUE(got.message.starts_with(prefix)) << got.message;
    };

    // Before a show is selected.
    expect(host.ping("ping-first", 1), 402,
           "Invalid request: First request must be SelectShowDirectory");
    // An empty body gets 400 rather than 402 even before a show is selected: the body is checked
    // before the show requirement.
    expect(host.request("empty-first", [](ws::RequestEnvelope&) {}), 400,
           "No request body was received");
    const fs::path missing = scratch.path() / "shows" / "Missing";
    expect(host.start("start-missing", missing), 500,
           "Path '" + missing.string() +
               "' can't be canonicalized and is probably invalid: No such file or directory (os "
               "error 2)");
    // The bare folder exists but was not made by make_show; the request fails at the watcher with
    // 203 instead of at canonicalisation.
    expect_prefix(host.start("start-bare", bare), 203, "File System Watcher error: ");
    ASSERT_TRUE(host.start("start", show).has_success());

    // After it.
    expect(host.start("start-again", show), 402,
           "Invalid request: Start can't be called second time");
    expect(host.request("empty", [](ws::RequestEnvelope&) {}), 400, "No request body was received");
    // Each malformed identifier is paired with the parser's exact message; for example the first
    // has 31 hex digits, so it reports expected 32, found 31.
    const std::pair<const char*, const char*> bad_uuids[] = {
        {"67e5504410b1426f9247bb680e5fe0c",
         "invalid length: expected length 32 for simple format, found 31"},
        {"67e55044-10b1-426f", "invalid group count: expected 5, found 3"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cZ",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
         "found `Z` at 36"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8",
         "invalid group length in group 0: expected 8, found 7"},
    };
    for (const auto& [text, error] : bad_uuids) {
        expect(host.add(std::string("bad-") + text, text, show / "Media" / "Assets" / "clip.mp4"),
               401, std::string("Invalid UUID: ") + error);
    }
    // Nothing has been added in this show yet, so duplicating k_video_ref must fail with 404.
    const auto unknown_source = host.request("dup-missing", [](ws::RequestEnvelope& e) {
        e.mutable_duplicate_media_reference()->set_source_uuid(k_video_ref);
        e.mutable_duplicate_media_reference()->set_dest_uuid(k_copy_ref);
    });
    expect(unknown_source, 404, std::string("Can't find reference: ") + k_video_ref);
    const auto without_transformation = host.request("apply-none", [](ws::RequestEnvelope& e) {
        e.mutable_apply_transformation()->set_uuid(k_video_ref);
    });
    expect(without_transformation, 402, "Invalid request: Transformation is required");

    // A failed change of show directory leaves the client where it was.
    const auto to_bare = host.request("change-bare", [&](ws::RequestEnvelope& e) {
        e.mutable_change_show_directory()->set_path(bare.string());
    });
    // After this failure the add below still succeeds, proving the client stayed on the original
    // show.
    expect_prefix(to_bare, 203, "File System Watcher error: ");
    EXPECT_TRUE(host.add("add", k_video_ref, show / "Media" / "Assets" / "clip.mp4").has_success());
    EXPECT_TRUE(host.update_of(k_video_ref).has_ready());

    // Every error reply was logged first.
    // The log is written by a background thread: wait for the lines to arrive.
    EXPECT_TRUE(testutil::wait_until([&] {
        // Thirteen error replies were sent: ping-first, empty-first, start-missing, start-bare,
        // start-again, empty, the four bad uuids, dup-missing, apply-none and change-bare.
        return log_count("Request ended up with an error. It will be sent to the client.") == 13U;
    })) << log_count("Request ended up with an error. It will be sent to the client.");
    EXPECT_TRUE(testutil::wait_until([&] {
        // Four of those thirteen happened before a show was selected: ping-first, empty-first,
        // start-missing and start-bare. The text must match the log line exactly as written.
        return log_count("Connecttion initialization attempt failed, error sent to client") == 4U;
    })) << log_count("Connecttion initialization attempt failed, error sent to client");
    stop_service();
}

TEST_F(EndToEnd, ARestartKeepsWorkspacesAndReferences) {
    const fs::path show = make_show("Sunday", k_media);
    start_service();
    std::map<std::string, ws::ReferenceUpdate> before;
    {
        Host host(socket_path());
        ASSERT_TRUE(host.start("start", show).has_success());
        ASSERT_TRUE(
            host.add("video", k_video_ref, show / "Media" / "Assets" / "clip.mp4").has_success());
        ASSERT_TRUE(host.update_of(k_video_ref).has_ready());
        ASSERT_TRUE(
            host.add("audio", k_audio_ref, show / "Media" / "Assets" / "tone.wav").has_success());
        ASSERT_TRUE(host.update_of(k_audio_ref).has_ready());
        // A second client's Start lists the stored states, which become the baseline compared
        // after the restart.
        Host again(socket_path());
        auto listed = again.start("start", show);
        before = by_uuid(listed.success().start().references());
    }
    ASSERT_EQ(before.size(), 2U);
    // Both connections end once their clients have gone.
    EXPECT_TRUE(testutil::wait_until([&] { return log_count("Stopped serving connection") == 2; }));
    const auto log = log_text();
    // The accept line must come before the serving line in the log.
    EXPECT_LT(log.find("New connection accepted."), log.find("Started serving connection"));
    stop_service();
    // Counted before the restart because log_count reads the whole log, and the check at the end
    // expects exactly one more line.
    const auto reused_before = log_count("Workspace is already running.");

    start_service();
    // The saved workspace is started with the service.
    ASSERT_TRUE(testutil::wait_until([&] { return log_count("Loading workspace.") >= 1; }));
    Host host(socket_path());
    auto listed = host.start("start", show);
    ASSERT_TRUE(listed.has_success()) << listed.failure().error_message();
    auto after = by_uuid(listed.success().start().references());
    ASSERT_EQ(after.size(), 2U);
    // States are compared as serialized bytes, so every field, thumbnail URL included, must be
    // unchanged by the restart.
    for (const auto& [uuid, state] : before) {
        EXPECT_EQ(after[uuid].SerializeAsString(), state.SerializeAsString()) << uuid;
    }
    EXPECT_TRUE(is_jpeg(after[k_video_ref].ready().thumbnail().url()));
    // A Start for a workspace loaded at startup reuses it and logs exactly one more line.
    EXPECT_TRUE(testutil::wait_until([&] {
        return log_count("Workspace is already running.") == reused_before + 1;
    })) << log_count("Workspace is already running.");
    stop_service();
}

}  // namespace
