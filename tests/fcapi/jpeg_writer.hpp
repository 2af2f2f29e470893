#pragma once

// JPEG pictures of the kinds that cameras, scanners and editors write and
// the ffmpeg command does not: any chroma sampling, YCCK (Adobe CMYK) and
// progressive coding, written by libjpeg.

#include <jpeglib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

namespace test_support {

/// What to write: `pixels` (RGB, or CMYK as Adobe stores it, ink inverted)
/// of `width` x `height`.
struct JpegPicture {
    int width = 0;
    int height = 0;
    bool cmyk = false;
    std::vector<unsigned char> pixels;
};

/// Writes `picture` to `path`: YCbCr for RGB pixels, YCCK for CMYK ones, with
/// the `sampling` factors (h, v) of the colour components (libjpeg's own
/// when empty), in progressive scans or not, at quality 90.
inline void write_jpeg(const std::filesystem::path& path, const JpegPicture& picture,
                       const std::vector<std::pair<int, int>>& sampling = {},
                       bool progressive = false) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot create " + path.string());
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(picture.width);
    info.image_height = static_cast<JDIMENSION>(picture.height);
    info.input_components = picture.cmyk ? 4 : 3;
    info.in_color_space = picture.cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&info);
    if (picture.cmyk) jpeg_set_colorspace(&info, JCS_YCCK);
    for (std::size_t i = 0; i < sampling.size(); ++i) {
        info.comp_info[i].h_samp_factor = sampling[i].first;
        info.comp_info[i].v_samp_factor = sampling[i].second;
    }
    jpeg_set_quality(&info, 90, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    const std::size_t row_bytes =
        static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(info.input_components);
    while (info.next_scanline < info.image_height) {
        auto* row =
            const_cast<unsigned char*>(picture.pixels.data() + info.next_scanline * row_bytes);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(file);
}

}  // namespace test_support
