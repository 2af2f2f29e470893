// The generator with the real renderer, framegrabber: requests served by one
// child, the restart after the child was killed, and the renderer's own
// "Invalid File" answer. Test media are made with the ffmpeg command.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mediakeeper/generator/actor.hpp"
#include "tests/mediakeeper_generator/generator_helpers.hpp"
#include "tests/mediakeeper_generator/helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mediakeeper::generator;

// The path is joined at compile time, by adjacent string literals, to the build folder that the
// build passes in as KEEPER_BINARY_DIR.
const std::string k_framegrabber = KEEPER_BINARY_DIR "/framegrabber/framegrabber";

class WithFramegrabber : public ::testing::Test {
  protected:
    void SetUp() override {
        video_ = scratch_.path() / "clip.mp4";
        // Writes one second of a 64x48 test pattern at 25 frames per second. -nostdin keeps ffmpeg
        // off the terminal, -y overwrites any earlier clip, and the single quotes keep the path
        // one shell word.
        const std::string command =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=25 -t 1 "
            "-pix_fmt yuv420p '" +
            video_.string() + "'";
        // If ffmpeg is missing or fails, the assertion stops SetUp, and the test body does not
        // run.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // The thumbnail paths below all point into this folder, so it exists before any request is
        // sent.
        fs::create_directories(scratch_.path() / "Thumbnails");
        auto address = start_generator_actor(io_.get_executor(), k_framegrabber);
        ASSERT_TRUE(address.has_value()) << address.error().display();
        address_ = *address;
    }

    // Runs one request to completion on io_, so each call returns only after the generator has
    // answered.
    GeneratorReply ask(const fs::path& input, const std::string& thumbnail) {
        return keeper_test::run(
            io_, request_snapshot(
                     address_, GeneratorRequest{input, thumbnail_path(thumbnail), std::nullopt}));
    }
    fs::path thumbnail_path(const std::string& name) const {
        return scratch_.path() / "Thumbnails" / name;
    }

    /// The one framegrabber child of this process.
    pid_t only_child() const {
        // EXPECT rather than ASSERT keeps the helper returning a value. With no child found, -1
        // comes back and fails the caller's comparisons too.
        auto children = keeper_test::children_named("framegrabber");
        EXPECT_EQ(children.size(), 1u);
        return children.empty() ? -1 : children.front();
    }

    // ASSERT inside this helper leaves only the helper on failure, not the calling test. The sizes
    // match the 64x48 clip made in SetUp.
    static void expect_video(const GeneratorReply& reply, const fs::path& input) {
        ASSERT_TRUE(reply.has_value()) << reply.error().display();
        EXPECT_EQ(reply->url(), input.string());
        EXPECT_EQ(reply->width(), 64u);
        EXPECT_EQ(reply->height(), 48u);
        EXPECT_EQ(reply->content_type(), 3);
    }

    // Must stay declared before state_home_, whose initializer reads scratch_.path(); members are
    // built in declaration order.
    keeper_test::ScratchFolder scratch_;
    // framegrabber writes its log under the local application-data folder.
    keeper_test::ScopedEnv state_home_{"XDG_STATE_HOME", (scratch_.path() / "state").string()};
    asio::io_context io_;
    GeneratorAddress address_;
    fs::path video_;
};

TEST_F(WithFramegrabber, TwoRequestsAreServedByOneChild) {
    const pid_t child = only_child();
    expect_video(ask(video_, "first.jpg"), video_);
    expect_video(ask(video_, "second.jpg"), video_);
    EXPECT_GT(fs::file_size(thumbnail_path("first.jpg")), 0u);
    EXPECT_GT(fs::file_size(thumbnail_path("second.jpg")), 0u);
    // An unchanged process id shows that no new child was started between the two requests.
    EXPECT_EQ(only_child(), child);
}

TEST_F(WithFramegrabber, ChildKilledBetweenRequestsIsReplacedAfterTheNextRequestFails) {
    expect_video(ask(video_, "first.jpg"), video_);
    const pid_t first = only_child();
    keeper_test::kill_and_wait(first);

    // The request after the kill is not retried: it fails with an input/output error and no
    // thumbnail is made.
    auto failed = ask(video_, "second.jpg");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(
        failed.error().display().starts_with("Thumbnail generation error: Input output error "))
        << failed.error().display();

    expect_video(ask(video_, "third.jpg"), video_);
    EXPECT_TRUE(fs::exists(thumbnail_path("third.jpg")));
    // The new process id shows that a replacement child served the third request.
    EXPECT_NE(only_child(), first);
}

TEST_F(WithFramegrabber, UnreadableFileIsAnsweredInvalidFileAndTheSameChildGoesOn) {
    const pid_t child = only_child();
    const auto text = scratch_.path() / "notes.mp4";
    std::ofstream(text) << "not a media file";
    // A file that is not media and a file that does not exist both get the same answer.
    for (const auto& input : {text, scratch_.path() / "missing.mp4"}) {
        auto reply = ask(input, "none.jpg");
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().display(),
                  "Thumbnail generation error: Generator error Invalid File")
            << input;
    }
    EXPECT_FALSE(fs::exists(thumbnail_path("none.jpg")));
    expect_video(ask(video_, "after.jpg"), video_);
    EXPECT_EQ(only_child(), child);
}

}  // namespace
