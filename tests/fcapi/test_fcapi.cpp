// The rendering library against media made by the ffmpeg command.

#include "fcapi.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fcapi/renderer.hpp"
#include "tests/framegrabber/test_support.hpp"

namespace {

using fcapi_test::make_renderer;
using test_support::ScratchDir;

struct Opened {
    std::int32_t result;
    fcMediaData data;
};

Opened open(fcThumbnailRenderer& renderer, const std::filesystem::path& path, bool audio = false,
            const std::vector<fcEffect>& effects = {}) {
    Opened o{};
    o.result = renderer.MediaFileOpen(path.string(), &o.data, effects, audio ? 1 : 0);
    return o;
}

struct Bgra {
    int b, g, r, a;
};

Bgra pixel(const std::vector<std::uint8_t>& buffer, int width, int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
    return {buffer[at], buffer[at + 1], buffer[at + 2], buffer[at + 3]};
}

::testing::AssertionResult near(const Bgra& got, const Bgra& want, int tolerance) {
    const int d = std::max({std::abs(got.b - want.b), std::abs(got.g - want.g), std::abs(got.r - want.r),
                            std::abs(got.a - want.a)});
    if (d <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got bgra(" << got.b << "," << got.g << "," << got.r << "," << got.a
                                         << ") want (" << want.b << "," << want.g << "," << want.r << ","
                                         << want.a << ")";
}

TEST(Fcapi, OpenReportsAVideo) {
    ScratchDir dir;
    const auto path = dir / "talk.mp4";
    test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
                          "sine=duration=1", "-ac", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                          "-metadata", "artist=Ann \xC3\x85" "berg", "-metadata", "title=Opening", "-shortest",
                          path.string()});
    auto renderer = make_renderer();
    const Opened o = open(*renderer, path);
    ASSERT_EQ(o.result, fcResultOk);
    EXPECT_EQ(o.data.width, 64);
    EXPECT_EQ(o.data.height, 48);
    EXPECT_FLOAT_EQ(o.data.fps, 25.0f);
    EXPECT_NEAR(o.data.duration, 1.0f, 0.1f);
    EXPECT_EQ(o.data.numAudioChannels, 2);
    EXPECT_EQ(o.data.codec, "h264");
    EXPECT_EQ(o.data.artist, "Ann \xC3\x85" "berg");
    EXPECT_EQ(o.data.title, "Opening");
    EXPECT_EQ(o.data.rotation, 0);
    EXPECT_EQ(o.data.contentType, 3);
    EXPECT_FALSE(o.data.hasAlphaChannel);
    EXPECT_FALSE(o.data.supportsHwDecode);

    // Read as a sound file, the same file is audio.
    const Opened a = open(*renderer, path, /*audio=*/true);
    ASSERT_EQ(a.result, fcResultOk);
    EXPECT_EQ(a.data.contentType, 1);
    EXPECT_EQ(a.data.codec, "aac");
    EXPECT_EQ(a.data.numAudioChannels, 2);
    EXPECT_EQ(a.data.width, 0);
}

// MP4 files are opened from their headers alone when those tell all that is
// reported; where they do not, the streams are read as in any other file.
TEST(Fcapi, Mp4FilesReportTheSameWhateverTheirHeadersLeaveOpen) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int channels;
    };
    const std::vector<Case> cases = {
        {"plain.mp4", {"-c:v", "libx264"}, 1},
        // No duration in the headers: written in fragments.
        {"fragments.mp4", {"-c:v", "libx264", "-movflags", "+frag_keyframe+empty_moov"}, 1},
        // The picture size is only in the video data.
        {"part2.mp4", {"-c:v", "mpeg4"}, 1},
        // Two sound streams to choose from.
        {"two-sounds.mp4", {"-c:v", "libx264", "-map", "0", "-map", "1", "-map", "2", "-ac:a:1", "2"}, 1},
    };
    ScratchDir dir;
    auto renderer = make_renderer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2",
                                         "-f", "lavfi", "-i", "sine=duration=2", "-f", "lavfi", "-i",
                                         "sine=frequency=880:duration=2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"-c:a", "aac", "-shortest", path.string()});
        test_support::ffmpeg(args);
        const Opened o = open(*renderer, path);
        ASSERT_EQ(o.result, fcResultOk);
        EXPECT_EQ(o.data.width, 64);
        EXPECT_EQ(o.data.height, 48);
        EXPECT_FLOAT_EQ(o.data.fps, 25.0f);
        EXPECT_NEAR(o.data.duration, 2.0f, 0.1f);
        EXPECT_EQ(o.data.numAudioChannels, c.channels);
        EXPECT_EQ(o.data.contentType, 3);
        EXPECT_FALSE(o.data.hasAlphaChannel);
        std::vector<std::uint8_t> pixels(64 * 48 * 4);
        const fcINSETSf none{};
        EXPECT_EQ(renderer->MediaFileSnapshot(-1.0, pixels.data(), 64, 48, &none, fcFlipNone, 0, fcAlphaStraight),
                  fcResultOk);
        renderer->MediaFileClose(false);
    }
}

TEST(Fcapi, OpenReportsStillImages) {
    ScratchDir dir;
    const std::vector<std::uint8_t> rgba(64 * 48 * 4, 200);
    const auto png = test_support::make_from_raw(dir, "logo.png", rgba, "rgba", 64, 48);
    const auto jpg = test_support::make_from_raw(dir, "photo.jpg", rgba, "rgba", 64, 48);
    auto renderer = make_renderer();
    const Opened p = open(*renderer, png);
    ASSERT_EQ(p.result, fcResultOk);
    EXPECT_EQ(p.data.contentType, 2);
    EXPECT_TRUE(p.data.hasAlphaChannel);
    EXPECT_EQ(p.data.codec, "png");
    EXPECT_EQ(p.data.fps, 0.0f);
    EXPECT_EQ(p.data.duration, 0.0f);
    const Opened j = open(*renderer, jpg);
    ASSERT_EQ(j.result, fcResultOk);
    EXPECT_EQ(j.data.contentType, 2);
    EXPECT_FALSE(j.data.hasAlphaChannel);
    EXPECT_EQ(j.data.codec, "mjpeg");
    EXPECT_EQ(j.data.width, 64);
    // A lossless JPEG, which libjpeg-turbo does not read, is sized by FFmpeg.
    const auto lossless = test_support::make_from_raw(dir, "lossless.jpg", rgba, "rgba", 64, 48,
                                                      {"-c:v", "ljpeg", "-pix_fmt", "bgr24"});
    const Opened l = open(*renderer, lossless);
    ASSERT_EQ(l.result, fcResultOk);
    EXPECT_EQ(l.data.contentType, 2);
    EXPECT_EQ(l.data.width, 64);
    EXPECT_EQ(l.data.height, 48);
}

TEST(Fcapi, OpenReportsSoundFilesAndTakesNoPictureOfThem) {
    ScratchDir dir;
    const auto wav = test_support::make_audio(dir, "tone.wav", 2);
    const auto mp3 = test_support::make_audio(dir, "song.mp3", 1, {"-metadata", "artist=Band", "-metadata",
                                                                   "title=Song"});
    auto renderer = make_renderer();
    const Opened w = open(*renderer, wav, true);
    ASSERT_EQ(w.result, fcResultOk);
    EXPECT_EQ(w.data.contentType, 1);
    EXPECT_EQ(w.data.numAudioChannels, 2);
    EXPECT_EQ(w.data.codec, "pcm_s16le");
    EXPECT_NEAR(w.data.duration, 1.0f, 0.05f);
    EXPECT_EQ(w.data.width, 0);
    std::vector<std::uint8_t> buffer(16 * 16 * 4);
    const fcINSETSf insets{};
    EXPECT_EQ(renderer->MediaFileSnapshot(0.0, buffer.data(), 16, 16, &insets, fcFlipNone, 0, fcAlphaStraight),
              fcResultNoPicture);

    const Opened m = open(*renderer, mp3, false);  // known as audio from its streams alone
    ASSERT_EQ(m.result, fcResultOk);
    EXPECT_EQ(m.data.contentType, 1);
    EXPECT_EQ(m.data.numAudioChannels, 1);
    EXPECT_EQ(m.data.codec, "mp3");
    EXPECT_EQ(m.data.artist, "Band");
    EXPECT_EQ(m.data.title, "Song");
}

TEST(Fcapi, OpeningWhatIsNotMediaFails) {
    ScratchDir dir;
    const auto fifo = dir / "pipe.mp4";  // opening it for reading would block
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string noise;
    for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
    const std::vector<std::filesystem::path> paths{
        test_support::write_file(dir, "notes.txt", "Shopping list\nmilk\neggs\n"),
        test_support::write_file(dir, "notes", "just some words, nothing more\n"),
        test_support::write_file(dir, "noise.bin", noise),
        test_support::write_file(dir, "noise.jpg", noise),
        test_support::write_file(dir, "words.png", "not a picture at all\n"),
        test_support::write_file(dir, "empty.mp4", ""),
        dir / "missing.mp4",
        dir / "missing.png",
        dir / "missing.jpg",
        fifo,
        dir.path(),
    };
    auto renderer = make_renderer();
    for (const auto& path : paths) {
        fcMediaData data;
        EXPECT_NE(renderer->MediaFileOpen(path.string(), &data, {}, 0), fcResultOk) << path;
    }
    fcMediaData data;
    EXPECT_EQ(renderer->MediaFileOpen((dir / "missing.mp4").string(), &data, {}, 0), fcResultCannotRead);
}

TEST(Fcapi, PathsAreOnlyEverFiles) {
    ScratchDir dir;
    const auto clip = test_support::make_video(dir);
    auto renderer = make_renderer();
    fcMediaData data;
    // A protocol prefix is part of the file name, not a way to reach elsewhere.
    EXPECT_NE(renderer->MediaFileOpen("concat:" + clip.string(), &data, {}, 0), fcResultOk);
    EXPECT_NE(renderer->MediaFileOpen("file:" + clip.string(), &data, {}, 0), fcResultOk);
    EXPECT_EQ(renderer->MediaFileOpen(clip.string(), &data, {}, 0), fcResultOk);
    // A name with a picture-number pattern names that one file.
    const std::vector<std::uint8_t> grey(64 * 48, 128);
    const auto literal = test_support::make_from_raw(dir, "100%d.png", grey, "gray", 64, 48, {"-update", "1"});
    EXPECT_EQ(renderer->MediaFileOpen(literal.string(), &data, {}, 0), fcResultOk);
    EXPECT_EQ(data.contentType, 2);
    test_support::make_from_raw(dir, "frame1.png", grey, "gray", 64, 48);
    EXPECT_NE(renderer->MediaFileOpen((dir / "frame%d.png").string(), &data, {}, 0), fcResultOk);
}

// The colours of the quadrants picture (test_support::make_quadrants), rendered.
constexpr Bgra R{0, 0, 255, 255}, G{0, 255, 0, 255}, B{255, 0, 0, 255}, W{255, 255, 255, 255};

// A snapshot of the quadrants and the colours it shows.
struct QuarterCase {
    const char* name;
    int width, height;
    std::int32_t rotation;
    fcFlipMode flip;
    fcINSETSf insets;
    std::array<Bgra, 4> quarters;  // centres of top left, top right, bottom left, bottom right
};

// Renders the snapshot `c` of the open file and checks the centres of its
// quarters within `tolerance`.
void expect_quarters(fcThumbnailRenderer& renderer, const QuarterCase& c, int tolerance) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(c.width) * c.height * 4, 7);
    ASSERT_EQ(renderer.MediaFileSnapshot(-1.0, buffer.data(), c.width, c.height, &c.insets, c.flip,
                                         c.rotation, fcAlphaStraight),
              fcResultOk);
    const int xs[2] = {c.width / 4, c.width * 3 / 4};
    const int ys[2] = {c.height / 4, c.height * 3 / 4};
    for (int q = 0; q < 4; ++q) {
        EXPECT_TRUE(near(pixel(buffer, c.width, xs[q % 2], ys[q / 2]), c.quarters[q], tolerance))
            << "quarter " << q;
    }
}

TEST(Fcapi, SnapshotTurnsCutsMirrorsAndScales) {
    const std::vector<QuarterCase> cases{
        {"as stored", 64, 48, 0, fcFlipNone, {}, {R, G, B, W}},
        {"scaled down", 32, 24, 0, fcFlipNone, {}, {R, G, B, W}},
        {"scaled up", 128, 96, 0, fcFlipNone, {}, {R, G, B, W}},
        {"turned 90", 48, 64, 90, fcFlipNone, {}, {B, R, W, G}},
        {"turned 180", 64, 48, 180, fcFlipNone, {}, {W, B, G, R}},
        {"turned 270", 48, 64, 270, fcFlipNone, {}, {G, W, R, B}},
        {"-90 is not turned", 64, 48, -90, fcFlipNone, {}, {R, G, B, W}},
        {"450 is not turned", 64, 48, 450, fcFlipNone, {}, {R, G, B, W}},
        {"45 is not turned", 64, 48, 45, fcFlipNone, {}, {R, G, B, W}},
        {"mirrored", 64, 48, 0, fcFlipHorizontal, {}, {G, R, W, B}},
        {"upside down", 64, 48, 0, fcFlipVertical, {}, {B, W, R, G}},
        {"both", 64, 48, 0, fcFlipBoth, {}, {W, B, G, R}},
        {"turned 90 then mirrored", 48, 64, 90, fcFlipHorizontal, {}, {R, B, G, W}},
        {"left half cut", 32, 48, 0, fcFlipNone, {0, 0, 32, 0}, {G, G, W, W}},
        {"top half cut", 64, 24, 0, fcFlipNone, {24, 0, 0, 0}, {B, W, B, W}},
        {"turned 90, top half cut", 48, 32, 90, fcFlipNone, {32, 0, 0, 0}, {W, G, W, G}},
        {"turned 270, right half cut", 24, 64, 270, fcFlipNone, {0, 0, 0, 24}, {G, G, R, R}},
    };
    ScratchDir dir;
    const auto png = test_support::make_quadrants(dir, "quadrants.png");
    auto renderer = make_renderer();
    for (const QuarterCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(open(*renderer, png).result, fcResultOk);
        expect_quarters(*renderer, c, 2);
        renderer->MediaFileClose(false);
    }
}

TEST(Fcapi, SnapshotsAtTheDecodedSizeWriteNothingPastTheBuffer) {
    // Converting YUV to BGRA without scaling, libswscale writes whole blocks
    // of pixels, past the end of a row that is not a multiple of them: square
    // and portrait phone video and photos at their own size.
    ScratchDir dir;
    auto video = [&](const std::string& name, const std::string& size) {
        return test_support::ffmpeg_output(
            dir, name,
            {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-frames:v", "3", "-c:v",
             "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    };
    auto photo = [&](const std::string& name, const std::string& size, const std::string& pix_fmt) {
        return test_support::ffmpeg_output(
            dir, name,
            {"-f", "lavfi", "-i", "testsrc2=size=" + size, "-frames:v", "1", "-pix_fmt", pix_fmt});
    };
    struct Case {
        const char* name;
        std::filesystem::path path;
        int width, height;
        std::int32_t rotation;
        fcFlipMode flip;
    };
    const auto square = video("square.mp4", "1080x1080");
    const auto portrait = video("portrait.mp4", "810x1080");
    const auto wide = photo("wide.jpg", "1352x1080", "yuvj420p");
    const auto small = photo("small.jpg", "104x240", "yuvj420p");
    const auto small422 = photo("small422.jpg", "104x240", "yuvj422p");
    const std::vector<Case> cases{
        {"1080 x 1080 video", square, 1080, 1080, 0, fcFlipNone},
        {"810 x 1080 video", portrait, 810, 1080, 0, fcFlipNone},
        {"1352 x 1080 photo", wide, 1352, 1080, 0, fcFlipNone},
        {"104 x 240 photo", small, 104, 240, 0, fcFlipNone},
        {"104 x 240 photo, mirrored", small, 104, 240, 0, fcFlipHorizontal},
        {"104 x 240 photo, turned", small, 240, 104, 90, fcFlipNone},
        {"104 x 240 photo, 4:2:2", small422, 104, 240, 0, fcFlipNone},
    };
    constexpr std::size_t k_guard = 256;
    auto renderer = make_renderer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(open(*renderer, c.path).result, fcResultOk);
        const std::size_t bytes = static_cast<std::size_t>(c.width) * c.height * 4;
        std::vector<std::uint8_t> buffer(bytes + k_guard, 0xA5);
        const fcINSETSf insets{};
        ASSERT_EQ(renderer->MediaFileSnapshot(-1.0, buffer.data(), c.width, c.height, &insets,
                                              c.flip, c.rotation, fcAlphaStraight),
                  fcResultOk);
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(bytes), buffer.end(),
                                [](std::uint8_t b) { return b == 0xA5; }));
        EXPECT_EQ(pixel(buffer, c.width, c.width - 1, c.height - 1).a, 255);
        renderer->MediaFileClose(false);
    }
}

// Where the display matrix of the track header in the MP4 file `bytes`
// starts (the track's shown width and height follow it); 0 when there is no
// track header.
std::size_t track_matrix(const std::vector<std::uint8_t>& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t type = text.find("tkhd");
    if (type == std::string_view::npos) return 0;
    // Version 0 holds 32-bit times, version 1 64-bit ones.
    const std::size_t matrix = type + 4 + (bytes[type + 4] == 0 ? 40 : 52);
    return matrix + 44 <= bytes.size() ? matrix : 0;
}

// Writes `value` as 32 bits, most significant first, at `at` of `bytes`.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t k = 0; k < 4; ++k)
        bytes[at + k] = static_cast<std::uint8_t>(value >> (24 - 8 * k));
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Writes the display matrix of the MP4 file `path`'s track as editors do:
// `a`, `b`, `c` and `d` (each -1, 0 or 1) show a stored pixel (x, y) at
// (a x + c y, b x + d y), moved back into view by the picture's size.
void set_track_matrix(const std::filesystem::path& path, int a, int b, int c, int d, int width,
                      int height) {
    std::vector<std::uint8_t> bytes = test_support::read_bytes(path);
    const std::size_t matrix = track_matrix(bytes);
    ASSERT_NE(matrix, 0u);
    const auto fixed = [](int value) { return static_cast<std::uint32_t>(value * 65536); };
    const std::uint32_t tx = fixed((a < 0 ? width : 0) + (c < 0 ? height : 0));
    const std::uint32_t ty = fixed((b < 0 ? width : 0) + (d < 0 ? height : 0));
    const std::uint32_t values[9] = {fixed(a), fixed(b), 0,  fixed(c),  fixed(d),
                                     0,        tx,       ty, 0x40000000};
    for (std::size_t i = 0; i < 9; ++i) put32(bytes, matrix + i * 4, values[i]);
    write_bytes(path, bytes);
}

TEST(Fcapi, TheDisplayMatrixShowsThePictureAsFfmpegTurnsAndMirrorsIt) {
    // The turns that phones write as a rotation tag, and the matrices that
    // editors write to mirror and transpose a video: each reports the turn
    // (the sides are swapped for a quarter) and shows the picture as the
    // ffmpeg command does.
    struct Case {
        const char* name;
        int tag;                    // a rotation tag, or -1 for the matrix
        std::array<int, 4> matrix;  // a, b, c, d
        std::int32_t rotation;
    };
    const std::vector<Case> cases{
        {"tagged 0", 0, {}, 0},
        {"tagged 90", 90, {}, -1},
        {"tagged 180", 180, {}, -1},
        {"tagged 270", 270, {}, -1},
        {"mirrored left to right", -1, {-1, 0, 0, 1}, 0},
        {"mirrored top to bottom", -1, {1, 0, 0, -1}, 0},
        {"turned over", -1, {-1, 0, 0, -1}, 180},
        {"transposed", -1, {0, 1, 1, 0}, 90},
        {"transposed across the other diagonal", -1, {0, -1, -1, 0}, 270},
        {"turned clockwise", -1, {0, 1, -1, 0}, 90},
    };
    ScratchDir dir;
    const auto stored = test_support::make_quadrants(
        dir, "stored.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv444p", "-crf", "0"});
    auto renderer = make_renderer();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto path = dir / ("shown" + std::to_string(i) + ".mp4");
        if (c.tag >= 0) {
            test_support::ffmpeg({"-i", stored.string(), "-c", "copy", "-metadata:s:v:0",
                                  "rotate=" + std::to_string(c.tag), path.string()});
        } else {
            std::filesystem::copy_file(stored, path);
            set_track_matrix(path, c.matrix[0], c.matrix[1], c.matrix[2], c.matrix[3], 64, 48);
        }
        const Opened o = open(*renderer, path);
        ASSERT_EQ(o.result, fcResultOk);
        EXPECT_EQ(o.data.width, 64);  // the stored size
        EXPECT_EQ(o.data.height, 48);
        if (c.rotation >= 0) {
            EXPECT_EQ(o.data.rotation, c.rotation);
        } else {
            EXPECT_EQ(o.data.rotation % 90, 0);
            EXPECT_EQ(o.data.rotation % 180 != 0, c.tag % 180 != 0);
        }
        const bool turned = o.data.rotation % 180 != 0;
        const int width = turned ? 48 : 64;
        const int height = turned ? 64 : 48;
        std::vector<std::uint8_t> ours(static_cast<std::size_t>(width) * height * 4);
        const fcINSETSf insets{};
        ASSERT_EQ(renderer->MediaFileSnapshot(0.0, ours.data(), width, height, &insets, fcFlipNone, o.data.rotation,
                                              fcAlphaStraight),
                  fcResultOk);
        // ffmpeg's own upright picture of the same file.
        const auto upright = dir / ("upright" + std::to_string(i) + ".bgra");
        test_support::ffmpeg({"-i", path.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra",
                              upright.string()});
        const std::vector<std::uint8_t> theirs = test_support::read_bytes(upright);
        ASSERT_EQ(theirs.size(), ours.size());
        for (int q = 0; q < 4; ++q) {
            const int x = q % 2 == 0 ? width / 4 : width * 3 / 4;
            const int y = q / 2 == 0 ? height / 4 : height * 3 / 4;
            EXPECT_TRUE(near(pixel(ours, width, x, y), pixel(theirs, width, x, y), 8)) << "quarter " << q;
        }
    }
}

TEST(Fcapi, VideoOfNonSquarePixelsIsReportedAndDrawnAsPlayersShowIt) {
    // DVDs, DV and broadcast video store 720 pixels a row whatever the shape
    // of the picture, and players stretch or narrow the rows by the pixels'
    // shape, keeping the height: a 16:9 PAL picture of 64:45 pixels is shown
    // 1024 x 576. That is the size reported, and insets count its pixels.
    // The shape is told by the container (MP4, Matroska), by the stream (an
    // MP4 without it in its headers, MPEG-2), or both.
    struct Case {
        const char* name;
        std::string file;
        std::string size;
        std::vector<std::string> coding;
        int width, height;  // as shown
    };
    const std::vector<std::string> h264{"-c:v",      "libx264",  "-preset",
                                        "ultrafast", "-pix_fmt", "yuv420p"};
    const auto with = [](std::vector<std::string> coding, const std::string& shape) {
        coding.insert(coding.end(), {"-vf", "setsar=" + shape});
        return coding;
    };
    const std::vector<Case> cases{
        {"PAL 16:9 in MP4", "wide.mp4", "720x576", with(h264, "64/45"), 1024, 576},
        {"PAL 4:3 in MP4", "narrow.mp4", "720x576", with(h264, "16/15"), 768, 576},
        {"NTSC 4:3 in MP4", "ntsc.mp4", "720x480", with(h264, "8/9"), 640, 480},
        {"PAL 16:9 in Matroska", "wide.mkv", "720x576", with(h264, "64/45"), 1024, 576},
        {"PAL 16:9 MPEG-2 program stream", "wide.mpg", "720x576",
         with({"-c:v", "mpeg2video", "-q:v", "2"}, "64/45"), 1024, 576},
        {"PAL 16:9 in MP4, told by the stream alone", "stream.mp4", "720x576", with(h264, "64/45"),
         1024, 576},
        {"square pixels", "square.mp4", "720x576", h264, 720, 576},
    };
    ScratchDir dir;
    auto renderer = make_renderer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{
            "-f", "lavfi", "-i", "testsrc2=size=" + c.size + ":rate=25", "-frames:v", "3"};
        args.insert(args.end(), c.coding.begin(), c.coding.end());
        const auto path = test_support::ffmpeg_output(dir, c.file, args);
        if (c.file == "stream.mp4") {
            // The headers tell neither the pixels' shape ("pasp": a box of
            // another kind, which readers pass over, in its place) nor the
            // shown width (the track's is the stored one).
            std::vector<std::uint8_t> bytes = test_support::read_bytes(path);
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            const std::size_t at = text.find("pasp");
            ASSERT_NE(at, std::string_view::npos);
            std::copy_n("free", 4, bytes.begin() + static_cast<std::ptrdiff_t>(at));
            const std::size_t matrix = track_matrix(bytes);
            ASSERT_NE(matrix, 0u);
            put32(bytes, matrix + 36, 720u << 16);
            write_bytes(path, bytes);
        }
        const Opened o = open(*renderer, path);
        ASSERT_EQ(o.result, fcResultOk);
        EXPECT_EQ(o.data.width, c.width);
        EXPECT_EQ(o.data.height, c.height);
        // The whole picture at half the shown size, and its right half
        // (insets count shown pixels), beside ffmpeg's picture of it scaled so.
        const int width = c.width / 2;
        const int height = c.height / 2;
        const fcINSETSf whole{};
        const fcINSETSf right_half{0.0f, 0.0f, static_cast<float>(c.width / 2), 0.0f};
        for (const bool cut : {false, true}) {
            SCOPED_TRACE(cut ? "right half" : "whole");
            const int shown_width = cut ? width / 2 : width;
            std::vector<std::uint8_t> ours(static_cast<std::size_t>(shown_width) * height * 4);
            ASSERT_EQ(renderer->MediaFileSnapshot(0.0, ours.data(), shown_width, height,
                                                  cut ? &right_half : &whole, fcFlipNone, 0,
                                                  fcAlphaStraight),
                      fcResultOk);
            const auto theirs = dir / "theirs.bgra";
            const std::string scale =
                "scale=" + std::to_string(shown_width) + ":" + std::to_string(height);
            test_support::ffmpeg({"-i", path.string(), "-frames:v", "1", "-vf",
                                  cut ? "crop=iw/2:ih:iw/2:0," + scale : scale, "-f", "rawvideo",
                                  "-pix_fmt", "bgra", theirs.string()});
            EXPECT_LT(test_support::mean_difference(ours, test_support::read_bytes(theirs)), 4.0);
        }
    }
}

TEST(Fcapi, PhotosDecodedScaledDownRenderAsAtFullSize) {
    // A 1024 x 768 photo of the quadrants is decoded at an eighth, a quarter
    // or half of its size for small snapshots; insets still count pixels of
    // the full picture.
    const std::vector<QuarterCase> cases{
        {"an eighth", 64, 48, 0, fcFlipNone, {}, {R, G, B, W}},
        {"a quarter", 256, 192, 0, fcFlipNone, {}, {R, G, B, W}},
        {"half", 400, 300, 0, fcFlipNone, {}, {R, G, B, W}},
        {"full", 1024, 768, 0, fcFlipNone, {}, {R, G, B, W}},
        {"middle columns kept", 32, 48, 0, fcFlipNone, {0, 0, 256, 256}, {R, G, B, W}},
        {"middle rows kept", 64, 24, 0, fcFlipNone, {192, 192, 0, 0}, {R, G, B, W}},
        {"turned 90, middle rows kept", 48, 32, 90, fcFlipNone, {256, 256, 0, 0}, {B, R, W, G}},
    };
    ScratchDir dir;
    const auto photo = test_support::make_quadrants(
        dir, "large.jpg", {"-vf", "scale=1024:768:flags=neighbor", "-q:v", "2"});
    auto renderer = make_renderer();
    for (const QuarterCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(open(*renderer, photo).result, fcResultOk);
        expect_quarters(*renderer, c, 30);
    }
}

TEST(Fcapi, PhotoOrientationIsReportedAndShowsThePictureUpright) {
    // As viewers show them (ImageMagick's -auto-orient): 2 mirrored left to
    // right, 4 upside down, 5 transposed and 7 transposed across the other
    // diagonal; the rotation reported is the turn, the mirror comes with the
    // picture. Insets cut the picture as it is shown. A JPEG photo keeps the
    // tag in its EXIF data, a TIFF picture in its own first directory.
    struct Case {
        int orientation;
        std::int32_t rotation;
        std::array<Bgra, 4> upright;  // centres of top left, top right, bottom left, bottom right
        fcINSETSf insets{};
    };
    const std::vector<Case> cases{
        {1, 0, {R, G, B, W}},
        {2, 0, {G, R, W, B}},
        {3, 180, {W, B, G, R}},
        {4, 180, {B, W, R, G}},
        {5, 90, {R, B, G, W}},
        {6, 90, {B, R, W, G}},
        {7, 270, {W, G, B, R}},
        {8, 270, {G, W, R, B}},
        {2, 0, {R, R, B, B}, {0, 0, 32, 0}},   // the left half cut
        {5, 90, {G, W, G, W}, {32, 0, 0, 0}},  // the top half cut
    };
    ScratchDir dir;
    auto renderer = make_renderer();
    for (const bool tiff : {false, true}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(std::to_string(c.orientation) + (tiff ? " TIFF" : " JPEG"));
            const std::string name = "photo" + std::to_string(i);
            std::filesystem::path photo;
            if (tiff) {
                // Both byte orders, as cameras and scanners write them.
                photo = dir / (name + ".tif");
                test_support::write_tiff(photo, test_support::quadrant_pixels(), 64, 48,
                                         c.orientation, i % 2 != 0);
            } else {
                photo = test_support::make_quadrants(dir, name + ".jpg", {"-q:v", "2"});
                test_support::add_exif_orientation(photo, c.orientation);
            }
            const Opened o = open(*renderer, photo);
            ASSERT_EQ(o.result, fcResultOk);
            EXPECT_EQ(o.data.contentType, 2);
            EXPECT_EQ(o.data.width, 64);  // the stored size
            EXPECT_EQ(o.data.height, 48);
            EXPECT_EQ(o.data.rotation, c.rotation);
            const bool turned = c.rotation % 180 != 0;
            const int width = (turned ? 48 : 64) - static_cast<int>(c.insets.left + c.insets.right);
            const int height =
                (turned ? 64 : 48) - static_cast<int>(c.insets.top + c.insets.bottom);
            expect_quarters(
                *renderer,
                {"upright", width, height, o.data.rotation, fcFlipNone, c.insets, c.upright}, 30);
        }
    }
}

TEST(Fcapi, MediaInformationTellsStillsAndRealTransparency) {
    ScratchDir dir;
    // Left half opaque red, right half clear blue.
    std::vector<std::uint8_t> half;
    for (int i = 0; i < 64 * 48; ++i) {
        half.insert(half.end(), i % 64 < 32 ? std::initializer_list<std::uint8_t>{255, 0, 0, 255}
                                            : std::initializer_list<std::uint8_t>{0, 0, 255, 0});
    }
    const std::vector<std::uint8_t> solid(64 * 48 * 4, 255);
    const std::string to_gif =
        "split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse=alpha_threshold=128";
    struct Case {
        std::filesystem::path path;
        bool alpha;
        std::int32_t content_type;
    };
    const std::vector<Case> cases{
        {test_support::ffmpeg_output(
             dir, "alpha.webm",
             {"-f", "lavfi", "-i", "color=c=red@0.5:s=64x48:d=1,format=yuva420p", "-c:v",
              "libvpx-vp9", "-pix_fmt", "yuva420p"}),
         true, 3},
        {test_support::ffmpeg_output(
             dir, "plain.webm",
             {"-f", "lavfi", "-i", "testsrc=size=64x48:duration=1", "-c:v", "libvpx-vp9"}),
         false, 3},
        {test_support::ffmpeg_output(dir, "opaque.gif",
                                     {"-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1"}),
         false, 2},
        {test_support::ffmpeg_output(
             dir, "moving.gif", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1"}),
         false, 3},
        {test_support::make_from_raw(dir, "clear.gif", half, "rgba", 64, 48,
                                     {"-vf", to_gif, "-frames:v", "1"}),
         true, 2},
        {test_support::make_from_raw(dir, "glass.png", half, "rgba", 64, 48), true, 2},
        {test_support::make_from_raw(dir, "solid.png", solid, "rgba", 64, 48), false, 2},
    };
    auto renderer = make_renderer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        const Opened o = open(*renderer, c.path);
        ASSERT_EQ(o.result, fcResultOk);
        EXPECT_EQ(o.data.hasAlphaChannel, c.alpha);
        EXPECT_EQ(o.data.contentType, c.content_type);
        if (c.content_type == 2) {
            EXPECT_EQ(o.data.fps, 0.0f);
            EXPECT_EQ(o.data.duration, 0.0f);
        }
        // Transparency reaches the rendered pixels: the right half of the
        // PNG and GIF is clear, the whole WebM half transparent.
        std::vector<std::uint8_t> buffer(64 * 48 * 4);
        const fcINSETSf insets{};
        ASSERT_EQ(renderer->MediaFileSnapshot(0.5, buffer.data(), 64, 48, &insets, fcFlipNone, 0,
                                              fcAlphaStraight),
                  fcResultOk);
        const int alpha = pixel(buffer, 64, 48, 24).a;
        if (!c.alpha) {
            EXPECT_EQ(alpha, 255);
        } else if (c.path.extension() == ".webm") {
            EXPECT_NEAR(alpha, 128, 3);
        } else {
            EXPECT_EQ(alpha, 0);
        }
    }
}

// 25 frames of one second; frame i is grey level 10 i, a key frame every 10
// frames and B-frames between.
std::filesystem::path grey_ramp(const ScratchDir& dir) {
    std::vector<std::uint8_t> grey;
    for (int i = 0; i < 25; ++i) grey.insert(grey.end(), 64 * 48, static_cast<std::uint8_t>(i * 10));
    return test_support::make_from_raw(dir, "ramp.mp4", grey, "gray", 64, 48,
                                       {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2", "-x264-params",
                                        "keyint=10:min-keyint=10:scenecut=0", "-crf", "1"});
}

int grey_at(fcThumbnailRenderer& renderer, double time) {
    std::vector<std::uint8_t> buffer(16 * 12 * 4);
    const fcINSETSf insets{};
    if (renderer.MediaFileSnapshot(time, buffer.data(), 16, 12, &insets, fcFlipNone, 0, fcAlphaStraight) !=
        fcResultOk) {
        return -1;
    }
    return pixel(buffer, 16, 8, 6).g;
}

TEST(Fcapi, SnapshotShowsTheFrameAtTheTime) {
    ScratchDir dir;
    const auto ramp = grey_ramp(dir);
    auto renderer = make_renderer();
    ASSERT_EQ(open(*renderer, ramp).result, fcResultOk);
    // The first frame at or after the time (frame i is shown from 0.04 i on),
    // for every time on a 0.02 grid, forward and then backward through the file.
    std::vector<int> steps;
    for (int k = 0; k <= 50; ++k) steps.push_back(k);
    for (int k = 50; k >= 0; k -= 3) steps.push_back(k);
    for (int k : steps) {
        const double time = k * 0.02;
        const int frame = std::min(24, (k + 1) / 2);
        EXPECT_NEAR(grey_at(*renderer, time), frame * 10, 4) << time;
    }
    // Negative times take the key frame nearest a third of the duration (at
    // 0.4 s); past the end, the last frame.
    EXPECT_NEAR(grey_at(*renderer, -1.0), 100, 4);
    EXPECT_NEAR(grey_at(*renderer, 5.0), 240, 4);
}

TEST(Fcapi, EveryContainerShowsTheFrameAtTheTime) {
    // Two seconds of 50 frames, frame i grey level 5 i, a key frame every 12
    // frames, in containers that seek by time or by byte position and land on
    // frames that are not key frames. With a key frame every 30 frames, a
    // seek near the end lands past the last key frame.
    std::vector<std::uint8_t> grey;
    for (int i = 0; i < 50; ++i) grey.insert(grey.end(), 64 * 48, static_cast<std::uint8_t>(i * 5));
    const std::string gop = "keyint=12:min-keyint=12:scenecut=0";
    const std::vector<std::string> h264{"-c:v", "libx264",      "-pix_fmt", "yuv420p", "-bf",
                                        "2",    "-x264-params", gop,        "-crf",    "1"};
    const std::vector<std::string> mpeg2{"-c:v", "mpeg2video", "-g", "12", "-bf", "2", "-q:v", "1"};
    const std::vector<std::string> mpeg2_long{"-c:v", "mpeg2video", "-g",   "30",
                                              "-bf",  "2",          "-q:v", "1"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int gop;  // frames from one key frame to the next
    };
    const std::vector<Case> cases{
        {"clip.ts", h264, 12},   {"clip.m2ts", h264, 12}, {"clip.mts", h264, 12},
        {"clip.mpg", mpeg2, 12}, {"clip.vob", mpeg2, 12}, {"clip.flv", h264, 12},
        {"clip.mp4", h264, 12},  {"clip.mkv", h264, 12},  {"long-gop.mpg", mpeg2_long, 30},
    };
    ScratchDir dir;
    auto renderer = make_renderer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        if (std::string_view(c.name).ends_with(".mts")) args.insert(args.end(), {"-f", "mpegts"});
        const auto path = test_support::make_from_raw(dir, c.name, grey, "gray", 64, 48, args);
        const Opened o = open(*renderer, path);
        ASSERT_EQ(o.result, fcResultOk);
        // Frames at and between key frames, forward and back, near the end,
        // and past the end (the last frame).
        for (const auto& [time, frame] :
             {std::pair{0.0, 0}, std::pair{0.5, 13}, std::pair{1.0, 25}, std::pair{1.3, 33},
              std::pair{1.88, 47}, std::pair{0.7, 18}, std::pair{0.0, 0}, std::pair{30.0, 49}}) {
            EXPECT_NEAR(grey_at(*renderer, time), frame * 5, 4) << time;
        }
        // A negative time shows a key frame at most one key frame's run from
        // a third of the duration.
        const int grey = grey_at(*renderer, -1.0);
        bool near_third = false;
        for (int key = 0; key < 50; key += c.gop) {
            near_third = near_third || (std::abs(grey - key * 5) <= 4 &&
                                        std::abs(key * 0.04 - o.data.duration / 3.0) <= c.gop * 0.04);
        }
        EXPECT_TRUE(near_third) << grey;
        renderer->MediaFileClose(false);
    }
}

TEST(Fcapi, WithoutAccurateSeekTheKeyFrameIsShown) {
    ScratchDir dir;
    const auto ramp = grey_ramp(dir);
    auto renderer = make_renderer(/*accurate=*/false);
    ASSERT_EQ(open(*renderer, ramp).result, fcResultOk);
    EXPECT_NEAR(grey_at(*renderer, 0.5), 100, 4);
    EXPECT_NEAR(grey_at(*renderer, 0.9), 200, 4);
}

TEST(Fcapi, PremultipliedColourIsMadeStraight) {
    ScratchDir dir;
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 64 * 48; ++i) rgba.insert(rgba.end(), {100, 50, 0, 128});
    const auto png = test_support::make_from_raw(dir, "glass.png", rgba, "rgba", 64, 48);
    auto renderer = make_renderer();
    ASSERT_EQ(open(*renderer, png).result, fcResultOk);
    std::vector<std::uint8_t> buffer(8 * 6 * 4);
    const fcINSETSf insets{};
    for (const auto& [alpha, want] : {std::pair{fcAlphaStraight, Bgra{0, 50, 100, 128}},
                                      std::pair{fcAlphaUnknown, Bgra{0, 50, 100, 128}},
                                      std::pair{fcAlphaPremultiplied, Bgra{0, 100, 199, 128}}}) {
        ASSERT_EQ(renderer->MediaFileSnapshot(0.0, buffer.data(), 8, 6, &insets, fcFlipNone, 0, alpha), fcResultOk);
        EXPECT_TRUE(near(pixel(buffer, 8, 4, 3), want, 1)) << alpha;
    }
}

TEST(Fcapi, EffectsAreReceivedAndPassedOver) {
    ScratchDir dir;
    const auto png = test_support::make_quadrants(dir, "quadrants.png");
    auto renderer = make_renderer();
    fcEffect blur{"Blur", "fx.blur", "0b1c", "Softens", "Filters", {}};
    fcEffectVariable radius;
    radius.name = "radius";
    radius.type = fcEffectVariableFloat;
    radius.value[0] = 5.0f;
    blur.variables.push_back(radius);
    const fcINSETSf insets{};
    std::vector<std::uint8_t> plain(32 * 24 * 4), with(32 * 24 * 4);
    ASSERT_EQ(open(*renderer, png).result, fcResultOk);
    ASSERT_EQ(renderer->MediaFileSnapshot(0, plain.data(), 32, 24, &insets, fcFlipNone, 0, fcAlphaStraight),
              fcResultOk);
    ASSERT_EQ(open(*renderer, png, false, {blur}).result, fcResultOk);
    ASSERT_EQ(renderer->MediaFileSnapshot(0, with.data(), 32, 24, &insets, fcFlipNone, 0, fcAlphaStraight),
              fcResultOk);
    EXPECT_EQ(plain, with);
}

TEST(Fcapi, PicturesBeyondThePixelBudgetOpenButAreNeverDecoded) {
    // 69-byte PNG files that declare 16000 x 16000 pixels of 16-bit RGBA and
    // 12000 x 9000 pixels of grey, just beyond the budget.
    struct Case {
        const char* name;
        std::string bytes;
        std::int32_t width;
        std::int32_t height;
    };
    // The signature and header chunk up to its fields, the fields with the
    // chunk's CRC, then a tiny picture data chunk and the end chunk.
    auto png = [](const char(&fields)[18]) {
        return std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16) + std::string(fields, 17) +
               std::string(
                   "\x00\x00\x00\x0CIDAT\x78\x9C\x63\x60\xA0\x0C\x00\x00\x00\x40\x00\x01"
                   "\xB7\x34\x7C\xEF\x00\x00\x00\x00IEND\xAE\x42\x60\x82",
                   36);
    };
    const std::vector<Case> cases{
        {"rgba64.png", png("\x00\x00\x3E\x80\x00\x00\x3E\x80\x10\x06\x00\x00\x00\x11\xEE\x03\x9D"),
         16000, 16000},
        {"grey.png", png("\x00\x00\x2E\xE0\x00\x00\x23\x28\x08\x00\x00\x00\x00\xE8\x42\x2E\x34"),
         12000, 9000},
    };
    ScratchDir dir;
    auto renderer = make_renderer();
    std::vector<std::uint8_t> buffer(64 * 64 * 4);
    const fcINSETSf insets{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.bytes.size(), 69u);
        const Opened o = open(*renderer, test_support::write_file(dir, c.name, c.bytes));
        ASSERT_EQ(o.result, fcResultOk);
        EXPECT_EQ(o.data.contentType, 2);
        EXPECT_EQ(o.data.codec, "png");
        EXPECT_EQ(o.data.width, c.width);
        EXPECT_EQ(o.data.height, c.height);
        EXPECT_EQ(renderer->MediaFileSnapshot(-1.0, buffer.data(), 64, 64, &insets, fcFlipNone, 0,
                                              fcAlphaStraight),
                  fcResultTooLarge);
    }
}

TEST(Fcapi, SnapshotRefusesWhatItCannotDo) {
    ScratchDir dir;
    const auto clip = test_support::make_video(dir);
    auto renderer = make_renderer();
    std::vector<std::uint8_t> buffer(16 * 16 * 4);
    const fcINSETSf insets{};
    EXPECT_EQ(renderer->MediaFileSnapshot(0, buffer.data(), 16, 16, &insets, fcFlipNone, 0, fcAlphaStraight),
              fcResultNotOpen);
    ASSERT_EQ(open(*renderer, clip).result, fcResultOk);
    EXPECT_EQ(renderer->MediaFileSnapshot(0, buffer.data(), 0, 0, &insets, fcFlipNone, 0, fcAlphaStraight),
              fcResultInvalidArgument);
    EXPECT_EQ(renderer->MediaFileSnapshot(0, nullptr, 16, 16, &insets, fcFlipNone, 0, fcAlphaStraight),
              fcResultInvalidArgument);
    EXPECT_EQ(renderer->MediaFileSnapshot(0, buffer.data(), 16, 16, &insets, fcFlipNone, 0, fcAlphaStraight),
              fcResultOk);
    renderer->MediaFileClose(true);
    EXPECT_EQ(renderer->MediaFileSnapshot(0, buffer.data(), 16, 16, &insets, fcFlipNone, 0, fcAlphaStraight),
              fcResultNotOpen);
}

TEST(Fcapi, MessagesPassTheLevelToTheHandler) {
    struct Seen {
        std::vector<std::pair<fcMessageType, std::string>> lines;
    } seen;
    fcRenderCreateOptions options;
    options.messageLevel = fcMessageInfo;
    options.messageHandler = [](void* context, fcMessageType type, const char* text) {
        static_cast<Seen*>(context)->lines.emplace_back(type, text);
    };
    options.messageContext = &seen;
    {
        fcThumbnailRenderer renderer(options);
        fcMessage(fcMessageInfo, "effect_list size: %i", 3);
        fcMessage(fcMessageDebug, "dropped");
        fcMessage(fcMessageError, std::string("renderer is nullptr"));
    }
    ASSERT_EQ(seen.lines.size(), 2u);
    EXPECT_EQ(seen.lines[0], (std::pair{fcMessageInfo, std::string("effect_list size: 3")}));
    EXPECT_EQ(seen.lines[1], (std::pair{fcMessageError, std::string("renderer is nullptr")}));
    // Leave the sink quiet for the other tests.
    fcRenderCreateOptions quiet;
    quiet.messageLevel = fcMessageError + 1;
    quiet.messagesToConsole = false;
    fcThumbnailRenderer reset(quiet);
}

}  // namespace
