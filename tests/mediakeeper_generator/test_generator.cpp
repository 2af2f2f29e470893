// The generator against a stand-in renderer (fake_framegrabber): the request
// cycle and its client errors, the alive test, the time-out, the restart after
// a child has ended and the end of the generator after a failed restart.

#include <gtest/gtest.h>
#include <signal.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/actor/actor.hpp"
#include "mediakeeper/generator/actor.hpp"
#include "mediakeeper/generator/client.hpp"
#include "support/log_capture.hpp"
#include "support/testutil.hpp"
#include "tests/mediakeeper_generator/generator_helpers.hpp"
#include "tests/mediakeeper_generator/helpers.hpp"

namespace {

namespace fs = std::filesystem;
namespace actor = keeper_common::actor;
using namespace mediakeeper::generator;
using keeper_test::run;

constexpr const char* k_fake = "fake_framegrabber";

// Registration runs during static initialisation, before any test starts; the flag itself is never
// read.
const bool g_log_file_registered = testutil::register_log_file("generator-test");

keeper::snapshot::Request request_for(const std::string& input) {
    keeper::snapshot::Request request;
    request.set_input(input);
    request.set_output("/nowhere/thumb.jpg");
    return request;
}

// The actor-level twin of request_for: the same input and output paths, with no transformation.
GeneratorRequest job(const std::string& input) {
    return GeneratorRequest{input, "/nowhere/thumb.jpg", std::nullopt};
}

/// The process id the stand-in renderer reports in `title`.
pid_t child_of(const GeneratorReply& reply) {
    EXPECT_TRUE(reply.has_value()) << reply.error().display();
    return reply ? static_cast<pid_t>(std::stol(reply->title())) : -1;
}

// Folds success and failure into one string so that table cases can compare both alike; a success
// shows only its url, e.g. "MediaInfo max".
std::string text_of(const GeneratorReply& reply) {
    return reply ? "MediaInfo " + reply->url() : reply.error().display();
}

/// The stand-in renderers of a test that have started reading their requests:
/// while this object lives, each new one makes a file named by its process id
/// in a scratch folder.
class ReadyChildren {
  public:
    // folder_ is declared before env_, so it is built first and env_ can read its path; in reverse
    // order env_ would read an unbuilt path. Destruction runs the other way, so the variable is
    // restored before the folder is removed.
    ReadyChildren() : env_("KEEPER_FAKE_READY_FOLDER", folder_.path().string()) {}

    /// Waits until a child other than `other` reads its requests; its process
    /// id, or -1 when none does.
    pid_t next(pid_t other = -1) const {
        // Each file name in the folder is a child's process id. With files 101 and 202 and other =
        // 101, the result is 202; if several ids other than `other` exist, the last one iterated
        // wins.
        pid_t found = -1;
        EXPECT_TRUE(testutil::wait_until([&] {
            std::error_code ec;
            // The error_code overload keeps a failed listing from throwing inside the wait; such a
            // pass simply finds nothing and is retried.
            for (const auto& entry : fs::directory_iterator(folder_.path(), ec)) {
                const pid_t pid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
                if (pid != other) found = pid;
            }
            return found != -1;
        })) << "no stand-in renderer started";
        return found;
    }

  private:
    keeper_test::ScratchFolder folder_;
    keeper_test::ScopedEnv env_;
};

/// An executable script that starts the stand-in renderer.
fs::path write_launcher(const fs::path& path) {
    const auto fake = fs::canonical("/proc/self/exe").parent_path() / k_fake;
    std::ofstream(path) << "#!/bin/sh\nexec '" << fake.string() << "' \"$@\"\n";
    // Replaces all permission bits with read, write and execute for the owner only, which is
    // enough for the script to be started.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The table shows that only a file name beginning with exactly "mediakeeper" selects the short
// name, whatever follows it. A different case, a shorter prefix, another name, a path ending in a
// slash, the root or an unknown path all give the long default.
TEST(GeneratorExecutableName, DerivedFromTheServiceFileName) {
    struct Case {
        std::optional<fs::path> own;
        const char* expected;
    };
    const Case cases[] = {
        {fs::path("/opt/keeper/mediakeeper"), "framegrabber"},
        {fs::path("/opt/keeper/mediakeeper.exe"), "framegrabber"},
        {fs::path("/opt/keeper/mediakeeper-old"), "framegrabber"},
        {fs::path("mediakeeper\xff"), "framegrabber"},
        {fs::path("/opt/keeper/Mediakeeper"), "Orvalis Framegrabber"},
        {fs::path("/opt/keeper/mediakeepe"), "Orvalis Framegrabber"},
        {fs::path("/opt/keeper/service"), "Orvalis Framegrabber"},
        {fs::path("/opt/mediakeeper/"), "Orvalis Framegrabber"},
        {fs::path("/"), "Orvalis Framegrabber"},
        {std::nullopt, "Orvalis Framegrabber"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(generator_executable_name(c.own), c.expected)
            << (c.own ? c.own->string() : "<unknown>");
    }
}

TEST(GeneratorRequestToSnapshotRequest, PathsAsUtf8TextAndTransformationCopied) {
    qm::data::Transformation transformation;
    transformation.set_width(320);
    transformation.set_position(1.5f);
    // The input path is valid UTF-8 and passes unchanged; each of the two invalid bytes in the
    // output path is replaced, so the text stays valid UTF-8.
    auto with = to_snapshot_request(
        GeneratorRequest{"/media/caf\xc3\xa9.mp4", "/thumbs/a\xff\xfe.jpg", transformation});
    EXPECT_EQ(with.input(), "/media/caf\xc3\xa9.mp4");
    EXPECT_EQ(with.output(), "/thumbs/a\xEF\xBF\xBD\xEF\xBF\xBD.jpg");
    ASSERT_TRUE(with.has_transformation());
    EXPECT_EQ(with.transformation().width(), 320u);
    EXPECT_EQ(with.transformation().position(), 1.5f);

    // An absent optional gives no transformation field, unlike the empty-but-present case below.
    auto without = to_snapshot_request(GeneratorRequest{"in", "out", std::nullopt});
    EXPECT_FALSE(without.has_transformation());
    // A present but empty transformation stays present.
    auto empty = to_snapshot_request(GeneratorRequest{"in", "out", qm::data::Transformation{}});
    EXPECT_TRUE(empty.has_transformation());
}

TEST(GeneratorErrors, DisplayAndDebugTexts) {
    // display() gives the text for people; debug() names the variant and nests the inner error.
    // Client errors reach callers wrapped in the "Thumbnail generation error: " prefix, as the
    // later tests show.
    EXPECT_EQ((GeneratorError{GeneratorError::Mailbox{actor::MailboxError::Closed}}).display(),
              "Actor mailbox error: Mailbox has closed");
    EXPECT_EQ((GeneratorError{GeneratorError::Mailbox{actor::MailboxError::Closed}}).debug(),
              "Mailbox(MailboxError(Mailbox has closed))");
    EXPECT_EQ((GeneratorError{GeneratorError::Generator{"No result"}}).display(),
              "Thumbnail generation error: No result");
    EXPECT_EQ((GeneratorError{GeneratorError::Generator{"No result"}}).debug(),
              "Generator(\"No result\")");
    EXPECT_EQ((GeneratorClientError{GeneratorClientError::NoMetadata{}}).display(), "No metadata");
    EXPECT_EQ((GeneratorClientError{GeneratorClientError::Generator{"Invalid File"}}).display(),
              "Generator error Invalid File");
    EXPECT_EQ((GeneratorStartError{"framegrabber"}).display(),
              "Can't start generator named: framegrabber");
}

TEST(GeneratorClient, AnswersMapToResultsAndTheSameChildGoesOn) {
    asio::io_context io;
    auto client = GeneratorClient::start(io.get_executor(), k_fake);
    ASSERT_TRUE(client.has_value()) << client.error().display();

    auto first = run(io, client->execute(request_for("first.mp4")));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->url(), "first.mp4");
    EXPECT_EQ(first->width(), 64u);
    EXPECT_EQ(first->height(), 48u);
    // Recorded so the last request can prove that no restart happened in between.
    const pid_t pid = child_of(first);

    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"fail", "Thumbnail generation error: Generator error Invalid File"},
        {"empty", "Thumbnail generation error: No result"},
        {"nometa", "Thumbnail generation error: No metadata"},
        {"garbage",
         "Thumbnail generation error: Protobuf error failed to decode Protobuf message: invalid "
         "wire type value: 7"},
        {"max", "MediaInfo max"},
    };
    for (const auto& c : cases) {
        auto reply = run(io, client->execute(request_for(c.input)));
        EXPECT_EQ(text_of(reply), c.expected) << c.input;
        // None of these answers may end the child: error answers, empty answers and undecodable
        // answers are all complete packets.
        EXPECT_TRUE(client->is_alive()) << c.input;
    }
    // Every answer was read whole: the next request gets its own answer from the same child.
    auto last = run(io, client->execute(request_for("last.mp4")));
    EXPECT_EQ(text_of(last), "MediaInfo last.mp4");
    EXPECT_EQ(child_of(last), pid);
}

TEST(GeneratorClient, AnswerOfExactlyTheLimitIsRead) {
    asio::io_context io;
    auto client = GeneratorClient::start(io.get_executor(), k_fake);
    ASSERT_TRUE(client.has_value());
    auto reply = run(io, client->execute(request_for("max")));
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    // 1,048,576 lies between 16,384 and 2,097,151, so each varint length takes three bytes. Add
    // one tag byte per nesting level to get the four counted for each.
    EXPECT_EQ(reply->ByteSizeLong() + 4 + 4, 1'048'576u);  // two nested headers of 1 + 3 bytes
}

TEST(GeneratorClient, OversizeAnswerFailsUnreadAndGivesTheChildUp) {
    asio::io_context io;
    auto client = GeneratorClient::start(io.get_executor(), k_fake);
    ASSERT_TRUE(client.has_value());
    // The header announces 1,048,577 bytes, one over the limit, so the client refuses before
    // reading the body. The stale packet that follows still sits in the pipe, which is why the
    // child is given up.
    auto reply = run(io, client->execute(request_for("oversize")));
    EXPECT_EQ(text_of(reply),
              "Thumbnail generation error: Input output error Size is suspiciously big: 1048577. "
              "Limit is 1048576 "
              "bytes");
    EXPECT_FALSE(client->is_alive());
}

TEST(GeneratorClient, ChildEndingWithoutAWholeAnswerIsAnEarlyEof) {
    // "half" sends 3 of 10 announced bytes and then exits; "exit:1" sends nothing. Each case gets
    // a fresh io_context and client, because both inputs end their child.
    for (const char* input : {"half", "exit:1"}) {
        asio::io_context io;
        auto client = GeneratorClient::start(io.get_executor(), k_fake);
        ASSERT_TRUE(client.has_value());
        auto reply = run(io, client->execute(request_for(input)));
        EXPECT_EQ(text_of(reply), "Thumbnail generation error: Input output error early eof")
            << input;
    }
}

TEST(GeneratorClient, ChildWhosePipeFailedAsItEndedIsLoggedWithItsExitCode) {
    struct Case {
        const char* input;
        // The kill lands after a successful first request, so this request is written to a dead
        // child and the exit shows as "signal 9" for SIGKILL.
        bool killed_before;  // killed between a first request and this one
        const char* code;
    };
    const Case cases[] = {
        {"exit:3", false, "3"},
        {"half", false, "0"},
        // The exit comes well after the answer stream has ended.
        {"late-exit:4", false, "4"},
        // The request is written to a child that is already gone.
        {"two.mp4", true, "signal 9"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        // A grace far beyond the stand-in's 100 ms, for a loaded machine.
        auto client = GeneratorClient::start(
            io.get_executor(), k_fake,
            GeneratorClientOptions{k_answer_timeout, std::chrono::seconds(20)});
        ASSERT_TRUE(client.has_value());
        if (c.killed_before)
            keeper_test::kill_and_wait(child_of(run(io, client->execute(request_for("one.mp4")))));
        // Built after any first request, so only lines logged while this request runs are
        // searched.
        const testutil::LogSince log;
        auto reply = run(io, client->execute(request_for(c.input)));
        ASSERT_FALSE(reply.has_value()) << c.input;
        EXPECT_TRUE(
            reply.error().display().starts_with("Thumbnail generation error: Input output error "))
            << c.input << ": " << reply.error().display();
        EXPECT_FALSE(client->is_alive()) << c.input;
        const auto lines = log.lines();
        EXPECT_NE(
            lines.find(std::string("Media generator exited with code. code=") + c.code + "\n"),
            std::string::npos)
            << c.input << "\n"
            << lines;
        // The client must not report killing any of these children itself; each ended on its own
        // or was killed by the test.
        EXPECT_EQ(lines.find("Media generator was killed"), std::string::npos) << c.input;
    }
}

TEST(GeneratorClient, RendererThatNeverAnswersIsKilledAfterTheTimeout) {
    asio::io_context io;
    // Only the answer time-out is given here; the rendered text below shows how 200 ms is
    // formatted.
    auto client = GeneratorClient::start(io.get_executor(), k_fake,
                                         GeneratorClientOptions{std::chrono::milliseconds(200)});
    ASSERT_TRUE(client.has_value());
    auto reply = run(io, client->execute(request_for("hang")));
    EXPECT_EQ(text_of(reply),
              "Thumbnail generation error: Input output error media-generator gave no answer "
              "within 200 ms");
    EXPECT_FALSE(client->is_alive());
    // The killed child leaves the process table (as a zombie) a moment later.
    EXPECT_TRUE(testutil::wait_until([] { return keeper_test::children_named(k_fake).empty(); }));
}

TEST(GeneratorClient, MissingExecutableFailsToStart) {
    asio::io_context io;
    auto client = GeneratorClient::start(io.get_executor(), "keeper-no-such-generator");
    // Unlike start_generator_actor, whose error names the missing binary, the client reports a
    // missing executable as an Io error.
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(std::holds_alternative<GeneratorClientError::Io>(client.error().kind));
    EXPECT_TRUE(client.error().display().starts_with("Input output error "))
        << client.error().display();
}

TEST(GeneratorClient, DroppingTheClientKillsTheChild) {
    asio::io_context io;
    {
        auto client = GeneratorClient::start(io.get_executor(), k_fake);
        ASSERT_TRUE(client.has_value());
        EXPECT_EQ(keeper_test::children_named(k_fake).size(), 1u);
    }
    // Checked at once, with no wait_until, so destroying the client must already have ended the
    // child (a zombie counts as gone).
    EXPECT_TRUE(keeper_test::children_named(k_fake).empty());
}

class GeneratorActorTest : public ::testing::Test {
  protected:
    // On a failed start it returns a default address, so the EXPECT records the failure and the
    // test can still go on.
    GeneratorAddress start(const std::string& bin = k_fake, GeneratorClientOptions options = {}) {
        auto address = start_generator_actor(io_.get_executor(), bin, options);
        EXPECT_TRUE(address.has_value());
        return address ? *address : GeneratorAddress{};
    }
    GeneratorReply ask(const GeneratorAddress& address, const std::string& input) {
        return run(io_, request_snapshot(address, job(input)));
    }

    asio::io_context io_;
};

// Both requests are spawned before either is awaited, so both sit in the actor's mailbox together;
// they are then awaited in order, a first.
asio::awaitable<std::vector<GeneratorReply>> two_at_once(GeneratorAddress address) {
    auto executor = co_await asio::this_coro::executor;
    auto a = asio::co_spawn(executor, request_snapshot(address, job("a.mp4")), asio::use_awaitable);
    auto b = asio::co_spawn(executor, request_snapshot(address, job("b.mp4")), asio::use_awaitable);
    std::vector<GeneratorReply> replies;
    replies.push_back(co_await std::move(a));
    replies.push_back(co_await std::move(b));
    co_return replies;
}

TEST_F(GeneratorActorTest, RequestsFromTwoSendersAreServedByOneChild) {
    auto address = start();
    auto replies = run(io_, two_at_once(address));
    EXPECT_EQ(text_of(replies[0]), "MediaInfo a.mp4");
    EXPECT_EQ(text_of(replies[1]), "MediaInfo b.mp4");
    EXPECT_EQ(child_of(replies[0]), child_of(replies[1]));
    EXPECT_EQ(keeper_test::children_named(k_fake).size(), 1u);
}

TEST_F(GeneratorActorTest, ChildKilledBetweenRequestsIsRestartedAfterTheNextRequestFails) {
    auto address = start();
    // kill_and_wait leaves the old child as an unreaped zombie, so the actor's next write or read
    // fails.
    const pid_t first = child_of(ask(address, "one.mp4"));
    keeper_test::kill_and_wait(first);

    // The failing request is reported to its sender, not retried on a new child; the restart only
    // serves the requests that come after it.
    auto failed = ask(address, "two.mp4");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(
        failed.error().display().starts_with("Thumbnail generation error: Input output error "))
        << failed.error().display();

    auto third = ask(address, "three.mp4");
    EXPECT_EQ(text_of(third), "MediaInfo three.mp4");
    EXPECT_NE(child_of(third), first);
    // An exact one-element list shows that the killed child is no longer counted and that only one
    // replacement runs.
    EXPECT_EQ(keeper_test::children_named(k_fake), std::vector<pid_t>{child_of(third)});
}

TEST_F(GeneratorActorTest, ErrorAnswerKeepsTheSameChild) {
    auto address = start();
    const pid_t first = child_of(ask(address, "one.mp4"));
    // An error answer is a whole packet, so the stream stays in step and the child is kept.
    EXPECT_EQ(text_of(ask(address, "fail")),
              "Thumbnail generation error: Generator error Invalid File");
    EXPECT_EQ(child_of(ask(address, "two.mp4")), first);
}

TEST_F(GeneratorActorTest, OversizeAnswerRestartsTheChildSoTheStaleRestIsNeverRead) {
    auto address = start();
    const pid_t first = child_of(ask(address, "one.mp4"));
    // Had the old child been kept, two.mp4 would read the stale packet still in the pipe and show
    // "MediaInfo stale".
    EXPECT_FALSE(ask(address, "oversize").has_value());
    auto next = ask(address, "two.mp4");
    EXPECT_EQ(text_of(next), "MediaInfo two.mp4");
    EXPECT_NE(child_of(next), first);
}

TEST_F(GeneratorActorTest, RendererThatNeverAnswersIsReplaced) {
    // The time-out bounds each request from the moment it is sent. Every child
    // is waited for until it reads its requests, so that the bound never covers
    // a child's start, however long that takes on a busy machine.
    const ReadyChildren ready;
    auto address = start(k_fake, GeneratorClientOptions{std::chrono::seconds(2)});
    const pid_t first = ready.next();
    EXPECT_EQ(child_of(ask(address, "one.mp4")), first);
    EXPECT_EQ(text_of(ask(address, "hang")),
              "Thumbnail generation error: Input output error media-generator gave no answer "
              "within 2 s");
    // Waits until the replacement reads its requests before two.mp4 is sent, so that request's
    // two-second bound starts with a ready child.
    const pid_t second = ready.next(first);
    auto next = ask(address, "two.mp4");
    EXPECT_EQ(text_of(next), "MediaInfo two.mp4");
    EXPECT_EQ(child_of(next), second);
    EXPECT_NE(second, first);
}

TEST_F(GeneratorActorTest, RequestWhoseSenderStoppedWaitingIsNotRun) {
    auto address = start();
    const pid_t first = child_of(ask(address, "one.mp4"));
    {
        // Ending the child would show if this request were run.
        auto [reply, answer] = actor::oneshot<GeneratorReply>(io_.get_executor());
        // io_ is not run between tell and the end of this scope, so the answer side is dropped
        // before the actor takes the message. If the job ran anyway, exit:0 would end the child
        // and two.mp4 would report a different id.
        ASSERT_TRUE(address.tell(GeneratorMessage{job("exit:0"), std::move(reply)}));
    }
    EXPECT_EQ(child_of(ask(address, "two.mp4")), first);
}

TEST_F(GeneratorActorTest, FailedRestartEndsTheGeneratorAndClosesItsMailbox) {
    keeper_test::ScratchFolder scratch;
    const auto launcher = write_launcher(scratch.path() / "renderer");
    auto address = start(launcher.string());
    const pid_t first = child_of(ask(address, "one.mp4"));
    // With the launcher removed and the child killed, the actor's restart cannot start a new
    // child.
    fs::remove(launcher);
    keeper_test::kill_and_wait(first);

    ::testing::internal::CaptureStderr();
    // Two requests queued at once: the first fails on the dead child, the
    // second waits behind it for the restart.
    auto [first_reply, first_answer] = actor::oneshot<GeneratorReply>(io_.get_executor());
    auto [second_reply, second_answer] = actor::oneshot<GeneratorReply>(io_.get_executor());
    ASSERT_TRUE(address.tell(GeneratorMessage{job("two.mp4"), std::move(first_reply)}));
    ASSERT_TRUE(address.tell(GeneratorMessage{job("three.mp4"), std::move(second_reply)}));
    // receive() returns the mailbox outcome wrapping the reply. `failed` holds a delivered error
    // reply, while `behind` never gets a reply because the actor ended.
    auto failed = run(io_, first_answer.receive());
    auto behind = run(io_, second_answer.receive());
    const auto err = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->has_value());
    EXPECT_TRUE(
        failed->error().display().starts_with("Thumbnail generation error: Input output error "));
    EXPECT_NE(err.find("Can't restart media-generator with bin: " + launcher.string()),
              std::string::npos)
        << err;
    EXPECT_EQ(behind, std::unexpected(actor::MailboxError::Closed));
    EXPECT_TRUE(address.is_closed());
    // Once the actor has ended, any later request fails at the mailbox, before any renderer is
    // involved.
    EXPECT_EQ(text_of(ask(address, "four.mp4")), "Actor mailbox error: Mailbox has closed");
}

TEST_F(GeneratorActorTest, StartFailsWithTheNameOfTheMissingRenderer) {
    // Unlike the client's Io error, the actor reports which renderer name could not be started.
    auto address = start_generator_actor(io_.get_executor(), "keeper-no-such-generator");
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error().display(), "Can't start generator named: keeper-no-such-generator");
}

TEST_F(GeneratorActorTest, ServiceStartRegistersTheGeneratorFoundOnPath) {
    actor::System system(io_);
    {
        // This test program's name does not start with "mediakeeper".
        keeper_test::ScopedEnv path("PATH", "/nowhere");
        // With PATH pointing nowhere the default name cannot be found, and nothing is registered
        // in the system.
        auto missing = start_generator_service();
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error().display(), "Can't start generator named: Orvalis Framegrabber");
        EXPECT_FALSE(system.service<GeneratorAddress>().has_value());
    }
    keeper_test::ScratchFolder scratch;
    write_launcher(scratch.path() / "Orvalis Framegrabber");
    keeper_test::ScopedEnv path("PATH", scratch.path().string());
    auto started = start_generator_service();
    ASSERT_TRUE(started.has_value()) << started.error().display();
    auto registered = system.service<GeneratorAddress>();
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(*registered, *started);
    // generator_service returns the registered address rather than starting a second actor.
    EXPECT_EQ(generator_service(), *started);
    EXPECT_EQ(text_of(ask(generator_service(), "one.mp4")), "MediaInfo one.mp4");
}

TEST(GeneratorServiceDefault, UnstartableDefaultRendererEndsTheProcessWith101) {
    // EXPECT_EXIT runs the block in a child process. With no service registered, generator_service
    // tries the default renderer, and when that start fails the process ends with 101 and the
    // message shown.
    EXPECT_EXIT(
        {
            asio::io_context io;
            actor::System system(io);
            keeper_test::ScopedEnv path("PATH", "/nowhere");
            (void)generator_service();
        },
        ::testing::ExitedWithCode(101),
        "Can't start framegrabber with default bin: Orvalis Framegrabber");
}

TEST_F(GeneratorActorTest, ChildWhoseAnswerStreamEndedIsReplacedEvenIfStillRunning) {
    auto address = start();
    const pid_t first = child_of(ask(address, "one.mp4"));
    // The child closes its standard output but does not exit.
    auto failed = ask(address, "closeout");
    EXPECT_EQ(text_of(failed), "Thumbnail generation error: Input output error early eof");
    auto next = ask(address, "two.mp4");
    EXPECT_EQ(text_of(next), "MediaInfo two.mp4");
    EXPECT_NE(child_of(next), first);
}

}  // namespace
