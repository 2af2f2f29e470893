/*
 * Turns reader tokens into typed values: integers within given bounds, floats (optionally from the
 * NaN and infinity strings of writer.hpp), structs written as an array or an object, and enum
 * variants written as a bare name or as a one-member object. Struct and variant readers call back
 * through a function pointer with an opaque context, and the callback reads the value at the
 * reader's current position, so it must consume exactly one value. Every failure is an `Error`
 * from the reader, placed where reading stopped.
 */
#include "common/json/values.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "common/json/utf8.hpp"
#include "common/json/writer.hpp"

namespace keeper_common::json {
namespace {

// Whether a number that std::from_chars found out of range lies above the
// largest value (true) or below the smallest one (false): the decimal order
// of its first significant digit, with the exponent added.
bool is_overflow(std::string_view text) {
    // The sign does not change the order of magnitude; the caller puts it back on the result.
    if (!text.empty() && text.front() == '-') {
        text.remove_prefix(1);
    }
    const std::size_t e_at = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e_at);
    const std::size_t dot = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);

    // `order` is the power of ten of the first significant digit: "123.4" gives 2 and "0.005"
    // gives -3.
    std::int64_t order = 0;
    if (const std::size_t first = whole.find_first_not_of('0'); first != std::string_view::npos) {
        order = static_cast<std::int64_t>(whole.size() - first) - 1;
    } else {
        const std::size_t first_fraction = fraction.find_first_not_of('0');
        order = -static_cast<std::int64_t>(first_fraction) - 1;
    }
    if (e_at != std::string_view::npos) {
        std::string_view exponent = text.substr(e_at + 1);
        const bool negative = !exponent.empty() && exponent.front() == '-';
        if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) {
            exponent.remove_prefix(1);
        }
        std::int64_t value = 0;
        for (const char c : exponent) {
            // Clamping keeps a very long exponent from overflowing; an order of a million already
            // settles the answer. "1e400" gives order 400 (overflow), and "1e-400" gives -400
            // (underflow).
            value = std::min<std::int64_t>(value * 10 + (c - '0'), 1'000'000);
        }
        order += negative ? -value : value;
    }
    // An order of at least zero means a magnitude of at least one, which cannot lie below the
    // smallest value, so the out-of-range case must be overflow.
    return order >= 0;
}

// Which values a floating-point member takes besides JSON numbers.
enum class NonFinite {
    AsText,  // the strings of writer.hpp that hold NaN and the infinities
    None,    // nothing else: such values are stored as null, absent
};

template <class Float>
Result<Float> read_float(Reader& reader, std::string_view expected, NonFinite non_finite) {
    const auto token = reader.peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    // Strings count as floats only in the AsText mode; with NonFinite::None a string falls through
    // to the invalid-type error below.
    if (*token == Token::String && non_finite == NonFinite::AsText) {
        auto text = reader.read_string();
        if (!text) {
            return std::unexpected(text.error());
        }
        if (*text == k_nan_text) {
            return std::numeric_limits<Float>::quiet_NaN();
        }
        if (*text == k_infinity_text) {
            return std::numeric_limits<Float>::infinity();
        }
        if (*text == k_negative_infinity_text) {
            return -std::numeric_limits<Float>::infinity();
        }
        // Any other string is rejected as a type error that quotes the string read.
        return std::unexpected(reader.error("invalid type: string " + debug_quoted(*text) +
                                            ", expected " + std::string(expected)));
    }
    if (*token != Token::Number) {
        return std::unexpected(reader.invalid_type(expected));
    }
    const auto number = reader.read_number();
    if (!number) {
        return std::unexpected(number.error());
    }
    const char* first = number->text.data();
    const char* last = first + number->text.size();
    Float value = 0;
    const auto result = std::from_chars(first, last, value);
    // from_chars reports both overflow and underflow this way; for a double, "-1e999" becomes
    // minus infinity and "1e-999" becomes zero.
    if (result.ec == std::errc::result_out_of_range) {
        // Rounded to the member's precision, a number beyond the largest finite
        // value is an infinity and one below the smallest is a zero.
        const Float magnitude =
            is_overflow(number->text) ? std::numeric_limits<Float>::infinity() : Float{0};
        return number->text.front() == '-' ? -magnitude : magnitude;
    }
    // The token has to be consumed whole.
    if (result.ec != std::errc{} || result.ptr != last) {
        return std::unexpected(reader.error("invalid number"));
    }
    return value;
}

// One name gives "`a`", two give "`a` or `b`", and three or more give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    const auto quoted = [](std::string& text, std::string_view name) {
        text.push_back('`');
        text.append(name);
        text.push_back('`');
    };
    std::string text;
    if (names.size() == 1) {
        quoted(text, names[0]);
    } else if (names.size() == 2) {
        quoted(text, names[0]);
        text.append(" or ");
        quoted(text, names[1]);
    } else {
        text.append("one of ");
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) {
                text.append(", ");
            }
            quoted(text, names[i]);
        }
    }
    return text;
}

Result<std::size_t> find_variant(Reader& reader, std::span<const std::string_view> names,
                                 std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return i;
        }
    }
    return std::unexpected(
        reader.error("unknown variant `" + std::string(name) + "`, expected " + one_of(names)));
}

// Reads "{" and the member name of a tagged object up to its colon.
Result<std::size_t> open_variant_object(Reader& reader, std::span<const std::string_view> names) {
    if (auto begin = reader.begin_object(); !begin) {
        return std::unexpected(begin.error());
    }
    std::string name;
    const auto more = reader.next_key(name);
    if (!more) {
        return std::unexpected(more.error());
    }
    // An empty object `{}` names no variant.
    if (!*more) {
        return std::unexpected(reader.error("expected value"));
    }
    const auto variant = find_variant(reader, names, name);
    if (!variant) {
        return variant;
    }
    // The colon is read only once the name is known, so an unknown name is reported before
    // anything after it is checked.
    if (auto colon = reader.colon(); !colon) {
        return std::unexpected(colon.error());
    }
    return variant;
}

}  // namespace

Result<IntegerValue> read_integer_in(Reader& reader, std::int64_t min, std::uint64_t max,
                                     std::string_view expected) {
    const auto token = reader.peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    if (*token != Token::Number) {
        return std::unexpected(reader.invalid_type(expected));
    }
    const auto number = reader.read_number();
    if (!number) {
        return std::unexpected(number.error());
    }
    // A number with a fraction or exponent, such as 2.5 or 1e3, is a type error, not a value
    // error, even when its value is whole.
    if (!number->integral) {
        return std::unexpected(reader.error("invalid type: " + describe_number(*number) +
                                            ", expected " + std::string(expected)));
    }
    IntegerValue value;
    std::string_view digits = number->text;
    if (digits.front() == '-') {
        value.negative = true;
        digits.remove_prefix(1);
    }
    const auto invalid_value = [&] {
        return std::unexpected(reader.error("invalid value: integer `" + std::string(number->text) +
                                            "`, expected " + std::string(expected)));
    };
    // A magnitude above the largest 64-bit unsigned value fails here as result_out_of_range and is
    // reported as an invalid value.
    const auto result =
        std::from_chars(digits.data(), digits.data() + digits.size(), value.magnitude);
    if (result.ec != std::errc{}) {
        return invalid_value();
    }
    // "-0" counts as zero without a sign, so it passes when `min` is 0.
    if (value.magnitude == 0) {
        value.negative = false;
    }
    // The magnitude of a negative `min` is taken in unsigned arithmetic, so the lowest 64-bit
    // value gives 2^63 without signed overflow; -128 gives 128, and a `min` of at least zero gives
    // 0, which rejects any nonzero negative.
    const std::uint64_t lowest = min < 0 ? ~static_cast<std::uint64_t>(min) + 1 : 0;
    if (value.negative ? value.magnitude > lowest : value.magnitude > max) {
        return invalid_value();
    }
    return value;
}

Result<float> read_f32(Reader& reader) {
    return read_float<float>(reader, "f32", NonFinite::AsText);
}

Result<double> read_f64(Reader& reader) {
    return read_float<double>(reader, "f64", NonFinite::AsText);
}

Result<float> read_f32_number(Reader& reader) {
    return read_float<float>(reader, "f32", NonFinite::None);
}

Result<void> read_struct_with(Reader& reader, const StructShape& shape, FieldReader read_field,
                              void* context) {
    // A struct is either an array of its fields in declaration order or an object keyed by field
    // names.
    const auto token = reader.peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    const std::size_t count = shape.fields.size();
    if (*token == Token::Array) {
        if (auto begin = reader.begin_array(); !begin) {
            return begin;
        }
        for (std::size_t field = 0; field < count; ++field) {
            const auto more = reader.next_element();
            if (!more) {
                return std::unexpected(more.error());
            }
            if (!*more) {
                // Too few elements name the count read so far: one element for a struct of three
                // gives "invalid length 1, expected struct X with 3 elements".
                return std::unexpected(reader.error("invalid length " + std::to_string(field) +
                                                    ", expected struct " + std::string(shape.name) +
                                                    " with " + std::to_string(count) +
                                                    (count == 1 ? " element" : " elements")));
            }
            if (auto value = read_field(context, field); !value) {
                return value;
            }
        }
        // end_array rejects any element beyond the struct's fields.
        return reader.end_array();
    }
    if (*token != Token::Object) {
        return std::unexpected(reader.invalid_type("struct " + std::string(shape.name)));
    }
    if (auto begin = reader.begin_object(); !begin) {
        return begin;
    }
    // One bit per field index, so the bit tests hold only for indexes below 64.
    std::uint64_t seen = 0;
    std::string key;
    while (true) {
        const auto more = reader.next_key(key);
        if (!more) {
            return std::unexpected(more.error());
        }
        if (!*more) {
            break;
        }
        std::size_t field = 0;
        // A linear search by name; a key that matches no field leaves `field` equal to `count`.
        while (field < count && shape.fields[field] != key) {
            ++field;
        }
        // The duplicate is reported before the colon, so the error points at the repeated key;
        // unknown keys are never checked for duplicates.
        if (field < count && (seen & (std::uint64_t{1} << field)) != 0) {
            return std::unexpected(reader.error("duplicate field `" + key + "`"));
        }
        if (auto colon = reader.colon(); !colon) {
            return colon;
        }
        if (field == count) {
            // Unknown members are dropped, but their values are still checked for well-formedness.
            if (auto skip = reader.skip_value(); !skip) {
                return skip;
            }
            continue;
        }
        seen |= std::uint64_t{1} << field;
        if (auto value = read_field(context, field); !value) {
            return value;
        }
    }
    // After the closing brace, any field that was neither seen nor marked in `optional_mask`
    // fails, the lowest index first.
    for (std::size_t field = 0; field < count; ++field) {
        const std::uint64_t bit = std::uint64_t{1} << field;
        if ((seen & bit) == 0 && (shape.optional_mask & bit) == 0) {
            return std::unexpected(
                reader.error("missing field `" + std::string(shape.fields[field]) + "`"));
        }
    }
    return {};
}

namespace {

// Reads a variant: a bare name (a unit variant) or an object with one member
// named by the variant. `read_value` reads a newtype variant's value; without
// it the variants are units and the member's value must be null.
Result<std::size_t> read_variant(Reader& reader, std::span<const std::string_view> names,
                                 VariantReader read_value, void* context) {
    const auto token = reader.peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    // A bare string is a unit variant; an unknown name fails first, and a known name fails when a
    // newtype value is expected.
    if (*token == Token::String) {
        const auto name = reader.read_string();
        if (!name) {
            return std::unexpected(name.error());
        }
        const auto variant = find_variant(reader, names, *name);
        if (variant && read_value != nullptr) {
            return std::unexpected(
                reader.error("invalid type: unit variant, expected newtype variant"));
        }
        return variant;
    }
    if (*token != Token::Object) {
        // Any other kind of value fails at its first character.
        return std::unexpected(reader.peek_error("expected value"));
    }
    const auto variant = open_variant_object(reader, names);
    if (!variant) {
        return variant;
    }
    // In object form a unit variant must hold null, as in {"A":null}.
    auto value = read_value != nullptr ? read_value(context, *variant) : reader.read_null();
    if (!value) {
        return std::unexpected(value.error());
    }
    // The object may hold only one member, so anything but the closing brace fails.
    if (auto close = reader.close_object(); !close) {
        return std::unexpected(close.error());
    }
    return variant;
}

}  // namespace

Result<std::size_t> read_unit_variant(Reader& reader, std::span<const std::string_view> names) {
    return read_variant(reader, names, nullptr, nullptr);
}

Result<void> read_newtype_variant_with(Reader& reader, std::span<const std::string_view> names,
                                       VariantReader read_value, void* context) {
    // The variant index is dropped here; `read_value` has already received it.
    const auto variant = read_variant(reader, names, read_value, context);
    if (!variant) {
        return std::unexpected(variant.error());
    }
    return {};
}

}  // namespace keeper_common::json
