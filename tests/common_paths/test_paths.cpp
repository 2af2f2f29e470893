// The pure path rules: equality, the inside-the-folder test and the
// meta-folder hash, in the Windows grammar (with its worked examples) and in
// the POSIX grammar of this platform's real paths.

#include "common/paths.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>

namespace {

using namespace keeper_common::paths;

// Short aliases keep the long case tables readable.
constexpr Style W = Style::Windows;
constexpr Style P = Style::Posix;

// For SamePath a and b are the two paths; for StartsWith a is the path and b the base folder.
struct PairCase {
    Style style;
    std::string a;
    std::string b;
    bool expected;
};

// Prints the grammar and both paths so a failing row can be identified in gtest output.
void PrintTo(const PairCase& c, std::ostream* os) {
    *os << (c.style == W ? "windows " : "posix ") << c.a << " | " << c.b;
}

class SamePath : public ::testing::TestWithParam<PairCase> {};

// Both argument orders are checked, so same_path must be symmetric for every row.
TEST_P(SamePath, ComparesComponentByComponent) {
    const auto& c = GetParam();
    EXPECT_EQ(same_path(c.a, c.b, c.style), c.expected);
    EXPECT_EQ(same_path(c.b, c.a, c.style), c.expected);
}

// Windows rows: slash and backslash separate alike, the drive letter ignores case but names and
// server names do not, and repeated separators, "." and trailing separators vanish; ".." is not
// resolved. A drive without root differs from a rooted one, a verbatim prefix differs from the
// plain form, and "/" differs from "" because the root counts.
INSTANTIATE_TEST_SUITE_P(
    Windows, SamePath,
    ::testing::Values(PairCase{W, "C:/show/a.mp4", R"(C:\show\a.mp4)", true},
                      PairCase{W, "c:/show/a.mp4", R"(C:\show\a.mp4)", true},
                      PairCase{W, "C:/show//a.mp4", R"(C:\show\a.mp4)", true},
                      PairCase{W, "C:/show/./a.mp4", R"(C:\show\a.mp4)", true},
                      PairCase{W, "C:/show/a.mp4/", R"(C:\show\a.mp4)", true},
                      PairCase{W, R"(C:\show\)", R"(C:\show)", true},
                      PairCase{W, "C:/media/clip.mov", R"(C:\media\clip.mov)", true},
                      PairCase{W, "C:/Media/clip.mov", "C:/media/clip.mov", false},
                      PairCase{W, "C:/Show/a.mp4", R"(C:\show\a.mp4)", false},
                      PairCase{W, "C:/show/../show/a.mp4", R"(C:\show\a.mp4)", false},
                      PairCase{W, R"(C:show\a.mp4)", R"(C:\show\a.mp4)", false},
                      PairCase{W, "C:show/a.mp4", "C:/show/a.mp4", false},
                      PairCase{W, "D:/show/a.mp4", "C:/show/a.mp4", false},
                      // After a drive without root a "." is dropped like any other.
                      PairCase{W, R"(C:.\a.mp4)", "C:a.mp4", true},
                      PairCase{W, R"(C:.\a.mp4)", "C:.//a.mp4", true},
                      PairCase{W, "C:.", "C:", true},
                      // After a verbatim prefix only the backslash separates.
                      PairCase{W, R"(\\?\C:\show/a.mp4)", R"(\\?\C:\show\a.mp4)", false},
                      PairCase{W, R"(\\?\c:\show\a.mp4)", R"(\\?\C:\show\a.mp4)", true},
                      PairCase{W, R"(\\?\C:\show\.\a.mp4)", R"(\\?\C:\show\a.mp4)", false},
                      PairCase{W, R"(\\?\C:\show\\a.mp4)", R"(\\?\C:\show\a.mp4)", true},
                      PairCase{W, R"(\\?\C:\show\a.mp4)", R"(C:\show\a.mp4)", false},
                      PairCase{W, R"(\\server\share\a)", "//server/share/a", true},
                      PairCase{W, R"(\\server\share\a.mp4)", R"(\\server/share/a.mp4)", true},
                      PairCase{W, R"(\\server\share\a)", R"(\\Server\share\a)", false},
                      PairCase{W, R"(\\?\UNC\server\share\a)", R"(\\?\UNC\server\share\a)", true},
                      PairCase{W, R"(\\?\UNC\server\share\a)", R"(\\server\share\a)", false},
                      PairCase{W, "./a", "a", false}, PairCase{W, "./a.mp4", ".//a.mp4", true},
                      PairCase{W, "a/./b", "a/b", true},
                      PairCase{W, "/home/u/show/a.mp4", "/home/u//show/./a.mp4/", true},
                      PairCase{W, "/home/u/show/a.mp4", "/home/u/Show/a.mp4", false},
                      PairCase{W, "/home/u/show", "home/u/show", false},
                      PairCase{W, "/x/a\\b.mov", "/x/a/b.mov", true}, PairCase{W, "", "", true},
                      PairCase{W, "/", "", false}));

// With no prefixes in this grammar, "C:" is an ordinary case-sensitive name, and a
// verbatim-looking string is a single name compared byte for byte.
INSTANTIATE_TEST_SUITE_P(
    Posix, SamePath,
    ::testing::Values(PairCase{P, "/home/u/show/a.mp4", "/home/u//show/./a.mp4/", true},
                      PairCase{P, "/home/u/show/a.mp4", "/home/u/Show/a.mp4", false},
                      PairCase{P, "/home/u/show", "home/u/show", false},
                      PairCase{P, "/show/../show/a.mp4", "/show/a.mp4", false},
                      PairCase{P, "./a", "a", false}, PairCase{P, "./a", ".//a", true},
                      // Only the slash separates; a backslash belongs to its name.
                      PairCase{P, "/x/a\\b.mov", "/x/a/b.mov", false},
                      PairCase{P, "/x/a\\\\b.mov", "/x/a\\b.mov", false},
                      PairCase{P, "/x/a\\b.mov", "/x/a\\b.mov", true},
                      PairCase{P, "/x/.\\a.mov", "/x/a.mov", false},
                      // No prefixes: a repeated slash at the start is the root.
                      PairCase{P, "//tmp/show", "/tmp/show", true},
                      PairCase{P, "C:/show/a.mp4", "c:/show/a.mp4", false},
                      PairCase{P, R"(\\?\C:\show)", R"(\\?\C:\show)", true},
                      PairCase{P, R"(\\?\C:\show)", R"(\\?\c:\show)", false}));

class StartsWith : public ::testing::TestWithParam<PairCase> {};

// A path starts with the base only when each component of the base matches in order, so "SundayX"
// is not under "Sunday", while a path equal to the base counts.
TEST_P(StartsWith, NeedsEveryComponentOfTheBase) {
    const auto& c = GetParam();
    EXPECT_EQ(starts_with(c.a, c.b, c.style), c.expected);
}

// A verbatim base matches only verbatim paths, and "/tmp/a\\b" splits into a and b here, so it
// falls under "/tmp/a/b".
INSTANTIATE_TEST_SUITE_P(
    Windows, StartsWith,
    ::testing::Values(
        PairCase{W, R"(\\?\C:\Shows\Sunday\Media\Assets\a.mov)", R"(\\?\C:\Shows\Sunday)", true},
        // The plain drive-letter form of a path inside counts as outside.
        PairCase{W, R"(C:\Shows\Sunday\Media\Assets\a.mov)", R"(\\?\C:\Shows\Sunday)", false},
        PairCase{W, R"(\\?\c:\Shows\Sunday\a.mov)", R"(\\?\C:\Shows\Sunday)", true},
        PairCase{W, R"(\\?\C:\Shows\sunday\a.mov)", R"(\\?\C:\Shows\Sunday)", false},
        PairCase{W, R"(\\?\C:\Shows\SundayX\a.mov)", R"(\\?\C:\Shows\Sunday)", false},
        PairCase{W, R"(\\?\C:\Shows\Sunday)", R"(\\?\C:\Shows\Sunday)", true},
        PairCase{W, R"(\\?\C:\Shows)", R"(\\?\C:\Shows\Sunday)", false},
        // Two leading separators open a network share.
        PairCase{W, "//tmp/show/Media/Assets/a.mov", "/tmp/show", false},
        PairCase{W, "/tmp/a\\b/Media/a.mov", "/tmp/a/b", true}));

// ".." is not resolved, so "/tmp/show/../other/a.mov" counts as inside "/tmp/show" by components
// alone; a leading "//" is still the root.
INSTANTIATE_TEST_SUITE_P(
    Posix, StartsWith,
    ::testing::Values(PairCase{P, "/tmp/show/Media/Assets/a.mov", "/tmp/show", true},
                      PairCase{P, "/tmp/show//Media/a.mov", "/tmp/show", true},
                      PairCase{P, "/tmp/shows/a.mov", "/tmp/show", false},
                      PairCase{P, "/tmp/show/../other/a.mov", "/tmp/show", true},
                      PairCase{P, "tmp/show/a.mov", "/tmp/show", false},
                      PairCase{P, "//tmp/show/Media/Assets/a.mov", "/tmp/show", true},
                      PairCase{P, "/tmp/a\\b/Media/a.mov", "/tmp/a/b", false},
                      PairCase{P, "/tmp/a/b/Media/a.mov", "/tmp/a\\b", false},
                      PairCase{P, "/tmp/show\\Media\\a.mov", "/tmp/show", false}));

// file_name gives the last name component and nullopt when the path ends in a prefix, a root or
// ".."; a trailing separator is skipped first.
TEST(FileName, IsTheLastName) {
    EXPECT_EQ(file_name(R"(\\?\C:\Shows\Sunday)", W), "Sunday");
    EXPECT_EQ(file_name(R"(\\?\C:\)", W), std::nullopt);
    EXPECT_EQ(file_name("/tmp/a\\b", W), "b");
    EXPECT_EQ(file_name("/tmp/show/", P), "show");
    EXPECT_EQ(file_name("/", P), std::nullopt);
    EXPECT_EQ(file_name("/tmp/..", P), std::nullopt);
    EXPECT_EQ(file_name("/tmp/a\\b", P), "a\\b");
    // Under Posix rules the backslashes do not separate, so the whole verbatim string is one name.
    EXPECT_EQ(file_name(R"(\\?\C:\)", P), R"(\\?\C:\)");
}

// The input is eight leading bytes that vary with the prefix kind, the drive letter, the names run
// together, then the folded count; for Shows (5) and Sunday (6), rotr(5, 2) = 2^62 + 1, then
// rotr(2^62 + 7, 2) = 2^63 + 2^62 + 2^60 + 1, whose little-endian bytes run 01 ... D0.
TEST(PathHash, ReproducesTheWorkedExample) {
    const std::string path = R"(\\?\C:\Shows\Sunday)";
    const std::string expected_input = std::string("\x02\0\0\0\0\0\0\0", 8) + "C" + "ShowsSunday" +
                                       std::string("\x01\0\0\0\0\0\0\xD0", 8);
    EXPECT_EQ(path_hash_input(path, W), expected_input);
    EXPECT_EQ(path_hash(path, W), 12361507144668331210ULL);
}

TEST(PathHash, SameFolderSpelledAlikeHashesAlike) {
    // A lower-case drive and a trailing backslash leave the input unchanged, but the case of a
    // name changes it.
    EXPECT_EQ(path_hash(R"(\\?\c:\Shows\Sunday\)", W), path_hash(R"(\\?\C:\Shows\Sunday)", W));
    EXPECT_NE(path_hash(R"(\\?\C:\Shows\sunday)", W), path_hash(R"(\\?\C:\Shows\Sunday)", W));
    // The folded counts keep the split between names apart.
    EXPECT_NE(path_hash(R"(\\?\C:\ab\c)", W), path_hash(R"(\\?\C:\a\bc)", W));
}

// UNC and other verbatim prefixes write each prefix name behind an eight-byte length, unlike the
// bare drive letter; the count folds only names after the prefix, so "x" alone gives rotr(1, 2) =
// 2^62, top byte 0x40.
TEST(PathHash, OtherPrefixKindsWriteTheirNames) {
    EXPECT_EQ(path_hash_input(R"(\\?\UNC\srv\shr\x)", W),
              std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x03\0\0\0\0\0\0\0", 8) + "srv" +
                  std::string("\x03\0\0\0\0\0\0\0", 8) + "shr" + "x" +
                  std::string("\0\0\0\0\0\0\0\x40", 8));
    EXPECT_EQ(path_hash_input(R"(\\?\Volume{1}\x)", W),
              std::string("\0\0\0\0\0\0\0\0", 8) + std::string("\x09\0\0\0\0\0\0\0", 8) +
                  "Volume{1}" + "x" + std::string("\0\0\0\0\0\0\0\x40", 8));
}

// The folded count of names of the given byte lengths, as eight
// little-endian bytes.
std::string folded_count(std::initializer_list<std::uint64_t> lengths) {
    std::uint64_t c = 0;
    // Adding before rotating makes order matter: {2, 1} ends at 2^62 + 2^61 but {1, 2} at 2^63 +
    // 2^60, which is what keeps "ab\c" apart from "a\bc".
    for (const auto length : lengths) c = std::rotr(c + length, 2);
    std::string count(8, '\0');
    // Low byte first, matching the little-endian counts in the expected inputs above.
    for (int i = 0; i < 8; ++i) count[i] = static_cast<char>((c >> (8 * i)) & 0xff);
    return count;
}

TEST(PathHash, PosixPathsHashNamesAndCountOnly) {
    // "/tmp/show": no prefix bytes, then "tmp" "show" and the folded count.
    EXPECT_EQ(path_hash_input("/tmp/show", P), "tmpshow" + folded_count({3, 4}));
    // A repeated slash, a "." and a leading double slash all reduce to the same names and count.
    EXPECT_EQ(path_hash("/tmp/show", P), path_hash("/tmp//show/", P));
    EXPECT_EQ(path_hash("/tmp/show", P), path_hash("/tmp/./show", P));
    EXPECT_EQ(path_hash("/tmp/show", P), path_hash("//tmp/show", P));
}

TEST(PathHash, APosixBackslashStaysInsideItsName) {
    // Under Posix "a\\b" is one three-byte name, so the count folds {1, 3} rather than {1, 1, 1}.
    EXPECT_EQ(path_hash_input("/x/a\\b", P), "xa\\b" + folded_count({1, 3}));
    EXPECT_EQ(path_hash_input("/x/a/b", P), "xab" + folded_count({1, 1, 1}));
    EXPECT_NE(path_hash("/x/a\\b", P), path_hash("/x/a/b", P));
    // Read as Windows paths the two are one.
    EXPECT_EQ(path_hash("/x/a\\b", W), path_hash("/x/a/b", W));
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
