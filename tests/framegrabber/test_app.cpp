// The request cycle's pieces: the built-in transformation, the job built from
// a transformation, the answer, the JPEG step and the error line.

#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/messages/codec.hpp"
#include "framegrabber/app.hpp"
#include "tests/framegrabber/test_support.hpp"

namespace framegrabber {
namespace {

using ::testing::HasSubstr;

// The built-in transformation leaves the position at -1 and asks for a 1920 × 1080 picture with no
// insets, flips or effects.
TEST(BuiltinTransformation, RendersTheRepresentativeFrameInto1920x1080) {
    const SnapshotJob job = build_snapshot_job("/m/a.mp4", builtin_transformation());
    EXPECT_EQ(job.input, std::filesystem::path("/m/a.mp4"));
    EXPECT_TRUE(job.effects.empty());
    EXPECT_EQ(job.position, -1.0f);
    EXPECT_EQ(job.rotation, 0);
    EXPECT_EQ(job.width, 1920u);
    EXPECT_EQ(job.height, 1080u);
    EXPECT_EQ(job.insets, (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(job.flip, 0);
    EXPECT_EQ(job.alpha, 0);  // straight
    EXPECT_TRUE(job.use_default_native_rotation);
    EXPECT_EQ(job.format, 0);
}

// Every field set here must come through to the job; the insets are reordered and only the enabled
// effect survives.
TEST(BuildSnapshotJob, MapsTheTransformation) {
    qm::data::Transformation t;
    t.set_position(2.5f);
    t.set_rotation(-90);
    t.set_width(640);
    t.set_height(360);
    t.set_insets_top(1);
    t.set_insets_left(2);
    t.set_insets_right(3);
    t.set_insets_bottom(4);
    t.set_use_default_native_rotation(false);
    auto* effect = t.add_effects();
    effect->set_enabled(true);
    effect->set_name("Glow");
    // This effect is never enabled, so the job drops it and keeps one effect.
    t.add_effects()->set_name("Disabled");
    const SnapshotJob job = build_snapshot_job("in.mov", t);
    EXPECT_EQ(job.position, 2.5f);
    EXPECT_EQ(job.rotation, -90);
    EXPECT_EQ(job.width, 640u);
    EXPECT_EQ(job.height, 360u);
    // The setters gave top 1, left 2, right 3 and bottom 4, so the expected array shows the job's
    // order, not the order of the setters.
    EXPECT_EQ(job.insets, (std::array<float, 4>{2, 1, 3, 4}));  // left, top, right, bottom
    EXPECT_FALSE(job.use_default_native_rotation);
    ASSERT_EQ(job.effects.size(), 1u);
    EXPECT_EQ(job.effects[0].name, "Glow");
    EXPECT_EQ(job.alpha, 2);  // Unknown, the protocol default
}

TEST(BuildSnapshotJob, MapsFlipsAndAlpha) {
    struct Flip {
        bool horizontally, vertically;
        std::uint8_t flip;
    };
    // A horizontal flip sets bit 0 and a vertical flip bit 1, so both together give 3.
    for (const Flip& f : {Flip{false, false, 0}, Flip{true, false, 1}, Flip{false, true, 2}, Flip{true, true, 3}}) {
        qm::data::Transformation t;
        t.set_flip_horizontally(f.horizontally);
        t.set_flip_vertically(f.vertically);
        EXPECT_EQ(build_snapshot_job("x", t).flip, f.flip);
    }
    struct Alpha {
        int alpha_type;
        std::uint8_t alpha;
    };
    // Alpha types 1 and 2 map to 0 and 1; type 0 and the values outside the enum, 5 and -1, all
    // map to 2.
    for (const Alpha& a : {Alpha{0, 2}, Alpha{1, 0}, Alpha{2, 1}, Alpha{5, 2}, Alpha{-1, 2}}) {
        qm::data::Transformation t;
        t.set_alpha_type(static_cast<qm::data::AlphaType>(a.alpha_type));
        EXPECT_EQ(build_snapshot_job("x", t).alpha, a.alpha) << a.alpha_type;
    }
}

TEST(BuildResponse, CarriesTheMediaInformationOrInvalidFile) {
    qm::fcapi::MediaData media;
    // -1 must come out as 4294967295, the same 32 bits read as unsigned, so the width is passed
    // through and not clamped.
    media.width = -1;
    media.height = 48;
    media.fps = 25.0f;
    media.duration = 1.5f;
    media.num_audio_channels = 2;
    media.codec = "h264";
    media.artist = "Ann";
    media.title = "Opening";
    media.rotation = -90;
    media.content_type = 7;
    media.has_alpha_channel = true;
    media.supports_hw_decode = false;
    const auto success = build_response("/m/a.mp4", RenderOutcome{media, std::nullopt});
    ASSERT_TRUE(success.has_success());
    const auto& info = success.success().metadata();
    EXPECT_EQ(info.url(), "/m/a.mp4");
    EXPECT_EQ(info.width(), 4294967295u);  // bit pattern kept
    EXPECT_EQ(info.height(), 48u);
    EXPECT_EQ(info.fps(), 25.0f);
    EXPECT_EQ(info.duration(), 1.5f);
    EXPECT_EQ(info.num_audio_channels(), 2u);
    EXPECT_EQ(info.codec(), "h264");
    EXPECT_EQ(info.artist(), "Ann");
    EXPECT_EQ(info.title(), "Opening");
    EXPECT_EQ(info.rotation(), -90);
    EXPECT_EQ(info.content_type(), 7);
    EXPECT_TRUE(info.has_alpha_channel());
    EXPECT_FALSE(info.supports_hw_decode());

    keeper_common::Bytes bytes;
    // With no outcome the answer is the invalid-file error. Its encoding is compared byte for
    // byte, so a change to the field numbers or to the message text fails here.
    ASSERT_TRUE(keeper_common::messages::encode_snapshot_response(build_response("/m/a.mp4", std::nullopt), bytes));
    const std::string expected = std::string("\x12\x0E\x0A\x0C", 4) + "Invalid File";
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

// Each pixel is four bytes, x × 4, y × 4, 200 and 0, with rows from top to bottom; sizes up to 64
// keep the products within a byte.
qm::fcapi::Snapshot gradient(int width, int height) {
    qm::fcapi::Snapshot s{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            s.data.insert(s.data.end(), {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 4), 200, 0});
        }
    }
    return s;
}

TEST(WriteJpeg, WritesABaselineJpegOfTheSnapshot) {
    test_support::ScratchDir dir;
    const auto out = dir / "t.jpg";
    ASSERT_TRUE(write_jpeg(out, gradient(50, 30)).has_value());
    std::ifstream in(out, std::ios::binary);
    std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)), {});
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = -1, colorspace = -1;
    ASSERT_EQ(tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace), 0);
    std::vector<unsigned char> bgr(static_cast<std::size_t>(width) * height * 3);
    ASSERT_EQ(tjDecompress2(decoder, jpeg.data(), jpeg.size(), bgr.data(), width, 0, height, TJPF_BGR, 0), 0);
    tjDestroy(decoder);
    EXPECT_EQ(width, 50);
    EXPECT_EQ(height, 30);
    EXPECT_EQ(subsampling, TJSAMP_420);
    EXPECT_EQ(colorspace, TJCS_YCbCr);
    // A pixel well inside keeps its colour within the loss of quality 70.
    const std::size_t at = (15u * 50u + 25u) * 3u;
    // At x 25, y 15 the gradient holds 100, 60 and 200, and the decoded pixel is read as blue,
    // green, red, so the snapshot's first three bytes are taken in that order.
    EXPECT_NEAR(bgr[at], 100, 12);
    EXPECT_NEAR(bgr[at + 1], 60, 12);
    EXPECT_NEAR(bgr[at + 2], 200, 12);
}

TEST(WriteJpeg, FailsOnShortDataZeroSizeAndMissingFolder) {
    test_support::ScratchDir dir;
    auto short_data = gradient(4, 4);
    // A 4 × 4 snapshot needs 64 bytes; with one byte missing, the error must name both counts.
    short_data.data.resize(63);
    const auto short_result = write_jpeg(dir / "short.jpg", short_data);
    ASSERT_FALSE(short_result.has_value());
    EXPECT_THAT(short_result.error().display(), HasSubstr("63"));
    EXPECT_THAT(short_result.error().display(), HasSubstr("64"));

    const auto zero = write_jpeg(dir / "zero.jpg", qm::fcapi::Snapshot{0, 0, {}});
    EXPECT_FALSE(zero.has_value());
    EXPECT_FALSE(write_jpeg(dir / "missing" / "x.jpg", gradient(4, 4)).has_value());
    // This buffer holds exactly 70000 × 4 bytes, so only its width, past the 65535 a JPEG
    // dimension can hold, can make the write fail.
    EXPECT_FALSE(write_jpeg(dir / "huge.jpg", qm::fcapi::Snapshot{70000, 1, qm::fcapi::PixelBuffer(280000)})
                     .has_value());
}

// display renders a variant as its kind name with the cause in parentheses; kind_name gives the
// name alone, checked here for the Join and Logger variants.
TEST(FramegrabberError, RendersTheVariantAndItsCause) {
    EXPECT_EQ(FramegrabberError{keeper_common::IoError::unexpected_eof()}.display(), "IO(early eof)");
    EXPECT_EQ(FramegrabberError{JpegError{"cannot create /x: No such file or directory"}}.display(),
              "Jpeg(cannot create /x: No such file or directory)");
    EXPECT_EQ(FramegrabberError{JoinError{"the JPEG task failed"}}.kind_name(), "Join");
    EXPECT_EQ(FramegrabberError{keeper_common::LogSetupError{keeper_common::LogSetupError::InvalidConfiguration{}}}
                  .kind_name(),
              "Logger");
}

}  // namespace
}  // namespace framegrabber
