#pragma once

// The picture size and pixel shape that an H.264 stream's sequence parameters
// give, read from the decoder configuration record ("avcC") that MP4 files
// keep in their headers, without opening a decoder or reading a packet.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace fcapi_detail {

/// What the sequence parameters of an H.264 stream tell of its pictures.
struct AvcPicture {
    /// The width and height after cropping.
    std::pair<int, int> size;
    /// The width and height of a pixel, relatively; 0 and 0 when the stream
    /// does not tell.
    std::pair<int, int> sample_aspect{0, 0};
    friend bool operator==(const AvcPicture&, const AvcPicture&) = default;
};

/// What the first sequence parameter set of the AVC decoder configuration
/// record `record` tells of the pictures; nullopt when the record or that
/// set cannot be read.
[[nodiscard]] std::optional<AvcPicture> avc_picture(std::span<const std::uint8_t> record);

}  // namespace fcapi_detail
