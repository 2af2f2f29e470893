// JPEG photos of every kind through the rendering library: those that
// libjpeg-turbo leaves to FFmpeg's decoder, those that no decoder reads, and
// those whose scans would hold the decoder.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "fcapi.h"
#include "fcapi/jpeg.hpp"
#include "tests/fcapi/jpeg_writer.hpp"
#include "tests/fcapi/renderer.hpp"
#include "tests/framegrabber/test_support.hpp"

namespace fcapi_detail {
namespace {

using test_support::read_bytes;
using fcapi_test::make_renderer;
using test_support::ScratchDir;

std::filesystem::path write_bytes(const std::filesystem::path& path,
                                  const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Opens `path` and renders it at `width` x `height` into `pixels` (BGRA);
// the snapshot's result.
std::int32_t render(fcThumbnailRenderer& renderer, const std::filesystem::path& path, int width,
                    int height, std::vector<std::uint8_t>& pixels) {
    fcMediaData data;
    if (const std::int32_t rc = renderer.MediaFileOpen(path.string(), &data, {}, 0);
        rc != fcResultOk)
        return rc;
    pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    const fcINSETSf insets{};
    return renderer.MediaFileSnapshot(-1.0, pixels.data(), width, height, &insets, fcFlipNone, 0,
                                      fcAlphaStraight);
}

// Where the segment with `code` starts in `jpeg` (its 0xFF byte).
std::size_t segment_at(const std::vector<std::uint8_t>& jpeg, std::uint8_t code) {
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at + 1] != code)
        at += 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]);
    if (at + 4 > jpeg.size()) throw std::runtime_error("no such segment");
    return at;
}

// `jpeg` with `count` scans added before its end, each the header of an AC
// scan of the first component and no data: a decoder still passes over every
// block of the picture for each.
std::vector<std::uint8_t> with_empty_scans(std::vector<std::uint8_t> jpeg, int count) {
    const std::vector<std::uint8_t> scan{0xFF, 0xDA, 0x00, 0x08, 0x01,
                                         0x01, 0x00, 0x01, 0x3F, 0x00};
    std::vector<std::uint8_t> scans;
    for (int i = 0; i < count; ++i) scans.insert(scans.end(), scan.begin(), scan.end());
    jpeg.insert(jpeg.end() - 2, scans.begin(), scans.end());
    return jpeg;
}

// A 9 x 9 baseline JPEG of three components, made by the ffmpeg command.
std::vector<std::uint8_t> nine_by_nine(const ScratchDir& dir) {
    const std::vector<std::uint8_t> rgb(9 * 9 * 3, 90);
    return read_bytes(
        test_support::make_from_raw(dir, "nine.jpg", rgb, "rgb24", 9, 9, {"-pix_fmt", "yuvj444p"}));
}

// The same picture with one header byte changed so that no decoder reads it.
struct Damage {
    const char* name;
    std::uint8_t segment;  // the marker code of the segment changed
    std::size_t offset;    // from the segment's 0xFF byte
    std::uint8_t value;
};
const Damage k_unreadable[] = {
    {"a scan of a component the frame lacks", 0xDA, 5, 9},
    {"a frame component no scan names", 0xC0, 10, 9},
    {"a scan of Huffman tables 3, never defined", 0xDA, 6, 0x33},
    {"a baseline frame of 12-bit samples", 0xC0, 4, 12},
};

std::vector<std::uint8_t> damaged(std::vector<std::uint8_t> jpeg, const Damage& damage) {
    jpeg[segment_at(jpeg, damage.segment) + damage.offset] = damage.value;
    return jpeg;
}

TEST(FcapiJpeg, MarkersNoDecoderReadsAreFound) {
    ScratchDir dir;
    const auto sound = nine_by_nine(dir);
    EXPECT_TRUE(check_jpeg_markers(sound));
    for (const Damage& damage : k_unreadable) {
        EXPECT_FALSE(check_jpeg_markers(damaged(sound, damage))) << damage.name;
    }
    // Stray bytes before a marker are passed over, as the decoders do.
    auto stray = sound;
    stray.insert(stray.begin() + static_cast<std::ptrdiff_t>(segment_at(sound, 0xDA)), {0x00, 0x00, 0x7F});
    EXPECT_TRUE(check_jpeg_markers(stray));
    // Data that ends early is left to the decoders, which keep what it holds.
    for (std::size_t size = 2; size < sound.size(); ++size) {
        const std::vector<std::uint8_t> cut(sound.begin(),
                                            sound.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_TRUE(check_jpeg_markers(cut)) << size;
    }
}

TEST(FcapiJpeg, PicturesNoDecoderReadsGetNoSnapshot) {
    ScratchDir dir;
    const auto sound = nine_by_nine(dir);
    auto renderer = make_renderer();
    std::vector<std::uint8_t> pixels;
    ASSERT_EQ(render(*renderer, write_bytes(dir / "sound.jpg", sound), 10, 10, pixels), fcResultOk);
    for (const Damage& damage : k_unreadable) {
        SCOPED_TRACE(damage.name);
        const auto path = write_bytes(dir / "damaged.jpg", damaged(sound, damage));
        fcMediaData data;
        ASSERT_EQ(renderer->MediaFileOpen(path.string(), &data, {}, 0), fcResultOk);
        EXPECT_EQ(data.contentType, 2);
        EXPECT_EQ(render(*renderer, path, 10, 10, pixels), fcResultDecodeFailed);
    }
}

// A flat grey progressive photo of `width` x `height`.
std::vector<std::uint8_t> flat_progressive(const ScratchDir& dir, int width, int height) {
    test_support::JpegPicture picture{
        width, height, false,
        std::vector<unsigned char>(static_cast<std::size_t>(width) * height * 3, 128)};
    const auto path = dir / "flat.jpg";
    test_support::write_jpeg(path, picture, {}, /*progressive=*/true);
    return read_bytes(path);
}

TEST(FcapiJpeg, ScansAreCountedUpToLibjpegTurbosBound) {
    ScratchDir dir;
    // libjpeg's progression of a colour picture has 10 scans.
    const auto photo = flat_progressive(dir, 64, 48);
    const int own = k_max_jpeg_scans - 10;
    EXPECT_TRUE(check_jpeg_markers(photo));
    EXPECT_TRUE(check_jpeg_markers(with_empty_scans(photo, own)));
    EXPECT_FALSE(check_jpeg_markers(with_empty_scans(photo, own + 1)));
}

TEST(FcapiJpeg, APhotoOfManyEmptyScansIsRefusedWithoutReadingThem) {
    // 20,000 empty scans after a 12-megapixel photo's own: each would take
    // the decoder a pass over 190,000 blocks.
    ScratchDir dir;
    const auto photo = flat_progressive(dir, 4000, 3000);
    auto renderer = make_renderer();
    std::vector<std::uint8_t> pixels;
    const auto bomb = write_bytes(dir / "bomb.jpg", with_empty_scans(photo, 20000));
    EXPECT_EQ(render(*renderer, bomb, 400, 300, pixels), fcResultDecodeFailed);
    // As many scans as the bound allows are read.
    const auto most = write_bytes(dir / "most.jpg", with_empty_scans(photo, k_max_jpeg_scans - 10));
    ASSERT_EQ(render(*renderer, most, 400, 300, pixels), fcResultOk);
    EXPECT_NEAR(pixels[(150 * 400 + 200) * 4], 128, 2);
}

// The peak signal-to-noise ratio in dB of the BGRA pixels `ours` against the
// RGB pixels `theirs` of the same size.
double psnr(const std::vector<std::uint8_t>& ours, const std::vector<std::uint8_t>& theirs) {
    double sum = 0.0;
    const std::size_t count = theirs.size() / 3;
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            const double d = static_cast<double>(ours[i * 4 + 2 - c]) - theirs[i * 3 + c];
            sum += d * d;
        }
    }
    const double mse = sum / static_cast<double>(count * 3);
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A 1000 x 776 picture: quadrants of red, green, blue and white, with a
// darker pattern over them for detail.
test_support::JpegPicture quadrant_photo(bool cmyk) {
    test_support::JpegPicture picture{1000, 776, cmyk, {}};
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const int quadrant = (x < 500 ? 0 : 1) + (y < 388 ? 0 : 2);
            static constexpr unsigned char k_rgb[4][3] = {
                {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
            const bool pattern = (x / 7 + y / 5) % 3 == 0;
            for (int c = 0; c < 3; ++c) {
                // Adobe's CMYK is stored inverted: 255 less the ink, which for
                // a colour without black is the colour itself.
                const int value = k_rgb[quadrant][c];
                picture.pixels.push_back(
                    static_cast<unsigned char>(pattern ? value / 2 + 40 : value));
            }
            if (cmyk) picture.pixels.push_back(static_cast<unsigned char>(255 - x / 16));
        }
    }
    return picture;
}

TEST(FcapiJpeg, PlanesOfPhotosAFewPixelsWideRepeatTheirLastSampleToTheRowsEnd) {
    // libswscale reads the rows of the decoded planes in whole blocks, past
    // the samples of a picture a few pixels wide: the rest of every row
    // repeats its last sample (of those libjpeg-turbo writes) rather than
    // holding whatever the memory held before.
    struct Case {
        const char* name;
        int width, height;
        const char* pixel_format;
        int subsampling;
    };
    const std::vector<Case> cases{
        {"1 x 1, 4:2:0", 1, 1, "yuvj420p", TJSAMP_420},
        {"1 x 1, 4:4:4", 1, 1, "yuvj444p", TJSAMP_444},
        {"2 x 2, 4:2:2", 2, 2, "yuvj422p", TJSAMP_422},
        {"6 x 40, 4:2:0", 6, 40, "yuvj420p", TJSAMP_420},
        {"104 x 240, 4:2:0", 104, 240, "yuvj420p", TJSAMP_420},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Dark colours that change along each row, so that no sample is the
        // same as the byte the memory may hold.
        std::vector<std::uint8_t> rgb;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                rgb.insert(rgb.end(), {static_cast<std::uint8_t>(20 + 9 * (x % 7)), 40,
                                       static_cast<std::uint8_t>(60 + y % 30)});
            }
        }
        const auto path = test_support::make_from_raw(dir, "tiny.jpg", rgb, "rgb24", c.width,
                                                      c.height, {"-pix_fmt", c.pixel_format});
        const std::vector<std::uint8_t> jpeg = read_bytes(path);
        for (const int eighths : {8, 1}) {
            SCOPED_TRACE(eighths);
            const FramePtr frame = decode_jpeg(jpeg, eighths);
            ASSERT_NE(frame, nullptr);
            for (int p = 0; p < 3; ++p) {
                const int width = tjPlaneWidth(p, frame->width, c.subsampling);
                const int height = tjPlaneHeight(p, frame->height, c.subsampling);
                for (int y = 0; y < height; ++y) {
                    const std::uint8_t* row =
                        frame->data[p] + static_cast<std::ptrdiff_t>(y) * frame->linesize[p];
                    const auto past =
                        std::count_if(row + width, row + frame->linesize[p],
                                      [&](std::uint8_t b) { return b != row[width - 1]; });
                    ASSERT_EQ(past, 0) << "plane " << p << " row " << y;
                }
            }
        }
    }
}

TEST(FcapiJpeg, PhotosLeftToFfmpegRenderAtEverySizeAsFfmpegDecodesThem) {
    ScratchDir dir;
    struct Kind {
        const char* name;
        std::filesystem::path path;
    };
    const auto rgb = quadrant_photo(false);
    std::vector<Kind> kinds;
    auto written = [&](const char* name, const test_support::JpegPicture& picture,
                       const std::vector<std::pair<int, int>>& sampling) {
        const auto path = dir / name;
        test_support::write_jpeg(path, picture, sampling);
        return path;
    };
    kinds.push_back({"YCCK", written("ycck.jpg", quadrant_photo(true), {})});
    kinds.push_back(
        {"2x2,1x1,2x2", written("odd1.jpg", rgb, {{2, 2}, {1, 1}, {2, 2}})});
    kinds.push_back(
        {"2x2,2x1,1x2", written("odd2.jpg", rgb, {{2, 2}, {2, 1}, {1, 2}})});
    kinds.push_back(
        {"4x2,1x1,1x1", written("odd3.jpg", rgb, {{4, 2}, {1, 1}, {1, 1}})});
    std::vector<std::uint8_t> raw;
    for (const unsigned char byte : rgb.pixels) raw.push_back(byte);
    kinds.push_back(
        {"lossless", test_support::make_from_raw(dir, "lossless.jpg", raw, "rgb24", 1000, 776,
                                                 {"-c:v", "ljpeg", "-pix_fmt", "bgr24"})});
    auto renderer = make_renderer();
    for (const Kind& kind : kinds) {
        for (const auto& [width, height] :
             {std::pair{450, 349}, std::pair{1000, 776}, std::pair{250, 194}}) {
            SCOPED_TRACE(std::string(kind.name) + " at " + std::to_string(width) + "x" +
                         std::to_string(height));
            std::vector<std::uint8_t> ours;
            ASSERT_EQ(render(*renderer, kind.path, width, height, ours), fcResultOk);
            const auto scaled = dir / "scaled.png";
            test_support::ffmpeg({"-i", kind.path.string(), "-vf",
                                  "scale=" + std::to_string(width) + ":" + std::to_string(height) +
                                      ":flags=bilinear",
                                  scaled.string()});
            const auto theirs = test_support::decode_rgb(dir, scaled);
            ASSERT_EQ(theirs.size() / 3, ours.size() / 4);
            EXPECT_GT(psnr(ours, theirs), 30.0);
        }
    }
}

}  // namespace
}  // namespace fcapi_detail
