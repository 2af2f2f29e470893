// Every open reads its file anew: one renderer asked for frames in any order,
// of files that change between requests, renders exactly what a renderer
// that opens each file for the first time renders, and keeps nothing of a
// file once its request is closed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    // Two decoder threads: frames are decoded by frame threads as they are
    // in the renderer program, at a cost that suits many requests.
    options.decoderThreads = 2;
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

void expect_same(const Shot& used, const Shot& fresh) {
    ASSERT_EQ(used.opened, fcResultOk);
    ASSERT_EQ(fresh.opened, fcResultOk);
    EXPECT_EQ(used.data.width, fresh.data.width);
    EXPECT_EQ(used.data.height, fresh.data.height);
    EXPECT_EQ(used.data.fps, fresh.data.fps);
    EXPECT_EQ(used.data.duration, fresh.data.duration);
    EXPECT_EQ(used.data.codec, fresh.data.codec);
    EXPECT_EQ(used.data.rotation, fresh.data.rotation);
    EXPECT_EQ(used.data.contentType, fresh.data.contentType);
    ASSERT_EQ(used.rendered, fcResultOk);
    ASSERT_EQ(fresh.rendered, fcResultOk);
    // Pixel for pixel; a count keeps a failure's report short.
    ASSERT_EQ(used.pixels.size(), fresh.pixels.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < used.pixels.size(); ++i)
        differing += used.pixels[i] != fresh.pixels[i];
    EXPECT_EQ(differing, 0u) << "of " << used.pixels.size() << " bytes";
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

// A variable-frame-rate Matroska video whose frames come irregularly and
// several at one time: 80 frames, frame i grey level 3 i, frame i shown at
// 38 ms times the whole part of 4 i / 5, which the encoder's 1/25 s clock
// makes a few repeated times and gaps.
std::filesystem::path repeated_times_video(const ScratchDir& dir) {
    std::vector<std::uint8_t> grey;
    for (int i = 0; i < 80; ++i) grey.insert(grey.end(), 64 * 48, static_cast<std::uint8_t>(i * 3));
    return test_support::make_from_raw(dir, "repeated-times.mkv", grey, "gray", 64, 48,
                                       {"-vf", "setpts=floor(N*4/5)*38/1000/TB", "-fps_mode", "passthrough",
                                        "-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "1"});
}

TEST(FcapiFreshOpen, RequestsInAnyOrderRenderAsAFreshRenderer) {
    struct Sequence {
        const char* name;
        std::vector<double> times;
    };
    const std::vector<Sequence> sequences{
        {"forward within one key frame's run", {0.1, 0.3, 0.5, 0.9, 1.3, 1.5}},
        {"small steps", {0.5, 0.52, 0.56, 0.6, 0.64, 0.68, 0.76}},
        {"the same time and times between frames", {1.0, 1.0, 1.01, 1.03, 1.04, 1.05}},
        {"across key frames", {0.2, 1.7, 2.0, 2.5, 2.9}},
        {"around a key frame", {1.5, 1.56, 1.58, 1.6, 1.62, 2.28, 2.3, 2.32, 2.34}},
        {"repeated times, then just after them", {1.98, 2.02, 1.96, 2.0, 2.04, 1.0, 1.02}},
        {"backward", {2.0, 1.0, 0.5, 0.0}},
        {"past the end and back", {2.7, 10.0, 20.0, 2.9, 1.0}},
        {"left to the renderer", {-1.0, -1.0, 1.2, -1.0}},
    };
    // Each request of a sequence asks another size, as the jobs of one file do.
    const std::vector<std::pair<int, int>> sizes{{64, 48}, {128, 96}, {32, 24}, {100, 76}};
    ScratchDir dir;
    const std::vector<std::filesystem::path> files{
        moving_video(dir, "moving.mp4"),  // indexed by decoding time and position
        moving_video(dir, "moving.ts"),   // not indexed
        moving_video(dir, "open-gop.mp4", {"-x264-params", "open-gop=1"}),
        repeated_times_video(dir),        // indexed by time shown
    };
    for (const auto& path : files) {
        for (const Sequence& sequence : sequences) {
            SCOPED_TRACE(path.filename().string() + ": " + sequence.name);
            fcThumbnailRenderer used(quiet_options());
            for (std::size_t i = 0; i < sequence.times.size(); ++i) {
                const double time = sequence.times[i];
                const auto [width, height] = sizes[i % sizes.size()];
                SCOPED_TRACE(time);
                fcThumbnailRenderer fresh(quiet_options());
                expect_same(shoot(used, path, time, width, height),
                            shoot(fresh, path, time, width, height));
            }
        }
    }
}

TEST(FcapiFreshOpen, StillPicturesRenderAsAFreshRendererAtEverySize) {
    ScratchDir dir;
    const std::vector<std::filesystem::path> pictures{
        test_support::ffmpeg_output(dir, "photo.jpg",
                                    {"-f", "lavfi", "-i", "testsrc2=size=1024x768", "-frames:v", "1"}),
        test_support::ffmpeg_output(dir, "picture.png",
                                    {"-f", "lavfi", "-i", "testsrc2=size=1024x768", "-frames:v", "1"}),
    };
    for (const auto& picture : pictures) {
        fcThumbnailRenderer used(quiet_options());
        for (const auto& [width, height] :
             {std::pair{64, 48}, std::pair{1024, 768}, std::pair{64, 48}, std::pair{300, 225},
              std::pair{300, 225}, std::pair{128, 96}, std::pair{900, 676}}) {
            SCOPED_TRACE(picture.filename().string() + " at " + std::to_string(width));
            fcThumbnailRenderer fresh(quiet_options());
            expect_same(shoot(used, picture, -1.0, width, height),
                        shoot(fresh, picture, -1.0, width, height));
        }
    }
}

TEST(FcapiFreshOpen, AChangedFileIsReadAnew) {
    // Each change puts another picture (grey) under the name of a file that
    // one renderer has rendered.
    struct Change {
        const char* name;
        const char* file;
        std::vector<std::string> before;
        std::vector<std::string> after;
        // Rewritten in place, the same size, with its old modification time
        // put back (what `touch -r` or a copy that keeps times does); else
        // replaced by a rename.
        bool in_place;
    };
    const std::vector<std::string> h264{"-c:v", "libx264", "-pix_fmt", "yuv420p"};
    // Uncompressed, two files of one size and frame count have one length.
    const std::vector<std::string> raw{"-c:v", "rawvideo", "-pix_fmt", "yuv420p"};
    auto with = [](std::vector<std::string> input, const std::vector<std::string>& output) {
        input.insert(input.end(), output.begin(), output.end());
        return input;
    };
    const std::vector<std::string> moving{"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1"};
    const std::vector<std::string> grey{"-f", "lavfi", "-i", "color=c=gray:size=64x48:rate=25:duration=1"};
    const std::vector<Change> changes{
        {"video replaced by a rename", "clip.mp4", with(moving, h264),
         with({"-f", "lavfi", "-i", "color=c=gray:size=96x96:rate=25:duration=1"}, h264), false},
        {"video rewritten with its old time", "clip.avi", with(moving, raw), with(grey, raw), true},
        {"picture rewritten with its old time", "picture.bmp", with(moving, {"-frames:v", "1"}),
         with(grey, {"-frames:v", "1"}), true},
    };
    ScratchDir dir;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const auto path = test_support::ffmpeg_output(dir, change.file, change.before);
        const auto other = test_support::ffmpeg_output(dir, std::string("other-") + change.file, change.after);
        fcThumbnailRenderer used(quiet_options());
        const Shot before = shoot(used, path, 0.5, 64, 48);
        ASSERT_EQ(before.rendered, fcResultOk);
        if (change.in_place) {
            ASSERT_EQ(std::filesystem::file_size(other), std::filesystem::file_size(path));
            const auto modified = std::filesystem::last_write_time(path);
            std::filesystem::copy_file(other, path, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::last_write_time(path, modified);
            ASSERT_EQ(std::filesystem::last_write_time(path), modified);
        } else {
            const auto next = path.string() + ".next";
            std::filesystem::copy_file(other, next);
            std::filesystem::rename(next, path);
        }
        fcThumbnailRenderer fresh(quiet_options());
        const Shot after = shoot(used, path, 0.5, 64, 48);
        expect_same(after, shoot(fresh, path, 0.5, 64, 48));
        EXPECT_NE(after.pixels, before.pixels);
    }
}

// The descriptors of this process open on `path`, which may have been deleted.
int descriptors_on(const std::filesystem::path& path) {
    const std::string name = std::filesystem::absolute(path).lexically_normal().string();
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && (target == name || target == name + " (deleted)")) ++count;
    }
    return count;
}

TEST(FcapiFreshOpen, NoFileIsKeptOpenOnceItsRequestIsClosed) {
    ScratchDir dir;
    const auto video = moving_video(dir, "video.mp4");
    const auto other = moving_video(dir, "other.mkv");
    const auto photo = test_support::ffmpeg_output(
        dir, "photo.jpg", {"-f", "lavfi", "-i", "testsrc2=size=640x480", "-frames:v", "1"});
    fcThumbnailRenderer renderer(quiet_options());
    for (const auto& path : {video, photo, other}) {
        SCOPED_TRACE(path.filename().string());
        fcMediaData data;
        ASSERT_EQ(renderer.MediaFileOpen(path.string(), &data, {}, 0), fcResultOk);
        EXPECT_EQ(descriptors_on(path), 1);  // open while its request lasts
        renderer.MediaFileClose(false);
        EXPECT_EQ(descriptors_on(path), 0);
    }
    // A file deleted after its request is not held: its space is free.
    ASSERT_EQ(shoot(renderer, video, 1.0, 64, 48).rendered, fcResultOk);
    std::filesystem::remove(video);
    EXPECT_EQ(descriptors_on(video), 0);
}

// Counts the packets and frames that the snapshots of one open read, from
// the line that a close with statistics reports.
struct Statistics {
    std::vector<std::string> lines;

    static void handler(void* context, fcMessageType type, const char* text) {
        if (type == fcMessageInfo) static_cast<Statistics*>(context)->lines.emplace_back(text);
    }

    // Packets and frames of the last close; -1 each when there is none.
    [[nodiscard]] std::pair<long, long> last() const {
        unsigned long long packets = 0;
        unsigned long long frames = 0;
        if (lines.empty() ||
            std::sscanf(lines.back().c_str(), "decoded %llu packets into %llu frames", &packets,
                        &frames) != 2) {
            return {-1, -1};
        }
        return {static_cast<long>(packets), static_cast<long>(frames)};
    }
};

// A renderer that reports its statistics to `statistics`; with two decoder
// threads, a decoder brings a frame out after a few more packets, whatever
// the machine.
fcRenderCreateOptions counting_options(Statistics& statistics) {
    fcRenderCreateOptions options = quiet_options();
    options.messageLevel = fcMessageInfo;
    options.messageHandler = &Statistics::handler;
    options.messageContext = &statistics;
    return options;
}

// The packets and frames that one request at `time` reads and decodes, and
// the green of its middle pixel.
struct Cost {
    long packets = -1;
    long frames = -1;
    int green = -1;
};

Cost request_cost(fcThumbnailRenderer& renderer, Statistics& statistics, const std::filesystem::path& path,
                  double time) {
    fcMediaData data;
    if (renderer.MediaFileOpen(path.string(), &data, {}, 0) != fcResultOk) return {};
    std::vector<std::uint8_t> pixels(16 * 12 * 4);
    const fcINSETSf insets{};
    const std::int32_t rendered = renderer.MediaFileSnapshot(time, pixels.data(), 16, 12, &insets, fcFlipNone,
                                                             0, fcAlphaStraight);
    renderer.MediaFileClose(true);
    if (rendered != fcResultOk) return {};
    const auto [packets, frames] = statistics.last();
    return {packets, frames, pixels[(6 * 16 + 8) * 4 + 1]};
}

TEST(FcapiFreshOpen, EveryRequestDecodesWhatAFreshRendererDecodes) {
    ScratchDir dir;
    const auto path = moving_video(dir, "moving.mp4");
    Statistics statistics;
    fcThumbnailRenderer used(counting_options(statistics));
    // The same frame again, a later frame of the same run, one past the next
    // key frame: each is read and decoded from its key frame.
    for (const double time : {0.6, 0.6, 1.2, 1.9, 1.2}) {
        SCOPED_TRACE(time);
        const Cost cost = request_cost(used, statistics, path, time);
        fcThumbnailRenderer fresh(counting_options(statistics));
        const Cost fresh_cost = request_cost(fresh, statistics, path, time);
        EXPECT_GT(cost.packets, 1);
        EXPECT_EQ(cost.packets, fresh_cost.packets);
        EXPECT_EQ(cost.frames, fresh_cost.frames);
    }
    // Messages go back to a quiet sink for the other tests.
    fcThumbnailRenderer reset(quiet_options());
}

TEST(FcapiFreshOpen, AFrameLeftToTheRendererIsOneKeyFrameNearAThird) {
    // Twenty seconds of 25 frames, frame i grey level i / 2, with x264's
    // usual key frames every 250 frames (10 s): at a third (6.7 s) the key
    // frame at 10 s is nearer than the one at the start. With a key frame
    // every 50 frames (2 s), the one at 6 s is nearest.
    std::vector<std::uint8_t> grey;
    for (int i = 0; i < 500; ++i) grey.insert(grey.end(), 16 * 12, static_cast<std::uint8_t>(i / 2));
    struct Case {
        const char* name;
        int keyint;
        int key_frame;  // the frame shown
    };
    const std::vector<Case> cases{
        {"long.mp4", 250, 250}, {"long.mkv", 250, 250}, {"long.ts", 250, 250},
        {"short.mp4", 50, 150}, {"short.mkv", 50, 150}, {"short.ts", 50, 150},
    };
    ScratchDir dir;
    Statistics statistics;
    fcThumbnailRenderer renderer(counting_options(statistics));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string gop = "keyint=" + std::to_string(c.keyint) + ":min-keyint=" + std::to_string(c.keyint) +
                                ":scenecut=0";
        const auto path = test_support::make_from_raw(
            dir, c.name, grey, "gray", 16, 12,
            {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf", "1", "-x264-params", gop});
        const Cost cost = request_cost(renderer, statistics, path, -1.0);
        EXPECT_EQ(cost.frames, 1);
        EXPECT_NEAR(cost.green, c.key_frame / 2, 2);
    }
    fcThumbnailRenderer reset(quiet_options());
}

}  // namespace
