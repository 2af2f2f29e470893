// What a client sends reaches the logs of both programs as a log line can
// hold it: a long text keeps its ends only, and control characters are
// escaped, so that no text a client chose can fill the disk or forge a line.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using host_service::Host;

class LogTexts : public host_service::ServiceTest {
  protected:
    /// The bytes in the log files of the program whose files start with `prefix`.
    std::uintmax_t log_bytes(const std::string& prefix) const {
        std::uintmax_t bytes = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logs(), ec)) {
            if (e.path().filename().string().starts_with(prefix)) bytes += e.file_size(ec);
        }
        return bytes;
    }
};

TEST_F(LogTexts, AddsWithAHugeUrlAddLittleToEitherProgramsLog) {
    const fs::path show = make_show("Sunday");
    // The default level: what every user's log gets.
    start_service("");
    Host host(socket_path());
    ASSERT_TRUE(host.start("start", show).has_success());
    const auto service_before = log_bytes("mediakeeper.");
    const auto renderer_before = log_bytes("framegrabber.");

    // Urls outside the show, so the watcher watches each one; no such file
    // exists, so every try of the renderer fails.
    const std::string uuids[] = {"67e55044-10b1-426f-9247-bb680e5fe0c8",
                                 "0f8fad5b-d9cb-469f-a165-70867728950e",
                                 "7c9e6679-7425-40de-944b-e07fc1f90ae7"};
    for (int i = 0; i < 3; ++i) {
        const fs::path url = scratch.path() / "elsewhere" /
                             (std::to_string(i) + std::string(900'000, 'u') + ".mp4");
        ASSERT_TRUE(host.add("add-" + std::to_string(i), uuids[i], url).has_success());
    }
    for (const auto& uuid : uuids) {
        const auto settled = host.settled(uuid);
        ASSERT_TRUE(settled && settled->has_failed()) << (settled ? settled->DebugString() : "");
    }
    ASSERT_TRUE(testutil::wait_until([&] {
        return testutil::count_of(log_text_in(state(), "framegrabber."), "Handling request") >= 3;
    }));

    // The lines that carry the url are there, with the url cut.
    const auto service_log = log_text();
    EXPECT_GE(testutil::count_of(service_log, "Error watching path"), 3U);
    EXPECT_GE(testutil::count_of(service_log, " bytes cut]"), 3U);
    const auto renderer_log = log_text_in(state(), "framegrabber.");
    EXPECT_GE(testutil::count_of(renderer_log, " bytes cut]"), 3U);

    EXPECT_LT(log_bytes("mediakeeper.") - service_before, 64U * 1024U);
    EXPECT_LT(log_bytes("framegrabber.") - renderer_before, 64U * 1024U);
    stop_service();
}

TEST_F(LogTexts, ARequestIdWithLineBreaksAndEscapesForgesNoLine) {
    const fs::path show = make_show("Sunday");
    start_service();
    Host host(socket_path());
    ASSERT_TRUE(host.start("start", show).has_success());

    // An id that, written raw, would end the line, start one that looks like
    // the service's own ERROR, return the cursor and clear the terminal's line.
    const std::string forged = "2025-02-18T10:11:12.123456Z ERROR mediakeeper: Forged line";
    const std::string id = "id\n" + forged + "\r\x1b[2Kcleared\x1b]0;title\x07 end";
    // A uuid that is none makes the request fail; its ERROR line names the id.
    const auto reply = host.request(id, host_service::add_request("not-a-uuid", show / "a.mp4"));
    EXPECT_TRUE(reply.has_failure());
    ASSERT_TRUE(log_shows("Request ended up with an error."));

    const auto log = log_text();
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\x07'), std::string::npos);
    EXPECT_NE(log.find(" id=id\\n" + forged + "\\r\\u{1b}[2Kcleared\\u{1b}]0;title\\u{7} end"),
              std::string::npos)
        << log;
    // Every line is one of the service's own events.
    const std::regex event(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [a-z0-9_:]+: .*$)");
    std::istringstream lines(log);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, event)) << line;
        EXPECT_FALSE(line.starts_with(forged)) << line;
    }
    EXPECT_GT(count, 0U);
    stop_service();
}

}  // namespace
