#pragma once

// JPEG photos decoded by libjpeg-turbo, scaled down while decoding: its scaled
// inverse DCTs make a picture of a fraction n / 8 of the full size for little
// more than the cost of reading the compressed data.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "fcapi/media_file.hpp"

namespace fcapi_detail {

/// The stored width and height that the JPEG picture `jpeg` declares; nullopt
/// when libjpeg-turbo cannot read its headers.
[[nodiscard]] std::optional<std::pair<int, int>> jpeg_size(std::span<const std::uint8_t> jpeg);

/// Decodes `jpeg` at `eighths` / 8 of its size (1 to 8; each side rounded up)
/// into planar YCbCr or grey in full range, as JPEG stores it. Null when
/// libjpeg-turbo cannot decode it into planes (CMYK or RGB coding, more than
/// 8 bits, damaged headers); FFmpeg's decoder reads those.
[[nodiscard]] FramePtr decode_jpeg(std::span<const std::uint8_t> jpeg, int eighths);

}  // namespace fcapi_detail
