#include "fcapi/picture.hpp"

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
        {0, fcFlipNone, {0, 1, 2, 3, 4, 5}},
        {0, fcFlipHorizontal, {2, 1, 0, 5, 4, 3}},
        {0, fcFlipVertical, {3, 4, 5, 0, 1, 2}},
        {0, fcFlipBoth, {5, 4, 3, 2, 1, 0}},
        {1, fcFlipNone, {3, 0, 4, 1, 5, 2}},  // 2 wide, 3 high
        {2, fcFlipNone, {5, 4, 3, 2, 1, 0}},
        {3, fcFlipNone, {2, 5, 1, 4, 0, 3}},
        {1, fcFlipHorizontal, {0, 3, 1, 4, 2, 5}},
        {1, fcFlipVertical, {5, 2, 4, 1, 3, 0}},
    };
    const auto src = numbered();
    for (const Case& c : cases) {
        std::vector<std::uint8_t> dst(src.size(), 0xFF);
        copy_turned(src.data(), 3, 2, dst.data(), c.quarter, c.flip);
        EXPECT_EQ(blues(dst), c.expected) << c.quarter << " " << c.flip;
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
