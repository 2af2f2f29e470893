#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/error.hpp"

namespace keeper_common::json {

/// The kind of the next JSON value.
enum class Token { Null, Boolean, Number, String, Array, Object };

/// A number as it stands in the text; `integral` when it has neither a
/// fraction nor an exponent. `text` points into the reader's input.
struct NumberToken {
    std::string_view text;
    bool integral = false;
};

/// How an error text shows a number that was found: "integer `5`" or
/// "floating point `2.5`".
std::string describe_number(const NumberToken& number);

/// A pull reader over one JSON text, driven by the record readers.
///
/// It reads one token at a time and checks the JSON grammar, UTF-8 in strings
/// and the nesting limit as it goes; every failure carries the line and column
/// where it stopped. Containers are walked with `begin_*`, `next_*` and (for a
/// fixed number of elements) `end_array`; in an object, `colon` comes between
/// a key and its value. Not thread-safe; the input must outlive the reader.
class Reader {
  public:
    /// Arrays and objects may be nested this deep; one more level fails with
    /// "recursion limit exceeded".
    static constexpr std::size_t k_max_depth = 128;

    explicit Reader(std::string_view text) : text_(text) {}

    /// Skips white space and tells the kind of the next value. Fails at the end
    /// of the input or on a character that begins no value.
    [[nodiscard]] Result<Token> peek_value();

    /// Enters an object (the next value must be one).
    [[nodiscard]] Result<void> begin_object();
    /// Reads the next member name into `key` (without its colon), or reads
    /// the closing brace and gives false.
    [[nodiscard]] Result<bool> next_key(std::string& key);
    /// Reads the colon between a member name and its value.
    [[nodiscard]] Result<void> colon();
    /// Closes an object that must end here: "expected value" for anything
    /// but the closing brace.
    [[nodiscard]] Result<void> close_object();

    /// Enters an array (the next value must be one).
    [[nodiscard]] Result<void> begin_array();
    /// Moves to the next element and gives true, or reads the closing bracket
    /// and gives false.
    [[nodiscard]] Result<bool> next_element();
    /// Closes an array after its last expected element: more elements fail
    /// with "trailing characters", a comma before the bracket with "trailing comma".
    [[nodiscard]] Result<void> end_array();

    /// Reads null.
    [[nodiscard]] Result<void> read_null();
    /// Reads true or false.
    [[nodiscard]] Result<bool> read_bool();
    /// Reads a string with its escapes resolved.
    [[nodiscard]] Result<std::string> read_string();
    /// Reads a string into `out` (replacing its content, keeping its storage).
    [[nodiscard]] Result<void> read_string_into(std::string& out);
    /// Reads a number token.
    [[nodiscard]] Result<NumberToken> read_number();
    /// Reads and drops one value of any kind (still checked for well-formedness).
    [[nodiscard]] Result<void> skip_value();
    /// Succeeds when only white space is left; else "trailing characters".
    [[nodiscard]] Result<void> finish();

    /// Reads the value at this place and gives the invalid-type error for it:
    /// "invalid type: " + what was found + ", expected " + `expected`; the
    /// value's own syntax error instead when it is malformed.
    Error invalid_type(std::string_view expected);

    /// An error placed at the last character read.
    Error error(std::string message) const;
    /// An error placed at the next character (after white space).
    Error peek_error(std::string message);

  private:
    std::optional<char> peek_byte();
    Result<void> enter();
    Result<void> scan_string(std::string* out);
    Result<void> read_escape(std::string* out);
    Result<void> expect_literal(std::string_view literal);
    Error error_at(std::size_t offset, std::string message) const;

    std::string_view text_;
    std::size_t pos_ = 0;
    // One entry per open container: true until its first member or element.
    std::vector<bool> first_;
};

}  // namespace keeper_common::json
