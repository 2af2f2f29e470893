/*
 * Implements the parts of the store's records that are not JSON: clock readings as whole Unix
 * seconds, the names of the enumerations, the flip flag text in both directions, the record
 * constructors and the keys that records are stored under. Every key function ends in `typed_key`,
 * which joins a type path, ":" and the id text. `FlipMode::to_text` and `FlipMode::from_text`
 * share the `k_flip_names` table. The writer walks it to cover the set bits, and the reader looks
 * each piece up in it. `Asset::create` and `Snapshot::create` read the clock once, so their three
 * dates agree, and they pass on the `ClockError` of `unix_now`.
 */
#include "mediakeeper/db/models.hpp"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace mediakeeper::db {
namespace {

// One entry of the flag-name table: a name and the bits it stands for.
struct NamedFlag {
    std::string_view name;
    std::uint32_t bits;
};

// The names of the flag text, in the order in which they are tried.
constexpr std::array<NamedFlag, 4> k_flip_names = {{
    {"None", 0},
    {"Vertical", FlipMode::k_vertical},
    {"Horizontal", FlipMode::k_horizontal},
    {"Both", FlipMode::k_vertical | FlipMode::k_horizontal},
}};

// The characters `trim` strips: space and the five C white-space controls.
constexpr std::string_view k_blank = " \t\n\v\f\r";

// The view without leading and trailing blanks. An empty or all-blank text gives the empty view;
// otherwise the last non-blank is at or after `first`, so the length is at least 1.
std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(k_blank);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(k_blank) - first + 1);
}

// Built with a single reservation, e.g. the asset type path, ":" and the 36-character uuid text.
std::string typed_key(std::string_view type_path, const std::string& id) {
    std::string key;
    key.reserve(type_path.size() + 1 + id.size());
    key.append(type_path);
    key.push_back(':');
    key.append(id);
    return key;
}

// One key per id in input order; an empty span gives an empty vector.
std::vector<std::string> typed_keys(std::string_view type_path, std::span<const Uuid> ids) {
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (const Uuid& id : ids) {
        keys.push_back(typed_key(type_path, id.to_string()));
    }
    return keys;
}

}  // namespace

Timestamp unix_seconds(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    // A negative duration means a clock set before 1970; throwing keeps it from wrapping into a
    // huge unsigned `Timestamp`. `duration_cast` truncates, so 1.9 s gives 1.
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        throw ClockError{};
    }
    return static_cast<Timestamp>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

Timestamp unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

// `at` throws `std::out_of_range` for a number cast past the table instead of reading out of
// bounds.
std::string_view to_string(MediaType value) {
    return k_media_type_names.at(static_cast<std::size_t>(value));
}

std::string_view to_string(SnapshotState value) {
    return k_snapshot_state_names.at(static_cast<std::size_t>(value));
}

std::string_view to_string(DbAlphaType value) {
    return k_alpha_type_names.at(static_cast<std::size_t>(value));
}

std::string FlagError::display() const {
    switch (kind) {
        case Kind::EmptyFlag:
            return "encountered empty flag";
        case Kind::InvalidHexFlag:
            return "invalid hex flag";
        case Kind::InvalidNamedFlag:
            return "unrecognized named flag";
    }
    // Reached only for a `kind` outside the three enumerators.
    return {};
}

std::string FlagError::debug() const {
    switch (kind) {
        case Kind::EmptyFlag:
            return "EmptyFlag";
        case Kind::InvalidHexFlag:
            return "InvalidHexFlag";
        case Kind::InvalidNamedFlag:
            return "InvalidNamedFlag";
    }
    return {};
}

std::string FlipMode::to_text() const {
    std::string text;
    std::uint32_t remainder = bits;
    for (const NamedFlag& flag : k_flip_names) {
        // Worked cases: bits 3 skips `None` (no bits), writes "Vertical" (remainder 2), then
        // "Vertical | Horizontal" (remainder 0), and stops before `Both`. Bits 6 gives "Horizontal
        // | 0x4", and bits 0 gives "".
        if (remainder == 0) {
            break;
        }
        // A name is written when all its bits are set and it still adds one.
        if (flag.bits == 0 || (bits & flag.bits) != flag.bits || (remainder & flag.bits) == 0) {
            continue;
        }
        if (!text.empty()) {
            text += " | ";
        }
        text += flag.name;
        remainder &= ~flag.bits;
    }
    if (remainder != 0) {
        if (!text.empty()) {
            text += " | ";
        }
        // Eight characters hold the widest 32-bit value in hex. `to_chars` writes lower-case
        // digits with no prefix, and a remainder that is not zero yields at least one digit.
        char hex[8];
        const auto result = std::to_chars(hex, hex + sizeof hex, remainder, 16);
        text += "0x";
        text.append(hex, result.ptr);
    }
    return text;
}

// Only a wholly blank text may be empty. Inside the loop an empty piece, as in "Vertical |", "|
// Vertical" or "Vertical || Horizontal", fails with `EmptyFlag`. Pieces are OR-ed, so repeats are
// harmless: "Vertical | Both" gives 3.
std::expected<FlipMode, FlagError> FlipMode::from_text(std::string_view text) {
    FlipMode mode;
    if (trim(text).empty()) {
        return mode;
    }
    while (true) {
        const std::size_t bar = text.find('|');
        const std::string_view piece = trim(text.substr(0, bar));
        if (piece.empty()) {
            return std::unexpected(FlagError{FlagError::Kind::EmptyFlag});
        }
        // The prefix must be lower-case "0x": "0X1" goes to the name lookup and fails as
        // `InvalidNamedFlag`. The digits may be either case. An empty "0x", a value over 32 bits
        // (`result_out_of_range`) or trailing text such as "0x1g" fails as `InvalidHexFlag`.
        if (piece.starts_with("0x")) {
            const std::string_view digits = piece.substr(2);
            std::uint32_t value = 0;
            const auto result =
                std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
            if (digits.empty() || result.ec != std::errc{} ||
                result.ptr != digits.data() + digits.size()) {
                return std::unexpected(FlagError{FlagError::Kind::InvalidHexFlag});
            }
            mode.bits |= value;
        } else {
            // Names match exactly after trimming and are case-sensitive, so "vertical" is refused.
            const auto named =
                std::find_if(k_flip_names.begin(), k_flip_names.end(),
                             [&](const NamedFlag& flag) { return flag.name == piece; });
            if (named == k_flip_names.end()) {
                return std::unexpected(FlagError{FlagError::Kind::InvalidNamedFlag});
            }
            mode.bits |= named->bits;
        }
        if (bar == std::string_view::npos) {
            return mode;
        }
        // Drops the piece and its bar, so the next search starts in the rest of the text.
        text.remove_prefix(bar + 1);
    }
}

std::string SnapshotId::to_string() const {
    return asset_uuid.to_string() + "-" + transformation_uuid.to_string();
}

// One clock reading fills all three dates, so they are equal when the asset is created.
Asset Asset::create(std::filesystem::path url) {
    Asset asset;
    asset.key = Uuid::new_v4();
    asset.url = std::move(url);
    const Timestamp now = unix_now();
    asset.date_created = now;
    asset.date_modified = now;
    asset.date_last_accessed = now;
    return asset;
}

Snapshot Snapshot::create(const SnapshotId& id) {
    Snapshot snapshot;
    snapshot.asset_uuid = id.asset_uuid;
    snapshot.transformation_uuid = id.transformation_uuid;
    const Timestamp now = unix_now();
    snapshot.date_created = now;
    snapshot.date_modified = now;
    snapshot.date_last_accessed = now;
    return snapshot;
}

std::string Reference::debug() const {
    return "Reference { key: " + key.to_string() + ", asset_uuid: " + asset_uuid.to_string() +
           ", transformation_uuid: " + transformation_uuid.to_string() + " }";
}

// Scalars compare with `==`. A NaN `position` or inset therefore makes a transformation unequal to
// its own copy, while 0.0 equals -0.0. The effects must have the same count and be equal pairwise
// by protobuf field comparison. They come last, so cheaper mismatches short-circuit first.
bool operator==(const Transformation& a, const Transformation& b) {
    const auto same_effects = [&] {
        return std::equal(a.effects.begin(), a.effects.end(), b.effects.begin(), b.effects.end(),
                          [](const qm::data::Effect& x, const qm::data::Effect& y) {
                              return google::protobuf::util::MessageDifferencer::Equals(x, y);
                          });
    };
    return a.key == b.key && a.position == b.position && a.width == b.width &&
           a.height == b.height && a.rotation == b.rotation && a.insets_top == b.insets_top &&
           a.insets_left == b.insets_left && a.insets_right == b.insets_right &&
           a.insets_bottom == b.insets_bottom && a.flip_mode == b.flip_mode &&
           a.alpha_type == b.alpha_type &&
           a.use_default_native_rotation == b.use_default_native_rotation &&
           a.date_created == b.date_created && a.date_modified == b.date_modified &&
           a.date_last_accessed == b.date_last_accessed && same_effects();
}

std::string asset_key(const Uuid& key) { return typed_key(k_asset_type_path, key.to_string()); }

std::string reference_key(const Uuid& key) {
    return typed_key(k_reference_type_path, key.to_string());
}

std::string transformation_key(const Uuid& key) {
    return typed_key(k_transformation_type_path, key.to_string());
}

// The id text of an untransformed snapshot ends in the nil uuid's text after the "-".
std::string snapshot_key(const SnapshotId& id) {
    return typed_key(k_snapshot_type_path, id.to_string());
}

std::vector<std::string> asset_keys(std::span<const Uuid> keys) {
    return typed_keys(k_asset_type_path, keys);
}

std::vector<std::string> reference_keys(std::span<const Uuid> keys) {
    return typed_keys(k_reference_type_path, keys);
}

std::vector<std::string> transformation_keys(std::span<const Uuid> keys) {
    return typed_keys(k_transformation_type_path, keys);
}

// Each key comes from the record's own id, so it always equals what the matching `*_key` function
// gives for that id.
std::string record_key(const Asset& asset) { return asset_key(asset.key); }
std::string record_key(const Reference& reference) { return reference_key(reference.key); }
std::string record_key(const Snapshot& snapshot) { return snapshot_key(snapshot.id()); }
std::string record_key(const Transformation& transformation) {
    return transformation_key(transformation.key);
}

}  // namespace mediakeeper::db
