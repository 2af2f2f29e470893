#pragma once

// One open media file: its demuxer, the streams that matter, and the picture
// decoder (opened at the first snapshot, or for pictures as they are opened).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <limits>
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

/// How a file is read.
struct ReadSettings {
    /// Read the file as a sound file (its pictures are not prepared).
    bool audio_only = false;
    /// Decoder threads; 0 for one per processor.
    int decoder_threads = 0;
    /// Decode forward from the key frame to the frame at the asked time.
    bool accurate_seek = true;
    friend bool operator==(const ReadSettings&, const ReadSettings&) = default;
};

/// What the file system tells of a file's contents: a file whose identity is
/// unchanged has been neither replaced nor written since.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    /// Time of the last change of the contents, in nanoseconds.
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The identity of `path` when it names an existing regular file that can be
/// read; fcResultCannotRead otherwise.
[[nodiscard]] std::expected<FileIdentity, std::int32_t> identify_file(const std::string& path);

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
    /// Opens and probes `path`, whose identity is `identity`; fails with an
    /// fcResult code.
    [[nodiscard]] static std::expected<std::unique_ptr<OpenFile>, std::int32_t> open(
        const std::string& path, const FileIdentity& identity, const ReadSettings& settings);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    /// What the file holds.
    [[nodiscard]] const fcMediaData& media_data() const { return data_; }

    /// Whether this is the file with `identity`, read with `settings`: an open
    /// of it may take this one as it stands.
    [[nodiscard]] bool serves(const FileIdentity& identity, const ReadSettings& settings) const {
        return identity_ == identity && settings_ == settings;
    }

    /// Whether the file is small enough to be held between opens: its
    /// decoder and kept pictures stay within what one request needs anyway.
    [[nodiscard]] bool worth_holding() const;

    /// Starts the counts of packets and frames anew for another open of the file.
    void reopen() {
        packets_read_ = 0;
        frames_decoded_ = 0;
    }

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
    /// Seeks the picture stream to its first packet.
    void seek_to_start();
    /// Reads the picture stream's first packet to decode for `target` into
    /// `key`: a key frame shown at or before it; false when there is none.
    [[nodiscard]] bool find_key_frame(std::int64_t target, std::int64_t start, AVPacket* key);
    [[nodiscard]] std::int32_t decode_at(double time, AVFrame* out);

    /// How decoding forward to a target ended.
    enum class Forward {
        /// The frame to render is in the output frame.
        Found,
        /// No frame could be decoded.
        Failed,
        /// Going on, a key frame shown at or before the target was read: the
        /// frame is to be decoded from a key frame after a seek.
        KeyFrameMet,
    };
    /// Sends the picture stream's packets to the decoder, `first` (when not
    /// null) and then those read from the demuxer's position, until the
    /// first frame shown at or after `target` comes out into `out`. With
    /// `going_on` the decoder goes on with the run it holds.
    [[nodiscard]] Forward decode_forward(std::int64_t target, AVPacket* first, bool going_on,
                                         AVFrame* out);
    /// Whether the frame for `target` is reached by going on with the run the
    /// decoder holds: it is shown after the run's rendered frame, no frame
    /// that could be it was passed over, and the stream's index puts its key
    /// frame in the run.
    [[nodiscard]] bool can_go_on(std::int64_t target);
    [[nodiscard]] std::int32_t render(AVFrame* frame, const SnapshotTarget& target, int lowres);

    FileIdentity identity_;
    ReadSettings settings_;
    AVFormatContext* format_ = nullptr;
    const AVCodec* codec_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    /// A still picture's decoded frame, kept for its snapshots.
    FramePtr picture_;
    /// The reductions of the picture decoder and of the kept picture.
    int decoder_lowres_ = 0;
    int picture_lowres_ = 0;
    SwsContext* scaler_ = nullptr;

    /// A time of no value (FFmpeg's AV_NOPTS_VALUE).
    static constexpr std::int64_t k_no_time = std::numeric_limits<std::int64_t>::min();
    /// The frames that the picture decoder has decoded forward from a key
    /// frame. A later snapshot of a frame further on in the same run goes on
    /// from where it stands rather than seeking back to the key frame; the
    /// frames it renders are the very ones a decoding from the key frame gives.
    struct DecodeRun {
        /// The decoder holds the run, not drained, and takes its next packets.
        bool live = false;
        /// The last key frame read in the run: its byte position and time shown.
        std::int64_t key_pos = -1;
        std::int64_t key_pts = k_no_time;
        /// The largest delay seen in the run between a packet's decoding and
        /// its showing.
        std::int64_t reorder = 0;
        /// The latest time shown of a packet passed over undecoded after the
        /// frame to render was known: frames up to it cannot be gone on to.
        std::int64_t passed_over = k_no_time;
        /// The last rendered frame, the target time it was found for and its
        /// own time: it is the frame for every target in between as well.
        FramePtr frame;
        std::int64_t target = k_no_time;
        std::int64_t shown = k_no_time;
    };
    DecodeRun run_;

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
