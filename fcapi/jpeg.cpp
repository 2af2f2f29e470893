#include "fcapi/jpeg.hpp"

#include "fcapi/jpeg_bands.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace fcapi_detail {

namespace {

struct HandleFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleFree>;

struct Header {
    int width = 0;
    int height = 0;
    int subsampling = -1;
    int colorspace = -1;
};

std::optional<Header> read_header(tjhandle handle, std::span<const std::uint8_t> jpeg) {
    Header header;
    if (tjDecompressHeader3(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &header.width,
                            &header.height, &header.subsampling, &header.colorspace) != 0 ||
        header.width <= 0 || header.height <= 0) {
        return std::nullopt;
    }
    return header;
}

// The planar format of a JPEG picture's components as libjpeg-turbo writes
// them without converting colour.
AVPixelFormat planar_format(int subsampling) {
    switch (subsampling) {
        case TJSAMP_444:
            return AV_PIX_FMT_YUV444P;
        case TJSAMP_422:
            return AV_PIX_FMT_YUV422P;
        case TJSAMP_420:
            return AV_PIX_FMT_YUV420P;
        case TJSAMP_440:
            return AV_PIX_FMT_YUV440P;
        case TJSAMP_411:
            return AV_PIX_FMT_YUV411P;
        case TJSAMP_GRAY:
            return AV_PIX_FMT_GRAY8;
        default:
            return AV_PIX_FMT_NONE;
    }
}

// Where the compressed data that starts at `at` ends: the next marker, a 0xFF
// byte followed by a code other than a stuffed zero, a restart marker or a
// fill byte; the data's end when there is none.
std::size_t end_of_scan_data(std::span<const std::uint8_t> jpeg, std::size_t at) {
    while (at < jpeg.size()) {
        const void* found = std::memchr(jpeg.data() + at, 0xFF, jpeg.size() - at);
        if (found == nullptr) return jpeg.size();
        at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - jpeg.data());
        if (at + 1 >= jpeg.size()) return jpeg.size();
        const std::uint8_t code = jpeg[at + 1];
        if (code == 0xFF) {
            ++at;
        } else if (code == 0x00 || (code >= 0xD0 && code <= 0xD7)) {
            at += 2;
        } else {
            return at;
        }
    }
    return jpeg.size();
}

// Repeats the last sample of each row of a plane decoded `width` samples
// wide and `height` rows high over the rest of its row, up to `stride`.
void pad_rows(std::uint8_t* plane, int stride, int width, int height) {
    if (width <= 0 || stride <= width) return;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = plane + static_cast<std::ptrdiff_t>(y) * stride;
        std::memset(row + width, row[width - 1], static_cast<std::size_t>(stride - width));
    }
}

bool is_frame_marker(std::uint8_t code) {
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

}  // namespace

std::expected<void, const char*> check_jpeg_markers(std::span<const std::uint8_t> jpeg) {
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return std::unexpected("not a JPEG picture");
    std::vector<std::uint8_t> components;  // the frame's component ids
    bool have_frame = false;
    bool huffman = false;
    std::uint8_t frame_code = 0;
    // Huffman tables defined so far, DC and AC; both decoders hold the
    // standard tables 0 and 1 for pictures (motion JPEG frames) without any.
    std::array<std::array<bool, 4>, 2> defined{
        {{true, true, false, false}, {true, true, false, false}}};
    int scans = 0;
    std::size_t at = 2;
    while (at + 1 < jpeg.size()) {
        // Both decoders pass over stray bytes up to the next marker.
        if (jpeg[at] != 0xFF) {
            const void* next = std::memchr(jpeg.data() + at, 0xFF, jpeg.size() - at);
            if (next == nullptr) return {};
            at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - jpeg.data());
            continue;
        }
        const std::uint8_t code = jpeg[at + 1];
        if (code == 0xFF) {  // a fill byte before a marker
            ++at;
            continue;
        }
        if (code == 0xD9) return {};
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
            at += 2;
            continue;
        }
        if (at + 4 > jpeg.size()) return {};
        const std::size_t length = static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
        // A segment whose length cannot be read, or cut short by the data's
        // end, is left to the decoders.
        if (length < 2 || length > jpeg.size() - at - 2) return {};
        const std::span<const std::uint8_t> segment = jpeg.subspan(at + 4, length - 2);
        if (is_frame_marker(code) && !have_frame) {
            if (segment.size() < 6) return std::unexpected("a frame header too short");
            // Baseline pictures hold 8-bit samples only; the extended and
            // lossless processes hold others.
            if (code == 0xC0 && segment[0] != 8)
                return std::unexpected("a baseline frame of other than 8-bit samples");
            const std::size_t count = segment[5];
            if (segment.size() < 6 + 3 * count) return std::unexpected("a frame header too short");
            for (std::size_t i = 0; i < count; ++i) components.push_back(segment[6 + 3 * i]);
            have_frame = true;
            huffman = code <= 0xC7;
            frame_code = code;
        } else if (code == 0xC4) {
            for (std::size_t q = 0; q + 17 <= segment.size();) {
                const int table_class = segment[q] >> 4;
                const int id = segment[q] & 15;
                if (table_class > 1 || id > 3)
                    return std::unexpected("a Huffman table of no class or place");
                std::size_t symbols = 0;
                for (std::size_t i = 1; i <= 16; ++i) symbols += segment[q + i];
                defined[static_cast<std::size_t>(table_class)][static_cast<std::size_t>(id)] = true;
                q += 17 + symbols;
            }
        } else if (code == 0xDA) {
            if (!have_frame) return std::unexpected("a scan before the frame header");
            if (++scans > k_max_jpeg_scans)
                return std::unexpected("more scans than a picture needs");
            const std::size_t count = segment.empty() ? 0 : segment[0];
            if (count == 0 || segment.size() < 4 + 2 * count)
                return std::unexpected("a scan header too short");
            // The tables a scan decodes with: sequential scans both, the
            // lossless process only its DC table (of differences),
            // progressive scans the DC table for a first DC pass and the AC
            // table for AC passes.
            const std::uint8_t spectral_start = segment[1 + 2 * count];
            const bool progressive = frame_code == 0xC2 || frame_code == 0xC6;
            const bool lossless = frame_code == 0xC3 || frame_code == 0xC7;
            const bool uses_dc =
                !progressive || (spectral_start == 0 && (segment[3 + 2 * count] >> 4) == 0);
            const bool uses_ac = !lossless && (!progressive || spectral_start > 0);
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t id = segment[1 + 2 * i];
                if (std::find(components.begin(), components.end(), id) == components.end()) {
                    return std::unexpected("a scan of a component the frame lacks");
                }
                const std::size_t dc = segment[2 + 2 * i] >> 4;
                const std::size_t ac = segment[2 + 2 * i] & 15;
                if (huffman && ((uses_dc && (dc > 3 || !defined[0][dc])) ||
                                (uses_ac && (ac > 3 || !defined[1][ac])))) {
                    return std::unexpected("a scan of a Huffman table never defined");
                }
            }
            at = end_of_scan_data(jpeg, at + 2 + length);
            continue;
        }
        at += 2 + length;
    }
    return {};
}

std::optional<std::pair<int, int>> jpeg_size(std::span<const std::uint8_t> jpeg) {
    const Handle handle(tjInitDecompress());
    if (!handle) return std::nullopt;
    const auto header = read_header(handle.get(), jpeg);
    if (!header) return std::nullopt;
    return std::pair{header->width, header->height};
}

FramePtr decode_jpeg(std::span<const std::uint8_t> jpeg, int eighths) {
    const Handle handle(tjInitDecompress());
    if (!handle) return nullptr;
    const auto header = read_header(handle.get(), jpeg);
    // Only pictures coded as YCbCr or grey come out as planes of their own.
    if (!header || (header->colorspace != TJCS_YCbCr && header->colorspace != TJCS_GRAY)) return nullptr;
    const AVPixelFormat format = planar_format(header->subsampling);
    if (format == AV_PIX_FMT_NONE) return nullptr;
    const tjscalingfactor factor{eighths, 8};
    FramePtr frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->format = format;
    const int width = TJSCALED(header->width, factor);
    const int height = TJSCALED(header->height, factor);
    // libjpeg-turbo writes planes of whole chroma samples: the luma plane
    // rounded up to the subsampling's multiple in each direction. The
    // frame's planes are made that large, and it then shows the picture's
    // own size.
    frame->width = tjPlaneWidth(0, width, header->subsampling);
    frame->height = tjPlaneHeight(0, height, header->subsampling);
    frame->color_range = AVCOL_RANGE_JPEG;
    frame->colorspace = header->colorspace == TJCS_GRAY ? AVCOL_SPC_UNSPECIFIED : AVCOL_SPC_BT470BG;
    if (frame->width <= 0 || frame->height <= 0 || av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    frame->width = width;
    frame->height = height;
    unsigned char* planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
    int strides[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
    // A large photo decodes in bands on several threads where it can, into
    // the same pixels.
    static const BandPlan plan = default_band_plan();
    // Damaged data past the headers is a warning: what could be decoded is
    // kept, as FFmpeg's decoder does.
    if (!decode_jpeg_in_bands(jpeg, eighths, frame->width, frame->height, planes, strides, plan) &&
        tjDecompressToYUVPlanes(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                                planes, frame->width, strides, frame->height, 0) != 0 &&
        tjGetErrorCode(handle.get()) != TJERR_WARNING) {
        return nullptr;
    }
    // libswscale reads whole blocks of a row, past the samples of a picture
    // a few pixels wide (weighing them by nothing): the rest of each row
    // repeats its last sample, so that it reads pixels of the picture.
    const int plane_count = header->subsampling == TJSAMP_GRAY ? 1 : 3;
    for (int p = 0; p < plane_count; ++p) {
        pad_rows(planes[p], strides[p], tjPlaneWidth(p, frame->width, header->subsampling),
                 tjPlaneHeight(p, frame->height, header->subsampling));
    }
    return frame;
}

}  // namespace fcapi_detail
