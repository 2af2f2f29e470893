/*
 * Turns arbitrary bytes into text fit for log lines. `debug_quoted` walks the input sequence by
 * sequence: it passes well-formed UTF-8 through, escapes quotes, backslashes and C0, DEL and C1
 * controls, and writes any byte that starts no valid sequence as \x with its hex value.
 * `append_controls_escaped` escapes only the controls and copies everything else in runs. Both
 * share `append_control_escape`, so a control looks the same in either output, while `cut_for_log`
 * shortens long texts around a count of the bytes left out.
 */
#include "common/text.hpp"

#include <charconv>
#include <cstdint>
#include <string>

namespace keeper_common {

namespace {

// Lower-case hexadecimal without leading zeros; a 32-bit value needs at most 8 of the 16 chars.
void write_hex(std::string& out, std::uint32_t value) {
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    out.append(buffer, result.ptr);
}

bool is_continuation(char byte) { return (static_cast<std::uint8_t>(byte) & 0xC0u) == 0x80u; }

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t sequence_length(std::string_view text, std::uint32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // `text` must not be empty; its only caller passes a text whose lead byte is 0x80 or more.
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    // Leads C0 and C1 could only start overlong two-byte forms and fall to the final branch;
    // `minimum` rejects the longer overlong forms, e.g. E0 80 80 decodes to 0, below 0x800.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of `text` counts as malformed, so its lead comes out as \x.
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(text[i])) {
            return 0;
        }
        code_point = (code_point << 6) | (byte(i) & 0x3Fu);
    }
    // F4 90 80 80 decodes to 0x110000 and fails the upper bound; UTF-16 surrogates fail as well.
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    return code_point < minimum || code_point > 0x10FFFF || surrogate ? 0 : length;
}

// The escape of the control character `code_point` (C0, DEL or C1).
void append_control_escape(std::string& out, std::uint32_t code_point) {
    switch (code_point) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            out += "\\u{";
            write_hex(out, code_point);
            out += '}';
    }
}

bool is_c0_or_delete(std::uint8_t byte) { return byte < 0x20 || byte == 0x7F; }

// Whether the two bytes at `i` are the UTF-8 form of a C1 control character
// (U+0080 to U+009F: C2 80 to C2 9F).
bool is_c1_at(std::string_view text, std::size_t i) {
    return static_cast<std::uint8_t>(text[i]) == 0xC2 && i + 1 < text.size() &&
           (static_cast<std::uint8_t>(text[i + 1]) & 0xE0u) == 0x80u;
}

}  // namespace

std::string cut_for_log(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // A sequence is at most 4 bytes long: a cut moves at most 3 bytes to reach
    // its start (for the beginning kept) or the next one (for the end kept).
    std::size_t head = limit - limit / 4;
    // With limit 256 and a 1048576-byte text, head starts at 192 and tail at 1048512, so 1048320
    // bytes are cut. Head moves only backwards and tail only forwards, so the kept text never
    // exceeds `limit` bytes.
    for (int step = 0; step < 3 && head > 0 && is_continuation(text[head]); ++step) --head;
    std::size_t tail = text.size() - limit / 4;
    for (int step = 0; step < 3 && tail < text.size() && is_continuation(text[tail]); ++step)
        ++tail;
    std::string out(text.substr(0, head));
    out += "...[";
    out += std::to_string(tail - head);
    out += " bytes cut]...";
    out += text.substr(tail);
    return out;
}

void append_controls_escaped(std::string& out, std::string_view text) {
    // `run` marks the first byte not yet copied; ordinary bytes are appended in one piece before
    // each escape and at the end.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        const bool c1 = is_c1_at(text, i);
        if (!c1 && !is_c0_or_delete(byte)) {
            ++i;
            continue;
        }
        out.append(text, run, i - run);
        // The second byte of a C1 pair equals its code point: C2 85 is U+0085.
        append_control_escape(out, c1 ? static_cast<std::uint8_t>(text[i + 1]) : byte);
        i += c1 ? 2 : 1;
        run = i;
    }
    out.append(text, run);
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        const auto lead = static_cast<std::uint8_t>(text.front());
        // A malformed lead becomes \x and only that one byte is consumed, so decoding resumes at
        // the next byte.
        if (lead >= 0x80) {
            std::uint32_t code_point = 0;
            const std::size_t length = sequence_length(text, code_point);
            if (length == 0) {
                out += "\\x";
                if (lead < 0x10) {
                    out += '0';
                }
                write_hex(out, lead);
                text.remove_prefix(1);
            } else if (code_point <= 0x9F) {
                append_control_escape(out, code_point);
                text.remove_prefix(length);
            } else {
                out += text.substr(0, length);
                text.remove_prefix(length);
            }
            continue;
        }
        if (lead == '"' || lead == '\\') {
            out += '\\';
            out += static_cast<char>(lead);
        } else if (is_c0_or_delete(lead)) {
            append_control_escape(out, lead);
        } else {
            out += static_cast<char>(lead);
        }
        text.remove_prefix(1);
    }
    out += '"';
    return out;
}

}  // namespace keeper_common
