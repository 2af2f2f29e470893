#pragma once

// One open media file: its demuxer, the streams that matter, and the picture
// decoder (opened at the first snapshot, or for pictures as they are opened).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fcapi.h"

struct AVCodec;
struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace fcapi_detail {

/// Frees a decoded frame.
struct FrameFree {
    void operator()(AVFrame* frame) const;
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

/// Frees a packet.
struct PacketFree {
    void operator()(AVPacket* packet) const;
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

/// How a file is read.
struct ReadSettings {
    /// Read the file as a sound file (its pictures are not prepared).
    bool audio_only = false;
    /// Decoder threads; 0 for one per processor.
    int decoder_threads = 0;
    /// Decode forward from the key frame to the frame at the asked time.
    bool accurate_seek = true;
};

/// What a snapshot is asked to produce.
struct SnapshotTarget {
    std::uint8_t* buffer = nullptr;
    int width = 0;
    int height = 0;
    fcINSETSf insets;
    fcFlipMode flip = fcFlipNone;
    std::int32_t rotation = 0;
    fcAlphaType alpha = fcAlphaStraight;
};

class OpenFile {
public:
    /// Opens and probes `path`, which must name an existing, readable regular
    /// file; fails with an fcResult code.
    [[nodiscard]] static std::expected<std::unique_ptr<OpenFile>, std::int32_t> open(
        const std::string& path, const ReadSettings& settings);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    /// What the file holds.
    [[nodiscard]] const fcMediaData& media_data() const { return data_; }

    /// Keeps the effects for this file's snapshots; reports those it passes over.
    void set_effects(const std::vector<fcEffect>& effects);

    /// Renders the frame at `time` seconds into `target`; an fcResult code.
    [[nodiscard]] std::int32_t snapshot(double time, const SnapshotTarget& target);

    /// Packets read and frames decoded by this file's snapshots so far.
    [[nodiscard]] std::uint64_t packets_read() const { return packets_read_; }
    [[nodiscard]] std::uint64_t frames_decoded() const { return frames_decoded_; }

private:
    OpenFile() = default;

    [[nodiscard]] std::int32_t probe(const std::string& path);
    [[nodiscard]] int choose_picture_stream();
    [[nodiscard]] std::pair<int, int> declared_size(int stream_index);
    /// Whether the picture size that an MP4's headers declare for its video
    /// stream is the one its sequence parameters give, and the headers tell
    /// the pixels' shape where those give one, as far as they are known.
    [[nodiscard]] bool declared_picture_holds() const;
    /// Reads the first packet of the stream `stream_index` from the start
    /// into `first_packet_`; false when there is none.
    [[nodiscard]] bool read_first_packet(int stream_index);
    /// Opens the picture decoder to decode at 1 / 2^`lowres` of the full
    /// size, with frame threads or not, unless it is open so.
    [[nodiscard]] std::int32_t open_decoder(int lowres, bool frame_threads);
    /// The largest reduction (a power of two) of a still picture's decoder.
    [[nodiscard]] int max_lowres() const;
    /// The smallest fraction n / 8 of a still picture's full size that still
    /// covers `target`, n a power of two from `smallest` to 8.
    [[nodiscard]] int eighths_for(const SnapshotTarget& target, int smallest) const;
    /// Decodes the first picture of a still or animated picture for what only
    /// the decoded picture tells: its orientation and its transparency.
    void inspect_picture();
    /// Makes `picture_` the still picture decoded at a scale that covers `target`.
    [[nodiscard]] std::int32_t decode_still(const SnapshotTarget& target);
    /// Seeks the picture stream to the packet at or before `timestamp`; false
    /// when the demuxer cannot.
    [[nodiscard]] bool seek(std::int64_t timestamp);
    /// Seeks the picture stream to its first packet.
    void seek_to_start();
    /// Reads the picture stream's first packet to decode for `target` into
    /// `key`: a key frame shown at or before it; false when there is none.
    [[nodiscard]] bool find_key_frame(std::int64_t target, std::int64_t start, AVPacket* key);
    /// Reads into `key` the key frame that stands for the whole video: the
    /// one nearest `target` by the stream's index, or without one the first
    /// read from `target` on; false when none is found that way.
    [[nodiscard]] bool find_representative_key_frame(std::int64_t target, AVPacket* key);
    /// For demuxers without an index of key frames: reads into `key` the
    /// key frame shown nearest `target`, of the last one shown at or before
    /// it and the next after it (read through `next`); false when none is
    /// found.
    [[nodiscard]] bool read_nearest_key_frame(std::int64_t target, AVPacket* key, AVPacket* next);
    [[nodiscard]] std::int32_t decode_at(double time, AVFrame* out);
    /// Decodes the key frame `key` on its own into `out`.
    [[nodiscard]] bool decode_alone(AVPacket* key, AVFrame* out);
    /// Sends the picture stream's packets to the decoder, `first` (when not
    /// null) and then those read from the demuxer's position, until the
    /// first frame shown at or after `target` comes out into `out` (with
    /// accurate seeking; else the first frame that comes out). False when no
    /// frame could be decoded.
    [[nodiscard]] bool decode_forward(std::int64_t target, AVPacket* first, AVFrame* out);
    /// Renders `frame`, decoded at `eighths` / 8 of the picture's full size.
    [[nodiscard]] std::int32_t render(AVFrame* frame, const SnapshotTarget& target, int eighths);

    ReadSettings settings_;
    AVFormatContext* format_ = nullptr;
    const AVCodec* codec_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    /// The picture decoder's reduction and whether it decodes with frame threads.
    int decoder_lowres_ = 0;
    bool decoder_frame_threads_ = false;
    /// A still picture's first packet, read once: a JPEG photo's whole data.
    PacketPtr first_packet_;
    /// A still picture's decoded frame, kept for its snapshots, and the
    /// eighths of its full size at which it was decoded.
    FramePtr picture_;
    int picture_eighths_ = 0;
    SwsContext* scaler_ = nullptr;

    int video_stream_ = -1;
    int audio_stream_ = -1;
    bool still_image_ = false;
    /// The picture is beyond the pixel budget: it is reported, never decoded.
    bool too_large_ = false;
    std::pair<int, int> declared_size_{0, 0};
    bool read_started_ = false;
    fcMediaData data_;
    /// The stored picture's columns for each one that is shown: 1 for square
    /// pixels, less where players stretch the picture's rows.
    double stored_per_shown_column_ = 1.0;
    /// The mirroring of the stored picture that its orientation asks for
    /// before it is turned by the reported rotation (a photo's orientation
    /// tag, a video's display matrix).
    fcFlipMode mirror_ = fcFlipNone;
    /// The scaler's output, kept for this file's snapshots: `canvas_size_`
    /// bytes, aligned for vector stores.
    struct CanvasFree {
        void operator()(std::uint8_t* canvas) const;
    };
    std::unique_ptr<std::uint8_t, CanvasFree> canvas_;
    std::size_t canvas_size_ = 0;
    std::uint64_t packets_read_ = 0;
    std::uint64_t frames_decoded_ = 0;
};

}  // namespace fcapi_detail
