// The built framegrabber renders a thumbnail of every common kind of media,
// each made by the ffmpeg command at test time: video containers and codecs,
// an animated GIF, a PNG and a photo with an orientation tag, each at a
// representative frame, in the middle and past the end.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framegrabber/process.hpp"
#include "framegrabber/test_support.hpp"
#include "keeper_snapshot.pb.h"

namespace {

using test_support::FramegrabberProcess;
using test_support::ScratchDir;

TEST(RenderMedia, EveryKindOfMediaGivesAThumbnailOfTheFittedSize) {
    ScratchDir dir;
    // Every medium but the photo starts from this one 64 x 48 source, so the metadata checks below
    // expect 64 x 48 whatever the container or codec.
    const std::vector<std::string> video{"-f", "lavfi", "-i",
                                         "testsrc=size=64x48:rate=25:duration=1"};
    const std::vector<std::string> sound{"-f", "lavfi", "-i", "sine=duration=1"};
    // Arguments go in a fixed order: the video input, then the sine input if wanted, then the
    // codec options, and last "-shortest", so a clip with sound stops with its shorter stream.
    auto make = [&](const std::string& name, std::vector<std::string> args, bool with_sound) {
        std::vector<std::string> all = video;
        if (with_sound) all.insert(all.end(), sound.begin(), sound.end());
        all.insert(all.end(), args.begin(), args.end());
        if (with_sound) all.push_back("-shortest");
        return test_support::ffmpeg_output(dir, name, all);
    };
    // One codec list serves the .ts, .m2ts and .flv clips; the MPEG-2 list with mp2 audio serves
    // .mpg and .vob, the two made with sound.
    const std::vector<std::string> h264{"-c:v", "libx264", "-pix_fmt", "yuv420p"};
    const std::vector<std::string> mpeg2{"-c:v", "mpeg2video", "-c:a", "mp2"};

    // The photo comes from its own quadrant image rather than the test source, which is what lets
    // the colour check below tell which way it ends up turned; the loop still expects it stored at
    // 64 x 48.
    const auto photo =
        test_support::make_quadrants(dir, "photo.jpg", {"-q:v", "2", "-frames:v", "1"});
    test_support::add_exif_orientation(photo, 6);  // shown turned a quarter clockwise

    // The content type and rotation the renderer must report, compared as raw numbers: 3 for every
    // video and the GIF, 2 for the PNG and the photo.
    struct Medium {
        std::filesystem::path path;
        std::int32_t content_type;
        std::int32_t rotation;
    };
    // Only the photo has rotation 90, so the turned branch below runs for it alone.
    const std::vector<Medium> media{
        {make("clip.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}, true), 3, 0},
        {make("clip.mov", {"-c:v", "prores_ks"}, false), 3, 0},
        {make("clip.mkv", {"-c:v", "libx265", "-pix_fmt", "yuv420p"}, false), 3, 0},
        {make("clip.webm", {"-c:v", "libvpx-vp9"}, false), 3, 0},
        {make("clip.avi", {"-c:v", "mpeg4"}, false), 3, 0},
        {make("clip.ts", h264, false), 3, 0},
        {make("clip.m2ts", h264, false), 3, 0},
        {make("clip.mpg", mpeg2, true), 3, 0},
        {make("clip.vob", mpeg2, true), 3, 0},
        {make("clip.flv", h264, false), 3, 0},
        {make("clip.gif", {}, false), 3, 0},
        {make("still.png", {"-frames:v", "1"}, false), 2, 0},
        {photo, 2, 90},
    };

    // One renderer process answers all 39 requests (13 media at 3 positions) in turn.
    FramegrabberProcess fg(dir / "state");
    int count = 0;
    for (const Medium& medium : media) {
        for (const float position : {-1.0f, 0.5f, 5.0f}) {
            SCOPED_TRACE(medium.path.filename().string() + " at " + std::to_string(position));
            // The counter gives every request its own output file, so each probe reads that
            // request's thumbnail and not an earlier one.
            const auto output = dir / ("thumb" + std::to_string(count++) + ".jpg");
            keeper::snapshot::Request request;
            request.set_input(medium.path.string());
            request.set_output(output.string());
            auto* t = request.mutable_transformation();
            t->set_position(position);
            t->set_width(160);
            t->set_height(160);
            t->set_alpha_type(qm::data::Straight);
            t->set_use_default_native_rotation(true);
            fg.send(request);
            const auto response = fg.read_response();
            // An ASSERT inside the loop ends the whole test, so the first failed render stops the
            // remaining media too.
            ASSERT_TRUE(response && response->has_success());
            const auto& info = response->success().metadata();
            // The metadata keeps the stored size even for the turned photo; the turn shows only in
            // rotation and in the thumbnail's shape.
            EXPECT_EQ(info.width(), 64u);
            EXPECT_EQ(info.height(), 48u);
            EXPECT_EQ(info.content_type(), medium.content_type);
            EXPECT_EQ(info.rotation(), medium.rotation);

            // 64 x 48 fitted into 160 x 160, upright: 160 x 120, or 120 x 160
            // for the photo shown turned.
            const bool turned = medium.rotation == 90;
            // The scale is the smaller of the two fits: 160 / 64 = 2.5 and 160 / 48 = 3.33 give
            // 2.5, so 160 x 120; turned, the upright 48 x 64 fits as 120 x 160.
            const int width = turned ? 120 : 160;
            const int height = turned ? 160 : 120;
            const auto probed = test_support::probe_jpeg(dir, output);
            EXPECT_EQ(probed.width, width);
            EXPECT_EQ(probed.height, height);
            // Three bytes per pixel, row by row; the size check guards the indexing below, e.g.
            // 120 x 160 x 3 = 57600 bytes.
            const auto rgb = test_support::decode_rgb(dir, output);
            ASSERT_EQ(rgb.size(), static_cast<std::size_t>(width) * height * 3);
            if (turned) {
                // Upright, the stored quadrants read blue, red / white, green.
                const std::array<std::array<int, 3>, 4> upright{
                    {{0, 0, 255}, {255, 0, 0}, {255, 255, 255}, {0, 255, 0}}};
                // Samples the centre of each quarter; for 120 x 160 and q = 3 that is x = 90, y =
                // 120, at = (120 x 120 + 90) x 3 = 43470.
                for (int q = 0; q < 4; ++q) {
                    const int x = q % 2 == 0 ? width / 4 : width * 3 / 4;
                    const int y = q / 2 == 0 ? height / 4 : height * 3 / 4;
                    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
                    for (int c = 0; c < 3; ++c) {
                        // A margin of 40 absorbs JPEG and scaling drift while still telling the
                        // quarters apart, since every expected channel is 0 or 255.
                        EXPECT_NEAR(rgb[at + static_cast<std::size_t>(c)], upright[q][c], 40)
                            << "quarter " << q << " channel " << c;
                    }
                }
            }
        }
    }
}

}  // namespace
