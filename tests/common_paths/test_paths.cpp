// The pure path rules: equality, the inside-the-folder test and the
// meta-folder hash, on Windows forms and on POSIX paths.

#include "common/paths.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

namespace {

using namespace keeper_common::paths;

struct PairCase {
    std::string a;
    std::string b;
    bool expected;
};

class SamePath : public ::testing::TestWithParam<PairCase> {};

TEST_P(SamePath, ComparesComponentByComponent) {
    const auto& c = GetParam();
    EXPECT_EQ(same_path(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(same_path(c.b, c.a), c.expected) << c.b << " vs " << c.a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SamePath,
    ::testing::Values(
        PairCase{"C:/show/a.mp4", R"(C:\show\a.mp4)", true},
        PairCase{"c:/show/a.mp4", R"(C:\show\a.mp4)", true},
        PairCase{"C:/show//a.mp4", R"(C:\show\a.mp4)", true},
        PairCase{"C:/show/./a.mp4", R"(C:\show\a.mp4)", true},
        PairCase{R"(C:\show\)", R"(C:\show)", true},
        PairCase{"C:/Show/a.mp4", R"(C:\show\a.mp4)", false},
        PairCase{"C:/show/../show/a.mp4", R"(C:\show\a.mp4)", false},
        PairCase{R"(C:show\a.mp4)", R"(C:\show\a.mp4)", false},
        // After a verbatim prefix only the backslash separates.
        PairCase{R"(\\?\C:\show/a.mp4)", R"(\\?\C:\show\a.mp4)", false},
        PairCase{R"(\\?\c:\show\a.mp4)", R"(\\?\C:\show\a.mp4)", true},
        PairCase{R"(\\?\C:\show\a.mp4)", R"(C:\show\a.mp4)", false},
        PairCase{R"(\\server\share\a)", "//server/share/a", true},
        PairCase{R"(\\server\share\a)", R"(\\Server\share\a)", false},
        PairCase{R"(\\?\UNC\server\share\a)", R"(\\server\share\a)", false},
        PairCase{"./a", "a", false},
        PairCase{"a/./b", "a/b", true},
        PairCase{"/home/u/show/a.mp4", "/home/u//show/./a.mp4/", true},
        PairCase{"/home/u/show/a.mp4", "/home/u/Show/a.mp4", false},
        PairCase{"/home/u/show", "home/u/show", false}));

class StartsWith : public ::testing::TestWithParam<PairCase> {};

TEST_P(StartsWith, NeedsEveryComponentOfTheBase) {
    const auto& c = GetParam();
    EXPECT_EQ(starts_with(c.a, c.b), c.expected) << c.a << " in " << c.b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartsWith,
    ::testing::Values(
        PairCase{R"(\\?\C:\Shows\Sunday\Media\Assets\a.mov)", R"(\\?\C:\Shows\Sunday)", true},
        // The plain drive-letter form of a path inside counts as outside.
        PairCase{R"(C:\Shows\Sunday\Media\Assets\a.mov)", R"(\\?\C:\Shows\Sunday)", false},
        PairCase{R"(\\?\c:\Shows\Sunday\a.mov)", R"(\\?\C:\Shows\Sunday)", true},
        PairCase{R"(\\?\C:\Shows\sunday\a.mov)", R"(\\?\C:\Shows\Sunday)", false},
        PairCase{R"(\\?\C:\Shows\SundayX\a.mov)", R"(\\?\C:\Shows\Sunday)", false},
        PairCase{R"(\\?\C:\Shows\Sunday)", R"(\\?\C:\Shows\Sunday)", true},
        PairCase{R"(\\?\C:\Shows)", R"(\\?\C:\Shows\Sunday)", false},
        PairCase{"/tmp/show/Media/Assets/a.mov", "/tmp/show", true},
        PairCase{"/tmp/show//Media/a.mov", "/tmp/show", true},
        PairCase{"/tmp/shows/a.mov", "/tmp/show", false},
        PairCase{"/tmp/show/../other/a.mov", "/tmp/show", true},
        PairCase{"tmp/show/a.mov", "/tmp/show", false}));

TEST(FileName, IsTheLastName) {
    EXPECT_EQ(file_name(R"(\\?\C:\Shows\Sunday)"), "Sunday");
    EXPECT_EQ(file_name("/tmp/show/"), "show");
    EXPECT_EQ(file_name(R"(\\?\C:\)"), std::nullopt);
    EXPECT_EQ(file_name("/"), std::nullopt);
    EXPECT_EQ(file_name("/tmp/.."), std::nullopt);
}

TEST(PathHash, ReproducesTheWorkedExample) {
    const std::string path = R"(\\?\C:\Shows\Sunday)";
    const std::string expected_input = std::string("\x02\0\0\0\0\0\0\0", 8) + "C" + "ShowsSunday" +
                                       std::string("\x01\0\0\0\0\0\0\xD0", 8);
    EXPECT_EQ(path_hash_input(path), expected_input);
    EXPECT_EQ(path_hash(path), 12361507144668331210ULL);
}

TEST(PathHash, SameFolderSpelledAlikeHashesAlike) {
    EXPECT_EQ(path_hash(R"(\\?\c:\Shows\Sunday\)"), path_hash(R"(\\?\C:\Shows\Sunday)"));
    EXPECT_NE(path_hash(R"(\\?\C:\Shows\sunday)"), path_hash(R"(\\?\C:\Shows\Sunday)"));
    // The folded counts keep the split between names apart.
    EXPECT_NE(path_hash(R"(\\?\C:\ab\c)"), path_hash(R"(\\?\C:\a\bc)"));
}

TEST(PathHash, OtherPrefixKindsWriteTheirNames) {
    EXPECT_EQ(path_hash_input(R"(\\?\UNC\srv\shr\x)"),
              std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x03\0\0\0\0\0\0\0", 8) + "srv" +
                  std::string("\x03\0\0\0\0\0\0\0", 8) + "shr" + "x" +
                  std::string("\0\0\0\0\0\0\0\x40", 8));
    EXPECT_EQ(path_hash_input(R"(\\?\Volume{1}\x)"),
              std::string("\0\0\0\0\0\0\0\0", 8) + std::string("\x09\0\0\0\0\0\0\0", 8) +
                  "Volume{1}" + "x" + std::string("\0\0\0\0\0\0\0\x40", 8));
}

TEST(PathHash, PosixPathsHashNamesAndCountOnly) {
    // "/tmp/show": no prefix bytes, then "tmp" "show" and the folded count.
    std::uint64_t c = 0;
    c = std::rotr(c + 3, 2);
    c = std::rotr(c + 4, 2);
    std::string count(8, '\0');
    for (int i = 0; i < 8; ++i) count[i] = static_cast<char>((c >> (8 * i)) & 0xff);
    EXPECT_EQ(path_hash_input("/tmp/show"), "tmpshow" + count);
    EXPECT_EQ(path_hash("/tmp/show"), path_hash("/tmp//show/"));
    EXPECT_EQ(path_hash("/tmp/show"), path_hash("/tmp/./show"));
}

TEST(SipHash13, MatchesReferenceValues) {
    // Values of SipHash-1-3 with the zero key, as computed by an independent
    // implementation.
    EXPECT_EQ(siphash13("abc"), 13851880170939887858ULL);
    std::string bytes;
    for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i));
    EXPECT_EQ(siphash13(bytes), 8493894268803903686ULL);
}

}  // namespace
