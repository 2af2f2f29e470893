// The renderer the library's tests use: no shader folder, and its messages
// of errors only, not on the console.
#pragma once

#include <memory>

#include "fcapi.h"

namespace fcapi_test {

/// A renderer that seeks to the exact frame asked for, or with `accurate`
/// false to the key frame before it; its decoders use `threads` threads (0:
/// one per processor).
inline std::unique_ptr<fcThumbnailRenderer> make_renderer(bool accurate = true,
                                                          std::uint8_t threads = 0) {
    fcRenderCreateOptions options;
    options.decoderThreads = threads;
    options.resourcePath = "/nonexistent/GLSL";
    options.messageLevel = fcMessageError;
    options.messagesToConsole = false;
    options.accurateSeek = accurate;
    return std::make_unique<fcThumbnailRenderer>(options);
}

}  // namespace fcapi_test
