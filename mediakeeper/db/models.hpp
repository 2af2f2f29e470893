#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/error.hpp"
#include "common/uuid.hpp"
#include "keeper_snapshot.pb.h"
#include "qm_data.pb.h"

// The records of a workspace's store: what they hold, the keys they are
// stored under, their JSON text and their constructors. Records are plain
// values that own their texts and lists; they travel between threads only as
// copies.
namespace mediakeeper::db {

using keeper_common::Uuid;

/// Whole seconds since 1970-01-01 00:00:00 UTC.
using Timestamp = std::uint64_t;

/// The broken invariant of a system clock set before 1970. Thrown, not
/// returned, like any broken invariant: the operation that read the clock
/// stops and builds no record; the database actor catches it at its edge.
class ClockError : public std::runtime_error {
  public:
    ClockError() : std::runtime_error("Time went backwards") {}
};

/// `now` as whole seconds since 1970 (the fraction is dropped); throws
/// `ClockError` for a time before 1970.
Timestamp unix_seconds(std::chrono::system_clock::time_point now);

/// The current system time as whole seconds since 1970; throws `ClockError`
/// when the clock is before 1970. Thread-safe.
Timestamp unix_now();

/// Kind of media; the numbers equal those of `content_type` in `MediaInfo`.
enum class MediaType : std::uint8_t { Unknown = 0, Audio = 1, Image = 2, Video = 3 };

/// Generation state of a snapshot.
enum class SnapshotState : std::uint8_t { Scheduled = 0, Finished = 1, Failed = 2 };

/// How a stored transformation reads the media's alpha channel (not the
/// protocol's `AlphaType`; the conversions map one to the other).
enum class DbAlphaType : std::uint8_t { Straight = 0, Premultiplied = 1, Disabled = 2 };

/// The names of the enumerations' values (their JSON form), by number.
inline constexpr std::array<std::string_view, 4> k_media_type_names = {"Unknown", "Audio", "Image",
                                                                       "Video"};
inline constexpr std::array<std::string_view, 3> k_snapshot_state_names = {"Scheduled", "Finished",
                                                                           "Failed"};
inline constexpr std::array<std::string_view, 3> k_alpha_type_names = {"Straight", "Premultiplied",
                                                                       "Disabled"};

/// The name of a value.
std::string_view to_string(MediaType value);
std::string_view to_string(SnapshotState value);
std::string_view to_string(DbAlphaType value);

/// A flag error of `FlipMode::from_text`.
struct FlagError {
    enum class Kind { EmptyFlag, InvalidHexFlag, InvalidNamedFlag };
    Kind kind;

    /// "encountered empty flag", "invalid hex flag" or "unrecognized named flag".
    std::string display() const;
    std::string debug() const;

    friend bool operator==(const FlagError&, const FlagError&) = default;
};

/// Mirroring of a frame: a set of flags in 32 bits. Bit 0 is `Vertical`,
/// bit 1 `Horizontal`; the other bits have no name but travel unchanged.
struct FlipMode {
    static constexpr std::uint32_t k_vertical = 1;
    static constexpr std::uint32_t k_horizontal = 2;

    std::uint32_t bits = 0;

    /// The flag text: names joined by " | " ("Vertical | Horizontal", never
    /// "Both"), unnamed bits as "0x" and lower-case hex, the empty text for 0.
    std::string to_text() const;

    /// Reads a flag text: pieces separated by "|", each a name (`None`,
    /// `Vertical`, `Horizontal`, `Both`) or "0x" and hex digits of 32 bits;
    /// the empty or blank text is 0.
    [[nodiscard]] static std::expected<FlipMode, FlagError> from_text(std::string_view text);

    friend bool operator==(const FlipMode&, const FlipMode&) = default;
};

/// Identity of a snapshot: the asset and the transformation (nil for the
/// untransformed snapshot).
struct SnapshotId {
    Uuid asset_uuid;
    Uuid transformation_uuid;

    /// The two 36-character uuid texts joined by "-" (73 characters); also
    /// the stem of the thumbnail's file name.
    std::string to_string() const;

    friend auto operator<=>(const SnapshotId&, const SnapshotId&) = default;
};

/// One media file on disk with the media information last reported for it.
/// The fields from `width` to `has_alpha` are absent until the first
/// successful snapshot fills them.
struct Asset {
    Uuid key;
    std::filesystem::path url;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<float> fps;
    std::optional<float> duration;
    std::optional<std::uint32_t> num_audio_channel;
    std::optional<std::string> codec_type;
    std::optional<std::string> artist;
    std::optional<std::string> title;
    std::optional<std::int32_t> rotation;
    std::optional<MediaType> media_type;
    std::optional<bool> supports_hw_decode;
    std::optional<bool> has_alpha;
    std::optional<Timestamp> date_triggered;
    Timestamp date_created = 0;
    Timestamp date_modified = 0;
    Timestamp date_last_accessed = 0;

    /// A new asset for the media file at `url` (the path unchanged): a new
    /// random key, no media information, the three dates one reading of
    /// `unix_now`. (`new` in the record's own terms.) Throws `ClockError`.
    static Asset create(std::filesystem::path url);

    /// Writes the media information that the renderer reported into this
    /// asset: `url` and every field from `width` to `has_alpha` become present
    /// with the message's values (a `content_type` outside 0 to 3 as
    /// `Unknown`); the key and the four dates stay.
    void update_from_media_info(keeper::snapshot::MediaInfo info);

    friend bool operator==(const Asset&, const Asset&) = default;
};

/// One media reference of the host application: a client-chosen key, the
/// asset it shows and its transformation (nil for none).
struct Reference {
    Uuid key;
    Uuid asset_uuid;
    Uuid transformation_uuid;

    /// "Reference { key: K, asset_uuid: A, transformation_uuid: T }".
    std::string debug() const;

    friend bool operator==(const Reference&, const Reference&) = default;
};

/// The state of one thumbnail, identified by its `SnapshotId`. `width` and
/// `height` are kept for the stored form; this system leaves them absent.
struct Snapshot {
    Uuid asset_uuid;
    Uuid transformation_uuid;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> url;
    SnapshotState state = SnapshotState::Scheduled;
    std::uint8_t num_tries = 0;
    Timestamp date_created = 0;
    Timestamp date_modified = 0;
    Timestamp date_last_accessed = 0;

    /// A new scheduled snapshot for `id`: no size, no url, no tries, the
    /// three dates one reading of `unix_now`. (`new` in the record's own
    /// terms.) Throws `ClockError`.
    static Snapshot create(const SnapshotId& id);

    SnapshotId id() const { return {asset_uuid, transformation_uuid}; }

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

/// Stored render settings that a reference applies to its asset (distinct
/// from the protocol message of the same name).
struct Transformation {
    Uuid key;
    std::vector<qm::data::Effect> effects;
    double position = 0.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t rotation = 0;
    float insets_top = 0.0F;
    float insets_left = 0.0F;
    float insets_right = 0.0F;
    float insets_bottom = 0.0F;
    FlipMode flip_mode;
    DbAlphaType alpha_type = DbAlphaType::Straight;
    bool use_default_native_rotation = false;
    Timestamp date_created = 0;
    Timestamp date_modified = 0;
    Timestamp date_last_accessed = 0;

    /// The record for a transformation received from the host: a new random
    /// key, the effects copied unchanged, `position` widened exactly, the flips
    /// as `flip_mode`, `alpha_type` Unknown and unnamed numbers as `Disabled`,
    /// the three dates one reading of `unix_now`. Throws `ClockError`.
    static Transformation from_proto(const qm::data::Transformation& message);

    /// The message sent to the renderer: the settings without key and dates,
    /// `position` narrowed to single precision, `Disabled` as Unknown.
    qm::data::Transformation to_proto() const;

    /// Field by field; effects compare by their fields.
    friend bool operator==(const Transformation& a, const Transformation& b);
};

/// The media information of an asset for a ready reference state: absent
/// fields as zeros and empty texts, `supports_hw_decode` true when absent, the
/// path as text with ill-formed parts replaced by U+FFFD.
keeper::snapshot::MediaInfo asset_to_media_info(const Asset& asset);

// ---- keys ----------------------------------------------------------------
// A record is stored under its type path, ":" and its id in lower-case text.
// No type path begins another, so a prefix test picks exactly one type.

inline constexpr std::string_view k_asset_type_path = "mediakeeper::db::models::asset::Asset";
inline constexpr std::string_view k_reference_type_path =
    "mediakeeper::db::models::reference::Reference";
inline constexpr std::string_view k_snapshot_type_path =
    "mediakeeper::db::models::snapshot::Snapshot";
inline constexpr std::string_view k_transformation_type_path =
    "mediakeeper::db::models::transformation::Transformation";

/// The type path of a record type, for code that works on any of them.
template <class Record>
inline constexpr std::string_view k_type_path = {};
template <>
inline constexpr std::string_view k_type_path<Asset> = k_asset_type_path;
template <>
inline constexpr std::string_view k_type_path<Reference> = k_reference_type_path;
template <>
inline constexpr std::string_view k_type_path<Snapshot> = k_snapshot_type_path;
template <>
inline constexpr std::string_view k_type_path<Transformation> = k_transformation_type_path;

std::string asset_key(const Uuid& key);
std::string reference_key(const Uuid& key);
std::string transformation_key(const Uuid& key);
std::string snapshot_key(const SnapshotId& id);

/// One key per uuid, in the same order.
std::vector<std::string> asset_keys(std::span<const Uuid> keys);
std::vector<std::string> reference_keys(std::span<const Uuid> keys);
std::vector<std::string> transformation_keys(std::span<const Uuid> keys);

/// The key that a record is stored under.
std::string record_key(const Asset& asset);
std::string record_key(const Reference& reference);
std::string record_key(const Snapshot& snapshot);
std::string record_key(const Transformation& transformation);

// ---- JSON ----------------------------------------------------------------
// The stored value: one compact JSON object with every field in stored
// order, absent optional fields as null, enumerations by name, `flip_mode` as
// its flag text, effects in their own stored form. Floating-point values use
// the shortest text that reads back exactly; a non-finite value in an
// optional field is written as null (it reads back absent), in a required
// field as the string "NaN", "Infinity" or "-Infinity" (it reads back as that
// value), so every written record reads back.

/// The JSON text of a record. Fails only for an asset whose path is not
/// valid UTF-8: "path contains invalid UTF-8 characters".
[[nodiscard]] keeper_common::json::Result<std::string> to_json(const Asset& asset);
[[nodiscard]] keeper_common::json::Result<std::string> to_json(const Reference& reference);
[[nodiscard]] keeper_common::json::Result<std::string> to_json(const Snapshot& snapshot);
[[nodiscard]] keeper_common::json::Result<std::string> to_json(
    const Transformation& transformation);

/// Reads a record from its stored bytes: exactly one JSON value (object or
/// array form) with only white space around it; fails with the reader's text
/// and the line and column where it stopped.
template <class Record>
[[nodiscard]] keeper_common::json::Result<Record> from_json(std::string_view text);

template <>
keeper_common::json::Result<Asset> from_json<Asset>(std::string_view text);
template <>
keeper_common::json::Result<Reference> from_json<Reference>(std::string_view text);
template <>
keeper_common::json::Result<Snapshot> from_json<Snapshot>(std::string_view text);
template <>
keeper_common::json::Result<Transformation> from_json<Transformation>(std::string_view text);

}  // namespace mediakeeper::db
