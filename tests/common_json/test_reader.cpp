/*
 * Tests Reader's syntax checking, string decoding, nesting limit and type-error text.
 * read_document skips one whole value and then calls finish. Each failure row below therefore
 * reports the first error with its line and column, whether it lies inside the value or after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.hpp"

namespace keeper_common::json {
namespace {

// Reads one whole document, as the record readers do, dropping the value.
Result<void> read_document(std::string_view text) {
    // skip_value's error is returned at once. finish is reached only after a complete value, and
    // refuses anything but white space after it.
    Reader reader(text);
    if (auto value = reader.skip_value(); !value) {
        return value;
    }
    return reader.finish();
}

struct SyntaxCase {
    std::string text;
    std::string error;

    friend void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.text; }
};

class ReaderSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(ReaderSyntax, FailsWithTextAndPlace) {
    const auto result = read_document(GetParam().text);
    ASSERT_FALSE(result) << GetParam().text;
    EXPECT_EQ(result.error().display(), GetParam().error) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderSyntax,
    ::testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"x", "expected value at line 1 column 1"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{R"({"a":1,})", "trailing comma at line 1 column 8"},
        SyntaxCase{R"({"a" 1})", "expected `:` at line 1 column 6"},
        SyntaxCase{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"trux", "expected ident at line 1 column 4"},
        SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-x", "invalid number at line 1 column 2"},
        SyntaxCase{"1.e5", "invalid number at line 1 column 3"},
        SyntaxCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{R"("a\x")", "invalid escape at line 1 column 4"},
        SyntaxCase{R"("\u12g4")", "invalid escape at line 1 column 6"},
        SyntaxCase{
            "\"a\x01\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{
            "\"a\nb\"",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"\xC3\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{R"("\ud800")", "unexpected end of hex escape at line 1 column 7"},
        SyntaxCase{R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"null x", "trailing characters at line 1 column 6"},
        SyntaxCase{"{}\n\n  x", "trailing characters at line 3 column 3"},
        SyntaxCase{"[]]", "trailing characters at line 1 column 3"}));

// White space of all four kinds is skipped before, after and between every token.
TEST(Reader, AcceptsWhiteSpaceAroundAndBetweenTokens) {
    EXPECT_TRUE(read_document(" \t\r\n{ \"a\" : [ 1 , -2.5e+3 , \"x\" , null , true ] } \n\t "));
}

TEST(Reader, ResolvesEscapesAndKeepsUtf8) {
    Reader reader(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000é")");
    const auto text = reader.read_string();
    ASSERT_TRUE(text) << text.error().display();
    using namespace std::string_literals;
    EXPECT_EQ(*text, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0\xC3\xA9"s);
}

// 128 nested arrays pass, and with 129 the last opening bracket fails at column 129. 129 nested
// objects fail as well, checked here by message only.
TEST(Reader, NestsUpTo128Levels) {
    const std::string deepest = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(read_document(deepest));
    const std::string too_deep = std::string(129, '[') + std::string(129, ']');
    const auto result = read_document(too_deep);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "recursion limit exceeded at line 1 column 129");

    std::string objects;
    for (int i = 0; i < 129; ++i) {
        objects += "{\"a\":";
    }
    const auto nested_objects = read_document(objects + "1" + std::string(129, '}'));
    ASSERT_FALSE(nested_objects);
    EXPECT_EQ(nested_objects.error().message, "recursion limit exceeded");
}

// invalid_type reads the value at the cursor to describe it. Scalars are consumed, so the column
// is their end and 2.50 shows as 2.5. For an array or object only the opening bracket is read,
// which gives column 1.
TEST(Reader, DescribesWhatWasFoundInTypeErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"null", "invalid type: null, expected X at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected X at line 1 column 4"},
        {"-12", "invalid type: integer `-12`, expected X at line 1 column 3"},
        {"2.50", "invalid type: floating point `2.5`, expected X at line 1 column 4"},
        {R"("a\"b")", R"(invalid type: string "a\"b", expected X at line 1 column 6)"},
        {"[1]", "invalid type: sequence, expected X at line 1 column 1"},
        {"{}", "invalid type: map, expected X at line 1 column 1"},
    };
    for (const auto& [text, error] : cases) {
        Reader reader(text);
        EXPECT_EQ(reader.invalid_type("X").display(), error);
    }
}

}  // namespace
}  // namespace keeper_common::json
