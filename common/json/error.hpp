#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace keeper_common::json {

/// A failure to read or write a stored JSON value.
///
/// Reading failures carry the place where the reader stopped: `line` counts
/// from 1, `column` is the 1-based byte column of the character the reader
/// was looking at (the last character of the document for an early end, 0
/// for an empty document). Writing failures carry no place (line 0).
struct Error {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    /// The message, followed by " at line L column C" when it has a place.
    std::string display() const;
    /// The fields, for log lines.
    std::string debug() const;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace keeper_common::json
