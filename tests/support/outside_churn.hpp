#pragma once

// Churn of media files outside a show directory, for an integration test and
// the stress benchmark: files deleted, renamed away and back, their folders
// removed or moved away and back, files overwritten in place or replaced,
// while the service renders them. What each file holds is known at every
// step, so that once the service is quiet every reference's state can be held
// against its file. Without GoogleTest.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/uuid.hpp"
#include "support/host_client.hpp"
#include "support/testutil.hpp"

namespace outside_churn {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;

/// A media file of a known size that the churn copies into outside files.
struct Variant {
    fs::path source;
    unsigned width = 0;
    unsigned height = 0;
};

/// The variants: videos for the ".mp4" files, pictures for the ".jpg" ones.
struct Media {
    std::vector<Variant> videos;
    std::vector<Variant> pictures;
};

/// Makes the variants in `folder` with the ffmpeg command; throws when it
/// cannot.
inline Media make_media(const fs::path& folder) {
    fs::create_directories(folder);
    Media media;
    const std::pair<unsigned, unsigned> video_sizes[] = {{64, 48}, {96, 64}, {80, 60}, {112, 64}};
    const std::pair<unsigned, unsigned> picture_sizes[] = {
        {72, 40}, {120, 90}, {50, 50}, {100, 75}};
    for (const auto& [w, h] : video_sizes) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        const fs::path path = folder / ("video-" + size + ".mp4");
        if (!host_service::run_ffmpeg("testsrc=size=" + size + ":rate=10", "-t 1 -pix_fmt yuv420p",
                                      path))
            throw std::runtime_error("ffmpeg could not make " + path.string());
        media.videos.push_back({path, w, h});
    }
    for (const auto& [w, h] : picture_sizes) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        const fs::path path = folder / ("picture-" + size + ".jpg");
        if (!host_service::run_ffmpeg("testsrc=size=" + size, "-frames:v 1", path))
            throw std::runtime_error("ffmpeg could not make " + path.string());
        media.pictures.push_back({path, w, h});
    }
    return media;
}

/// Where an outside file is.
enum class Place {
    Present,     // at its path
    Missing,     // deleted, or never written; its folder is there
    FileAway,    // renamed beside itself, to come back
    FolderGone,  // its folder removed with it
    FolderAway,  // its folder renamed beside itself, to come back
};

/// One outside file: its path, what it holds and where it is.
struct OutsideFile {
    fs::path path;
    bool picture = false;
    std::optional<std::size_t> content;  // the variant it holds, present or away
    Place place = Place::Missing;

    /// The folder that the folder steps remove or move: the first below the
    /// outside folder.
    fs::path top;
};

/// The outside files and the steps on them.
class Churn {
  public:
    /// `count` files below `outside`, half of them pictures, half of them a
    /// folder deeper; steps chosen by a generator seeded with `seed`.
    Churn(const fs::path& outside, Media media, unsigned count, unsigned seed)
        : media_(std::move(media)), random_(seed) {
        for (unsigned i = 0; i < count; ++i) {
            OutsideFile file;
            file.picture = i % 2 == 1;
            file.top = outside / ("d" + std::to_string(i));
            const fs::path folder = (i / 4) % 2 == 1 ? file.top / "sub" : file.top;
            file.path = folder / ("clip" + std::to_string(i) + (file.picture ? ".jpg" : ".mp4"));
            files_.push_back(std::move(file));
        }
    }

    [[nodiscard]] const std::vector<OutsideFile>& files() const { return files_; }

    /// Writes half of the files; of the others, half lack their folder too.
    void lay_out() {
        for (std::size_t i = 0; i < files_.size(); ++i) {
            auto& file = files_[i];
            if (i % 4 < 2) {
                write(file, pick(file));
            } else if (i % 4 == 2) {
                fs::create_directories(file.path.parent_path());
                file.place = Place::Missing;
            } else {
                file.place = Place::FolderGone;
            }
        }
    }

    /// One step on a file chosen at random; what it did, for a log.
    std::string step() {
        auto& file =
            files_[std::uniform_int_distribution<std::size_t>(0, files_.size() - 1)(random_)];
        const std::string name = file.path.filename().string();
        switch (file.place) {
            case Place::Missing:
            case Place::FolderGone:
                write(file, pick(file));
                return "wrote " + name;
            case Place::FileAway:
                fs::rename(away(file.path), file.path);
                file.place = Place::Present;
                return "renamed back " + name;
            case Place::FolderAway:
                if (chance(2)) {
                    // Changed while away: it comes back with the new content.
                    file.content = pick(file);
                    copy_in(variant(file, *file.content).source, rebase_away(file).string());
                }
                fs::rename(away(file.top), file.top);
                file.place = Place::Present;
                return "moved back the folder of " + name;
            case Place::Present:
                break;
        }
        switch (std::uniform_int_distribution<int>(0, 5)(random_)) {
            case 0:
                write(file, pick(file));
                return "overwrote " + name;
            case 1: {
                // Written beside it, then renamed over it, as editors save.
                const auto next = pick(file);
                const fs::path temporary = file.path.string() + ".tmp";
                copy_in(variant(file, next).source, temporary);
                fs::rename(temporary, file.path);
                file.content = next;
                return "replaced " + name;
            }
            case 2:
                fs::remove(file.path);
                file.place = Place::Missing;
                file.content.reset();
                return "deleted " + name;
            case 3:
                fs::rename(file.path, away(file.path));
                file.place = Place::FileAway;
                return "renamed away " + name;
            case 4:
                fs::remove_all(file.top);
                file.place = Place::FolderGone;
                file.content.reset();
                return "removed the folder of " + name;
            default:
                fs::rename(file.top, away(file.top));
                file.place = Place::FolderAway;
                return "moved away the folder of " + name;
        }
    }

    /// Puts every file back at its path, each with a content other than the
    /// one it held last.
    void settle() {
        for (auto& file : files_) {
            if (file.place == Place::FileAway) fs::rename(away(file.path), file.path);
            if (file.place == Place::FolderAway) fs::rename(away(file.top), file.top);
            write(file, pick(file));
        }
    }

    /// The size of the file at `index` as it stands; nothing when it is not at
    /// its path.
    [[nodiscard]] std::optional<std::pair<unsigned, unsigned>> size_of(std::size_t index) const {
        const auto& file = files_[index];
        if (file.place != Place::Present || !file.content) return std::nullopt;
        const auto& v = variant(file, *file.content);
        return std::pair{v.width, v.height};
    }

    /// True one time in `n`, at random.
    bool chance(unsigned n) {
        return std::uniform_int_distribution<unsigned>(0, n - 1)(random_) == 0;
    }

  private:
    static fs::path away(const fs::path& path) { return path.string() + ".away"; }

    // The file's path inside its folder moved away.
    static fs::path rebase_away(const OutsideFile& file) {
        return away(file.top) / file.path.lexically_relative(file.top);
    }

    [[nodiscard]] const Variant& variant(const OutsideFile& file, std::size_t index) const {
        return (file.picture ? media_.pictures : media_.videos)[index];
    }

    // A variant other than the one the file held last.
    std::size_t pick(const OutsideFile& file) {
        const std::size_t count = (file.picture ? media_.pictures : media_.videos).size();
        std::size_t next = std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
        if (file.content && next == *file.content) next = (next + 1) % count;
        return next;
    }

    // Copies `source` over `target` in place: the file is truncated and
    // written again, so a reader may meet it half written.
    static void copy_in(const fs::path& source, const fs::path& target) {
        fs::create_directories(target.parent_path());
        testutil::write_file(target, testutil::read_file(source));
    }

    void write(OutsideFile& file, std::size_t next) {
        copy_in(variant(file, next).source, file.path);
        file.content = next;
        file.place = Place::Present;
    }

    Media media_;
    std::mt19937 random_;
    std::vector<OutsideFile> files_;
};

/// One reference of the churn and the file it refers to.
struct Reference {
    std::string uuid;
    std::size_t file = 0;
};

/// Adds a reference to the file at `index` through `host`, with a
/// transformation when `transformed`; nothing when a request fails.
inline std::optional<Reference> add_reference(host_service::HostClient& host, const Churn& churn,
                                              std::size_t index, bool transformed) {
    const std::string uuid = keeper_common::Uuid::new_v4().to_string();
    if (!host_service::succeeded(
            host.ask("add " + uuid, host_service::add_request(uuid, churn.files()[index].path))))
        return std::nullopt;
    if (transformed && !host_service::succeeded(host.ask(
                           "apply " + uuid, host_service::apply_size_request(uuid, 40, 30))))
        return std::nullopt;
    return Reference{uuid, index};
}

/// The references of `references` whose state is not true to their file, one
/// line each: every file is at its path, so every reference must be ready
/// with its file's size.
inline std::vector<std::string> untrue(const std::vector<ws::ReferenceUpdate>& listing,
                                       const std::vector<Reference>& references,
                                       const Churn& churn) {
    std::vector<std::string> lines;
    for (const auto& reference : references) {
        const auto found = std::ranges::find(listing, reference.uuid, &ws::ReferenceUpdate::uuid);
        const auto expected = churn.size_of(reference.file);
        const std::string name = churn.files()[reference.file].path.filename().string();
        std::string got = "not listed";
        if (found != listing.end()) {
            if (found->has_ready()) {
                const auto& meta = found->ready().metadata();
                const bool thumbnail =
                    !found->ready().has_thumbnail() || fs::exists(found->ready().thumbnail().url());
                if (expected && meta.width() == expected->first &&
                    meta.height() == expected->second && thumbnail)
                    continue;
                got = "ready at " + std::to_string(meta.width()) + "x" +
                      std::to_string(meta.height()) + (thumbnail ? "" : " without its thumbnail");
            } else if (found->has_failed()) {
                got = "failed " + std::to_string(found->failed().error_code());
            } else if (found->has_pending()) {
                got = "pending";
            } else {
                got = "removed";
            }
        }
        lines.push_back(
            reference.uuid + " (" + name + "): " + got + ", the file is " +
            (expected ? std::to_string(expected->first) + "x" + std::to_string(expected->second)
                      : std::string("missing")));
    }
    return lines;
}

/// What is wrong in a listing of a show, one line each; nothing when all is
/// as expected.
using Check = std::function<std::vector<std::string>(const std::vector<ws::ReferenceUpdate>&)>;

/// Lists `show` until `check` finds nothing wrong, or until nothing is
/// pending and the listing has not changed for `quiet` (the service has
/// settled on what it holds), or until `timeout` passes. Gives what `check`
/// found wrong in the last listing.
inline std::vector<std::string> wait_until_right(const fs::path& socket, const fs::path& show,
                                                 const Check& check,
                                                 std::chrono::milliseconds quiet,
                                                 std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> wrong = {"the show could not be listed"};
    std::string previous;
    auto unchanged_since = Clock::now();
    testutil::wait_until(
        [&] {
            const auto listing = host_service::listed_references(socket, show);
            if (!listing) return false;
            wrong = check(*listing);
            if (wrong.empty()) return true;
            std::string now;
            bool pending = false;
            for (const auto& update : *listing) {
                now += update.SerializeAsString();
                pending = pending || update.has_pending();
            }
            if (pending || now != previous) {
                previous = std::move(now);
                unchanged_since = Clock::now();
                return false;
            }
            return Clock::now() - unchanged_since >= quiet;
        },
        timeout, [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); });
    return wrong;
}

/// `wait_until_right` with every one of `references` true to its file.
inline std::vector<std::string> wait_until_true(const fs::path& socket, const fs::path& show,
                                                const std::vector<Reference>& references,
                                                const Churn& churn, std::chrono::milliseconds quiet,
                                                std::chrono::milliseconds timeout) {
    return wait_until_right(
        socket, show,
        [&](const std::vector<ws::ReferenceUpdate>& listing) {
            return untrue(listing, references, churn);
        },
        quiet, timeout);
}

}  // namespace outside_churn
