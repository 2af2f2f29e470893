/*
 * Converts payload lengths to and from the 8-byte little-endian packet header and builds the error
 * a reader reports for a length above MAX_PACKET_SIZE.
 */
#include "common/packet.hpp"

namespace keeper_common {

std::array<std::uint8_t, 8> encode_packet_header(std::uint64_t length) {
    std::array<std::uint8_t, 8> header{};
    for (std::size_t i = 0; i < header.size(); ++i) {
        // Byte i holds bits 8i to 8i+7, so a length of 258 encodes as 02 01 00 00 00 00 00 00.
        header[i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    return header;
}

std::uint64_t decode_packet_header(const std::array<std::uint8_t, 8>& header) {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < header.size(); ++i) {
        // Reassembles the bytes in the same order encode_packet_header writes them, so decoding an
        // encoded header gives back its length.
        length |= static_cast<std::uint64_t>(header[i]) << (8 * i);
    }
    return length;
}

IoError oversize_packet_error(std::uint64_t length) {
    return IoError::invalid_data("Size is suspiciously big: " + std::to_string(length) + ". Limit is " +
                                 std::to_string(MAX_PACKET_SIZE) + " bytes");
}

}  // namespace keeper_common
