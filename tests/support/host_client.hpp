#pragma once

// The built service as the host application meets it, without GoogleTest (the
// load benchmark uses it too): the folders a service runs in, its socket, the
// tiny test media made with the ffmpeg command, and a blocking host client.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/messages/codec.hpp"
#include "keeper_workspace.pb.h"
#include "support/testutil.hpp"

namespace host_service {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;

/// How long a host client waits for the next packet from the service (see
/// `testutil::k_event_timeout`).
inline constexpr std::chrono::milliseconds k_reply_timeout = testutil::k_event_timeout;

/// The folder of the service's own files below an XDG state or data folder.
inline fs::path app_folder_in(const fs::path& xdg_folder) {
    return xdg_folder / "Quillmarsh" / "Orvalis";
}

/// The socket that a service whose socket folder is `folder` listens on,
/// named after the effective user.
inline fs::path socket_in(const fs::path& folder) {
    return folder / ("qm_mm_" + testutil::account_name() + ".sock");
}

/// The environment of a service whose XDG folders are "state", "data" and
/// "run" in `home` (the last one created), without colours and at the default
/// log level; `extra` overrides it (an empty value removes the variable).
inline std::vector<std::string> service_environment(
    const fs::path& home, const std::map<std::string, std::string>& extra = {}) {
    fs::create_directories(home / "run");
    std::map<std::string, std::string> vars{{"XDG_STATE_HOME", (home / "state").string()},
                                            {"XDG_DATA_HOME", (home / "data").string()},
                                            {"XDG_RUNTIME_DIR", (home / "run").string()},
                                            {"NO_COLOR", "1"},
                                            {"KEEPER_LOG", ""}};
    for (const auto& [name, value] : extra) vars[name] = value;
    return testutil::environment_with(vars);
}

/// Runs the ffmpeg command with lavfi input `source` and `options` into
/// `path`; true on success.
inline bool run_ffmpeg(const std::string& source, const std::string& options,
                       const fs::path& path) {
    const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i " +
                                source + " " + options + " '" + path.string() + "'";
    return std::system(command.c_str()) == 0;
}

/// Makes a video of 64x48 pixels and one second at `path`; true on success.
inline bool make_video(const fs::path& path) {
    return run_ffmpeg("testsrc=size=64x48:rate=10", "-t 1 -pix_fmt yuv420p", path);
}

/// Makes a one-second tone of 440 Hz at `path`; true on success.
inline bool make_audio(const fs::path& path) {
    return run_ffmpeg("sine=frequency=440:duration=1", "", path);
}

/// The scratch folder of this program's test media.
inline const fs::path& media_folder() {
    static const testutil::ScratchDir dir;
    return dir.path();
}

/// `path` once `make` has made it; throws when it cannot.
inline fs::path made(const fs::path& path, bool (*make)(const fs::path&)) {
    if (!make(path)) throw std::runtime_error("ffmpeg could not make " + path.string());
    return path;
}

/// The test video (64x48, one second), made once per program.
inline const fs::path& test_video() {
    static const fs::path video = made(media_folder() / "clip.mp4", make_video);
    return video;
}

/// The test audio (one second), made once per program.
inline const fs::path& test_audio() {
    static const fs::path audio = made(media_folder() / "tone.wav", make_audio);
    return audio;
}

/// An 8-byte version message: `command` and the version major.minor.patch.
inline std::string offer(int major, int minor, int patch, const char* command = "mmver") {
    return std::string(command, 5) + static_cast<char>(major) + static_cast<char>(minor) +
           static_cast<char>(patch);
}

/// Completes a request envelope with its request.
using Fill = std::function<void(ws::RequestEnvelope&)>;

/// `Start` with the show directory `show`.
inline Fill start_request(const fs::path& show) {
    return [show](ws::RequestEnvelope& e) { e.mutable_start()->set_show_directory(show.string()); };
}

/// `AddMediaReference` of `uuid` to the media file `media`.
inline Fill add_request(const std::string& uuid, const fs::path& media) {
    return [uuid, media](ws::RequestEnvelope& e) {
        e.mutable_add_media_reference()->set_uuid(uuid);
        e.mutable_add_media_reference()->set_url(media.string());
    };
}

/// `ApplyTransformation` to the reference `uuid` of a transformation that only
/// sets the snapshot's size to `width` x `height`.
inline Fill apply_size_request(const std::string& uuid, int width, int height) {
    return [uuid, width, height](ws::RequestEnvelope& e) {
        e.mutable_apply_transformation()->set_uuid(uuid);
        auto* transformation = e.mutable_apply_transformation()->mutable_transformation();
        transformation->set_width(width);
        transformation->set_height(height);
    };
}

/// `Ping` with the number `id`.
inline Fill ping_request(int id) {
    return [id](ws::RequestEnvelope& e) { e.mutable_ping()->set_id(id); };
}

/// The encoded bytes of `message`.
inline std::string encoded(const google::protobuf::Message& message) {
    const auto bytes = keeper_common::messages::encode_message(message);
    return {bytes.begin(), bytes.end()};
}

/// One request as a framed packet: the envelope with header `id` that `fill`
/// completes.
inline std::string request_packet(const std::string& id, const Fill& fill) {
    ws::ClientMessage message;
    message.mutable_payload()->mutable_header()->set_id(id);
    fill(*message.mutable_payload());
    return testutil::SocketClient::frame(encoded(message));
}

/// The server message in the payload `packet`; nothing when it does not decode.
inline std::optional<ws::ServerMessage> decode_server_message(const std::string& packet) {
    auto decoded = keeper_common::messages::decode_as<ws::ServerMessage>(
        std::span(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

/// True when `reply` came and is a success.
inline bool succeeded(const std::optional<ws::ReplyEnvelope>& reply) {
    return reply && reply->has_success();
}

/// The uuids of the references that a successful `Start` reply lists.
inline std::set<std::string> listed_uuids(const ws::ReplyEnvelope& started) {
    std::set<std::string> uuids;
    for (const auto& update : started.success().start().references()) uuids.insert(update.uuid());
    return uuids;
}

/// A host client after its version handshake: requests and replies in
/// packets. Notifications that arrive while it waits for a reply are held for
/// the calls that wait for notifications. Blocking; one thread at a time.
class HostClient {
  public:
    /// Connects to `socket` and offers version 1.0.3; throws when there is no
    /// service or it refuses the offer.
    explicit HostClient(const fs::path& socket) : socket_(socket, k_reply_timeout) {
        if (!socket_.connected() || !socket_.write_all(offer(1, 0, 3)) ||
            socket_.read_exact(8) != offer(1, 0, 0, "mmvac")) {
            throw std::runtime_error("no connection to the service");
        }
    }

    /// Sends one request with header `id` that `fill` completes; false when the
    /// connection is broken.
    bool send(const std::string& id, const Fill& fill) {
        return socket_.write_all(request_packet(id, fill));
    }

    /// The next message from the service; nothing on a broken stream or after
    /// `k_reply_timeout`.
    std::optional<ws::ServerMessage> receive() {
        auto payload = socket_.read_packet();
        if (!payload) return std::nullopt;
        return decode_server_message(*payload);
    }

    /// The next reply, whatever its header.
    std::optional<ws::ReplyEnvelope> reply() { return read_reply(nullptr); }

    /// The reply to `id`; nothing when the stream ends or another reply comes
    /// first.
    std::optional<ws::ReplyEnvelope> reply(const std::string& id) {
        auto got = read_reply(nullptr);
        if (!got || got->header().id() != id) return std::nullopt;
        return got;
    }

    /// The bytes of the next reply packet as the service wrote them.
    std::optional<std::string> reply_packet() {
        std::string packet;
        if (!read_reply(&packet)) return std::nullopt;
        return packet;
    }

    /// Sends request `id` that `fill` completes and waits for its reply.
    std::optional<ws::ReplyEnvelope> ask(const std::string& id, const Fill& fill) {
        if (!send(id, fill)) return std::nullopt;
        return reply(id);
    }

    /// The next notification, held or still to come; nothing when a reply
    /// comes first or the stream ends.
    std::optional<ws::ReferenceUpdate> notification() {
        return notification_where([](const ws::ReferenceUpdate&) { return true; });
    }

    /// The next notification about `uuid`; the others are held.
    std::optional<ws::ReferenceUpdate> notification(const std::string& uuid) {
        return notification_where([&](const ws::ReferenceUpdate& u) { return u.uuid() == uuid; });
    }

    /// The next notification about `uuid` that is no longer pending (ready,
    /// failed or removed); the others are held.
    std::optional<ws::ReferenceUpdate> settled(const std::string& uuid) {
        return notification_where(
            [&](const ws::ReferenceUpdate& u) { return u.uuid() == uuid && !u.has_pending(); });
    }

    /// Whether notifications are held that no call has taken yet.
    [[nodiscard]] bool holds_notifications() const { return !held_.empty(); }

    /// The socket, for writing bytes as they stand and reading what follows.
    testutil::SocketClient& socket() { return socket_; }

  private:
    /// Reads up to the next reply, holding the notifications before it; its
    /// packet goes to `packet` when given.
    std::optional<ws::ReplyEnvelope> read_reply(std::string* packet) {
        while (auto payload = socket_.read_packet()) {
            auto message = decode_server_message(*payload);
            if (!message) return std::nullopt;
            if (message->has_notification()) {
                held_.push_back(message->notification().reference());
                continue;
            }
            if (packet != nullptr) *packet = std::move(*payload);
            return message->reply();
        }
        return std::nullopt;
    }

    /// The first held notification that `wanted` takes, else the first one
    /// read that it takes, holding the others.
    std::optional<ws::ReferenceUpdate> notification_where(
        const std::function<bool(const ws::ReferenceUpdate&)>& wanted) {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (wanted(*it)) {
                auto update = std::move(*it);
                held_.erase(it);
                return update;
            }
        }
        while (auto message = receive()) {
            if (!message->has_notification()) return std::nullopt;
            if (wanted(message->notification().reference()))
                return message->notification().reference();
            held_.push_back(message->notification().reference());
        }
        return std::nullopt;
    }

    testutil::SocketClient socket_;
    std::deque<ws::ReferenceUpdate> held_;
};

/// The references that a fresh client's `Start` on `show` lists; nothing when
/// there is no service or the request fails.
inline std::optional<std::vector<ws::ReferenceUpdate>> listed_references(const fs::path& socket,
                                                                         const fs::path& show) {
    try {
        HostClient host(socket);
        const auto reply = host.ask("start", start_request(show));
        if (!succeeded(reply)) return std::nullopt;
        const auto& references = reply->success().start().references();
        return std::vector<ws::ReferenceUpdate>(references.begin(), references.end());
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

}  // namespace host_service
