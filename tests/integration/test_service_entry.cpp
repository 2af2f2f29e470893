// Runs the built service as a user would: command line, exit codes, the log
// file, the socket, the version handshake and the ways it stops.

#include <gtest/gtest.h>

#include <csignal>

#include "common/logging.hpp"
#include "support/host_service.hpp"

namespace {

using host_service::offer;
using testutil::Program;
namespace fs = std::filesystem;

// No members of its own: run, env, logs, log_text and socket_path all come from ServiceTest.
class ServiceEntry : public host_service::ServiceTest {};

TEST_F(ServiceEntry, CommandLineExitCodes) {
    auto version = run({"--version"});
    EXPECT_EQ(version->wait(), 0);
    EXPECT_NE(version->out().find("0.1.0"), std::string::npos);

    auto help = run({"--help"});
    EXPECT_EQ(help->wait(), 0);
    EXPECT_NE(help->out().find("Mediakeeper"), std::string::npos);

    // An unknown long option, a positional argument and an unknown short option must each give
    // exit code 2; args[0] names the failing case.
    for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"positional"}, {"-x"}}) {
        auto bad = run(args);
        EXPECT_EQ(bad->wait(), 2) << args[0];
    }
}

// The log filter is read before --help is acted on, so a bad one gives exit 1, an "Error: " line
// on stderr and nothing on stdout.
TEST_F(ServiceEntry, InvalidLogFilterFailsEvenForHelp) {
    auto p = run({"--help"}, {{"KEEPER_LOG", "@@bad"}});
    EXPECT_EQ(p->wait(), 1);
    const auto err = p->err();
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    EXPECT_NE(err.find("Logger"), std::string::npos) << err;
    EXPECT_NE(err.find("BadEnvironment"), std::string::npos) << err;
    EXPECT_TRUE(p->out().empty());
    // No logs folder at all shows the failure comes before the log file is set up.
    EXPECT_FALSE(fs::exists(logs()));
}

TEST_F(ServiceEntry, VersionCreatesTheLogFileOfTheWeek) {
    auto p = run({"--version"});
    ASSERT_EQ(p->wait(), 0);
    const auto expected = keeper_common::rolling_file_name("mediakeeper", "txt", std::chrono::system_clock::now());
    EXPECT_TRUE(fs::exists(logs() / expected)) << expected;
}

// Ten old files of the service plus this week's new one make eleven; the test expects only
// 2001-01-01 to go, and the renderer's file of that same date to stay, as only the "mediakeeper."
// names are counted.
TEST_F(ServiceEntry, AnEleventhLogFileRemovesTheOldest) {
    fs::create_directories(logs());
    for (int day = 1; day <= 10; ++day) {
        char name[64];
        std::snprintf(name, sizeof(name), "mediakeeper.2001-01-%02d.txt", day);
        std::ofstream(logs() / name) << "old\n";
    }
    std::ofstream(logs() / "framegrabber.2001-01-01.txt") << "other program\n";
    ASSERT_EQ(run({"--version"})->wait(), 0);
    int count = 0;
    // The bool from starts_with adds 0 or 1, so count is the number of the service's own files.
    for (const auto& e : fs::directory_iterator(logs())) count += e.path().filename().string().starts_with("mediakeeper.");
    EXPECT_EQ(count, 10);
    EXPECT_FALSE(fs::exists(logs() / "mediakeeper.2001-01-01.txt"));
    EXPECT_TRUE(fs::exists(logs() / "mediakeeper.2001-01-02.txt"));
    EXPECT_TRUE(fs::exists(logs() / "framegrabber.2001-01-01.txt"));
}

// Unset or empty NO_COLOR keeps colours and any other value turns them off, except that a lone
// 0xFF byte, which is not UTF-8, is expected to keep them like an empty value.
TEST_F(ServiceEntry, ColoursFollowNoColorAndTheDefaultFilterIsInfo) {
    struct Case {
        const char* no_color;  // nullptr: unset
        bool colours;
    };
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"yes please", false}, {"\xff", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.no_color == nullptr ? "unset" : c.no_color);
        // Each case starts with no logs, so log_text reads only this run's file.
        fs::remove_all(logs());
        auto vars = env({{"NO_COLOR", ""}});
        if (c.no_color != nullptr) vars.push_back(std::string("NO_COLOR=") + c.no_color);
        Program service(testutil::built_program("mediakeeper/mediakeeper"), {}, vars, scratch.path());
        // A stop request that comes before the hidden window exists waits for it.
        ASSERT_TRUE(testutil::wait_until([&] { return log_text().find("Started listening") != std::string::npos; }));
        service.signal(SIGTERM);
        ASSERT_EQ(service.wait(), 0);
        const auto log = log_text();
        // Colours show as ANSI escape sequences, so the presence of "\x1b[" is what tells them
        // apart.
        EXPECT_EQ(log.find("\x1b[") != std::string::npos, c.colours) << log;
        // INFO lines are written, DEBUG lines (the hidden window's) are not.
        EXPECT_NE(log.find("Mediakeeper is finished"), std::string::npos);
        EXPECT_EQ(log.find("Hidden window created successfully."), std::string::npos);
    }
}

// Unlike the bad filter above, this one must not stop the program: exit code 0.
TEST_F(ServiceEntry, AFilterThatIsNotUtf8CountsAsEmpty) {
    auto p = run({"--version"}, {{"KEEPER_LOG", "\xff\xfe"}});
    EXPECT_EQ(p->wait(), 0) << p->err();
}

// The test expects exit code 101, stderr naming the renderer, and no socket left behind.
TEST_F(ServiceEntry, MissingRendererEndsTheServiceWith101) {
    // A copy of the service in a folder without the renderer, and no renderer on PATH.
    const auto alone = scratch.path() / "alone";
    fs::create_directories(alone);
    fs::copy_file(testutil::built_program("mediakeeper/mediakeeper"), alone / "mediakeeper");
    Program p(alone / "mediakeeper", {}, env({{"PATH", "/usr/bin:/bin"}}), scratch.path());
    EXPECT_EQ(p.wait(), 101);
    EXPECT_NE(p.err().find("Can't start generator named: framegrabber"), std::string::npos) << p.err();
    EXPECT_FALSE(fs::exists(socket_path()));
}

TEST_F(ServiceEntry, HandshakesAndStops) {
    struct Stop {
        int signal;
        const char* line;
    };
    // Each stop signal runs the whole scenario on a fresh service and must leave its own line in
    // the log.
    for (const Stop stop : {Stop{SIGTERM, "Exiting as we got a notification to stop from the OS"},
                            Stop{SIGINT, "Exiting due to Ctrl-C input"}}) {
        SCOPED_TRACE(stop.line);
        fs::remove_all(logs());
        auto service = run({});
        // The socket existing is not enough: the test also waits for "Started listening" before
        // connecting.
        ASSERT_TRUE(testutil::wait_until([&] { return fs::exists(socket_path()); })) << service->err();
        // Ctrl-C is taken before the server listens; a stop request from the
        // system that comes before the hidden window exists waits for it.
        ASSERT_TRUE(testutil::wait_until([&] { return log_text().find("Started listening") != std::string::npos; }));

        {
            testutil::SocketClient accepted(socket_path());
            ASSERT_TRUE(accepted.connected());
            // The service answers with 8 bytes, and its reply is the same whatever the client's
            // third number, 7 here.
            accepted.write_all(offer(1, 0, 7));
            EXPECT_EQ(accepted.read_exact(8), offer(1, 0, 0, "mmvac"));
        }
        {
            // This refused offer is the one the final log check finds reported as an invalid
            // version; the connection is then closed.
            testutil::SocketClient refused(socket_path());
            refused.write_all(offer(2, 0, 0));
            EXPECT_EQ(refused.read_exact(8), offer(1, 0, 0, "mmvna"));
            EXPECT_TRUE(refused.at_eof());
        }
        {
            // A client that sends the service's own accepting reply as its offer is closed without
            // an answer.
            testutil::SocketClient wrong(socket_path());
            wrong.write_all(offer(1, 0, 0, "mmvac"));
            EXPECT_TRUE(wrong.at_eof());
        }

        // A second service of the same user fails while the first keeps serving.
        auto second = run({});
        // The second instance fails with exit 1 and an IO error; the connection that follows shows
        // the first still answers.
        EXPECT_EQ(second->wait(), 1);
        EXPECT_TRUE(second->err().starts_with("Error: IO(")) << second->err();
        {
            testutil::SocketClient again(socket_path());
            again.write_all(offer(1, 0, 0));
            EXPECT_EQ(again.read_exact(8), offer(1, 0, 0, "mmvac"));
        }

        service->signal(stop.signal);
        EXPECT_EQ(service->wait(), 0);
        // The log is read only after exit, since "Mediakeeper is finished" is written while the
        // service stops.
        const auto log = log_text();
        EXPECT_NE(log.find(stop.line), std::string::npos) << log;
        EXPECT_NE(log.find("Mediakeeper is finished"), std::string::npos) << log;
        EXPECT_NE(log.find("Error exchanging versions on connection initialization. err=Invalid version "
                           "Version { 2.0.0 }, latest available Version { 1.0.0 }"),
                  std::string::npos)
            << log;
    }
}

}  // namespace
