/*
 * Builds IoError values for the common failure kinds and renders them for replies and logs. The
 * render form depends on is_os_error: the error must have no text of its own and its code must be
 * in the system, generic or Asio system category.
 */
#include "common/io_error.hpp"

#include <cerrno>

#include <asio/error.hpp>

namespace keeper_common {

// Reads errno at the call, so it must run before any other call that can change errno.
IoError IoError::last_os_error() { return from(std::error_code(errno, std::system_category())); }

IoError IoError::invalid_data(std::string text) {
    return IoError{std::make_error_code(std::errc::invalid_argument), std::move(text)};
}

IoError IoError::unexpected_eof() { return IoError{asio::error::eof, "early eof"}; }

IoError IoError::write_zero() {
    return IoError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"};
}

bool IoError::is_os_error() const {
    if (!text.empty()) return false;
    const auto& category = code.category();
    // Asio reports socket and pipe failures in a category of its own that holds
    // errno values all the same.
    return category == std::system_category() || category == std::generic_category() ||
           category == asio::error::get_system_category();
}

// For example, an OS error with code 2 reads as its system message followed by " (os error 2)".
std::string IoError::display() const {
    if (is_os_error()) return code.message() + " (os error " + std::to_string(code.value()) + ")";
    return text.empty() ? code.message() : text;
}

std::string IoError::debug() const {
    if (is_os_error()) return display();
    return display() + " (" + code.category().name() + ":" + std::to_string(code.value()) + ")";
}

bool IoError::is_eof() const { return code == asio::error::eof; }

}  // namespace keeper_common
