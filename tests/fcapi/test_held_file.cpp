// The renderer holds the file it closed last: consecutive opens of one
// unchanged file take it up where it was left, and render exactly what a
// renderer that opens the file afresh renders.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fcapi.h"
#include "tests/framegrabber/test_support.hpp"

namespace {

using test_support::ScratchDir;

fcRenderCreateOptions quiet_options() {
    fcRenderCreateOptions options;
    options.resourcePath = "/nonexistent/GLSL";
    options.messageLevel = fcMessageError;
    options.messagesToConsole = false;
    options.accurateSeek = true;
    return options;
}

// What one request of the renderer program gives: the media data and the
// pixels of one snapshot, between an open and a close.
struct Shot {
    std::int32_t opened = -1;
    fcMediaData data;
    std::int32_t rendered = -1;
    std::vector<std::uint8_t> pixels;
};

Shot shoot(fcThumbnailRenderer& renderer, const std::filesystem::path& path, double time, int width,
           int height) {
    Shot shot;
    shot.opened = renderer.MediaFileOpen(path.string(), &shot.data, {}, 0);
    if (shot.opened != fcResultOk) return shot;
    shot.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
    const fcINSETSf insets{};
    shot.rendered = renderer.MediaFileSnapshot(time, shot.pixels.data(), width, height, &insets,
                                               fcFlipNone, 0, fcAlphaStraight);
    renderer.MediaFileClose(false);
    return shot;
}

void expect_same(const Shot& held, const Shot& fresh) {
    ASSERT_EQ(held.opened, fcResultOk);
    ASSERT_EQ(fresh.opened, fcResultOk);
    EXPECT_EQ(held.data.width, fresh.data.width);
    EXPECT_EQ(held.data.height, fresh.data.height);
    EXPECT_EQ(held.data.fps, fresh.data.fps);
    EXPECT_EQ(held.data.duration, fresh.data.duration);
    EXPECT_EQ(held.data.codec, fresh.data.codec);
    EXPECT_EQ(held.data.rotation, fresh.data.rotation);
    EXPECT_EQ(held.data.contentType, fresh.data.contentType);
    ASSERT_EQ(held.rendered, fcResultOk);
    ASSERT_EQ(fresh.rendered, fcResultOk);
    // Pixel for pixel; a count keeps a failure's report short.
    ASSERT_EQ(held.pixels.size(), fresh.pixels.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < held.pixels.size(); ++i)
        differing += held.pixels[i] != fresh.pixels[i];
    EXPECT_EQ(differing, 0u) << "of " << held.pixels.size() << " bytes";
}

// Three seconds of a moving test picture at 25 frames per second, coded so
// that most frames are predicted from others: key frames at 0, 1.6 and
// 2.32 s (the last forced between the regular ones), B-frames that other
// frames refer to and B-frames that none does. A frame decoded from the
// wrong pictures, or the wrong frame, shows in the pixels.
std::filesystem::path moving_video(const ScratchDir& dir, const std::string& name,
                                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc2=size=128x96:rate=25:duration=3",
                                  "-c:v",
                                  "libx264",
                                  "-pix_fmt",
                                  "yuv420p",
                                  "-crf",
                                  "30",
                                  "-force_key_frames",
                                  "2.32",
                                  "-x264-params",
                                  "keyint=40:min-keyint=40:scenecut=0:bframes=3:b-pyramid=normal"};
    args.insert(args.end(), extra.begin(), extra.end());
    return test_support::ffmpeg_output(dir, name, args);
}

TEST(FcapiHeldFile, ConsecutiveSnapshotsRenderAsAFreshOpen) {
    struct Sequence {
        const char* name;
        std::vector<double> times;
    };
    const std::vector<Sequence> sequences{
        {"forward within one key frame's run", {0.1, 0.3, 0.5, 0.9, 1.3, 1.5}},
        {"steps smaller than the decoder's lookahead", {0.5, 0.52, 0.56, 0.6, 0.64, 0.68, 0.76}},
        {"the same time and times between frames", {1.0, 1.0, 1.01, 1.03, 1.04, 1.05}},
        {"across key frames", {0.2, 1.7, 2.0, 2.5, 2.9}},
        {"around a key frame", {1.5, 1.56, 1.58, 1.6, 1.62, 2.28, 2.3, 2.32, 2.34}},
        {"backward", {2.0, 1.0, 0.5, 0.0}},
        {"past the end and back", {2.7, 10.0, 20.0, 2.9, 1.0}},
        {"a third of the duration", {-1.0, -1.0, 1.2, -1.0}},
    };
    // Each request of a sequence asks another size, as the jobs of one file do.
    const std::vector<std::pair<int, int>> sizes{{64, 48}, {128, 96}, {32, 24}, {100, 76}};
    const std::vector<std::pair<std::string, std::vector<std::string>>> files{
        {"moving.mp4", {}},  // indexed by decoding time and position
        {"moving.mkv", {}},  // indexed by time shown
        {"moving.ts", {}},   // not indexed
        {"open-gop.mp4", {"-x264-params", "open-gop=1"}},
    };
    ScratchDir dir;
    for (const auto& [name, extra] : files) {
        const auto path = moving_video(dir, name, extra);
        for (const Sequence& sequence : sequences) {
            SCOPED_TRACE(name + ": " + sequence.name);
            fcThumbnailRenderer held(quiet_options());
            for (std::size_t i = 0; i < sequence.times.size(); ++i) {
                const double time = sequence.times[i];
                const auto [width, height] = sizes[i % sizes.size()];
                SCOPED_TRACE(time);
                fcThumbnailRenderer fresh(quiet_options());
                expect_same(shoot(held, path, time, width, height),
                            shoot(fresh, path, time, width, height));
            }
        }
    }
}

TEST(FcapiHeldFile, StillPicturesRenderAsAFreshOpenAtEverySize) {
    ScratchDir dir;
    const auto photo = test_support::ffmpeg_output(
        dir, "photo.jpg", {"-f", "lavfi", "-i", "testsrc2=size=1024x768", "-frames:v", "1"});
    fcThumbnailRenderer held(quiet_options());
    for (const auto& [width, height] :
         {std::pair{64, 48}, std::pair{1024, 768}, std::pair{64, 48}, std::pair{300, 225},
          std::pair{300, 225}, std::pair{128, 96}}) {
        SCOPED_TRACE(width);
        fcThumbnailRenderer fresh(quiet_options());
        expect_same(shoot(held, photo, -1.0, width, height),
                    shoot(fresh, photo, -1.0, width, height));
    }
}

// Counts the packets that the snapshots of one open read, from the line that
// a close with statistics reports.
struct Statistics {
    std::vector<std::string> lines;

    static void handler(void* context, fcMessageType type, const char* text) {
        if (type == fcMessageInfo) static_cast<Statistics*>(context)->lines.emplace_back(text);
    }

    [[nodiscard]] long packets() const {
        unsigned long long packets = 0;
        unsigned long long frames = 0;
        if (lines.empty() ||
            std::sscanf(lines.back().c_str(), "decoded %llu packets into %llu frames", &packets,
                        &frames) != 2) {
            return -1;
        }
        return static_cast<long>(packets);
    }
};

long packets_read(fcThumbnailRenderer& renderer, Statistics& statistics,
                  const std::filesystem::path& path, double time) {
    fcMediaData data;
    if (renderer.MediaFileOpen(path.string(), &data, {}, 0) != fcResultOk) return -1;
    std::vector<std::uint8_t> pixels(32 * 24 * 4);
    const fcINSETSf insets{};
    if (renderer.MediaFileSnapshot(time, pixels.data(), 32, 24, &insets, fcFlipNone, 0,
                                   fcAlphaStraight) != fcResultOk) {
        return -1;
    }
    renderer.MediaFileClose(true);
    return statistics.packets();
}

TEST(FcapiHeldFile, ALaterFrameOfTheRunIsDecodedOnFromTheLastOne) {
    ScratchDir dir;
    const auto path = moving_video(dir, "moving.mp4");
    Statistics statistics;
    fcRenderCreateOptions options = quiet_options();
    options.messageLevel = fcMessageInfo;
    options.messageHandler = &Statistics::handler;
    options.messageContext = &statistics;
    // Two decoder threads: the decoder brings a frame out after a few more
    // packets, whatever the machine.
    options.decoderThreads = 2;
    auto fresh_reads = [&](double time) {
        fcThumbnailRenderer fresh(options);
        return packets_read(fresh, statistics, path, time);
    };
    fcThumbnailRenderer held(options);

    EXPECT_EQ(packets_read(held, statistics, path, 0.6), fresh_reads(0.6));
    // The same frame again needs no packet at all.
    EXPECT_EQ(packets_read(held, statistics, path, 0.6), 0);
    // Fifteen frames on, only the packets after those already read.
    const long on = packets_read(held, statistics, path, 1.2);
    const long from_key = fresh_reads(1.2);
    EXPECT_GT(on, 0);
    EXPECT_LT(on, from_key - 10) << "from the key frame: " << from_key;
    // Well past the key frame at 1.6 s (decoded at 1.52 s), the file is
    // decoded from that key frame.
    EXPECT_EQ(packets_read(held, statistics, path, 1.9), fresh_reads(1.9));

    // Messages go back to a quiet sink for the other tests.
    fcThumbnailRenderer reset(quiet_options());
}

TEST(FcapiHeldFile, AChangedFileIsReadAfresh) {
    ScratchDir dir;
    const auto path = moving_video(dir, "clip.mp4");
    // Another picture under the same name: grey, of another size.
    const auto grey = test_support::ffmpeg_output(
        dir, "grey.mp4",
        {"-f", "lavfi", "-i", "color=c=gray:size=96x96:rate=25:duration=3", "-c:v", "libx264",
         "-pix_fmt", "yuv420p"});
    struct Change {
        const char* name;
        void (*apply)(const std::filesystem::path& path, const std::filesystem::path& other);
    };
    const std::vector<Change> changes{
        {"replaced by a rename",
         [](const std::filesystem::path& path, const std::filesystem::path& other) {
             const auto next = path.string() + ".next";
             std::filesystem::copy_file(other, next);
             std::filesystem::rename(next, path);
         }},
        {"written over in place",
         [](const std::filesystem::path& path, const std::filesystem::path& other) {
             std::filesystem::copy_file(other, path,
                                        std::filesystem::copy_options::overwrite_existing);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        moving_video(dir, "clip.mp4");
        fcThumbnailRenderer held(quiet_options());
        const Shot before = shoot(held, path, 1.0, 64, 48);
        ASSERT_EQ(before.rendered, fcResultOk);
        EXPECT_EQ(before.data.width, 128);
        change.apply(path, grey);
        fcThumbnailRenderer fresh(quiet_options());
        const Shot after = shoot(held, path, 1.0, 64, 48);
        expect_same(after, shoot(fresh, path, 1.0, 64, 48));
        EXPECT_EQ(after.data.width, 96);
        EXPECT_NE(after.pixels, before.pixels);
    }
}

// The descriptors of this process open on `path`.
int descriptors_on(const std::filesystem::path& path) {
    const auto wanted = std::filesystem::canonical(path);
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target == wanted) ++count;
    }
    return count;
}

TEST(FcapiHeldFile, OnlyTheFileClosedLastIsHeld) {
    ScratchDir dir;
    const auto first = moving_video(dir, "first.mp4");
    const auto second = moving_video(dir, "second.mkv");
    // A video beyond 4096 x 2304 pixels is never held.
    const auto large = test_support::ffmpeg_output(
        dir, "large.avi",
        {"-f", "lavfi", "-i", "color=c=blue:size=4352x2304:rate=25:duration=0.2", "-c:v", "mjpeg"});
    {
        fcThumbnailRenderer renderer(quiet_options());
        ASSERT_EQ(shoot(renderer, first, 1.0, 64, 48).rendered, fcResultOk);
        EXPECT_EQ(descriptors_on(first), 1);  // held after its close
        ASSERT_EQ(shoot(renderer, second, 1.0, 64, 48).rendered, fcResultOk);
        EXPECT_EQ(descriptors_on(first), 0);
        EXPECT_EQ(descriptors_on(second), 1);
        // A file that cannot be opened releases the held one as well.
        fcMediaData data;
        EXPECT_EQ(renderer.MediaFileOpen((dir / "missing.mp4").string(), &data, {}, 0),
                  fcResultCannotRead);
        EXPECT_EQ(descriptors_on(second), 0);
        const Shot shot = shoot(renderer, large, 0.0, 64, 34);
        ASSERT_EQ(shot.rendered, fcResultOk);
        EXPECT_EQ(shot.data.width, 4352);
        EXPECT_EQ(descriptors_on(large), 0);
        ASSERT_EQ(shoot(renderer, first, 0.5, 64, 48).rendered, fcResultOk);
        EXPECT_EQ(descriptors_on(first), 1);
    }
    // The renderer's end releases what it holds.
    EXPECT_EQ(descriptors_on(first), 0);
}

}  // namespace
