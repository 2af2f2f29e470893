/*
 * Builds hand-written protobuf wire payloads for the message tests. hex and raw turn text into
 * bytes, varint and delimited produce keys, lengths and nested fields, cat joins pieces in the
 * given order, and to_hex renders bytes back for failure messages.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace keeper_common::messages::test {

/// "0A 0c 12" -> bytes.
inline Bytes hex(std::string_view text) {
    Bytes out;
    // high holds a waiting first nibble, or -1. Characters that are not hex digits, such as
    // spaces, are skipped, and an odd final nibble is dropped.
    int high = -1;
    for (const char c : text) {
        int nibble = -1;
        if (c >= '0' && c <= '9') nibble = c - '0';
        if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
        if (nibble < 0) continue;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + nibble));
            high = -1;
        }
    }
    return out;
}

/// The bytes of a text.
inline Bytes raw(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

/// A varint of `value`.
inline Bytes varint(std::uint64_t value) {
    Bytes out;
    while (value >= 0x80) {
        // Each byte carries the low seven bits with the continuation bit set, and the cast drops
        // the rest; 150 gives 0x96 then 0x01.
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

/// Key, length and body of a length-delimited field.
inline Bytes delimited(std::uint32_t number, const Bytes& body) {
    // The key is the field number shifted left by three with wire type 2, so field 1 gives key
    // 0x0A.
    return cat({varint(std::uint64_t{number} << 3 | 2), varint(body.size()), body});
}

/// Spaced upper-case hexadecimal, for readable failure messages.
inline std::string to_hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace keeper_common::messages::test
