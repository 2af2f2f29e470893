#pragma once

#include <string>
#include <system_error>

namespace keeper_common {

/// An operating-system or stream I/O error: an error code and, where the failure
/// has a text of its own (such as an oversize packet), that text.
struct IoError {
    std::error_code code;
    std::string text;

    /// An error carrying only `code`; its display text is the code's message.
    static IoError from(std::error_code code) { return IoError{code, {}}; }
    /// The current `errno` as an error.
    static IoError last_os_error();
    /// An error of kind invalid data with the given text.
    static IoError invalid_data(std::string text);
    /// The end of a stream before a read could be completed.
    static IoError unexpected_eof();
    /// A write that accepted no byte.
    static IoError write_zero();

    /// The error's text. An operating-system error reads as the system's message
    /// followed by " (os error " + its code + ")", in replies and logs alike.
    [[nodiscard]] std::string display() const;
    /// The error for log fields: the text with the error code.
    [[nodiscard]] std::string debug() const;

    [[nodiscard]] bool is_eof() const;
    /// Whether this is a plain operating-system error (an errno value, whichever
    /// library reported it) with no text of its own.
    [[nodiscard]] bool is_os_error() const;
};

}  // namespace keeper_common
