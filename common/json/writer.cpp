/*
 * Turns values into compact JSON text appended to a caller's string. A Writer keeps a stack with
 * one flag per open object or array, plus an after-key flag, and before_value reads both to place
 * each comma. Floating-point numbers go through append_shortest, which reshapes the shortest
 * scientific digits from std::to_chars into positional or exponent form. NaN and the infinities
 * become the stored strings instead, and append_string escapes text while copying unescaped runs
 * whole.
 */
#include "common/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace keeper_common::json {
namespace {

// Lays out the shortest round-trip digits of `value`. `upper` and `lower`
// bound the decimal exponent kk (the value lies in [10^(kk-1), 10^kk)) for
// which the positional form is used.
template <class Float>
void append_shortest(std::string& out, Float value, int upper, int lower) {
    // NaN is tested before the sign, so its sign bit never shows; here the texts are written bare,
    // without quotes.
    if (std::isnan(value)) {
        out += k_nan_text;
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? k_infinity_text : k_negative_infinity_text;
        return;
    }
    // signbit rather than a comparison, so negative zero keeps its sign and gives "-0.0".
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return;
    }
    // The scientific form of std::to_chars without a precision is the
    // shortest digit string that reads back to `value`, the nearest one among
    // those of that length: "d.ddde+XX".
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e_at = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e_at)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    // std::from_chars takes no leading '+', so the '+' that to_chars puts in a positive exponent
    // is dropped first; a leading zero as in "03" parses fine.
    std::string_view exponent_text = text.substr(e_at + 1);
    if (!exponent_text.empty() && exponent_text.front() == '+') {
        exponent_text.remove_prefix(1);
    }
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    // kk counts the digits before the point: 1234.5 is written "1.2345e+03", giving digits
    // "12345", n = 5 and kk = 4, so the next branch splits it into "1234.5".
    const int n = static_cast<int>(digits.size());
    const int kk = exponent + 1;
    // All digits lie left of the point: 1.5e3 gives digits "15" and kk = 4, so two zeros are
    // padded and ".0" keeps it a float, "1500.0".
    if (kk >= n && kk <= upper) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else if (kk >= 1 && kk <= upper) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk >= lower && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
}

// Writes NaN and the infinities as quoted strings through Writer::string, which already places the
// separator; returning true makes the caller skip its own before_value, which would otherwise add
// a second comma.
template <class Float>
bool write_non_finite(Writer& writer, Float value) {
    if (std::isnan(value)) {
        writer.string(k_nan_text);
    } else if (std::isinf(value)) {
        writer.string(value > 0 ? k_infinity_text : k_negative_infinity_text);
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string format_f32(float value) {
    std::string out;
    append_shortest(out, value, 13, -5);
    return out;
}

std::string format_f64(double value) {
    std::string out;
    append_shortest(out, value, 16, -4);
    return out;
}

// Right after a key the comma was placed before the key, so nothing is added; at top level (empty
// stack) there is none. For [1,2] the first value finds false and sets it, the second finds true
// and writes ','.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_member_.empty()) {
        if (has_member_.back()) {
            out_.push_back(',');
        }
        has_member_.back() = true;
    }
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    has_member_.push_back(false);
}

void Writer::end_object() {
    has_member_.pop_back();
    out_.push_back('}');
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    has_member_.push_back(false);
}

void Writer::end_array() {
    has_member_.pop_back();
    out_.push_back(']');
}

void Writer::key(std::string_view name) {
    before_value();
    append_string(name);
    out_.push_back(':');
    after_key_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::integer(std::int64_t value) {
    before_value();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void Writer::unsigned_integer(std::uint64_t value) {
    before_value();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void Writer::f32(float value) {
    if (write_non_finite(*this, value)) {
        return;
    }
    before_value();
    append_shortest(out_, value, 13, -5);
}

void Writer::f64(double value) {
    if (write_non_finite(*this, value)) {
        return;
    }
    before_value();
    append_shortest(out_, value, 16, -4);
}

void Writer::string(std::string_view text) {
    before_value();
    append_string(text);
}

// Each run of bytes needing no escape is copied in one append when an escape is met; bytes from
// 0x80 up and 0x7F pass unchanged because the test uses unsigned char.
void Writer::append_string(std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out_.push_back('"');
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out_.append(text, plain_from, i - plain_from);
        plain_from = i + 1;
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\t':
                out_ += "\\t";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\r':
                out_ += "\\r";
                break;
            default:
                out_ += "\\u00";
                out_.push_back(k_hex[c >> 4]);
                out_.push_back(k_hex[c & 0x0F]);
        }
    }
    out_.append(text, plain_from);
    out_.push_back('"');
}

}  // namespace keeper_common::json
