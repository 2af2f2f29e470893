#pragma once

// One render per request: the job built from a request, the conversion of its
// effects for the rendering library, the audio-file rule, and `snapshot_media`,
// which opens the file, takes the snapshot unless it is audio, and closes it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <vector>

#include "framegrabber/renderer.hpp"
#include "qm_data.pb.h"

namespace framegrabber {

/// The input of one render, built from a request and its transformation.
struct SnapshotJob {
    std::filesystem::path input;
    std::vector<qm::fcapi::RendererEffect> effects;
    /// Left, top, right, bottom.
    std::array<float, 4> insets{};
    float position = 0.0f;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t rotation = 0;
    bool use_default_native_rotation = false;
    /// Bit 0 mirrors horizontally, bit 1 vertically.
    std::uint8_t flip = 0;
    /// 0 straight, 1 premultiplied, 2 unknown.
    std::uint8_t alpha = 0;
    /// 0 JPEG, 1 PNG.
    std::uint8_t format = 0;
};

/// The enabled effects, in order, converted for the library.
[[nodiscard]] std::vector<qm::fcapi::RendererEffect> convert_effects(
    google::protobuf::RepeatedPtrField<qm::data::Effect> effects);
/// One effect converted for the library.
[[nodiscard]] qm::fcapi::RendererEffect convert_effect(qm::data::Effect effect);
/// An effect's variables converted for the library: the kind and current value
/// of each; bounds and defaults are not carried.
[[nodiscard]] std::vector<qm::fcapi::RendererEffectVariable> convert_effect_variables(
    google::protobuf::RepeatedPtrField<qm::data::EffectVariable> variables);

/// Whether `path` names an audio file by its extension (lower-cased, ending
/// in one of the known sound suffixes).
[[nodiscard]] bool is_audio_file(const std::filesystem::path& path);

/// What one render produced: the media data and, when a frame was rendered, its snapshot.
struct RenderOutcome {
    qm::fcapi::MediaData media;
    std::optional<qm::fcapi::Snapshot> snapshot;
};

/// Opens the job's file, renders its frame unless it is an audio file, and
/// closes it. Nothing when the file cannot be opened. Writes one diagnostic
/// line to `diagnostics` (standard error by default).
[[nodiscard]] std::optional<RenderOutcome> snapshot_media(qm::fcapi::ThumbnailRenderer& renderer, SnapshotJob job,
                                                          std::ostream& diagnostics);
[[nodiscard]] std::optional<RenderOutcome> snapshot_media(qm::fcapi::ThumbnailRenderer& renderer, SnapshotJob job);

}  // namespace framegrabber
