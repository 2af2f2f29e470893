// The built service's snapshot jobs end in states that match the files on
// disk: a picture the renderer could not make is a failed reference, never a
// ready one whose thumbnail names no file, and a snapshot stored without a
// thumbnail leaves no thumbnail file behind.

#include <gtest/gtest.h>

#include <string>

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
        return host.request(id, [&](ws::RequestEnvelope& e) {
            e.mutable_apply_transformation()->set_uuid(k_reference);
            auto* transformation = e.mutable_apply_transformation()->mutable_transformation();
            transformation->set_width(width);
            transformation->set_height(height);
        });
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
