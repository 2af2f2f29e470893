#include "fcapi/media_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "fcapi/avc_headers.hpp"
#include "fcapi/jpeg.hpp"
#include "fcapi/picture.hpp"

namespace fcapi_detail {

void FrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }

void PacketFree::operator()(AVPacket* packet) const { av_packet_free(&packet); }

void OpenFile::CanvasFree::operator()(std::uint8_t* canvas) const { av_free(canvas); }

namespace {

std::string error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}


bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The demuxers that may read a file: containers of video, pictures and sound
// that read only the file they are given. Playlists, concat scripts and
// manifests open the files they name (which may be themselves, a pipe or a
// device), so they are not media files here.
constexpr const char* k_demuxers =
    // video
    "mov,matroska,webm,avi,mpegts,mpeg,mpegvideo,m4v,h264,hevc,vc1,av1,obu,ivf,flv,asf,ogg,"
    "mxf,gxf,nut,rm,dv,wtv,mjpeg,yuv4mpegpipe,"
    // pictures (image2 reads the one file named, never a numbered sequence)
    "image2,gif,apng,ico,alias_pix,bmp_pipe,dds_pipe,dpx_pipe,exr_pipe,gif_pipe,j2k_pipe,"
    "jpeg_pipe,jpegls_pipe,jpegxl_pipe,pam_pipe,pbm_pipe,pcx_pipe,pfm_pipe,pgm_pipe,pgx_pipe,"
    "phm_pipe,photocd_pipe,pictor_pipe,png_pipe,ppm_pipe,psd_pipe,qdraw_pipe,qoi_pipe,sgi_pipe,"
    "sunrast_pipe,tiff_pipe,webp_pipe,xbm_pipe,xpm_pipe,xwd_pipe,"
    // sound
    "mp3,aac,ac3,eac3,dts,dtshd,truehd,mlp,loas,wav,w64,aiff,caf,flac,ape,wv,tta,tak,mpc,mpc8,"
    "shn,au,amr,voc,dsf,xwma";

// The pixel budget of a picture: larger ones are not decoded, so that the
// decoded frame and the decoder's work on it (at most 800 MiB, for 16-bit
// RGBA) keep one request within about a gigabyte. Photos of 100 megapixels
// still fit.
constexpr std::int64_t k_max_pixels = 100LL * 1024 * 1024;

// The alignment of the scaler's output rows and the padding after each: the
// widest vector store (AVX-512), and more than the widest block that
// libswscale writes past a row's end.
constexpr std::ptrdiff_t k_canvas_align = 64;

// The most errors a decoder may report while it is drained of its frames,
// beyond FFmpeg's own bound (20 and one for each decoding thread) after which
// it ends the drain.
constexpr int k_max_drain_errors = 300;

// Refuses every picture buffer: a decoder that only reads a picture's headers
// then allocates nothing of the picture's size.
int refuse_picture_buffer(AVCodecContext*, AVFrame*, int) { return AVERROR(ENOMEM); }

// Demuxers that read one still picture per file.
bool is_still_image_format(const AVInputFormat* format) {
    const std::string_view name = format->name;
    return name == "image2" || name == "image2pipe" || ends_with(name, "_pipe");
}

// Demuxers of pictures that may be animated: one frame makes a still picture.
bool is_animated_picture_format(const AVInputFormat* format) {
    const std::string_view name = format->name;
    return name == "gif" || name == "apng";
}

// The first tag `key` of the file, then of its picture and sound streams.
std::string find_tag(const AVFormatContext* format, const AVStream* video, const AVStream* audio, const char* key) {
    for (const AVDictionary* dict : {format->metadata, video ? video->metadata : nullptr,
                                     audio ? audio->metadata : nullptr}) {
        if (dict == nullptr) continue;
        if (const AVDictionaryEntry* entry = av_dict_get(dict, key, nullptr, 0); entry && entry->value) {
            return to_valid_utf8(entry->value);
        }
    }
    return {};
}

// The orientation of a picture by the display matrix in `data` (`size`
// bytes); none without one.
Orientation matrix_orientation(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 9 * sizeof(std::int32_t)) return {};
    std::int32_t matrix[9];
    std::memcpy(matrix, data, sizeof matrix);
    return display_orientation(matrix);
}

// The width at which players show a row of `width` pixels, each `shape` as
// wide as it is high: they keep the picture's height and stretch or narrow
// its rows. The stored width for square or unknown pixels.
int shown_width(int width, AVRational shape) {
    if (shape.num <= 0 || shape.den <= 0 || shape.num == shape.den) return width;
    const double shown = std::round(static_cast<double>(width) * shape.num / shape.den);
    return static_cast<int>(
        std::clamp(shown, 1.0, static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

bool has_alpha(int pixel_format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixel_format));
    return desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
}

// Whether a decoded picture is transparent anywhere: its format has an alpha
// channel and some pixel is less than opaque. Some decoders (GIF's, palette
// pictures) always give a format with alpha, whether a picture uses it or not.
bool carries_alpha(const AVFrame* frame) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_ALPHA) == 0) return false;
    if ((desc->flags & AV_PIX_FMT_FLAG_PAL) != 0) {
        const auto* palette = reinterpret_cast<const std::uint32_t*>(frame->data[1]);
        for (int y = 0; y < frame->height; ++y) {
            const std::uint8_t* row =
                frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
            for (int x = 0; x < frame->width; ++x) {
                if ((palette[row[x]] >> 24) != 0xFF) return true;
            }
        }
        return false;
    }
    // Alpha is the last component, never subsampled.
    const int alpha = desc->nb_components - 1;
    const int depth = desc->comp[alpha].depth;
    if ((desc->flags & AV_PIX_FMT_FLAG_FLOAT) != 0 || depth > 16) return true;
    const std::uint32_t opaque = (1u << depth) - 1;
    std::vector<std::uint32_t> line(static_cast<std::size_t>(frame->width));
    for (int y = 0; y < frame->height; ++y) {
        av_read_image_line2(line.data(), const_cast<const std::uint8_t**>(frame->data),
                            frame->linesize, desc, 0, y, alpha, frame->width, 0, 4);
        const auto clear = [&](std::uint32_t a) { return a != opaque; };
        if (std::any_of(line.begin(), line.end(), clear)) return true;
    }
    return false;
}

// The decoder for `stream`. VP8 and VP9 keep an alpha channel (tagged
// "alpha_mode" 1 in Matroska and WebM) beside the picture, which only libvpx's
// decoders read; FFmpeg's own drop it.
const AVCodec* picture_decoder(const AVStream* stream, bool* alpha_layer) {
    const AVCodecID id = stream->codecpar->codec_id;
    const AVDictionaryEntry* mode = av_dict_get(stream->metadata, "alpha_mode", nullptr, 0);
    if ((id == AV_CODEC_ID_VP8 || id == AV_CODEC_ID_VP9) && mode != nullptr &&
        std::string_view(mode->value) == "1") {
        if (const AVCodec* libvpx =
                avcodec_find_decoder_by_name(id == AV_CODEC_ID_VP9 ? "libvpx-vp9" : "libvpx")) {
            if (alpha_layer != nullptr) *alpha_layer = true;
            return libvpx;
        }
    }
    return avcodec_find_decoder(id);
}

int sws_colorspace(const AVFrame* frame) {
    switch (frame->colorspace) {
        case AVCOL_SPC_BT709:
            return SWS_CS_ITU709;
        case AVCOL_SPC_FCC:
            return SWS_CS_FCC;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return SWS_CS_ITU601;
        case AVCOL_SPC_SMPTE240M:
            return SWS_CS_SMPTE240M;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return SWS_CS_BT2020;
        default:
            // Untagged: high-definition pictures are BT.709, smaller ones BT.601.
            return frame->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

// Codecs whose pictures never carry transparency, for which the format of the
// decoded pictures tells nothing that is reported.
bool is_opaque_video_codec(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_H264:
        case AV_CODEC_ID_HEVC:
        case AV_CODEC_ID_AV1:
        case AV_CODEC_ID_MPEG4:
        case AV_CODEC_ID_MPEG2VIDEO:
        case AV_CODEC_ID_MPEG1VIDEO:
        case AV_CODEC_ID_H263:
            return true;
        default:
            return false;
    }
}

// Whether the headers of an MP4 or QuickTime file tell all that is reported
// of it, so that its streams need not be read. Such a file declares each
// stream's codec, picture size, frame rate and sound format, and its
// duration; reading the streams would add only the format of the decoded
// pictures, and would decode the first picture for it, which for a camera's
// video is often the largest frame of the file, as much work again as the
// thumbnail's own. Files that leave something open (fragmented files without
// a duration, a varying frame rate, several sound streams to choose from,
// cover art, codecs that may carry transparency) are read as any other.
bool headers_describe_streams(const AVFormatContext* format) {
    if (std::string_view(format->iformat->name) != "mov,mp4,m4a,3gp,3g2,mj2") return false;
    if (format->duration == AV_NOPTS_VALUE || format->duration <= 0) return false;
    int videos = 0;
    int sounds = 0;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        const AVCodecParameters* par = stream->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 || !is_opaque_video_codec(par->codec_id) ||
                par->width <= 0 || par->height <= 0 || stream->r_frame_rate.num <= 0 ||
                stream->r_frame_rate.den <= 0 || stream->avg_frame_rate.num <= 0 || stream->avg_frame_rate.den <= 0) {
                return false;
            }
            ++videos;
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            if (par->codec_id == AV_CODEC_ID_NONE || par->ch_layout.nb_channels <= 0 || par->sample_rate <= 0)
                return false;
            ++sounds;
        }
    }
    return videos == 1 && sounds <= 1;
}

// The time of a stream's first packet; 0 when the demuxer does not tell it.
std::int64_t first_time(const AVStream* stream) {
    return stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
}

// The start of a file's timeline in AV_TIME_BASE units: the first time of its
// earliest stream, from which players and the ffmpeg command count positions.
// A file whose streams were not read (an MP4 opened from its headers) is not
// told it: its picture and sound streams' first times give it then.
std::int64_t timeline_start(const AVFormatContext* format) {
    if (format->start_time != AV_NOPTS_VALUE) return format->start_time;
    std::int64_t start = std::numeric_limits<std::int64_t>::max();
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        const AVMediaType type = stream->codecpar->codec_type;
        if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) &&
            stream->start_time != AV_NOPTS_VALUE) {
            start = std::min(start,
                             av_rescale_q(stream->start_time, stream->time_base, AV_TIME_BASE_Q));
        }
    }
    return start == std::numeric_limits<std::int64_t>::max() ? 0 : start;
}

// The time at which a packet's frame is shown; its decoding time when the
// demuxer does not tell (MPEG program streams leave it out of many packets).
std::int64_t shown_time(const AVPacket* packet) {
    return packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
}

// How far from `target` a packet's frame is shown; the largest distance when
// its time is not known.
std::uint64_t distance(const AVPacket* packet, std::int64_t target) {
    const std::int64_t shown = shown_time(packet);
    if (shown == AV_NOPTS_VALUE) return std::numeric_limits<std::uint64_t>::max();
    return shown >= target ? static_cast<std::uint64_t>(shown) - static_cast<std::uint64_t>(target)
                           : static_cast<std::uint64_t>(target) - static_cast<std::uint64_t>(shown);
}

bool is_full_range(const AVFrame* frame) {
    if (frame->color_range == AVCOL_RANGE_JPEG) return true;
    switch (frame->format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::expected<std::unique_ptr<OpenFile>, std::int32_t> OpenFile::open(const std::string& path,
                                                                      const ReadSettings& settings) {
    // A zero byte would end the name early and name another file.
    if (path.find('\0') != std::string::npos) return std::unexpected(fcResultCannotRead);
    // Some demuxers (still pictures) open their file only when they read it,
    // so a missing file would seem to open; a pipe or device would block.
    // Only an existing, readable regular file is read.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(fcResultCannotRead);
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::close(fd);
    } else {
        return std::unexpected(fcResultCannotRead);
    }
    std::unique_ptr<OpenFile> file(new OpenFile());
    file->settings_ = settings;
    if (const std::int32_t rc = file->probe(path); rc != fcResultOk) return std::unexpected(rc);
    return file;
}

OpenFile::~OpenFile() {
    sws_freeContext(scaler_);
    avcodec_free_context(&decoder_);
    if (format_ != nullptr) avformat_close_input(&format_);
}

std::int32_t OpenFile::probe(const std::string& path) {
    // Only plain files are read: the path is never taken as a network or
    // device address, and only demuxers that read just this one file are
    // used. A name is taken as it is, never as a pattern for numbered pictures.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "pattern_type", "none", 0);
    av_dict_set(&options, "format_whitelist", k_demuxers, 0);
    const std::string url = "file:" + path;
    int rc = avformat_open_input(&format_, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        fcMessage(fcMessageDebug, "cannot open %s: %s", path.c_str(), error_text(rc).c_str());
        if (rc == AVERROR(ENOENT) || rc == AVERROR(EACCES) || rc == AVERROR(EISDIR) || rc == AVERROR(ENOTDIR) ||
            rc == AVERROR(EPERM)) {
            return fcResultCannotRead;
        }
        return fcResultNotMedia;
    }
    // A still picture's stream is learnt from its headers and from the one
    // decoding made below; reading its streams here would decode it in full
    // once more; an MP4 whose headers tell all is not read either. The
    // decoders that read other files' streams refuse pictures beyond the
    // budget before allocating them.
    if (!is_still_image_format(format_->iformat) &&
        !(headers_describe_streams(format_) && declared_picture_holds())) {
        std::vector<AVDictionary*> stream_options(format_->nb_streams, nullptr);
        for (AVDictionary*& dict : stream_options) {
            av_dict_set_int(&dict, "max_pixels", k_max_pixels, 0);
        }
        rc = avformat_find_stream_info(format_, stream_options.data());
        for (AVDictionary*& dict : stream_options) av_dict_free(&dict);
        if (rc < 0) {
            fcMessage(fcMessageDebug, "cannot read the streams of %s: %s", path.c_str(),
                      error_text(rc).c_str());
            return fcResultNotMedia;
        }
    }

    video_stream_ = choose_picture_stream();
    audio_stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audio_stream_ < 0) audio_stream_ = -1;

    if (audio_stream_ >= 0 && (settings_.audio_only || video_stream_ < 0)) {
        video_stream_ = -1;
        data_.contentType = 1;
    } else if (video_stream_ >= 0) {
        // An animated picture format holding one frame is a still picture.
        const AVStream* video = format_->streams[video_stream_];
        still_image_ = is_still_image_format(format_->iformat) ||
                       (is_animated_picture_format(format_->iformat) && video->nb_frames == 1);
        data_.contentType = still_image_ ? 2 : 3;
    } else {
        return fcResultNoStream;
    }

    const AVStream* video = video_stream_ >= 0 ? format_->streams[video_stream_] : nullptr;
    const AVStream* audio = audio_stream_ >= 0 ? format_->streams[audio_stream_] : nullptr;
    if (video != nullptr) {
        data_.width = video->codecpar->width;
        data_.height = video->codecpar->height;
        // A picture that the decoders refused to size reports what it declares.
        if (data_.width <= 0 || data_.height <= 0) {
            std::tie(data_.width, data_.height) = declared_size_;
        }
        // A video whose pixels are not square is reported, and drawn, as
        // players show it: its rows stretched to the width its pixels give
        // them.
        if (!still_image_ && data_.width > 0) {
            const int stored_width = data_.width;
            data_.width = shown_width(
                stored_width,
                av_guess_sample_aspect_ratio(format_, const_cast<AVStream*>(video), nullptr));
            stored_per_shown_column_ = static_cast<double>(stored_width) / data_.width;
        }
        data_.codec = avcodec_get_name(video->codecpar->codec_id);
        std::size_t matrix_size = 0;
        const std::uint8_t* matrix =
            av_stream_get_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size);
        const Orientation orientation = matrix_orientation(matrix, matrix_size);
        data_.rotation = orientation.rotation;
        mirror_ = orientation.mirror;
        bool alpha_layer = false;
        codec_ = picture_decoder(video, &alpha_layer);
        data_.hasAlphaChannel = alpha_layer || has_alpha(video->codecpar->format);
    } else {
        data_.codec = avcodec_get_name(audio->codecpar->codec_id);
    }
    if (!still_image_) {
        if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
            data_.duration = static_cast<float>(static_cast<double>(format_->duration) / AV_TIME_BASE);
        } else if (const AVStream* timed = video ? video : audio; timed->duration != AV_NOPTS_VALUE) {
            data_.duration = static_cast<float>(static_cast<double>(timed->duration) * av_q2d(timed->time_base));
        }
    }
    if (video != nullptr && !still_image_) {
        const AVRational rate = av_guess_frame_rate(format_, const_cast<AVStream*>(video), nullptr);
        if (rate.num > 0 && rate.den > 0) data_.fps = static_cast<float>(av_q2d(rate));
    }
    if (audio != nullptr) data_.numAudioChannels = audio->codecpar->ch_layout.nb_channels;
    data_.artist = find_tag(format_, video, audio, "artist");
    data_.title = find_tag(format_, video, audio, "title");
    data_.supportsHwDecode = false;
    // Pictures tell their orientation (a photo's orientation tag) and whether
    // they really are transparent only once decoded.
    if (video != nullptr && (still_image_ || is_animated_picture_format(format_->iformat))) {
        inspect_picture();
    }
    return fcResultOk;
}

void OpenFile::inspect_picture() {
    if (too_large_) return;
    if (still_image_ && codec_ != nullptr && codec_->id == AV_CODEC_ID_MJPEG) {
        // A JPEG photo has no transparency, and its orientation tag is read
        // from its data: it is decoded only for a snapshot, at the scale that
        // the snapshot needs.
        if (first_packet_ || read_first_packet(video_stream_)) {
            const Orientation orientation = jpeg_orientation(
                {first_packet_->data, static_cast<std::size_t>(first_packet_->size)});
            data_.rotation = orientation.rotation;
            mirror_ = orientation.mirror;
        }
        data_.hasAlphaChannel = false;
        return;
    }
    // A TIFF picture's orientation tag stands in the first directory of its
    // data, which FFmpeg's decoder does not read. Its data (the whole file,
    // one packet) is read once, for the tag and for the decoding below.
    PacketPtr tiff;
    if (still_image_ && codec_ != nullptr && codec_->id == AV_CODEC_ID_TIFF &&
        read_first_packet(video_stream_)) {
        tiff = std::move(first_packet_);
        const Orientation orientation =
            tiff_orientation({tiff->data, static_cast<std::size_t>(tiff->size)});
        data_.rotation = orientation.rotation;
        mirror_ = orientation.mirror;
    }
    // Other still pictures are decoded at the smallest scale their decoder
    // offers: a snapshot that needs more detail decodes them again.
    const int lowres = still_image_ ? max_lowres() : 0;
    if (open_decoder(lowres, /*frame_threads=*/false) != fcResultOk) return;
    FramePtr frame(av_frame_alloc());
    if (!frame) return;
    if (tiff ? !decode_alone(tiff.get(), frame.get()) : decode_at(0.0, frame.get()) != fcResultOk)
        return;
    if (const AVFrameSideData* matrix =
            av_frame_get_side_data(frame.get(), AV_FRAME_DATA_DISPLAYMATRIX)) {
        const Orientation orientation = matrix_orientation(matrix->data, matrix->size);
        data_.rotation = orientation.rotation;
        mirror_ = orientation.mirror;
    }
    data_.hasAlphaChannel = carries_alpha(frame.get());
    // A still picture is rendered from this decoding when it has detail
    // enough.
    if (still_image_) {
        picture_ = std::move(frame);
        picture_eighths_ = 8 >> lowres;
    }
}

int OpenFile::max_lowres() const {
    // An eighth is as far as JPEG's decoder goes; JPEG 2000's could go
    // further, but only as far as each file's own resolution levels.
    return codec_ != nullptr ? std::min<int>(codec_->max_lowres, 3) : 0;
}

int OpenFile::eighths_for(const SnapshotTarget& target, int smallest) const {
    // The smallest fraction of the full size, a power of two, at which the
    // part of the picture that the insets keep still has at least the
    // pixels of the snapshot in each direction (of the stored picture,
    // before turning).
    const int quarter = quarter_turns(target.rotation);
    const CropRect crop = source_crop(data_.width, data_.height, target.insets, quarter);
    const std::int64_t kept_width = data_.width - crop.left - crop.right;
    const std::int64_t kept_height = data_.height - crop.top - crop.bottom;
    const bool odd = (quarter & 1) != 0;
    const std::int64_t width = odd ? target.height : target.width;
    const std::int64_t height = odd ? target.width : target.height;
    int eighths = 8;
    while (eighths / 2 >= smallest && kept_width * (eighths / 2) / 8 >= width &&
           kept_height * (eighths / 2) / 8 >= height) {
        eighths /= 2;
    }
    return eighths;
}

int OpenFile::choose_picture_stream() {
    // The picture stream: not cover art, decodable, the default one first,
    // then the largest. A stream whose size the decoders did not read (they
    // refuse pictures beyond the budget) is taken only when there is no other
    // and its headers declare a size.
    int chosen = -1;
    long best_area = -1;
    bool best_default = false;
    int unsized = -1;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        const AVStream* stream = format_->streams[i];
        const AVCodecParameters* par = stream->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) continue;
        if (avcodec_find_decoder(par->codec_id) == nullptr) continue;
        if (par->width <= 0 || par->height <= 0) {
            if (unsized < 0) unsized = static_cast<int>(i);
            continue;
        }
        const bool is_default = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
        const long area = static_cast<long>(par->width) * par->height;
        if (chosen < 0 || (is_default && !best_default) ||
            (is_default == best_default && area > best_area)) {
            chosen = static_cast<int>(i);
            best_area = area;
            best_default = is_default;
        }
    }
    if (chosen >= 0) {
        too_large_ = best_area > k_max_pixels;
    } else if (unsized >= 0) {
        // Still pictures are always sized from their headers.
        const auto [width, height] = declared_size(unsized);
        const std::int64_t area = static_cast<std::int64_t>(width) * height;
        if (area > k_max_pixels || (area > 0 && is_still_image_format(format_->iformat))) {
            chosen = unsized;
            too_large_ = area > k_max_pixels;
            declared_size_ = {width, height};
        }
    }
    return chosen;
}

bool OpenFile::declared_picture_holds() const {
    // A sample entry's picture size is only what the file claims: decoders
    // and players show the size that the stream's own sequence parameters
    // give. An H.264 stream's are in the headers too, and are compared at no
    // cost; a file whose sizes differ is read as any other, so that the
    // decoder's size holds. So is one whose pixels are not square by its
    // sequence parameters alone (its headers tell no pixel shape): the
    // decoder tells their shape.
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        const AVStream* stream = format_->streams[i];
        const AVCodecParameters* par = stream->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO || par->codec_id != AV_CODEC_ID_H264 ||
            par->extradata == nullptr)
            continue;
        const auto picture = avc_picture(
            {par->extradata, static_cast<std::size_t>(std::max(par->extradata_size, 0))});
        if (!picture) continue;
        if (picture->size != std::pair{par->width, par->height}) {
            fcMessage(fcMessageDebug,
                      "the headers declare %dx%d pictures, the sequence parameters %dx%d",
                      par->width, par->height, picture->size.first, picture->size.second);
            return false;
        }
        const auto [across, down] = picture->sample_aspect;
        if (across != down && stream->sample_aspect_ratio.num <= 0) {
            fcMessage(fcMessageDebug, "the sequence parameters alone give the pixels' shape, %d:%d",
                      across, down);
            return false;
        }
    }
    return true;
}

bool OpenFile::read_first_packet(int stream_index) {
    PacketPtr packet(av_packet_alloc());
    if (!packet) return false;
    AVStream* stream = format_->streams[stream_index];
    // The packets read while probing are read again from the start.
    av_seek_frame(format_, stream_index, first_time(stream), AVSEEK_FLAG_BACKWARD);
    read_started_ = true;
    while (av_read_frame(format_, packet.get()) >= 0) {
        if (packet->stream_index == stream_index) {
            first_packet_ = std::move(packet);
            return true;
        }
        av_packet_unref(packet.get());
    }
    return false;
}

std::pair<int, int> OpenFile::declared_size(int stream_index) {
    AVStream* stream = format_->streams[stream_index];
    // A JPEG photo's headers are read from its data, which is read once for
    // its orientation and its decoding as well.
    if (stream->codecpar->codec_id == AV_CODEC_ID_MJPEG && is_still_image_format(format_->iformat) &&
        read_first_packet(stream_index)) {
        if (const auto size =
                jpeg_size({first_packet_->data, static_cast<std::size_t>(first_packet_->size)})) {
            return *size;
        }
    }
    // A decoder without the pixel budget reads the headers of the stream's
    // first packet; it is refused every picture buffer and skips the picture
    // data where it can, so nothing of the picture's size is allocated.
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (context == nullptr) return {0, 0};
    std::pair<int, int> size{0, 0};
    if (avcodec_parameters_to_context(context, stream->codecpar) >= 0) {
        context->thread_count = 1;
        context->skip_frame = AVDISCARD_ALL;
        context->get_buffer2 = refuse_picture_buffer;
        if (avcodec_open2(context, codec, nullptr) >= 0) {
            PacketPtr packet(av_packet_alloc());
            FramePtr frame(av_frame_alloc());
            // The packets read while probing are read again from the start,
            // unless the first packet is read already.
            const bool have_first = first_packet_ != nullptr;
            if (!have_first) av_seek_frame(format_, stream_index, first_time(stream), AVSEEK_FLAG_BACKWARD);
            read_started_ = true;
            for (int read = 0; packet && frame && read < 64; ++read) {
                if (read == 0 && have_first) {
                    if (av_packet_ref(packet.get(), first_packet_.get()) < 0) break;
                } else if (av_read_frame(format_, packet.get()) < 0) {
                    break;
                }
                const bool ours = packet->stream_index == stream_index;
                if (ours && avcodec_send_packet(context, packet.get()) >= 0) {
                    while (avcodec_receive_frame(context, frame.get()) >= 0) {
                        av_frame_unref(frame.get());
                    }
                }
                av_packet_unref(packet.get());
                if (ours && context->width > 0 && context->height > 0) break;
            }
            size = {context->width, context->height};
        }
    }
    avcodec_free_context(&context);
    return size;
}

void OpenFile::set_effects(const std::vector<fcEffect>& effects) {
    for (const fcEffect& effect : effects) {
        fcMessage(fcMessageDebug, "effect passed over: %s (%s)", effect.name.c_str(), effect.renderId.c_str());
    }
}

std::int32_t OpenFile::open_decoder(int lowres, bool frame_threads) {
    if (decoder_ != nullptr && decoder_lowres_ == lowres && decoder_frame_threads_ == frame_threads)
        return fcResultOk;
    avcodec_free_context(&decoder_);
    AVStream* stream = format_->streams[video_stream_];
    const AVCodec* codec = codec_;
    if (codec == nullptr) return fcResultNoPicture;
    decoder_ = avcodec_alloc_context3(codec);
    if (decoder_ == nullptr) return fcResultOutOfResources;
    if (avcodec_parameters_to_context(decoder_, stream->codecpar) < 0) return fcResultOutOfResources;
    decoder_->pkt_timebase = stream->time_base;
    decoder_->max_pixels = k_max_pixels;
    decoder_->thread_count = settings_.decoder_threads;
    // Frame threads decode several frames at once and hold each back until
    // the others have started: they pay only for a run of frames. Slice
    // threads share out one frame.
    decoder_->thread_type = frame_threads ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
    decoder_->lowres = lowres;
    decoder_lowres_ = lowres;
    decoder_frame_threads_ = frame_threads;
    if (const int rc = avcodec_open2(decoder_, codec, nullptr); rc < 0) {
        fcMessage(fcMessageDebug, "cannot open the %s decoder: %s", codec->name, error_text(rc).c_str());
        avcodec_free_context(&decoder_);
        return fcResultDecodeFailed;
    }
    // Only the picture stream's packets are needed from here on.
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        if (static_cast<int>(i) != video_stream_) format_->streams[i]->discard = AVDISCARD_ALL;
    }
    return fcResultOk;
}

std::int32_t OpenFile::decode_still(const SnapshotTarget& target) {
    if (first_packet_ && codec_ != nullptr && codec_->id == AV_CODEC_ID_MJPEG) {
        const std::span<const std::uint8_t> jpeg{first_packet_->data,
                                                 static_cast<std::size_t>(first_packet_->size)};
        // A photo that no decoder reads is not shown as the blank frame a
        // decoder may still give for it, and one with too many scans is not
        // read for minutes.
        if (const auto checked = check_jpeg_markers(jpeg); !checked) {
            fcMessage(fcMessageDebug, "the JPEG picture is not decoded: %s", checked.error());
            return fcResultDecodeFailed;
        }
        // libjpeg-turbo scales by any eighth, but by halves, quarters and
        // eighths far faster than by the others.
        const int eighths = eighths_for(target, 1);
        if (picture_ && picture_eighths_ == eighths) return fcResultOk;
        if (FramePtr decoded = decode_jpeg(jpeg, eighths)) {
            ++frames_decoded_;
            picture_ = std::move(decoded);
            picture_eighths_ = eighths;
            return fcResultOk;
        }
        fcMessage(fcMessageDebug, "libjpeg-turbo cannot decode the picture; FFmpeg's decoder reads it");
    }
    const int eighths = eighths_for(target, 8 >> max_lowres());
    if (picture_ && picture_eighths_ == eighths) return fcResultOk;
    FramePtr frame(av_frame_alloc());
    if (!frame) return fcResultOutOfResources;
    // FFmpeg's JPEG decoder does not scale every picture down (not lossless
    // ones, CMYK and YCCK ones, nor unusual chroma sampling): those are
    // decoded at their full size, and scaled afterwards.
    for (const int scale : {eighths, 8}) {
        const int lowres = std::bit_width(static_cast<unsigned>(8 / scale)) - 1;
        std::int32_t rc = open_decoder(lowres, /*frame_threads=*/false);
        if (rc == fcResultOk) rc = decode_at(0.0, frame.get());
        if (rc == fcResultOk) {
            picture_ = std::move(frame);
            picture_eighths_ = scale;
            return fcResultOk;
        }
        if (scale == 8) return rc;
        fcMessage(fcMessageDebug,
                  "the picture cannot be decoded scaled down; decoding it at full size");
    }
    return fcResultDecodeFailed;
}

std::int32_t OpenFile::snapshot(double time, const SnapshotTarget& target) {
    if (video_stream_ < 0) return fcResultNoPicture;
    if (target.buffer == nullptr || target.width <= 0 || target.height <= 0) return fcResultInvalidArgument;
    if (too_large_) return fcResultTooLarge;
    FramePtr frame(av_frame_alloc());
    if (!frame) return fcResultOutOfResources;
    if (!still_image_) {
        // A negative time leaves the frame to this library: one key frame,
        // decoded on its own, which frame threads would only hold back.
        const bool representative = std::isnan(time) || time < 0.0;
        if (const std::int32_t rc = open_decoder(0, /*frame_threads=*/!representative); rc != fcResultOk)
            return rc;
        if (const std::int32_t rc = decode_at(time, frame.get()); rc != fcResultOk) return rc;
        return render(frame.get(), target, 8);
    }
    // A still picture is decoded scaled down as far as it still covers the
    // snapshot; its decoding is kept for the snapshots of this open that it
    // covers, which render as from a decoding of their own.
    if (const std::int32_t rc = decode_still(target); rc != fcResultOk) return rc;
    // Rendering cuts the frame it is given: it gets its own reference.
    if (av_frame_ref(frame.get(), picture_.get()) < 0) return fcResultOutOfResources;
    return render(frame.get(), target, picture_eighths_);
}

bool OpenFile::seek(std::int64_t timestamp) {
    return av_seek_frame(format_, video_stream_, timestamp, AVSEEK_FLAG_BACKWARD) >= 0 ||
           avformat_seek_file(format_, video_stream_, INT64_MIN, timestamp, timestamp, 0) >= 0;
}

void OpenFile::seek_to_start() {
    // A second early first: demuxers that seek by decoding time would
    // otherwise land after the first key frame when the stream's first frames
    // are decoded before they are shown. Not all demuxers seek before the
    // start, though.
    const AVStream* stream = format_->streams[video_stream_];
    const std::int64_t start = first_time(stream);
    if (!seek(start - av_rescale_q(1, AVRational{1, 1}, stream->time_base)) && !seek(start)) {
        fcMessage(fcMessageDebug, "cannot seek; decoding on from the current position");
    }
}

bool OpenFile::find_key_frame(std::int64_t target, std::int64_t start, AVPacket* key) {
    // Demuxers that seek by byte position or by the time of any packet (MPEG
    // transport and program streams, FLV) land on frames that are not key
    // frames, and often after the key frame that the target needs. Packets
    // are read up to the first key frame; when that is shown after the target
    // (or the target is passed first), the seek is made earlier, by one second
    // and then doubling, until the start of the stream.
    AVStream* stream = format_->streams[video_stream_];
    const std::int64_t second = av_rescale_q(1, AVRational{1, 1}, stream->time_base);
    std::int64_t back = 0;
    while (true) {
        const bool from_start = target - back <= start;
        if (from_start) {
            if (read_started_) seek_to_start();
        } else if (!seek(target - back)) {
            fcMessage(fcMessageDebug, "cannot seek; decoding on from the current position");
        }
        read_started_ = true;
        bool passed = false;
        while (!passed && av_read_frame(format_, key) >= 0) {
            if (key->stream_index != video_stream_) {
                av_packet_unref(key);
                continue;
            }
            ++packets_read_;
            const std::int64_t shown = key->pts != AV_NOPTS_VALUE ? key->pts : key->dts;
            if ((key->flags & AV_PKT_FLAG_KEY) != 0 || still_image_) {
                if (from_start || shown == AV_NOPTS_VALUE || shown <= target) return true;
                passed = true;
            } else {
                const std::int64_t decoded = key->dts != AV_NOPTS_VALUE ? key->dts : key->pts;
                passed = !from_start && decoded != AV_NOPTS_VALUE && decoded > target;
            }
            av_packet_unref(key);
        }
        if (from_start) return false;
        back = back == 0 ? second : back * 2;
    }
}

bool OpenFile::find_representative_key_frame(std::int64_t target, AVPacket* key) {
    // The demuxer is asked for the first key frame from the target on and
    // for the one at or before it, and the one shown nearer the target is
    // taken. Both are only read, not decoded. Asking for each by its side
    // leaves it to the demuxer how it finds them: containers index by times
    // of their own (MP4 by the time of decoding), or an index may not know
    // the key frames further on yet (Matroska's cues). Demuxers without any
    // index of key frames are read through instead.
    auto read_key_frame = [&](AVPacket* packet) {
        read_started_ = true;
        while (av_read_frame(format_, packet) >= 0) {
            if (packet->stream_index == video_stream_) {
                ++packets_read_;
                if ((packet->flags & AV_PKT_FLAG_KEY) != 0) return true;
            }
            av_packet_unref(packet);
        }
        return false;
    };
    PacketPtr before(av_packet_alloc());
    if (!before) return false;
    if ((format_->iformat->flags & AVFMT_TS_DISCONT) != 0)
        return read_nearest_key_frame(target, key, before.get());
    const bool found_after = av_seek_frame(format_, video_stream_, target, 0) >= 0 && read_key_frame(key);
    const bool found_before = seek(target) && read_key_frame(before.get());
    if (found_before && (!found_after || distance(before.get(), target) < distance(key, target))) {
        av_packet_unref(key);
        av_packet_move_ref(key, before.get());
        return true;
    }
    return found_after;
}

bool OpenFile::read_nearest_key_frame(std::int64_t target, AVPacket* key, AVPacket* next) {
    // Demuxers whose times may jump (MPEG transport and program streams)
    // keep no index of key frames: their seeks land by the time of any
    // packet, and often past the key frame nearest the target, which the
    // frames decoded before it are shown after. The key frame shown at or
    // before the target is found as for decoding the frame there, and the
    // stream is read on to the first key frame shown after the target, or
    // until no later key frame can be nearer.
    const AVStream* stream = format_->streams[video_stream_];
    if (!find_key_frame(target, first_time(stream), key)) return false;
    if (shown_time(key) == AV_NOPTS_VALUE || shown_time(key) > target) return true;
    while (av_read_frame(format_, next) >= 0) {
        if (next->stream_index != video_stream_) {
            av_packet_unref(next);
            continue;
        }
        ++packets_read_;
        const bool key_frame = (next->flags & AV_PKT_FLAG_KEY) != 0;
        const std::int64_t shown = shown_time(next);
        const std::int64_t decoded = next->dts != AV_NOPTS_VALUE ? next->dts : next->pts;
        // A later key frame still shown at or before the target is nearer.
        if (key_frame && shown != AV_NOPTS_VALUE &&
            (shown <= target || distance(next, target) < distance(key, target))) {
            av_packet_unref(key);
            av_packet_move_ref(key, next);
        }
        // Frames are shown no earlier than they are decoded: once a packet is
        // decoded as far after the target as the key frame in hand is shown
        // before it, no later key frame is nearer.
        const bool passed = (key_frame && (shown == AV_NOPTS_VALUE || shown > target)) ||
                            (decoded != AV_NOPTS_VALUE && decoded > target &&
                             distance(key, target) <= static_cast<std::uint64_t>(decoded) -
                                                          static_cast<std::uint64_t>(target));
        av_packet_unref(next);
        if (passed) break;
    }
    return true;
}

std::int32_t OpenFile::decode_at(double time, AVFrame* out) {
    AVStream* stream = format_->streams[video_stream_];
    const std::int64_t start = first_time(stream);
    const bool representative = !still_image_ && (std::isnan(time) || time < 0.0);
    std::int64_t target = start;
    if (!still_image_) {
        // A representative frame is looked for at a third of the duration,
        // past fades and titles at the start.
        double seconds = representative ? (data_.duration > 0.0f ? data_.duration / 3.0 : 0.0) : time;
        seconds = std::min(seconds, 1e9);
        // Times count on the file's timeline, from its start, as a player
        // shows them, not from the picture stream's first frame: that may
        // come later (after an edit list's empty edit, or by the frames'
        // reordering delay in a fragmented MP4).
        target = av_rescale_q(timeline_start(format_) + std::llround(seconds * AV_TIME_BASE),
                              AV_TIME_BASE_Q, stream->time_base);
    }

    PacketPtr packet(av_packet_alloc());
    if (!packet) return fcResultOutOfResources;
    avcodec_flush_buffers(decoder_);
    if (representative) {
        // A key frame near the target serves as well as the frame at it and
        // costs one frame to decode.
        if (find_representative_key_frame(target, packet.get()) && decode_alone(packet.get(), out))
            return fcResultOk;
        fcMessage(fcMessageDebug, "no key frame to stand for the video; decoding the frame at a third");
    }
    // Decoding starts at a key frame shown at or before the target. A stream
    // without any key frame is decoded from its start as it comes.
    const bool keyed = find_key_frame(target, start, packet.get());
    if (!keyed) seek_to_start();
    return decode_forward(target, keyed ? packet.get() : nullptr, out) ? fcResultOk : fcResultDecodeFailed;
}

bool OpenFile::decode_alone(AVPacket* key, AVFrame* out) {
    decoder_->skip_frame = AVDISCARD_DEFAULT;
    const int sent = avcodec_send_packet(decoder_, key);
    av_packet_unref(key);
    // The decoder gives the frame up once it knows no other comes.
    bool decoded = false;
    if (sent >= 0 && avcodec_send_packet(decoder_, nullptr) >= 0) {
        av_frame_unref(out);
        decoded = avcodec_receive_frame(decoder_, out) >= 0;
        if (decoded) ++frames_decoded_;
    }
    avcodec_flush_buffers(decoder_);
    return decoded;
}

bool OpenFile::decode_forward(std::int64_t target, AVPacket* first, AVFrame* out) {
    FramePtr frame(av_frame_alloc());
    PacketPtr owned(av_packet_alloc());
    if (!frame || !owned) {
        if (first != nullptr) av_packet_unref(first);
        return false;
    }
    AVPacket* packet = first != nullptr ? first : owned.get();
    const bool exact = settings_.accurate_seek && !still_image_;
    bool have_frame = false;
    // Takes a decoded frame; true once it is the one to render: the first at
    // or after the target, as the frames before it only lead up to it.
    auto take = [&](AVFrame* decoded) {
        ++frames_decoded_;
        av_frame_unref(out);
        av_frame_move_ref(out, decoded);
        have_frame = true;
        const std::int64_t ts = out->best_effort_timestamp;
        return !exact || ts == AV_NOPTS_VALUE || ts >= target;
    };
    auto receive_all = [&]() {
        while (avcodec_receive_frame(decoder_, frame.get()) >= 0) {
            if (take(frame.get())) return true;
        }
        return false;
    };

    // The smallest presentation time at or after the target among the packets
    // sent so far: the frame to render unless an earlier one still comes.
    std::int64_t candidate = AV_NOPTS_VALUE;
    bool pending = first != nullptr;  // the key frame is the first packet to send
    while (pending || av_read_frame(format_, packet) >= 0) {
        if (!pending) {
            if (packet->stream_index != video_stream_) {
                av_packet_unref(packet);
                continue;
            }
            ++packets_read_;
        }
        pending = false;
        // Every later packet is shown at or after its decoding time, so once
        // that reaches the candidate no later packet can be the frame to
        // render, nor one it refers to: the decoder is drained instead.
        if (exact && candidate != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE && packet->dts >= candidate) {
            av_packet_unref(packet);
            break;
        }
        // Frames that cannot be the one to render and that no other frame
        // refers to need not be decoded at all.
        const bool timed = exact && packet->pts != AV_NOPTS_VALUE;
        const bool not_shown =
            timed && (packet->pts < target || (candidate != AV_NOPTS_VALUE && packet->pts > candidate));
        if (timed && packet->pts >= target && (candidate == AV_NOPTS_VALUE || packet->pts < candidate)) {
            candidate = packet->pts;
        }
        decoder_->skip_frame = not_shown ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        int rc = avcodec_send_packet(decoder_, packet);
        bool done = false;
        if (rc == AVERROR(EAGAIN)) {
            done = receive_all();
            if (!done) rc = avcodec_send_packet(decoder_, packet);
        }
        av_packet_unref(packet);
        // A damaged packet is passed over; the frames after it may still decode.
        if (done || receive_all()) return true;
    }
    // The frames still inside the decoder; at the end of the file the last
    // one. A decoder with frame threads reports the error of a damaged
    // packet (a file cut short ends in one) only when that packet's turn
    // comes as it is drained, and gives the frames it holds back after it
    // (those shown later) in the calls that follow: it is drained until it
    // has no frame left. FFmpeg itself ends a drain that gives only errors.
    decoder_->skip_frame = AVDISCARD_DEFAULT;
    avcodec_send_packet(decoder_, nullptr);
    bool found = false;
    for (int errors = 0; !found && errors <= k_max_drain_errors;) {
        const int rc = avcodec_receive_frame(decoder_, frame.get());
        if (rc >= 0) {
            found = take(frame.get());
        } else if (rc == AVERROR_EOF || rc == AVERROR(EAGAIN)) {
            break;
        } else {
            ++errors;
        }
    }
    avcodec_flush_buffers(decoder_);
    return found || have_frame;
}

std::int32_t OpenFile::render(AVFrame* frame, const SnapshotTarget& target, int eighths) {
    const int quarter = quarter_turns(target.rotation);
    // The insets count pixels of the picture at its full size as it is
    // shown: where its pixels are not square, the stored picture has fewer
    // or more columns than are shown. The upright picture's sides are the
    // stored picture's rows for a quarter turn.
    const float scale = static_cast<float>(eighths) / 8.0f;
    const auto columns = static_cast<float>(stored_per_shown_column_);
    const float across = (quarter & 1) != 0 ? scale : scale * columns;
    const float down = (quarter & 1) != 0 ? scale * columns : scale;
    const fcINSETSf insets{target.insets.top * down, target.insets.bottom * down,
                           target.insets.left * across, target.insets.right * across};
    // The insets cut the picture as it is shown, mirrored by its orientation:
    // the sides of the stored picture that they cut trade places with the
    // mirror.
    CropRect crop = source_crop(frame->width, frame->height, insets, quarter);
    if ((mirror_ & fcFlipHorizontal) != 0) std::swap(crop.left, crop.right);
    if ((mirror_ & fcFlipVertical) != 0) std::swap(crop.top, crop.bottom);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) return fcResultDecodeFailed;
    const bool source_alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;

    // Pictures packed below a byte per pixel cannot be cut at any column:
    // they are turned into BGRA first.
    FramePtr unpacked;
    if (crop != CropRect{} && (desc->flags & AV_PIX_FMT_FLAG_BITSTREAM) != 0) {
        unpacked.reset(av_frame_alloc());
        if (!unpacked) return fcResultOutOfResources;
        unpacked->format = AV_PIX_FMT_BGRA;
        unpacked->width = frame->width;
        unpacked->height = frame->height;
        if (av_frame_get_buffer(unpacked.get(), 0) < 0) return fcResultOutOfResources;
        SwsContext* convert =
            sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                           frame->height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
        if (convert == nullptr) return fcResultOutOfResources;
        sws_scale(convert, frame->data, frame->linesize, 0, frame->height, unpacked->data, unpacked->linesize);
        sws_freeContext(convert);
        frame = unpacked.get();
    }
    if (crop != CropRect{}) {
        frame->crop_left = static_cast<std::size_t>(crop.left);
        frame->crop_top = static_cast<std::size_t>(crop.top);
        frame->crop_right = static_cast<std::size_t>(crop.right);
        frame->crop_bottom = static_cast<std::size_t>(crop.bottom);
        if (av_frame_apply_cropping(frame, AV_FRAME_CROP_UNALIGNED) < 0) return fcResultDecodeFailed;
    }

    // Scale into the picture before it is turned. libswscale writes whole
    // blocks of pixels on some paths (YUV to BGRA at the same size writes up
    // to 16 pixels past a row's end), so it writes into rows of its own,
    // aligned for its vector stores and padded by more than a block, and not
    // into the caller's buffer of exactly the picture's size.
    const bool odd = (quarter & 1) != 0;
    const int scaled_width = odd ? target.height : target.width;
    const int scaled_height = odd ? target.width : target.height;
    const std::ptrdiff_t stride =
        FFALIGN(static_cast<std::ptrdiff_t>(scaled_width) * 4, k_canvas_align) + k_canvas_align;
    const std::size_t canvas_bytes =
        static_cast<std::size_t>(stride) * static_cast<std::size_t>(scaled_height);
    if (canvas_size_ < canvas_bytes) {
        canvas_.reset(static_cast<std::uint8_t*>(av_malloc(canvas_bytes)));
        canvas_size_ = canvas_ ? canvas_bytes : 0;
        if (!canvas_) return fcResultOutOfResources;
    }
    const auto source_format = static_cast<AVPixelFormat>(frame->format);
    // Bilinear scaling widens its filter to the reduction as bicubic does,
    // for about half the work and a tenth of the setting up. (The scaler's
    // own threads are not used: the rows where their shares meet come out
    // differently from one run to the next.)
    scaler_ = sws_getCachedContext(scaler_, frame->width, frame->height, source_format, scaled_width, scaled_height,
                                   AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler_ == nullptr) return fcResultOutOfResources;
    if ((desc->flags & AV_PIX_FMT_FLAG_RGB) == 0 && desc->nb_components >= 3 && unpacked == nullptr) {
        int* inverse = nullptr;
        int* table = nullptr;
        int source_range = 0;
        int dest_range = 0;
        int brightness = 0;
        int contrast = 0;
        int saturation = 0;
        if (sws_getColorspaceDetails(scaler_, &inverse, &source_range, &table, &dest_range, &brightness, &contrast,
                                     &saturation) >= 0) {
            sws_setColorspaceDetails(scaler_, sws_getCoefficients(sws_colorspace(frame)), is_full_range(frame) ? 1 : 0,
                                     table, 1, brightness, contrast, saturation);
        }
    }
    std::uint8_t* dst_data[4] = {canvas_.get(), nullptr, nullptr, nullptr};
    int dst_linesize[4] = {static_cast<int>(stride), 0, 0, 0};
    const int rows = sws_scale(scaler_, frame->data, frame->linesize, 0, frame->height, dst_data, dst_linesize);
    if (rows != scaled_height) return fcResultDecodeFailed;
    // The picture's own mirror comes before the turn, the asked one after it.
    const auto flip = static_cast<fcFlipMode>(target.flip ^ turned_flip(mirror_, quarter));
    copy_turned(canvas_.get(), stride, scaled_width, scaled_height, target.buffer, quarter, flip);
    if (target.alpha == fcAlphaPremultiplied && source_alpha) {
        unpremultiply(target.buffer, static_cast<std::size_t>(target.width) * static_cast<std::size_t>(target.height));
    }
    return fcResultOk;
}

}  // namespace fcapi_detail
