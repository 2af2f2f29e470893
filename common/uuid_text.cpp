/*
 * Parses the four text forms of a UUID: 32 bare digits, the 36-character hyphenated form, that
 * form in braces, and that form after a `urn:uuid:` prefix. `parse_uuid` picks the form by length
 * alone and decodes the digits two per byte. When decoding fails, `explain` scans the text again
 * to name its first problem as a `UuidParseError`, which `display` renders for people and `debug`
 * for log fields. Digits may be in either case.
 */
#include "common/uuid_text.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace keeper_common {
namespace {

constexpr std::string_view k_urn_prefix = "urn:uuid:";

// Where the hyphens of the 36-character form are, where its groups start and
// how long each group is.
constexpr std::array<std::size_t, 4> k_hyphens = {8, 13, 18, 23};
// Group 4 starts right after the last hyphen at 23 and runs 12 digits to the end at 36.
constexpr std::array<std::size_t, 5> k_group_starts = {0, 9, 14, 19, 24};
constexpr std::array<std::size_t, 5> k_group_lengths = {8, 4, 4, 4, 12};

std::optional<std::uint8_t> hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// 32 hexadecimal digits, two per byte.
std::optional<Uuid> parse_digits(std::string_view digits) {
    // Needs at least 32 characters; both callers pass exactly 32.
    Uuid::Octets bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto high = hex_value(digits[2 * i]);
        const auto low = hex_value(digits[2 * i + 1]);
        if (!high || !low) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>((*high << 4) | *low);
    }
    return Uuid{bytes};
}

// The 36-character form: hyphens in their places, digits everywhere else.
std::optional<Uuid> parse_hyphenated(std::string_view text) {
    // `text` must be 36 characters long, so the four hyphen places leave 32 digits; a character
    // that is not hexadecimal is only caught by `parse_digits`.
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place) {
            if (text[i] != '-') return std::nullopt;
        } else {
            digits.push_back(text[i]);
        }
    }
    return parse_digits(digits);
}

UuidParseError make_error(UuidParseError::Kind kind, std::size_t found) {
    UuidParseError error;
    error.kind = kind;
    error.found = found;
    return error;
}

// The number of bytes of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Names the first problem of a text that none of the four forms accepted.
UuidParseError explain(std::string_view text) {
    std::string_view rest = text;
    std::size_t prefix = 0;
    bool simple = true;
    // Braced or URN texts of any length are unwrapped here; `prefix` keeps positions one-based
    // within `text`, e.g. in `{01g…}` the `g` at index 2 of `rest` is reported at position 4.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        rest = text.substr(1, text.size() - 2);
        prefix = 1;
        simple = false;
    } else if (text.size() > 8 && text.starts_with(k_urn_prefix)) {
        rest = text.substr(k_urn_prefix.size());
        prefix = k_urn_prefix.size();
        simple = false;
    }

    // Every hyphen is counted, but only the first four places are kept; later ones only raise the
    // count.
    std::size_t hyphen_count = 0;
    std::array<std::size_t, 4> hyphens{};
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '-') {
            if (hyphen_count < hyphens.size()) hyphens[hyphen_count] = i;
            ++hyphen_count;
        } else if (!hex_value(c)) {
            // Only the lead byte is classed, so the length is clamped to the bytes left and a
            // sequence cut at the end is shown as far as it goes.
            const std::size_t length =
                std::min(sequence_length(static_cast<unsigned char>(c)), rest.size() - i);
            auto error = make_error(UuidParseError::Kind::InvalidCharacter, 0);
            error.character = std::string(rest.substr(i, length));
            error.position = prefix + i + 1;
            return error;
        }
    }

    // A bare text without hyphens is judged by its length, e.g. 31 digits give found 31; a braced
    // or URN text without hyphens instead gets a group count of 1.
    if (hyphen_count == 0 && simple) {
        return make_error(UuidParseError::Kind::InvalidLength, text.size());
    }
    // Found is the number of groups the hyphens make, e.g. two hyphens give 3.
    if (hyphen_count != 4) {
        return make_error(UuidParseError::Kind::InvalidGroupCount, hyphen_count + 1);
    }
    // Hyphens are checked in order, so when group g is the first one off, every earlier hyphen is
    // in place and group g starts at its usual index; a first hyphen at 7 gives group 0, expected
    // 8, found 7.
    for (std::size_t group = 0; group < k_hyphens.size(); ++group) {
        if (hyphens[group] != k_hyphens[group]) {
            auto error = make_error(UuidParseError::Kind::InvalidGroupLength,
                                    hyphens[group] - k_group_starts[group]);
            error.group = group;
            error.expected = k_group_lengths[group];
            return error;
        }
    }
    // Every hyphen is in place, so the last group has the wrong length. The
    // length is counted over the whole text examined, the prefix included.
    auto error =
        make_error(UuidParseError::Kind::InvalidGroupLength, text.size() - k_group_starts[4]);
    error.group = 4;
    error.expected = k_group_lengths[4];
    return error;
}

}  // namespace

std::string UuidParseError::display() const {
    switch (kind) {
        case Kind::InvalidLength:
            return fmt::format("invalid length: expected length 32 for simple format, found {}",
                               found);
        case Kind::InvalidGroupCount:
            return fmt::format("invalid group count: expected 5, found {}", found);
        case Kind::InvalidCharacter:
            return fmt::format(
                "invalid character: expected an optional prefix of `urn:uuid:` followed by "
                "[0-9a-fA-F-], "
                "found `{}` at {}",
                character, position);
        case Kind::InvalidGroupLength:
            return fmt::format("invalid group length in group {}: expected {}, found {}", group,
                               expected, found);
    }
    // Reached only for a `kind` outside the enumerators.
    return {};
}

// The same fields as `display`, in a struct-like form; doubled braces are fmt's escape for literal
// braces.
std::string UuidParseError::debug() const {
    switch (kind) {
        case Kind::InvalidLength:
            return fmt::format("InvalidLength {{ found: {} }}", found);
        case Kind::InvalidGroupCount:
            return fmt::format("InvalidGroupCount {{ found: {} }}", found);
        case Kind::InvalidCharacter:
            return fmt::format("InvalidCharacter {{ character: `{}`, position: {} }}", character,
                               position);
        case Kind::InvalidGroupLength:
            return fmt::format("InvalidGroupLength {{ group: {}, expected: {}, found: {} }}", group,
                               expected, found);
    }
    return {};
}

std::expected<Uuid, UuidParseError> parse_uuid(std::string_view text) {
    // The text the error is explained on: the inner 36 characters for the
    // braced and the URN forms of the right length, otherwise the whole text.
    std::string_view examined = text;
    std::optional<Uuid> parsed;
    // A 38-character text is the braced form only when both braces are present; any length not
    // matched here skips decoding and goes straight to `explain`.
    if (text.size() == 32) {
        parsed = parse_digits(text);
    } else if (text.size() == 36) {
        parsed = parse_hyphenated(text);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        // The inner characters are explained without their braces, so `explain` treats them as a
        // bare text and counts positions from the first digit.
        examined = text.substr(1, 36);
        parsed = parse_hyphenated(examined);
    } else if (text.size() == 45 && text.starts_with(k_urn_prefix)) {
        examined = text.substr(k_urn_prefix.size());
        parsed = parse_hyphenated(examined);
    }
    if (parsed) return *parsed;
    return std::unexpected(explain(examined));
}

}  // namespace keeper_common
