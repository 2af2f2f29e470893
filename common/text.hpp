#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keeper_common {

/// `text` in double quotes for log fields and debug texts: quotes, backslashes
/// and control characters escaped (\n, \t, \u{1b}...), bytes that are not
/// UTF-8 shown as \x with their value.
[[nodiscard]] std::string debug_quoted(std::string_view text);

/// Appends `text` to `out` with its control characters (C0, DEL and C1)
/// escaped as `debug_quoted` escapes them, and every other byte as it is.
void append_controls_escaped(std::string& out, std::string_view text);

/// How many bytes of a text that a client sent a log line keeps.
inline constexpr std::size_t k_logged_text_limit = 256;

/// `text` as a log line shows a text that a client sent: unchanged up to
/// `limit` bytes; a longer text keeps about its first three quarters of
/// `limit` and its last quarter, never splitting a UTF-8 sequence, with the
/// number of bytes left out between them: "...[1048320 bytes cut]...".
[[nodiscard]] std::string cut_for_log(std::string_view text,
                                      std::size_t limit = k_logged_text_limit);

}  // namespace keeper_common
