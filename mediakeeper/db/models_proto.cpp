// Conversions between the stored records and the protocol messages.
#include <cmath>
#include <limits>

#include "common/json/utf8.hpp"
#include "mediakeeper/db/models.hpp"

namespace mediakeeper::db {
namespace {

// The nearest single-precision value of `value`, also for finite values
// beyond the single-precision range (a plain conversion of those is undefined):
// past the midpoint between the largest float and the next power of two they
// round to infinity.
float narrow_to_float(double value) {
    // k_max is the largest finite float. Values within ±k_max convert by the plain cast, which
    // rounds to nearest. Infinities and NaN also take the plain cast, because converting them is
    // defined.
    constexpr double k_max = std::numeric_limits<float>::max();
    if (!std::isfinite(value) || std::abs(value) <= k_max) {
        return static_cast<float>(value);
    }
    // Half a unit in the last place of the largest float is 2^103.
    const double midpoint = k_max + std::ldexp(1.0, 103);
    // The magnitude is taken so that one comparison serves both signs. A value exactly at the
    // midpoint goes to infinity. 3.5e38 lies above the midpoint and gives infinity. A value just
    // past k_max but below the midpoint falls back to k_max.
    const float magnitude = std::abs(value) >= midpoint ? std::numeric_limits<float>::infinity()
                                                        : static_cast<float>(k_max);
    // The sign is put back on the magnitude, so -3.5e38 gives negative infinity.
    return value < 0 ? -magnitude : magnitude;
}

}  // namespace

// Each call draws a fresh random key, so two conversions of the same message give two distinct
// records. All three dates share one reading of the clock.
Transformation Transformation::from_proto(const qm::data::Transformation& message) {
    const Timestamp now = unix_now();
    Transformation record;
    record.key = Uuid::new_v4();
    record.effects.assign(message.effects().begin(), message.effects().end());
    // Position is widened to double here. to_proto narrows it again through narrow_to_float.
    record.position = static_cast<double>(message.position());
    record.width = message.width();
    record.height = message.height();
    record.rotation = message.rotation();
    record.insets_top = message.insets_top();
    record.insets_left = message.insets_left();
    record.insets_right = message.insets_right();
    record.insets_bottom = message.insets_bottom();
    // The two flags are packed into one bit set. Both true sets both bits; both false leaves 0.
    record.flip_mode.bits = (message.flip_vertically() ? FlipMode::k_vertical : 0U) |
                            (message.flip_horizontally() ? FlipMode::k_horizontal : 0U);
    // The switch is on an int, so values outside the enum reach the default. Every value other
    // than Straight and Premultiplied, Unknown included, is stored as Disabled.
    switch (static_cast<int>(message.alpha_type())) {
        case qm::data::Straight:
            record.alpha_type = DbAlphaType::Straight;
            break;
        case qm::data::Premultiplied:
            record.alpha_type = DbAlphaType::Premultiplied;
            break;
        default:
            record.alpha_type = DbAlphaType::Disabled;
            break;
    }
    record.use_default_native_rotation = message.use_default_native_rotation();
    record.date_created = now;
    record.date_modified = now;
    record.date_last_accessed = now;
    return record;
}

// Only the visual settings are written. The record's key and dates are not carried into the
// message.
qm::data::Transformation Transformation::to_proto() const {
    qm::data::Transformation message;
    for (const qm::data::Effect& effect : effects) {
        *message.add_effects() = effect;
    }
    message.set_position(narrow_to_float(position));
    message.set_rotation(rotation);
    message.set_width(width);
    message.set_height(height);
    message.set_insets_top(insets_top);
    message.set_insets_left(insets_left);
    message.set_insets_right(insets_right);
    message.set_insets_bottom(insets_bottom);
    message.set_flip_horizontally((flip_mode.bits & FlipMode::k_horizontal) != 0);
    message.set_flip_vertically((flip_mode.bits & FlipMode::k_vertical) != 0);
    switch (alpha_type) {
        case DbAlphaType::Straight:
            message.set_alpha_type(qm::data::Straight);
            break;
        case DbAlphaType::Premultiplied:
            message.set_alpha_type(qm::data::Premultiplied);
            break;
        case DbAlphaType::Disabled:
            // Disabled goes out as Unknown, so Unknown survives a round trip through from_proto.
            message.set_alpha_type(qm::data::Unknown);
            break;
    }
    message.set_use_default_native_rotation(use_default_native_rotation);
    return message;
}

// Absent optional fields become 0, 0.0, an empty string or false. supports_hw_decode is the
// exception: when absent it is reported as true. The path is converted to UTF-8 lossily.
keeper::snapshot::MediaInfo asset_to_media_info(const Asset& asset) {
    keeper::snapshot::MediaInfo info;
    info.set_url(keeper_common::json::utf8_lossy(asset.url.native()));
    info.set_width(asset.width.value_or(0));
    info.set_height(asset.height.value_or(0));
    info.set_fps(asset.fps.value_or(0.0F));
    info.set_duration(asset.duration.value_or(0.0F));
    info.set_num_audio_channels(asset.num_audio_channel.value_or(0));
    info.set_codec(asset.codec_type.value_or(std::string{}));
    info.set_artist(asset.artist.value_or(std::string{}));
    info.set_title(asset.title.value_or(std::string{}));
    info.set_rotation(asset.rotation.value_or(0));
    // An absent media type is sent as 0; a present one is sent as its underlying integer.
    info.set_content_type(asset.media_type ? static_cast<std::int32_t>(*asset.media_type) : 0);
    info.set_has_alpha_channel(asset.has_alpha.value_or(false));
    info.set_supports_hw_decode(asset.supports_hw_decode.value_or(true));
    return info;
}

// The message is taken by value so its strings can be moved out rather than copied. Every media
// field is assigned, so each optional ends up engaged, even when the message carried zeros. The
// key and dates are left as they were.
void Asset::update_from_media_info(keeper::snapshot::MediaInfo info) {
    url = std::filesystem::path(std::move(*info.mutable_url()));
    width = info.width();
    height = info.height();
    fps = info.fps();
    duration = info.duration();
    num_audio_channel = info.num_audio_channels();
    codec_type = std::move(*info.mutable_codec());
    artist = std::move(*info.mutable_artist());
    title = std::move(*info.mutable_title());
    rotation = info.rotation();
    const std::int32_t content_type = info.content_type();
    // Only 0 to 3 map onto MediaType directly. For example, 7 or -1 becomes MediaType::Unknown.
    media_type = content_type >= 0 && content_type <= 3 ? static_cast<MediaType>(content_type)
                                                        : MediaType::Unknown;
    supports_hw_decode = info.supports_hw_decode();
    has_alpha = info.has_alpha_channel();
}

}  // namespace mediakeeper::db
