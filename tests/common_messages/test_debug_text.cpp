// Debug texts of the snapshot request and everything it carries.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/messages/codec.hpp"
#include "common/messages/debug_text.hpp"
#include "qm_data.pb.h"

namespace keeper_common::messages {
namespace {

namespace sn = keeper::snapshot;
namespace qd = qm::data;

// An unset message field shows as None, and an unset text as an empty quoted string.
TEST(DebugText, RequestWithoutTransformation) {
    sn::Request request;
    request.set_input("/m/a.mp4");
    EXPECT_EQ(debug_text(request),
              R"(Request { input: "/m/a.mp4", output: "", transformation: None })");
}

TEST(DebugText, ForTheLogEveryTextAtAnyDepthIsCut) {
    // The input is far too long for a log line; the total is only bounded loosely, below 2000
    // bytes.
    const std::string url = "/m/" + std::string(900'000, 'u') + ".mp4";
    const std::string name = std::string(1000, 'n');
    sn::Request request;
    request.set_input(url);
    request.set_output("/t/a.jpg");
    auto* effect = request.mutable_transformation()->add_effects();
    effect->mutable_uuid()->set_string(name);
    effect->add_variables()->set_name(name);
    const std::string shown = debug_text_for_log(request);
    EXPECT_LT(shown.size(), 2000U) << shown.substr(0, 2000);
    // Each text as a log line shows a client's text, escaped as ever.
    const std::string cut_name = "\"" + std::string(192, 'n') + "...[744 bytes cut]..." +
                                 std::string(64, 'n') + "\"";
    // A cut text keeps its first 192 bytes and its last 64 and reports the bytes dropped between
    // them. The input is 3 + 900000 + 4 = 900007 bytes, so "/m/" plus 189 letters at the start and
    // 60 letters plus ".mp4" at the end leave 899751 cut. For the 1000-byte name, 744 are cut.
    EXPECT_TRUE(shown.starts_with("Request { input: \"/m/" + std::string(189, 'u') +
                                  "...[899751 bytes cut]..." + std::string(60, 'u') +
                                  ".mp4\", output: \"/t/a.jpg\", transformation: Some("))
        << shown;
    // The uuid text inside an effect and the name inside a repeated variable are cut the same way,
    // so cutting reaches nested and repeated messages, not only top-level fields.
    EXPECT_NE(shown.find("uuid: Some(Uuid { string: " + cut_name + " })"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("EffectVariable { name: " + cut_name), std::string::npos) << shown;
    // Short texts are shown whole, as in the debug text.
    request.set_input("/m/a\n.mp4");
    // Once the long transformation is cleared and the input is short, the two forms must match
    // exactly, newline escape included.
    request.clear_transformation();
    EXPECT_EQ(debug_text_for_log(request), debug_text(request));
}

// Every field is listed in declaration order. Unset scalars show their zero value and unset
// messages show None, and a oneof shows its chosen member as Some(Kind(...)). A variable with
// nothing set shows type: None.
TEST(DebugText, RequestWithEveryKindOfValue) {
    sn::Request request;
    request.set_input("in");
    request.set_output("out");
    auto* t = request.mutable_transformation();
    auto* effect = t->add_effects();
    effect->mutable_uuid()->set_string("e1");
    effect->set_enabled(true);
    effect->set_name("Blur");
    effect->set_render_id("r");
    effect->set_category("c");
    auto* v_int = effect->add_variables();
    v_int->set_name("i");
    v_int->mutable_int_()->set_value(5);
    v_int->mutable_int_()->set_min(-1);
    v_int->mutable_int_()->set_max(10);
    auto* v_float = effect->add_variables();
    v_float->set_name("f");
    v_float->mutable_float_()->set_value(1.5f);
    v_float->mutable_float_()->set_min(-0.0f);
    v_float->mutable_float_()->set_max(1e16f);
    auto* v_color = effect->add_variables();
    v_color->set_name("c");
    v_color->mutable_color()->mutable_color()->set_red(1.0f);
    v_color->mutable_color()->mutable_color()->set_green(0.5f);
    v_color->mutable_color()->mutable_color()->set_alpha(1.0f);
    auto* v_direction = effect->add_variables();
    v_direction->set_name("d");
    v_direction->mutable_direction()->set_direction(qd::TopLeft);
    // The expected text shows this value as the bare number 3, while TopLeft shows by name.
    v_direction->mutable_direction()->set_default_direction(static_cast<qd::Direction>(3));
    v_direction->mutable_direction()->set_available_directions(511);
    auto* v_double = effect->add_variables();
    v_double->set_name("x");
    v_double->mutable_double_()->set_value(0.1);
    // Non-finite doubles show as NaN and -inf. A max of 1e-5 shows as 1e-5 here, though the JSON
    // writer gives 0.00001 for the same double.
    v_double->mutable_double_()->set_default_value(std::numeric_limits<double>::quiet_NaN());
    v_double->mutable_double_()->set_min(-std::numeric_limits<double>::infinity());
    v_double->mutable_double_()->set_max(1e-5);
    effect->add_variables();
    t->add_effects();
    t->set_position(2.5f);
    t->set_rotation(-90);
    t->set_width(640);
    t->set_height(360);
    t->set_flip_horizontally(true);
    t->set_alpha_type(qd::Premultiplied);

    EXPECT_EQ(
        debug_text(request),
        "Request { input: \"in\", output: \"out\", transformation: Some(Transformation { effects: ["
        "Effect { uuid: Some(Uuid { string: \"e1\" }), enabled: true, name: \"Blur\", render_id: "
        "\"r\", "
        "behavior_description: \"\", category: \"c\", variables: ["
        "EffectVariable { name: \"i\", description: \"\", type: Some(Int(EffectInt { value: 5, "
        "default_value: 0, min: -1, max: 10 })) }, "
        "EffectVariable { name: \"f\", description: \"\", type: Some(Float(EffectFloat { value: "
        "1.5, "
        "default_value: 0.0, min: -0.0, max: 1e16 })) }, "
        "EffectVariable { name: \"c\", description: \"\", type: Some(Color(EffectColor { color: "
        "Some(Color { "
        "red: 1.0, green: 0.5, blue: 0.0, alpha: 1.0 }), default_color: None })) }, "
        "EffectVariable { name: \"d\", description: \"\", type: Some(Direction(EffectDirection { "
        "direction: "
        "TopLeft, default_direction: 3, available_directions: 511 })) }, "
        "EffectVariable { name: \"x\", description: \"\", type: Some(Double(EffectDouble { value: "
        "0.1, "
        "default_value: NaN, min: -inf, max: 1e-5 })) }, "
        "EffectVariable { name: \"\", description: \"\", type: None }] }, "
        "Effect { uuid: None, enabled: false, name: \"\", render_id: \"\", behavior_description: "
        "\"\", "
        "category: \"\", variables: [] }], "
        "position: 2.5, rotation: -90, width: 640, height: 360, insets_top: 0.0, insets_left: 0.0, "
        "insets_right: 0.0, insets_bottom: 0.0, flip_horizontally: true, flip_vertically: false, "
        "alpha_type: Premultiplied, use_default_native_rotation: false }) }");
}

TEST(DebugText, UnnamedEnumNumbersShowAsNumbers) {
    // The decoded Transformation holds alpha_type 7, which the expected text prints as a number
    // rather than a name.
    const auto decoded = decode_as<qd::Transformation>(keeper_common::Bytes{0x60, 0x07});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_NE(debug_text(*decoded).find("alpha_type: 7,"), std::string::npos);
}

TEST(DebugText, FloatsAlwaysShowAsFloatingPoint) {
    // Integral floats keep .0, and the exponent form starts at 1e16 upwards and at 1e-5 downwards.
    // 123456789.0f shows as 123456790.0, the shortest digits that identify the stored float.
    // Infinities show as inf and -inf, unlike the JSON writer's names.
    const std::pair<float, const char*> cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.5f, "1.5"},
        {-1.25f, "-1.25"},
        {0.1f, "0.1"},
        {123456789.0f, "123456790.0"},
        {1e15f, "1000000000000000.0"},
        {1e16f, "1e16"},
        {1e-4f, "0.0001"},
        {1e-5f, "1e-5"},
        {1.5e-7f, "1.5e-7"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const auto& [value, text] : cases) {
        qd::Color color;
        color.set_red(value);
        EXPECT_EQ(debug_text(color),
                  std::string("Color { red: ") + text + ", green: 0.0, blue: 0.0, alpha: 0.0 }");
    }
}

TEST(DebugText, TextsAreEscaped) {
    qd::Uuid uuid;
    uuid.set_string("a\"b\\c\n\t\r\x01\x7f \xC3\xA9 \xC2\x85 \xFF");
    EXPECT_EQ(debug_text(uuid), R"(Uuid { string: "a\"b\\c\n\t\r\u{1}\u{7f} é \u{85} \xff" })");
    // The explicit length keeps the embedded zero byte, which the C-string constructor would stop
    // at; it shows as \0.
    uuid.set_string(std::string("nul\0end", 7));
    EXPECT_EQ(debug_text(uuid), R"(Uuid { string: "nul\0end" })");
}

}  // namespace
}  // namespace keeper_common::messages
