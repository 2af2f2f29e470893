// Show directories as a user names them, against the built service: a backslash
// is an ordinary character of a name, a path holding a zero byte names no
// folder or file, and a saved location that reaches its show through a
// symbolic link keys the one workspace of that show.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;
using host_service::Host;
using host_service::listed_uuids;

// Two distinct reference identifiers, so each show's listing reveals which add reached its
// workspace.
constexpr const char* k_first_ref = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* k_second_ref = "0f8fad5b-d9cb-469f-a165-70867728950e";

class ShowPaths : public host_service::ServiceTest {
  protected:
    // A show directory at `show` with "Media/Assets" and one media file
    // "clip.mov" in it.
    static fs::path show_with_clip(const fs::path& show) {
        // Each show is a directory holding "Media/Assets/clip.mov"; the adds below point at that
        // clip.
        fs::create_directories(show / "Media" / "Assets");
        testutil::write_file(clip_of(show), "not really a movie");
        return show;
    }

    static fs::path clip_of(const fs::path& show) { return show / "Media" / "Assets" / "clip.mov"; }

    // Reads the folder names under the app folder's "Workspaces"; with the error_code overload a
    // missing folder yields an empty set instead of throwing.
    std::set<std::string> meta_folders() const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(app_folder() / "Workspaces", ec)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
};

TEST_F(ShowPaths, ABackslashInAFolderNameMakesAnotherShow) {
    // "a\\b" is the single name a\b under "shows", while the next line nests "b" inside "a"; on
    // POSIX these are two separate directories.
    const fs::path backslashed = show_with_clip(scratch.path() / "shows" / "a\\b");
    const fs::path nested = show_with_clip(scratch.path() / "shows" / "a" / "b");
    start_service();

    Host first(socket_path());
    auto started = first.start("start", backslashed);
    ASSERT_TRUE(started.has_success()) << started.failure().error_message();
    ASSERT_TRUE(first.add("add", k_first_ref, clip_of(backslashed)).has_success());

    Host second(socket_path());
    started = second.start("start", nested);
    ASSERT_TRUE(started.has_success()) << started.failure().error_message();
    // The new connection's start of the nested show lists no references, so the add made for the
    // backslashed show did not reach it.
    EXPECT_TRUE(listed_uuids(started).empty());
    ASSERT_TRUE(second.add("add", k_second_ref, clip_of(nested)).has_success());

    // One workspace folder per show, two in all.
    EXPECT_EQ(meta_folders().size(), 2U);
    // Each check opens a fresh Host, so the listing comes from a new Start rather than from the
    // earlier connections.
    EXPECT_EQ(listed_uuids(Host(socket_path()).start("start", backslashed)),
              std::set<std::string>{k_first_ref});
    EXPECT_EQ(listed_uuids(Host(socket_path()).start("start", nested)),
              std::set<std::string>{k_second_ref});
    stop_service();
}

TEST_F(ShowPaths, AZeroByteInAPathNamesNothingAndNothingIsSaved) {
    const fs::path show = show_with_clip(scratch.path() / "shows" / "Sunday");
    start_service();

    Host host(socket_path());
    // The text after the zero byte keeps the path from naming the show; the service must reject
    // the start with code 500 and the OS invalid-argument message.
    auto refused = host.start("start-cut", show.string() + std::string(1, '\0') + "junk");
    ASSERT_TRUE(refused.has_failure());
    EXPECT_EQ(refused.failure().error_code(), 500);
    EXPECT_NE(refused.failure().error_message().find("Invalid argument (os error 22)"),
              std::string::npos)
        << refused.failure().error_message();
    // The refused start leaves neither a config file nor a workspace folder behind.
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_TRUE(meta_folders().empty());

    auto started = host.start("start", show);
    ASSERT_TRUE(started.has_success()) << started.failure().error_message();
    // The media URL is cut the same way, after a start that succeeded.
    const std::string cut_url = clip_of(show).string() + std::string(1, '\0') + "junk";
    auto add = host.add("add-cut", k_first_ref, cut_url);
    ASSERT_TRUE(add.has_failure());
    EXPECT_EQ(add.failure().error_code(), 500);
    EXPECT_NE(add.failure().error_message().find("Invalid argument (os error 22)"),
              std::string::npos)
        << add.failure().error_message();
    // The refused add stored nothing, so a new Start lists no references.
    EXPECT_TRUE(listed_uuids(Host(socket_path()).start("start", show)).empty());
    stop_service();
}

TEST_F(ShowPaths, ASavedLocationThroughASymlinkKeysTheShowsOneWorkspace) {
    const fs::path show = show_with_clip(scratch.path() / "shows" / "Sunday");
    const fs::path link = scratch.path() / "moved-away";
    fs::create_directory_symlink(show, link);
    // The saved location names the show only through the link, and it is written before the
    // service starts.
    write_saved_location(link);
    start_service();

    Host host(socket_path());
    auto started = host.start("start", show);
    ASSERT_TRUE(started.has_success()) << started.failure().error_message();
    ASSERT_TRUE(host.add("add", k_first_ref, clip_of(show)).has_success());
    EXPECT_EQ(listed_uuids(Host(socket_path()).start("start", show)),
              std::set<std::string>{k_first_ref});
    EXPECT_EQ(listed_uuids(Host(socket_path()).start("start", link)),
              std::set<std::string>{k_first_ref});
    // Starting through the show path and through the link keys the same single workspace.
    EXPECT_EQ(meta_folders().size(), 1U);
    stop_service();

    // After a restart, the saved location reached through the link still opens the workspace
    // holding the reference.
    start_service();
    started = Host(socket_path()).start("start", show);
    ASSERT_TRUE(started.has_success()) << started.failure().error_message();
    EXPECT_EQ(listed_uuids(started), std::set<std::string>{k_first_ref});
    stop_service();
}

}  // namespace
