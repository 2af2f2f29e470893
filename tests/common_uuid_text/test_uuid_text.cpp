// Identifiers sent by clients: the four accepted forms and the exact error
// texts of everything else.

#include <gtest/gtest.h>

#include <string>

#include "common/uuid_text.hpp"

namespace keeper_common {
namespace {

// Every accepted form must print back as this text: lower case, hyphenated, with no braces or
// prefix.
constexpr const char* k_canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidText, AcceptsTheFourFormsInEitherCase) {
    // Hyphenated, simple (32 digits), braced and URN forms, each in lower, upper or mixed case.
    const char* accepted[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "67E5504410B1426F9247BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "{67E55044-10b1-426F-9247-bb680e5fe0C8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
    };
    for (const char* text : accepted) {
        auto parsed = parse_uuid(text);
        // ASSERT ends the iteration before parsed-> is used on a failure, and prints display() to
        // name the cause.
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().display();
        EXPECT_EQ(parsed->to_string(), k_canonical) << text;
    }
    auto nil = parse_uuid("00000000-0000-0000-0000-000000000000");
    ASSERT_TRUE(nil.has_value());
    EXPECT_TRUE(nil->is_nil());
}

// One rejected input and the exact text that display() must give for it.
struct Rejected {
    std::string text;
    std::string error;
};

// Builds the character error text; at counts from 1, and c is the whole offending character, which
// may be several bytes long, as in the last character case.
std::string bad_char(const std::string& c, int at) {
    return "invalid character: expected an optional prefix of `urn:uuid:` followed by "
           "[0-9a-fA-F-], found `" +
           c + "` at " + std::to_string(at);
}

// As the cases show, a bad character is reported before a wrong group count or group length: a
// lone opening brace gives a character error rather than a count of 1, and the xx case gives one
// rather than a group length.
TEST(UuidText, RejectsEverythingElseWithTheTextOfTheFirstProblem) {
    const std::string valid = k_canonical;
    // Character positions count within the 36 inner bytes of a braced text of 38 bytes or a URN of
    // 45, and from the whole text's first byte at any other length.
    const Rejected cases[] = {
        // Length of a text without hyphens.
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e5504410b1426f9247bb680e5fe0c",
         "invalid length: expected length 32 for simple format, found 31"},
        {"67e5504410b1426f9247bb680e5fe0c8a",
         "invalid length: expected length 32 for simple format, found 33"},
        {"67e5504410b1426f9247bb680e5fe0c8abcd",
         "invalid length: expected length 32 for simple format, found 36"},
        // Group count.
        {"67e55044-10b1-426f", "invalid group count: expected 5, found 3"},
        {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
        {"{}", "invalid group count: expected 5, found 1"},
        {"urn:uuid:", "invalid group count: expected 5, found 1"},
        {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
        {"-", "invalid group count: expected 5, found 2"},
        // Characters, counted from 1, the prefix included.
        {"g7e55044-10b1-426f-9247-bb680e5fe0c8", bad_char("g", 1)},
        {"67e5504410b1426f9247bb680e5fe0cZ", bad_char("Z", 32)},
        {"67e55044 10b1-426f-9247-bb680e5fe0c8", bad_char(" ", 9)},
        {"{", bad_char("{", 1)},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", bad_char("{", 1)},
        {"{67e55044-10b1-426f-9247-bb680e5fe0cx}",
         bad_char("x", 36)},  // braced 38: the inner text counts
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cx", bad_char("x", 36)},  // URN 45: likewise
        {"{67e55044-10b1-426f-9247-bb680e5fe0cxx}",
         bad_char("x", 37)},  // other lengths: the prefix counts
        {"urn:uuid:x", bad_char("x", 10)},
        {"urn:uuid", bad_char("u", 1)},
        {"67e55044-10b1-426f-9247-bb680e5fe0\xC3\xA9", bad_char("\xC3\xA9", 35)},
        // Group lengths.
        {"67e5504-410b1-426f-9247-bb680e5fe0c8",
         "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b-1426f-9247-bb680e5fe0c8",
         "invalid group length in group 1: expected 4, found 3"},
        {"67e55044-10b1-426-f9247-bb680e5fe0c8",
         "invalid group length in group 2: expected 4, found 3"},
        {"67e55044-10b1-426f-92471-bb680e5fe0c",
         "invalid group length in group 3: expected 4, found 5"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c",
         "invalid group length in group 4: expected 12, found 11"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8a",
         "invalid group length in group 4: expected 12, found 13"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8a}",
         "invalid group length in group 4: expected 12, found 15"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c",
         "invalid group length in group 4: expected 12, found 20"},
        {"{6-7e55044-10b1-426f-9247bb680e5fe0}",
         "invalid group length in group 0: expected 8, found 1"},
        {"67e55044--0b1-426f-9247bb680e5fe0c8",
         "invalid group length in group 1: expected 4, found 0"},
    };
    // For braced or URN texts of other lengths, the wrapper bytes count toward the last group: 13
    // digits plus two braces report 15, and 11 digits plus the 9-byte prefix report 20.
    for (const auto& c : cases) {
        auto parsed = parse_uuid(c.text);
        // ASSERT keeps error() from being called on a text that parsed.
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error().display(), c.error) << c.text;
    }
}

// Besides its display text, an error carries its kind and the count it found as fields, and a
// debug text.
TEST(UuidText, ErrorsCarryTheirParts) {
    auto error = parse_uuid("67e55044-10b1-426f").error();
    EXPECT_EQ(error.kind, UuidParseError::Kind::InvalidGroupCount);
    EXPECT_EQ(error.found, 3U);
    EXPECT_FALSE(error.debug().empty());
}

}  // namespace
}  // namespace keeper_common
