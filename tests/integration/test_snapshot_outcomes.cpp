// The built service's snapshot jobs end in states that match the files on
// disk: a picture the renderer could not make is a failed reference, never a
// ready one whose thumbnail names no file, and a snapshot stored without a
// thumbnail leaves no thumbnail file behind.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "support/host_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = keeper::workspace;
using host_service::Host;

constexpr const char* k_reference = "67e55044-10b1-426f-9247-bb680e5fe0c8";

/// The state of a reference as one word, with its error code when failed.
std::string state_of(const ws::ReferenceUpdate& update) {
    if (update.has_pending()) return "pending";
    if (update.has_ready()) return update.ready().has_thumbnail() ? "ready" : "ready, no thumbnail";
    if (update.has_failed()) return "failed " + std::to_string(update.failed().error_code());
    if (update.has_removed()) return "removed";
    return "none";
}

class SnapshotOutcomes : public host_service::ServiceTest {
  protected:
    /// The state a `Start` of `show` on a new connection lists for `uuid`.
    std::string listed_state(const fs::path& show, const std::string& uuid) {
        for (const auto& update : settled_references(show)) {
            if (update.uuid() == uuid) return state_of(update);
        }
        return "not listed";
    }

    /// Starts `show` on `host` and adds its clip, which is rendered ready.
    void add_ready_clip(Host& host, const fs::path& show) {
        ASSERT_TRUE(host.start("start", show).has_success());
        ASSERT_TRUE(host.add("add", k_reference, show / "Media" / "Assets" / "clip.mp4").has_success());
        ASSERT_EQ(state_of(host.update_of(k_reference)), "ready");
    }

    /// Applies a transformation of `width` x `height` to the clip.
    static ws::ReplyEnvelope apply_size(Host& host, const std::string& id, int width, int height) {
        return host.request(id, host_service::apply_size_request(k_reference, width, height));
    }

    /// Waits for the four attempts at the clip's snapshot, each failed.
    static void expect_four_failed_attempts(Host& host) {
        for (int attempt = 1; attempt <= 4; ++attempt) {
            const auto update = host.update_of(k_reference);
            ASSERT_EQ(state_of(update), "failed 500") << "attempt " << attempt << ": " << update.DebugString();
        }
    }
};

TEST_F(SnapshotOutcomes, AZeroSizeTransformationFailsTheReference) {
    const fs::path show = make_show("Sunday", {"clip.mp4"});
    start_service();
    Host host(socket_path());
    ASSERT_NO_FATAL_FAILURE(add_ready_clip(host, show));

    const auto applied = apply_size(host, "apply", 0, 0);
    ASSERT_TRUE(applied.has_success()) << applied.failure().error_message();
    // The renderer makes no picture of no size: each of the four attempts
    // fails, and the reference is failed for good.
    ASSERT_NO_FATAL_FAILURE(expect_four_failed_attempts(host));
    EXPECT_EQ(listed_state(show, k_reference), "failed 500");
    stop_service();
}

TEST_F(SnapshotOutcomes, ARenderingThatWritesNothingIsFailedThoughAnOlderThumbnailLiesThere) {
    const fs::path show = make_show("Sunday", {"clip.mp4"});
    start_service();
    Host host(socket_path());
    ASSERT_NO_FATAL_FAILURE(add_ready_clip(host, show));
    ASSERT_TRUE(apply_size(host, "apply", 32, 24).has_success());
    const auto transformed = host.update_of(k_reference);
    ASSERT_EQ(state_of(transformed), "ready") << transformed.DebugString();
    const fs::path thumbnail = transformed.ready().thumbnail().url();
    ASSERT_TRUE(fs::exists(thumbnail));

    // The reference keeps its transformation, and with it its thumbnail's
    // name: the picture of the former transformation lies there while the
    // renderer makes nothing of the new one.
    ASSERT_TRUE(apply_size(host, "apply again", 0, 0).has_success());
    ASSERT_NO_FATAL_FAILURE(expect_four_failed_attempts(host));
    EXPECT_FALSE(fs::exists(thumbnail));
    EXPECT_EQ(listed_state(show, k_reference), "failed 500");
    stop_service();
}

TEST_F(SnapshotOutcomes, TwoAppliesBackToBackEndFailed) {
    // The first apply's picture is rendered, or dropped once the second apply
    // has scheduled the snapshot again; the second one makes no picture, and
    // must not take the first one's thumbnail for its own.
    struct Case {
        const char* name;
        bool renderer_held;
        const char* uuid;
        const char* clip;
    };
    const Case cases[] = {
        {"renderer free", false, "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "free.mp4"},
        {"renderer held", true, "6fa459ea-ee8a-4ca4-894e-db77e160355e", "held.mp4"},
    };
    const fs::path show = make_show("Sunday", {"free.mp4", "held.mp4"});
    start_service();
    Host host(socket_path());
    ASSERT_TRUE(host.start("start", show).has_success());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(host.add(std::string("add ") + c.name, c.uuid, show / "Media" / "Assets" / c.clip)
                        .has_success());
        ASSERT_EQ(state_of(host.update_of(c.uuid)), "ready");
        {
            std::optional<host_service::HeldRenderer> held;
            if (c.renderer_held) {
                held.emplace(service->pid());
                ASSERT_TRUE(held->holding());
            }
            ASSERT_TRUE(host.send("apply picture", host_service::apply_size_request(c.uuid, 32, 24)));
            ASSERT_TRUE(host.send("apply nothing", host_service::apply_size_request(c.uuid, 0, 0)));
            for (const char* id : {"apply picture", "apply nothing"}) {
                auto reply = host.reply(id);
                ASSERT_TRUE(reply && reply->has_success()) << id;
            }
        }
        // A picture may be ready only while the second apply had not yet come,
        // never once an attempt of the second one has failed.
        int failures = 0;
        int pictures = 0;
        while (failures < 4) {
            const auto update = host.update_of(c.uuid);
            const auto state = state_of(update);
            if (state == "failed 500") {
                ++failures;
                continue;
            }
            ASSERT_TRUE(state == "ready" && failures == 0 && !c.renderer_held && ++pictures == 1)
                << "after " << failures << " failures: " << update.DebugString();
        }
        EXPECT_EQ(listed_state(show, c.uuid), "failed 500");
    }
    stop_service();
}

/// The width and height in the frame header of the JPEG file at `path`;
/// zeros when it has none.
std::pair<int, int> jpeg_size(const fs::path& path) {
    const std::string bytes = testutil::read_file(path);
    for (std::size_t i = 2; i + 9 < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) != 0xFF) return {0, 0};
        const auto marker = static_cast<unsigned char>(bytes[i + 1]);
        auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
        const std::size_t length = byte(i + 2) << 8 | byte(i + 3);
        if (marker >= 0xC0 && marker <= 0xC3) {
            return {byte(i + 7) << 8 | byte(i + 8), byte(i + 5) << 8 | byte(i + 6)};
        }
        i += 2 + length;
    }
    return {0, 0};
}

TEST_F(SnapshotOutcomes, AFailedTransformationKeepsTheNewMediaInformation) {
    constexpr const char* k_transformed = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
    const fs::path show = make_show("Sunday");
    const fs::path video = show / "Media" / "Assets" / "v.mp4";
    ASSERT_TRUE(host_service::run_ffmpeg("testsrc=size=400x200:rate=10", "-t 1 -pix_fmt yuv420p", video));
    const fs::path wide = scratch.path() / "wide.mp4";
    ASSERT_TRUE(host_service::run_ffmpeg("testsrc=size=256x144:rate=10", "-t 1 -pix_fmt yuv420p", wide));
    start_service();
    Host host(socket_path());
    ASSERT_TRUE(host.start("start", show).has_success());
    ASSERT_TRUE(host.add("add", k_reference, video).has_success());
    ASSERT_EQ(state_of(host.update_of(k_reference)), "ready");
    ASSERT_TRUE(host.add("add transformed", k_transformed, video).has_success());
    ASSERT_EQ(state_of(host.update_of(k_transformed)), "ready");
    // The box of 97 x 55 fits a picture of 400 x 200, not one of 256 x 144.
    ASSERT_TRUE(host.request("apply", host_service::apply_size_request(k_transformed, 97, 55))
                    .has_success());
    ASSERT_EQ(state_of(host.update_of(k_transformed)), "ready");

    fs::copy_file(wide, video, fs::copy_options::overwrite_existing);
    const auto untransformed = host.update_of(k_reference);
    ASSERT_EQ(state_of(untransformed), "ready") << untransformed.DebugString();
    EXPECT_EQ(untransformed.ready().metadata().width(), 256U);
    for (int attempt = 1; attempt <= 4; ++attempt) {
        ASSERT_EQ(state_of(host.update_of(k_transformed)), "failed 500") << "attempt " << attempt;
    }

    // What a new client's Start lists.
    for (const auto& update : settled_references(show)) {
        if (update.uuid() != k_reference) {
            EXPECT_EQ(state_of(update), "failed 500");
            continue;
        }
        ASSERT_EQ(state_of(update), "ready") << update.DebugString();
        EXPECT_EQ(update.ready().metadata().width(), 256U);
        EXPECT_EQ(update.ready().metadata().height(), 144U);
        // The thumbnail shows the picture of 256 x 144, in its proportions.
        const auto [width, height] = jpeg_size(update.ready().thumbnail().url());
        ASSERT_GT(height, 0);
        EXPECT_NEAR(static_cast<double>(width) / height, 256.0 / 144.0, 0.05) << width << "x" << height;
    }
    stop_service();
}

TEST_F(SnapshotOutcomes, AnImageOverwrittenBySoundLeavesNoThumbnail) {
    const fs::path show = make_show("Sunday");
    const fs::path picture = show / "Media" / "Assets" / "picture.png";
    ASSERT_TRUE(host_service::run_ffmpeg("testsrc=size=64x48", "-frames:v 1", picture));
    start_service();
    Host host(socket_path());
    ASSERT_TRUE(host.start("start", show).has_success());
    ASSERT_TRUE(host.add("add", k_reference, picture).has_success());
    const auto rendered = host.update_of(k_reference);
    ASSERT_EQ(state_of(rendered), "ready") << rendered.DebugString();
    const fs::path thumbnail = rendered.ready().thumbnail().url();
    ASSERT_TRUE(fs::exists(thumbnail));

    // The file now holds sound: it is rendered again, and its snapshot is
    // stored without a thumbnail.
    fs::copy_file(host_service::test_audio(), picture, fs::copy_options::overwrite_existing);
    const auto sound = host.update_of(k_reference);
    ASSERT_EQ(state_of(sound), "ready, no thumbnail") << sound.DebugString();
    EXPECT_FALSE(fs::exists(thumbnail));
    EXPECT_TRUE(thumbnail_files().empty());
    EXPECT_EQ(listed_state(show, k_reference), "ready, no thumbnail");
    stop_service();
}

}  // namespace
