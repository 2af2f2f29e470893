#include "fcapi/jpeg.hpp"

#include "fcapi/jpeg_bands.hpp"

#include <turbojpeg.h>

#include <memory>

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

}  // namespace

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
    frame->width = TJSCALED(header->width, factor);
    frame->height = TJSCALED(header->height, factor);
    frame->color_range = AVCOL_RANGE_JPEG;
    frame->colorspace = header->colorspace == TJCS_GRAY ? AVCOL_SPC_UNSPECIFIED : AVCOL_SPC_BT470BG;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    unsigned char* planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
    int strides[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
    // A large photo decodes in bands on several threads where it can, into
    // the same pixels.
    static const BandPlan plan = default_band_plan();
    if (decode_jpeg_in_bands(jpeg, eighths, frame->width, frame->height, planes, strides, plan)) return frame;
    // Damaged data past the headers is a warning: what could be decoded is
    // kept, as FFmpeg's decoder does.
    if (tjDecompressToYUVPlanes(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), planes,
                                frame->width, strides, frame->height, 0) != 0 &&
        tjGetErrorCode(handle.get()) != TJERR_WARNING) {
        return nullptr;
    }
    return frame;
}

}  // namespace fcapi_detail
