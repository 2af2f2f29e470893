#include "fcapi/picture.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace fcapi_detail {
namespace {

TEST(FcapiPicture, QuarterTurnsOnlyForTheThreeTurningAngles) {
    struct Case {
        std::int32_t degrees;
        int quarter;
    };
    for (const Case& c : {Case{0, 0}, Case{90, 1}, Case{180, 2}, Case{270, 3}, Case{360, 0},
                          Case{450, 0}, Case{-90, 0}, Case{-270, 0}, Case{45, 0}, Case{89, 0},
                          Case{91, 0}, Case{-180, 0}, Case{INT32_MIN, 0}, Case{INT32_MAX, 0}}) {
        EXPECT_EQ(quarter_turns(c.degrees), c.quarter) << c.degrees;
    }
}

void append(std::vector<std::uint8_t>& out, std::initializer_list<std::uint32_t> bytes) {
    for (const std::uint32_t b : bytes) out.push_back(static_cast<std::uint8_t>(b));
}

// The start of TIFF data (a TIFF picture, or a photo's EXIF data) whose
// first directory holds an unrelated entry and then the orientation entry,
// in the byte order of `big_endian`.
std::vector<std::uint8_t> tiff_with_orientation(std::uint16_t orientation, bool big_endian) {
    auto u16 = [&](std::vector<std::uint8_t>& out, std::uint32_t v) {
        if (big_endian) {
            append(out, {(v >> 8) & 0xFF, v & 0xFF});
        } else {
            append(out, {v & 0xFF, (v >> 8) & 0xFF});
        }
    };
    auto u32 = [&](std::vector<std::uint8_t>& out, std::uint32_t v) {
        u16(out, big_endian ? v >> 16 : v & 0xFFFF);
        u16(out, big_endian ? v & 0xFFFF : v >> 16);
    };
    std::vector<std::uint8_t> tiff{big_endian ? std::uint8_t{'M'} : std::uint8_t{'I'},
                                   big_endian ? std::uint8_t{'M'} : std::uint8_t{'I'}};
    u16(tiff, 0x2A);
    u32(tiff, 8);
    u16(tiff, 2);       // two entries
    u16(tiff, 0x010F);  // the camera maker, an ASCII text elsewhere
    u16(tiff, 2);
    u32(tiff, 6);
    u32(tiff, 100);
    u16(tiff, 0x0112);
    u16(tiff, 3);
    u32(tiff, 1);
    u16(tiff, orientation);
    u16(tiff, 0);
    u32(tiff, 0);  // no further directory
    return tiff;
}

// A JPEG start, an application segment `app0` bytes long, EXIF data with an
// unrelated entry and then the orientation entry in the byte order of
// `big_endian`, and the start of the picture data.
std::vector<std::uint8_t> jpeg_with_orientation(std::uint16_t orientation, bool big_endian,
                                                std::size_t app0 = 16) {
    const std::vector<std::uint8_t> tiff = tiff_with_orientation(orientation, big_endian);
    std::vector<std::uint8_t> out{0xFF, 0xD8, 0xFF, 0xE0, 0x00, static_cast<std::uint8_t>(app0)};
    for (std::size_t i = 2; i < app0; ++i) out.push_back(0x4A);
    const std::size_t length = 2 + 6 + tiff.size();
    const auto length16 = static_cast<std::uint32_t>(length);
    append(out, {0xFF, 0xE1, length16 >> 8, length16 & 0xFF});
    append(out, {'E', 'x', 'i', 'f', 0, 0});
    out.insert(out.end(), tiff.begin(), tiff.end());
    append(out, {0xFF, 0xDA, 0x00, 0x02});
    return out;
}

TEST(FcapiPicture, JpegAndTiffOrientationTurnsAndMirrorsByTheTag) {
    // Mirrored first, then turned clockwise: 2 mirrors left to right, 4 shows
    // the picture upside down, 5 transposes it and 7 transposes it across
    // the other diagonal. A TIFF picture's own tag reads as a photo's.
    const Orientation orientation[9] = {
        {0, fcFlipNone},   {0, fcFlipNone},         {0, fcFlipHorizontal},
        {180, fcFlipNone}, {180, fcFlipHorizontal}, {90, fcFlipVertical},
        {90, fcFlipNone},  {270, fcFlipVertical},   {270, fcFlipNone}};
    for (const bool big_endian : {true, false}) {
        for (std::uint16_t tag = 0; tag <= 8; ++tag) {
            EXPECT_EQ(jpeg_orientation(jpeg_with_orientation(tag, big_endian)), orientation[tag])
                << tag << (big_endian ? " big-endian" : " little-endian");
            EXPECT_EQ(tiff_orientation(tiff_with_orientation(tag, big_endian)), orientation[tag])
                << tag << (big_endian ? " big-endian TIFF" : " little-endian TIFF");
        }
    }
}

TEST(FcapiPicture, JpegOrientationIsZeroWithoutAReadableTag) {
    const auto good = jpeg_with_orientation(6, true);
    ASSERT_EQ(jpeg_orientation(good).rotation, 90);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases{
        {"empty", {}},
        {"not a JPEG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}},
        {"no segments", {0xFF, 0xD8, 0xFF, 0xD9}},
    };
    // Cut anywhere inside the EXIF data, the tag cannot be read.
    for (std::size_t size = 0; size < good.size() - 4; ++size) {
        cases.push_back({"cut", std::vector<std::uint8_t>(good.begin(), good.begin() + size)});
    }
    // The picture data starts before the EXIF data.
    auto late = good;
    late.insert(late.begin() + 2, {0xFF, 0xDA, 0x00, 0x02});
    cases.push_back({"after the picture data", late});
    // A length that runs past the end.
    auto long_segment = good;
    long_segment[4] = 0xFF;
    cases.push_back({"segment too long", long_segment});
    for (const Case& c : cases)
        EXPECT_EQ(jpeg_orientation(c.bytes), Orientation{}) << c.name << " " << c.bytes.size();
}

TEST(FcapiPicture, DisplayMatrixTurnsAndMirrorsAsFfmpegShowsIt) {
    // a, b, c, d of the matrix (16.16) that shows a stored pixel (x, y) at
    // (a x + c y, b x + d y); the rest of the matrix plays no part.
    constexpr std::int32_t one = 1 << 16;
    struct Case {
        const char* name;
        std::int32_t a, b, c, d;
        Orientation orientation;
    };
    const std::vector<Case> cases{
        {"upright", one, 0, 0, one, {0, fcFlipNone}},
        {"turned clockwise", 0, one, -one, 0, {90, fcFlipNone}},
        {"turned over", -one, 0, 0, -one, {180, fcFlipNone}},
        {"turned counter-clockwise", 0, -one, one, 0, {270, fcFlipNone}},
        {"mirrored left to right", -one, 0, 0, one, {0, fcFlipHorizontal}},
        {"mirrored top to bottom", one, 0, 0, -one, {0, fcFlipVertical}},
        {"transposed", 0, one, one, 0, {90, fcFlipVertical}},
        {"transposed across the other diagonal", 0, -one, -one, 0, {270, fcFlipVertical}},
        {"scaled and mirrored", -2 * one, 0, 0, 3 * one, {0, fcFlipHorizontal}},
        {"turned 45 degrees", 46341, 46341, -46341, 46341, {45, fcFlipNone}},
        {"turned 30 degrees counter-clockwise", 56756, -32768, 32768, 56756, {330, fcFlipNone}},
        {"showing nothing", 0, 0, 0, 0, {0, fcFlipNone}},
    };
    for (const Case& c : cases) {
        const std::int32_t matrix[9] = {c.a, c.b, 0, c.c, c.d, 0, 0, 0, 1 << 30};
        EXPECT_EQ(display_orientation(matrix), c.orientation) << c.name;
    }
    EXPECT_EQ(display_orientation(nullptr), Orientation{});
}

TEST(FcapiPicture, CropFollowsTheUprightSides) {
    // Insets of the upright picture: top 1, bottom 2, left 3, right 4.
    const fcINSETSf insets{1.0f, 2.0f, 3.0f, 4.0f};
    struct Case {
        int quarter;
        CropRect crop;  // left, top, right, bottom of the stored picture
    };
    for (const Case& c : {Case{0, {3, 1, 4, 2}}, Case{1, {1, 4, 2, 3}}, Case{2, {4, 2, 3, 1}},
                          Case{3, {2, 3, 1, 4}}}) {
        EXPECT_EQ(source_crop(100, 80, insets, c.quarter), c.crop) << c.quarter;
    }
}

TEST(FcapiPicture, CropRoundsAndKeepsAPixel) {
    EXPECT_EQ(source_crop(10, 10, {0.4f, 0.6f, -5.0f, __builtin_nanf("")}, 0), (CropRect{0, 0, 0, 1}));
    EXPECT_EQ(source_crop(10, 8, {100.0f, 100.0f, 7.0f, 7.0f}, 0), (CropRect{7, 7, 2, 0}));
    EXPECT_EQ(source_crop(10, 8, {3e30f, 0.0f, 0.0f, 0.0f}, 0), (CropRect{0, 7, 0, 0}));
}

// A 3 x 2 picture whose pixels carry their own index in the blue byte:
//   0 1 2
//   3 4 5
std::vector<std::uint8_t> numbered() {
    std::vector<std::uint8_t> p(3 * 2 * 4, 0);
    for (int i = 0; i < 6; ++i) p[static_cast<std::size_t>(i) * 4] = static_cast<std::uint8_t>(i);
    return p;
}

std::vector<int> blues(const std::vector<std::uint8_t>& p) {
    std::vector<int> out;
    for (std::size_t i = 0; i < p.size(); i += 4) out.push_back(p[i]);
    return out;
}

TEST(FcapiPicture, CopyTurnedRotatesClockwiseThenMirrors) {
    struct Case {
        int quarter;
        fcFlipMode flip;
        std::vector<int> expected;  // row by row
    };
    const std::vector<Case> cases{
        {0, fcFlipNone, {0, 1, 2, 3, 4, 5}},       {0, fcFlipHorizontal, {2, 1, 0, 5, 4, 3}},
        {0, fcFlipVertical, {3, 4, 5, 0, 1, 2}},   {0, fcFlipBoth, {5, 4, 3, 2, 1, 0}},
        {1, fcFlipNone, {3, 0, 4, 1, 5, 2}},  // 2 wide, 3 high
        {2, fcFlipNone, {5, 4, 3, 2, 1, 0}},       {3, fcFlipNone, {2, 5, 1, 4, 0, 3}},
        {1, fcFlipHorizontal, {0, 3, 1, 4, 2, 5}}, {1, fcFlipVertical, {5, 2, 4, 1, 3, 0}},
    };
    const auto src = numbered();
    // The same picture in rows padded to 5 pixels.
    std::vector<std::uint8_t> padded(5 * 2 * 4, 0xEE);
    std::copy_n(src.begin(), 12, padded.begin());
    std::copy_n(src.begin() + 12, 12, padded.begin() + 20);
    for (const Case& c : cases) {
        std::vector<std::uint8_t> dst(src.size(), 0xFF);
        copy_turned(src.data(), 3 * 4, 3, 2, dst.data(), c.quarter, c.flip);
        EXPECT_EQ(blues(dst), c.expected) << c.quarter << " " << c.flip;
        std::vector<std::uint8_t> from_padded(src.size(), 0xFF);
        copy_turned(padded.data(), 5 * 4, 3, 2, from_padded.data(), c.quarter, c.flip);
        EXPECT_EQ(blues(from_padded), c.expected) << c.quarter << " " << c.flip << " padded";
    }
}

TEST(FcapiPicture, AMirrorTurnedAQuarterChangesDirection) {
    for (int quarter = 0; quarter < 4; ++quarter) {
        const bool odd = quarter % 2 != 0;
        EXPECT_EQ(turned_flip(fcFlipNone, quarter), fcFlipNone);
        EXPECT_EQ(turned_flip(fcFlipBoth, quarter), fcFlipBoth);
        EXPECT_EQ(turned_flip(fcFlipHorizontal, quarter), odd ? fcFlipVertical : fcFlipHorizontal);
        EXPECT_EQ(turned_flip(fcFlipVertical, quarter), odd ? fcFlipHorizontal : fcFlipVertical);
    }
}

TEST(FcapiPicture, UnpremultiplyRestoresStraightColour) {
    std::vector<std::uint8_t> p{50, 100, 128, 128, 10, 20, 30, 0, 10, 20, 30, 255, 200, 200, 200, 100};
    unpremultiply(p.data(), 4);
    EXPECT_EQ(p, (std::vector<std::uint8_t>{100, 199, 255, 128, 10, 20, 30, 0, 10, 20, 30, 255, 255, 255, 255, 100}));
}

TEST(FcapiPicture, InvalidUtf8IsReplaced) {
    EXPECT_EQ(to_valid_utf8("Gr\xC3\xBC\xC3\x9F" "e"), "Gr\xC3\xBC\xC3\x9F" "e");
    EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(to_valid_utf8("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
    EXPECT_EQ(to_valid_utf8("\xF0\x9F\x99\x82"), "\xF0\x9F\x99\x82");
}

}  // namespace
}  // namespace fcapi_detail
