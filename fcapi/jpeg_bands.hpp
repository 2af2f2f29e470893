#pragma once

// A large baseline JPEG photo decoded in horizontal bands on several threads.
//
// libjpeg-turbo decodes one picture on one thread, and most of that time goes
// to its Huffman decoding: without restart markers, which cameras seldom
// write, no part of the compressed data can be read before the part above it.
// Finding where each band of rows starts only needs the code lengths, and
// Huffman codes fall back in step soon after a walk starts at a guessed bit:
// several threads walk the data from evenly spaced bits, and each walk's
// marks count from the first MCU start that the walk before it also reached.
// Then each band is cut out as a JPEG of its own and decoded by libjpeg-turbo
// into the band's rows of the planes. A band's first blocks take their DC
// values from the blocks above, so those few codes are written anew with the
// values the walk carried there (with a code added to the DC table where it
// has none for a value's size); every other bit is the photo's own. The
// blocks decoded are the same, and so is every pixel: no inverse DCT, filter
// or smoothing reaches across a block row in a baseline picture decoded into
// planes.

#include <cstddef>
#include <cstdint>
#include <span>

namespace fcapi_detail {

/// How a picture is split: its codes walked on `threads` threads and its
/// rows decoded in as many bands (at most one per block row), and only when
/// its compressed data is at least `min_scan_bytes` long.
struct BandPlan {
    int threads = 1;
    std::size_t min_scan_bytes = 256 * 1024;
};

/// The plan for this machine: one thread per processor, up to 8, and no
/// split on fewer than four processors.
[[nodiscard]] BandPlan default_band_plan();

/// Decodes `jpeg` at `eighths` / 8 of its size into `planes` (one per colour
/// component, with `strides`), as libjpeg-turbo's whole decoding into planes
/// of `width` x `height` would, and reports true. Reports false when the
/// picture is not one it splits (not baseline Huffman coding in one scan of
/// 8-bit samples, restart markers, data that is damaged or ends early, too
/// little data for `plan`); the planes may then hold parts of bands, and the
/// caller decodes the picture whole.
[[nodiscard]] bool decode_jpeg_in_bands(std::span<const std::uint8_t> jpeg, int eighths, int width,
                                        int height, std::uint8_t* const planes[3],
                                        const int strides[3], const BandPlan& plan);

}  // namespace fcapi_detail
