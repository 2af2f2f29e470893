// Child processes: executable look-up, piped standard input and output,
// inherited standard error, exit status, kill and kill-on-drop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/packet.hpp"
#include "common/platform/process.hpp"
#include "tests/mediakeeper_generator/helpers.hpp"

namespace {

namespace fs = std::filesystem;
using keeper_common::platform::ChildProcess;
using keeper_common::platform::ExitStatus;
using keeper_common::platform::find_executable;
using namespace keeper_test;

void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

/// Polls the child until it has ended (bounded only by the test's own timeout).
ExitStatus wait_for_exit(ChildProcess& child) {
    while (true) {
        auto status = child.try_wait();
        EXPECT_TRUE(status.has_value());
        if (!status) return {};
        if (*status) return **status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(Process, BareNameIsFoundOnPathAndSlashNameIsTakenAsIs) {
    auto cat = find_executable("cat");
    ASSERT_TRUE(cat.has_value()) << cat.error().display();
    EXPECT_TRUE(cat->is_absolute());
    EXPECT_EQ(cat->filename(), "cat");

    auto given = find_executable("./no/such/program");
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(*given, fs::path("./no/such/program"));
}

TEST(Process, BareNameIsFoundBesideTheRunningExecutableWhateverTheWorkingDirectory) {
    ScratchFolder scratch;
    ScopedCwd cwd(scratch.path());
    ScopedEnv path("PATH", "/usr/bin:/bin");
    auto found = find_executable("fake_framegrabber");
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->parent_path(), fs::canonical("/proc/self/exe").parent_path());
}

TEST(Process, CurrentDirectoryIsNeverSearched) {
    ScratchFolder scratch;
    write_script(scratch.path() / "keeper-only-here", "exit 0");
    ScopedCwd cwd(scratch.path());
    // An empty entry, "." and a relative entry all name the current directory.
    for (const char* entries :
         {"/usr/bin:/bin", "/usr/bin::/bin", ".:/usr/bin", "/usr/bin:sub/..:"}) {
        ScopedEnv path("PATH", entries);
        auto found = find_executable("keeper-only-here");
        ASSERT_FALSE(found.has_value()) << entries << " found " << *found;
        EXPECT_EQ(found.error().code, std::errc::no_such_file_or_directory);
    }
    // The same folder named absolutely on PATH is searched.
    ScopedEnv path("PATH", "/usr/bin:" + scratch.path().string());
    auto found = find_executable("keeper-only-here");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, scratch.path() / "keeper-only-here");
}

TEST(Process, FilesThatAreNotExecutableAreSkipped) {
    ScratchFolder scratch;
    fs::create_directories(scratch.path() / "a" / "keeper-dir");
    fs::create_directories(scratch.path() / "b");
    std::ofstream(scratch.path() / "a" / "keeper-tool") << "not executable";
    write_script(scratch.path() / "b" / "keeper-tool", "exit 0");
    ScopedEnv path("PATH", (scratch.path() / "a").string() + ":" + (scratch.path() / "b").string());
    auto found = find_executable("keeper-tool");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, scratch.path() / "b" / "keeper-tool");
    EXPECT_FALSE(find_executable("keeper-dir").has_value());
}

TEST(Process, SpawnOfAMissingProgramFailsWithNotFound) {
    asio::io_context io;
    auto child = ChildProcess::spawn(io.get_executor(), "keeper-no-such-program");
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code, std::errc::no_such_file_or_directory);
}

TEST(Process, StandardInputAndOutputArePipes) {
    asio::io_context io;
    auto child = ChildProcess::spawn(io.get_executor(), "cat");
    ASSERT_TRUE(child.has_value()) << child.error().display();
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    ASSERT_TRUE(in && out);
    EXPECT_FALSE(child->take_stdin().has_value());
    EXPECT_FALSE(child->take_stdout().has_value());

    keeper_common::Bytes sent(200'000);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
    // Written and read at the same time: the payload is larger than a pipe holds.
    auto writer = asio::co_spawn(io, keeper_common::write_packet(*in, sent), asio::use_future);
    auto received = run(io, keeper_common::read_packet(*out));
    ASSERT_TRUE(writer.get().has_value());
    ASSERT_TRUE(received.has_value()) << received.error().display();
    EXPECT_EQ(*received, sent);

    // Closing its standard input ends cat with code 0.
    in.reset();
    EXPECT_EQ(wait_for_exit(*child), (ExitStatus{0, std::nullopt}));
}

TEST(Process, ArgumentsAndExitCodeReachTheCaller) {
    asio::io_context io;
    auto child = ChildProcess::spawn(io.get_executor(), "sh", {"-c", "exit 3"});
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(wait_for_exit(*child), (ExitStatus{3, std::nullopt}));
    // The status stays known once reaped, and kill is then a no-op.
    auto again = child->try_wait();
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ(**again, (ExitStatus{3, std::nullopt}));
    EXPECT_TRUE(child->kill().has_value());
    EXPECT_EQ((ExitStatus{3, std::nullopt}).display(), "exit code 3");
    EXPECT_EQ((ExitStatus{std::nullopt, 9}).display(), "signal 9");
}

TEST(Process, RunningChildIsReportedRunningUntilKilled) {
    asio::io_context io;
    auto child = ChildProcess::spawn(io.get_executor(), "sleep", {"60"});
    ASSERT_TRUE(child.has_value());
    auto status = child->try_wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->has_value());
    ASSERT_TRUE(child->kill().has_value());
    EXPECT_EQ(wait_for_exit(*child), (ExitStatus{std::nullopt, SIGKILL}));
}

TEST(Process, DroppingTheHandleKillsAndReapsTheChild) {
    asio::io_context io;
    pid_t pid = -1;
    {
        auto child = ChildProcess::spawn(io.get_executor(), "sleep", {"60"});
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
        ASSERT_EQ(::kill(pid, 0), 0);
        // Moving the handle hands over the child; the moved-from handle does nothing.
        ChildProcess moved = std::move(*child);
        EXPECT_EQ(moved.pid(), pid);
    }
    // Killed and reaped: no process (not even a zombie) is left under that id.
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Process, WritingToAChildThatEndedFailsWithoutEndingTheParent) {
    asio::io_context io;
    auto child = ChildProcess::spawn(io.get_executor(), "true");
    ASSERT_TRUE(child.has_value());
    auto in = child->take_stdin();
    EXPECT_EQ(wait_for_exit(*child), (ExitStatus{0, std::nullopt}));
    auto written = run(io, keeper_common::write_packet(*in, keeper_common::Bytes(16, 1)));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code.value(), EPIPE);
}

TEST(Process, ChildStartsWithDefaultSigpipeAndInheritsStandardError) {
    ScratchFolder scratch;
    const auto captured = scratch.path() / "stderr.txt";
    asio::io_context io;
    std::optional<ChildProcess> child;
    {
        // Point our standard error at a file while the child starts.
        const int saved = ::dup(STDERR_FILENO);
        const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(file, 0);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
        auto spawned =
            ChildProcess::spawn(io.get_executor(), "sh",
                                {"-c", "echo to-stderr >&2; grep SigIgn /proc/self/status >&2"});
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ASSERT_TRUE(spawned.has_value());
        child.emplace(std::move(*spawned));
    }
    EXPECT_EQ(wait_for_exit(*child), (ExitStatus{0, std::nullopt}));
    std::ifstream in(captured);
    std::string first;
    std::string label;
    std::string sigign;
    std::getline(in, first);
    in >> label >> sigign;
    EXPECT_EQ(first, "to-stderr");
    // SIGPIPE (13) is bit 12 of the ignored-signal mask.
    ASSERT_EQ(label, "SigIgn:");
    const auto mask = std::stoull(sigign, nullptr, 16);
    EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u);
}

TEST(Process, ChildGetsNoDescriptorBeyondItsStandardStreams) {
    // A client connection of the service, opened the way the socket layer
    // opens it (inherited across exec unless the child is kept from it).
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    asio::io_context io;
    auto child = ChildProcess::spawn(io.get_executor(), "sleep", {"60"});
    ASSERT_TRUE(child.has_value()) << child.error().display();

    // The service ends the connection: its peer sees the end at once, since
    // the running child holds no copy of it.
    ::close(pair[0]);
    pollfd peer{pair[1], POLLIN, 0};
    ASSERT_EQ(::poll(&peer, 1, 5000), 1);
    char byte = 0;
    EXPECT_EQ(::read(pair[1], &byte, 1), 0);
    ::close(pair[1]);

    // Only its standard input, output and error are open in the child. The
    // program itself opens files for a moment while it starts (its locale),
    // so the list is read until it settles; an inherited descriptor never goes.
    const std::vector<std::string> standard{"0", "1", "2"};
    std::vector<std::string> open;
    const auto deadline = std::chrono::steady_clock::now() + testutil::k_event_timeout;
    do {
        std::error_code ec;
        open.clear();
        for (const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd", ec)) {
            open.push_back(entry.path().filename().string());
        }
        ASSERT_FALSE(ec) << ec.message();
        std::ranges::sort(open);
        if (open == standard) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(open, standard);
}

}  // namespace
