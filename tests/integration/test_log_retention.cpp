// The retention of the service's weekly log files, with the built program: old
// files are deleted only when a new week's file is created.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "support/testutil.hpp"

namespace {

namespace fs = std::filesystem;
using testutil::Program;

class LogRetention : public ::testing::Test {
  protected:
    testutil::ScratchDir scratch;

    fs::path state() const { return scratch.path() / "state"; }
    fs::path logs() const { return state() / "Quillmarsh" / "Orvalis" / "Logs"; }

    std::unique_ptr<Program> run(const std::vector<std::string>& args) const {
        fs::create_directories(scratch.path() / "run");
        const auto env =
            testutil::environment_with({{"XDG_STATE_HOME", state().string()},
                                        {"XDG_DATA_HOME", (scratch.path() / "data").string()},
                                        {"XDG_RUNTIME_DIR", (scratch.path() / "run").string()},
                                        {"NO_COLOR", "1"},
                                        {"KEEPER_LOG", ""}});
        return std::make_unique<Program>(testutil::built_program("mediakeeper/mediakeeper"), args,
                                         env, scratch.path());
    }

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
