/*
 * Tests the JSON storage form of the four record types through to_json and from_json. Records are
 * written as objects with every member in a fixed order, and absent optional fields are written as
 * null. Reading also accepts members in any order, extra unknown members, a positional array form,
 * and several uuid spellings. The helpers build object texts from member lists (object, without,
 * with) and check that a write, read and write cycle gives the same bytes (round_trip). They also
 * build the line and column suffix that every reader error carries (at_end, at_start, read_error).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mediakeeper/db/models.hpp"

namespace mediakeeper::db {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// A JSON object of the given members (name, value text) in this order.
std::string object(const Members& members) {
    // Values are inserted as raw JSON text and names are not escaped. A comma goes before every
    // member except the first, which is detected because text holds more than the opening brace.
    std::string text = "{";
    for (const auto& [name, value] : members) {
        if (text.size() > 1) {
            text += ',';
        }
        text.append("\"").append(name).append("\":").append(value);
    }
    return text + "}";
}

// Removes every member of that name. Other members keep their order.
Members without(Members members, const std::string& name) {
    std::erase_if(members, [&](const auto& member) { return member.first == name; });
    return members;
}

// Replaces the value of each member named name. If the name is absent, the list comes back
// unchanged, and nothing is appended.
Members with(Members members, const std::string& name, const std::string& value) {
    for (auto& member : members) {
        if (member.first == name) {
            member.second = value;
        }
    }
    return members;
}

Uuid uuid_of(std::uint8_t fill) {
    Uuid::Octets bytes{};
    bytes.fill(fill);
    return Uuid{bytes};
}

// A quoted uuid in the lowercase hyphenated form the writer produces.
const std::string k_key = "\"0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f\"";

// Writes a record, reads it back, and checks that the text read back writes
// the same bytes again.
template <class Record>
Record round_trip(const Record& record) {
    // A failed write or read is reported and gives a default record. The caller's equality check
    // then fails instead of the test reading an error as a value.
    const auto text = to_json(record);
    EXPECT_TRUE(text) << text.error().display();
    if (!text) {
        return {};
    }
    const auto back = from_json<Record>(*text);
    EXPECT_TRUE(back) << *text << "\n" << back.error().display();
    if (!back) {
        return {};
    }
    // Writing the read record again must give identical bytes. This also catches losses that ==
    // cannot see, such as -0.0 being read back as 0.0.
    EXPECT_EQ(to_json(*back).value(), *text);
    return *back;
}

// The place of an error on the one line of `text`: the last character of the
// last occurrence of `needle`, or its first character.
std::string at_end(const std::string& text, const std::string& needle) {
    // rfind gives the 0-based start of the needle, so adding its length gives the 1-based column
    // of its last character. For example, in {}x with needle x, rfind gives 2, plus 1 is column 3.
    return " at line 1 column " + std::to_string(text.rfind(needle) + needle.size());
}

std::string at_start(const std::string& text, const std::string& needle) {
    // Adding 1 to the 0-based start gives the 1-based column of the needle's first character.
    return " at line 1 column " + std::to_string(text.rfind(needle) + 1);
}

// Returns the full error text, message plus place. If reading unexpectedly succeeds, it returns an
// empty string, and EXPECT_FALSE has already reported the failure.
template <class Record>
std::string read_error(std::string_view text) {
    const auto record = from_json<Record>(text);
    EXPECT_FALSE(record) << text;
    return record ? std::string{} : record.error().display();
}

// ---- Asset -------------------------------------------------------------------

TEST(AssetJson, NewAssetIsWrittenWithThirteenNullsAndThreeEqualDates) {
    // All 18 members are written in fixed order, optional ones as null, and the three dates as
    // bare integers.
    const Asset asset = Asset::create("/show/Media/Assets/clip.mp4");
    const std::string date = std::to_string(asset.date_created);
    EXPECT_EQ(to_json(asset).value(),
              "{\"key\":\"" + asset.key.to_string() +
                  "\",\"url\":\"/show/Media/Assets/clip.mp4\",\"width\":null,\"height\":null,"
                  "\"fps\":null,\"duration\":null,\"num_audio_channel\":null,\"codec_type\":null,"
                  "\"artist\":null,\"title\":null,\"rotation\":null,\"media_type\":null,"
                  "\"supports_hw_decode\":null,\"has_alpha\":null,\"date_triggered\":null,"
                  "\"date_created\":" +
                  date + ",\"date_modified\":" + date + ",\"date_last_accessed\":" + date + "}");
}

// The list holds a created asset with a Windows-style path, a full asset whose strings need
// escaping, and four variants. The variants cover float and integer limits, each media type,
// flipped booleans, an absent date_triggered, and the largest date.
std::vector<Asset> asset_values() {
    std::vector<Asset> assets{Asset::create("C:\\Show\\Media\\Assets\\a b.mov")};

    Asset full;
    full.key = uuid_of(0xA5);
    // The path mixes multi-byte UTF-8 with a double quote and a newline, both of which must be
    // escaped in JSON.
    full.url = "/show/Media/Assets/\xC3\xA9t\xC3\xA9 \"q\"\n.mp4";
    full.width = 1920;
    full.height = 1080;
    full.fps = 0.1F;
    full.duration = 1.0F / 3.0F;
    full.num_audio_channel = 2;
    full.codec_type = "h264";
    full.artist = "\xC3\x84rtist \\ /";
    full.title = "";
    full.rotation = -90;
    full.media_type = MediaType::Video;
    full.supports_hw_decode = true;
    full.has_alpha = false;
    // The largest Timestamp must survive as an exact integer.
    full.date_triggered = std::numeric_limits<Timestamp>::max();
    full.date_created = 1;
    full.date_modified = 2;
    full.date_last_accessed = 3;
    assets.push_back(full);

    // Each pair tests whether the writer gives float text that reads back as the same float: huge,
    // tiny, largest with smallest subnormal, and -0.0 with 0.0.
    const std::pair<float, float> floats[] = {
        {1e12F, 1e13F},
        {1e-6F, 1e-7F},
        {std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()},
        {-0.0F, 0.0F},
    };
    const MediaType types[] = {MediaType::Unknown, MediaType::Audio, MediaType::Image,
                               MediaType::Video};
    for (std::size_t i = 0; i < std::size(floats); ++i) {
        Asset asset = full;
        asset.fps = floats[i].first;
        asset.duration = floats[i].second;
        // Only the first variant uses the integer extremes in one direction: width at its maximum
        // and rotation at its minimum. The others have width 0 and the largest rotation.
        asset.width = i == 0 ? std::numeric_limits<std::uint32_t>::max() : 0;
        asset.rotation = i == 0 ? std::numeric_limits<std::int32_t>::min()
                                : std::numeric_limits<std::int32_t>::max();
        asset.media_type = types[i];
        asset.supports_hw_decode = false;
        asset.has_alpha = true;
        asset.date_triggered.reset();
        asset.date_created = std::numeric_limits<Timestamp>::max();
        assets.push_back(asset);
    }
    return assets;
}

TEST(AssetJson, RoundTripsEqual) {
    for (const Asset& asset : asset_values()) {
        EXPECT_EQ(round_trip(asset), asset) << to_json(asset).value();
    }
}

// Absent media numbers and non-finite ones share one stored form. NaN and -infinity are written as
// null and read back absent.
TEST(AssetJson, NonFiniteMediaNumbersAreStoredAbsent) {
    Asset asset = Asset::create("/a.mp4");
    asset.fps = std::numeric_limits<float>::quiet_NaN();
    asset.duration = -std::numeric_limits<float>::infinity();
    const std::string text = to_json(asset).value();
    EXPECT_NE(text.find("\"fps\":null,\"duration\":null"), std::string::npos) << text;
    const Asset back = from_json<Asset>(text).value();
    EXPECT_FALSE(back.fps);
    EXPECT_FALSE(back.duration);
}

// Writing fails for a path that is not UTF-8, unlike asset_to_media_info, which substitutes
// replacement characters.
TEST(AssetJson, PathThatIsNotUtf8IsNotWritten) {
    const Asset asset = Asset::create(std::filesystem::path("/show/\xFF\xFE.mp4"));
    const auto text = to_json(asset);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "path contains invalid UTF-8 characters");
}

// All 18 members in written order, with valid non-null values. Each failure case changes or
// removes one member.
const Members k_asset_members = {
    {"key", k_key},
    {"url", "\"/a.mp4\""},
    {"width", "640"},
    {"height", "480"},
    {"fps", "25.0"},
    {"duration", "1.5"},
    {"num_audio_channel", "2"},
    {"codec_type", "\"h264\""},
    {"artist", "\"\""},
    {"title", "\"\""},
    {"rotation", "0"},
    {"media_type", "\"Video\""},
    {"supports_hw_decode", "true"},
    {"has_alpha", "false"},
    {"date_triggered", "null"},
    {"date_created", "10"},
    {"date_modified", "11"},
    {"date_last_accessed", "12"},
};

TEST(AssetJson, ReadsOtherAcceptedForms) {
    // Only the five required members.
    const auto bare = from_json<Asset>(object({{"date_last_accessed", "12"},
                                               {"url", "\"/a.mp4\""},
                                               {"date_modified", "11"},
                                               {"key", "\"0F0F0F0F-0F0F-4F0F-8F0F-0F0F0F0F0F0F\""},
                                               {"date_created", "10"}}));
    ASSERT_TRUE(bare) << bare.error().display();
    EXPECT_EQ(bare->key.to_string(), "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f");
    EXPECT_FALSE(bare->width || bare->height || bare->fps || bare->duration ||
                 bare->num_audio_channel || bare->codec_type || bare->artist || bare->title ||
                 bare->rotation || bare->media_type || bare->supports_hw_decode ||
                 bare->has_alpha || bare->date_triggered);

    const Asset full = from_json<Asset>(object(k_asset_members)).value();
    EXPECT_EQ(full.media_type, MediaType::Video);
    EXPECT_EQ(full.fps, 25.0F);

    // The array form lists values in member order without names and gives the same record as the
    // object.
    std::string array = "[";
    for (const auto& [name, value] : k_asset_members) {
        if (array.size() > 1) {
            array += ',';
        }
        array += value;
    }
    EXPECT_EQ(from_json<Asset>(array + "]").value(), full);

    Members extra = k_asset_members;
    // An unknown member with nested arrays, objects and null is skipped. Whitespace before and
    // after the value, including \r, is allowed.
    extra.insert(extra.begin() + 3, {"thumbnail", "{\"a\":[1,2,{\"b\":null}],\"c\":\"d\"}"});
    EXPECT_EQ(from_json<Asset>(" \n\t" + object(extra) + " \r\n\t ").value(), full);

    // media_type is also accepted as an object with one variant name whose value is null.
    EXPECT_EQ(from_json<Asset>(object(with(k_asset_members, "media_type", "{\"Audio\":null}")))
                  .value()
                  .media_type,
              MediaType::Audio);
    // An integer is accepted where a float is expected.
    EXPECT_EQ(from_json<Asset>(object(with(k_asset_members, "fps", "25"))).value().fps, 25.0F);
}

// Values beyond the float range become infinities rather than errors. 1e39 and -3.5e38 both exceed
// the float maximum of about 3.4e38.
TEST(AssetJson, NumbersBeyondSinglePrecisionReadAsInfinities) {
    const auto asset =
        from_json<Asset>(object(with(with(k_asset_members, "fps", "1e39"), "duration", "-3.5e38")));
    ASSERT_TRUE(asset) << asset.error().display();
    EXPECT_EQ(asset->fps, std::numeric_limits<float>::infinity());
    EXPECT_EQ(asset->duration, -std::numeric_limits<float>::infinity());
}

// A uuid is read with hyphens or without them, in either case, inside braces, or after a urn:uuid:
// prefix. It is always written back in the lowercase hyphenated form.
TEST(RecordJson, UuidsAreReadInEveryTextForm) {
    const std::string forms[] = {
        "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f",
        "0F0F0F0F-0F0F-4F0F-8F0F-0F0F0F0F0F0F",
        "0f0f0f0f0f0f4f0f8f0f0f0f0f0f0f0f",
        "{0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f}",
        "urn:uuid:0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f",
    };
    for (const std::string& form : forms) {
        const std::string quoted = "\"" + form + "\"";
        const auto asset = from_json<Asset>(object(with(k_asset_members, "key", quoted)));
        ASSERT_TRUE(asset) << form << ": " << asset.error().display();
        EXPECT_EQ(asset->key.to_string(), "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f") << form;
        // Written back in the one stored form.
        EXPECT_NE(to_json(*asset).value().find("\"key\":" + k_key), std::string::npos) << form;

        // Reference also reads its three uuids from a positional array.
        const auto reference =
            from_json<Reference>("[" + quoted + "," + quoted + "," + quoted + "]");
        ASSERT_TRUE(reference) << form << ": " << reference.error().display();
        EXPECT_EQ(reference->transformation_uuid.to_string(),
                  "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f");
    }
}

TEST(AssetJson, ReadingFailures) {
    // Each expected error text is the message followed by a place. The place is where the reader
    // stopped, at the end of the anchor's last occurrence. For example, a missing field is
    // reported at the closing brace, and a duplicate key at the end of the second "key".
    const std::string full = object(k_asset_members);
    // A text, its error message and where the reader stopped: the end (or,
    // with a leading '^', the start) of the last occurrence of the anchor.
    const struct {
        std::string text;
        std::string message;
        std::string anchor;
    } cases[] = {
        {object(without(k_asset_members, "url")), "missing field `url`", "}"},
        {object(without(k_asset_members, "date_modified")), "missing field `date_modified`", "}"},
        {"{\"key\":" + k_key + "," + full.substr(1), "duplicate field `key`", "\"key\""},
        {object(with(k_asset_members, "media_type", "\"audio\"")),
         "unknown variant `audio`, expected one of `Unknown`, `Audio`, `Image`, `Video`",
         "\"audio\""},
        {object(with(k_asset_members, "media_type", "{\"Audio\":1}")),
         "invalid type: integer `1`, expected unit", "{\"Audio\":1"},
        {object(with(k_asset_members, "media_type", "1")), "expected value", "\"media_type\":1"},
        {object(with(k_asset_members, "key", "\"not-a-uuid\"")),
         "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
         "followed by [0-9a-fA-F-], found `n` at 1",
         "\"not-a-uuid\""},
        {object(with(k_asset_members, "key", "\"0f0f0f0f0f0f4f0f8f0f0f0f0f0f0f\"")),
         "UUID parsing failed: invalid length: expected length 32 for simple format, found 30",
         "0f0f\""},
        {object(with(k_asset_members, "key", "\"0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0fzz\"")),
         "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
         "followed by [0-9a-fA-F-], found `z` at 35",
         "zz\""},
        {object(with(k_asset_members, "key", "5")),
         "invalid type: integer `5`, expected a UUID string", "\"key\":5"},
        {object(with(k_asset_members, "url", "null")), "invalid type: null, expected path string",
         "\"url\":null"},
        {object(with(k_asset_members, "width", "-1")), "invalid value: integer `-1`, expected u32",
         "\"width\":-1"},
        {object(with(k_asset_members, "date_created", "18446744073709551616")),
         "invalid value: integer `18446744073709551616`, expected u64", "18446744073709551616"},
        {object(with(k_asset_members, "has_alpha", "0")),
         "invalid type: integer `0`, expected a boolean", "\"has_alpha\":0"},
        // Non-finite media numbers are stored as null, so their texts are no value here.
        {object(with(k_asset_members, "fps", "\"NaN\"")),
         "invalid type: string \"NaN\", expected f32", "\"NaN\""},
        {object(with(k_asset_members, "duration", "\"Infinity\"")),
         "invalid type: string \"Infinity\", expected f32", "\"Infinity\""},
        {object(with(k_asset_members, "fps", "\"-Infinity\"")),
         "invalid type: string \"-Infinity\", expected f32", "\"-Infinity\""},
        {full + "x", "trailing characters", "x"},
        {full + " {}", "trailing characters", "^{}"},
        {"\"asset\"", "invalid type: string \"asset\", expected struct Asset", "\"asset\""},
        {"[" + k_key + ",\"/a.mp4\"]", "invalid length 2, expected struct Asset with 18 elements",
         "]"},
    };
    // An anchor that starts with '^' is measured from its first character, as for the "{}" after a
    // complete object.
    for (const auto& [text, message, anchor] : cases) {
        const std::string place =
            anchor.starts_with('^') ? at_start(text, anchor.substr(1)) : at_end(text, anchor);
        EXPECT_EQ(read_error<Asset>(text), message + place) << text;
    }
    EXPECT_EQ(read_error<Asset>("{\n  \"key\": 5\n}"),
              "invalid type: integer `5`, expected a UUID string at line 2 column 10");
    // Empty input fails at column 0, before any character.
    EXPECT_EQ(read_error<Asset>(""), "EOF while parsing a value at line 1 column 0");
}

// ---- Reference -----------------------------------------------------------------

TEST(ReferenceJson, RoundTripsAndReadsTheArrayForm) {
    // A fixed reference with a nil transformation and one with random ids. Both must round-trip
    // exactly.
    const Reference references[] = {
        {uuid_of(1), uuid_of(2), Uuid::nil()},
        {Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4()},
    };
    for (const Reference& reference : references) {
        EXPECT_EQ(round_trip(reference), reference);
    }
    EXPECT_EQ(to_json(references[0]).value(),
              "{\"key\":\"01010101-0101-0101-0101-010101010101\",\"asset_uuid\":\"02020202-0202-"
              "0202-0202-020202020202\",\"transformation_uuid\":\"00000000-0000-0000-0000-"
              "000000000000\"}");

    const std::string a = "\"01010101-0101-0101-0101-010101010101\"";
    const std::string b = "\"02020202-0202-0202-0202-020202020202\"";
    const std::string nil = "\"00000000-0000-0000-0000-000000000000\"";
    EXPECT_EQ(from_json<Reference>("[" + a + "," + b + "," + nil + "]").value(), references[0]);
    // Too few array elements fail at the closing bracket.
    const std::string two = "[" + a + "," + b + "]";
    EXPECT_EQ(read_error<Reference>(two),
              "invalid length 2, expected struct Reference with 3 elements" + at_end(two, "]"));
    // Too many elements is not a length error: the reader stops after three and reports the fourth
    // value as trailing characters, at its opening quote.
    const std::string four = "[" + a + "," + b + "," + nil + "," + nil + "]";
    EXPECT_EQ(read_error<Reference>(four), "trailing characters" + at_start(four, nil));
    const std::string missing = "{\"key\":" + a + ",\"asset_uuid\":" + b + "}";
    EXPECT_EQ(read_error<Reference>(missing),
              "missing field `transformation_uuid`" + at_end(missing, "}"));
}

// ---- Snapshot ------------------------------------------------------------------

TEST(SnapshotJson, RoundTripsEqual) {
    // A snapshot has no key member. Its id is written as asset_uuid and transformation_uuid, and
    // state as its variant name.
    Snapshot fresh = Snapshot::create({uuid_of(7), Uuid::nil()});
    Snapshot finished = Snapshot::create({uuid_of(7), uuid_of(8)});
    finished.width = 0;
    finished.height = std::numeric_limits<std::uint32_t>::max();
    finished.url = "/meta/Thumbnails/x.jpg";
    finished.state = SnapshotState::Finished;
    // 255 is the largest num_tries that reads back; 256 is refused below.
    finished.num_tries = 255;
    Snapshot failed = fresh;
    failed.state = SnapshotState::Failed;
    failed.num_tries = 4;
    for (const Snapshot& snapshot : {fresh, finished, failed}) {
        EXPECT_EQ(round_trip(snapshot), snapshot);
    }
    const std::string date = std::to_string(fresh.date_created);
    EXPECT_EQ(to_json(fresh).value(),
              "{\"asset_uuid\":\"07070707-0707-0707-0707-070707070707\",\"transformation_uuid\":"
              "\"00000000-0000-0000-0000-000000000000\",\"width\":null,\"height\":null,\"url\":"
              "null,\"state\":\"Scheduled\",\"num_tries\":0,\"date_created\":" +
                  date + ",\"date_modified\":" + date + ",\"date_last_accessed\":" + date + "}");
}

TEST(SnapshotJson, OptionalAndRequiredFields) {
    // Size and url are optional, but state, num_tries and all three dates must be present.
    const Members members = {
        {"asset_uuid", k_key},       {"transformation_uuid", k_key}, {"state", "\"Failed\""},
        {"num_tries", "3"},          {"date_created", "1"},          {"date_modified", "2"},
        {"date_last_accessed", "3"},
    };
    const auto snapshot = from_json<Snapshot>(object(members));
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_FALSE(snapshot->width || snapshot->height || snapshot->url);
    EXPECT_EQ(snapshot->state, SnapshotState::Failed);
    EXPECT_EQ(snapshot->num_tries, 3);

    const std::string missing = object(without(members, "num_tries"));
    EXPECT_EQ(read_error<Snapshot>(missing), "missing field `num_tries`" + at_end(missing, "}"));
    const std::string too_many = object(with(members, "num_tries", "256"));
    EXPECT_EQ(read_error<Snapshot>(too_many),
              "invalid value: integer `256`, expected u8" + at_end(too_many, "256"));
    const std::string done = object(with(members, "state", "\"Done\""));
    EXPECT_EQ(read_error<Snapshot>(done),
              "unknown variant `Done`, expected one of `Scheduled`, `Finished`, `Failed`" +
                  at_end(done, "\"Done\""));
}

// ---- Transformation ------------------------------------------------------------

qm::data::Effect sample_effect() {
    qm::data::Effect effect;
    effect.mutable_uuid()->set_string("e1");
    effect.set_enabled(true);
    effect.set_name("Blur");
    auto* amount = effect.add_variables();
    amount->set_name("amount");
    amount->mutable_float_()->set_value(0.5F);
    effect.add_variables()->mutable_direction()->set_available_directions(511);
    return effect;
}

// plain keeps every setting at its default and fixes the dates. full adds two effects, one of them
// empty, inset extremes, and both flip bits. Four more variants cycle through named and unnamed
// flip bits, every alpha type, and positions from very large to the smallest subnormal double.
std::vector<Transformation> transformation_values() {
    Transformation plain;
    plain.key = uuid_of(9);
    plain.date_created = plain.date_modified = plain.date_last_accessed = 1700000000;

    Transformation full = plain;
    full.effects = {sample_effect(), qm::data::Effect{}};
    full.position = static_cast<double>(0.1F);
    full.width = 320;
    full.height = 180;
    full.rotation = -270;
    full.insets_top = 0.1F;
    full.insets_left = 1e-7F;
    full.insets_right = std::numeric_limits<float>::max();
    full.insets_bottom = -0.0F;
    full.flip_mode = FlipMode{3};
    full.alpha_type = DbAlphaType::Premultiplied;
    full.use_default_native_rotation = true;

    std::vector<Transformation> values{plain, full};
    const std::uint32_t flips[] = {1, 2, 16, 0xFFFFFFFF};
    const DbAlphaType alphas[] = {DbAlphaType::Straight, DbAlphaType::Premultiplied,
                                  DbAlphaType::Disabled, DbAlphaType::Disabled};
    const double positions[] = {1e16, 1e15, std::numeric_limits<double>::denorm_min(), 1e-5};
    for (std::size_t i = 0; i < std::size(flips); ++i) {
        Transformation t = full;
        t.flip_mode = FlipMode{flips[i]};
        t.alpha_type = alphas[i];
        t.position = positions[i];
        values.push_back(t);
    }
    return values;
}

TEST(TransformationJson, RoundTripsEqual) {
    for (const Transformation& transformation : transformation_values()) {
        EXPECT_EQ(round_trip(transformation), transformation) << to_json(transformation).value();
    }
}

// Position is a double, so the widened 0.1F is written with all its digits. The float insets are
// written as the shortest float text, 0.1 and 1e-7. The flip mode is written as text, and the
// alpha type as its name.
TEST(TransformationJson, PositionIsTheWidenedValueAndInsetsStaySingle) {
    const std::string text = to_json(transformation_values()[1]).value();
    EXPECT_NE(text.find("\"position\":0.10000000149011612,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"insets_top\":0.1,\"insets_left\":1e-7,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"flip_mode\":\"Vertical | Horizontal\",\"alpha_type\":\"Premultiplied\""),
              std::string::npos)
        << text;
}

// Transformation numbers have no absent state to fall back to. So NaN and the infinities, even
// inside an effect's variable, are written as strings such as "NaN", read back as the same values,
// and rewritten byte for byte.
TEST(TransformationJson, NonFiniteRequiredNumbersReadBack) {
    Transformation t = transformation_values()[1];
    t.position = std::numeric_limits<double>::quiet_NaN();
    t.insets_left = std::numeric_limits<float>::infinity();
    t.insets_right = -std::numeric_limits<float>::infinity();
    t.effects[0].mutable_variables(0)->mutable_float_()->set_min(
        std::numeric_limits<float>::quiet_NaN());
    const std::string text = to_json(t).value();
    EXPECT_NE(text.find("\"position\":\"NaN\""), std::string::npos) << text;
    const auto back = from_json<Transformation>(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(std::isnan(back->position));
    EXPECT_EQ(back->insets_left, std::numeric_limits<float>::infinity());
    EXPECT_EQ(back->insets_right, -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(back->effects[0].variables(0).float_().min()));
    EXPECT_EQ(to_json(*back).value(), text);
}

// All 16 members with valid values. Removing any one of them must make reading fail.
const Members k_transformation_members = {
    {"key", k_key},
    {"effects", "[]"},
    {"position", "0.5"},
    {"width", "320"},
    {"height", "180"},
    {"rotation", "90"},
    {"insets_top", "0.0"},
    {"insets_left", "0.0"},
    {"insets_right", "0.0"},
    {"insets_bottom", "0.0"},
    {"flip_mode", "\"\""},
    {"alpha_type", "\"Straight\""},
    {"use_default_native_rotation", "false"},
    {"date_created", "1"},
    {"date_modified", "1"},
    {"date_last_accessed", "1"},
};

TEST(TransformationJson, EveryFieldIsRequired) {
    ASSERT_TRUE(from_json<Transformation>(object(k_transformation_members)));
    for (const auto& [name, value] : k_transformation_members) {
        const auto result =
            from_json<Transformation>(object(without(k_transformation_members, name)));
        ASSERT_FALSE(result) << name;
        // Only the message is compared, because display adds the location.
        EXPECT_TRUE(result.error().message == "missing field `" + name + "`")
            << result.error().display();
    }
}

// 1e39 is beyond float and 1e400 beyond double, so each becomes an infinity. Writing then uses the
// string form, which reads back equal.
TEST(TransformationJson, NumbersBeyondTheirPrecisionReadAsInfinities) {
    const auto t = from_json<Transformation>(object(
        with(with(with(k_transformation_members, "insets_top", "1e39"), "insets_bottom", "-1e39"),
             "position", "1e400")));
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->insets_top, std::numeric_limits<float>::infinity());
    EXPECT_EQ(t->insets_bottom, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(t->position, std::numeric_limits<double>::infinity());
    // Written back in the stored form of infinities, which reads back the same.
    EXPECT_EQ(round_trip(*t), *t);
}

// flip_mode is read with FlipMode::from_text, so the same names, hex pieces and whitespace rules
// apply. A plain integer is refused.
TEST(TransformationJson, FlipModeText) {
    const std::pair<const char*, std::uint32_t> read[] = {
        {"\"\"", 0}, {"\"Both\"", 3}, {"\"Horizontal | Vertical\"", 3}, {"\"0x10\"", 16}};
    for (const auto& [text, bits] : read) {
        const auto t =
            from_json<Transformation>(object(with(k_transformation_members, "flip_mode", text)));
        ASSERT_TRUE(t) << text << ": " << t.error().display();
        EXPECT_EQ(t->flip_mode.bits, bits);
    }
    const std::pair<std::string, std::string> refused[] = {
        {"\"Vertical |  \"", "encountered empty flag"},
        {"\"vertical\"", "unrecognized named flag"},
        {"\"0x\"", "invalid hex flag"},
        {"3", "invalid type: integer `3`, expected a string value of `|` separated flags"},
    };
    for (const auto& [value, error] : refused) {
        const std::string text = object(with(k_transformation_members, "flip_mode", value));
        // Each error is placed at the end of the refused value.
        EXPECT_EQ(read_error<Transformation>(text), error + at_end(text, value));
    }
}

TEST(TransformationJson, EffectsAreReadByTheirOwnRules) {
    // Effects use their own positional form of seven elements. Six elements fail at the end of the
    // inner array.
    const auto six =
        object(with(k_transformation_members, "effects", R"([[null,true,"a","","",""]])"));
    EXPECT_EQ(read_error<Transformation>(six),
              "invalid length 6, expected struct Effect with 7 elements" + at_end(six, "\"\"]"));
    // Unknown is a media type name, not an alpha type name, so it is refused here.
    const auto alpha = object(with(k_transformation_members, "alpha_type", "\"Unknown\""));
    EXPECT_EQ(read_error<Transformation>(alpha),
              "unknown variant `Unknown`, expected one of `Straight`, `Premultiplied`, `Disabled`" +
                  at_end(alpha, "\"Unknown\""));
}

}  // namespace
}  // namespace mediakeeper::db
