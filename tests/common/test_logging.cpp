#include <gtest/gtest.h>

#include "common/logging.hpp"

namespace {

using namespace keeper_common;
using namespace std::chrono;

system_clock::time_point utc(int y, unsigned m, unsigned d, int hour = 12) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hour);
}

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

TEST(Logging, NextPeriodBeginsAtUtcMidnight) {
    EXPECT_EQ(next_rotation(utc(2025, 2, 20)), sys_days(2025y / February / 25));
    // Near the end of a year the next period is the first of January.
    EXPECT_EQ(next_rotation(utc(2025, 12, 30)), sys_days(2026y / January / 1));
    EXPECT_EQ(rotation_day_of_year(1), 1);
    EXPECT_EQ(rotation_day_of_year(8), 7);
    EXPECT_EQ(rotation_day_of_year(14), 14);
}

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

    EXPECT_EQ(LogFilter::parse("DEBUG")->level_for("x"), LogLevel::Debug);
}

TEST(Logging, InvalidFiltersAreRejected) {
    for (const char* text : {"@@bad", "mediakeeper=loud", "=info", "a b=info"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(LogFilter::parse(text).has_value());
    }
    EXPECT_EQ(LogFilter::parse("@@bad").error(), "invalid filter directive '@@bad'");
}

TEST(Logging, SetupErrorRendersStructurally) {
    const LogSetupError bad{LogSetupError::BadEnvironment{"invalid filter directive '@@bad'"}};
    EXPECT_EQ(bad.debug(), "BadEnvironment(ParseError(\"invalid filter directive '@@bad'\"))");
    EXPECT_EQ(LogSetupError{LogSetupError::InvalidConfiguration{}}.debug(), "InvalidConfiguration");
}

}  // namespace
