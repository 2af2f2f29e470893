#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keeper_common::json {

/// The text of a finite single-precision value: the shortest digits that read
/// back to the same float, laid out in positional form while the decimal
/// exponent lies in [-5, 13] and in exponent form outside ("1.0", "0.1",
/// "1e13", "1e-7", "3.4028235e38"); zero is "0.0" and negative zero "-0.0".
/// NaN and the infinities give the texts of their stored form below.
std::string format_f32(float value);

/// The same for a finite double-precision value, positional within [-4, 16]
/// ("1000000000000000.0", "1e16", "0.00001", "1e-6", "5e-324").
std::string format_f64(double value);

/// Stored form of values that JSON numbers cannot hold. A required
/// floating-point member holding NaN or an infinity is written as one of
/// these strings, and the readers of required floating-point members take
/// them back, so that such a record can always be read again. NaN reads back as a quiet
/// NaN (its sign and payload are not kept). Optional members are written as
/// null instead, which reads back absent.
inline constexpr std::string_view k_nan_text = "NaN";
inline constexpr std::string_view k_infinity_text = "Infinity";
inline constexpr std::string_view k_negative_infinity_text = "-Infinity";

/// A compact JSON writer appending to a string: no white space anywhere,
/// members and elements separated by ",", strings escaped minimally (only
/// the quotation mark, the backslash and U+0000 to U+001F).
///
/// The caller keeps the structure balanced: every `begin_*` has its `end_*`,
/// and inside an object every value is preceded by `key`. Writing into
/// memory cannot fail. Not thread-safe; one writer per value written.
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    /// Writes a member name and ":"; the next call writes its value.
    void key(std::string_view name);

    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    /// A finite value by `format_f32`; NaN and infinities as the strings above.
    void f32(float value);
    /// A finite value by `format_f64`; NaN and infinities as the strings above.
    void f64(double value);
    /// A string; `text` must be UTF-8 (it is copied unchanged but for escapes).
    void string(std::string_view text);

  private:
    void before_value();
    void append_string(std::string_view text);

    std::string& out_;
    // One entry per open object or array: whether it already holds a member.
    std::vector<bool> has_member_;
    bool after_key_ = false;
};

}  // namespace keeper_common::json
