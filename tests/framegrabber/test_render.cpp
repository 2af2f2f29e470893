// The renderer adapter and the per-request render: the sizing rule, the
// audio-file rule, the effect conversion and the diagnostic lines.

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fcapi.h"
#include "framegrabber/render.hpp"
#include "framegrabber/renderer.hpp"
#include "tests/framegrabber/test_support.hpp"

namespace framegrabber {
namespace {

using qm::fcapi::RendererEffect;
using qm::fcapi::RendererEffectVariable;
using qm::fcapi::RendererVariableType;
using qm::fcapi::ScaledSize;
using qm::fcapi::SnapshotParams;
using ::testing::HasSubstr;

// Sets only the stored and requested sizes. Rotation, insets and the other fields keep their
// defaults.
SnapshotParams params(int native_width, int native_height, int width, int height) {
    SnapshotParams p;
    p.native_width = native_width;
    p.native_height = native_height;
    p.width = width;
    p.height = height;
    return p;
}

TEST(ScaledSize, FitsTheFrameInsideTheRequestedSize) {
    struct Case {
        const char* name;
        SnapshotParams params;
        ScaledSize expected;
    };
    // The native rotation counts only when use_default_native_rotation is true, as the "native
    // ignored" case shows.
    auto rotated = [](SnapshotParams p, int native, int requested, bool use_native) {
        p.native_rotation = native;
        p.rotation = requested;
        p.use_default_native_rotation = use_native;
        return p;
    };
    auto inset = [](SnapshotParams p, float left, float top, float right, float bottom) {
        p.insets = {left, top, right, bottom};
        return p;
    };
    // Portrait 1080 x 1920 in 1920 x 1080 gives 1080 × 1080 / 1920 = 607.5, shown as 608. Only
    // exactly 90 or 270 swaps width and height; -90 and 450 do not. In the inset case, 100 taken
    // from each side of 3840 leaves 3640 x 2160, which fits as 1820 x 1080.
    const std::vector<Case> cases{
        {"same shape", params(1920, 1080, 1920, 1080), {1920, 1080}},
        {"portrait", params(1080, 1920, 1920, 1080), {608, 1080}},
        {"4:3", params(640, 480, 1920, 1080), {1440, 1080}},
        {"square", params(1000, 1000, 1920, 1080), {1080, 1080}},
        {"native 90 swaps", rotated(params(1920, 1080, 1920, 1080), 90, 0, true), {608, 1080}},
        {"native 270 swaps", rotated(params(1920, 1080, 1920, 1080), 270, 0, true), {608, 1080}},
        {"requested 90 swaps", rotated(params(1920, 1080, 1920, 1080), 0, 90, false), {608, 1080}},
        {"native ignored", rotated(params(1920, 1080, 1920, 1080), 90, 0, false), {1920, 1080}},
        {"-90 does not swap", rotated(params(1920, 1080, 1920, 1080), -90, 0, true), {1920, 1080}},
        {"450 does not swap", rotated(params(1920, 1080, 1920, 1080), 450, 0, true), {1920, 1080}},
        {"side insets", inset(params(3840, 2160, 1920, 1080), 100, 0, 100, 0), {1820, 1080}},
        {"odd width rounded up", params(1919, 1080, 1280, 720), {1280, 720}},
        {"insets beyond the frame", inset(params(640, 480, 1920, 1080), 400, 300, 400, 300), {1080, 1080}},
        {"NaN inset", inset(params(640, 480, 1920, 1080), std::nanf(""), 0, 0, 0), {2, 1080}},
        {"zero request", params(1920, 1080, 0, 0), {0, 0}},
    };
    for (const Case& c : cases) {
        const auto size = qm::fcapi::scaled_size(c.params);
        ASSERT_TRUE(size.has_value()) << c.name;
        EXPECT_EQ(*size, c.expected) << c.name;
    }
}

TEST(ScaledSize, FailsWhenRoundingExceedsTheRequest) {
    // 1919 x 1080 fits its own box exactly, but the odd width is rounded up to 1920. 1920 × 1080
    // is more than 1919 × 1080, so the result is an error instead of a size.
    for (const SnapshotParams& p : {params(1919, 1080, 1919, 1080), params(1920, 1080, 1921, 1081)}) {
        const auto size = qm::fcapi::scaled_size(p);
        ASSERT_FALSE(size.has_value());
        EXPECT_EQ(size.error().what,
                  "Scaled dimensions should be less than or equal to the product of the requested dimensions");
    }
}

TEST(IsAudioFile, FollowsTheSuffixRule) {
    struct Case {
        std::string path;
        bool audio;
    };
    // The suffix list ignores case. A name that is only a suffix (".mp3"), has no dot, or ends in
    // a bare dot is not audio. Only the last path part counts, and a trailing slash does not hide
    // it.
    const std::vector<Case> cases{
        {"clip.MP3", true},       {"/m/a.Wav", true},        {"b.xcaf", true},    {"x.aac", true},
        {"x.aifc", true},         {"x.AIFF", true},          {"x.midi", true},    {"x.m4a", true},
        {"x.mpa", true},          {"x.wma", true},           {"x.mid", true},     {"x.aif", true},
        {"c.mp", false},          {"d.flac", false},         {"mp3", false},      {".mp3", false},
        {"e.", false},            {"/m/..", false},          {"v.mp4", false},    {"dir.mp3/clip", false},
        {"dir/clip.mp3/", true},  {"x.\xFFmp3", false},      {"..mp3", true},     {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_audio_file(c.path), c.audio) << c.path;
}

qm::data::EffectVariable variable(const std::string& name) {
    qm::data::EffectVariable v;
    v.set_name(name);
    v.set_description(name + " description");
    return v;
}

TEST(ConvertEffects, KeepsEnabledEffectsAndConvertsTheirVariables) {
    // The first effect is left disabled, so the conversion must drop it.
    google::protobuf::RepeatedPtrField<qm::data::Effect> effects;
    auto* off = effects.Add();
    off->set_name("Off");
    auto* on = effects.Add();
    on->set_enabled(true);
    on->set_name("Glow");
    on->set_render_id("fx.glow");
    on->mutable_uuid()->set_string("7d444840-9dc0-11d1-b245-5ffdce74fad2");
    on->set_behavior_description("Adds glow");
    on->set_category("Light");
    {
        auto v = variable("count");
        // The int's max is set, but only its value comes through, as the first of four floats.
        v.mutable_int_()->set_value(-7);
        v.mutable_int_()->set_max(100);
        *on->add_variables() = v;
    }
    {
        auto v = variable("strength");
        v.mutable_float_()->set_value(0.25f);
        *on->add_variables() = v;
    }
    {
        auto v = variable("tint");
        auto* c = v.mutable_color()->mutable_color();
        c->set_red(0.1f);
        c->set_green(0.2f);
        c->set_blue(0.3f);
        c->set_alpha(0.4f);
        *on->add_variables() = v;
    }
    {
        // A colour variable whose colour message is never set gives four zeros.
        auto v = variable("no colour");
        v.mutable_color();
        *on->add_variables() = v;
    }
    {
        auto v = variable("corner");
        v.mutable_direction()->set_direction(qm::data::BottomRight);
        *on->add_variables() = v;
    }
    {
        auto v = variable("fine");
        v.mutable_double_()->set_value(0.1);
        *on->add_variables() = v;
    }
    *on->add_variables() = variable("empty");
    auto* plain = effects.Add();
    plain->set_enabled(true);
    plain->set_name("Plain");

    const auto converted = convert_effects(std::move(effects));
    ASSERT_EQ(converted.size(), 2u);
    const RendererEffect& glow = converted[0];
    EXPECT_EQ(glow.name, "Glow");
    EXPECT_EQ(glow.render_id, "fx.glow");
    EXPECT_EQ(glow.uuid, "7d444840-9dc0-11d1-b245-5ffdce74fad2");
    EXPECT_EQ(glow.behavior_description, "Adds glow");
    EXPECT_EQ(glow.category, "Light");
    // Variables keep their order. 0.1 as a double is narrowed to 0.1f.
    const std::vector<RendererEffectVariable> expected{
        {"count", "count description", RendererVariableType::Int, {-7.0f, 0, 0, 0}},
        {"strength", "strength description", RendererVariableType::Float, {0.25f, 0, 0, 0}},
        {"tint", "tint description", RendererVariableType::Color, {0.1f, 0.2f, 0.3f, 0.4f}},
        {"no colour", "no colour description", RendererVariableType::Color, {0, 0, 0, 0}},
        {"corner", "corner description", RendererVariableType::Direction, {256.0f, 0, 0, 0}},
        {"fine", "fine description", RendererVariableType::Double, {0.1f, 0, 0, 0}},
        {"empty", "empty description", RendererVariableType::Int, {0, 0, 0, 0}},
    };
    EXPECT_EQ(glow.variables, expected);
    EXPECT_EQ(converted[1].name, "Plain");
    // An effect with no uuid gives an empty string.
    EXPECT_EQ(converted[1].uuid, "");
    EXPECT_TRUE(converted[1].variables.empty());
}

TEST(ConvertEffects, AllDisabledGivesNone) {
    google::protobuf::RepeatedPtrField<qm::data::Effect> effects;
    effects.Add()->set_name("a");
    effects.Add()->set_name("b");
    // Disabled is the default, so effects that only have a name are all dropped.
    EXPECT_TRUE(convert_effects(std::move(effects)).empty());
}

TEST(RendererException, DebugFormQuotesAndEscapes) {
    // The debug form wraps the message in quotes. Backslashes, quotes and newlines are escaped.
    EXPECT_EQ(qm::fcapi::Exception{"Failed to open media file: C:\\m\\a.mov, Error: -5"}.debug(),
              "Exception { what: \"Failed to open media file: C:\\\\m\\\\a.mov, Error: -5\" }");
    EXPECT_EQ(qm::fcapi::Exception{"say \"hi\"\n"}.debug(), "Exception { what: \"say \\\"hi\\\"\\n\" }");
    EXPECT_EQ(qm::fcapi::Exception{""}.debug(), "Exception { what: \"\" }");
}

TEST(ThumbnailRenderer, WithoutALibraryRendererEveryCallFails) {
    // With a null renderer, every call returns the same error instead of touching the renderer.
    // Close can still be called.
    qm::fcapi::ThumbnailRenderer renderer(nullptr);
    const auto opened = renderer.MediaFileOpen("/m/a.mov", {}, false);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().what, "renderer is nullptr");
    const auto snapshot = renderer.MediaFileSnapshot(params(64, 48, 64, 48));
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error().what, "renderer is nullptr");
    renderer.MediaFileClose();
}

class SnapshotMedia : public ::testing::Test {
protected:
    void SetUp() override {
        // value() is used directly, so a renderer that cannot be created ends the test in SetUp.
        // Each test gets a new renderer and clip.
        renderer_ = qm::fcapi::ThumbnailRenderer::create(dir_.path()).value();
        clip_ = test_support::make_video(dir_);
    }

    // Jobs leave the format at its default. The PNG test sets it to 1 to ask for PNG.
    SnapshotJob job(std::uint32_t width, std::uint32_t height) const {
        SnapshotJob j;
        j.input = clip_;
        j.width = width;
        j.height = height;
        j.use_default_native_rotation = true;
        return j;
    }

    test_support::ScratchDir dir_;
    std::unique_ptr<qm::fcapi::ThumbnailRenderer> renderer_;
    std::filesystem::path clip_;
};

TEST_F(SnapshotMedia, RendersTheFittedFrame) {
    std::ostringstream err;
    // 64 x 48 into 32 x 32 fits by width as 32 x 24.
    const auto outcome = snapshot_media(*renderer_, job(32, 32), err);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->media.width, 64);
    EXPECT_TRUE(outcome->media.codec == "h264");
    ASSERT_TRUE(outcome->snapshot.has_value());
    EXPECT_EQ(outcome->snapshot->width, 32);
    EXPECT_EQ(outcome->snapshot->height, 24);
    // Four bytes per pixel: 32 × 24 × 4 = 3072, the same size the stderr line reports.
    EXPECT_EQ(outcome->snapshot->data.size(), 32u * 24u * 4u);
    EXPECT_EQ(err.str(), "snapshot is width=32, height=24, size=3072\n");
}

TEST_F(SnapshotMedia, AFailedSnapshotStillGivesTheMediaData) {
    std::ostringstream err;
    // 64 x 48 into 65 x 49 computes 65 x 49, rounded up to 66 x 49.
    const auto outcome = snapshot_media(*renderer_, job(65, 49), err);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->media.height, 48);
    EXPECT_FALSE(outcome->snapshot.has_value());
    EXPECT_EQ(err.str(),
              "error taking snapshot: Exception { what: \"Scaled dimensions should be less than or equal to the "
              "product of the requested dimensions\" }\n");
    // The file was closed: the next request renders normally.
    std::ostringstream again;
    // The -> on the outcome assumes the media opened again. Only the snapshot is checked.
    EXPECT_TRUE(snapshot_media(*renderer_, job(64, 48), again)->snapshot.has_value());
}

TEST_F(SnapshotMedia, PngIsRefusedAfterTheSizeCheck) {
    std::ostringstream err;
    auto j = job(64, 48);
    j.format = 1;
    EXPECT_FALSE(snapshot_media(*renderer_, j, err)->snapshot.has_value());
    EXPECT_THAT(err.str(), HasSubstr("does not support generating snapshot in PNG format"));
    std::ostringstream both;
    // With a box too small for the rounded size, the size error is reported even though PNG is
    // also asked for. The size is checked first.
    j = job(65, 49);
    j.format = 1;
    EXPECT_FALSE(snapshot_media(*renderer_, j, both)->snapshot.has_value());
    EXPECT_THAT(both.str(), HasSubstr("Scaled dimensions"));
}

TEST_F(SnapshotMedia, AudioFilesAreNotRendered) {
    // The upper-case .WAV still matches the audio suffix rule. make_audio's default gives the 2
    // channels checked below.
    const auto sound = test_support::make_audio(dir_, "Tone.WAV");
    std::ostringstream err;
    auto j = job(64, 48);
    j.input = sound;
    const auto outcome = snapshot_media(*renderer_, j, err);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->media.content_type, 1);
    EXPECT_EQ(outcome->media.num_audio_channels, 2);
    EXPECT_FALSE(outcome->snapshot.has_value());
    // An audio file is skipped without any line on stderr.
    EXPECT_EQ(err.str(), "");
}

TEST_F(SnapshotMedia, AFileThatDoesNotOpenGivesNothing) {
    std::ostringstream err;
    auto j = job(64, 48);
    j.input = test_support::write_file(dir_, "notes.txt", "not a picture\n");
    // A file that does not open gives no outcome at all, not even media data. The error code -2 is
    // named in the message.
    EXPECT_FALSE(snapshot_media(*renderer_, j, err).has_value());
    EXPECT_THAT(err.str(), HasSubstr("error opening media file: Exception { what: \"Failed to open media file: " +
                                     j.input.string() + ", Error: -2\" }\n"));
}

}  // namespace
}  // namespace framegrabber
