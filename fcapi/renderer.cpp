/*
 * Keeps at most one opened media file and serves snapshots from it. The constructor stores the
 * resource folder, decoder thread count and seek mode, and applies the message settings.
 * MediaFileOpen always closes the previous file first, then opens the new one with those settings,
 * attaches the effects and fills the caller's media data. MediaFileSnapshot passes its arguments
 * to the open file and returns fcResultNotOpen until an open has succeeded. MediaFileClose can log
 * packet and frame counts before it drops the file.
 */
#include "fcapi.h"

#include "fcapi/media_file.hpp"
#include "fcapi/message.hpp"

// A null resource path becomes an empty string, so the c_str() in the creation message is always
// valid.
fcThumbnailRenderer::fcThumbnailRenderer(const fcRenderCreateOptions& options)
    : resourcePath_(options.resourcePath != nullptr ? options.resourcePath : ""),
      decoderThreads_(options.decoderThreads),
      accurateSeek_(options.accurateSeek) {
    // The settings are applied before the first fcMessage below, so the creation report already
    // follows the requested level, console choice and handler.
    fcapi_detail::set_message_settings({
        .level = options.messageLevel,
        .to_console = options.messagesToConsole,
        .handler = options.messageHandler,
        .context = options.messageContext,
    });
    // No effect is rendered yet, so the shader sources are not read; the folder
    // is only reported.
    fcMessage(fcMessageDebug, "renderer created with resources in %s", resourcePath_.c_str());
}

fcThumbnailRenderer::~fcThumbnailRenderer() = default;

std::int32_t fcThumbnailRenderer::MediaFileOpen(const std::string& path, fcMediaData* data,
                                                const std::vector<fcEffect>& effects, std::int32_t isAudio) {
    // The old file is closed first and without statistics. A null `data` or a failed open
    // therefore leaves no file open, and later snapshots return fcResultNotOpen.
    MediaFileClose(false);
    if (data == nullptr) return fcResultInvalidArgument;
    const fcapi_detail::ReadSettings settings{
        .audio_only = isAudio != 0,
        .decoder_threads = decoderThreads_,
        .accurate_seek = accurateSeek_,
    };
    // Every open reads the file as it is now.
    auto opened = fcapi_detail::OpenFile::open(path, settings);
    // The open's own error code goes back to the caller unchanged, and file_ stays empty.
    if (!opened) return opened.error();
    file_ = std::move(*opened);
    file_->set_effects(effects);
    *data = file_->media_data();
    return fcResultOk;
}

std::int32_t fcThumbnailRenderer::MediaFileSnapshot(double time, std::uint8_t* buffer, std::int32_t width,
                                                    std::int32_t height, const fcINSETSf* insets, fcFlipMode flip,
                                                    std::int32_t rotation, fcAlphaType alpha) {
    if (!file_) return fcResultNotOpen;
    // Null insets become a value-initialized fcINSETSf, so the snapshot keeps the whole picture.
    fcapi_detail::SnapshotTarget target{
        .buffer = buffer,
        .width = width,
        .height = height,
        .insets = insets != nullptr ? *insets : fcINSETSf{},
        .flip = flip,
        .rotation = rotation,
        .alpha = alpha,
    };
    return file_->snapshot(time, target);
}

void fcThumbnailRenderer::MediaFileClose(bool reportStatistics) {
    // Counts are logged only when the caller asks for them and a file is actually open.
    if (file_ && reportStatistics) {
        fcMessage(fcMessageInfo, "decoded %llu packets into %llu frames",
                  static_cast<unsigned long long>(file_->packets_read()),
                  static_cast<unsigned long long>(file_->frames_decoded()));
    }
    file_.reset();
}
