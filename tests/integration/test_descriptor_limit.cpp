// The service under a small limit of open descriptors: it raises its soft limit
// as far as the hard one allows, and when connections use up every descriptor
// it waits and accepts again instead of stopping.

#include <gtest/gtest.h>

#include <sstream>

#include "support/host_service.hpp"

namespace {

using testutil::Program;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path k_prlimit = "/usr/bin/prlimit";

class DescriptorLimit : public host_service::ServiceTest {
  protected:
    void SetUp() override {
        if (!fs::exists(k_prlimit)) GTEST_SKIP() << "prlimit is not installed";
    }

    /// The service started with the descriptor limit `limits` ("soft:hard").
    std::unique_ptr<Program> run_limited(const std::string& limits) {
        return std::make_unique<Program>(
            k_prlimit,
            std::vector<std::string>{"--nofile=" + limits,
                                     testutil::built_program("mediakeeper/mediakeeper")},
            env(), scratch.path());
    }

    /// The soft and hard descriptor limits of the process `pid`.
    static std::pair<std::string, std::string> open_file_limits(pid_t pid) {
        std::istringstream limits(testutil::read_file("/proc/" + std::to_string(pid) + "/limits"));
        for (std::string line; std::getline(limits, line);) {
            if (!line.starts_with("Max open files")) continue;
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            std::string soft, hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
        return {};
    }
};

TEST_F(DescriptorLimit, TheSoftLimitIsRaisedToTheHardLimit) {
    service = run_limited("64:4096");
    ASSERT_TRUE(log_shows("Started listening")) << service->err();
    EXPECT_EQ(open_file_limits(service->pid()),
              std::make_pair(std::string("4096"), std::string("4096")));
    stop_service();
}

TEST_F(DescriptorLimit, ConnectionsBeyondTheLimitWaitAndTheServiceAcceptsAgain) {
    service = run_limited("64:64");
    ASSERT_TRUE(log_shows("Started listening")) << service->err();

    // More idle clients than the service has descriptors: the rest wait in the
    // listener's queue.
    std::vector<std::unique_ptr<testutil::SocketClient>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<testutil::SocketClient>(socket_path()));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    const std::string exhausted = "Too many open files (os error 24)";
    ASSERT_TRUE(log_shows(exhausted)) << log_text();
    // Later attempts of the same shortage add no line; waiting only gives them
    // time to happen.
    std::this_thread::sleep_for(500ms);
    const auto log = log_text();
    EXPECT_EQ(testutil::count_of(log, exhausted), 1u) << log;
    EXPECT_EQ(log.find("Stopping."), std::string::npos) << log;
    EXPECT_FALSE(has_ended(service->pid()));

    idle.clear();
    EXPECT_TRUE(testutil::wait_until([&] { return handshake(socket_path()); })) << log_text();
    EXPECT_FALSE(has_ended(service->pid()));
    stop_service();
}

}  // namespace
