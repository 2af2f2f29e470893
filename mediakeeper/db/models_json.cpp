// The stored JSON text of the four records: writers and readers.
#include <array>
#include <cmath>
#include <cstdint>

#include "common/json/effect.hpp"
#include "common/json/reader.hpp"
#include "common/json/utf8.hpp"
#include "common/json/values.hpp"
#include "common/json/writer.hpp"
#include "common/uuid_text.hpp"
#include "mediakeeper/db/models.hpp"

namespace mediakeeper::db {
namespace {

using keeper_common::json::Error;
using keeper_common::json::Reader;
using keeper_common::json::Result;
using keeper_common::json::StructShape;
using keeper_common::json::Token;
using keeper_common::json::Writer;

// Bits from `first` to `last` (0-based field positions) set.
constexpr std::uint64_t field_range(unsigned first, unsigned last) {
    // Example: `field_range(2, 14)` is 0x7FFF with its low two bits cleared, 0x7FFC, which sets
    // bits 2 to 14. `last` must be at most 62, or the shift by `last + 1` reaches 64 bits.
    return ((std::uint64_t{1} << (last + 1)) - 1) & ~((std::uint64_t{1} << first) - 1);
}

// Each record's fields in stored order: their names, which may be missing,
// and one visit that hands every field to a function in that same order.
template <class Record>
struct Fields;

// The order of `names` and of `visit` must agree. `write_record` and `read_record` pair the nth
// visited field with `names[n]` only by counting, so reordering one list alone stores values under
// the wrong names.
template <>
struct Fields<Asset> {
    static constexpr std::array<std::string_view, 18> names = {"key",
                                                               "url",
                                                               "width",
                                                               "height",
                                                               "fps",
                                                               "duration",
                                                               "num_audio_channel",
                                                               "codec_type",
                                                               "artist",
                                                               "title",
                                                               "rotation",
                                                               "media_type",
                                                               "supports_hw_decode",
                                                               "has_alpha",
                                                               "date_triggered",
                                                               "date_created",
                                                               "date_modified",
                                                               "date_last_accessed"};
    // Positions 2 to 14, `width` through `date_triggered`, are the optional fields that may be
    // missing from the text.
    static constexpr StructShape shape{"Asset", names, field_range(2, 14)};

    // A template over `Self`, so one list serves both const records (writing) and mutable ones
    // (reading). The comma operator keeps the calls in left-to-right order.
    template <class Self, class Visit>
    static void visit(Self& a, Visit&& v) {
        v(a.key), v(a.url), v(a.width), v(a.height), v(a.fps), v(a.duration);
        v(a.num_audio_channel), v(a.codec_type), v(a.artist), v(a.title), v(a.rotation);
        v(a.media_type), v(a.supports_hw_decode), v(a.has_alpha), v(a.date_triggered);
        v(a.date_created), v(a.date_modified), v(a.date_last_accessed);
    }
};

template <>
struct Fields<Reference> {
    static constexpr std::array<std::string_view, 3> names = {"key", "asset_uuid",
                                                              "transformation_uuid"};
    // A mask of 0: all three fields must be present.
    static constexpr StructShape shape{"Reference", names, 0};

    template <class Self, class Visit>
    static void visit(Self& r, Visit&& v) {
        v(r.key), v(r.asset_uuid), v(r.transformation_uuid);
    }
};

template <>
struct Fields<Snapshot> {
    static constexpr std::array<std::string_view, 10> names = {
        "asset_uuid", "transformation_uuid", "width",        "height",        "url",
        "state",      "num_tries",           "date_created", "date_modified", "date_last_accessed"};
    // `width`, `height` and `url` (positions 2 to 4) may be missing.
    static constexpr StructShape shape{"Snapshot", names, field_range(2, 4)};

    template <class Self, class Visit>
    static void visit(Self& s, Visit&& v) {
        v(s.asset_uuid), v(s.transformation_uuid), v(s.width), v(s.height), v(s.url);
        v(s.state), v(s.num_tries), v(s.date_created), v(s.date_modified);
        v(s.date_last_accessed);
    }
};

template <>
struct Fields<Transformation> {
    static constexpr std::array<std::string_view, 16> names = {"key",
                                                               "effects",
                                                               "position",
                                                               "width",
                                                               "height",
                                                               "rotation",
                                                               "insets_top",
                                                               "insets_left",
                                                               "insets_right",
                                                               "insets_bottom",
                                                               "flip_mode",
                                                               "alpha_type",
                                                               "use_default_native_rotation",
                                                               "date_created",
                                                               "date_modified",
                                                               "date_last_accessed"};
    // Every field is required.
    static constexpr StructShape shape{"Transformation", names, 0};

    template <class Self, class Visit>
    static void visit(Self& t, Visit&& v) {
        v(t.key), v(t.effects), v(t.position), v(t.width), v(t.height), v(t.rotation);
        v(t.insets_top), v(t.insets_left), v(t.insets_right), v(t.insets_bottom);
        v(t.flip_mode), v(t.alpha_type), v(t.use_default_native_rotation);
        v(t.date_created), v(t.date_modified), v(t.date_last_accessed);
    }
};

// ---- writing one value -----------------------------------------------------

void put(Writer& w, const Uuid& value) { w.string(value.to_string()); }
// The native text is written as is; `to_json` checks that an asset's path is valid UTF-8 before
// writing anything.
void put(Writer& w, const std::filesystem::path& value) { w.string(value.native()); }
void put(Writer& w, const std::string& value) { w.string(value); }
void put(Writer& w, bool value) { w.boolean(value); }
// Written as a number, not as a character.
void put(Writer& w, std::uint8_t value) { w.unsigned_integer(value); }
void put(Writer& w, std::uint32_t value) { w.unsigned_integer(value); }
void put(Writer& w, std::uint64_t value) { w.unsigned_integer(value); }
void put(Writer& w, std::int32_t value) { w.integer(value); }
void put(Writer& w, float value) { w.f32(value); }
void put(Writer& w, double value) { w.f64(value); }
void put(Writer& w, MediaType value) { w.string(to_string(value)); }
void put(Writer& w, SnapshotState value) { w.string(to_string(value)); }
void put(Writer& w, DbAlphaType value) { w.string(to_string(value)); }
// Flip mode 0 writes the empty string, which `FlipMode::from_text` reads back as 0.
void put(Writer& w, FlipMode value) { w.string(value.to_text()); }

// An array with each effect's stored form in list order; an empty list writes [].
void put(Writer& w, const std::vector<qm::data::Effect>& effects) {
    w.begin_array();
    for (const qm::data::Effect& effect : effects) {
        keeper_common::json::serialize_effect_json(effect, w);
    }
    w.end_array();
}

// An absent value is written as null; a present one uses the overload for its type.
template <class T>
void put(Writer& w, const std::optional<T>& value) {
    if (value) {
        put(w, *value);
    } else {
        w.null();
    }
}

// An optional float that JSON cannot hold is stored absent.
void put(Writer& w, const std::optional<float>& value) {
    if (value && std::isfinite(*value)) {
        w.f32(*value);
    } else {
        w.null();
    }
}

// The running `field` index pairs each visited value with its name, e.g. a reference writes "key",
// "asset_uuid", then "transformation_uuid".
template <class Record>
std::string write_record(const Record& record) {
    std::string out;
    out.reserve(384);
    Writer w(out);
    w.begin_object();
    std::size_t field = 0;
    Fields<Record>::visit(record, [&](const auto& value) {
        w.key(Fields<Record>::names[field++]);
        put(w, value);
    });
    w.end_object();
    return out;
}

// ---- reading one value -----------------------------------------------------

template <class T>
Result<void> assign(Result<T> value, T& out) {
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    out = std::move(*value);
    return {};
}

// Reads a string value whose other kinds fail naming `expected`.
Result<void> take_text(Reader& r, std::string& out, std::string_view expected) {
    const auto token = r.peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    if (*token != Token::String) {
        return std::unexpected(r.invalid_type(expected));
    }
    return r.read_string_into(out);
}

Result<void> take(Reader& r, Uuid& out) {
    std::string text;
    if (auto read = take_text(r, text, "a UUID string"); !read) {
        return read;
    }
    // Every text form of the uuid parser is read, not only the one written.
    auto uuid = keeper_common::parse_uuid(text);
    if (!uuid) {
        // The parser's own text follows the fixed prefix.
        return std::unexpected(r.error("UUID parsing failed: " + uuid.error().display()));
    }
    out = *uuid;
    return {};
}

// Reading accepts any string; no UTF-8 check is made on the way in.
Result<void> take(Reader& r, std::filesystem::path& out) {
    std::string text;
    if (auto read = take_text(r, text, "path string"); !read) {
        return read;
    }
    out = std::filesystem::path(std::move(text));
    return {};
}

// No peek here, so a non-string fails with the reader's own message.
Result<void> take(Reader& r, std::string& out) { return r.read_string_into(out); }
Result<void> take(Reader& r, bool& out) { return assign(r.read_bool(), out); }
Result<void> take(Reader& r, float& out) { return assign(keeper_common::json::read_f32(r), out); }
Result<void> take(Reader& r, double& out) { return assign(keeper_common::json::read_f64(r), out); }

// Each integer field is read at its own type, e.g. `num_tries` as `std::uint8_t`. The constraint
// keeps `bool` out, so it only ever reaches its own overload.
template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)Result<void> take(Reader& r, T& out) {
    return assign(keeper_common::json::read_integer<T>(r), out);
}

// The name tables are indexed by enumerator number, so the matched index casts straight back:
// "Failed" gives 2, `SnapshotState::Failed`.
template <class Enum, std::size_t N>
Result<void> take_enum(Reader& r, Enum& out, const std::array<std::string_view, N>& names) {
    const auto index = keeper_common::json::read_unit_variant(r, names);
    if (!index) {
        return std::unexpected(index.error());
    }
    out = static_cast<Enum>(*index);
    return {};
}

Result<void> take(Reader& r, MediaType& out) { return take_enum(r, out, k_media_type_names); }
Result<void> take(Reader& r, SnapshotState& out) {
    return take_enum(r, out, k_snapshot_state_names);
}
Result<void> take(Reader& r, DbAlphaType& out) { return take_enum(r, out, k_alpha_type_names); }

Result<void> take(Reader& r, FlipMode& out) {
    std::string text;
    if (auto read = take_text(r, text, "a string value of `|` separated flags"); !read) {
        return read;
    }
    // A bad flag text fails with the `FlagError` display text, e.g. "unrecognized named flag" for
    // "Diagonal".
    const auto mode = FlipMode::from_text(text);
    if (!mode) {
        return std::unexpected(r.error(mode.error().display()));
    }
    out = *mode;
    return {};
}

// Each element is appended to `out`; `read_record` starts from a default record, so the list
// begins empty.
Result<void> take(Reader& r, std::vector<qm::data::Effect>& out) {
    return keeper_common::json::read_sequence(r, [&](Reader&) -> Result<void> {
        auto effect = keeper_common::json::deserialize_effect_json(r);
        if (!effect) {
            return std::unexpected(std::move(effect.error()));
        }
        out.push_back(std::move(*effect));
        return {};
    });
}

// The value of an optional field that is present.
template <class T>
Result<void> take_present(Reader& r, T& out) {
    return take(r, out);
}

// An optional float is written as null when it is not finite, so its value is
// a JSON number only; the texts of non-finite values are refused.
Result<void> take_present(Reader& r, float& out) {
    return assign(keeper_common::json::read_f32_number(r), out);
}

// Null resets `out` and consumes the null. Otherwise the value is read into a fresh `T`, so a
// failed read leaves `out` as it was.
template <class T>
Result<void> take(Reader& r, std::optional<T>& out) {
    const auto token = r.peek_value();
    if (!token) {
        return std::unexpected(token.error());
    }
    if (*token == Token::Null) {
        out.reset();
        return r.read_null();
    }
    T value{};
    if (auto read = take_present(r, value); !read) {
        return read;
    }
    out = std::move(value);
    return {};
}

// `read_struct` asks for one field at a time by position. The callback walks `visit` and reads
// only the field whose count matches, e.g. "state" in a snapshot is position 5, the sixth visited
// field. A missing optional field keeps its default from `Record{}`. `finish` then requires that
// nothing but white space follows.
template <class Record>
Result<Record> read_record(std::string_view text) {
    Record record{};
    Reader r(text);
    auto read = keeper_common::json::read_struct(r, Fields<Record>::shape, [&](std::size_t wanted) {
        Result<void> result;
        std::size_t field = 0;
        Fields<Record>::visit(record, [&](auto& value) {
            // The post-increment compares the old count, so field 0 matches `wanted` 0.
            if (field++ == wanted) {
                result = take(r, value);
            }
        });
        return result;
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    if (auto end = r.finish(); !end) {
        return std::unexpected(std::move(end.error()));
    }
    return record;
}

}  // namespace

Result<std::string> to_json(const Asset& asset) {
    // The check runs before writing because `put` emits the path's native bytes unchanged. Only
    // assets carry a path, so the other three writers cannot fail.
    if (!keeper_common::json::is_valid_utf8(asset.url.native())) {
        return std::unexpected(Error{"path contains invalid UTF-8 characters"});
    }
    return write_record(asset);
}

Result<std::string> to_json(const Reference& reference) { return write_record(reference); }
Result<std::string> to_json(const Snapshot& snapshot) { return write_record(snapshot); }
Result<std::string> to_json(const Transformation& transformation) {
    return write_record(transformation);
}

// The four specializations forward to `read_record`, which drives every read from the `Fields`
// table.
template <>
Result<Asset> from_json<Asset>(std::string_view text) {
    return read_record<Asset>(text);
}

template <>
Result<Reference> from_json<Reference>(std::string_view text) {
    return read_record<Reference>(text);
}

template <>
Result<Snapshot> from_json<Snapshot>(std::string_view text) {
    return read_record<Snapshot>(text);
}

template <>
Result<Transformation> from_json<Transformation>(std::string_view text) {
    return read_record<Transformation>(text);
}

}  // namespace mediakeeper::db
