// The configuration file: its two-line layout, the string forms of paths, the
// strict reading rules and the errors of loading and saving.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "mediakeeper/workspace/config.hpp"
#include "support.hpp"

namespace {

using mediakeeper::workspace::Config;
using mediakeeper::workspace::ConfigError;
using mediakeeper::workspace::ConfigIO;
using mediakeeper::workspace::parse_config;
using mediakeeper::workspace::render_config;
using mediakeeper::workspace::toml_string;
using workspace_test::read_file;
using workspace_test::ScratchDir;
using workspace_test::write_file;
namespace fs = std::filesystem;

// Puts the locations into the `workspaces` section, which is the only part of `Config` these tests
// use.
Config config_of(std::vector<fs::path> locations) { return Config{{std::move(locations)}}; }

// A path and the exact TOML string that `toml_string` must write for it.
struct StringCase {
    std::string path;
    std::string written;
};

class TomlString : public ::testing::TestWithParam<StringCase> {};

// Checks the chosen form, then that rendering and parsing a whole file gives back the same native
// path byte for byte.
TEST_P(TomlString, PicksTheFormAndReadsBack) {
    const auto& c = GetParam();
    EXPECT_EQ(toml_string(c.path), c.written);
    auto text = render_config(config_of({c.path}));
    ASSERT_TRUE(text.has_value());
    auto read = parse_config(*text);
    ASSERT_TRUE(read.has_value()) << read.error().display() << "\n" << *text;
    ASSERT_EQ(read->workspaces.locations.size(), 1U);
    EXPECT_EQ(read->workspaces.locations[0].native(), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TomlString,
    ::testing::Values(
        // Canonical Windows paths keep their verbatim prefix, unescaped.
        StringCase{R"(\\?\C:\Shows\Sunday)", R"('\\?\C:\Shows\Sunday')"},
        StringCase{R"(C:\a "quoted" name)", R"('C:\a "quoted" name')"},
        StringCase{R"(C:\it's)", R"('''C:\it's''')"},
        StringCase{"/home/u/show", R"("/home/u/show")"},
        StringCase{"/home/u/it's", R"("/home/u/it's")"},
        StringCase{R"(C:\ends in quote')", R"("C:\\ends in quote'")"},
        StringCase{R"(C:\three'''quotes)", R"("C:\\three'''quotes")"},
        StringCase{"C:\\tab\there", "'C:\\tab\there'"},
        StringCase{"C:\\line\nbreak", R"("C:\\line\nbreak")"},
        StringCase{"/bell\x07", R"("/bell\u0007")"},
        StringCase{"", R"("")"}));

TEST(RenderConfig, WritesExactlyTwoLines) {
    // An empty list is written as `[]`. Items are separated by `, ` and each keeps its own form,
    // so the verbatim path is single-quoted and `/b` is double-quoted.
    EXPECT_EQ(*render_config(config_of({})), "[workspaces]\nlocations = []\n");
    EXPECT_EQ(*render_config(config_of({R"(\\?\C:\A)", "/b"})),
              "[workspaces]\nlocations = ['\\\\?\\C:\\A', \"/b\"]\n");
}

TEST(RenderConfig, RefusesPathsThatAreNotUtf8) {
    // The byte `\xff` is not valid UTF-8, so rendering fails with a Serialization error and this
    // exact text.
    auto text = render_config(config_of({"/bad\xff"}));
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(std::holds_alternative<ConfigError::Serialization>(text.error().kind));
    EXPECT_EQ(text.error().display(),
              "Can't write toml file: path contains invalid UTF-8 characters");
}

struct ReadCase {
    std::string text;
    // When `locations` is empty, parsing must fail; otherwise it lists the expected native paths
    // in file order.
    std::optional<std::vector<std::string>> locations;  // none: Deserealizarion
};

class ParseConfig : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ParseConfig, IsStrictAboutTheLayout) {
    const auto& c = GetParam();
    auto read = parse_config(c.text);
    if (!c.locations) {
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_TRUE(std::holds_alternative<ConfigError::Deserealizarion>(read.error().kind));
        // `rfind` starting at position 0 checks the prefix: every read failure begins with this
        // text.
        EXPECT_EQ(read.error().display().rfind("Can't read toml file: ", 0), 0U);
        return;
    }
    ASSERT_TRUE(read.has_value()) << read.error().display();
    std::vector<std::string> got;
    for (const auto& p : read->workspaces.locations) got.push_back(p.native());
    EXPECT_EQ(got, *c.locations);
}

// Keys and tables outside `locations` are ignored, and an inline table works too. These all fail:
// empty text, a missing `locations`, a `workspaces` that is not a table, a `locations` that is not
// an array, a non-string item, a repeated key, an unclosed array and a repeated table.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseConfig,
    ::testing::Values(
        ReadCase{"[workspaces]\nlocations = ['/a', \"/b\"]\n", std::vector<std::string>{"/a", "/b"}},
        ReadCase{"[workspaces]\nlocations = []\n", std::vector<std::string>{}},
        ReadCase{"title = 1\n[workspaces]\nextra = true\nlocations = ['/a']\n[other]\nx = 2\n",
                 std::vector<std::string>{"/a"}},
        ReadCase{"workspaces = { locations = ['/a'] }\n", std::vector<std::string>{"/a"}},
        ReadCase{"", std::nullopt},
        ReadCase{"[workspaces]\n", std::nullopt},
        ReadCase{"workspaces = 3\n", std::nullopt},
        ReadCase{"[workspaces]\nlocations = '/a'\n", std::nullopt},
        ReadCase{"[workspaces]\nlocations = ['/a', 2]\n", std::nullopt},
        ReadCase{"[workspaces]\nlocations = ['/a']\nlocations = ['/b']\n", std::nullopt},
        ReadCase{"[workspaces]\nlocations = ['/a'\n", std::nullopt},
        ReadCase{"[workspaces]\n[workspaces]\nlocations = []\n", std::nullopt}));

TEST(ConfigErrorText, DisplayAndDebug) {
    EXPECT_EQ(ConfigError{ConfigError::ConfigFolder{}}.display(),
              "Can't determine config folder location");
    EXPECT_EQ(ConfigError{ConfigError::ConfigFolder{}}.debug(), "ConfigFolder");
    const ConfigError io{ConfigError::IO{keeper_common::IoError::from(
        std::make_error_code(std::errc::no_such_file_or_directory))}};
    // The IO display wraps the system message and appends the OS error number.
    EXPECT_EQ(io.display(), "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(io.debug().rfind("IO(", 0), 0U);
    EXPECT_EQ(ConfigError{ConfigError::Deserealizarion{"x"}}.debug(), "Deserealizarion(\"x\")");
}

// The path is built from `XDG_DATA_HOME` plus a fixed pair of subfolders and the file name.
TEST(ConfigFile, LivesInTheRoamingFolder) {
    ScratchDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    auto config = ConfigIO::config_file_path();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->path(), dir.path() / "Quillmarsh/Orvalis" / "media-manager.toml");
    EXPECT_EQ(config->debug(), "ConfigIO { path: \"" + config->path().string() + "\" }");
}

TEST(ConfigFile, WithoutRoamingFolderThereIsNoFile) {
    const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    auto config = ConfigIO::config_file_path();
    // `HOME` is put back before any assertion, so a failing ASSERT cannot leave it unset for later
    // tests.
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(std::holds_alternative<ConfigError::ConfigFolder>(config.error().kind));
}

TEST(ConfigFile, SaveCreatesTheFolderAndLoadReadsItBack) {
    ScratchDir dir;
    const ConfigIO config(dir.path() / "a" / "b" / "media-manager.toml");
    // Before the first save the file does not exist, which loading reports as an IO error.
    auto missing = config.load();
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(std::holds_alternative<ConfigError::IO>(missing.error().kind));

    // Saving creates the missing folders `a` and `b`.
    ASSERT_TRUE(config.save(config_of({"/x/show", R"(\\?\C:\y)"})).has_value());
    EXPECT_EQ(read_file(config.path()),
              "[workspaces]\nlocations = [\"/x/show\", '\\\\?\\C:\\y']\n");
    auto loaded = config.load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->workspaces.locations,
              (std::vector<fs::path>{"/x/show", R"(\\?\C:\y)"}));

    // Rewritten in place, whole.
    ASSERT_TRUE(config.save(config_of({})).has_value());
    EXPECT_EQ(read_file(config.path()), "[workspaces]\nlocations = []\n");
}

// Text that is not UTF-8 fails while the file is being read, so it counts as IO and not as
// Deserealizarion.
TEST(ConfigFile, TextThatIsNotUtf8IsAnIoError) {
    ScratchDir dir;
    const ConfigIO config(dir.path() / "media-manager.toml");
    write_file(config.path(), "[workspaces]\nlocations = ['/a\xff']\n");
    auto loaded = config.load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(std::holds_alternative<ConfigError::IO>(loaded.error().kind));
}

TEST(ConfigFile, AFolderInTheWayFailsTheSave) {
    ScratchDir dir;
    write_file(dir.path() / "file", "");
    // A regular file stands where a folder is needed, so the save fails with an IO error.
    const ConfigIO config(dir.path() / "file" / "media-manager.toml");
    auto saved = config.save(config_of({"/a"}));
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(std::holds_alternative<ConfigError::IO>(saved.error().kind));
}

}  // namespace
