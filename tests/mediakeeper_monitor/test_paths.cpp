// The path rules of the monitor: which paths of a batch are forwarded, and
// when the verbatim prefix is dropped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mediakeeper/monitor/paths.hpp"

namespace {

namespace fs = std::filesystem;
using keeper_common::platform::EventKind;
using keeper_common::platform::WatchEvent;
using mediakeeper::monitor::debug_paths;
using mediakeeper::monitor::drop_verbatim_prefix;
using mediakeeper::monitor::summarize_paths;

TEST(SummarizePaths, TakesPathsOfAnyCreateModifyAndOtherOnly) {
    const std::vector<WatchEvent> events = {
        {EventKind::Access, {"/a/access"}},
        {EventKind::Remove, {"/a/removed"}},
        {EventKind::Any, {"/a/any"}},
        {EventKind::Create, {"/a/created"}},
        {EventKind::Modify, {"/a/old", "/a/new"}},
        {EventKind::Other, {"/a/other"}},
    };
    EXPECT_EQ(summarize_paths(events),
              (std::vector<fs::path>{"/a/any", "/a/created", "/a/old", "/a/new", "/a/other"}));
}

TEST(SummarizePaths, AllRemovalsGiveAnEmptySet) {
    const std::vector<WatchEvent> events = {{EventKind::Remove, {"/a/x"}},
                                            {EventKind::Remove, {"/a/y"}}};
    EXPECT_TRUE(summarize_paths(events).empty());
    EXPECT_EQ(debug_paths(summarize_paths(events)), "{}");
}

TEST(SummarizePaths, EventsWithoutPathsContributeNothing) {
    EXPECT_TRUE(summarize_paths({{EventKind::Other, {}}, {EventKind::Any, {}}}).empty());
}

TEST(SummarizePaths, RepeatedPathsCountOnce) {
    struct Case {
        std::vector<fs::path> paths;
        std::vector<fs::path> expected;
    };
    const Case cases[] = {
        // Created, then modified: one path.
        {{"/a/f", "/a/f"}, {"/a/f"}},
        // Equal component by component.
        {{"/a/f", "/a//f"}, {"/a/f"}},
        // Letter case counts in names.
        {{"/a/f", "/a/F"}, {"/a/f", "/a/F"}},
        // ... but not in a drive letter.
        {{R"(\\?\C:\a\f)", R"(\\?\c:\a\f)"}, {R"(\\?\C:\a\f)"}},
        {{R"(C:\a\f)", R"(c:\a\f)"}, {R"(C:\a\f)"}},
        // The verbatim and the plain form of one file stay two paths.
        {{R"(\\?\C:\a\f)", R"(C:\a\f)"}, {R"(\\?\C:\a\f)", R"(C:\a\f)"}},
    };
    for (const auto& c : cases) {
        std::vector<WatchEvent> events;
        for (const auto& p : c.paths) events.push_back({EventKind::Modify, {p}});
        EXPECT_EQ(summarize_paths(events), c.expected) << debug_paths(c.paths);
    }
}

TEST(DropVerbatimPrefix, FollowsTheWindowsRules) {
    const std::string too_long_name(256, 'x');
    // A path of exactly 260 UTF-16 units and one of 261.
    const std::string at_limit = R"(\\?\C:\)" + std::string(247, 'a') + R"(\b.mov)";
    const std::string over_limit = R"(\\?\C:\)" + std::string(248, 'a') + R"(\b.mov)";
    ASSERT_EQ(at_limit.size(), 260u);
    // The same with a character outside the basic plane (two UTF-16 units, four bytes).
    const std::string wide = "\xf0\x9f\x8e\xac";
    const std::string wide_at_limit = R"(\\?\C:\)" + std::string(245, 'a') + wide + R"(\b.mov)";
    const std::string wide_over_limit = R"(\\?\C:\)" + std::string(246, 'a') + wide + R"(\b.mov)";
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {R"(\\?\C:\Shows\Sunday\Media\Assets\a.mov)", R"(C:\Shows\Sunday\Media\Assets\a.mov)"},
        {R"(\\?\d:\x)", R"(d:\x)"},
        {R"(\\?\C:\)", R"(C:\)"},
        {R"(\\?\C:\Shows\\a.mov)", R"(C:\Shows\\a.mov)"},
        {at_limit, at_limit.substr(4)},
        {wide_at_limit, wide_at_limit.substr(4)},
        {std::string(R"(\\?\C:\Shows\f)") + "\xc3\xa9te.mov",
         std::string(R"(C:\Shows\f)") + "\xc3\xa9te.mov"},
        // Kept: device names, with any extension and any letter case.
        {R"(\\?\C:\Shows\con)", R"(\\?\C:\Shows\con)"},
        {R"(\\?\C:\Shows\con.txt)", R"(\\?\C:\Shows\con.txt)"},
        {R"(\\?\C:\Shows\Con.. .mov)", R"(\\?\C:\Shows\Con.. .mov)"},
        {R"(\\?\C:\LPT9\a)", R"(\\?\C:\LPT9\a)"},
        {R"(\\?\C:\com1.x.y)", R"(C:\com1.x.y)"},
        {R"(\\?\C:\COM0)", R"(C:\COM0)"},
        {R"(\\?\C:\.con)", R"(C:\.con)"},
        // Kept: too long, odd components, characters Windows refuses.
        {over_limit, over_limit},
        {wide_over_limit, wide_over_limit},
        {R"(\\?\C:\)" + too_long_name, R"(\\?\C:\)" + too_long_name},
        {R"(\\?\C:\a\.\b)", R"(\\?\C:\a\.\b)"},
        {R"(\\?\C:\a\..\b)", R"(\\?\C:\a\..\b)"},
        {R"(\\?\C:\a\b.)", R"(\\?\C:\a\b.)"},
        {R"(\\?\C:\a\b )", R"(\\?\C:\a\b )"},
        {R"(\\?\C:\a\b*c)", R"(\\?\C:\a\b*c)"},
        {R"(\\?\C:\a\b/c)", R"(\\?\C:\a\b/c)"},
        {R"(\\?\C:\a\b:c)", R"(\\?\C:\a\b:c)"},
        {std::string(R"(\\?\C:\a\b)") + '\x01', std::string(R"(\\?\C:\a\b)") + '\x01'},
        {std::string(R"(\\?\C:\a\)") + "\xff", std::string(R"(\\?\C:\a\)") + "\xff"},
        // Kept: other prefixes and no prefix at all.
        {R"(\\?\C:)", R"(\\?\C:)"},
        {R"(\\?\UNC\server\share\a)", R"(\\?\UNC\server\share\a)"},
        {R"(\\?\Volume{1}\a)", R"(\\?\Volume{1}\a)"},
        {R"(\\.\C:\a)", R"(\\.\C:\a)"},
        {R"(C:\a)", R"(C:\a)"},
        {"/home/user/show/Media/Assets/a.mov", "/home/user/show/Media/Assets/a.mov"},
    };
    for (const auto& c : cases) EXPECT_EQ(drop_verbatim_prefix(c.in).native(), c.out) << c.in;
}

TEST(DebugPaths, QuotesEachPath) {
    EXPECT_EQ(debug_paths({"/a/b", R"(C:\x "y")"}), R"({"/a/b", "C:\\x \"y\""})");
}

}  // namespace
