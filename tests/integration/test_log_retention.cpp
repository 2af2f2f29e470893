// The retention of the service's weekly log files, with the built program: old
// files are deleted only when a new week's file is created.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;

class LogRetention : public host_service::ServiceTest {
  protected:
    static std::string this_week() {
        return keeper_common::rolling_file_name("mediakeeper", "txt",
                                                std::chrono::system_clock::now());
    }
};

TEST_F(LogRetention, ReopeningThisWeeksFileDeletesNothing) {
    fs::create_directories(logs());
    std::vector<std::string> names;
    for (int day = 1; day <= 9; ++day) {
        char name[64];
        std::snprintf(name, sizeof(name), "mediakeeper.2001-01-%02d.txt", day);
        names.emplace_back(name);
    }
    const std::string current = this_week();
    names.push_back(current);
    for (const auto& name : names) testutil::write_file(logs() / name, "earlier run\n");

    ASSERT_EQ(run({"--version"})->wait(), 0);
    if (this_week() != current) GTEST_SKIP() << "a new week began while the service ran";

    for (const auto& name : names) EXPECT_TRUE(fs::exists(logs() / name)) << name;
    // The week's file was appended to, not replaced.
    EXPECT_TRUE(testutil::read_file(logs() / current).starts_with("earlier run\n"));
}

}  // namespace
