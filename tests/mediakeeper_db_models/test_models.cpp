/*
 * Tests the plain model helpers: the Unix-seconds clock, the create constructors for Asset and
 * Snapshot, the string keys under which records are stored, Reference::debug, and the text form of
 * FlipMode. A key is a type path, a colon and the lowercase hyphenated id. The tests check the
 * exact text and also that keys of different types keep apart when sorted. uuid_of gives
 * repeatable ids, so the expected texts can be written out literally.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "mediakeeper/db/models.hpp"

namespace mediakeeper::db {
namespace {

// Every octet equals fill, so the text repeats two hex digits. For example, 0xAB gives
// abababab-abab-abab-abab-abababababab.
Uuid uuid_of(std::uint8_t fill) {
    Uuid::Octets bytes{};
    bytes.fill(fill);
    return Uuid{bytes};
}

// unix_seconds counts whole seconds since 1970 and throws ClockError for any earlier time.
TEST(Clock, WholeSecondsSince1970AndBackwardsIsBroken) {
    using std::chrono::system_clock;
    EXPECT_EQ(unix_seconds(system_clock::time_point{}), 0U);
    // 1999 ms gives 1, so fractions of a second are dropped, not rounded.
    EXPECT_EQ(unix_seconds(system_clock::time_point{std::chrono::milliseconds(1999)}), 1U);
    EXPECT_EQ(unix_seconds(system_clock::time_point{std::chrono::seconds(1700000000)}),
              1700000000U);
    // try and FAIL are used instead of EXPECT_THROW so that the error text can be checked too.
    try {
        (void)unix_seconds(system_clock::time_point{std::chrono::seconds(-1)});
        FAIL() << "a time before 1970 must not give a timestamp";
    } catch (const ClockError& error) {
        EXPECT_STREQ(error.what(), "Time went backwards");
    }
    const Timestamp now = unix_now();
    // A check against the real clock: now must be later than the fixed moment used above.
    EXPECT_GT(now, 1700000000U);
}

// create gives a random version-4 key, keeps the url as given, leaves every optional field absent,
// and stamps the three dates with one reading.
TEST(Constructors, NewAssetHasRandomKeyNoMediaInformationAndOneDate) {
    const Timestamp before = unix_now();
    const Asset asset = Asset::create("/show/Media/Assets/clip.mp4");
    const Timestamp after = unix_now();
    // The third group must start with 4 (the version), and the fourth group must start with one of
    // 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        asset.key.to_string(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(asset.key, Asset::create("/show/Media/Assets/clip.mp4").key);
    EXPECT_EQ(asset.url, std::filesystem::path("/show/Media/Assets/clip.mp4"));
    // bare sets only the key, the url and the dates. Equality with the created asset therefore
    // proves that every other field is at its default.
    Asset bare;
    bare.key = asset.key;
    bare.url = asset.url;
    bare.date_created = bare.date_modified = bare.date_last_accessed = asset.date_created;
    EXPECT_EQ(asset, bare);  // every optional field absent
    EXPECT_GE(asset.date_created, before);
    EXPECT_LE(asset.date_created, after);
}

// create stores the id, leaves size and url absent, starts in Scheduled with zero tries, and uses
// one timestamp for the dates.
TEST(Constructors, NewSnapshotIsScheduledWithoutTries) {
    const SnapshotId id{uuid_of(0x11), Uuid::nil()};
    const Snapshot snapshot = Snapshot::create(id);
    EXPECT_EQ(snapshot.id(), id);
    EXPECT_FALSE(snapshot.width || snapshot.height || snapshot.url);
    EXPECT_EQ(snapshot.state, SnapshotState::Scheduled);
    EXPECT_EQ(snapshot.num_tries, 0);
    EXPECT_EQ(snapshot.date_created, snapshot.date_modified);
    EXPECT_EQ(snapshot.date_created, snapshot.date_last_accessed);
    EXPECT_GT(snapshot.date_created, 0U);
}

// Each key is a type path, a colon and the lowercase id text. For a snapshot, the id is both uuids
// joined by a hyphen.
TEST(Keys, TypePathColonAndLowerCaseId) {
    const Uuid a = uuid_of(0xAB);
    const std::string a_text = "abababab-abab-abab-abab-abababababab";
    EXPECT_EQ(asset_key(a), "mediakeeper::db::models::asset::Asset:" + a_text);
    EXPECT_EQ(reference_key(a), "mediakeeper::db::models::reference::Reference:" + a_text);
    EXPECT_EQ(transformation_key(a),
              "mediakeeper::db::models::transformation::Transformation:" + a_text);
    const SnapshotId untransformed{a, Uuid::nil()};
    // 73 characters are two 36-character uuid texts plus the joining hyphen.
    EXPECT_EQ(untransformed.to_string().size(), 73U);
    EXPECT_EQ(snapshot_key(untransformed), "mediakeeper::db::models::snapshot::Snapshot:" + a_text +
                                               "-00000000-0000-0000-0000-000000000000");
    // record_key gives the same key as the matching helper. For a Reference it uses the first
    // uuid, the key, not asset_uuid.
    EXPECT_EQ(record_key(Snapshot::create(untransformed)), snapshot_key(untransformed));
    EXPECT_EQ(record_key(Reference{a, uuid_of(1), uuid_of(2)}), reference_key(a));

    // The ids are out of order on purpose: the plural helpers must keep input order, one key per
    // id.
    const std::vector<Uuid> ids{uuid_of(3), uuid_of(1), uuid_of(2)};
    const auto keys = asset_keys(ids);
    ASSERT_EQ(keys.size(), 3U);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(keys[i], asset_key(ids[i]));
    }
    EXPECT_EQ(reference_keys(ids)[2], reference_key(ids[2]));
    EXPECT_EQ(transformation_keys(ids)[0], transformation_key(ids[0]));
}

// The type paths are in sorted order, and none is a prefix of another. So a key that starts with
// one type path never starts with a different one.
TEST(Keys, TypesSortTogetherAndNoTypePathBeginsAnother) {
    const std::vector<std::string_view> paths{k_asset_type_path, k_reference_type_path,
                                              k_snapshot_type_path, k_transformation_type_path};
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    for (const auto a : paths) {
        for (const auto b : paths) {
            if (a != b) {
                EXPECT_FALSE(b.starts_with(a)) << a << " / " << b;
            }
        }
    }
    // The highest key of one type sorts before the lowest of the next.
    const Uuid top = uuid_of(0xFF);
    // An id of all 0xFF octets gives the highest hex text, and nil gives the lowest.
    EXPECT_LT(asset_key(top), reference_key(Uuid::nil()));
    EXPECT_LT(reference_key(top), snapshot_key({Uuid::nil(), Uuid::nil()}));
    EXPECT_LT(snapshot_key({top, top}), transformation_key(Uuid::nil()));
}

// debug lists the three uuids in lowercase hyphenated form, nil included.
TEST(Reference, DebugText) {
    const Reference reference{uuid_of(0x01), uuid_of(0xA2), Uuid::nil()};
    EXPECT_EQ(reference.debug(),
              "Reference { key: 01010101-0101-0101-0101-010101010101, asset_uuid: "
              "a2a2a2a2-a2a2-a2a2-a2a2-a2a2a2a2a2a2, transformation_uuid: "
              "00000000-0000-0000-0000-000000000000 }");
}

// to_text writes Vertical then Horizontal, then any remaining bits as one lowercase hex number. 0
// gives the empty string. Each text must read back to the same bits.
TEST(FlipMode, WritesNamesThenRemainingBits) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, ""},           {1, "Vertical"},
        {2, "Horizontal"}, {3, "Vertical | Horizontal"},
        {4, "0x4"},        {7, "Vertical | Horizontal | 0x4"},
        {16, "0x10"},      {0xFFFFFFFF, "Vertical | Horizontal | 0xfffffffc"},
    };
    // For 0xFFFFFFFF, the named bits 3 are taken out, which leaves 0xfffffffc.
    for (const auto& [bits, text] : cases) {
        EXPECT_EQ(FlipMode{bits}.to_text(), text) << bits;
        const auto back = FlipMode::from_text(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->bits, bits) << text;
    }
}

// from_text splits on '|' and trims spaces and tabs around each piece, then ORs the pieces
// together. None is 0, Both is 3, and the 0x prefix must be lowercase. Hex digits may be any case,
// and a value must fit in 32 bits.
TEST(FlipMode, ReadsNamesAndHexPieces) {
    // A text that is empty or only blank is accepted as 0. An empty piece between or after
    // separators is an error.
    const std::pair<const char*, std::uint32_t> accepted[] = {
        {"", 0},
        {" \t ", 0},
        {"None", 0},
        {"None | None", 0},
        {"Both", 3},
        {"Vertical|Horizontal", 3},
        {" Horizontal  |  Vertical ", 3},
        {"0x10", 16},
        {"0xFF", 255},
        {"0x00000001", 1},
        {"Vertical | 0x4", 5},
        {"0xffffffff", 0xFFFFFFFF},
    };
    for (const auto& [text, bits] : accepted) {
        const auto mode = FlipMode::from_text(text);
        ASSERT_TRUE(mode) << text << ": " << mode.error().display();
        EXPECT_EQ(mode->bits, bits) << text;
    }
    // Names are case-sensitive, so "vertical" and "0X10" fail as unknown names. A sign, a non-hex
    // digit, no digits, or more than 32 bits fails as a bad hex piece.
    const std::pair<const char*, const char*> refused[] = {
        {"Vertical | ", "encountered empty flag"},
        {"|", "encountered empty flag"},
        {"Vertical || Horizontal", "encountered empty flag"},
        {"vertical", "unrecognized named flag"},
        {"0X10", "unrecognized named flag"},
        {"0x", "invalid hex flag"},
        {"0xg", "invalid hex flag"},
        {"0x+1", "invalid hex flag"},
        {"0x100000000", "invalid hex flag"},
    };
    for (const auto& [text, error] : refused) {
        const auto mode = FlipMode::from_text(text);
        ASSERT_FALSE(mode) << text;
        EXPECT_EQ(mode.error().display(), error) << text;
    }
}

}  // namespace
}  // namespace mediakeeper::db
