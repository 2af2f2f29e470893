// The built service end to end, as the host application uses it: mediakeeper
// (which starts the built framegrabber) with temporary XDG folders, a client on
// its socket that performs the handshake and sends requests, real media made
// with the ffmpeg command, and thumbnails checked on disk.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/messages/codec.hpp"
#include "common/pipe_name.hpp"
#include "keeper_workspace.pb.h"
#include "support/testutil.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using testutil::Program;

constexpr auto k_reply_timeout = std::chrono::seconds(60);

/// Test media made once per program: a 64x48 video of one second and a
/// one-second audio file.
struct Media {
    fs::path video;
    fs::path audio;

    static const Media& get() {
        static testutil::ScratchDir dir;
        static const Media media = [] {
            Media m{dir.path() / "clip.mp4", dir.path() / "tone.wav"};
            const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
            const std::string video =
                ffmpeg + "-f lavfi -i testsrc=size=64x48:rate=10 -t 1 -pix_fmt yuv420p '" +
                m.video.string() + "'";
            const std::string audio =
                ffmpeg + "-f lavfi -i sine=frequency=440:duration=1 '" + m.audio.string() + "'";
            if (std::system(video.c_str()) != 0 || std::system(audio.c_str()) != 0) {
                throw std::runtime_error("ffmpeg could not make the test media");
            }
            return m;
        }();
        return media;
    }
};

bool is_jpeg(const fs::path& path) {
    const auto bytes = testutil::read_file(path);
    return bytes.size() > 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8;
}

/// A client of the service as the host application is one: the handshake,
/// then requests and replies in packets.
class Client {
  public:
    explicit Client(const fs::path& socket) : socket_(socket, k_reply_timeout) {
        if (!socket_.connected()) throw std::runtime_error("cannot connect to the service");
        socket_.write_all(std::string("mmver\x01\x00\x03", 8));
        if (socket_.read_exact(8) != std::string("mmvac\x01\x00\x00", 8)) {
            throw std::runtime_error("the service refused the handshake");
        }
    }

    /// Sends an envelope with header `id` that `fill` completes.
    void request(const std::string& id, const std::function<void(ws::RequestEnvelope&)>& fill) {
        ws::ClientMessage message;
        message.mutable_payload()->mutable_header()->set_id(id);
        fill(*message.mutable_payload());
        send(message);
    }

    void send(const ws::ClientMessage& message) {
        const auto bytes = keeper_common::messages::encode_message(message);
        ASSERT_TRUE(socket_.write_packet(std::string(bytes.begin(), bytes.end())));
    }

    /// The next message from the service.
    std::optional<ws::ServerMessage> receive() {
        auto payload = socket_.read_packet();
        if (!payload) return std::nullopt;
        auto decoded = keeper_common::messages::decode_as<ws::ServerMessage>(
            std::span(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size()));
        if (!decoded) return std::nullopt;
        return std::move(*decoded);
    }

    /// The reply to `id`; notifications that come first are kept for
    /// `notification`.
    ws::ReplyEnvelope reply(const std::string& id) {
        while (auto message = receive()) {
            if (message->has_notification()) {
                held_.push_back(message->notification().reference());
                continue;
            }
            EXPECT_EQ(message->reply().header().id(), id);
            return message->reply();
        }
        ADD_FAILURE() << "no reply to " << id;
        return {};
    }

    /// The next notification about `uuid`; notifications about other
    /// references are kept.
    ws::ReferenceUpdate notification(const std::string& uuid) {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->uuid() == uuid) {
                auto update = *it;
                held_.erase(it);
                return update;
            }
        }
        while (auto message = receive()) {
            if (message->has_reply()) {
                ADD_FAILURE() << "unexpected reply " << message->reply().header().id();
                continue;
            }
            if (message->notification().reference().uuid() == uuid)
                return message->notification().reference();
            held_.push_back(message->notification().reference());
        }
        ADD_FAILURE() << "no notification about " << uuid;
        return {};
    }

    /// Whether any notification has been kept back.
    [[nodiscard]] bool holds_notifications() const { return !held_.empty(); }

    ws::ReplyEnvelope start(const std::string& id, const fs::path& show) {
        request(id, [&](ws::RequestEnvelope& e) {
            e.mutable_start()->set_show_directory(show.string());
        });
        return reply(id);
    }

    ws::ReplyEnvelope add(const std::string& id, const std::string& uuid, const fs::path& media) {
        request(id, [&](ws::RequestEnvelope& e) {
            e.mutable_add_media_reference()->set_uuid(uuid);
            e.mutable_add_media_reference()->set_url(media.string());
        });
        return reply(id);
    }

    ws::ReplyEnvelope ping(const std::string& id, int value) {
        request(id, [&](ws::RequestEnvelope& e) { e.mutable_ping()->set_id(value); });
        return reply(id);
    }

  private:
    testutil::SocketClient socket_;
    std::vector<ws::ReferenceUpdate> held_;
};

std::map<std::string, ws::ReferenceUpdate> by_uuid(
    const google::protobuf::RepeatedPtrField<ws::ReferenceUpdate>& list) {
    std::map<std::string, ws::ReferenceUpdate> out;
    for (const auto& update : list) out[update.uuid()] = update;
    return out;
}

class EndToEnd : public ::testing::Test {
  protected:
    testutil::ScratchDir scratch;
    std::unique_ptr<Program> service;

    fs::path state() const { return scratch.path() / "state"; }
    fs::path data() const { return scratch.path() / "data"; }
    fs::path runtime() const { return scratch.path() / "run"; }
    fs::path logs() const { return state() / "Quillmarsh" / "Orvalis" / "Logs"; }
    fs::path config_file() const {
        return data() / "Quillmarsh" / "Orvalis" / "media-manager.toml";
    }
    fs::path socket_path() const { return runtime() / keeper_common::socket_file_name("qm_mm"); }

    /// A show directory with "Media/Assets" holding the test media; without
    /// the assets folder when `with_assets` is false.
    fs::path make_show(const std::string& name, bool with_assets = true) {
        const fs::path show = scratch.path() / "shows" / name;
        if (with_assets) {
            fs::create_directories(show / "Media" / "Assets");
            fs::copy_file(Media::get().video, show / "Media" / "Assets" / "clip.mp4");
            fs::copy_file(Media::get().audio, show / "Media" / "Assets" / "tone.wav");
        } else {
            fs::create_directories(show);
        }
        return show;
    }

    std::string log_text() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logs(), ec))
            all += testutil::read_file(e.path());
        return all;
    }

    /// Starts the service and waits until it listens.
    void start_service() {
        fs::create_directories(runtime());
        const auto env = testutil::environment_with({{"XDG_STATE_HOME", state().string()},
                                                     {"XDG_DATA_HOME", data().string()},
                                                     {"XDG_RUNTIME_DIR", runtime().string()},
                                                     {"NO_COLOR", "1"},
                                                     {"KEEPER_LOG", "debug"}});
        const auto listening_before = count_of("Started listening");
        const auto windows_before = count_of("Hidden window created successfully.");
        service = std::make_unique<Program>(testutil::built_program("mediakeeper/mediakeeper"),
                                            std::vector<std::string>{}, env, scratch.path());
        ASSERT_TRUE(testutil::wait_until(
            [&] {
                // The hidden window turns SIGTERM into a stop once it exists.
                return count_of("Started listening") > listening_before &&
                       count_of("Hidden window created successfully.") > windows_before &&
                       fs::exists(socket_path());
            },
            std::chrono::seconds(30)))
            << service->err();
    }

    void stop_service() {
        service->signal(SIGTERM);
        EXPECT_EQ(service->wait(), 0) << service->err();
    }

    std::size_t count_of(const std::string& text) const {
        const auto log = log_text();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    void TearDown() override {
        if (HasFailure())
            std::cout << "---- service log ----\n"
                      << log_text() << "---- stderr ----\n"
                      << (service ? service->err() : "") << '\n';
    }
};

constexpr const char* k_video_ref = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* k_audio_ref = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* k_copy_ref = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST_F(EndToEnd, ServesShowsToTheHostApplication) {
    const fs::path sunday = make_show("Sunday");
    const fs::path monday = make_show("Monday");
    const fs::path video = sunday / "Media" / "Assets" / "clip.mp4";
    const fs::path audio = sunday / "Media" / "Assets" / "tone.wav";
    start_service();
    Client host(socket_path());

    auto started = host.start("start", sunday);
    ASSERT_TRUE(started.has_success()) << started.failure().error_message();
    EXPECT_EQ(started.success().start().references_size(), 0);
    EXPECT_TRUE(fs::exists(sunday / "Media"));

    // A video reference, its identifier sent in upper case without hyphens.
    EXPECT_TRUE(host.add("add-video", "67E5504410B1426F9247BB680E5FE0C8", video)
                    .success()
                    .has_add_media_reference());
    auto video_ready = host.notification(k_video_ref);
    ASSERT_TRUE(video_ready.has_ready()) << video_ready.DebugString();
    EXPECT_EQ(video_ready.ready().metadata().width(), 64U);
    EXPECT_EQ(video_ready.ready().metadata().height(), 48U);
    ASSERT_TRUE(video_ready.ready().has_thumbnail());
    const fs::path video_thumbnail = video_ready.ready().thumbnail().url();
    EXPECT_TRUE(is_jpeg(video_thumbnail)) << video_thumbnail;
    EXPECT_EQ(video_thumbnail.filename().string().substr(37),
              "00000000-0000-0000-0000-000000000000.jpg");

    // An audio reference: ready, without a thumbnail.
    EXPECT_TRUE(host.add("add-audio", k_audio_ref, audio).has_success());
    auto audio_ready = host.notification(k_audio_ref);
    ASSERT_TRUE(audio_ready.has_ready()) << audio_ready.DebugString();
    EXPECT_FALSE(audio_ready.ready().has_thumbnail());
    EXPECT_GT(audio_ready.ready().metadata().num_audio_channels(), 0U);

    // A duplicate publishes nothing; a transformation renders its own thumbnail.
    host.request("dup", [](ws::RequestEnvelope& e) {
        e.mutable_duplicate_media_reference()->set_source_uuid(k_video_ref);
        e.mutable_duplicate_media_reference()->set_dest_uuid(std::string("{") + k_copy_ref + "}");
    });
    EXPECT_TRUE(host.reply("dup").success().has_duplicate_media_reference());
    host.request("apply", [](ws::RequestEnvelope& e) {
        e.mutable_apply_transformation()->set_uuid(k_copy_ref);
        auto* transformation = e.mutable_apply_transformation()->mutable_transformation();
        transformation->set_width(64);
        transformation->set_height(48);
        transformation->set_flip_horizontally(true);
    });
    EXPECT_TRUE(host.reply("apply").success().has_apply_transformation());
    // A ping is answered while the snapshot job runs.
    EXPECT_EQ(host.ping("ping", 42).success().ping().id(), 42);
    auto copy_ready = host.notification(k_copy_ref);
    ASSERT_TRUE(copy_ready.has_ready()) << copy_ready.DebugString();
    const fs::path copy_thumbnail = copy_ready.ready().thumbnail().url();
    EXPECT_NE(copy_thumbnail, video_thumbnail);
    EXPECT_TRUE(is_jpeg(copy_thumbnail));
    EXPECT_TRUE(is_jpeg(video_thumbnail)) << "still used by the video reference";

    host.request("trigger", [](ws::RequestEnvelope& e) {
        e.mutable_trigger_media_reference()->add_uuid(k_video_ref);
        e.mutable_trigger_media_reference()->add_uuid(k_audio_ref);
    });
    EXPECT_TRUE(host.reply("trigger").success().has_trigger_media_reference());

    // A second client of the same show gets the same states and the same
    // notifications.
    Client second(socket_path());
    auto joined = second.start("start", sunday);
    ASSERT_TRUE(joined.has_success());
    auto states = by_uuid(joined.success().start().references());
    ASSERT_EQ(states.size(), 3U);
    EXPECT_EQ(states[k_video_ref].ready().thumbnail().url(), video_thumbnail.string());
    EXPECT_EQ(states[k_copy_ref].ready().thumbnail().url(), copy_thumbnail.string());
    EXPECT_FALSE(states[k_audio_ref].ready().has_thumbnail());

    host.request("remove", [](ws::RequestEnvelope& e) {
        e.mutable_remove_media_references()->add_uuid(k_video_ref);
        e.mutable_remove_media_references()->add_uuid(k_copy_ref);
        e.mutable_remove_media_references()->set_purge_asset(true);
    });
    EXPECT_TRUE(host.reply("remove").success().has_remove_media_references());
    for (Client* client : {&host, &second}) {
        EXPECT_TRUE(client->notification(k_video_ref).has_removed());
        EXPECT_TRUE(client->notification(k_copy_ref).has_removed());
    }
    EXPECT_FALSE(fs::exists(video_thumbnail));
    EXPECT_FALSE(fs::exists(copy_thumbnail));

    // The host moves to another show; the second client stays.
    host.request("change", [&](ws::RequestEnvelope& e) {
        e.mutable_change_show_directory()->set_path(monday.string());
    });
    auto changed = host.reply("change");
    ASSERT_TRUE(changed.has_success()) << changed.failure().error_message();
    EXPECT_EQ(changed.success().change_show_directory().references_size(), 0);
    EXPECT_TRUE(host.add("add-monday", k_video_ref, monday / "Media" / "Assets" / "clip.mp4")
                    .has_success());
    EXPECT_TRUE(host.notification(k_video_ref).has_ready());

    // Sunday's publications reach only the client that stayed.
    second.request("remove-audio", [](ws::RequestEnvelope& e) {
        e.mutable_remove_media_references()->add_uuid(k_audio_ref);
    });
    EXPECT_TRUE(second.reply("remove-audio").has_success());
    EXPECT_TRUE(second.notification(k_audio_ref).has_removed());
    EXPECT_EQ(host.ping("after", 1).success().ping().id(), 1);
    EXPECT_FALSE(host.holds_notifications());

    // Both shows are saved for the next start.
    const auto config = testutil::read_file(config_file());
    EXPECT_NE(config.find(fs::canonical(sunday).string()), std::string::npos) << config;
    EXPECT_NE(config.find(fs::canonical(monday).string()), std::string::npos) << config;
    stop_service();
}

TEST_F(EndToEnd, AnswersFailuresWithTheirCodes) {
    const fs::path show = make_show("Sunday");
    const fs::path bare = make_show("Bare", false);
    start_service();
    Client host(socket_path());

    struct Expected {
        int code;
        std::string message;
    };
    auto failure_of = [](const ws::ReplyEnvelope& reply) {
        EXPECT_TRUE(reply.has_failure());
        return Expected{reply.failure().error_code(), reply.failure().error_message()};
    };
    auto expect = [&](const ws::ReplyEnvelope& reply, int code, const std::string& message) {
        const auto got = failure_of(reply);
        EXPECT_EQ(got.code, code) << got.message;
        EXPECT_EQ(got.message, message);
    };
    auto expect_prefix = [&](const ws::ReplyEnvelope& reply, int code, const std::string& prefix) {
        const auto got = failure_of(reply);
        EXPECT_EQ(got.code, code) << got.message;
        EXPECT_TRUE(got.message.starts_with(prefix)) << got.message;
    };

    // Before a show is selected.
    expect(host.ping("ping-first", 1), 402,
           "Invalid request: First request must be SelectShowDirectory");
    host.request("empty-first", [](ws::RequestEnvelope&) {});
    expect(host.reply("empty-first"), 400, "No request body was received");
    const fs::path missing = scratch.path() / "shows" / "Missing";
    expect(host.start("start-missing", missing), 500,
           "Path '" + missing.string() +
               "' can't be canonicalized and is probably invalid: No such file or directory (os "
               "error 2)");
    expect_prefix(host.start("start-bare", bare), 203, "File System Watcher error: ");
    ASSERT_TRUE(host.start("start", show).has_success());

    // After it.
    expect(host.start("start-again", show), 402,
           "Invalid request: Start can't be called second time");
    host.request("empty", [](ws::RequestEnvelope&) {});
    expect(host.reply("empty"), 400, "No request body was received");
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
    host.request("dup-missing", [](ws::RequestEnvelope& e) {
        e.mutable_duplicate_media_reference()->set_source_uuid(k_video_ref);
        e.mutable_duplicate_media_reference()->set_dest_uuid(k_copy_ref);
    });
    expect(host.reply("dup-missing"), 404, std::string("Can't find reference: ") + k_video_ref);
    host.request("apply-none", [](ws::RequestEnvelope& e) {
        e.mutable_apply_transformation()->set_uuid(k_video_ref);
    });
    expect(host.reply("apply-none"), 402, "Invalid request: Transformation is required");

    // A failed change of show directory leaves the client where it was.
    host.request("change-bare", [&](ws::RequestEnvelope& e) {
        e.mutable_change_show_directory()->set_path(bare.string());
    });
    expect_prefix(host.reply("change-bare"), 203, "File System Watcher error: ");
    EXPECT_TRUE(host.add("add", k_video_ref, show / "Media" / "Assets" / "clip.mp4").has_success());
    EXPECT_TRUE(host.notification(k_video_ref).has_ready());

    // Every error reply was logged first.
    // The log is written by a background thread: wait for the lines to arrive.
    EXPECT_TRUE(testutil::wait_until(
        [&] { return count_of("Request ended up with an error. It will be sent to the client.") == 13U; }))
        << count_of("Request ended up with an error. It will be sent to the client.");
    EXPECT_TRUE(testutil::wait_until(
        [&] { return count_of("Connecttion initialization attempt failed, error sent to client") == 4U; }))
        << count_of("Connecttion initialization attempt failed, error sent to client");
    stop_service();
}

TEST_F(EndToEnd, ARestartKeepsWorkspacesAndReferences) {
    const fs::path show = make_show("Sunday");
    start_service();
    std::map<std::string, ws::ReferenceUpdate> before;
    {
        Client host(socket_path());
        ASSERT_TRUE(host.start("start", show).has_success());
        ASSERT_TRUE(
            host.add("video", k_video_ref, show / "Media" / "Assets" / "clip.mp4").has_success());
        ASSERT_TRUE(host.notification(k_video_ref).has_ready());
        ASSERT_TRUE(
            host.add("audio", k_audio_ref, show / "Media" / "Assets" / "tone.wav").has_success());
        ASSERT_TRUE(host.notification(k_audio_ref).has_ready());
        Client again(socket_path());
        auto listed = again.start("start", show);
        before = by_uuid(listed.success().start().references());
    }
    ASSERT_EQ(before.size(), 2U);
    // Both connections end once their clients have gone.
    EXPECT_TRUE(testutil::wait_until([&] { return count_of("Stopped serving connection") == 2; }));
    const auto log = log_text();
    EXPECT_LT(log.find("New connection accepted."), log.find("Started serving connection"));
    stop_service();
    const auto reused_before = count_of("Workspace is already running.");

    start_service();
    // The saved workspace is started with the service.
    ASSERT_TRUE(testutil::wait_until([&] { return count_of("Loading workspace.") >= 1; }));
    Client host(socket_path());
    auto listed = host.start("start", show);
    ASSERT_TRUE(listed.has_success()) << listed.failure().error_message();
    auto after = by_uuid(listed.success().start().references());
    ASSERT_EQ(after.size(), 2U);
    for (const auto& [uuid, state] : before) {
        EXPECT_EQ(after[uuid].SerializeAsString(), state.SerializeAsString()) << uuid;
    }
    EXPECT_TRUE(is_jpeg(after[k_video_ref].ready().thumbnail().url()));
    EXPECT_TRUE(testutil::wait_until([&] { return count_of("Workspace is already running.") == reused_before + 1; }))
        << count_of("Workspace is already running.");
    stop_service();
}

}  // namespace
