// The built service and the signals that ask it to stop, as a user or a
// session manager sends them: a second signal that comes while the service is
// already stopping (Ctrl-C pressed twice, a close request repeated) and a
// Ctrl-C that comes in the first moments, before the service waits for it.
// Neither may end the process: the stop runs to its end and the exit code is 0.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int k_shows = 30;
constexpr const char* k_finished_line = "Mediakeeper is finished";
constexpr const char* k_ctrl_c_line = "Exiting due to Ctrl-C input";
constexpr const char* k_os_stop_line = "Exiting as we got a notification to stop from the OS";

/// The pause between two looks at the log where a moment is to be caught.
void short_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

class StopSignals : public host_service::ServiceTest {};

TEST_F(StopSignals, ASecondSignalDuringTheStopLetsItFinish) {
    std::vector<fs::path> shows;
    for (int i = 0; i < k_shows; ++i) shows.push_back(make_show("show-" + std::to_string(i)));

    // Each case: the signal that starts the stop, the one that follows, and
    // the log line from which on it is sent (the stop of the workspaces has
    // then begun, or the first of them has ended).
    struct Case {
        const char* name;
        int first;
        int second;
        const char* when;
    };
    const Case cases[] = {
        {"SIGTERM then SIGTERM", SIGTERM, SIGTERM, "Stopping workspaces."},
        {"SIGTERM then SIGINT", SIGTERM, SIGINT, "Stopping workspaces."},
        {"SIGINT then SIGINT", SIGINT, SIGINT, "Stopping workspaces."},
        {"SIGTERM then SIGHUP", SIGTERM, SIGHUP, "Workspace stopped."},
        {"SIGINT then SIGTERM", SIGINT, SIGTERM, "Workspace stopped."},
    };
    // The service is frozen where its stop stands once the line shows, so that
    // the second signal comes before the end whatever the speed of the
    // machine. A round whose service had finished by then is run again.
    constexpr int attempts = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool caught = false;
        for (int attempt = 0; attempt < attempts && !caught; ++attempt) {
            fs::remove_all(logs());
            ASSERT_NO_FATAL_FAILURE(start_service());
            {
                host_service::Host host(socket_path());
                ASSERT_NO_FATAL_FAILURE(host.open_shows(shows));
            }
            const pid_t pid = service->pid();

            service->signal(c.first);
            ASSERT_TRUE(
                testutil::wait_until([&] { return log_text().find(c.when) != std::string::npos; },
                                     testutil::k_event_timeout, short_pause))
                << "the stop did not begin";
            service->signal(SIGSTOP);
            ASSERT_TRUE(testutil::wait_until([&] { return is_stopped(pid) || has_ended(pid); }));
            caught = !has_ended(pid) && log_text().find(k_finished_line) == std::string::npos;
            if (caught) service->signal(c.second);
            service->signal(SIGCONT);
            const auto code = service->wait();

            EXPECT_EQ(code, 0) << service->err();
            const auto log = log_text();
            EXPECT_NE(log.find(c.first == SIGINT ? k_ctrl_c_line : k_os_stop_line),
                      std::string::npos);
            EXPECT_EQ(testutil::count_of(log, "Workspace stopped."),
                      static_cast<std::size_t>(k_shows));
            EXPECT_NE(log.find(k_finished_line), std::string::npos);
            if (HasFailure()) return;
        }
        EXPECT_TRUE(caught) << "the service always finished before the second signal";
    }
}

TEST_F(StopSignals, CtrlCAsSoonAsTheLogExistsEndsTheServiceInOrder) {
    // The window before the service waits for Ctrl-C is short: several
    // rounds, so that one that lands in it is sure to come.
    constexpr int rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(logs());
        service = run({}, {{"KEEPER_LOG", "info"}});
        const pid_t pid = service->pid();
        // Sent the moment the first line is written, without a pause.
        ASSERT_TRUE(testutil::wait_until([&] { return !log_text().empty() || has_ended(pid); },
                                         testutil::k_event_timeout, short_pause));
        service->signal(SIGINT);
        EXPECT_EQ(service->wait(), 0) << service->err();
        const auto log = log_text();
        const auto exiting = log.find(k_ctrl_c_line);
        const auto finished = log.find(k_finished_line);
        EXPECT_NE(exiting, std::string::npos) << log;
        EXPECT_NE(finished, std::string::npos) << log;
        EXPECT_LT(exiting, finished);
        if (HasFailure()) return;
    }
}

}  // namespace
