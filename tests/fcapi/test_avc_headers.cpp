// The picture size and pixel shape read from an MP4's H.264 configuration
// record, against what the ffmpeg command encoded, for the shapes, profiles
// and codings of cameras, phones and encoders.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fcapi/avc_headers.hpp"
#include "tests/framegrabber/test_support.hpp"

namespace fcapi_detail {
namespace {

using test_support::ScratchDir;

// The payload of the "avcC" box of the MP4 file at `path`.
std::vector<std::uint8_t> avc_record(const std::filesystem::path& path) {
    // Reads the whole file as bytes; the avcC box is found by searching for its type rather than
    // by walking the box tree.
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    // The first occurrence is taken; a box's four-byte big-endian size precedes its type, so type
    // < 4 leaves no room for it.
    const std::size_t type = bytes.find("avcC");
    if (type == std::string::npos || type < 4) return {};
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    // The size covers the 8-byte header too: bytes 00 00 00 2F make 47, leaving 39 payload bytes.
    const std::size_t size = (std::size_t{byte(type - 4)} << 24) |
                             (std::size_t{byte(type - 3)} << 16) |
                             (std::size_t{byte(type - 2)} << 8) | byte(type - 1);
    // A size under 8 cannot even hold the header, and a box running past the file's end is
    // refused, so a truncated file yields an empty record.
    if (size < 8 || type - 4 + size > bytes.size()) return {};
    return {bytes.begin() + static_cast<std::ptrdiff_t>(type + 4),
            bytes.begin() + static_cast<std::ptrdiff_t>(type - 4 + size)};
}

// Encodes one frame per case with libx264 and checks that avc_picture, from the configuration
// record alone, gives the encoded size and pixel shape.
TEST(FcapiAvcHeaders, TheSizeOfEveryShapeAndProfile) {
    struct Case {
        const char* name;
        int width, height;
        std::vector<std::string> coding;
        std::pair<int, int> sample_aspect{1, 1};  // as the ffmpeg command writes square pixels
    };
    const std::vector<Case> cases{
        {"square phone video", 1080, 1080, {"-pix_fmt", "yuv420p"}},
        {"portrait", 810, 1080, {"-pix_fmt", "yuv420p"}},
        {"high definition", 1920, 1080, {"-pix_fmt", "yuv420p", "-profile:v", "main"}},
        {"baseline, odd blocks", 642, 362, {"-pix_fmt", "yuv420p", "-profile:v", "baseline"}},
        {"10-bit", 640, 360, {"-pix_fmt", "yuv420p10le"}},
        {"4:2:2", 642, 362, {"-pix_fmt", "yuv422p"}},
        {"4:4:4", 642, 362, {"-pix_fmt", "yuv444p"}},
        {"grey", 642, 362, {"-pix_fmt", "gray"}},
        {"interlaced", 720, 576, {"-pix_fmt", "yuv420p", "-x264-params", "interlaced=1"}},
        {"scaling matrices", 642, 362, {"-pix_fmt", "yuv420p", "-x264-params", "cqm=jvt"}},
        {"scaling matrices, 4:4:4", 642, 362, {"-pix_fmt", "yuv444p", "-x264-params", "cqm=jvt"}},
        // Pixels that are not square: a shape of the standard's table, and
        // shapes of their own.
        {"NTSC 4:3", 720, 480, {"-pix_fmt", "yuv420p", "-vf", "setsar=10/11"}, {10, 11}},
        {"PAL 16:9", 720, 576, {"-pix_fmt", "yuv420p", "-vf", "setsar=64/45"}, {64, 45}},
        {"PAL 4:3, interlaced",
         720,
         576,
         {"-pix_fmt", "yuv420p", "-vf", "setsar=16/15", "-x264-params", "interlaced=1"},
         {16, 15}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        std::vector<std::string> args{
            "-f",        "lavfi", "-i",   "testsrc2=size=" + size + ":rate=25",
            "-frames:v", "1",     "-c:v", "libx264"};
        args.insert(args.end(), c.coding.begin(), c.coding.end());
        const auto path = test_support::ffmpeg_output(dir, "clip.mp4", args);
        const std::vector<std::uint8_t> record = avc_record(path);
        ASSERT_FALSE(record.empty());
        const auto picture = avc_picture(record);
        ASSERT_TRUE(picture.has_value());
        // 642 x 362 is not a multiple of the 16-pixel macroblock; whole blocks would give 656 x
        // 368, so the expected size is the cropped one.
        EXPECT_EQ(picture->size, (std::pair{c.width, c.height}));
        // A setsar ratio comes back as given, e.g. 64/45 for PAL 16:9, and square pixels as 1/1.
        EXPECT_EQ(picture->sample_aspect, c.sample_aspect);
    }
}

TEST(FcapiAvcHeaders, RecordsThatCannotBeReadGiveNoSize) {
    // A 64 x 48 stream's record, then the same cut short and damaged.
    ScratchDir dir;
    const auto path = test_support::ffmpeg_output(
        dir, "clip.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "1", "-c:v", "libx264"});
    const std::vector<std::uint8_t> record = avc_record(path);
    ASSERT_EQ(avc_picture(record), (AvcPicture{.size = {64, 48}, .sample_aspect = {1, 1}}));
    // Every prefix from 0 to 13 bytes long is too short and gives nullopt.
    for (std::size_t length = 0; length < 14; ++length) {
        EXPECT_EQ(avc_picture(std::span(record).first(length)), std::nullopt) << length;
    }
    std::vector<std::uint8_t> version = record;
    // Byte 0 is the configuration version; a 0 there makes the record unreadable.
    version[0] = 0;
    EXPECT_EQ(avc_picture(version), std::nullopt);
    std::vector<std::uint8_t> no_sets = record;
    // Clears the low five bits of byte 5, the count of sequence parameter sets, and keeps the
    // three reserved bits, so the record lists none.
    no_sets[5] &= 0xE0;
    EXPECT_EQ(avc_picture(no_sets), std::nullopt);
    std::vector<std::uint8_t> not_a_set = record;
    // Byte 8 is the first set's NAL header, after its two-byte length in bytes 6 and 7.
    not_a_set[8] = 0x68;  // a picture parameter set's header
    EXPECT_EQ(avc_picture(not_a_set), std::nullopt);
    std::vector<std::uint8_t> zeros = record;
    // Zeroes everything after that header byte and keeps the record's header, counts and lengths,
    // so the set's fields read as zeros.
    std::fill(zeros.begin() + 9, zeros.end(), 0);
    EXPECT_EQ(avc_picture(zeros), std::nullopt);
}

}  // namespace
}  // namespace fcapi_detail
