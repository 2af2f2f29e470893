/*
 * Tests the logging helpers: weekly log file names and the next rotation time from a UTC time, the
 * parsing of level filter directives, the one-line escaping and cutting of logged values, and the
 * debug text of setup errors.
 */
#include <gtest/gtest.h>

#include "common/logging.hpp"

namespace {

using namespace keeper_common;
using namespace std::chrono;

// Builds a UTC time at the given hour; noon by default keeps the time away from a day boundary,
// and hour 0 tests the boundary itself.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hour = 12) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hour);
}

// The day numbers in the comments count from 1; for example, Feb 20 is day 51 and its file is
// dated Feb 18, day 49.
TEST(Logging, WeeklyFileDates) {
    struct Case {
        system_clock::time_point opened;
        const char* file;
    };
    const Case cases[] = {
        {utc(2025, 1, 3), "mediakeeper.2025-01-01.txt"},   // day 3
        {utc(2025, 1, 7), "mediakeeper.2025-01-01.txt"},   // day 7
        {utc(2025, 1, 10), "mediakeeper.2025-01-07.txt"},  // day 10
        {utc(2025, 2, 20), "mediakeeper.2025-02-18.txt"},  // day 51 gives day 49
        {utc(2025, 2, 18, 0), "mediakeeper.2025-02-18.txt"},
        {utc(2024, 12, 31), "mediakeeper.2024-12-29.txt"},  // day 366 of a leap year gives day 364
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rolling_file_name("mediakeeper", "txt", c.opened), c.file);
    }
}

// From Feb 20 the next period starts at midnight Feb 25. rotation_day_of_year is pinned at three
// points: 1 stays 1, 8 gives 7, and 14 stays 14.
TEST(Logging, NextPeriodBeginsAtUtcMidnight) {
    EXPECT_EQ(next_rotation(utc(2025, 2, 20)), sys_days(2025y / February / 25));
    // Near the end of a year the next period is the first of January.
    EXPECT_EQ(next_rotation(utc(2025, 12, 30)), sys_days(2026y / January / 1));
    EXPECT_EQ(rotation_day_of_year(1), 1);
    EXPECT_EQ(rotation_day_of_year(8), 7);
    EXPECT_EQ(rotation_day_of_year(14), 14);
}

// An empty filter gives Info. A bare level sets the default, and target=level applies to that path
// and below. The more specific directive wins, so db::actor gets Error while db::gateway gets
// Trace. Spaces after commas are accepted.
TEST(Logging, FilterDirectives) {
    auto empty = LogFilter::parse("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->level_for("mediakeeper"), LogLevel::Info);

    auto mixed = LogFilter::parse("warn,mediakeeper::db=trace, mediakeeper::db::actor=error");
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(mixed->level_for("mediakeeper::server"), LogLevel::Warn);
    EXPECT_EQ(mixed->level_for("mediakeeper::db::gateway"), LogLevel::Trace);
    EXPECT_EQ(mixed->level_for("mediakeeper::db::actor"), LogLevel::Error);
    // A prefix matches whole path segments only.
    EXPECT_EQ(mixed->level_for("mediakeeper::dbx"), LogLevel::Warn);

    // Level names are matched regardless of case.
    EXPECT_EQ(LogFilter::parse("DEBUG")->level_for("x"), LogLevel::Debug);
}

// Refused are a malformed directive, an unknown level name, an empty target, and a target
// containing a space; the error quotes the whole directive.
TEST(Logging, InvalidFiltersAreRejected) {
    for (const char* text : {"@@bad", "mediakeeper=loud", "=info", "a b=info"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(LogFilter::parse(text).has_value());
    }
    EXPECT_EQ(LogFilter::parse("@@bad").error(), "invalid filter directive '@@bad'");
}

// Control characters are escaped, while quotes, backslashes, non-ASCII letters and bytes that are
// not UTF-8 stay as they are. In the cut cases, 3072 bytes are kept from the start and 1024 from
// the end. 5000 newlines lose 904 bytes, and cutting happens before escaping, so each kept newline
// shows as two characters.
TEST(Logging, ValuesAreShownOnOneLineAndCutWhenLong) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const std::string a_limit(k_logged_value_limit, 'a');
    const Case cases[] = {
        {"plain", "Adding reference.", "Adding reference."},
        {"quotes and backslashes stay", R"(C:\Shows "x")", R"(C:\Shows "x")"},
        {"line ends", "a\nb\r\nc", R"(a\nb\r\nc)"},
        {"tab and zero", std::string("t\tz\0", 4), R"(t\tz\0)"},
        {"escape sequence", "\x1b[2Kx\x1b]0;t\x07", R"(\u{1b}[2Kx\u{1b}]0;t\u{7})"},
        {"delete", "d\x7f", R"(d\u{7f})"},
        {"C1 controls", "c\xc2\x85\xc2\x9b", R"(c\u{85}\u{9b})"},
        {"the writer's own separators", "\x1d\x1e\x1f", R"(\u{1d}\u{1e}\u{1f})"},
        {"letters beyond ASCII stay", "caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
        {"bytes that are no UTF-8 stay", "\xff\xc2", "\xff\xc2"},
        {"at the limit", a_limit, a_limit},
        {"beyond the limit", a_limit + "bbbb",
         std::string(3072, 'a') + "...[4 bytes cut]..." + std::string(1020, 'a') + "bbbb"},
        {"cut, then escaped", std::string(5000, '\n'),
         [] {
             std::string s;
             for (int i = 0; i < 3072; ++i) s += "\\n";
             s += "...[904 bytes cut]...";
             for (int i = 0; i < 1024; ++i) s += "\\n";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loggable(c.text), c.shown) << c.name;
    }
}

// BadEnvironment's debug text wraps its message in ParseError with the message quoted;
// InvalidConfiguration shows its bare name.
TEST(Logging, SetupErrorRendersStructurally) {
    const LogSetupError bad{LogSetupError::BadEnvironment{"invalid filter directive '@@bad'"}};
    EXPECT_EQ(bad.debug(), "BadEnvironment(ParseError(\"invalid filter directive '@@bad'\"))");
    EXPECT_EQ(LogSetupError{LogSetupError::InvalidConfiguration{}}.debug(), "InvalidConfiguration");
}

}  // namespace
