/*
 * Tests the conversions between database records and protobuf messages: Transformation::from_proto
 * and to_proto, asset_to_media_info, and Asset::update_from_media_info. Each test builds a message
 * or record, converts it, and compares single fields or whole messages with MessageDifferencer.
 * Several tests also send the converted record through to_json and from_json, so the conversions
 * are checked after storage as well as in memory. sample_message and sample_info supply
 * well-filled inputs, and edge cases are built inline from empty messages.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mediakeeper/db/models.hpp"

namespace mediakeeper::db {
namespace {

using google::protobuf::util::MessageDifferencer;

// Most scalar fields hold non-default values, and the four insets differ, so a field copied into
// the wrong place shows up. The second effect is nearly empty, so a round trip must keep both a
// filled and a bare effect.
qm::data::Transformation sample_message() {
    qm::data::Transformation message;
    auto* effect = message.add_effects();
    effect->set_name("Tint");
    effect->set_enabled(false);
    effect->add_variables()->mutable_color()->mutable_color()->set_red(0.25F);
    // mutable_uuid on a fresh effect marks the uuid submessage present without giving it content.
    // The record must keep that presence, which has_uuid checks below.
    message.add_effects()->mutable_uuid();
    message.set_position(0.1F);
    message.set_rotation(-90);
    message.set_width(640);
    message.set_height(360);
    message.set_insets_top(1.0F);
    message.set_insets_left(2.0F);
    message.set_insets_right(3.0F);
    message.set_insets_bottom(4.0F);
    message.set_flip_horizontally(true);
    message.set_alpha_type(qm::data::Premultiplied);
    message.set_use_default_native_rotation(true);
    return message;
}

// from_proto copies every setting, makes a new key, and takes one timestamp for all three dates.
TEST(TransformationFromProto, CopiesSettingsAndStampsOneDate) {
    const qm::data::Transformation message = sample_message();
    const Timestamp before = unix_now();
    const Transformation record = Transformation::from_proto(message);
    EXPECT_FALSE(record.key.is_nil());
    // A second conversion of the same message gives a different key, so the key is generated on
    // each call rather than derived from the message.
    EXPECT_NE(record.key, Transformation::from_proto(message).key);
    ASSERT_EQ(record.effects.size(), 2U);
    EXPECT_TRUE(MessageDifferencer::Equals(record.effects[0], message.effects(0)));
    EXPECT_TRUE(record.effects[1].has_uuid());
    // The record holds exactly the widened float 0.1F, not the double nearest to decimal 0.1.
    EXPECT_EQ(record.position, static_cast<double>(0.1F));
    EXPECT_EQ(record.rotation, -90);
    EXPECT_EQ(record.width, 640U);
    EXPECT_EQ(record.height, 360U);
    EXPECT_EQ(record.insets_top, 1.0F);
    EXPECT_EQ(record.insets_left, 2.0F);
    EXPECT_EQ(record.insets_right, 3.0F);
    EXPECT_EQ(record.insets_bottom, 4.0F);
    EXPECT_EQ(record.flip_mode.bits, FlipMode::k_horizontal);
    EXPECT_EQ(record.flip_mode.to_text(), "Horizontal");
    EXPECT_EQ(record.alpha_type, DbAlphaType::Premultiplied);
    EXPECT_TRUE(record.use_default_native_rotation);
    // The three dates are equal and not earlier than the moment before the call, so one clock
    // reading is used for all of them.
    EXPECT_GE(record.date_created, before);
    EXPECT_EQ(record.date_created, record.date_modified);
    EXPECT_EQ(record.date_created, record.date_last_accessed);
}

// to_proto must undo from_proto exactly, for both a filled message and an empty one.
TEST(TransformationFromProto, RoundTripGivesTheSameMessage) {
    qm::data::Transformation empty;
    const qm::data::Transformation messages[] = {sample_message(), empty};
    for (const auto& message : messages) {
        const Transformation record = Transformation::from_proto(message);
        EXPECT_TRUE(MessageDifferencer::Equals(record.to_proto(), message))
            << record.to_proto().DebugString();
        // Also after the record has been stored and read again.
        const auto stored = from_json<Transformation>(to_json(record).value());
        ASSERT_TRUE(stored) << stored.error().display();
        EXPECT_TRUE(MessageDifferencer::Equals(stored->to_proto(), message));
    }
    // An empty message gives no effects, and to_proto adds none back.
    EXPECT_TRUE(Transformation::from_proto(empty).effects.empty());
    EXPECT_EQ(Transformation::from_proto(empty).to_proto().effects_size(), 0);
}

// Flip bits are 1 for vertical and 2 for horizontal, so both flags together give 3.
TEST(TransformationConversions, FlipsBothWays) {
    const struct {
        bool horizontal;
        bool vertical;
        std::uint32_t bits;
    } cases[] = {{false, false, 0}, {true, false, 2}, {false, true, 1}, {true, true, 3}};
    for (const auto& c : cases) {
        qm::data::Transformation message;
        message.set_flip_horizontally(c.horizontal);
        message.set_flip_vertically(c.vertical);
        const Transformation record = Transformation::from_proto(message);
        EXPECT_EQ(record.flip_mode.bits, c.bits);
        EXPECT_EQ(record.to_proto().flip_horizontally(), c.horizontal);
        EXPECT_EQ(record.to_proto().flip_vertically(), c.vertical);
    }
    // Bit 16 has no name, so to_proto sets neither flag. Only named bits reach the message, and
    // reading that message back would give 0, not 16.
    Transformation unnamed_bits;
    unnamed_bits.flip_mode = FlipMode{16};
    EXPECT_FALSE(unnamed_bits.to_proto().flip_horizontally());
    EXPECT_FALSE(unnamed_bits.to_proto().flip_vertically());
}

// Numbers 0, 1 and 2 map to Disabled, Straight and Premultiplied. Any other number, including 7
// and -1, falls back to Disabled. In the other direction Disabled gives 0.
TEST(TransformationConversions, AlphaTypesBothWays) {
    const std::pair<int, DbAlphaType> to_record[] = {{0, DbAlphaType::Disabled},
                                                     {1, DbAlphaType::Straight},
                                                     {2, DbAlphaType::Premultiplied},
                                                     {7, DbAlphaType::Disabled},
                                                     {-1, DbAlphaType::Disabled}};
    for (const auto& [number, alpha] : to_record) {
        qm::data::Transformation message;
        // Out-of-range numbers are cast straight into the enum to exercise the fallback.
        message.set_alpha_type(static_cast<qm::data::AlphaType>(number));
        EXPECT_EQ(Transformation::from_proto(message).alpha_type, alpha) << number;
    }
    const std::pair<DbAlphaType, int> to_message[] = {
        {DbAlphaType::Straight, 1}, {DbAlphaType::Premultiplied, 2}, {DbAlphaType::Disabled, 0}};
    for (const auto& [alpha, number] : to_message) {
        Transformation record;
        record.alpha_type = alpha;
        EXPECT_EQ(static_cast<int>(record.to_proto().alpha_type()), number);
    }
}

// to_proto narrows the double position to the nearest float. Values past the float range become
// infinity of the same sign, and NaN stays NaN.
TEST(TransformationConversions, PositionNarrowsToNearestSingle) {
    Transformation record;
    // In the last case, max float times (1 + 1e-9) exceeds the maximum by about 3.4e29. That is
    // far below half the gap to the next float step at that size (2^104, about 2e31), so rounding
    // gives the maximum rather than infinity.
    const std::pair<double, float> cases[] = {
        {static_cast<double>(0.1F), 0.1F},
        {0.1, 0.1F},
        {1e300, std::numeric_limits<float>::infinity()},
        {-1e300, -std::numeric_limits<float>::infinity()},
        // Just above the largest float, below the rounding midpoint.
        {static_cast<double>(std::numeric_limits<float>::max()) * (1 + 1e-9),
         std::numeric_limits<float>::max()},
    };
    for (const auto& [position, expected] : cases) {
        record.position = position;
        EXPECT_EQ(record.to_proto().position(), expected) << position;
    }
    // NaN never compares equal, so it is checked with isnan instead of the table.
    record.position = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(record.to_proto().position()));
}

// A fresh asset carries no media information. The message gets only the url and supports_hw_decode
// set to true, and every other field keeps its protobuf default.
TEST(AssetToMediaInfo, NeverRenderedAssetGivesDefaultsWithHardwareDecoding) {
    const Asset asset = Asset::create("/show/Media/Assets/a.mp4");
    keeper::snapshot::MediaInfo expected;
    expected.set_url("/show/Media/Assets/a.mp4");
    expected.set_supports_hw_decode(true);
    EXPECT_TRUE(MessageDifferencer::Equals(asset_to_media_info(asset), expected))
        << asset_to_media_info(asset).DebugString();
}

// asset_to_media_info does not fail on a path that is not UTF-8. Each invalid piece, here two of
// them, becomes one three-byte replacement sequence. to_json refuses the same path (see
// PathThatIsNotUtf8IsNotWritten).
TEST(AssetToMediaInfo, PathThatIsNotUtf8HasReplacementCharacters) {
    const Asset asset =
        Asset::create(std::filesystem::path("/a\xFF"
                                            "b\xE2\x82"
                                            "c.mp4"));
    EXPECT_EQ(asset_to_media_info(asset).url(),
              "/a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c.mp4");
}

// The url differs from the paths given to Asset::create, so the tests can see that the update
// overwrites it.
keeper::snapshot::MediaInfo sample_info() {
    keeper::snapshot::MediaInfo info;
    info.set_url("/renderer/reported/path.mov");
    info.set_width(1280);
    info.set_height(720);
    info.set_fps(29.97F);
    info.set_duration(12.5F);
    info.set_num_audio_channels(6);
    info.set_codec("prores");
    info.set_artist("A");
    info.set_title("T");
    info.set_rotation(180);
    info.set_content_type(3);
    info.set_has_alpha_channel(true);
    info.set_supports_hw_decode(false);
    return info;
}

// The update replaces every media field and the url. It leaves the key and all four dates
// untouched, including a date_triggered that was set. content_type 3 becomes Video.
TEST(UpdateFromMediaInfo, FillsEveryMediaFieldAndKeepsKeyAndDates) {
    Asset asset = Asset::create("/client/path.mov");
    asset.date_triggered = 5;
    const Asset before = asset;
    asset.update_from_media_info(sample_info());
    EXPECT_EQ(asset.key, before.key);
    EXPECT_EQ(asset.date_triggered, 5U);
    EXPECT_EQ(asset.date_created, before.date_created);
    EXPECT_EQ(asset.date_modified, before.date_modified);
    EXPECT_EQ(asset.date_last_accessed, before.date_last_accessed);
    EXPECT_EQ(asset.url, std::filesystem::path("/renderer/reported/path.mov"));
    EXPECT_EQ(asset.width, 1280U);
    EXPECT_EQ(asset.height, 720U);
    EXPECT_EQ(asset.fps, 29.97F);
    EXPECT_EQ(asset.duration, 12.5F);
    EXPECT_EQ(asset.num_audio_channel, 6U);
    EXPECT_EQ(asset.codec_type, "prores");
    EXPECT_EQ(asset.artist, "A");
    EXPECT_EQ(asset.title, "T");
    EXPECT_EQ(asset.rotation, 180);
    EXPECT_EQ(asset.media_type, MediaType::Video);
    EXPECT_EQ(asset.has_alpha, true);
    EXPECT_EQ(asset.supports_hw_decode, false);
    // Converting the updated asset back gives the whole sample message, so for this input the two
    // conversions undo each other.
    EXPECT_TRUE(MessageDifferencer::Equals(asset_to_media_info(asset), sample_info()));
}

// An empty info still sets each media field to its zero value, so the fields are present rather
// than absent. content_type -1 gives Unknown.
TEST(UpdateFromMediaInfo, DefaultsArePresentAndUnknownKindsAreUnknown) {
    Asset asset = Asset::create("/a.wav");
    keeper::snapshot::MediaInfo info;
    info.set_content_type(-1);
    asset.update_from_media_info(info);
    EXPECT_EQ(asset.width, 0U);
    EXPECT_EQ(asset.fps, 0.0F);
    EXPECT_EQ(asset.codec_type, "");
    EXPECT_EQ(asset.media_type, MediaType::Unknown);
    EXPECT_EQ(asset.supports_hw_decode, false);
    // codec_type is written as an empty string, not null, which shows the optional is set.
    const std::string text = to_json(asset).value();
    EXPECT_NE(text.find("\"codec_type\":\"\""), std::string::npos) << text;

    // Only 1, 2 and 3 name a kind. The numbers 0, 4 and 7 map to Unknown.
    const std::pair<int, MediaType> kinds[] = {{0, MediaType::Unknown}, {1, MediaType::Audio},
                                               {2, MediaType::Image},   {3, MediaType::Video},
                                               {4, MediaType::Unknown}, {7, MediaType::Unknown}};
    for (const auto& [number, kind] : kinds) {
        info.set_content_type(number);
        asset.update_from_media_info(info);
        EXPECT_EQ(asset.media_type, kind) << number;
    }
}

// The update keeps NaN fps and infinite duration. Storing writes them as null, so they read back
// absent, and asset_to_media_info turns absent numbers into 0. Width, which was finite, comes
// through unchanged.
TEST(UpdateFromMediaInfo, NonFiniteNumbersComeBackAsZeroAfterStoring) {
    Asset asset = Asset::create("/a.mov");
    keeper::snapshot::MediaInfo info = sample_info();
    info.set_fps(std::numeric_limits<float>::quiet_NaN());
    info.set_duration(std::numeric_limits<float>::infinity());
    asset.update_from_media_info(info);
    const Asset stored = from_json<Asset>(to_json(asset).value()).value();
    const keeper::snapshot::MediaInfo back = asset_to_media_info(stored);
    EXPECT_EQ(back.fps(), 0.0F);
    EXPECT_EQ(back.duration(), 0.0F);
    EXPECT_EQ(back.width(), 1280U);
}

}  // namespace
}  // namespace mediakeeper::db
