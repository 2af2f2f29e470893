/*
 * Converts an Effect protobuf message to and from its stored JSON form. Writing walks the message
 * field by field into a Writer, emitting null for an absent uuid or colour and for an unset
 * variable value, and wrapping a set value in a one-member object keyed by its tag. Reading drives
 * the Reader through read_struct with one StructShape per message. Each field callback gets the
 * field's index in that shape's name list and writes straight into the mutable sub-message.
 */
#include "common/json/effect.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "common/json/values.hpp"

namespace keeper_common::json {
namespace {

using qm::data::Color;
using qm::data::Effect;
using qm::data::EffectColor;
using qm::data::EffectDirection;
using qm::data::EffectVariable;

// The read callbacks switch on the index into these arrays, so each array's order must match the
// cases of its callback.
constexpr std::array<std::string_view, 7> k_effect_fields = {
    "uuid", "enabled", "name", "render_id", "behavior_description", "category", "variables"};
constexpr std::array<std::string_view, 1> k_uuid_fields = {"string"};
constexpr std::array<std::string_view, 3> k_variable_fields = {"name", "description", "type"};
constexpr std::array<std::string_view, 4> k_number_fields = {"value", "default_value", "min",
                                                             "max"};
constexpr std::array<std::string_view, 2> k_effect_color_fields = {"color", "default_color"};
constexpr std::array<std::string_view, 4> k_color_fields = {"red", "green", "blue", "alpha"};
constexpr std::array<std::string_view, 3> k_direction_fields = {"direction", "default_direction",
                                                                "available_directions"};
// The tags of the variable's value, in the order of the oneof's members.
constexpr std::array<std::string_view, 5> k_type_tags = {"Int", "Float", "Color", "Direction",
                                                         "Double"};

// The set bits of the third value match the fields the readers accept as null: uuid for Effect,
// type for EffectVariable and both colours for EffectColor.
constexpr StructShape k_effect_shape{"Effect", k_effect_fields, 0b1};
constexpr StructShape k_uuid_shape{"Uuid", k_uuid_fields, 0};
constexpr StructShape k_variable_shape{"EffectVariable", k_variable_fields, 0b100};
constexpr StructShape k_int_shape{"EffectInt", k_number_fields, 0};
constexpr StructShape k_float_shape{"EffectFloat", k_number_fields, 0};
constexpr StructShape k_double_shape{"EffectDouble", k_number_fields, 0};
constexpr StructShape k_effect_color_shape{"EffectColor", k_effect_color_fields, 0b11};
constexpr StructShape k_color_shape{"Color", k_color_fields, 0};
constexpr StructShape k_direction_shape{"EffectDirection", k_direction_fields, 0};

// ---- writing -------------------------------------------------------------

void write_color(const Color& color, Writer& w) {
    w.begin_object();
    w.key("red");
    w.f32(color.red());
    w.key("green");
    w.f32(color.green());
    w.key("blue");
    w.f32(color.blue());
    w.key("alpha");
    w.f32(color.alpha());
    w.end_object();
}

// EffectInt, EffectFloat and EffectDouble share their four members.
template <class Message, class WriteNumber>
void write_number_message(const Message& message, Writer& w, WriteNumber write_number) {
    // The caller passes write_number, so this one body writes integers for Int, f32 for Float and
    // f64 for Double without converting between them.
    w.begin_object();
    w.key("value");
    write_number(message.value());
    w.key("default_value");
    write_number(message.default_value());
    w.key("min");
    write_number(message.min());
    w.key("max");
    write_number(message.max());
    w.end_object();
}

// Each set case opens the outer object and writes its tag, and the shared end_object after the
// switch closes it. The unset case returns early because it opened no object.
void write_variable_value(const EffectVariable& variable, Writer& w) {
    const auto write_int = [&w](std::int32_t value) { w.integer(value); };
    const auto write_float = [&w](float value) { w.f32(value); };
    const auto write_double = [&w](double value) { w.f64(value); };
    switch (variable.type_case()) {
        case EffectVariable::TYPE_NOT_SET:
            w.null();
            return;
        case EffectVariable::kInt:
            w.begin_object();
            w.key(k_type_tags[0]);
            write_number_message(variable.int_(), w, write_int);
            break;
        case EffectVariable::kFloat:
            w.begin_object();
            w.key(k_type_tags[1]);
            write_number_message(variable.float_(), w, write_float);
            break;
        case EffectVariable::kColor: {
            const EffectColor& color = variable.color();
            w.begin_object();
            w.key(k_type_tags[2]);
            w.begin_object();
            w.key("color");
            // An absent colour is written as null, which read_effect_color reads back through
            // read_nullable.
            color.has_color() ? write_color(color.color(), w) : w.null();
            w.key("default_color");
            color.has_default_color() ? write_color(color.default_color(), w) : w.null();
            w.end_object();
            break;
        }
        case EffectVariable::kDirection: {
            const EffectDirection& direction = variable.direction();
            w.begin_object();
            w.key(k_type_tags[3]);
            w.begin_object();
            w.key("direction");
            // Directions are written as their enum numbers; read_direction casts them back
            // unchecked, so numbers with no name round-trip.
            w.integer(static_cast<std::int32_t>(direction.direction()));
            w.key("default_direction");
            w.integer(static_cast<std::int32_t>(direction.default_direction()));
            w.key("available_directions");
            w.unsigned_integer(direction.available_directions());
            w.end_object();
            break;
        }
        case EffectVariable::kDouble:
            w.begin_object();
            w.key(k_type_tags[4]);
            write_number_message(variable.double_(), w, write_double);
            break;
    }
    w.end_object();
}

// ---- reading -------------------------------------------------------------

// Stores a read value with `set`, or passes the error on.
template <class T, class Set>
Result<void> store(Result<T> value, Set&& set) {
    // On failure the reader's error passes through unchanged and set is never called, so the
    // target field keeps its earlier value.
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    set(std::move(*value));
    return {};
}

// An optional message place: null leaves it absent, anything else is read.
template <class ReadPresent>
Result<void> read_nullable(Reader& r, ReadPresent&& read_present) {
    // Only peeks, so the value is still unread. A null is consumed here; anything else is left for
    // read_present, which applies its own type checks.
    const auto token = r.peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    if (*token == Token::Null) {
        return r.read_null();
    }
    return read_present();
}

// Uuid has one member, so the callback ignores the index and reads the string straight into the
// message.
Result<void> read_uuid(Reader& r, qm::data::Uuid& uuid) {
    return read_struct(r, k_uuid_shape,
                       [&](std::size_t) { return r.read_string_into(*uuid.mutable_string()); });
}

Result<void> read_color(Reader& r, Color& color) {
    // Indexes 0 to 2 set red, green and blue, and any later index falls to alpha.
    return read_struct(r, k_color_shape, [&](std::size_t field) {
        return store(read_f32(r), [&](float value) {
            switch (field) {
                case 0:
                    color.set_red(value);
                    break;
                case 1:
                    color.set_green(value);
                    break;
                case 2:
                    color.set_blue(value);
                    break;
                default:
                    color.set_alpha(value);
                    break;
            }
        });
    });
}

template <class Message, class ReadNumber>
Result<void> read_number_message(Reader& r, const StructShape& shape, Message& message,
                                 ReadNumber&& read_number) {
    // The generic lambda takes whatever type read_number yields, so one switch sets int32, float
    // or double members.
    return read_struct(r, shape, [&](std::size_t field) {
        return store(read_number(r), [&](auto value) {
            switch (field) {
                case 0:
                    message.set_value(value);
                    break;
                case 1:
                    message.set_default_value(value);
                    break;
                case 2:
                    message.set_min(value);
                    break;
                default:
                    message.set_max(value);
                    break;
            }
        });
    });
}

Result<void> read_effect_color(Reader& r, EffectColor& color) {
    return read_struct(r, k_effect_color_shape, [&](std::size_t field) {
        // Field 0 is color and any other index is default_color. The mutable accessor runs only
        // inside read_present, so a null leaves that colour absent rather than present and empty.
        return read_nullable(r, [&] {
            return read_color(r,
                              field == 0 ? *color.mutable_color() : *color.mutable_default_color());
        });
    });
}

Result<void> read_direction(Reader& r, EffectDirection& direction) {
    return read_struct(r, k_direction_shape, [&](std::size_t field) -> Result<void> {
        // Index 2 is the unsigned available_directions. Indexes 0 and 1 are the signed direction
        // and default direction.
        if (field == 2) {
            return store(read_integer<std::uint32_t>(r),
                         [&](std::uint32_t value) { direction.set_available_directions(value); });
        }
        // Directions are kept as the numbers read, named or not.
        return store(read_integer<std::int32_t>(r), [&](std::int32_t value) {
            const auto number = static_cast<qm::data::Direction>(value);
            field == 0 ? direction.set_direction(number) : direction.set_default_direction(number);
        });
    });
}

Result<void> read_variable_value(Reader& r, EffectVariable& variable) {
    // The tag index follows k_type_tags, so case 0 is Int and the default case is Double.
    return read_newtype_variant(r, k_type_tags, [&](std::size_t tag) -> Result<void> {
        switch (tag) {
            case 0:
                return read_number_message(r, k_int_shape, *variable.mutable_int_(),
                                           read_integer<std::int32_t>);
            case 1:
                return read_number_message(r, k_float_shape, *variable.mutable_float_(), read_f32);
            case 2:
                return read_effect_color(r, *variable.mutable_color());
            case 3:
                return read_direction(r, *variable.mutable_direction());
            default:
                return read_number_message(r, k_double_shape, *variable.mutable_double_(),
                                           read_f64);
        }
    });
}

Result<void> read_variable(Reader& r, EffectVariable& variable) {
    return read_struct(r, k_variable_shape, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0:
                return r.read_string_into(*variable.mutable_name());
            case 1:
                return r.read_string_into(*variable.mutable_description());
            default:
                // A null type leaves the oneof unset, which serializes back as null.
                return read_nullable(r, [&] { return read_variable_value(r, variable); });
        }
    });
}

}  // namespace

// Writes members in k_effect_fields order. The uuid is written inline as an object with its single
// string member, mirroring read_uuid.
void serialize_effect_json(const Effect& effect, Writer& w) {
    w.begin_object();
    w.key("uuid");
    if (effect.has_uuid()) {
        w.begin_object();
        w.key("string");
        w.string(effect.uuid().string());
        w.end_object();
    } else {
        w.null();
    }
    w.key("enabled");
    w.boolean(effect.enabled());
    w.key("name");
    w.string(effect.name());
    w.key("render_id");
    w.string(effect.render_id());
    w.key("behavior_description");
    w.string(effect.behavior_description());
    w.key("category");
    w.string(effect.category());
    w.key("variables");
    w.begin_array();
    for (const EffectVariable& variable : effect.variables()) {
        w.begin_object();
        w.key("name");
        w.string(variable.name());
        w.key("description");
        w.string(variable.description());
        w.key("type");
        write_variable_value(variable, w);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

// The callbacks fill effect in place, and it is returned only when read_struct succeeds. On any
// error the partly filled message is dropped.
Result<Effect> deserialize_effect_json(Reader& r) {
    Effect effect;
    auto read = read_struct(r, k_effect_shape, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0:
                return read_nullable(r, [&] { return read_uuid(r, *effect.mutable_uuid()); });
            case 1:
                return store(r.read_bool(), [&](bool value) { effect.set_enabled(value); });
            case 2:
                return r.read_string_into(*effect.mutable_name());
            case 3:
                return r.read_string_into(*effect.mutable_render_id());
            case 4:
                return r.read_string_into(*effect.mutable_behavior_description());
            case 5:
                return r.read_string_into(*effect.mutable_category());
            default:
                // Each element appends a new variable before reading into it; a failed read leaves
                // that entry behind, and it is discarded with the whole Effect.
                return read_sequence(
                    r, [&](Reader&) { return read_variable(r, *effect.add_variables()); });
        }
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return effect;
}

}  // namespace keeper_common::json
