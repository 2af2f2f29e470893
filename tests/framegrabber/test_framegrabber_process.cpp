// The built framegrabber driven over its standard input and output, with media
// made by the ffmpeg command in a scratch folder per test.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/framegrabber/process.hpp"
#include "tests/framegrabber/test_support.hpp"

namespace {

using test_support::FramegrabberProcess;
using test_support::JpegInfo;
using test_support::probe_jpeg;
using test_support::ScratchDir;
using ::testing::HasSubstr;
using ::testing::Not;

class FramegrabberProcessTest : public ::testing::Test {
protected:
    // Each test's state folder sits inside its own scratch folder. The process is started with it,
    // and log() and has_log_file() read the program's log from under it.
    std::filesystem::path state_home() const { return dir_ / "state"; }
    std::string log() const { return test_support::framegrabber_log(state_home()); }
    /// Whether the program has created its log file.
    bool has_log_file() const {
        // If the log folder does not exist yet, is_empty fails and sets ec instead of throwing. ec
        // is then set, so the result is false until the program has made the folder and a file in
        // it.
        std::error_code ec;
        const auto logs = state_home() / "Quillmarsh" / "Orvalis" / "Logs";
        return !std::filesystem::is_empty(logs, ec) && !ec;
    }

    // A fresh scratch folder for each test. It holds the media, the thumbnails and the state
    // folder.
    ScratchDir dir_;
};

/// The pause between two looks at the log where a moment is to be caught.
void short_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Reads the whole file as bytes. If the file cannot be opened, the stream yields nothing and the
// vector is empty.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Only input and output are set. The request has no transformation, so the tests that use it as it
// is get the program's default box, which the expectations show to be 1920 x 1080.
keeper::snapshot::Request request(const std::filesystem::path& input, const std::filesystem::path& output) {
    keeper::snapshot::Request r;
    r.set_input(input.string());
    r.set_output(output.string());
    return r;
}

// With a transformation, the frame is fitted into the requested box. The JPEG is checked both
// through ffmpeg's probe and through its raw markers.
TEST_F(FramegrabberProcessTest, VideoGivesAFittedBaselineJpeg) {
    const auto clip = test_support::make_video(dir_);
    const auto jpeg = dir_ / "thumb.jpg";
    auto r = request(clip, jpeg);
    auto* t = r.mutable_transformation();
    t->set_width(320);
    t->set_height(320);
    t->set_position(0.5f);
    t->set_alpha_type(qm::data::Straight);
    t->set_use_default_native_rotation(true);

    // A new program is started for each test, so no state carries over from another test.
    FramegrabberProcess fg(state_home());
    fg.send(r);
    const auto response = fg.read_response();
    ASSERT_TRUE(response.has_value());
    ASSERT_TRUE(response->has_success());
    const auto& info = response->success().metadata();
    // The reported url echoes the input path exactly as it was sent.
    EXPECT_EQ(info.url(), clip.string());
    // make_video's clip is stored at 64 x 48. These expectations, together with 25 fps and about
    // one second, tie the answer to that clip.
    EXPECT_EQ(info.width(), 64u);
    EXPECT_EQ(info.height(), 48u);
    EXPECT_FLOAT_EQ(info.fps(), 25.0f);
    EXPECT_NEAR(info.duration(), 1.0f, 0.1f);
    EXPECT_EQ(info.codec(), "h264");
    EXPECT_EQ(info.content_type(), 3);
    EXPECT_EQ(info.rotation(), 0);
    EXPECT_FALSE(info.has_alpha_channel());

    // The answer comes after the file is complete: 64 x 48 fitted into
    // 320 x 320 is 320 x 240.
    const JpegInfo probed = probe_jpeg(dir_, jpeg);
    EXPECT_EQ(probed.width, 320);
    EXPECT_EQ(probed.height, 240);
    EXPECT_EQ(probed.pixel_format, "yuvj420p");
    const auto bytes = file_bytes(jpeg);
    ASSERT_GT(bytes.size(), 20u);
    // Every JPEG begins with the start-of-image marker. The next four checks show that the file is
    // a JFIF baseline image.
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    // Bytes 6 to 9 are where the JFIF identifier sits inside the first APP0 segment.
    EXPECT_EQ(std::string(bytes.begin() + 6, bytes.begin() + 10), "JFIF");
    const std::string all(bytes.begin(), bytes.end());
    EXPECT_NE(all.find("\xFF\xC0"), std::string::npos);  // baseline frame
    EXPECT_EQ(all.find("\xFF\xC2"), std::string::npos);  // not progressive

    fg.close_stdin();
    // Closing stdin makes the program end. Even after a run that succeeded, the exit code is 1,
    // the same as for empty input.
    EXPECT_EQ(fg.wait(), 1);
    // The size on stderr is a byte count: 320 × 240 × 4 = 307200.
    EXPECT_THAT(fg.stderr_text(), HasSubstr("snapshot is width=320, height=240, size=307200\n"));
    EXPECT_THAT(log(), HasSubstr("Handling request: Request { input: \"" + clip.string() + "\""));
}

TEST_F(FramegrabberProcessTest, WithoutTransformationTheFrameFitsInto1920x1080) {
    const auto clip = test_support::make_video(dir_);
    // Shown turned a quarter, the stored 64 x 48 stands 48 x 64.
    const auto turned = dir_ / "turned.mp4";
    // Copying the streams and adding rotate=90 changes only the stated rotation, not the stored
    // pixels.
    test_support::ffmpeg({"-i", clip.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", turned.string()});
    FramegrabberProcess fg(state_home());
    // Both requests are sent before either answer is read, so the answers must come back in the
    // order the requests were sent.
    fg.send(request(clip, dir_ / "a.jpg"));
    fg.send(request(turned, dir_ / "b.jpg"));
    const auto first = fg.read_response();
    const auto second = fg.read_response();
    ASSERT_TRUE(first && first->has_success());
    ASSERT_TRUE(second && second->has_success());
    // A rotate=90 tag is reported as a rotation of 270.
    EXPECT_EQ(second->success().metadata().rotation(), 270);

    const JpegInfo a = probe_jpeg(dir_, dir_ / "a.jpg");
    // 64 x 48 is limited by height in the 1920 x 1080 box: 1080 × 64 / 48 = 1440.
    EXPECT_EQ(a.width, 1440);
    EXPECT_EQ(a.height, 1080);
    const JpegInfo b = probe_jpeg(dir_, dir_ / "b.jpg");
    // Turned, the clip stands 48 x 64, so 1080 × 48 / 64 = 810.
    EXPECT_EQ(b.width, 810);
    EXPECT_EQ(b.height, 1080);
}

TEST_F(FramegrabberProcessTest, AudioFileGivesItsChannelsAndNoFile) {
    const auto sound = test_support::make_audio(dir_, "tone.wav", 2);
    const auto out = dir_ / "tone.jpg";
    FramegrabberProcess fg(state_home());
    fg.send(request(sound, out));
    const auto response = fg.read_response();
    ASSERT_TRUE(response && response->has_success());
    EXPECT_EQ(response->success().metadata().num_audio_channels(), 2u);
    EXPECT_EQ(response->success().metadata().content_type(), 1);
    EXPECT_EQ(response->success().metadata().url(), sound.string());
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(FramegrabberProcessTest, MissingFileGivesTheInvalidFilePayload) {
    const auto missing = dir_ / "gone.mp4";
    FramegrabberProcess fg(state_home());
    fg.send(request(missing, dir_ / "gone.jpg"));
    // read_packet gives the raw payload of one framed message rather than a parsed response. That
    // way the exact bytes of this answer can be compared.
    const auto payload = fg.read_packet();
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(*payload, std::string("\x12\x0E\x0A\x0C" "Invalid File"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "gone.jpg"));
    // The loop goes on after a file that does not open.
    const auto sound = test_support::make_audio(dir_, "tone.wav", 1);
    fg.send(request(sound, dir_ / "x.jpg"));
    const auto next = fg.read_response();
    ASSERT_TRUE(next && next->has_success());
    fg.close_stdin();
    EXPECT_EQ(fg.wait(), 1);
    // This line reaches stderr only when the program ends. That is why stdin is closed and the
    // program waited for before stderr is read.
    EXPECT_THAT(fg.stderr_text(), HasSubstr("error opening media file: Exception { what: \"Failed to open media file: " +
                                            missing.string() + ", Error: -1\" }\n"));
}

TEST_F(FramegrabberProcessTest, FilesThatNameOtherFilesAreInvalid) {
    // A media file is the one file named: playlists, concat scripts and
    // manifests are not opened, whatever they name (themselves, a pipe that
    // never delivers, or a real video), and a zero byte does not cut the name
    // short to name another file.
    const auto clip = test_support::make_video(dir_);
    // The transport-stream copy of the clip is a real segment that the playlist can name.
    test_support::ffmpeg({"-i", clip.string(), "-c", "copy", (dir_ / "clip.ts").string()});
    // Opening a FIFO for reading blocks until a writer appears. A program that followed a name to
    // this pipe would hang rather than answer.
    ASSERT_EQ(mkfifo((dir_ / "pipe.ts").c_str(), 0600), 0);
    auto playlist = [](const std::string& segment) {
        return "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + segment + "\n#EXT-X-ENDLIST\n";
    };
    auto manifest = [](const std::string& media) {
        return "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
               "type=\"static\" mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\" "
               "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\"><Period><AdaptationSet "
               "mimeType=\"video/mp4\"><Representation id=\"1\" bandwidth=\"1000\" width=\"64\" "
               "height=\"48\"><BaseURL>" +
               media + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n";
    };
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases{
        {"video.m3u8", playlist("clip.ts")},
        {"video.ffconcat", "ffconcat version 1.0\nfile clip.mp4\n"},
        {"video.mpd", manifest("clip.mp4")},
        {"pipe.m3u8", playlist("pipe.ts")},
        {"pipe.ffconcat", "ffconcat version 1.0\nfile pipe.ts\n"},
        {"pipe.mpd", manifest("pipe.ts")},
        {"loop.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nloop.m3u8\n"},
    };
    std::vector<std::string> inputs;
    for (const Case& c : cases) {
        inputs.push_back(test_support::write_file(dir_, c.name, c.text).string());
    }
    // The length 5 keeps the zero byte in the string. The input is the clip's path, a NUL, then
    // ".txt", so reading it up to the zero would name the real clip.
    inputs.push_back(clip.string() + std::string("\0.txt", 5));

    FramegrabberProcess fg(state_home());
    // Every case goes through the same program, and each one gets its own thumbnail path. The
    // check that no file exists therefore belongs to that input alone.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i]);
        keeper::snapshot::Request r;
        r.set_input(inputs[i]);
        const auto output = dir_ / ("thumb" + std::to_string(i) + ".jpg");
        r.set_output(output.string());
        fg.send(r);
        const auto payload = fg.read_packet();
        ASSERT_TRUE(payload.has_value());
        // Every input here must get the same answer bytes as a missing file.
        EXPECT_EQ(*payload, std::string("\x12\x0E\x0A\x0CInvalid File"));
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

TEST_F(FramegrabberProcessTest, TwoRequestsInOneWriteAreAnsweredInOrder) {
    const auto clip = test_support::make_video(dir_);
    auto first = request(clip, dir_ / "one.jpg");
    // No file by this name is created, so the second answer is a failure.
    auto second = request(dir_ / "nothing.mov", dir_ / "two.jpg");
    // Both requests are framed by the test's packet helper and joined into one buffer. The program
    // receives them in a single write and must split them itself.
    auto bytes = test_support::packet(first.SerializeAsString());
    const auto more = test_support::packet(second.SerializeAsString());
    bytes.insert(bytes.end(), more.begin(), more.end());
    FramegrabberProcess fg(state_home());
    fg.write_bytes(bytes);
    const auto a = fg.read_response();
    ASSERT_TRUE(a && a->has_success());
    // The first request has no transformation, so 64 x 48 fills the default box as 1440 x 1080.
    EXPECT_EQ(probe_jpeg(dir_, dir_ / "one.jpg").width, 1440);
    const auto b = fg.read_response();
    // The second request fails on its own, and its failure still arrives in order behind the first
    // answer.
    ASSERT_TRUE(b && b->has_failure());
}

TEST_F(FramegrabberProcessTest, SquareAndPortraitMediaAtTheirOwnSizeAreAnswered) {
    // Media whose snapshot keeps the decoded size: square and portrait phone
    // video in the built-in box, and a photo asked at its own size, plain,
    // mirrored and turned. One program answers them all, and again after.
    auto video = [&](const std::string& name, const std::string& size) {
        return test_support::ffmpeg_output(
            dir_, name,
            {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-frames:v", "3", "-c:v",
             "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    };
    // 1080 x 1080 and 810 x 1080 already fit the 1920 x 1080 box by height. So the fitted size
    // equals the decoded size, and no scaling takes place.
    const auto square = video("square.mp4", "1080x1080");
    const auto portrait = video("portrait.mp4", "810x1080");
    const auto photo = test_support::ffmpeg_output(
        dir_, "small.jpg",
        {"-f", "lavfi", "-i", "testsrc2=size=104x240", "-frames:v", "1", "-pix_fmt", "yuvj420p"});
    struct Case {
        std::filesystem::path input;
        bool transformed;
        std::int32_t rotation;
        bool mirrored;
        int width, height;  // of the thumbnail
    };
    const std::vector<Case> cases{
        {square, false, 0, false, 1080, 1080}, {portrait, false, 0, false, 810, 1080},
        {photo, true, 0, false, 104, 240},     {photo, true, 0, true, 104, 240},
        {photo, true, 90, false, 240, 104},    {square, false, 0, false, 1080, 1080},
    };
    FramegrabberProcess fg(state_home());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.input.filename().string() + " " + std::to_string(i));
        const auto output = dir_ / ("own" + std::to_string(i) + ".jpg");
        auto r = request(c.input, output);
        // Video cases send no transformation and so use the default box. Only photo cases carry
        // the explicit size, rotation and mirroring.
        if (c.transformed) {
            auto* t = r.mutable_transformation();
            t->set_width(static_cast<std::uint32_t>(c.width));
            t->set_height(static_cast<std::uint32_t>(c.height));
            t->set_rotation(c.rotation);
            t->set_flip_horizontally(c.mirrored);
        }
        fg.send(r);
        const auto response = fg.read_response();
        ASSERT_TRUE(response && response->has_success());
        const JpegInfo probed = probe_jpeg(dir_, output);
        EXPECT_EQ(probed.width, c.width);
        EXPECT_EQ(probed.height, c.height);
    }
    fg.close_stdin();
    EXPECT_EQ(fg.wait(), 1);
}

TEST_F(FramegrabberProcessTest, PicturesAreDrawnAsViewersAndPlayersShowThem) {
    // Without a transformation, the thumbnail is the picture as viewers and
    // players show it, fitted into 1920 x 1080, beside ffmpeg's picture of
    // the same file turned as it is shown and scaled to the thumbnail's size:
    // a 1024 x 768 TIFF picture whose orientation tag turns it a quarter
    // clockwise stands 768 x 1024; a 720 x 576 video of 64:45 pixels is shown
    // 1024 x 576 (16:9), one of 16:15 pixels 768 x 576 (4:3), and turned a
    // quarter, the first stands 576 x 1024.
    const auto scan = dir_ / "scan.tif";
    // The TIFF is written stored at 1024 x 768 with an orientation value in its last argument. Per
    // the test's comment, that value makes viewers show the picture turned a quarter clockwise.
    test_support::write_tiff(scan, test_support::quadrant_pixels(1024, 768), 1024, 768, 6);
    // setsar sets the pixel shape without changing the stored 720 x 576. Players then show the
    // picture at the display width the sample aspect gives.
    auto video = [&](const std::string& name, const std::string& shape) {
        return test_support::ffmpeg_output(
            dir_, name,
            {"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25", "-frames:v", "3", "-vf",
             "setsar=" + shape, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    };
    const auto wide = video("wide.mp4", "64/45");
    const auto narrow = video("narrow.mp4", "16/15");
    const auto turned = dir_ / "turned.mp4";
    test_support::ffmpeg(
        {"-i", wide.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", turned.string()});
    struct Case {
        std::filesystem::path input;
        std::uint32_t width, height;  // reported
        std::int32_t rotation;
        int thumbnail_width, thumbnail_height;
        std::string shown;  // ffmpeg's filter that shows the stored picture so
    };
    const std::vector<Case> cases{
        {scan, 1024, 768, 90, 810, 1080, "transpose=clock"},
        {wide, 1024, 576, 0, 1920, 1080, "null"},
        {narrow, 768, 576, 0, 1440, 1080, "null"},
        {turned, 1024, 576, 270, 608, 1080, "null"},  // ffmpeg turns it by itself
    };
    FramegrabberProcess fg(state_home());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.input.filename().string());
        const auto output = dir_ / ("shown" + std::to_string(i) + ".jpg");
        fg.send(request(c.input, output));
        const auto response = fg.read_response();
        ASSERT_TRUE(response && response->has_success());
        const auto& info = response->success().metadata();
        EXPECT_EQ(info.width(), c.width);
        EXPECT_EQ(info.height(), c.height);
        EXPECT_EQ(info.rotation(), c.rotation);
        const JpegInfo probed = probe_jpeg(dir_, output);
        EXPECT_EQ(probed.width, c.thumbnail_width);
        EXPECT_EQ(probed.height, c.thumbnail_height);
        const auto reference = dir_ / ("reference" + std::to_string(i) + ".rgb");
        const std::string size =
            std::to_string(c.thumbnail_width) + ":" + std::to_string(c.thumbnail_height);
        // ffmpeg draws the same file turned as listed and scaled to the thumbnail's exact size as
        // raw RGB. Its bytes then line up one for one with the decoded thumbnail.
        test_support::ffmpeg({"-i", c.input.string(), "-frames:v", "1", "-vf",
                              c.shown + ",scale=" + size, "-f", "rawvideo", "-pix_fmt", "rgb24",
                              reference.string()});
        // The pass rule is that the mean difference between the decoded thumbnail and ffmpeg's
        // reference stays under 8.
        EXPECT_LT(test_support::mean_difference(test_support::decode_rgb(dir_, output),
                                                file_bytes(reference)),
                  8.0);
    }
}

TEST_F(FramegrabberProcessTest, SizesBeyondAPixelBufferAreAnsweredWithoutAFile) {
    // Fitted sizes whose byte count does not fit a 32-bit signed number are
    // refused before any pixel memory is taken; the answer still carries the
    // media information.
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        std::string refused;
    };
    const std::vector<Case> cases{
        {65534, 65534, "65534x49151"},
        {2147483648u, 1, "-2147483648x-1610612735"},
    };
    const auto clip = test_support::make_video(dir_);
    FramegrabberProcess fg(state_home());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].refused);
        const auto output = dir_ / ("huge" + std::to_string(i) + ".jpg");
        auto r = request(clip, output);
        r.mutable_transformation()->set_width(cases[i].width);
        r.mutable_transformation()->set_height(cases[i].height);
        fg.send(r);
        const auto response = fg.read_response();
        ASSERT_TRUE(response && response->has_success());
        // The media information is still answered even though the snapshot is refused.
        EXPECT_EQ(response->success().metadata().width(), 64u);
        EXPECT_FALSE(std::filesystem::exists(output));
    }
    fg.close_stdin();
    EXPECT_EQ(fg.wait(), 1);
    const std::string err = fg.stderr_text();
    for (const Case& c : cases) {
        EXPECT_THAT(err, HasSubstr("error taking snapshot: Exception { what: \"Snapshot size " +
                                   c.refused + " is too large\" }\n"));
    }
}

TEST_F(FramegrabberProcessTest, EmptyTransformationIsAnsweredWithoutAFile) {
    // A present but empty transformation asks for 0 x 0 pixels, which the
    // rendering library refuses: the answer carries the media information only.
    const auto clip = test_support::make_video(dir_);
    auto r = request(clip, dir_ / "zero.jpg");
    // Calling the mutable accessor makes the transformation present with every field at zero. This
    // is different from the missing transformation that request() leaves.
    r.mutable_transformation();
    FramegrabberProcess fg(state_home());
    fg.send(r);
    const auto response = fg.read_response();
    ASSERT_TRUE(response && response->has_success());
    EXPECT_EQ(response->success().metadata().width(), 64u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "zero.jpg"));
    fg.close_stdin();
    EXPECT_EQ(fg.wait(), 1);
    // A failed snapshot is not fatal. The error goes to stderr and the program goes on until stdin
    // closes.
    EXPECT_THAT(fg.stderr_text(),
                HasSubstr("error taking snapshot: Exception { what: \"Failed to generate snapshot\" }\n"));
}

TEST_F(FramegrabberProcessTest, EmptyInputEndsWithExitCode1) {
    FramegrabberProcess fg(state_home());
    // With no request at all, the read fails at once. The program ends through its error path, so
    // the log has the start lines but not the finish line.
    fg.close_stdin();
    EXPECT_EQ(fg.wait(), 1);
    EXPECT_THAT(fg.stderr_text(), HasSubstr("Error: IO("));
    EXPECT_EQ(fg.rest_of_stdout(), "");
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("Started...."));
    EXPECT_THAT(text, HasSubstr("Resource Path: "));
    EXPECT_THAT(text, Not(HasSubstr("Framegrabber is finished")));
}

TEST_F(FramegrabberProcessTest, OversizeLengthEndsWithExitCode1) {
    FramegrabberProcess fg(state_home());
    // 1,048,577 announced; the payload is never sent, so a reader that tried to
    // read it would hang instead of ending.
    fg.write_bytes({0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(fg.wait(), 1);
    EXPECT_THAT(fg.stderr_text(),
                HasSubstr("Error: IO(Size is suspiciously big: 1048577. Limit is 1048576 bytes)\n"));
    EXPECT_EQ(fg.rest_of_stdout(), "");
}

TEST_F(FramegrabberProcessTest, UndecodableRequestEndsWithExitCode1) {
    FramegrabberProcess fg(state_home());
    // The frame is well formed, but its protobuf content is not. A decode error ends the program
    // with nothing on stdout.
    fg.write_bytes(test_support::packet(std::string("\x0A\x05" "ab", 4)));  // input cut short
    EXPECT_EQ(fg.wait(), 1);
    EXPECT_THAT(fg.stderr_text(), HasSubstr("Error: Decode(failed to decode Protobuf message: "));
    EXPECT_EQ(fg.rest_of_stdout(), "");
}

TEST_F(FramegrabberProcessTest, OutputFolderMissingEndsWithExitCode1) {
    const auto clip = test_support::make_video(dir_);
    FramegrabberProcess fg(state_home());
    // A thumbnail that cannot be written is fatal. Unlike a refused snapshot, it ends the program
    // with no answer at all.
    fg.send(request(clip, dir_ / "no-such-folder" / "thumb.jpg"));
    EXPECT_EQ(fg.wait(), 1);
    EXPECT_THAT(fg.stderr_text(), HasSubstr("Error: Jpeg("));
    EXPECT_EQ(fg.rest_of_stdout(), "");
}

TEST_F(FramegrabberProcessTest, AnAnswerThatCannotBeWrittenEndsWithExitCode1) {
    const auto sound = test_support::make_audio(dir_, "tone.wav", 1);
    FramegrabberProcess fg(state_home());
    // stdout is closed before the request, so the failure happens when the answer is written, not
    // when the request is handled.
    fg.close_stdout();
    fg.send(request(sound, dir_ / "x.jpg"));
    EXPECT_EQ(fg.wait(), 1);
    EXPECT_THAT(fg.stderr_text(), HasSubstr("Error: IO("));
}

TEST_F(FramegrabberProcessTest, SigtermWhileWaitingEndsWithExitCode0) {
    FramegrabberProcess fg(state_home());
    // Until the program has installed its handler, SIGTERM has its default action and kills the
    // process instead of letting it exit with 0. So the test waits for the handler first.
    ASSERT_TRUE(fg.wait_for_handler(SIGTERM));
    fg.signal(SIGTERM);
    EXPECT_EQ(fg.wait(), 0);
    const std::string text = log();
    const auto stop = text.find("Exiting as we got a notification to stop from the OS");
    const auto finished = text.find("Framegrabber is finished");
    ASSERT_NE(stop, std::string::npos);
    ASSERT_NE(finished, std::string::npos);
    // The stop notice must be logged before the finish line.
    EXPECT_LT(stop, finished);
}

TEST_F(FramegrabberProcessTest, CtrlCWhileWaitingEndsWithExitCode0) {
    const auto sound = test_support::make_audio(dir_, "tone.wav", 1);
    FramegrabberProcess fg(state_home());
    fg.send(request(sound, dir_ / "x.jpg"));
    // Waiting for this answer means the program has passed at least one full request before Ctrl-C
    // arrives.
    ASSERT_TRUE(fg.read_response().has_value());
    ASSERT_TRUE(fg.wait_for_handler(SIGINT));
    fg.signal(SIGINT);
    EXPECT_EQ(fg.wait(), 0);
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("Exiting due to Ctrl-C input"));
    EXPECT_THAT(text, HasSubstr("Framegrabber is finished"));
}

TEST_F(FramegrabberProcessTest, CtrlCAsSoonAsTheLogExistsEndsWithExitCode0) {
    // The window before the program waits for Ctrl-C is short: several
    // rounds, so that one that lands in it is sure to come.
    constexpr int rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The previous round's log is removed. Without that, has_log_file would already be true
        // and the signal would go too early.
        std::filesystem::remove_all(state_home());
        FramegrabberProcess fg(state_home());
        // Sent the moment the log file is there, without a pause.
        ASSERT_TRUE(testutil::wait_until(
            [&] { return has_log_file() || testutil::process_state(fg.pid()) == 'Z'; },
            testutil::k_event_timeout, short_pause));
        fg.signal(SIGINT);
        // The stderr text is shown only when the exit code check fails.
        EXPECT_EQ(fg.wait(), 0) << fg.stderr_text();
        const std::string text = log();
        EXPECT_THAT(text, HasSubstr("Exiting due to Ctrl-C input"));
        EXPECT_THAT(text, HasSubstr("Framegrabber is finished"));
        // Later rounds are skipped once one has failed, so the first failure is not buried under
        // repeats.
        if (HasFailure()) return;
    }
}

TEST_F(FramegrabberProcessTest, ASecondSignalDuringTheStopLetsItFinish) {
    // The program is frozen on its way out, and gets the second signal there:
    // the moment its handler of that signal has gone, or else once its main
    // thread is the last one left. A round whose program ended before it
    // could be frozen is run again.
    constexpr int attempts = 10;
    struct Case {
        const char* name;
        int first;
        int second;
    };
    const Case cases[] = {
        {"SIGINT then SIGINT", SIGINT, SIGINT},
        {"SIGTERM then SIGINT", SIGTERM, SIGINT},
        {"SIGINT then SIGTERM", SIGINT, SIGTERM},
        {"SIGTERM then SIGTERM", SIGTERM, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool caught = false;
        for (int attempt = 0; attempt < attempts && !caught; ++attempt) {
            std::filesystem::remove_all(state_home());
            FramegrabberProcess fg(state_home());
            // Answered: the program waits for requests, Ctrl-C and its window.
            fg.send(request(dir_ / "missing.wav", dir_ / "x.jpg"));
            ASSERT_TRUE(fg.read_response().has_value());
            fg.signal(c.first);
            // A zombie, or a state of 0, counts as the program having ended.
            const auto ended = [&] {
                const char state = testutil::process_state(fg.pid());
                return state == 'Z' || state == 0;
            };
            // Busy-waits until the handler of the second signal has gone, only one thread is left,
            // or the program has ended. That is the moment the comment above aims to freeze.
            while (fg.has_handler(c.second) && fg.thread_count() > 1 && !ended()) {
            }
            // SIGSTOP cannot be caught, so it freezes the program wherever it is. The wait that
            // follows confirms the stopped state 'T', or else an ending.
            fg.signal(SIGSTOP);
            ASSERT_TRUE(testutil::wait_until(
                [&] { return testutil::process_state(fg.pid()) == 'T' || ended(); }));
            // A round counts only if the program was frozen before it ended. The second signal is
            // sent only then, and it stays pending until SIGCONT.
            caught = !ended();
            if (caught) fg.signal(c.second);
            fg.signal(SIGCONT);
            // Exit 0 and the finish line are required whether or not the round was caught.
            EXPECT_EQ(fg.wait(), 0) << fg.stderr_text();
            EXPECT_THAT(log(), HasSubstr("Framegrabber is finished"));
            if (HasFailure()) return;
        }
        // Across up to 10 attempts, at least one must have frozen the program in time.
        EXPECT_TRUE(caught) << "the program always ended before it was frozen";
    }
}

TEST_F(FramegrabberProcessTest, MissingResourceFolderEndsWithExitCode1) {
    const auto copy = dir_ / "bin" / "framegrabber";
    std::filesystem::create_directories(copy.parent_path());
    // The copy sits in a fresh bin folder that has no GLSL folder beside it.
    std::filesystem::copy_file(test_support::framegrabber_binary(), copy);
    // owner_all gives the copy execute permission, which copy_file is not relied on to keep.
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    {
        // The inner scope ends this first process before the second one starts from the same copy.
        FramegrabberProcess fg(state_home(), copy);
        EXPECT_EQ(fg.wait(), 1);
        EXPECT_THAT(fg.stderr_text(), HasSubstr("Error: IO("));
    }
    // With the folder beside it, the same copy starts.
    std::filesystem::create_directory(dir_ / "bin" / "GLSL");
    FramegrabberProcess fg(state_home(), copy);
    fg.close_stdin();
    EXPECT_EQ(fg.wait(), 1);
    // The resource path is logged in its canonical form, so it is compared against the canonical
    // path of the folder.
    EXPECT_THAT(log(), HasSubstr("Resource Path: " + std::filesystem::canonical(dir_ / "bin" / "GLSL").string()));
}

}  // namespace
