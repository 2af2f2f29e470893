#pragma once

// The picture size that an H.264 stream's sequence parameters give, read from
// the decoder configuration record ("avcC") that MP4 files keep in their
// headers, without opening a decoder or reading a packet.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace fcapi_detail {

/// The width and height, after cropping, of the pictures that the first
/// sequence parameter set of the AVC decoder configuration record `record`
/// describes; nullopt when the record or that set cannot be read.
[[nodiscard]] std::optional<std::pair<int, int>> avc_picture_size(
    std::span<const std::uint8_t> record);

}  // namespace fcapi_detail
