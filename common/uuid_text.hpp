#pragma once

// Reading identifiers that clients send as text. Four forms are accepted: 32
// hexadecimal digits; 36 characters in groups of 8, 4, 4, 4 and 12 digits
// joined by "-"; that form between "{" and "}"; and that form after
// "urn:uuid:". Digits may be in either case. The service stores and echoes the
// result in the lower-case hyphenated form (`Uuid::to_string`).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/uuid.hpp"

namespace keeper_common {

/// Why a text is not a UUID; `display()` is the text the client is sent.
struct UuidParseError {
    enum class Kind {
        InvalidLength,       // no hyphen and not 32 digits
        InvalidGroupCount,   // not five groups
        InvalidCharacter,    // neither a hexadecimal digit nor "-"
        InvalidGroupLength,  // five groups, one of the wrong length
    };

    Kind kind = Kind::InvalidLength;
    /// The length, the number of groups or the group's length that was found.
    std::size_t found = 0;
    /// InvalidCharacter: the offending character (one UTF-8 sequence).
    std::string character;
    /// InvalidCharacter: its byte position, counted from 1.
    std::size_t position = 0;
    /// InvalidGroupLength: the group (0 to 4) and the length it should have.
    std::size_t group = 0;
    std::size_t expected = 0;

    /// "invalid length: expected length 32 for simple format, found 0" and the like.
    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const UuidParseError&, const UuidParseError&) = default;
};

/// Parses `text` in one of the four accepted forms; fails with the error that
/// names the first problem found.
[[nodiscard]] std::expected<Uuid, UuidParseError> parse_uuid(std::string_view text);

}  // namespace keeper_common
