#pragma once

// Pixel geometry of a snapshot, independent of FFmpeg: which part of the
// stored picture the insets keep, and the rotation and mirroring of the scaled
// picture into the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fcapi.h"

namespace fcapi_detail {

/// Whole pixels cut from each side of the stored (unrotated) picture.
struct CropRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    friend bool operator==(const CropRect&, const CropRect&) = default;
};

/// Clockwise quarter turns (1 to 3) for exactly 90, 180 and 270 degrees; 0
/// for every other angle, which is not turned.
[[nodiscard]] int quarter_turns(std::int32_t degrees);

/// The crop of a stored picture of `width` x `height` that keeps what the
/// insets of the upright picture (turned by `quarter` quarter turns clockwise)
/// leave. Insets are rounded to whole pixels; negative or NaN insets count as
/// 0, and at least one pixel in each direction is always kept.
[[nodiscard]] CropRect source_crop(int width, int height, const fcINSETSf& insets, int quarter);

/// Copies the BGRA picture `src` (`src_width` x `src_height`, rows
/// `src_stride` bytes apart) into the packed BGRA buffer `dst`, turned
/// clockwise by `quarter` quarter turns and then mirrored by `flip`. `dst` is
/// `src_height` x `src_width` for odd `quarter`, else `src_width` x `src_height`.
void copy_turned(const std::uint8_t* src, std::ptrdiff_t src_stride, int src_width, int src_height,
                 std::uint8_t* dst, int quarter, fcFlipMode flip);

/// The mirroring `flip` of a stored picture as seen on the picture turned by
/// `quarter` quarter turns: a quarter turn makes a horizontal mirror vertical.
[[nodiscard]] fcFlipMode turned_flip(fcFlipMode flip, int quarter);

/// Turns premultiplied BGRA pixels into straight ones in place; pixels with
/// alpha 0 or 255 are left as they are.
void unpremultiply(std::uint8_t* pixels, std::size_t pixel_count);

/// How a stored picture is shown upright: first mirrored by `mirror`, then
/// turned clockwise by `rotation` degrees (0, 90, 180 or 270).
struct Orientation {
    std::int32_t rotation = 0;
    fcFlipMode mirror = fcFlipNone;
    friend bool operator==(const Orientation&, const Orientation&) = default;
};

/// The orientation that shows the TIFF picture `tiff` upright by the
/// orientation tag of its first directory, as viewers show it. None without
/// a tag, and for data that is not a TIFF picture.
[[nodiscard]] Orientation tiff_orientation(std::span<const std::uint8_t> tiff);

/// The orientation that shows the JPEG picture `jpeg` upright by the tag of
/// its EXIF data, as cameras write it and viewers show it. None without a
/// tag, and for data that is not a JPEG picture.
[[nodiscard]] Orientation jpeg_orientation(std::span<const std::uint8_t> jpeg);

/// The orientation that shows a picture with the display matrix `matrix`
/// (nine numbers, as FFmpeg keeps a track's or a frame's) upright, as the
/// ffmpeg command and players turn and mirror it: a quarter turn, a half turn
/// or none, with or without a mirror; an angle that is no multiple of 90
/// degrees is reported (clockwise, 0 to 359) but neither turned nor
/// mirrored. None without a matrix, and for a matrix that shows nothing.
[[nodiscard]] Orientation display_orientation(const std::int32_t* matrix);

/// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

}  // namespace fcapi_detail
