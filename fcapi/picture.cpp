#include "fcapi/picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace fcapi_detail {

int quarter_turns(std::int32_t degrees) {
    // Exactly the angles for which the picture's sides are swapped (90, 270)
    // or turned over (180): any other angle would be sized as unturned by the
    // caller, and a turned picture would come out squashed.
    switch (degrees) {
        case 90:
            return 1;
        case 180:
            return 2;
        case 270:
            return 3;
        default:
            return 0;
    }
}

namespace {

int whole_pixels(float inset) {
    if (!(inset > 0.0f)) return 0;  // negative and NaN
    if (inset >= 1e9f) return 1'000'000'000;
    return static_cast<int>(std::lround(inset));
}

// Clamps the two cuts of one direction so that at least one pixel stays.
void keep_one(int extent, int& first, int& second) {
    first = std::min(first, extent - 1);
    second = std::min(second, extent - 1 - first);
}

}  // namespace

CropRect source_crop(int width, int height, const fcINSETSf& insets, int quarter) {
    const int top = whole_pixels(insets.top);
    const int bottom = whole_pixels(insets.bottom);
    const int left = whole_pixels(insets.left);
    const int right = whole_pixels(insets.right);
    // The upright picture is the stored one turned clockwise; each of its sides
    // comes from one side of the stored picture.
    CropRect crop;
    switch (quarter & 3) {
        case 0:
            crop = {left, top, right, bottom};
            break;
        case 1:  // upright left = stored bottom, upright top = stored left
            crop = {top, right, bottom, left};
            break;
        case 2:
            crop = {right, bottom, left, top};
            break;
        default:  // upright left = stored top, upright top = stored right
            crop = {bottom, left, top, right};
            break;
    }
    keep_one(std::max(width, 1), crop.left, crop.right);
    keep_one(std::max(height, 1), crop.top, crop.bottom);
    return crop;
}

void copy_turned(const std::uint8_t* src, std::ptrdiff_t src_stride, int src_width, int src_height,
                 std::uint8_t* dst, int quarter, fcFlipMode flip) {
    const bool odd = (quarter & 1) != 0;
    const int dst_width = odd ? src_height : src_width;
    const int dst_height = odd ? src_width : src_height;
    // Source positions count pixels along a row and rows of `src_stride` / 4
    // pixels (a stride is a whole number of pixels).
    const std::ptrdiff_t sw = src_stride / 4;
    const std::ptrdiff_t sh = src_height;
    // Source pixel index of the upright pixel (0, 0) and its steps along x and y.
    std::ptrdiff_t origin = 0;
    std::ptrdiff_t step_x = 1;
    std::ptrdiff_t step_y = sw;
    switch (quarter & 3) {
        case 0:
            break;
        case 1:  // upright (x, y) = stored (y, sh - 1 - x)
            origin = (sh - 1) * sw;
            step_x = -sw;
            step_y = 1;
            break;
        case 2:  // upright (x, y) = stored (sw - 1 - x, sh - 1 - y)
            origin = (sh - 1) * sw + (src_width - 1);
            step_x = -1;
            step_y = -sw;
            break;
        default:  // upright (x, y) = stored (sw - 1 - y, x)
            origin = src_width - 1;
            step_x = sw;
            step_y = -1;
            break;
    }
    if ((flip & fcFlipHorizontal) != 0) {
        origin += step_x * (dst_width - 1);
        step_x = -step_x;
    }
    if ((flip & fcFlipVertical) != 0) {
        origin += step_y * (dst_height - 1);
        step_y = -step_y;
    }
    for (int y = 0; y < dst_height; ++y) {
        std::ptrdiff_t at = origin + step_y * y;
        std::uint8_t* row = dst + static_cast<std::ptrdiff_t>(y) * dst_width * 4;
        if (step_x == 1) {
            std::memcpy(row, src + at * 4, static_cast<std::size_t>(dst_width) * 4);
            continue;
        }
        for (int x = 0; x < dst_width; ++x, at += step_x) std::memcpy(row + x * 4, src + at * 4, 4);
    }
}

fcFlipMode turned_flip(fcFlipMode flip, int quarter) {
    if ((quarter & 1) == 0 || flip == fcFlipNone || flip == fcFlipBoth) return flip;
    return flip == fcFlipHorizontal ? fcFlipVertical : fcFlipHorizontal;
}

void unpremultiply(std::uint8_t* pixels, std::size_t pixel_count) {
    for (std::size_t i = 0; i < pixel_count; ++i) {
        std::uint8_t* p = pixels + i * 4;
        const unsigned alpha = p[3];
        if (alpha == 0 || alpha == 255) continue;
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::min(255u, (p[c] * 255u + alpha / 2) / alpha));
    }
}

namespace {

// Reads 16- and 32-bit numbers of EXIF data in its byte order, with bounds.
class ExifReader {
public:
    ExifReader(std::span<const std::uint8_t> data, bool big_endian)
        : data_(data), big_(big_endian) {}
    [[nodiscard]] bool has(std::size_t at, std::size_t size) const {
        return at <= data_.size() && size <= data_.size() - at;
    }
    [[nodiscard]] std::uint32_t u16(std::size_t at) const {
        return big_ ? (data_[at] << 8) | data_[at + 1] : data_[at] | (data_[at + 1] << 8);
    }
    [[nodiscard]] std::uint32_t u32(std::size_t at) const {
        return big_ ? (u16(at) << 16) | u16(at + 2) : u16(at) | (u16(at + 2) << 16);
    }

private:
    std::span<const std::uint8_t> data_;
    bool big_;
};

// The orientation tag (0x0112) of the first directory of TIFF data (a TIFF
// header and its directories: a TIFF picture, or a photo's EXIF data); 0
// when there is none.
std::uint32_t exif_orientation(std::span<const std::uint8_t> tiff) {
    if (tiff.size() < 8) return 0;
    const bool big = tiff[0] == 'M' && tiff[1] == 'M';
    if (!big && !(tiff[0] == 'I' && tiff[1] == 'I')) return 0;
    const ExifReader read(tiff, big);
    if (read.u16(2) != 0x2A) return 0;
    const std::size_t directory = read.u32(4);
    if (!read.has(directory, 2)) return 0;
    const std::uint32_t entries = read.u16(directory);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t entry = directory + 2 + static_cast<std::size_t>(i) * 12;
        if (!read.has(entry, 12)) return 0;
        // A 16-bit number (type 3) stands in the entry itself.
        if (read.u16(entry) == 0x0112 && read.u16(entry + 2) == 3 && read.u32(entry + 4) >= 1) {
            return read.u16(entry + 8);
        }
    }
    return 0;
}

// The orientation that an orientation tag's value asks for.
Orientation tag_orientation(std::uint32_t tag) {
    // Orientations 3 and 4 show the picture turned over, 5 and 6 turned a
    // quarter clockwise, 7 and 8 a quarter counter-clockwise. 2 and 4 mirror
    // it left to right as well, 5 and 7 top to bottom before it is turned: 4
    // is then shown upside down, 5 transposed and 7 transposed across the
    // other diagonal.
    switch (tag) {
        case 2:
            return {0, fcFlipHorizontal};
        case 3:
            return {180, fcFlipNone};
        case 4:
            return {180, fcFlipHorizontal};
        case 5:
            return {90, fcFlipVertical};
        case 6:
            return {90, fcFlipNone};
        case 7:
            return {270, fcFlipVertical};
        case 8:
            return {270, fcFlipNone};
        default:
            return {};
    }
}

}  // namespace

Orientation tiff_orientation(std::span<const std::uint8_t> tiff) {
    return tag_orientation(exif_orientation(tiff));
}

Orientation jpeg_orientation(std::span<const std::uint8_t> jpeg) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return {};
    // The segments before the picture data: a marker (0xFF and a code, after
    // any fill bytes 0xFF) and, for all but the standalone markers, a 16-bit
    // length that counts itself.
    std::size_t at = 2;
    while (at + 1 < jpeg.size()) {
        if (jpeg[at] != 0xFF) return {};
        const std::uint8_t code = jpeg[at + 1];
        if (code == 0xFF) {
            ++at;
            continue;
        }
        if (code == 0xDA || code == 0xD9) return {};  // picture data, end of picture
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
            at += 2;
            continue;
        }
        if (at + 4 > jpeg.size()) return {};
        const std::size_t length = (static_cast<std::size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3];
        if (length < 2 || length > jpeg.size() - at - 2) return {};
        const std::span<const std::uint8_t> segment = jpeg.subspan(at + 4, length - 2);
        constexpr std::uint8_t exif[6] = {'E', 'x', 'i', 'f', 0, 0};
        if (code == 0xE1 && segment.size() >= 6 && std::equal(exif, exif + 6, segment.begin())) {
            return tiff_orientation(segment.subspan(6));
        }
        at += 2 + length;
    }
    return {};
}

Orientation display_orientation(const std::int32_t* matrix) {
    if (matrix == nullptr) return {};
    // A stored pixel (x, y) is shown at (a x + c y, b x + d y), where a, b,
    // c and d are the matrix's numbers 0, 1, 3 and 4 (16.16 fixed point).
    const double a = matrix[0];
    const double b = matrix[1];
    const double c = matrix[3];
    const double d = matrix[4];
    const double scale_x = std::hypot(a, c);
    const double scale_y = std::hypot(b, d);
    if (scale_x == 0.0 || scale_y == 0.0) return {};
    // The turn in whole degrees clockwise, as the ffmpeg command rounds it.
    const double degrees = std::atan2(b / scale_y, a / scale_x) * 180.0 / std::numbers::pi;
    long clockwise = std::lround(degrees) % 360;
    if (clockwise < 0) clockwise += 360;
    // Of the turn's two matrices, the one whose determinant is negative
    // mirrors as well, and is shown as ffmpeg shows it: upright with the
    // rows in reverse (a vertical mirror); a half turn of the columns alone
    // (a horizontal mirror, as an editor's Flip command writes it, which is
    // no turn at all); and for the quarter turns, a transposition across
    // either diagonal, which is the turn after a vertical mirror.
    switch (clockwise) {
        case 0:
            return {0, d < 0 ? fcFlipVertical : fcFlipNone};
        case 90:
            return {90, c > 0 ? fcFlipVertical : fcFlipNone};
        case 180:
            return d < 0 ? Orientation{180, fcFlipNone} : Orientation{0, fcFlipHorizontal};
        case 270:
            return {270, c < 0 ? fcFlipVertical : fcFlipNone};
        default:
            return {static_cast<std::int32_t>(clockwise), fcFlipNone};
    }
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        bool valid = len > 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k) {
            const unsigned char b = s[i + k];
            const unsigned char min = k == 1 ? lo : 0x80;
            const unsigned char max = k == 1 ? hi : 0xBF;
            valid = b >= min && b <= max;
        }
        if (valid) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace fcapi_detail
