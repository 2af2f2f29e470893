#pragma once

// fcapi: the thumbnail rendering library. It opens video, image and audio
// files (FFmpeg underneath), reports what they hold and renders one frame of a
// file into a caller's BGRA buffer, cropped, rotated, mirrored and scaled as
// asked.
//
// A renderer serves one file at a time: MediaFileOpen, then at most a few
// MediaFileSnapshot calls, then MediaFileClose. A renderer is not thread-safe;
// use it from one thread, one call at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// Results of the renderer's calls: 0 is success, every other value a failure.
enum fcResult : std::int32_t {
    fcResultOk = 0,
    /// The file does not exist or cannot be read.
    fcResultCannotRead = -1,
    /// The file is not a media file this library understands.
    fcResultNotMedia = -2,
    /// The file holds neither a picture nor a sound stream that can be decoded.
    fcResultNoStream = -3,
    /// A snapshot was asked while no file is open.
    fcResultNotOpen = -4,
    /// A snapshot was asked of a file without pictures (an audio file).
    fcResultNoPicture = -5,
    /// No frame could be decoded at or before the asked time.
    fcResultDecodeFailed = -6,
    /// An argument is out of range (a size of 0, a missing buffer).
    fcResultInvalidArgument = -7,
    /// Memory or a converter could not be had.
    fcResultOutOfResources = -8,
    /// The picture has more pixels than the renderer decodes.
    fcResultTooLarge = -9,
};

/// The kind of a message handed to fcMessage, in increasing importance.
enum fcMessageType : std::int32_t {
    fcMessageTrace = 0,
    fcMessageDebug = 1,
    fcMessageInfo = 2,
    fcMessageError = 3,
};

/// Receives the messages that pass the renderer's message level.
using fcMessageHandler = void (*)(void* context, fcMessageType type, const char* text);

/// How a renderer is created. Default-construct it, then change what you need.
struct fcRenderCreateOptions {
    /// Folder of the renderer's resources (shader sources); copied by the renderer.
    const char* resourcePath = nullptr;
    /// The lowest fcMessageType that reaches the message sink; lower ones are dropped.
    std::int32_t messageLevel = fcMessageDebug;
    /// Write passing messages to standard error as well (when no handler is set).
    bool messagesToConsole = true;
    /// Decoder threads per file; 0 chooses one per processor.
    std::uint8_t decoderThreads = 0;
    /// Render the frame shown at the asked time (1), or the key frame at or
    /// before it (0, faster, less exact).
    bool accurateSeek = false;
    /// Receives passing messages instead of standard error when set.
    fcMessageHandler messageHandler = nullptr;
    /// Handed to messageHandler with every message.
    void* messageContext = nullptr;
};

/// What a file holds, filled by fcThumbnailRenderer::MediaFileOpen. Texts are UTF-8.
struct fcMediaData {
    /// Picture size in pixels as shown before rotation; 0 for sound only.
    /// That is the size stored, except for a video whose pixels are not
    /// square: its width is then the one players show, the stored width
    /// stretched (or narrowed) by the pixels' aspect ratio, its height the
    /// stored one (a 720 x 576 video of 64:45 pixels is 1024 x 576).
    std::int32_t width = 0;
    std::int32_t height = 0;
    /// Frames per second of a video; 0 for still images and sound.
    float fps = 0.0f;
    /// Length in seconds; 0 for still images or when unknown.
    float duration = 0.0f;
    /// Channels of the first sound stream; 0 when there is none.
    std::int32_t numAudioChannels = 0;
    /// Name of the codec of the picture stream (of the sound stream for audio files).
    std::string codec;
    /// The "artist" and "title" tags, empty when absent.
    std::string artist;
    std::string title;
    /// Clockwise rotation in degrees (0 to 359) that shows the picture
    /// upright: from the stream's display matrix, or for a still picture from
    /// its own (such as a photo's orientation tag). Where the matrix or the
    /// tag mirrors the picture as well, the mirror comes before this turn and
    /// is not reported: snapshots apply it.
    std::int32_t rotation = 0;
    /// 0 undetermined, 1 audio, 2 image, 3 video. An animated picture format
    /// (GIF, APNG) holding one frame is an image.
    std::int32_t contentType = 0;
    /// Whether the file is decoded in hardware; this library decodes in
    /// software and always reports false.
    bool supportsHwDecode = false;
    /// Whether the pictures carry transparency: for still and animated
    /// pictures, some pixel of the first picture is less than opaque; for
    /// videos, the pixel format has an alpha channel, or VP8 and VP9 carry
    /// their alpha channel beside the picture.
    bool hasAlphaChannel = false;
};

/// The kinds of value an effect variable holds.
enum fcEffectVariableType : std::int32_t {
    fcEffectVariableInt = 0,
    fcEffectVariableFloat = 1,
    fcEffectVariableColor = 2,
    fcEffectVariableDirection = 3,
};

/// One variable of an effect; scalar kinds use value[0], colours all four (r, g, b, a).
struct fcEffectVariable {
    std::string name;
    std::string displayName;
    std::string description;
    std::int32_t type = fcEffectVariableInt;
    float value[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::string unit;
};

/// One effect to apply to the rendered frame. Effects this library does not
/// know (at present: every effect) are passed over.
struct fcEffect {
    std::string name;
    std::string renderId;
    std::string uuid;
    std::string behaviorDescription;
    std::string category;
    std::vector<fcEffectVariable> variables;
};

/// Insets in pixels of the upright (rotated) picture as shown, at the size
/// fcMediaData reports, cut away before scaling.
struct fcINSETSf {
    float top = 0.0f;
    float bottom = 0.0f;
    float left = 0.0f;
    float right = 0.0f;
};

/// Mirroring of the upright picture.
enum fcFlipMode : std::int32_t {
    fcFlipNone = 0,
    fcFlipVertical = 1,
    fcFlipHorizontal = 2,
    fcFlipBoth = 3,
};

/// How the colour of a picture with alpha relates to its alpha.
enum fcAlphaType : std::int32_t {
    /// Colour independent of alpha.
    fcAlphaStraight = 0,
    /// Colour multiplied by alpha; the output is brought back to straight colour.
    fcAlphaPremultiplied = 1,
    /// Not known; read as straight.
    fcAlphaUnknown = 2,
};

/// Hands a printf-style message to the message sink of the most recently
/// created renderer (to standard error before any renderer exists).
void fcMessage(fcMessageType type, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// Hands a text message to the same sink.
void fcMessage(fcMessageType type, const std::string& text);

namespace fcapi_detail {
class OpenFile;
}

/// Renders thumbnails of media files, one open file at a time.
class fcThumbnailRenderer {
public:
    /// Creates a renderer; copies what it keeps of `options`. Also makes the
    /// options' message settings those of fcMessage.
    explicit fcThumbnailRenderer(const fcRenderCreateOptions& options);
    virtual ~fcThumbnailRenderer();

    fcThumbnailRenderer(const fcThumbnailRenderer&) = delete;
    fcThumbnailRenderer& operator=(const fcThumbnailRenderer&) = delete;

    /// Opens `path` (UTF-8), closing a file left open, and fills `data`. The
    /// file is read anew at every open, as it is at that moment. Only
    /// a regular file is read, and only by demuxers that read just that file
    /// (no playlists, concat scripts or manifests). A picture of more than
    /// 100 Mi pixels opens with the size it declares, but its snapshots fail
    /// with fcResultTooLarge: it is never decoded.
    /// `effects` are kept for the snapshots of this file. With `isAudio` 1 the
    /// file is read as a sound file: its pictures (cover art) are not prepared
    /// and it is reported as audio when it has a sound stream. Returns
    /// fcResultOk, or a failure code after which nothing is open.
    std::int32_t MediaFileOpen(const std::string& path, fcMediaData* data, const std::vector<fcEffect>& effects,
                               std::int32_t isAudio);

    /// Renders the frame at `time` seconds from the start of the open file into
    /// `buffer` (width x height pixels, 4 bytes each: blue, green, red, alpha,
    /// rows top to bottom without padding). The upright picture (mirrored as
    /// the file's orientation asks, then rotated clockwise by `rotation` when
    /// that is exactly 90, 180 or 270; every other angle is not turned) is
    /// cut by `insets`, mirrored by `flip` and scaled to exactly width x
    /// height; a still picture is decoded scaled
    /// down as far as the snapshot allows. A negative `time` picks a
    /// representative frame: a key frame near a third of the duration (the
    /// first when the duration is unknown), past fades and titles at the
    /// start, decoded on its own. Of the first key frame from that point on
    /// and the one at or before it, the one shown nearer is taken (where a
    /// container seeks only near a time, both are often the one after it);
    /// when neither is found, the frame at that point. Decoding starts at a
    /// key frame, whatever the container. A time past the end gives the last
    /// frame; still images ignore the time. Returns fcResultOk once the whole
    /// buffer is written, or a failure code.
    std::int32_t MediaFileSnapshot(double time, std::uint8_t* buffer, std::int32_t width, std::int32_t height,
                                   const fcINSETSf* insets, fcFlipMode flip, std::int32_t rotation,
                                   fcAlphaType alpha);

    /// Closes the open file, if any, and releases all that was kept for it:
    /// its descriptor, demuxer, decoder and decoded pictures. With
    /// `reportStatistics` set, first reports through fcMessage (info) how
    /// many packets and frames the file's snapshots decoded since it was
    /// opened.
    void MediaFileClose(bool reportStatistics);

private:
    std::string resourcePath_;
    std::uint8_t decoderThreads_ = 0;
    bool accurateSeek_ = false;
    std::unique_ptr<fcapi_detail::OpenFile> file_;
};
