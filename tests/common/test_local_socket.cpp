// The service's socket: its name and folder, the rule that a folder other than
// the session's must be the user's alone, and the lock that lets one listener of
// the user exist at a time.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/pipe_name.hpp"
#include "common/platform/local_socket.hpp"
#include "support/testutil.hpp"

namespace {

namespace fs = std::filesystem;
using keeper_common::platform::create_listener;
using keeper_common::platform::make_private_folder;
using keeper_common::platform::socket_folder;
using testutil::ScopedEnv;

// Returns the user name of the effective uid, or "Unknown" when it has no passwd entry; the
// expected socket name embeds this name.
std::string account() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "Unknown";
}

// Returns the name of the per-user folder expected under a temporary directory, made from the
// effective uid.
std::string own_folder_name() { return "qm_mm-" + std::to_string(::geteuid()); }

// Uses lstat, so a symbolic link's own mode is read rather than its target's. It returns 0 when
// the path cannot be read, and the mask drops the file-type bits.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// An absolute XDG_RUNTIME_DIR is used as it is. Otherwise the per-user folder goes under TMPDIR,
// or under /tmp when TMPDIR is unset or relative. An empty or relative runtime value counts as
// absent.
TEST(SocketName, TheSocketFolderIsTheSessionsOrElseAFolderOfTheUsersOwn) {
    struct Case {
        std::optional<std::string> runtime;
        std::optional<std::string> tmp;
        fs::path folder;
    };
    const Case cases[] = {
        {"/run/user/1000", "/var/tmp", "/run/user/1000"},
        {std::nullopt, "/var/tmp", fs::path("/var/tmp") / own_folder_name()},
        {"", std::nullopt, fs::path("/tmp") / own_folder_name()},
        {"run/user", "tmp", fs::path("/tmp") / own_folder_name()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime.value_or("(unset)") + " " + c.tmp.value_or("(unset)"));
        // A nullopt value stands for the variable being unset, as the trace text's "(unset)"
        // shows.
        const ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        const ScopedEnv tmp("TMPDIR", c.tmp);
        EXPECT_EQ(socket_folder("qm_mm"), c.folder);
        const auto name = keeper_common::build_socket_name("qm_mm");
        ASSERT_TRUE(name.has_value()) << name.error().display();
        // The file name is qm_mm_ plus the account name plus .sock, in whichever folder was
        // chosen.
        EXPECT_EQ(*name, c.folder / ("qm_mm_" + account() + ".sock"));
    }
}

// A 121-character runtime folder makes the path too long for a socket address, and
// build_socket_name fails with filename_too_long.
TEST(SocketName, ANameTooLongForASocketAddressFails) {
    const ScopedEnv runtime("XDG_RUNTIME_DIR", "/" + std::string(120, 'r'));
    const auto name = keeper_common::build_socket_name("qm_mm");
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().code, std::make_error_code(std::errc::filename_too_long));
}

TEST(PrivateFolder, AMissingFolderIsCreatedForTheUserAlone) {
    const testutil::ScratchDir scratch;
    const fs::path folder = scratch.path() / own_folder_name();
    // With umask 0, a mode of 0700 can only come from make_private_folder itself; the umask is
    // restored right after the call.
    const mode_t previous = ::umask(0);
    const auto made = make_private_folder(folder);
    ::umask(previous);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(mode_of(folder), 0700u);
    // Once made, it passes again as it is.
    EXPECT_TRUE(make_private_folder(folder).has_value());
}

// Each case builds a folder that must be refused, checks the reason in the error, and checks that
// the folder's mode is unchanged.
TEST(PrivateFolder, AFolderOthersCanReachIsRefused) {
    const testutil::ScratchDir scratch;
    const fs::path folder = scratch.path() / own_folder_name();
    const fs::path elsewhere = scratch.path() / "elsewhere";
    struct Case {
        const char* name;
        bool needs_root;
        std::function<void()> make;
        std::string error;
    };
    // Captures folder by reference and mode by value; the returned maker creates the folder and
    // then sets that mode.
    const auto with_mode = [&](mode_t mode) {
        return [&folder, mode] {
            fs::create_directory(folder);
            ::chmod(folder.c_str(), mode);
        };
    };
    // 0705 opens the folder to others and 0750 to the group, and both are reported as open to
    // other users.
    const Case cases[] = {
        {"open to others", false, with_mode(0705), "is open to other users (mode 0705)"},
        {"open to the group", false, with_mode(0750), "is open to other users (mode 0750)"},
        {"a link to a folder of the user's own", false,
         [&] {
             fs::create_directory(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             // The link is refused even though its target is the user's own folder with mode 0700.
             fs::create_directory_symlink(elsewhere, folder);
         },
         "is a symbolic link"},
        {"a file", false, [&] { testutil::write_file(folder, ""); }, "is not a folder"},
        {"another user's", true,
         [&] {
             with_mode(0700)();
             const passwd* nobody = ::getpwnam("nobody");
             ASSERT_NE(nobody, nullptr);
             ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Handing the folder to nobody needs root, so that case is skipped for other users.
        if (c.needs_root && ::geteuid() != 0) continue;
        // Both paths are cleared before each case, because the previous case leaves its folder,
        // link or file behind.
        fs::remove_all(folder);
        fs::remove_all(elsewhere);
        c.make();
        const mode_t before = mode_of(folder);
        const auto made = make_private_folder(folder);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().display(), "the socket folder " + folder.string() + " " + c.error);
        // A refused folder is left as it is.
        EXPECT_EQ(mode_of(folder), before);
    }
}

// The parent folder is missing, so creation fails, and the error names the folder and the
// operating-system error.
TEST(PrivateFolder, AFolderThatCannotBeCreatedIsNamedInTheError) {
    const testutil::ScratchDir scratch;
    const fs::path folder = scratch.path() / "missing" / own_folder_name();
    const auto made = make_private_folder(folder);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().display(),
              "the socket folder " + folder.string() +
                  " can't be created: No such file or directory (os error 2)");
}

// XDG_RUNTIME_DIR is cleared for each test, so the socket's folder is checked as a folder that is
// not the session's.
class Listener : public ::testing::Test {
  protected:
    testutil::ScratchDir scratch;
    asio::io_context io;
    fs::path folder() const { return scratch.path() / own_folder_name(); }
    fs::path socket() const { return folder() / "qm_mm_user.sock"; }
    const ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
};

// The first listener creates the folder with mode 0700, the socket with 0600, and a .lock file
// beside the socket.
TEST_F(Listener, OneListenerAtATimeAndAStaleSocketIsReplaced) {
    auto first = create_listener(io, socket());
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(socket()), 0600u);
    EXPECT_TRUE(fs::is_regular_file(socket().string() + ".lock"));

    // While the first lives, a second fails and leaves the first's socket alone.
    auto second = create_listener(io, socket());
    // A second listener on the same path fails with address in use, and the first listener still
    // accepts connections.
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), "Address already in use (os error 98)");
    EXPECT_TRUE(testutil::SocketClient(socket()).connected());

    // Gone, the first leaves its socket file behind; the next listener takes its place.
    first->close();
    ASSERT_TRUE(fs::is_socket(socket()));
    EXPECT_FALSE(testutil::SocketClient(socket()).connected());
    auto third = create_listener(io, socket());
    ASSERT_TRUE(third.has_value()) << third.error().display();
    EXPECT_TRUE(testutil::SocketClient(socket()).connected());
}

// Contenders that all find the same stale socket file must not each replace it
// and listen: one of them holds the name, the others fail.
TEST_F(Listener, OfListenersStartedTogetherExactlyOneListens) {
    // 200 rounds of 4 contenders, released together by a latch, so their create_listener calls
    // overlap.
    constexpr int k_rounds = 200;
    constexpr int k_contenders = 4;
    using Created = std::expected<keeper_common::platform::Listener, keeper_common::IoError>;
    for (int round = 0; round < k_rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every round but the first starts from the socket file that the previous
        // round's listener leaves behind.
        std::vector<std::optional<Created>> results(k_contenders);
        {
            // Leaving this block destroys the jthreads, which joins them, so every result is set
            // before it is read.
            std::latch start(k_contenders);
            std::vector<std::jthread> contenders;
            for (int i = 0; i < k_contenders; ++i) {
                contenders.emplace_back([&, i] {
                    start.arrive_and_wait();
                    results[i].emplace(create_listener(io, socket()));
                });
            }
        }
        int listening = 0;
        for (auto& result : results) {
            // Dereferences the optional that each contender filled; a failed create_listener must
            // be address in use.
            if (result->has_value()) {
                ++listening;
            } else {
                EXPECT_EQ(result->error().display(), "Address already in use (os error 98)");
            }
        }
        // Exactly one contender listens per round, and a client can reach it.
        ASSERT_EQ(listening, 1);
        EXPECT_TRUE(testutil::SocketClient(socket()).connected());
    }
}

// Mode 0755 would be refused for any other folder, but as the runtime folder it is accepted and
// its mode is left at 0755.
TEST_F(Listener, TheSessionsFolderIsUsedAsItIs) {
    // The session's runtime folder is the system's to keep; it is not checked.
    fs::create_directory(folder());
    ::chmod(folder().c_str(), 0755);
    const ScopedEnv session("XDG_RUNTIME_DIR", folder().string());
    auto listener = create_listener(io, socket());
    ASSERT_TRUE(listener.has_value()) << listener.error().display();
    EXPECT_EQ(mode_of(folder()), 0755u);
}

// The same 0755 folder, without the runtime variable pointing at it, is refused, and no socket
// file is created.
TEST_F(Listener, AnyOtherFolderMustBeTheUsersAlone) {
    fs::create_directory(folder());
    ::chmod(folder().c_str(), 0755);
    auto listener = create_listener(io, socket());
    ASSERT_FALSE(listener.has_value());
    EXPECT_EQ(listener.error().display(),
              "the socket folder " + folder().string() + " is open to other users (mode 0755)");
    EXPECT_FALSE(fs::exists(socket()));
}

}  // namespace
