/*
 * A pull reader over JSON text held as a string view: callers peek at the next token, then ask for
 * the value they expect, and each failure becomes an Error placed by line and column. The position
 * lives in pos_, which every peek first advances past whitespace. first_ holds one flag per open
 * array or object, true until its first element or key is taken, so that separators can be
 * checked. enter pushes a flag, and the closing calls pop it, so callers must pair them.
 */
#include "common/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "common/json/utf8.hpp"
#include "common/json/writer.hpp"

namespace keeper_common::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex byte, which read_escape reports as an invalid escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes a code point as UTF-8 in one to four bytes. For example, U+00E9 gives lead 0xC0 | (0xE9
// >> 6) = 0xC3 and tail 0x80 | (0xE9 & 0x3F) = 0xA9.
void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// An integral token that fits int64 (when negative) or uint64 is shown as an integer. Anything
// else, including an integer too large for uint64 such as 18446744073709551616, is parsed as a
// double and shown through format_f64. When from_chars fails, the raw text is shown instead.
std::string describe_number(const NumberToken& number) {
    if (number.integral) {
        const char* first = number.text.data();
        const char* last = first + number.text.size();
        if (number.text.front() == '-') {
            std::int64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc{}) {
                return "integer `" + std::to_string(value) + "`";
            }
        } else {
            std::uint64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc{}) {
                return "integer `" + std::to_string(value) + "`";
            }
        }
    }
    double value = 0;
    const auto result =
        std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
    if (result.ec != std::errc{}) {
        return "floating point `" + std::string(number.text) + "`";
    }
    return "floating point `" + format_f64(value) + "`";
}

Error Reader::error_at(std::size_t offset, std::string message) const {
    if (text_.empty()) {
        return Error{std::move(message), 1, 0};
    }
    offset = std::min(offset, text_.size() - 1);
    const std::string_view before = text_.substr(0, offset);
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    return Error{std::move(message), line, offset - line_start + 1};
}

// Points at the byte just consumed, for failures found after moving past it.
Error Reader::error(std::string message) const {
    return error_at(pos_ == 0 ? 0 : pos_ - 1, std::move(message));
}

// Skips whitespace first, so the place is the next significant byte rather than the space before
// it.
Error Reader::peek_error(std::string message) {
    peek_byte();
    return error_at(pos_, std::move(message));
}

// Advancing pos_ past whitespace is a side effect, so even a peek moves the reader. Returns
// nullopt at the end of the text.
std::optional<char> Reader::peek_byte() {
    while (pos_ < text_.size() && is_space(text_[pos_])) {
        ++pos_;
    }
    if (pos_ == text_.size()) {
        return std::nullopt;
    }
    return text_[pos_];
}

// Classifies the value by its first byte only, so `nul` or `-x` passes here and fails later when
// the literal or number is read.
Result<Token> Reader::peek_value() {
    const auto c = peek_byte();
    if (!c) {
        return std::unexpected(peek_error("EOF while parsing a value"));
    }
    switch (*c) {
        case 'n':
            return Token::Null;
        case 't':
        case 'f':
            return Token::Boolean;
        case '"':
            return Token::String;
        case '[':
            return Token::Array;
        case '{':
            return Token::Object;
        default:
            if (*c == '-' || is_digit(*c)) {
                return Token::Number;
            }
            return std::unexpected(peek_error("expected value"));
    }
}

Result<void> Reader::enter() {
    // The depth is checked before the bracket is consumed, so the error points at that bracket. It
    // also bounds the recursion of skip_value.
    if (first_.size() >= k_max_depth) {
        return std::unexpected(peek_error("recursion limit exceeded"));
    }
    ++pos_;  // the opening bracket, already peeked by the caller
    first_.push_back(true);
    return {};
}

Result<void> Reader::begin_object() {
    const auto token = peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    if (*token != Token::Object) {
        return std::unexpected(invalid_type("map"));
    }
    return enter();
}

// Returns false after consuming `}` and popping the flag. Otherwise it returns true with the next
// key read into key, and the caller must then call colon and read or skip the value. A comma is
// needed before every key but the first, and a comma right before `}` fails.
Result<bool> Reader::next_key(std::string& key) {
    auto c = peek_byte();
    if (!c) {
        return std::unexpected(peek_error("EOF while parsing an object"));
    }
    if (*c == '}') {
        ++pos_;
        first_.pop_back();
        return false;
    }
    if (first_.back()) {
        first_.back() = false;
    } else if (*c == ',') {
        ++pos_;
        c = peek_byte();
        if (!c) {
            return std::unexpected(peek_error("EOF while parsing a value"));
        }
        if (*c == '}') {
            return std::unexpected(peek_error("trailing comma"));
        }
    } else {
        return std::unexpected(peek_error("expected `,` or `}`"));
    }
    if (*c != '"') {
        return std::unexpected(peek_error("key must be a string"));
    }
    if (auto read = read_string_into(key); !read) {
        return std::unexpected(read.error());
    }
    return true;
}

Result<void> Reader::colon() {
    const auto c = peek_byte();
    if (!c) {
        return std::unexpected(peek_error("EOF while parsing an object"));
    }
    if (*c != ':') {
        return std::unexpected(peek_error("expected `:`"));
    }
    ++pos_;
    return {};
}

// For callers that stop taking keys themselves: the next byte must be `}`, which closes the object
// and pops its flag.
Result<void> Reader::close_object() {
    const auto c = peek_byte();
    if (!c) {
        return std::unexpected(peek_error("EOF while parsing an object"));
    }
    if (*c != '}') {
        return std::unexpected(peek_error("expected value"));
    }
    ++pos_;
    first_.pop_back();
    return {};
}

Result<void> Reader::begin_array() {
    const auto token = peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    if (*token != Token::Array) {
        return std::unexpected(invalid_type("a sequence"));
    }
    return enter();
}

// Works like next_key for arrays: false after consuming `]`, true when another element follows,
// with pos_ on that element.
Result<bool> Reader::next_element() {
    auto c = peek_byte();
    if (!c) {
        return std::unexpected(peek_error("EOF while parsing a list"));
    }
    if (*c == ']') {
        ++pos_;
        first_.pop_back();
        return false;
    }
    if (first_.back()) {
        first_.back() = false;
        return true;
    }
    if (*c != ',') {
        return std::unexpected(peek_error("expected `,` or `]`"));
    }
    ++pos_;
    c = peek_byte();
    if (!c) {
        return std::unexpected(peek_error("EOF while parsing a value"));
    }
    if (*c == ']') {
        return std::unexpected(peek_error("trailing comma"));
    }
    return true;
}

// Closes an array the caller expects to be finished. A comma directly before `]` is reported as a
// trailing comma, and any other byte as trailing characters.
Result<void> Reader::end_array() {
    const auto c = peek_byte();
    if (!c) {
        return std::unexpected(peek_error("EOF while parsing a list"));
    }
    if (*c == ']') {
        ++pos_;
        first_.pop_back();
        return {};
    }
    if (*c == ',') {
        ++pos_;
        const auto next = peek_byte();
        if (next && *next == ']') {
            return std::unexpected(peek_error("trailing comma"));
        }
    }
    return std::unexpected(peek_error("trailing characters"));
}

// Matches byte by byte. A mismatch points at the wrong byte, and an early end, such as `nul` at
// the end of the text, points at the last byte read.
Result<void> Reader::expect_literal(std::string_view literal) {
    for (const char expected : literal) {
        if (pos_ == text_.size()) {
            return std::unexpected(error("EOF while parsing a value"));
        }
        if (text_[pos_] != expected) {
            return std::unexpected(error_at(pos_, "expected ident"));
        }
        ++pos_;
    }
    return {};
}

Result<void> Reader::read_null() {
    const auto token = peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    if (*token != Token::Null) {
        return std::unexpected(invalid_type("unit"));
    }
    return expect_literal("null");
}

Result<bool> Reader::read_bool() {
    const auto token = peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    if (*token != Token::Boolean) {
        return std::unexpected(invalid_type("a boolean"));
    }
    // peek_value left pos_ on the first byte, so `t` or `f` picks the literal to match.
    const bool value = text_[pos_] == 't';
    if (auto read = expect_literal(value ? "true" : "false"); !read) {
        return std::unexpected(read.error());
    }
    return value;
}

Result<std::string> Reader::read_string() {
    std::string out;
    if (auto read = read_string_into(out); !read) {
        return std::unexpected(read.error());
    }
    return out;
}

Result<void> Reader::read_string_into(std::string& out) {
    const auto token = peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    if (*token != Token::String) {
        return std::unexpected(invalid_type("a string"));
    }
    // out is cleared first, so after a failure it holds only what was scanned before the error.
    out.clear();
    return scan_string(&out);
}

// Expects pos_ on the opening quote. Plain ASCII is copied in runs, and quotes, backslashes,
// control bytes and non-ASCII bytes are handled one at a time. With out null it only validates and
// skips, as skip_value uses it.
Result<void> Reader::scan_string(std::string* out) {
    ++pos_;  // the opening quotation mark
    while (true) {
        const std::size_t run_start = pos_;
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
                break;
            }
            ++pos_;
        }
        if (out != nullptr) {
            out->append(text_, run_start, pos_ - run_start);
        }
        if (pos_ == text_.size()) {
            return std::unexpected(error("EOF while parsing a string"));
        }
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c == '\\') {
            ++pos_;
            if (auto escape = read_escape(out); !escape) {
                return escape;
            }
        } else if (c < 0x20) {
            ++pos_;
            return std::unexpected(
                error("control character (\\u0000-\\u001F) found while parsing a string"));
        } else {
            // A non-ASCII byte starts a multi-byte sequence; only whole sequences that utf8_step
            // marks valid are copied, and for an invalid one pos_ moves past it so the error
            // points at its last byte.
            const Utf8Step step = utf8_step(text_, pos_);
            if (!step.valid) {
                pos_ += step.length;
                return std::unexpected(error("invalid unicode code point"));
            }
            if (out != nullptr) {
                out->append(text_, pos_, step.length);
            }
            pos_ += step.length;
        }
    }
}

// Called with pos_ just past the backslash. A simple escape appends one byte, and `u` reads four
// hex digits.
Result<void> Reader::read_escape(std::string* out) {
    if (pos_ == text_.size()) {
        return std::unexpected(error("EOF while parsing a string"));
    }
    const char c = text_[pos_++];
    char plain = 0;
    switch (c) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u':
            break;
        default:
            return std::unexpected(error("invalid escape"));
    }
    if (c != 'u') {
        if (out != nullptr) {
            out->push_back(plain);
        }
        return {};
    }
    const auto hex4 = [this]() -> Result<std::uint32_t> {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ == text_.size()) {
                return std::unexpected(error("EOF while parsing a string"));
            }
            const int digit = hex_value(text_[pos_++]);
            if (digit < 0) {
                return std::unexpected(error("invalid escape"));
            }
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return value;
    };
    const auto first = hex4();
    if (!first) {
        return std::unexpected(first.error());
    }
    std::uint32_t cp = *first;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return std::unexpected(error("unexpected end of hex escape"));
        }
        pos_ += 2;
        const auto second = hex4();
        if (!second) {
            return std::unexpected(second.error());
        }
        if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    if (out != nullptr) {
        append_code_point(*out, cp);
    }
    return {};
}

// Consumes a number by the JSON grammar and returns its text unparsed, flagged integral when it
// has no fraction or exponent. A leading zero followed by a digit, as in `01`, fails at the second
// digit.
Result<NumberToken> Reader::read_number() {
    const auto token = peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    if (*token != Token::Number) {
        return std::unexpected(invalid_type("a number"));
    }
    const std::size_t start = pos_;
    bool integral = true;
    // Requires at least one digit, so `1.` and `1e` fail as an invalid number, or as EOF at the
    // end of the text.
    const auto digits = [this]() -> Result<void> {
        if (pos_ == text_.size()) {
            return std::unexpected(error("EOF while parsing a value"));
        }
        if (!is_digit(text_[pos_])) {
            return std::unexpected(error_at(pos_, "invalid number"));
        }
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            ++pos_;
        }
        return {};
    };
    if (text_[pos_] == '-') {
        ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '0') {
        ++pos_;
        if (pos_ < text_.size() && is_digit(text_[pos_])) {
            return std::unexpected(error_at(pos_, "invalid number"));
        }
    } else if (auto read = digits(); !read) {
        return std::unexpected(read.error());
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (auto read = digits(); !read) {
            return std::unexpected(read.error());
        }
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
            ++pos_;
        }
        if (auto read = digits(); !read) {
            return std::unexpected(read.error());
        }
    }
    return NumberToken{text_.substr(start, pos_ - start), integral};
}

// Consumes one whole value of any kind without storing it, recursing into arrays and objects.
// Strings are still checked through scan_string.
Result<void> Reader::skip_value() {
    const auto token = peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    switch (*token) {
        case Token::Null:
            return expect_literal("null");
        case Token::Boolean:
            return expect_literal(text_[pos_] == 't' ? "true" : "false");
        case Token::String:
            return scan_string(nullptr);
        case Token::Number: {
            const auto number = read_number();
            if (!number) {
                return std::unexpected(number.error());
            }
            return {};
        }
        case Token::Array: {
            if (auto begin = enter(); !begin) {
                return begin;
            }
            while (true) {
                const auto more = next_element();
                if (!more) {
                    return std::unexpected(more.error());
                }
                if (!*more) {
                    return {};
                }
                if (auto skip = skip_value(); !skip) {
                    return skip;
                }
            }
        }
        case Token::Object: {
            if (auto begin = enter(); !begin) {
                return begin;
            }
            std::string key;
            while (true) {
                const auto more = next_key(key);
                if (!more) {
                    return std::unexpected(more.error());
                }
                if (!*more) {
                    return {};
                }
                if (auto sep = colon(); !sep) {
                    return sep;
                }
                if (auto skip = skip_value(); !skip) {
                    return skip;
                }
            }
        }
    }
    return {};
}

// Call after the top-level value: only whitespace may remain.
Result<void> Reader::finish() {
    if (peek_byte()) {
        return std::unexpected(peek_error("trailing characters"));
    }
    return {};
}

// Builds the mismatch message by consuming the value found. Scalars are read whole so their value
// can be shown, for example "invalid type: integer `5`, expected a string". For an array or object
// only the bracket is consumed. If the value found is itself malformed, that error is returned
// instead.
Error Reader::invalid_type(std::string_view expected) {
    const auto token = peek_value();
    if (!token) {
        return token.error();
    }
    std::string found;
    switch (*token) {
        case Token::Null:
            if (auto read = expect_literal("null"); !read) {
                return read.error();
            }
            found = "null";
            break;
        case Token::Boolean: {
            const bool value = text_[pos_] == 't';
            if (auto read = expect_literal(value ? "true" : "false"); !read) {
                return read.error();
            }
            found = value ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Token::Number: {
            const auto number = read_number();
            if (!number) {
                return number.error();
            }
            found = describe_number(*number);
            break;
        }
        case Token::String: {
            std::string text;
            if (auto read = scan_string(&text); !read) {
                return read.error();
            }
            found = "string " + debug_quoted(text);
            break;
        }
        case Token::Array:
            ++pos_;
            found = "sequence";
            break;
        case Token::Object:
            ++pos_;
            found = "map";
            break;
    }
    return error("invalid type: " + found + ", expected " + std::string(expected));
}

}  // namespace keeper_common::json
