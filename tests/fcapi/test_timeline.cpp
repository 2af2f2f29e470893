// What the rendering library shows, and at what size, for the headers and
// timelines that files really have.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fcapi.h"
#include "tests/framegrabber/test_support.hpp"

namespace {

using test_support::ScratchDir;

std::unique_ptr<fcThumbnailRenderer> make_renderer() {
    fcRenderCreateOptions options;
    options.resourcePath = "/nonexistent/GLSL";
    options.messageLevel = fcMessageError;
    options.messagesToConsole = false;
    options.accurateSeek = true;
    return std::make_unique<fcThumbnailRenderer>(options);
}

// The picture size of an MP4 opened from its headers alone is the one the
// decoder reads from the stream, as when its streams are read: a sample entry
// that declares another size changes neither the report nor the picture.
TEST(FcapiTimeline, AnMp4WhoseHeadersDeclareAnotherSizeHasItsPicturesSize) {
    ScratchDir dir;
    const auto path = test_support::ffmpeg_output(
        dir, "declared.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=1", "-c:v", "libx264",
         "-pix_fmt", "yuv420p"});
    // The avc1 sample entry's width and height, 28 bytes after its type,
    // say 800 x 600.
    std::string bytes;
    {
        std::ifstream file(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), {});
    }
    const std::size_t entry = bytes.find("avc1", bytes.find("stsd"));
    ASSERT_NE(entry, std::string::npos);
    ASSERT_EQ(bytes.substr(entry + 28, 4), std::string("\x02\x80\x01\x68", 4));
    bytes.replace(entry + 28, 4, std::string("\x03\x20\x02\x58", 4));
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << bytes;
    }

    auto renderer = make_renderer();
    fcMediaData data;
    ASSERT_EQ(renderer->MediaFileOpen(path.string(), &data, {}, 0), fcResultOk);
    EXPECT_EQ(data.width, 640);
    EXPECT_EQ(data.height, 360);
    // Rendered at that size, the picture is ffmpeg's, neither stretched nor cut.
    std::vector<std::uint8_t> ours(640 * 360 * 4);
    const fcINSETSf insets{};
    ASSERT_EQ(renderer->MediaFileSnapshot(0.0, ours.data(), 640, 360, &insets, fcFlipNone, 0,
                                          fcAlphaStraight),
              fcResultOk);
    renderer->MediaFileClose(false);
    const auto raw = dir / "theirs.bgra";
    test_support::ffmpeg({"-i", path.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                          "bgra", raw.string()});
    std::ifstream file(raw, std::ios::binary);
    const std::vector<std::uint8_t> theirs((std::istreambuf_iterator<char>(file)), {});
    ASSERT_EQ(theirs.size(), ours.size());
    double difference = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) difference += std::abs(ours[i] - theirs[i]);
    EXPECT_LT(difference / static_cast<double>(ours.size()), 4.0);
}

}  // namespace
