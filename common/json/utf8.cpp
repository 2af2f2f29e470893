/*
 * Classifies UTF-8 one character at a time: `utf8_step` checks a lead byte and then each
 * continuation byte against the ranges allowed for well-formed text, and gives the number of bytes
 * taken. `is_valid_utf8` stops at the first ill-formed step. `utf8_lossy` copies valid steps
 * unchanged and writes one U+FFFD for each ill-formed step, so the text is advanced by step
 * lengths in both callers.
 */
#include "common/json/utf8.hpp"

#include <cstdint>
#include <cstdio>

namespace keeper_common::json {

Utf8Step utf8_step(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) {
        return {1, true};
    }
    // Only the first continuation byte gets the narrowed range below; every later continuation
    // byte must lie in 0x80..0xBF.
    std::size_t length = 0;
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            second_low = 0xA0;  // no overlong forms
        } else if (lead == 0xED) {
            second_high = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            second_low = 0x90;  // no overlong forms
        } else if (lead == 0xF4) {
            second_high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        // Continuation bytes 0x80..0xBF, the overlong leads 0xC0 and 0xC1, and 0xF5..0xFF begin no
        // character, so each is one ill-formed byte on its own.
        return {1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= text.size()) {
            // A character cut off by the end of the text takes the bytes seen so far; for example
            // E2 82 at the end gives {2, false}.
            return {k, false};
        }
        const std::uint8_t low = k == 1 ? second_low : 0x80;
        const std::uint8_t high = k == 1 ? second_high : 0xBF;
        if (byte(at + k) < low || byte(at + k) > high) {
            // The offending byte is not taken, so it is read again as the start of the next step;
            // for example E2 41 gives {1, false}, and 0x41 then stands as its own character.
            return {k, false};
        }
    }
    return {length, true};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<std::uint8_t>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = utf8_step(text, i);
        if (!step.valid) {
            return false;
        }
        i += step.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (step.valid) {
            out.append(text.substr(i, step.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += step.length;
    }
    return out;
}


}  // namespace keeper_common::json
