/*
 * Formats a reading or writing error for people and for logs; the place is shown only when line is
 * non-zero.
 */
#include "common/json/error.hpp"

#include "common/json/utf8.hpp"

namespace keeper_common::json {

std::string Error::display() const {
    if (line == 0) {
        return message;
    }
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Error::debug() const {
    return "Error { message: " + debug_quoted(message) + ", line: " + std::to_string(line) +
           ", column: " + std::to_string(column) + " }";
}

}  // namespace keeper_common::json
