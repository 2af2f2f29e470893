#pragma once

#include "common/text.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace keeper_common::json {

/// One step through UTF-8 text: the number of bytes taken and whether they
/// form one well-formed character. An ill-formed step takes the longest run of
/// bytes that could begin a character (at least one byte), so that each such
/// run is replaced by exactly one U+FFFD.
struct Utf8Step {
    std::size_t length;
    bool valid;
};

/// The step at `at` (which must be inside `text`).
Utf8Step utf8_step(std::string_view text, std::size_t at);

/// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// `text` with every ill-formed run of bytes replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

/// `text` in double quotes, escaped the way error texts and debug fields show
/// a text (shared with the rest of the service).
using keeper_common::debug_quoted;

}  // namespace keeper_common::json
