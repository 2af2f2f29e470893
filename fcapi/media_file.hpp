#pragma once

// One open media file: its demuxer, the streams that matter, and the picture
// decoder (opened at the first snapshot).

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
    /// Opens and probes `path`; fails with an fcResult code.
    [[nodiscard]] static std::expected<std::unique_ptr<OpenFile>, std::int32_t> open(const std::string& path,
                                                                                   const ReadSettings& settings);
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
    /// Opens the picture decoder to decode at 1 / 2^`lowres` of the full
    /// size, unless it is open so.
    [[nodiscard]] std::int32_t open_decoder(int lowres = 0);
    /// The largest reduction (a power of two) of a still picture's decoder.
    [[nodiscard]] int max_lowres() const;
    /// The reduction at which a still picture still covers `target`.
    [[nodiscard]] int lowres_for(const SnapshotTarget& target) const;
    /// Decodes the first picture of a still or animated picture for what only
    /// the decoded picture tells: its orientation and its transparency.
    void inspect_picture();
    /// Seeks the picture stream to the packet at or before `timestamp`; false
    /// when the demuxer cannot.
    [[nodiscard]] bool seek(std::int64_t timestamp);
    /// Seeks the picture stream to its first packet, `start` being its first time.
    void seek_to_start(std::int64_t start);
    /// Reads the picture stream's first packet to decode for `target` into
    /// `key`: a key frame shown at or before it; false when there is none.
    [[nodiscard]] bool find_key_frame(std::int64_t target, std::int64_t start, AVPacket* key);
    [[nodiscard]] std::int32_t decode_at(double time, AVFrame* out);
    [[nodiscard]] std::int32_t render(AVFrame* frame, const SnapshotTarget& target, int lowres);

    ReadSettings settings_;
    AVFormatContext* format_ = nullptr;
    const AVCodec* codec_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    /// A still picture's decoded frame, kept for its snapshots.
    std::unique_ptr<AVFrame, FrameFree> picture_;
    /// The reductions of the picture decoder and of the kept picture.
    int decoder_lowres_ = 0;
    int picture_lowres_ = 0;
    SwsContext* scaler_ = nullptr;
    int video_stream_ = -1;
    int audio_stream_ = -1;
    bool still_image_ = false;
    /// The picture is beyond the pixel budget: it is reported, never decoded.
    bool too_large_ = false;
    std::pair<int, int> declared_size_{0, 0};
    bool read_started_ = false;
    fcMediaData data_;
    std::vector<std::uint8_t> scratch_;
    std::uint64_t packets_read_ = 0;
    std::uint64_t frames_decoded_ = 0;
};

}  // namespace fcapi_detail
