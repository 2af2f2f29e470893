// Names and texts of a workspace: the meta folder's name, thumbnail names, the
// inside rule, the error texts and the reference states built from records.

#include <gtest/gtest.h>

#include "mediakeeper/workspace/workspace.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = mediakeeper::db;
using keeper::workspace::ReferenceUpdate;
using keeper_common::IoError;
using keeper_common::Uuid;
using mediakeeper::workspace::build_reference_update;
using mediakeeper::workspace::build_reference_update_indexed;
using mediakeeper::workspace::lies_inside;
using mediakeeper::workspace::meta_folder_name;
using mediakeeper::workspace::snapshot_path;
using mediakeeper::workspace::WorkspaceError;

// The last byte makes each result distinct; the first byte is set so that no result, not even
// uuid_of(0), is the nil UUID.
Uuid uuid_of(std::uint8_t last) {
    Uuid::Octets bytes{};
    bytes[15] = last;
    bytes[0] = 0xab;
    return Uuid(bytes);
}

// The meta folder name is the last path name, a hyphen, and a suffix; the root has no last name
// and gets none.
TEST(MetaFolderName, IsTheLastNameAndTheHash) {
    EXPECT_EQ(meta_folder_name("/"), std::nullopt);
    auto posix = meta_folder_name("/srv/shows/Sunday");
    ASSERT_TRUE(posix.has_value());
    // rfind with position 0 succeeds only at the start, so comparing it with 0 checks for a
    // prefix.
    EXPECT_EQ(posix->rfind("Sunday-", 0), 0U);
    // A trailing slash does not change the name.
    EXPECT_EQ(meta_folder_name("/srv/shows/Sunday/"), posix);
    // The same last name under a parent that differs only in case gets a different name, so the
    // suffix depends on more than the last name.
    EXPECT_NE(meta_folder_name("/srv/Shows/Sunday"), posix);
    // A name that is not UTF-8 is shown with the replacement character.
    auto odd = meta_folder_name("/srv/Sun\xff" "day");
    ASSERT_TRUE(odd.has_value());
    // The invalid byte becomes U+FFFD, encoded in UTF-8 as EF BF BD.
    EXPECT_EQ(odd->rfind("Sun\xEF\xBF\xBD" "day-", 0), 0U);
}

TEST(MetaFolderName, ABackslashIsPartOfTheName) {
    // Two different show directories: "a\b" in /srv, and "b" in /srv/a.
    auto backslashed = meta_folder_name("/srv/a\\b");
    auto nested = meta_folder_name("/srv/a/b");
    ASSERT_TRUE(backslashed.has_value());
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(backslashed->rfind("a\\b-", 0), 0U) << *backslashed;
    EXPECT_EQ(nested->rfind("b-", 0), 0U) << *nested;
    // Their hashes differ too.
    EXPECT_NE(backslashed->substr(4), nested->substr(2));
    // A Windows form is one name on this platform.
    auto windows = meta_folder_name(R"(\\?\C:\Shows\Sunday)");
    ASSERT_TRUE(windows.has_value());
    // The whole string has no slash, so all of it is kept as the last name.
    EXPECT_EQ(windows->rfind(R"(\\?\C:\Shows\Sunday-)", 0), 0U) << *windows;
}

// A thumbnail name is the asset UUID, a hyphen, the transformation UUID, and .jpg, inside the
// given folder; the nil UUID stands for no transformation.
TEST(SnapshotPath, NamesTheAssetAndTheTransformation) {
    const Uuid asset(Uuid::Octets{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45,
                                  0x67, 0x89, 0xab, 0xcd, 0xef});
    EXPECT_EQ(snapshot_path("/meta/Thumbnails", asset, Uuid::nil()),
              fs::path("/meta/Thumbnails/12345678-9abc-def0-0123-456789abcdef-"
                       "00000000-0000-0000-0000-000000000000.jpg"));
    // The same UUID may appear on both sides; the name is still built from the two in order.
    EXPECT_EQ(snapshot_path("/t", asset, asset).filename().string(),
              "12345678-9abc-def0-0123-456789abcdef-12345678-9abc-def0-0123-456789abcdef.jpg");
}

// One lies_inside case: a stored media path, a canonical show folder, and the expected answer.
struct InsideCase {
    const char* media;
    const char* show;
    bool inside;
};

TEST(LiesInside, ComparesTheStoredFormWithTheCanonicalFolder) {
    // Only the slash separates names, and empty and dot names are skipped, so the doubled slash
    // and the /./ still match the canonical show.
    const InsideCase cases[] = {
        {"/srv/show/Media/Assets/a.mov", "/srv/show", true},
        {"/srv/show2/a.mov", "/srv/show", false},
        // Only the slash separates: a repeated one at the root is one root.
        {"//tmp/show/Media/Assets/a.mov", "/tmp/show", true},
        {"/tmp//show/./Media/a.mov", "/tmp/show", true},
        // A backslash is a character of a name.
        {"/tmp/show\\Media\\a.mov", "/tmp/show", false},
        {"/tmp/a\\b/Media/a.mov", "/tmp/a/b", false},
        {"/tmp/a/b/Media/a.mov", "/tmp/a\\b", false},
        {"/tmp/a\\b/Media/a.mov", "/tmp/a\\b", true},
    };
    for (const auto& c : cases) {
        // The failure message names the case, since the cases are checked in one loop.
        EXPECT_EQ(lies_inside(c.media, c.show), c.inside) << c.media << " in " << c.show;
    }
}

// One error value, its exact display text, and the start of its debug text.
struct ErrorCase {
    WorkspaceError error;
    std::string display;
    std::string debug_start;
};

// Names the case by its text in test listings.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.display; }

// Each ErrorCase becomes its own test, named in listings by PrintTo.
class ErrorTexts : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTexts, AreExact) {
    EXPECT_EQ(GetParam().error.display(), GetParam().display);
    // Only the start of the debug text is fixed, because several variants continue with an IoError
    // whose debug form is not pinned here.
    EXPECT_EQ(GetParam().error.debug().rfind(GetParam().debug_start, 0), 0U)
        << GetParam().error.debug();
}

// Built from ENOENT; its display text "No such file or directory (os error 2)" ends several of the
// expected texts below.
const IoError k_not_found = IoError::from(std::make_error_code(std::errc::no_such_file_or_directory));

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTexts,
    ::testing::Values(
        ErrorCase{{WorkspaceError::Communication{keeper_common::actor::MailboxError::Closed}},
                  "Actor communication error: Mailbox has closed",
                  "Communication(MailboxError(Mailbox has closed))"},
        ErrorCase{{WorkspaceError::CanonicalizePath{"/no/show", k_not_found}},
                  "Path (/no/show) error: No such file or directory (os error 2)",
                  "CanonicalizePath(\"/no/show\", "},
        ErrorCase{{WorkspaceError::Database{db::DbError{db::DbError::AssetMissing{Uuid::nil()}}}},
                  "Database error: Asset missing: 00000000-0000-0000-0000-000000000000",
                  "Database(AssetMissing("},
        ErrorCase{{WorkspaceError::MediaFolder{k_not_found}},
                  "Media folder does not exist and can't be created: No such file or directory (os error 2)",
                  "MediaFolder("},
        ErrorCase{{WorkspaceError::ThumbnailsFolder{k_not_found}},
                  "Thumbnails folder does not exist and can't be created: No such file or "
                  "directory (os error 2)",
                  "ThumbnailsFolder("},
        ErrorCase{{WorkspaceError::InvalidPath{"/"}}, "Invalid workspace path: /",
                  "InvalidPath(\"/\")"},
        ErrorCase{{WorkspaceError::ConfigDir{}}, "Can't get config dir. Probably a broken OS",
                  "ConfigDir"},
        ErrorCase{{WorkspaceError::MetaFolder{k_not_found}},
                  "Meta folder does not exist and can't be created: No such file or directory (os error 2)",
                  "MetaFolder("},
        ErrorCase{{WorkspaceError::Generator{mediakeeper::generator::GeneratorError{
                      mediakeeper::generator::GeneratorError::Generator{"No result"}}}},
                  "Generator error: Thumbnail generation error: No result", "Generator("}));

// The snapshot's asset is uuid_of(1), the same key as video_asset, so the two belong together.
db::Snapshot snapshot_in(db::SnapshotState state, std::optional<std::string> url) {
    db::Snapshot snapshot;
    snapshot.asset_uuid = uuid_of(1);
    snapshot.state = state;
    snapshot.url = std::move(url);
    return snapshot;
}

// A 64 by 48 video, so a ready state shows width 64.
db::Asset video_asset() {
    db::Asset asset;
    asset.key = uuid_of(1);
    asset.url = "/srv/show/Media/Assets/a.mp4";
    asset.width = 64;
    asset.height = 48;
    asset.media_type = db::MediaType::Video;
    return asset;
}

// A short text of a state: "pending", "failed 500", "ready <thumbnail>".
std::string state_of(const ReferenceUpdate& update) {
    // The checks go in a fixed order and the first one that holds wins; "none" means no state was
    // set.
    if (update.has_pending()) return "pending";
    if (update.has_removed()) return "removed";
    if (update.has_failed()) return "failed " + std::to_string(update.failed().error_code());
    if (update.has_ready()) {
        return "ready " + std::to_string(update.ready().metadata().width()) + " " +
               (update.ready().has_thumbnail() ? update.ready().thumbnail().url() : "-");
    }
    return "none";
}

// Without the index, the snapshot state alone decides: Scheduled gives pending, Failed gives
// failed 500, and Finished gives ready, with "-" when the snapshot has no URL.
TEST(BuildReferenceUpdate, FollowsTheSnapshotState) {
    const Uuid reference = uuid_of(9);
    const auto asset = video_asset();
    auto update = build_reference_update(reference, snapshot_in(db::SnapshotState::Scheduled, {}), asset);
    // The update carries the reference's UUID as text, not the asset's.
    EXPECT_EQ(update.uuid(), reference.to_string());
    EXPECT_EQ(state_of(update), "pending");
    // A Failed snapshot reports 500 even when it has a URL.
    EXPECT_EQ(state_of(build_reference_update(reference, snapshot_in(db::SnapshotState::Failed, "/t.jpg"),
                                              asset)),
              "failed 500");
    EXPECT_EQ(state_of(build_reference_update(
                  reference, snapshot_in(db::SnapshotState::Finished, "/t.jpg"), asset)),
              "ready 64 /t.jpg");
    EXPECT_EQ(state_of(build_reference_update(reference,
                                              snapshot_in(db::SnapshotState::Finished, {}), asset)),
              "ready 64 -");
}

// With lookups, a missing snapshot or asset gives a failure code, and the code depends on the
// case, traced below.
TEST(BuildReferenceUpdateIndexed, ReportsMissingRecordsWithTheirCodes) {
    const Uuid reference = uuid_of(9);
    const std::map<Uuid, db::Asset> assets{{uuid_of(1), video_asset()}};
    const std::map<Uuid, db::Asset> none;
    const auto finished = snapshot_in(db::SnapshotState::Finished, "/t.jpg");
    const auto audio = snapshot_in(db::SnapshotState::Finished, {});
    const auto scheduled = snapshot_in(db::SnapshotState::Scheduled, {});
    const auto failed = snapshot_in(db::SnapshotState::Failed, {});
    // No snapshot at all gives failed 500, even though the asset is present.
    EXPECT_EQ(state_of(build_reference_update_indexed(reference, nullptr, assets, uuid_of(1))),
              "failed 500");
    // Scheduled and Failed never need the asset: an empty map still gives pending and failed 500.
    EXPECT_EQ(state_of(build_reference_update_indexed(reference, &scheduled, none, uuid_of(1))),
              "pending");
    EXPECT_EQ(state_of(build_reference_update_indexed(reference, &failed, none, uuid_of(1))),
              "failed 500");
    EXPECT_EQ(state_of(build_reference_update_indexed(reference, &finished, assets, uuid_of(1))),
              "ready 64 /t.jpg");
    // Finished with a URL but no asset in the map gives 502.
    EXPECT_EQ(state_of(build_reference_update_indexed(reference, &finished, none, uuid_of(1))),
              "failed 502");
    // Finished without a URL and no asset gives 503.
    EXPECT_EQ(state_of(build_reference_update_indexed(reference, &audio, none, uuid_of(1))),
              "failed 503");
    // The map holds uuid_of(1) while uuid_of(2) is asked for, and the result is still 503, so the
    // lookup uses the key passed in, not the snapshot's asset_uuid.
    EXPECT_EQ(state_of(build_reference_update_indexed(reference, &audio, assets, uuid_of(2))),
              "failed 503");
}

}  // namespace
