// One service per user: the saved workspaces load once the socket listens, a
// second service fails before it loads anything and without disturbing the
// first, two services started together end with exactly one running, one data
// folder has one service whatever socket folders the services have, and
// without a runtime folder the socket lives in a folder of the user's own.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "support/host_service.hpp"

namespace {

using host_service::socket_in;
using testutil::Program;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleInstance : public host_service::ServiceTest {
  protected:
    /// A state folder of its own, so that a second service logs apart from the first.
    fs::path state_of(const std::string& name) const { return scratch.path() / ("state-" + name); }

    std::unique_ptr<Program> run_logging_to(const fs::path& state,
                                            std::map<std::string, std::string> extra = {}) {
        extra["XDG_STATE_HOME"] = state.string();
        return run({}, extra);
    }

    /// The environment without a runtime folder: the socket falls back to a
    /// folder in `tmp()`.
    std::map<std::string, std::string> without_runtime_folder() const {
        fs::create_directories(tmp());
        return {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", tmp().string()}};
    }
    fs::path tmp() const { return scratch.path() / "tmp"; }
    fs::path fallback_folder() const { return tmp() / ("qm_mm-" + std::to_string(::geteuid())); }

    /// Leaves a socket file at `path` with nothing listening on it, as a service
    /// that did not stop cleanly does.
    static void leave_stale_socket(const fs::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::listen(fd, 1), 0);
        ::close(fd);
        ASSERT_TRUE(fs::is_socket(path));
    }
};

TEST_F(SingleInstance, SavedWorkspacesLoadOnceTheSocketListens) {
    save_location("Sunday");
    service = run({});
    ASSERT_TRUE(log_shows("Loading workspace.")) << service->err();
    ASSERT_TRUE(log_shows("Started listening"));
    const auto log = log_text();
    const auto listening = log.find("Server running with named pipe.");
    ASSERT_NE(listening, std::string::npos) << log;
    EXPECT_LT(listening, log.find("Loading workspace.")) << log;
    stop_service();
}

TEST_F(SingleInstance, ASecondServiceFailsBeforeLoadingAnythingAndLeavesTheFirstAlone) {
    save_location("Sunday");
    auto first = run({});
    ASSERT_TRUE(log_shows("Loading workspace.")) << first->err();
    ASSERT_TRUE(log_shows("Started listening"));

    auto second = run_logging_to(state_of("second"));
    EXPECT_EQ(second->wait(), 1);
    EXPECT_TRUE(second->err().starts_with("Error: IO(Address already in use")) << second->err();
    const auto second_log = log_text_in(state_of("second"));
    EXPECT_NE(second_log.find("Starting server on socket."), std::string::npos) << second_log;
    // The saved workspace stays closed in the second service: no load and no
    // failure to take its store.
    EXPECT_EQ(second_log.find("Loading workspace."), std::string::npos) << second_log;
    EXPECT_EQ(second_log.find("Workspace factory"), std::string::npos) << second_log;

    // The first serves on, and the only connection it has seen is this client's.
    EXPECT_TRUE(handshake(socket_path()));
    ASSERT_TRUE(log_shows("New connection accepted."));
    const auto log = log_text();
    EXPECT_EQ(testutil::count_of(log, "InitConnection"), 1u) << log;
    EXPECT_EQ(log.find("Error exchanging versions"), std::string::npos) << log;
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0);
}

TEST_F(SingleInstance, OfTwoServicesStartedTogetherExactlyOneRuns) {
    fs::create_directories(runtime());
    leave_stale_socket(socket_path());
    // Each round starts from the socket file that the previous round's service
    // leaves behind.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto a = run_logging_to(state_of(std::to_string(round) + "a"));
        auto b = run_logging_to(state_of(std::to_string(round) + "b"));
        ASSERT_TRUE(
            testutil::wait_until([&] { return has_ended(a->pid()) || has_ended(b->pid()); }))
            << "both services run";
        auto& ended = has_ended(a->pid()) ? a : b;
        auto& running = has_ended(a->pid()) ? b : a;
        EXPECT_EQ(ended->wait(), 1);
        EXPECT_TRUE(ended->err().starts_with("Error: IO(Address already in use")) << ended->err();
        EXPECT_TRUE(testutil::wait_until([&] { return handshake(socket_path()); }));
        EXPECT_FALSE(has_ended(running->pid()));
        running->signal(SIGTERM);
        EXPECT_EQ(running->wait(), 0);
    }
}

TEST_F(SingleInstance, OfTwoServicesWithOneDataFolderAndTheirOwnTmpdirOneRuns) {
    // Without a runtime folder each service's socket follows its TMPDIR: the
    // two names differ, the data folder is the same.
    const auto environment_in = [&](const std::string& name) {
        const fs::path tmp = scratch.path() / name;
        fs::create_directories(tmp);
        return std::pair{std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", ""},
                                                            {"TMPDIR", tmp.string()}},
                         socket_in(tmp / ("qm_mm-" + std::to_string(::geteuid())))};
    };
    const auto [first_env, first_socket] = environment_in("tmp-first");
    const auto [second_env, second_socket] = environment_in("tmp-second");

    auto first = run_logging_to(state(), first_env);
    ASSERT_TRUE(testutil::wait_until([&] { return handshake(first_socket); }, 30s))
        << first->err();

    auto second = run_logging_to(state_of("second"), second_env);
    EXPECT_EQ(second->wait(60s), 1) << "both services run";
    EXPECT_TRUE(second->err().starts_with("Error: IO(Address already in use")) << second->err();
    EXPECT_FALSE(fs::exists(second_socket));

    // The first serves on, untouched.
    EXPECT_TRUE(handshake(first_socket));
    EXPECT_FALSE(has_ended(first->pid()));
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0) << first->err();
}

TEST_F(SingleInstance, WithoutRuntimeFolderAFileAtTheOldPlaceDoesNotStopTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting a file of another user needs root";
    // Another user's file where the socket used to live without a runtime folder.
    const fs::path old_place = socket_in("/tmp");
    struct Planted {
        fs::path path;
        bool ours = false;
        ~Planted() {
            std::error_code ec;
            if (ours) fs::remove(path, ec);
        }
    } planted{old_place};
    if (!fs::exists(fs::symlink_status(old_place))) {
        testutil::write_file(old_place, "");
        planted.ours = true;
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(::chown(old_place.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    service = run({}, without_runtime_folder());
    const fs::path socket = socket_in(fallback_folder());
    ASSERT_TRUE(testutil::wait_until([&] { return fs::is_socket(socket); })) << service->err();
    EXPECT_TRUE(testutil::wait_until([&] { return handshake(socket); }));
    struct stat folder {};
    ASSERT_EQ(::lstat(fallback_folder().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, ::geteuid());
    EXPECT_FALSE(has_ended(service->pid()));
    stop_service();
}

TEST_F(SingleInstance, AFallbackFolderThatIsNotTheUsersOwnIsRefused) {
    struct Case {
        const char* name;
        bool needs_root;
        std::function<void(const fs::path&)> make;
    };
    const auto own_folder = [this] { return scratch.path() / "elsewhere"; };
    const Case cases[] = {
        {"owned by another user", true,
         [](const fs::path& folder) {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms::owner_all);
             const passwd* nobody = ::getpwnam("nobody");
             ASSERT_NE(nobody, nullptr);
             ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         }},
        {"open to others", false,
         [](const fs::path& folder) {
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
         }},
        {"a link to a folder of the user's own", false,
         [&](const fs::path& folder) {
             fs::create_directories(own_folder());
             fs::permissions(own_folder(), fs::perms::owner_all);
             fs::create_directory_symlink(own_folder(), folder);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        fs::remove_all(tmp());
        fs::remove_all(own_folder());
        const auto env = without_runtime_folder();
        c.make(fallback_folder());
        service = run({}, env);
        EXPECT_EQ(service->wait(), 1);
        const auto err = service->err();
        EXPECT_TRUE(err.starts_with("Error: IO(")) << err;
        EXPECT_NE(err.find(fallback_folder().string()), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(socket_in(fallback_folder())));
        EXPECT_FALSE(fs::exists(socket_in(own_folder())));
    }
}

}  // namespace
