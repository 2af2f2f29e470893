/*
 * Tests the typed value readers built on Reader. read_integer is checked for each width against
 * its exact range. read_f32 and read_f64 are checked for single rounding and overflow to infinity.
 * read_f32_number refuses the quoted non-finite names that read_f32 takes. read_unit_variant
 * matches a name list, and read_struct reads object and array form through a per-field callback.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "common/json/values.hpp"

namespace keeper_common::json {
namespace {

// Reads one integer of type T from the start of text; nothing here checks for text after it.
template <class T>
Result<T> integer_from(std::string_view text) {
    Reader reader(text);
    return read_integer<T>(reader);
}

// Bounds are inclusive: each type's minimum and maximum read back exactly. "-0" is taken as 0 even
// for an unsigned type.
TEST(Values, IntegersTakeTheirWholeRangeAndNothingElse) {
    EXPECT_EQ(*integer_from<std::int32_t>("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(*integer_from<std::int32_t>("2147483647"), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(*integer_from<std::uint32_t>("4294967295"), 4294967295U);
    EXPECT_EQ(*integer_from<std::uint8_t>("255"), 255);
    EXPECT_EQ(*integer_from<std::uint64_t>("18446744073709551615"),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(*integer_from<std::uint32_t>("-0"), 0U);

    // Results of every width convert to Result<std::uint64_t>, so one array can hold them; only
    // their errors are compared. Out-of-range integers are invalid values. Any number written with
    // a fraction or an exponent is an invalid type even when whole, and is shown in float form,
    // 1e2 as 100.0.
    const std::pair<Result<std::uint64_t>, const char*> failures[] = {
        {integer_from<std::uint8_t>("256"),
         "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {integer_from<std::int32_t>("2147483648"),
         "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        {integer_from<std::int32_t>("-2147483649"),
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
        {integer_from<std::uint32_t>("-1"),
         "invalid value: integer `-1`, expected u32 at line 1 column 2"},
        {integer_from<std::uint64_t>("18446744073709551616"),
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
        {integer_from<std::int32_t>("2.0"),
         "invalid type: floating point `2.0`, expected i32 at line 1 column 3"},
        {integer_from<std::int32_t>("1e2"),
         "invalid type: floating point `100.0`, expected i32 at line 1 column 3"},
        {integer_from<std::uint32_t>("null"),
         "invalid type: null, expected u32 at line 1 column 4"},
        {integer_from<std::uint32_t>("\"5\""),
         "invalid type: string \"5\", expected u32 at line 1 column 3"},
    };
    for (const auto& [result, error] : failures) {
        ASSERT_FALSE(result) << error;
        EXPECT_EQ(result.error().display(), error);
    }
}

// Integer text such as "2" is accepted for a float.
TEST(Values, FloatsTakeAnyNumberRoundedOnceToTheirPrecision) {
    Reader a("2");
    EXPECT_EQ(*read_f32(a), 2.0F);
    Reader b("0.1");
    EXPECT_EQ(*read_f32(b), 0.1F);
    Reader c("0.1");
    EXPECT_EQ(*read_f64(c), 0.1);
    // Rounded straight to single precision, not through a double first.
    Reader d("1.00000005960464477539062500000001");
    // The text is 1 + 2^-24, exactly halfway between 1.0F and the next float, plus a tiny amount.
    // Through a double it would first land exactly on halfway and then round to even, giving 1.0F.
    // Rounded once, it goes up to the next float.
    EXPECT_EQ(*read_f32(d), std::nextafter(1.0F, 2.0F));
    Reader e("1e-50");
    const float tiny = *read_f32(e);
    // 1e-50 underflows to zero with a positive sign; below, -1e-400 underflows to negative zero.
    EXPECT_EQ(tiny, 0.0F);
    EXPECT_FALSE(std::signbit(tiny));
    Reader f("-1e-400");
    const double negative_tiny = *read_f64(f);
    EXPECT_EQ(negative_tiny, 0.0);
    EXPECT_TRUE(std::signbit(negative_tiny));
}

TEST(Values, NumbersBeyondTheLargestFiniteValueRoundToInfinity) {
    constexpr float f32_max = std::numeric_limits<float>::max();
    constexpr float f32_inf = std::numeric_limits<float>::infinity();
    // The largest float is 3.4028234663852886e38; halfway to the next power of
    // two, 3.4028235677973366e38, is where rounding goes to infinity.
    const std::pair<const char*, float> f32_cases[] = {
        {"3.4028235e38", f32_max},
        {"3.40282356779733661e38", f32_max},
        {"3.40282356779733662e38", f32_inf},
        {"1e39", f32_inf},
        {"-1e39", -f32_inf},
        {"123456789e100", f32_inf},
    };
    // read_f32_number is expected to agree with read_f32 on every plain number, overflow to
    // infinity included.
    for (const auto& [text, value] : f32_cases) {
        Reader reader(text);
        const auto result = read_f32(reader);
        ASSERT_TRUE(result) << text << ": " << result.error().display();
        EXPECT_EQ(*result, value) << text;
        Reader number_only(text);
        EXPECT_EQ(read_f32_number(number_only).value(), value) << text;
    }
    constexpr double f64_inf = std::numeric_limits<double>::infinity();
    const std::pair<const char*, double> f64_cases[] = {
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"1e309", f64_inf},
        {"-1.5e400", -f64_inf},
    };
    for (const auto& [text, value] : f64_cases) {
        Reader reader(text);
        const auto result = read_f64(reader);
        ASSERT_TRUE(result) << text << ": " << result.error().display();
        EXPECT_EQ(*result, value) << text;
    }
}

// read_f32 accepts the quoted texts "Infinity", "-Infinity" and "NaN". read_f32_number refuses
// them as strings, with the column equal to the text length including both quotes.
TEST(Values, TextsOfNonFiniteValuesOnlyWhereTheyAreWritten) {
    const std::pair<const char*, float> texts[] = {
        {"\"Infinity\"", std::numeric_limits<float>::infinity()},
        {"\"-Infinity\"", -std::numeric_limits<float>::infinity()},
    };
    for (const auto& [text, value] : texts) {
        Reader reader(text);
        EXPECT_EQ(read_f32(reader).value(), value) << text;
    }
    Reader nan("\"NaN\"");
    EXPECT_TRUE(std::isnan(read_f32(nan).value()));

    for (const char* text : {"\"NaN\"", "\"Infinity\"", "\"-Infinity\""}) {
        Reader reader(text);
        const auto result = read_f32_number(reader);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().display(), "invalid type: string " + std::string(text) +
                                                ", expected f32 at line 1 column " +
                                                std::to_string(std::string_view(text).size()));
    }
}

// Both readers give identical errors here. Lowercase "nan" and "inf" are refused even by read_f32.
TEST(Values, FloatFailures) {
    const std::pair<const char*, const char*> f32_cases[] = {
        {"null", "invalid type: null, expected f32 at line 1 column 4"},
        {"\"nan\"", "invalid type: string \"nan\", expected f32 at line 1 column 5"},
        {"\"inf\"", "invalid type: string \"inf\", expected f32 at line 1 column 5"},
        {"true", "invalid type: boolean `true`, expected f32 at line 1 column 4"},
    };
    for (const auto& [text, error] : f32_cases) {
        Reader reader(text);
        const auto result = read_f32(reader);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().display(), error);
        Reader number_only(text);
        const auto strict = read_f32_number(number_only);
        ASSERT_FALSE(strict) << text;
        EXPECT_EQ(strict.error().display(), error);
    }
}

// read_unit_variant returns a position in this array.
constexpr std::array<std::string_view, 3> k_names = {"One", "Two", "Three"};

// A unit variant is its exact name as a string, or an object whose single member is that name with
// null. Names are case sensitive. A non-null value, a second member, an empty object, a number and
// an array are all refused.
TEST(Values, UnitVariantsByNameOrAsObjectWithNull) {
    const std::pair<const char*, std::size_t> accepted[] = {
        {R"("Two")", 1}, {R"({"Three":null})", 2}, {R"( { "One" : null } )", 0}};
    for (const auto& [text, index] : accepted) {
        Reader reader(text);
        const auto variant = read_unit_variant(reader, k_names);
        ASSERT_TRUE(variant) << text << ": " << variant.error().display();
        EXPECT_EQ(*variant, index);
    }
    const std::pair<const char*, const char*> refused[] = {
        {R"("two")",
         "unknown variant `two`, expected one of `One`, `Two`, `Three` at line 1 column 5"},
        {R"({"Two":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
        {R"({"Two":null,"One":null})", "expected value at line 1 column 12"},
        {R"({})", "expected value at line 1 column 2"},
        {"1", "expected value at line 1 column 1"},
        {"[]", "expected value at line 1 column 1"},
    };
    for (const auto& [text, error] : refused) {
        Reader reader(text);
        const auto variant = read_unit_variant(reader, k_names);
        ASSERT_FALSE(variant) << text;
        EXPECT_EQ(variant.error().display(), error);
    }
}

// Fields are numbered by their position in fields, and the callback fills the pair by that number.
// With 0b10, leaving b out is accepted and pair.second keeps -1, while leaving a out is refused.
// The array form still needs both elements.
TEST(Values, StructInObjectAndArrayForm) {
    static constexpr std::array<std::string_view, 2> fields = {"a", "b"};
    constexpr StructShape shape{"Pair", fields, 0b10};
    const auto read_pair = [&](std::string_view text) -> Result<std::pair<int, int>> {
        std::pair<int, int> pair{-1, -1};
        Reader reader(text);
        // The callback consumes the field's value itself from the same reader before read_struct
        // goes on.
        auto read = read_struct(reader, shape, [&](std::size_t field) -> Result<void> {
            auto value = read_integer<std::int32_t>(reader);
            if (!value) {
                return std::unexpected(value.error());
            }
            (field == 0 ? pair.first : pair.second) = *value;
            return {};
        });
        if (!read) {
            return std::unexpected(read.error());
        }
        return pair;
    };
    // Object members may come in any order, and an unknown member is skipped whole even when
    // nested.
    EXPECT_EQ(*read_pair(R"({"b":2,"a":1})"), std::make_pair(1, 2));
    EXPECT_EQ(*read_pair(R"({"a":1,"x":{"deep":[1,{"y":null}]}})"), std::make_pair(1, -1));
    EXPECT_EQ(*read_pair("[1,2]"), std::make_pair(1, 2));

    // The last case shows that a skipped unknown member is still checked for syntax.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"b":2})", "missing field `a` at line 1 column 7"},
        {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
        {"[1]", "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
        {"[1,2,3]", "trailing characters at line 1 column 6"},
        {"[1,2,]", "trailing comma at line 1 column 6"},
        {"\"ab\"", "invalid type: string \"ab\", expected struct Pair at line 1 column 4"},
        {R"({"a":1,"x":[1,}]})", "expected value at line 1 column 15"},
    };
    for (const auto& [text, error] : refused) {
        const auto result = read_pair(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().display(), error);
    }
}

}  // namespace
}  // namespace keeper_common::json
