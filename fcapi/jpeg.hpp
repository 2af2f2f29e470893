#pragma once

// JPEG photos decoded by libjpeg-turbo, scaled down while decoding: its scaled
// inverse DCTs make a picture of a fraction n / 8 of the full size for little
// more than the cost of reading the compressed data.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "fcapi/media_file.hpp"

namespace fcapi_detail {

/// The stored width and height that the JPEG picture `jpeg` declares; nullopt
/// when libjpeg-turbo cannot read its headers.
[[nodiscard]] std::optional<std::pair<int, int>> jpeg_size(std::span<const std::uint8_t> jpeg);

/// The most scans a JPEG picture may have, libjpeg-turbo's own bound: every
/// scan is a pass over the whole picture's blocks, even an empty one, so a
/// few kilobytes of scan headers would hold the decoder for minutes.
inline constexpr int k_max_jpeg_scans = 500;

/// Checks the markers of `jpeg` for what neither libjpeg-turbo nor FFmpeg's
/// decoder decodes, so that a picture of them is refused whole rather than
/// shown as the blank frame a decoder may give for it: a baseline frame of
/// other than 8-bit samples, a scan that names a component its frame lacks
/// or a Huffman table never defined, and more than k_max_jpeg_scans scans.
/// Data that ends early is not a fault here: the decoders keep what it holds.
/// The error says what is wrong.
[[nodiscard]] std::expected<void, const char*> check_jpeg_markers(
    std::span<const std::uint8_t> jpeg);

/// Decodes `jpeg` at `eighths` / 8 of its size (1 to 8; each side rounded up)
/// into planar YCbCr or grey in full range, as JPEG stores it. Null when
/// libjpeg-turbo cannot decode it into planes (CMYK or RGB coding, more than
/// 8 bits, damaged headers); FFmpeg's decoder reads those.
[[nodiscard]] FramePtr decode_jpeg(std::span<const std::uint8_t> jpeg, int eighths);

}  // namespace fcapi_detail
