#pragma once

// The mixed load of bench_memory: every kind of host client and every kind of
// change to the media files, on show directories that each hold videos,
// pictures and a sound.
//
// - Working clients read everything and, about once in 1.75 s, add two
//   references (of a video, a picture or the sound), apply a transformation
//   to the first, duplicate the second now and then, duplicate a reference
//   that does not exist, remove the second (and its copy), add a reference of
//   a media file of their own and remove it with its asset purged, trigger
//   the first, send a bad request, ping, and every tenth round move to another
//   show. The first reference is kept one round in five.
// - Vanishing clients, one every two seconds: each selects a show, sends
//   requests without reading a reply and closes: eight pings; an add, an apply
//   and a duplicate; a move to another show; or a packet announcing more than
//   the service takes.
// - Silent clients, two at a time: each selects a show, one of them sends a
//   ping, and then they read nothing for 90 s before they close.
// - File churn, one change every two seconds in a random show, in turn: a
//   video overwritten, a video renamed and named back, a picture deleted and
//   restored, a picture turned into a sound (and the next time back into a
//   picture).

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/host_client.hpp"
#include "support/testutil.hpp"

namespace bench_load {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using Clock = std::chrono::steady_clock;
using host_service::HostClient;

/// The media the loads copy into their shows, made with the ffmpeg command.
struct Media {
    fs::path video;
    fs::path picture;
    fs::path sound;
};

/// Makes the media in `folder`; false when ffmpeg fails.
inline bool make_media(const fs::path& folder, Media& media) {
    media = {folder / "clip.mp4", folder / "picture.jpg", folder / "tone.wav"};
    return host_service::make_video(media.video) &&
           host_service::run_ffmpeg("testsrc=size=64x48:rate=1", "-frames:v 1", media.picture) &&
           host_service::make_audio(media.sound);
}

inline constexpr int k_videos_per_show = 4;
inline constexpr int k_pictures_per_show = 2;

inline fs::path assets_of(const fs::path& show) { return show / "Media" / "Assets"; }

inline fs::path video_of(const fs::path& show, int n) {
    return assets_of(show) / ("clip-" + std::to_string(n) + ".mp4");
}

inline fs::path picture_of(const fs::path& show, int n) {
    return assets_of(show) / ("picture-" + std::to_string(n) + ".jpg");
}

inline fs::path sound_of(const fs::path& show) { return assets_of(show) / "tone.wav"; }

/// `count` show directories in `home`, each with four copies of the video and,
/// with `every_kind`, two of the picture and one of the sound.
inline std::vector<fs::path> make_shows(const fs::path& home, unsigned count, const Media& media,
                                        bool every_kind) {
    std::vector<fs::path> shows;
    for (unsigned s = 0; s < count; ++s) {
        const fs::path show = home / "shows" / ("show-" + std::to_string(s));
        fs::create_directories(assets_of(show));
        for (int v = 0; v < k_videos_per_show; ++v) fs::copy_file(media.video, video_of(show, v));
        if (every_kind) {
            for (int p = 0; p < k_pictures_per_show; ++p)
                fs::copy_file(media.picture, picture_of(show, p));
            fs::copy_file(media.sound, sound_of(show));
        }
        shows.push_back(show);
    }
    return shows;
}

/// A random reference identifier.
inline std::string new_uuid(std::mt19937_64& random) {
    char text[40];
    const auto a = random();
    const auto b = random();
    std::snprintf(text, sizeof(text), "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a),
                  static_cast<unsigned>(a >> 32) & 0xffff, static_cast<unsigned>(a >> 48) & 0xfff,
                  static_cast<unsigned>(b) & 0xfff,
                  static_cast<unsigned long long>(b >> 12) & 0xffffffffffffULL);
    return text;
}

inline host_service::Fill change_request(const fs::path& show) {
    return [show](ws::RequestEnvelope& e) {
        e.mutable_change_show_directory()->set_path(show.string());
    };
}

inline host_service::Fill transformation_request(const std::string& uuid, int size) {
    return host_service::apply_size_request(uuid, size, size * 3 / 4);
}

inline host_service::Fill remove_request(std::vector<std::string> uuids, bool purge = false) {
    return [uuids = std::move(uuids), purge](ws::RequestEnvelope& e) {
        for (const auto& uuid : uuids) e.mutable_remove_media_references()->add_uuid(uuid);
        e.mutable_remove_media_references()->set_purge_asset(purge);
    };
}

inline host_service::Fill duplicate_request(const std::string& source, const std::string& dest) {
    return [source, dest](ws::RequestEnvelope& e) {
        e.mutable_duplicate_media_reference()->set_source_uuid(source);
        e.mutable_duplicate_media_reference()->set_dest_uuid(dest);
    };
}

inline host_service::Fill trigger_request(const std::string& uuid) {
    return [uuid](ws::RequestEnvelope& e) { e.mutable_trigger_media_reference()->add_uuid(uuid); };
}

/// What the mixed load did, counted by all its threads.
struct MixedCounts {
    std::atomic<unsigned long> requests{0};
    // Requests answered with an error code: bad requests, and requests that
    // met a media file the churn had taken away.
    std::atomic<unsigned long> error_replies{0};
    std::atomic<unsigned long> kept{0};
    std::atomic<unsigned long> vanished{0};
    std::atomic<unsigned long> silent{0};
    std::atomic<unsigned long> file_changes{0};
    // A working client whose stream broke or whose reply did not come.
    std::atomic<unsigned> failures{0};
};

/// A host client that reads every notification: while it waits for a reply,
/// and while it pauses between requests.
class ReadingClient {
  public:
    explicit ReadingClient(const fs::path& socket) : host_(socket) {}

    /// Request `fill` and its reply; nothing on a broken stream.
    std::optional<ws::ReplyEnvelope> call(const host_service::Fill& fill) {
        const std::string id = std::to_string(++requests_);
        if (!host_.send(id, fill)) return std::nullopt;
        return next_reply();
    }

    bool succeeds(const host_service::Fill& fill) {
        auto reply = call(fill);
        return reply && reply->has_success();
    }

    /// Writes `payload` as one packet as it stands; false on a broken stream.
    bool send_raw(const std::string& payload) { return host_.socket().write_packet(payload); }

    /// Reads up to the next reply, taking the notifications before it.
    std::optional<ws::ReplyEnvelope> next_reply() {
        while (auto next = host_.receive()) {
            if (next->has_reply()) return next->reply();
        }
        return std::nullopt;
    }

    /// Reads notifications for `pause`; false when the stream broke.
    bool pause(std::chrono::milliseconds pause) {
        const auto until = Clock::now() + pause;
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
            pollfd p{host_.socket().fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
            if (!host_.receive()) return false;
        }
        return true;
    }

  private:
    HostClient host_;
    unsigned long requests_ = 0;
};

/// Sleeps for `duration` in short steps, ending early once `stop` is set.
inline void sleep_unless_stopped(std::chrono::milliseconds duration,
                                 const std::atomic<bool>& stop) {
    const auto until = Clock::now() + duration;
    while (!stop && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

/// The bad requests a working client sends in turn. Each leaves the
/// connection open; `answered` tells whether the service replies to it.
struct BadRequest {
    const char* name;
    bool answered;
};

inline constexpr BadRequest k_bad_requests[] = {
    {"a payload that is no message", false},      {"an envelope without header", false},
    {"an envelope without request", true},        {"a second Start", true},
    {"an add with a malformed identifier", true}, {"an add of a missing file", true},
    {"an apply to an unknown reference", true},   {"a trigger of an unknown reference", true},
    {"a removal of an unknown reference", true},  {"a move to a missing show directory", true},
};

/// Sends bad request `kind` (an index into `k_bad_requests`) on `client`,
/// whose show is `show`; counts its reply. False on a broken stream or a
/// missing reply.
inline bool send_bad_request(ReadingClient& client, std::size_t kind, const fs::path& show,
                             std::mt19937_64& random, MixedCounts& counts) {
    host_service::Fill fill;
    switch (kind) {
        case 0:
            return client.send_raw(std::string("\xff\xff\xff\xff not a message", 17));
        case 1: {
            ws::ClientMessage message;
            message.mutable_payload()->mutable_ping()->set_id(1);
            return client.send_raw(host_service::encoded(message));
        }
        case 2:
            fill = [](ws::RequestEnvelope&) {};
            break;
        case 3:
            fill = host_service::start_request(show);
            break;
        case 4:
            fill = host_service::add_request("not-a-uuid", video_of(show, 0));
            break;
        case 5:
            fill = host_service::add_request(new_uuid(random), assets_of(show) / "missing.mp4");
            break;
        case 6:
            fill = transformation_request(new_uuid(random), 32);
            break;
        case 7:
            fill = trigger_request(new_uuid(random));
            break;
        case 8:
            fill = remove_request({new_uuid(random)});
            break;
        default:
            fill = change_request(show.parent_path() / "missing-show");
            break;
    }
    auto reply = client.call(fill);
    if (!reply) return false;
    ++counts.requests;
    if (!reply->has_success()) ++counts.error_replies;
    return true;
}

/// One working client of the mixed load, until `stop`.
inline void working_client(const fs::path& socket, const std::vector<fs::path>& shows,
                           const Media& media, unsigned index, const std::atomic<bool>& stop,
                           MixedCounts& counts) {
    constexpr auto k_round = std::chrono::milliseconds(1750);
    std::mt19937_64 random(index * 7919 + 1);
    try {
        ReadingClient client(socket);
        std::size_t show = index % shows.size();
        if (!client.succeeds(host_service::start_request(shows[show]))) {
            ++counts.failures;
            return;
        }
        for (unsigned round = 0; !stop; ++round) {
            const auto began = Clock::now();
            bool broken = false;
            // Counts a request's reply; an error code is counted apart.
            const auto ask = [&](const host_service::Fill& fill) {
                auto reply = client.call(fill);
                if (!reply) {
                    broken = true;
                    return;
                }
                ++counts.requests;
                if (!reply->has_success()) ++counts.error_replies;
            };
            const auto any_media = [&] {
                const auto pick = random() % 8;
                if (pick < 5)
                    return video_of(shows[show], static_cast<int>(random() % k_videos_per_show));
                if (pick < 7)
                    return picture_of(shows[show],
                                      static_cast<int>(random() % k_pictures_per_show));
                return sound_of(shows[show]);
            };
            const std::string first = new_uuid(random);
            const std::string second = new_uuid(random);
            ask(host_service::add_request(first, any_media()));
            ask(host_service::add_request(second, any_media()));
            ask(transformation_request(first, 16 + static_cast<int>(random() % 48)));
            std::vector<std::string> removed{second};
            if (round % 4 == 0) {
                const std::string copy = new_uuid(random);
                ask(duplicate_request(second, copy));
                removed.push_back(copy);
            }
            if (round % 4 == 2) ask(duplicate_request(new_uuid(random), new_uuid(random)));
            if (round % 5 == 0) ask(trigger_request(first));
            ask(remove_request(std::move(removed)));
            if (round % 6 == 3) {
                // A media file of this client's own, so that purging its asset
                // takes no other client's references with it.
                const fs::path own =
                    assets_of(shows[show]) / ("own-" + std::to_string(index) + ".jpg");
                std::error_code ec;
                if (!fs::exists(own, ec)) fs::copy_file(media.picture, own, ec);
                const std::string uuid = new_uuid(random);
                ask(host_service::add_request(uuid, own));
                ask(remove_request({uuid}, true));
            }
            if (round % 3 == 1) {
                const auto kind = (round / 3 + index) % std::size(k_bad_requests);
                if (!send_bad_request(client, kind, shows[show], random, counts)) broken = true;
            }
            ask(host_service::ping_request(static_cast<int>(round)));
            if (round % 5 == 0) {
                ++counts.kept;
            } else {
                ask(remove_request({first}));
            }
            if (round % 10 == 9) {
                show = random() % shows.size();
                ask(change_request(shows[show]));
            }
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
            if (broken || !client.pause(std::max(std::chrono::milliseconds(1), k_round - spent))) {
                ++counts.failures;
                return;
            }
        }
    } catch (const std::exception&) {
        ++counts.failures;
    }
}

/// Clients that select a show, send requests without reading a reply and
/// close, one every two seconds, until `stop`.
inline void vanishing_clients(const fs::path& socket, const std::vector<fs::path>& shows,
                              const std::atomic<bool>& stop, MixedCounts& counts) {
    std::mt19937_64 random(1234);
    for (unsigned n = 0; !stop; ++n) {
        try {
            HostClient client(socket);
            const fs::path& show = shows[random() % shows.size()];
            if (host_service::succeeded(client.ask("start", host_service::start_request(show)))) {
                std::string packets;
                switch (n % 4) {
                    case 0:
                        for (int i = 0; i < 8; ++i)
                            packets += host_service::request_packet("ping-" + std::to_string(i),
                                                                    host_service::ping_request(i));
                        break;
                    case 1: {
                        const std::string uuid = new_uuid(random);
                        packets += host_service::request_packet(
                            "add", host_service::add_request(uuid, video_of(show, 0)));
                        packets +=
                            host_service::request_packet("apply", transformation_request(uuid, 40));
                        packets += host_service::request_packet(
                            "duplicate", duplicate_request(uuid, new_uuid(random)));
                        break;
                    }
                    case 2:
                        packets += host_service::request_packet(
                            "change", change_request(shows[random() % shows.size()]));
                        break;
                    default:
                        packets += testutil::SocketClient::header(2'000'000);
                        break;
                }
                (void)client.socket().write_all(packets);
                ++counts.vanished;
            }
        } catch (const std::exception&) {
            // A client that cannot connect is no failure of the load.
        }
        sleep_unless_stopped(std::chrono::seconds(2), stop);
    }
}

/// Two clients at a time that select a show and then read nothing for 90 s
/// before they close (one of each pair with a ping waiting for its reply),
/// until `stop`.
inline void silent_clients(const fs::path& socket, const std::vector<fs::path>& shows,
                           const std::atomic<bool>& stop, MixedCounts& counts) {
    constexpr auto k_silence = std::chrono::seconds(90);
    std::mt19937_64 random(5678);
    while (!stop) {
        std::vector<std::unique_ptr<HostClient>> pair;
        for (int i = 0; i < 2; ++i) {
            try {
                auto client = std::make_unique<HostClient>(socket);
                const fs::path& show = shows[random() % shows.size()];
                if (!host_service::succeeded(
                        client->ask("start", host_service::start_request(show))))
                    continue;
                if (i == 0) (void)client->send("ping", host_service::ping_request(1));
                pair.push_back(std::move(client));
                ++counts.silent;
            } catch (const std::exception&) {
            }
        }
        sleep_unless_stopped(std::chrono::duration_cast<std::chrono::milliseconds>(k_silence),
                             stop);
    }
}

/// One change to the media files every two seconds in a random show, of each
/// kind in turn, until `stop`.
inline void churn_files(const std::vector<fs::path>& shows, const Media& media,
                        const std::atomic<bool>& stop, MixedCounts& counts) {
    std::mt19937_64 random(4242);
    const auto copy = [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        return !ec;
    };
    for (unsigned n = 0; !stop; ++n) {
        const fs::path& show = shows[random() % shows.size()];
        const fs::path video = video_of(show, static_cast<int>(random() % k_videos_per_show));
        const fs::path picture = picture_of(show, static_cast<int>(random() % k_pictures_per_show));
        std::error_code ec;
        bool changed = false;
        switch (n % 4) {
            case 0:
                changed = copy(media.video, video);
                break;
            case 1: {
                const fs::path moved = video.string() + ".moved";
                fs::rename(video, moved, ec);
                sleep_unless_stopped(std::chrono::milliseconds(500), stop);
                fs::rename(moved, video, ec);
                changed = !ec;
                break;
            }
            case 2:
                fs::remove(picture, ec);
                sleep_unless_stopped(std::chrono::milliseconds(500), stop);
                changed = copy(media.picture, picture);
                break;
            default: {
                // A picture turned into a sound, and the next time back.
                const bool is_picture = fs::file_size(picture, ec) == fs::file_size(media.picture);
                changed = copy(is_picture ? media.sound : media.picture, picture);
                break;
            }
        }
        if (changed) ++counts.file_changes;
        sleep_unless_stopped(std::chrono::seconds(2), stop);
    }
}

}  // namespace bench_load
