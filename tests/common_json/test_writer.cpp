/*
 * Checks the JSON writer against the reader: each float and double case must format to an exact
 * text and read back to the identical bit pattern. Structures come out compact with members in
 * call order, strings escape only what JSON requires, and non-finite numbers become strings that
 * read_f32 and read_f64 accept. The parameterised suites feed value and text pairs through
 * format_f32 or format_f64, then through a Reader over that text.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "common/json/reader.hpp"
#include "common/json/values.hpp"
#include "common/json/writer.hpp"

namespace keeper_common::json {
namespace {

// A float case: the value and the exact text format_f32 must give for it; F64Case does the same
// for doubles and format_f64.
struct F32Case {
    float value;
    const char* text;
};

struct F64Case {
    double value;
    const char* text;
};

class F32Layout : public ::testing::TestWithParam<F32Case> {};
class F64Layout : public ::testing::TestWithParam<F64Case> {};

TEST_P(F32Layout, WritesShortestTextThatReadsBackBitForBit) {
    const auto& [value, text] = GetParam();
    EXPECT_EQ(format_f32(value), text);
    Reader reader(text);
    const auto back = read_f32(reader);
    ASSERT_TRUE(back) << back.error().display();
    // Comparing bit patterns keeps -0.0 apart from 0.0, which a value comparison would call equal.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(value)) << text;
}

TEST_P(F64Layout, WritesShortestTextThatReadsBackBitForBit) {
    const auto& [value, text] = GetParam();
    EXPECT_EQ(format_f64(value), text);
    Reader reader(text);
    const auto back = read_f64(reader);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(value)) << text;
}

// Integral values keep a trailing .0. Going up, the layout moves to an exponent between 1e12 and
// 1e13; going down, it moves between 1e-6 and 1e-7.
INSTANTIATE_TEST_SUITE_P(
    Examples, F32Layout,
    ::testing::Values(F32Case{0.0F, "0.0"}, F32Case{-0.0F, "-0.0"}, F32Case{1.0F, "1.0"},
                      F32Case{100.0F, "100.0"}, F32Case{123.25F, "123.25"}, F32Case{-1.5F, "-1.5"},
                      F32Case{0.001F, "0.001"}, F32Case{0.1F, "0.1"},
                      F32Case{1.0F / 3.0F, "0.33333334"}, F32Case{1e12F, "1000000000000.0"},
                      F32Case{1e13F, "1e13"}, F32Case{1.5e13F, "1.5e13"},
                      F32Case{1e-6F, "0.000001"}, F32Case{1.5e-6F, "0.0000015"},
                      F32Case{1e-7F, "1e-7"}, F32Case{1e20F, "1e20"},
                      F32Case{std::numeric_limits<float>::max(), "3.4028235e38"},
                      F32Case{-std::numeric_limits<float>::max(), "-3.4028235e38"},
                      F32Case{std::numeric_limits<float>::min(), "1.1754944e-38"},
                      F32Case{std::numeric_limits<float>::denorm_min(), "1e-45"}));

INSTANTIATE_TEST_SUITE_P(
    Examples, F64Layout,
    ::testing::Values(F64Case{0.0, "0.0"}, F64Case{-0.0, "-0.0"}, F64Case{1.0, "1.0"},
                      F64Case{0.1, "0.1"},
                      F64Case{static_cast<double>(0.1F), "0.10000000149011612"},
                      F64Case{1.0 / 3.0, "0.3333333333333333"}, F64Case{1e15, "1000000000000000.0"},
                      F64Case{1e16, "1e16"}, F64Case{1e-5, "0.00001"}, F64Case{1e-6, "1e-6"},
                      F64Case{123456.789, "123456.789"},
                      F64Case{std::numeric_limits<double>::max(), "1.7976931348623157e308"},
                      F64Case{std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
                      F64Case{std::numeric_limits<double>::denorm_min(), "5e-324"}));

// Keys appear in call order, not sorted, with no whitespace, and the largest 64-bit unsigned value
// is written with all its digits.
TEST(Writer, WritesCompactStructureWithMembersInCallOrder) {
    std::string out;
    Writer w(out);
    w.begin_object();
    w.key("b");
    w.integer(-7);
    w.key("a");
    w.begin_array();
    w.null();
    w.boolean(true);
    w.boolean(false);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.unsigned_integer(18446744073709551615ULL);
    w.end_array();
    w.key("c");
    w.f32(2.5F);
    w.end_object();
    EXPECT_EQ(out, R"({"b":-7,"a":[null,true,false,{},[],18446744073709551615],"c":2.5})");
}

TEST(Writer, EscapesOnlyQuoteBackslashAndControlCharacters) {
    std::string out;
    Writer w(out);
    w.string("q\"b\\n\nt\tb\bf\fr\r\x01\x1f/\x7f\xC3\xA9");
    EXPECT_EQ(out, "\"q\\\"b\\\\n\\nt\\tb\\bf\\fr\\r\\u0001\\u001f/\x7f\xC3\xA9\"");
}

// JSON has no literal for these values, so the writer emits them as quoted names.
TEST(Writer, StoresNonFiniteValuesAsStringsThatReadBack) {
    std::string out;
    Writer w(out);
    w.begin_array();
    w.f32(std::numeric_limits<float>::quiet_NaN());
    w.f32(std::numeric_limits<float>::infinity());
    w.f64(-std::numeric_limits<double>::infinity());
    w.end_array();
    EXPECT_EQ(out, R"(["NaN","Infinity","-Infinity"])");

    Reader reader(out);
    ASSERT_TRUE(reader.begin_array());
    // Each element is announced by next_element before its value is read.
    ASSERT_TRUE(*reader.next_element());
    EXPECT_TRUE(std::isnan(*read_f32(reader)));
    ASSERT_TRUE(*reader.next_element());
    EXPECT_EQ(*read_f32(reader), std::numeric_limits<float>::infinity());
    ASSERT_TRUE(*reader.next_element());
    EXPECT_EQ(*read_f64(reader), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(reader.end_array());
}

}  // namespace
}  // namespace keeper_common::json
