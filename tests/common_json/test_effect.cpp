/*
 * Tests the JSON form of qm::data::Effect. write serializes through Writer into a string, and read
 * deserializes through Reader and then calls finish, so leftover text fails the read. The tests
 * pin the exact written text for defaults and for every variable kind. They check write-read-write
 * round trips with MessageDifferencer, and the other forms the reader accepts: any member order,
 * extra members and the array form. A table of refused texts fixes each exact error message and
 * column.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json/effect.hpp"

namespace keeper_common::json {
namespace {

using google::protobuf::util::MessageDifferencer;
using qm::data::Effect;

// Writer appends to out, so the returned string is exactly what serialize_effect_json produced.
std::string write(const Effect& effect) {
    std::string out;
    Writer writer(out);
    serialize_effect_json(effect, writer);
    return out;
}

// finish runs only after a successful read, so a parse error is returned as is. Text left after a
// valid effect becomes the error instead, as in the "trailing characters" row of the failure
// table.
Result<Effect> read(std::string_view text) {
    Reader reader(text);
    auto effect = deserialize_effect_json(reader);
    if (effect) {
        if (auto end = reader.finish(); !end) {
            return std::unexpected(end.error());
        }
    }
    return effect;
}

// Even a default Effect writes every member in a fixed order: an absent uuid as null, empty
// strings and an empty variables array.
constexpr const char* k_default_text =
    R"({"uuid":null,"enabled":false,"name":"","render_id":"","behavior_description":"","category":"","variables":[]})";

// The effect of the stored-form example: enabled, named a, one variable v
// holding an EffectInt 5 / 0 / -10 / 10.
Effect example_effect() {
    Effect effect;
    effect.set_enabled(true);
    effect.set_name("a");
    auto* variable = effect.add_variables();
    variable->set_name("v");
    auto* number = variable->mutable_int_();
    number->set_value(5);
    number->set_min(-10);
    number->set_max(10);
    return effect;
}

// Unset fields are still written, so default_value appears as 0 although example_effect never sets
// it.
constexpr const char* k_example_text =
    R"({"uuid":null,"enabled":true,"name":"a","render_id":"","behavior_description":"","category":"","variables":[{"name":"v","description":"","type":{"Int":{"value":5,"default_value":0,"min":-10,"max":10}}}]})";

TEST(EffectJson, WritesEveryMemberInOrder) {
    EXPECT_EQ(write(Effect{}), k_default_text);
    EXPECT_EQ(write(example_effect()), k_example_text);
}

// A uuid present with empty text writes {"string":""} rather than null. In the name, the quote and
// the newline are escaped while é stays as raw UTF-8 bytes. Floats and doubles take their shortest
// form, 0.1F as 0.1 and 1e13F as 1e13, while 0 and 1 keep a ".0". Direction values go out as plain
// integers even outside the enum. An unset default_color is written as null, and a variable with
// no type as "type":null.
TEST(EffectJson, WritesEveryVariableKindAndOptionalPlace) {
    Effect effect;
    effect.mutable_uuid();  // present with empty text
    effect.set_name("q\"\n\xC3\xA9");
    auto* f = effect.add_variables()->mutable_float_();
    f->set_value(0.1F);
    f->set_max(1e13F);
    auto* colour = effect.add_variables()->mutable_color();
    colour->mutable_color()->set_red(1.0F);
    auto* direction = effect.add_variables()->mutable_direction();
    direction->set_direction(static_cast<qm::data::Direction>(3));
    direction->set_default_direction(static_cast<qm::data::Direction>(-1));
    direction->set_available_directions(4294967295U);
    effect.add_variables()->mutable_double_()->set_value(1e16);
    effect.add_variables();
    EXPECT_EQ(
        write(effect),
        R"({"uuid":{"string":""},"enabled":false,"name":"q\"\né","render_id":"","behavior_description":"","category":"","variables":[)"
        R"({"name":"","description":"","type":{"Float":{"value":0.1,"default_value":0.0,"min":0.0,"max":1e13}}},)"
        R"({"name":"","description":"","type":{"Color":{"color":{"red":1.0,"green":0.0,"blue":0.0,"alpha":0.0},"default_color":null}}},)"
        R"({"name":"","description":"","type":{"Direction":{"direction":3,"default_direction":-1,"available_directions":4294967295}}},)"
        R"({"name":"","description":"","type":{"Double":{"value":1e16,"default_value":0.0,"min":0.0,"max":0.0}}},)"
        R"({"name":"","description":"","type":null}]})");
}

// The effects cover defaults, the example, and every text member set, with escapes and a control
// character. They also cover integer, float and double extremes down to the smallest denormal, and
// a color with only default_color set next to one with neither. Direction numbers outside the
// enum, a variable with only a description, and infinities are included too. NaN is left out
// because it never equals itself.
std::vector<Effect> round_trip_effects() {
    std::vector<Effect> effects{Effect{}, example_effect()};

    Effect texts;
    texts.mutable_uuid()->set_string("not a uuid {}");
    texts.set_name("quote \" line\nbreak é \x01 / \\");
    texts.set_render_id("r");
    texts.set_behavior_description("b");
    texts.set_category("c");
    effects.push_back(texts);

    Effect numbers;
    auto* i = numbers.add_variables()->mutable_int_();
    i->set_min(std::numeric_limits<std::int32_t>::min());
    i->set_max(std::numeric_limits<std::int32_t>::max());
    auto* f = numbers.add_variables()->mutable_float_();
    f->set_value(1.0F / 3.0F);
    f->set_default_value(1e-7F);
    f->set_min(-std::numeric_limits<float>::max());
    f->set_max(std::numeric_limits<float>::denorm_min());
    auto* d = numbers.add_variables()->mutable_double_();
    d->set_value(0.1);
    d->set_default_value(1e-6);
    d->set_min(-std::numeric_limits<double>::max());
    d->set_max(std::numeric_limits<double>::denorm_min());
    auto* colour = numbers.add_variables()->mutable_color();
    colour->mutable_default_color()->set_alpha(0.5F);
    numbers.add_variables()->mutable_color();
    auto* direction = numbers.add_variables()->mutable_direction();
    direction->set_direction(qm::data::TopLeft);
    direction->set_default_direction(static_cast<qm::data::Direction>(511));
    direction->set_available_directions(511);
    numbers.add_variables()->set_description("no value");
    effects.push_back(numbers);

    Effect infinite;
    infinite.add_variables()->mutable_float_()->set_value(std::numeric_limits<float>::infinity());
    infinite.add_variables()->mutable_double_()->set_min(-std::numeric_limits<double>::infinity());
    effects.push_back(infinite);
    return effects;
}

// Besides equal messages, writing the read-back effect must give the same text again, so the
// written form is stable over a round trip.
TEST(EffectJson, RoundTripsEqual) {
    for (const Effect& effect : round_trip_effects()) {
        const std::string text = write(effect);
        const auto back = read(text);
        ASSERT_TRUE(back) << text << "\n" << back.error().display();
        EXPECT_TRUE(MessageDifferencer::Equals(*back, effect)) << text;
        EXPECT_EQ(write(*back), text);
    }
}

// Checks isnan alone, since NaN never equals itself and an equality check would fail even on a
// faithful read.
TEST(EffectJson, NanReadsBackAsNan) {
    Effect effect;
    effect.add_variables()->mutable_color()->mutable_color()->set_green(
        std::numeric_limits<float>::quiet_NaN());
    const auto back = read(write(effect));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(std::isnan(back->variables(0).color().color().green()));
}

// Every text in the list must read as example_effect. The "uuid missing" text also gives the Int
// struct as an array of its fields in member order: value, default_value, min, max.
TEST(EffectJson, ReadsOtherAcceptedForms) {
    const std::pair<const char*, const char*> same_as_example[] = {
        // members in reverse order, extra members of any kind, white space
        {R"({ "variables" : [ {"type":{"Int":{"max":10,"min":-10,"default_value":0,"value":5}},"description":"","name":"v","extra":[1,{"x":null}]} ],
            "category":"", "behavior_description":"", "render_id":"", "name":"a", "enabled":true, "more":"x" })",
         "reverse order"},
        // missing uuid, and uuid null
        {R"({"enabled":true,"name":"a","render_id":"","behavior_description":"","category":"","variables":[{"name":"v","description":"","type":{"Int":[5,0,-10,10]}}]})",
         "uuid missing"},
        // the array form of the effect and of its variable
        {R"([null,true,"a","","","",[["v","",{"Int":{"value":5,"default_value":0,"min":-10,"max":10}}]]])",
         "array form"},
    };
    for (const auto& [text, what] : same_as_example) {
        const auto effect = read(text);
        ASSERT_TRUE(effect) << what << ": " << effect.error().display();
        EXPECT_TRUE(MessageDifferencer::Equals(*effect, example_effect())) << what;
    }

    // A missing "type" and "type":null both leave the variable's oneof unset.
    const auto no_type = read(
        R"({"enabled":false,"name":"","render_id":"","behavior_description":"","category":"","variables":[{"name":"","description":""},{"name":"","description":"","type":null}]})");
    ASSERT_TRUE(no_type) << no_type.error().display();
    ASSERT_EQ(no_type->variables_size(), 2);
    EXPECT_EQ(no_type->variables(0).type_case(), qm::data::EffectVariable::TYPE_NOT_SET);
    EXPECT_EQ(no_type->variables(1).type_case(), qm::data::EffectVariable::TYPE_NOT_SET);

    // Integer literals are accepted for float fields, and 1e2 reads as 100.
    const auto integral_float = read(
        R"({"enabled":false,"name":"","render_id":"","behavior_description":"","category":"","variables":[{"name":"","description":"","type":{"Float":{"value":2,"default_value":0,"min":-1,"max":1e2}}}]})");
    ASSERT_TRUE(integral_float) << integral_float.error().display();
    EXPECT_EQ(integral_float->variables(0).float_().value(), 2.0F);
    EXPECT_EQ(integral_float->variables(0).float_().max(), 100.0F);
}

// An effect text whose first variable's "type" is `type`.
std::string with_type(const std::string& type) {
    // The prefix is 141 characters long, so the type text starts at column 142. Error columns of
    // 142 and above in the table below point inside it.
    return R"({"uuid":null,"enabled":true,"name":"","render_id":"","behavior_description":"","category":"","variables":[{"name":"","description":"","type":)" +
           type + "}]}";
}

struct FailureCase {
    std::string text;
    std::string error;

    // Lets gtest print the input text for a failing parameter.
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.text; }
};

class EffectJsonFailure : public ::testing::TestWithParam<FailureCase> {};

// Compares the complete display text, message plus line and column, not just the fact of failure.
TEST_P(EffectJsonFailure, FailsWithTheReadersText) {
    const auto effect = read(GetParam().text);
    ASSERT_FALSE(effect) << GetParam().text;
    EXPECT_EQ(effect.error().display(), GetParam().error);
}

// Columns name the last character read before the error. A uuid must be an object with a string
// member or a one-element array, never a plain string. Duplicate and missing fields are refused.
// The array form needs exactly seven elements, with no trailing comma and nothing extra. Variant
// names are case sensitive, and the type object must hold exactly one. Int refuses 2.0, direction
// refuses a name, available_directions refuses -1, a Color channel refuses null, and the Color
// array form needs four elements.
INSTANTIATE_TEST_SUITE_P(
    Table, EffectJsonFailure,
    ::testing::Values(
        FailureCase{"null", "invalid type: null, expected struct Effect at line 1 column 4"},
        FailureCase{
            R"({"uuid":"0f2c4e8a-0000-4000-8000-000000000000"})",
            R"(invalid type: string "0f2c4e8a-0000-4000-8000-000000000000", expected struct Uuid at line 1 column 46)"},
        FailureCase{R"({"uuid":{}})", "missing field `string` at line 1 column 10"},
        FailureCase{R"({"uuid":[]})",
                    "invalid length 0, expected struct Uuid with 1 element at line 1 column 10"},
        FailureCase{
            R"({"enabled":true,"name":"","render_id":"","behavior_description":"","variables":[]})",
            "missing field `category` at line 1 column 82"},
        FailureCase{R"({"uuid":null,"uuid":null})", "duplicate field `uuid` at line 1 column 19"},
        FailureCase{R"({"enabled":1})",
                    "invalid type: integer `1`, expected a boolean at line 1 column 12"},
        FailureCase{R"({"name":null})",
                    "invalid type: null, expected a string at line 1 column 12"},
        FailureCase{R"({"variables":{}})",
                    "invalid type: map, expected a sequence at line 1 column 14"},
        FailureCase{R"([null,true,"a","","","",[],1])", "trailing characters at line 1 column 28"},
        FailureCase{R"([null,true,"a","","","",[],])", "trailing comma at line 1 column 28"},
        FailureCase{R"([null,true,"a","","",""])",
                    "invalid length 6, expected struct Effect with 7 elements at line 1 column 24"},
        FailureCase{with_type(R"({"int":{}})"),
                    "unknown variant `int`, expected one of `Int`, `Float`, `Color`, `Direction`, "
                    "`Double` at line 1 column 147"},
        FailureCase{with_type(R"("Int")"),
                    "invalid type: unit variant, expected newtype variant at line 1 column 146"},
        FailureCase{with_type(R"("Other")"),
                    "unknown variant `Other`, expected one of `Int`, `Float`, `Color`, "
                    "`Direction`, `Double` at line 1 column 148"},
        FailureCase{with_type(R"({"Int":[1,2,3,4],"Float":[1,2,3,4]})"),
                    "expected value at line 1 column 158"},
        FailureCase{with_type("{}"), "expected value at line 1 column 143"},
        FailureCase{with_type("[]"), "expected value at line 1 column 142"},
        FailureCase{with_type("7"), "expected value at line 1 column 142"},
        FailureCase{with_type("true"), "expected value at line 1 column 142"},
        FailureCase{with_type(R"({"Int":{"value":1,"default_value":2,"min":2.0,"max":4}})"),
                    "invalid type: floating point `2.0`, expected i32 at line 1 column 186"},
        FailureCase{
            with_type(
                R"({"Direction":{"direction":"TopLeft","default_direction":0,"available_directions":0}})"),
            R"(invalid type: string "TopLeft", expected i32 at line 1 column 176)"},
        FailureCase{with_type(R"({"Direction":[0,0,-1]})"),
                    "invalid value: integer `-1`, expected u32 at line 1 column 161"},
        FailureCase{with_type(R"({"Color":{"color":{"red":null,"green":0,"blue":0,"alpha":0}}})"),
                    "invalid type: null, expected f32 at line 1 column 170"},
        FailureCase{with_type(R"({"Color":{"color":[0,0,0]}})"),
                    "invalid length 3, expected struct Color with 4 elements at line 1 column 166"},
        FailureCase{with_type(R"({"Double":{"value":1}})"),
                    "missing field `default_value` at line 1 column 162"}));

}  // namespace
}  // namespace keeper_common::json
