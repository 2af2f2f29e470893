/*
 * Renders a protobuf message as one line of debug text by walking its descriptor through
 * reflection: the type name, then `{ field: value, ... }` in declaration order. write_message and
 * write_value call each other to descend into sub-messages, and the Texts choice is passed down
 * the whole walk, so debug_text_for_log cuts every string field while debug_text keeps them whole.
 * Fields with presence show as Some(...) or None, a oneof as Some(Member(value)) under the oneof's
 * name, bytes as decimal lists, and enum numbers without a declared value as the bare number.
 */
#include "common/messages/debug_text.hpp"

#include "common/text.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace keeper_common::messages {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

// How texts are shown: whole, or cut as a log line cuts a client's text.
enum class Texts { Whole, Cut };

// Declared ahead because write_value recurses into it for message-typed fields and it in turn
// calls write_value.
void write_message(std::string& out, const Message& message, Texts texts);

// Shortest digits that read back to the same value, laid out in plain decimal
// between 1e-4 and 1e16 (with ".0" when it would otherwise look like an
// integer) and with an exponent outside, so every finite value shows as
// floating-point.
template <typename T>
void write_float(std::string& out, T value) {
    // Checked before any sign handling, so a NaN with its sign bit set also shows as plain "NaN".
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // The shortest round-trip form, "-d.ddde-XX".
    char buffer[64];
    // Scientific format with no precision gives the shortest digits that read back exactly; 1234.5
    // gives "1.2345e+03" and 1000 gives "1e+03".
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    // The mantissa digits without their point: "1.2345" becomes "12345"; a lone digit such as "1"
    // has no point to remove.
    const std::size_t e = text.find('e');
    std::string digits(text.substr(0, e));
    if (digits.size() > 1) {
        digits.erase(1, 1);  // the decimal point
    }
    int exponent = 0;
    // from_chars does not accept a leading '+', so it is stepped over: "e+03" reads as 3 and
    // "e-05" as -5.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);

    const T magnitude = std::fabs(value);
    // Zero is kept out of the small range so it takes the plain branch: "0e+00" has exponent 0 and
    // one digit, giving "0.0" (and "-0.0" for negative zero).
    if ((magnitude != 0 && magnitude < static_cast<T>(1e-4)) || magnitude >= static_cast<T>(1e16)) {
        // Exponent form with no '+' or leading zeros: 1e20 gives "1e20" and 1.5e-5 gives "1.5e-5".
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(exponent);
    } else if (exponent < 0) {
        // For 0.00123 the digits are "123" and the exponent is -3, so -(-3) - 1 = 2 zeros follow
        // "0.", giving "0.00123".
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        // The exponent plus one is the count of digits before the point: 1234.5 gives "1234.5",
        // while 1200 has digits "12" padded with two zeros and a ".0" suffix, giving "1200.0".
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, whole);
            out += '.';
            out += digits.substr(whole);
        }
    }
}

// A text in double quotes with the service's escaping rules.
void write_text(std::string& out, std::string_view text, Texts texts) {
    // In Cut mode the text is cut before it is quoted, so the closing quote always follows
    // whatever part is kept.
    out += texts == Texts::Cut ? keeper_common::debug_quoted(keeper_common::cut_for_log(text))
                               : keeper_common::debug_quoted(text);
}

void write_enum(std::string& out, const FieldDescriptor& field, int number) {
    // FindValueByNumber yields null for a number the enum does not declare, which is then shown as
    // that number.
    if (const auto* value = field.enum_type()->FindValueByNumber(number)) {
        out += value->name();
    } else {
        out += std::to_string(number);
    }
}

void write_bytes(std::string& out, std::string_view bytes) {
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each byte is cast to unsigned first so values above 127 show as 128 to 255; bytes 0x01
        // 0xff give "[1, 255]".
        out += i == 0 ? "" : ", ";
        out += std::to_string(static_cast<std::uint8_t>(bytes[i]));
    }
    out += ']';
}

// `snake_case` to `CamelCase`: the name a oneof member shows under.
std::string camel_case(std::string_view name) {
    std::string result;
    // Only ASCII lowercase letters are raised, and only at the start and after each underscore:
    // "file_path" gives "FilePath".
    bool upper = true;
    for (const char c : name) {
        if (c == '_') {
            upper = true;
            continue;
        }
        result += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return result;
}

// The value of a singular field (index < 0) or of one element of a list.
void write_value(std::string& out, const Message& message, const FieldDescriptor& field,
                 int index, Texts texts) {
    const Reflection& r = *message.GetReflection();
    const FieldDescriptor* f = &field;
    // A negative index selects the singular accessors; any other index addresses one list element.
    const bool single = index < 0;
    switch (field.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            out += std::to_string(single ? r.GetInt32(message, f)
                                         : r.GetRepeatedInt32(message, f, index));
            break;
        case FieldDescriptor::CPPTYPE_INT64:
            out += std::to_string(single ? r.GetInt64(message, f)
                                         : r.GetRepeatedInt64(message, f, index));
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            out += std::to_string(single ? r.GetUInt32(message, f)
                                         : r.GetRepeatedUInt32(message, f, index));
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            out += std::to_string(single ? r.GetUInt64(message, f)
                                         : r.GetRepeatedUInt64(message, f, index));
            break;
        case FieldDescriptor::CPPTYPE_FLOAT:
            write_float(out,
                        single ? r.GetFloat(message, f) : r.GetRepeatedFloat(message, f, index));
            break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
            write_float(out,
                        single ? r.GetDouble(message, f) : r.GetRepeatedDouble(message, f, index));
            break;
        case FieldDescriptor::CPPTYPE_BOOL:
            out += (single ? r.GetBool(message, f) : r.GetRepeatedBool(message, f, index))
                       ? "true"
                       : "false";
            break;
        case FieldDescriptor::CPPTYPE_ENUM:
            write_enum(
                out, field,
                single ? r.GetEnumValue(message, f) : r.GetRepeatedEnumValue(message, f, index));
            break;
        case FieldDescriptor::CPPTYPE_STRING: {
            // The returned reference may point into `scratch`, so it must stay alive for as long
            // as `text` is used.
            std::string scratch;
            const std::string& text =
                single ? r.GetStringReference(message, f, &scratch)
                       : r.GetRepeatedStringReference(message, f, index, &scratch);
            if (field.type() == FieldDescriptor::TYPE_BYTES) {
                write_bytes(out, text);
            } else {
                write_text(out, text, texts);
            }
            break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            write_message(
                out, single ? r.GetMessage(message, f) : r.GetRepeatedMessage(message, f, index),
                texts);
            break;
    }
}

void write_message(std::string& out, const Message& message, Texts texts) {
    const Descriptor& type = *message.GetDescriptor();
    const Reflection& r = *message.GetReflection();
    out += type.name();
    // A type without declared fields shows as its bare name, with no braces.
    if (type.field_count() == 0) {
        return;
    }
    out += " {";
    bool first = true;
    // Separates fields with ", " and puts a single space after the opening brace, giving "Name {
    // a: 1, b: 2 }".
    const auto begin_field = [&](std::string_view name) {
        out += first ? " " : ", ";
        first = false;
        out += name;
        out += ": ";
    };
    for (int i = 0; i < type.field_count(); ++i) {
        const FieldDescriptor& field = *type.field(i);
        // real_containing_oneof leaves out the synthetic oneof of a proto3 `optional` field, which
        // therefore takes the presence branch below instead.
        if (const OneofDescriptor* oneof = field.real_containing_oneof()) {
            // A oneof shows once, where its first member is declared.
            if (oneof->field(0) != &field) {
                continue;
            }
            begin_field(oneof->name());
            // Null when no member of the oneof is set.
            const FieldDescriptor* member = r.GetOneofFieldDescriptor(message, oneof);
            if (member == nullptr) {
                out += "None";
            } else {
                out += "Some(" + camel_case(member->name()) + "(";
                write_value(out, message, *member, -1, texts);
                out += "))";
            }
            continue;
        }
        begin_field(field.name());
        if (field.is_repeated()) {
            out += '[';
            const int count = r.FieldSize(message, &field);
            for (int j = 0; j < count; ++j) {
                out += j == 0 ? "" : ", ";
                write_value(out, message, field, j, texts);
            }
            out += ']';
        } else if (field.has_presence()) {
            if (r.HasField(message, &field)) {
                out += "Some(";
                write_value(out, message, field, -1, texts);
                out += ')';
            } else {
                out += "None";
            }
        } else {
            write_value(out, message, field, -1, texts);
        }
    }
    out += " }";
}

}  // namespace

// Every string field is shown in full.
std::string debug_text(const Message& message) {
    std::string out;
    write_message(out, message, Texts::Whole);
    return out;
}

// Every string field is cut as a log line cuts a client's text; bytes and other values are shown
// in full.
std::string debug_text_for_log(const Message& message) {
    std::string out;
    write_message(out, message, Texts::Cut);
    return out;
}

}  // namespace keeper_common::messages
