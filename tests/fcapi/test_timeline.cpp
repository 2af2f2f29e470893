// Which frame the rendering library shows, and at what size, on the timelines
// and headers that files really have: containers without an index of key
// frames, videos that start after their sound, fragmented MP4 files, and
// headers that declare another picture size than the stream's own.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fcapi.h"
#include "tests/fcapi/renderer.hpp"
#include "tests/framegrabber/test_support.hpp"

namespace {

using fcapi_test::make_renderer;
using test_support::ScratchDir;

// Frames that carry their number: 180 x 20 pixels, 25 a second, column k of
// twelve (15 pixels wide) light when bit k of the frame's number is set.
constexpr int k_width = 180;
constexpr int k_height = 20;
constexpr int k_column = 15;

std::filesystem::path numbered_video(const ScratchDir& dir, const std::string& name, double seconds,
                                     const std::vector<std::string>& output) {
    std::vector<std::string> args{"-f", "lavfi", "-i",
                                  "color=c=black:s=180x20:r=25:d=" + std::to_string(seconds) +
                                      ",format=gray,geq=lum='if(bitand(floor(N/pow(2,floor(X/" +
                                      std::to_string(k_column) + "))),1),235,16)'"};
    args.insert(args.end(), output.begin(), output.end());
    return test_support::ffmpeg_output(dir, name, args);
}

// The number a picture carries, read along its middle row; `stride` bytes a
// pixel, `channel` the byte of a pixel that is read.
int frame_number(const std::vector<std::uint8_t>& pixels, int stride, int channel) {
    int number = 0;
    for (int bit = 0; bit < 12; ++bit) {
        const std::size_t x = static_cast<std::size_t>(bit * k_column + k_column / 2);
        const std::size_t at =
            (static_cast<std::size_t>(k_height / 2) * k_width + x) * stride + channel;
        if (pixels.at(at) > 128) number |= 1 << bit;
    }
    return number;
}

// The number of the frame that the open file shows at `time`; -1 when it
// shows none.
int shown_at(fcThumbnailRenderer& renderer, double time) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(k_width) * k_height * 4);
    const fcINSETSf insets{};
    if (renderer.MediaFileSnapshot(time, bgra.data(), k_width, k_height, &insets, fcFlipNone, 0,
                                   fcAlphaStraight) != fcResultOk) {
        return -1;
    }
    return frame_number(bgra, 4, 1);
}

// The number of the frame that `ffmpeg -ss TIME -i FILE -frames:v 1` gives.
int ffmpeg_at(const ScratchDir& dir, const std::filesystem::path& path, double time) {
    const auto out = dir / "ffmpeg-frame.gray";
    test_support::ffmpeg({"-ss", std::to_string(time), "-i", path.string(), "-frames:v", "1", "-f",
                          "rawvideo", "-pix_fmt", "gray", out.string()});
    std::ifstream file(out, std::ios::binary);
    const std::vector<std::uint8_t> grey((std::istreambuf_iterator<char>(file)), {});
    return frame_number(grey, 1, 0);
}

std::vector<std::string> h264(int keyint) {
    const std::string gop = "keyint=" + std::to_string(keyint) +
                            ":min-keyint=" + std::to_string(keyint) + ":scenecut=0";
    return {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-x264-params", gop};
}

// The numbers of a file's frames as ffmpeg decodes them, in the order
// shown: all of them, or its key frames alone.
std::vector<int> ffmpeg_frames(const ScratchDir& dir, const std::filesystem::path& path,
                               bool key_frames_only) {
    const auto out = dir / "frames.gray";
    std::vector<std::string> args;
    if (key_frames_only) args = {"-skip_frame", "nokey"};
    args.insert(args.end(), {"-i", path.string(), "-fps_mode", "passthrough", "-f", "rawvideo",
                             "-pix_fmt", "gray", out.string()});
    test_support::ffmpeg(args);
    std::ifstream file(out, std::ios::binary);
    const std::vector<std::uint8_t> grey((std::istreambuf_iterator<char>(file)), {});
    std::vector<int> frames;
    const std::size_t frame = static_cast<std::size_t>(k_width) * k_height;
    for (std::size_t at = 0; at + frame <= grey.size(); at += frame) {
        frames.push_back(frame_number({grey.begin() + static_cast<std::ptrdiff_t>(at),
                                       grey.begin() + static_cast<std::ptrdiff_t>(at + frame)},
                                      1, 0));
    }
    return frames;
}

// The numbers of a file's key frames, as ffmpeg decodes them alone.
std::vector<int> key_frames(const ScratchDir& dir, const std::filesystem::path& path) {
    return ffmpeg_frames(dir, path, true);
}

// A frame left to the renderer is the key frame shown nearest a third of the
// duration, whichever the container: MPEG transport and program streams,
// which keep no index of key frames and start at a time of their own, pick
// as MP4 and Matroska do, also when that key frame lies at or just before
// the third.
TEST(FcapiTimeline, TheKeyFrameNearestAThirdInEveryContainer) {
    struct Case {
        const char* name;
        double seconds;
        std::vector<std::string> output;
    };
    // MPEG-2 video as DVDs and camcorders write it, with B-frames and a key
    // frame about every `gop` frames.
    const auto mpeg2 = [](int gop) {
        return std::vector<std::string>{"-c:v", "mpeg2video", "-g",   std::to_string(gop),
                                        "-bf",  "2",          "-q:v", "2"};
    };
    const std::vector<Case> cases{
        // The third falls on a key frame.
        {"six.ts", 6, h264(50)},
        {"thirty.ts", 30, h264(250)},
        {"six.mp4", 6, h264(50)},
        {"six.mkv", 6, h264(50)},
        // The third falls 0.1 s to 0.3 s after a key frame.
        {"late.ts", 6.3, h264(50)},
        {"late.mp4", 6.3, h264(50)},
        {"late.m2ts", 6.3, h264(50)},
        {"eight.mpg", 8, mpeg2(30)},
        {"ten.vob", 10, mpeg2(25)},
    };
    ScratchDir dir;
    auto renderer = make_renderer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = numbered_video(dir, c.name, c.seconds, c.output);
        fcMediaData data;
        ASSERT_EQ(renderer->MediaFileOpen(path.string(), &data, {}, 0), fcResultOk);
        // Program streams' durations are estimated: the third is a third of
        // the duration that the renderer reports.
        const double third = data.duration / 3.0 * 25.0;
        const std::vector<int> keys = key_frames(dir, path);
        ASSERT_GE(keys.size(), 2u);
        int nearest = keys.front();
        for (const int key : keys) {
            if (std::abs(key - third) < std::abs(nearest - third)) nearest = key;
        }
        EXPECT_EQ(shown_at(*renderer, -1.0), nearest) << "duration " << data.duration;
        renderer->MediaFileClose(false);
    }
}

// A position is a time on the file's timeline, as a player and the ffmpeg
// command count it: from the start of the file, not of its video. The
// positions lie between key frames, where ffmpeg's own seek is exact.
TEST(FcapiTimeline, PositionsShowFfmpegsFrameWhereverTheVideoStarts) {
    ScratchDir dir;
    // A video that starts 1.5 s after its sound, by an edit list.
    const auto video = numbered_video(dir, "video.mp4", 6, h264(25));
    const auto delayed = test_support::ffmpeg_output(
        dir, "delayed.mp4",
        {"-itsoffset", "1.5", "-i", video.string(), "-f", "lavfi", "-i", "sine=duration=8", "-map",
         "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac"});
    // A fragmented MP4 without an edit list: its video starts 0.08 s late,
    // delayed by the two B-frames that are decoded before they are shown.
    std::vector<std::string> fragmented_output = h264(25);
    fragmented_output.insert(fragmented_output.end(),
                             {"-c:a", "aac", "-movflags", "+frag_keyframe+empty_moov"});
    std::vector<std::string> with_sound = {"-f", "lavfi", "-i", "sine=duration=6"};
    with_sound.insert(with_sound.end(), fragmented_output.begin(), fragmented_output.end());
    const auto fragmented = numbered_video(dir, "fragmented.mp4", 6, with_sound);
    // Streams that start together.
    std::vector<std::string> together_output = {"-f", "lavfi", "-i", "sine=duration=6"};
    const std::vector<std::string> gop = h264(25);
    together_output.insert(together_output.end(), gop.begin(), gop.end());
    together_output.insert(together_output.end(), {"-c:a", "aac", "-shortest"});
    const auto together = numbered_video(dir, "together.mp4", 6, together_output);

    auto renderer = make_renderer();
    for (const auto& path : {delayed, fragmented, together}) {
        SCOPED_TRACE(path.filename().string());
        fcMediaData data;
        ASSERT_EQ(renderer->MediaFileOpen(path.string(), &data, {}, 0), fcResultOk);
        for (const double time : {0.5, 2.5, 3.3, 4.7, 2.5}) {
            const int ours = shown_at(*renderer, time);
            const int theirs = ffmpeg_at(dir, path, time);
            EXPECT_NEAR(ours, theirs, 1) << "at " << time;
        }
        renderer->MediaFileClose(false);
    }
}

// A video whose index stands before its pictures (as it is written for the
// web) and that was cut short, as an interrupted copy or download leaves it:
// its index names frames past the cut, and its last packet is damaged. A
// position at or past the last frame that can be decoded shows that frame,
// the last that ffmpeg decodes, however many threads decode it.
TEST(FcapiTimeline, AVideoCutShortShowsItsLastFrameAtAndPastIt) {
    ScratchDir dir;
    std::vector<std::string> output = h264(50);
    output.insert(output.end(), {"-movflags", "+faststart"});
    const auto whole = numbered_video(dir, "whole.mp4", 10, output);
    const std::vector<std::uint8_t> bytes = test_support::read_bytes(whole);
    // Where the pictures start: the index of these small pictures takes a
    // good part of the file.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t pictures = text.find("mdat");
    ASSERT_NE(pictures, std::string_view::npos);
    for (const int percent : {35, 60, 85}) {
        const auto cut = dir / ("cut" + std::to_string(percent) + ".mp4");
        {
            std::ofstream file(cut, std::ios::binary);
            const std::size_t size = pictures + (bytes.size() - pictures) * percent / 100;
            file.write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(size));
        }
        const std::vector<int> frames = ffmpeg_frames(dir, cut, false);
        ASSERT_FALSE(frames.empty());
        const int last = frames.back();
        for (const std::uint8_t threads : {1, 8}) {
            SCOPED_TRACE(std::to_string(percent) + "% with " + std::to_string(threads) +
                         " threads");
            auto renderer = make_renderer(true, threads);
            fcMediaData data;
            ASSERT_EQ(renderer->MediaFileOpen(cut.string(), &data, {}, 0), fcResultOk);
            for (const double time : {last / 25.0, (last + 5) / 25.0, 10.0}) {
                EXPECT_NEAR(shown_at(*renderer, time), last, 1) << "at " << time;
            }
        }
    }
}

// The picture size of an MP4 opened from its headers alone is the one the
// decoder reads from the stream, as when its streams are read: a sample entry
// that declares another size changes neither the report nor the picture.
TEST(FcapiTimeline, AnMp4WhoseHeadersDeclareAnotherSizeHasItsPicturesSize) {
    ScratchDir dir;
    const auto path = test_support::ffmpeg_output(
        dir, "declared.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=1", "-c:v", "libx264",
         "-pix_fmt", "yuv420p"});
    // The avc1 sample entry's width and height, 28 bytes after its type,
    // say 800 x 600.
    std::string bytes;
    {
        std::ifstream file(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), {});
    }
    const std::size_t entry = bytes.find("avc1", bytes.find("stsd"));
    ASSERT_NE(entry, std::string::npos);
    ASSERT_EQ(bytes.substr(entry + 28, 4), std::string("\x02\x80\x01\x68", 4));
    bytes.replace(entry + 28, 4, std::string("\x03\x20\x02\x58", 4));
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << bytes;
    }

    auto renderer = make_renderer();
    fcMediaData data;
    ASSERT_EQ(renderer->MediaFileOpen(path.string(), &data, {}, 0), fcResultOk);
    EXPECT_EQ(data.width, 640);
    EXPECT_EQ(data.height, 360);
    // Rendered at that size, the picture is ffmpeg's, neither stretched nor cut.
    std::vector<std::uint8_t> ours(640 * 360 * 4);
    const fcINSETSf insets{};
    ASSERT_EQ(renderer->MediaFileSnapshot(0.0, ours.data(), 640, 360, &insets, fcFlipNone, 0,
                                          fcAlphaStraight),
              fcResultOk);
    renderer->MediaFileClose(false);
    const auto raw = dir / "theirs.bgra";
    test_support::ffmpeg({"-i", path.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                          "bgra", raw.string()});
    std::ifstream file(raw, std::ios::binary);
    const std::vector<std::uint8_t> theirs((std::istreambuf_iterator<char>(file)), {});
    ASSERT_EQ(theirs.size(), ours.size());
    double difference = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) difference += std::abs(ours[i] - theirs[i]);
    EXPECT_LT(difference / static_cast<double>(ours.size()), 4.0);
}

}  // namespace
