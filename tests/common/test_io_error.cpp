/*
 * Checks how IoError renders. System-category, generic-category and asio socket errors all read as
 * the system message plus " (os error N)". asio's end of file and IoError's own kinds keep their
 * own text. The parameterised suite names each case after its name field.
 */
#include "common/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <asio/error.hpp>

namespace {

using keeper_common::IoError;

// One row of the display suite; name becomes the gtest case name through the lambda at the end of
// INSTANTIATE_TEST_SUITE_P.
struct DisplayCase {
    std::string name;
    IoError error;
    std::string display;
};

class IoErrorDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(IoErrorDisplay, IsExact) {
    EXPECT_EQ(GetParam().error.display(), GetParam().display);
}

// Operating-system errors read alike whichever library reported them; errors
// with a text of their own keep it.
INSTANTIATE_TEST_SUITE_P(
    Cases, IoErrorDisplay,
    ::testing::Values(
        DisplayCase{"System", IoError::from(std::error_code(ENOENT, std::system_category())),
                    std::error_code(ENOENT, std::system_category()).message() + " (os error 2)"},
        DisplayCase{"Generic", IoError::from(std::make_error_code(std::errc::permission_denied)),
                    std::error_code(EACCES, std::generic_category()).message() + " (os error 13)"},
        DisplayCase{"AsioSocket", IoError::from(asio::error::connection_reset),
                    std::error_code(ECONNRESET, std::system_category()).message() + " (os error " +
                        std::to_string(ECONNRESET) + ")"},
        DisplayCase{"AsioEndOfFile", IoError::from(asio::error::eof), "End of file"},
        DisplayCase{"EarlyEof", IoError::unexpected_eof(), "early eof"},
        DisplayCase{"InvalidData", IoError::invalid_data("Size is suspiciously big"),
                    "Size is suspiciously big"}),
    [](const auto& info) { return info.param.name; });

// For an operating-system error, debug adds nothing to display; the suffix carries the raw errno,
// here EMFILE.
TEST(IoError, DebugOfAnOperatingSystemErrorIsItsDisplay) {
    const auto error = IoError::from(std::error_code(EMFILE, std::system_category()));
    EXPECT_EQ(error.debug(), error.display());
    EXPECT_TRUE(error.display().ends_with(" (os error 24)"));
}

}  // namespace
