#pragma once

#include <string>
#include <string_view>

namespace keeper_common {

/// `text` in double quotes for log fields and debug texts: quotes, backslashes
/// and control characters escaped (\n, \t, \u{1b}...), bytes that are not
/// UTF-8 shown as \x with their value.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace keeper_common
