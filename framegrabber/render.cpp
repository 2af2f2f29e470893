/*
 * Turns a request's effects into the renderer's form, decides by extension whether a file is
 * audio, and drives one render. snapshot_media opens the file with the converted effects, takes a
 * snapshot only when the file is not audio, and closes the file once it has been opened. The
 * conversion functions take their protobuf inputs by value and move the strings out, so the
 * caller's copies are consumed. A file that cannot be opened ends the render with nothing, while a
 * failed snapshot still yields the media data without a picture.
 */
#include "framegrabber/render.hpp"

#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "common/messages/strict_decoder.hpp"

namespace framegrabber {

using qm::fcapi::RendererEffect;
using qm::fcapi::RendererEffectVariable;
using qm::fcapi::RendererVariableType;

std::vector<RendererEffect> convert_effects(google::protobuf::RepeatedPtrField<qm::data::Effect> effects) {
    std::vector<RendererEffect> out;
    for (qm::data::Effect& effect : effects) {
        // Disabled effects are dropped without leaving a gap, so the enabled ones keep their
        // relative order; an empty or all-disabled list gives an empty vector.
        if (effect.enabled()) out.push_back(convert_effect(std::move(effect)));
    }
    return out;
}

RendererEffect convert_effect(qm::data::Effect effect) {
    RendererEffect out;
    out.name = std::move(*effect.mutable_name());
    out.render_id = std::move(*effect.mutable_render_id());
    // A missing uuid becomes an empty string rather than an error.
    out.uuid = effect.has_uuid() ? std::move(*effect.mutable_uuid()->mutable_string()) : std::string();
    out.behavior_description = std::move(*effect.mutable_behavior_description());
    out.category = std::move(*effect.mutable_category());
    out.variables = convert_effect_variables(std::move(*effect.mutable_variables()));
    return out;
}

// Each variable has value slots; scalar kinds fill only the first slot, and colours fill all four
// as red, green, blue, alpha.
std::vector<RendererEffectVariable> convert_effect_variables(
    google::protobuf::RepeatedPtrField<qm::data::EffectVariable> variables) {
    std::vector<RendererEffectVariable> out;
    out.reserve(static_cast<std::size_t>(variables.size()));
    for (qm::data::EffectVariable& variable : variables) {
        RendererEffectVariable v;
        v.name = std::move(*variable.mutable_name());
        v.description = std::move(*variable.mutable_description());
        switch (variable.type_case()) {
            case qm::data::EffectVariable::kInt:
                v.variable_type = RendererVariableType::Int;
                // Integers and doubles pass through float, so large values round: 16777217 is
                // stored as 16777216.
                v.value[0] = static_cast<float>(variable.int_().value());
                break;
            case qm::data::EffectVariable::kFloat:
                v.variable_type = RendererVariableType::Float;
                v.value[0] = variable.float_().value();
                break;
            case qm::data::EffectVariable::kColor:
                v.variable_type = RendererVariableType::Color;
                // A colour variable without its colour message keeps v.value as it was
                // default-constructed.
                if (variable.color().has_color()) {
                    const qm::data::Color& c = variable.color().color();
                    v.value = {c.red(), c.green(), c.blue(), c.alpha()};
                }
                break;
            case qm::data::EffectVariable::kDirection:
                v.variable_type = RendererVariableType::Direction;
                v.value[0] = static_cast<float>(variable.direction().direction());
                break;
            case qm::data::EffectVariable::kDouble:
                v.variable_type = RendererVariableType::Double;
                v.value[0] = static_cast<float>(variable.double_().value());
                break;
            // A variable with no kind set is sent as an Int whose value this switch leaves
            // untouched.
            case qm::data::EffectVariable::TYPE_NOT_SET:
                v.variable_type = RendererVariableType::Int;
                break;
        }
        out.push_back(std::move(v));
    }
    return out;
}

namespace {

// The text after the last dot of the last path component; none when there is
// no dot, when the only dot leads the name, or for "..".
std::optional<std::string_view> extension(const std::string& path) {
    // Trailing slashes are dropped before the last component is taken, so "dir/a.MP3/" gives
    // "MP3", while "/" ends up empty and gives none; ".hidden" gives none because its dot leads.
    std::string_view name = path;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.empty() || name == ".." || name == "/") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace

bool is_audio_file(const std::filesystem::path& path) {
    const std::string& text = path.native();
    const auto ext = extension(text);
    if (!ext) return false;
    // Only ASCII letters are lowered; other bytes stay as they are.
    std::string lower(*ext);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // An extension that is not valid UTF-8 never counts as audio.
    if (!keeper_common::messages::detail::is_utf8(reinterpret_cast<const std::uint8_t*>(lower.data()), lower.size())) {
        return false;
    }
    const std::string_view e = lower;
    // Suffixes are matched at the end of the extension, not as the whole of it, so an extension
    // such as "xmp3" also counts as audio.
    if (e.ends_with("caf") || e.ends_with("aac")) return true;
    if (e.size() >= 4 && (e.ends_with("aifc") || e.ends_with("aiff") || e.ends_with("midi"))) return true;
    for (std::string_view suffix : {"mp3", "m4a", "wav", "mpa", "wma", "mid", "aif"}) {
        if (e.ends_with(suffix)) return true;
    }
    return false;
}

std::optional<RenderOutcome> snapshot_media(qm::fcapi::ThumbnailRenderer& renderer, SnapshotJob job) {
    return snapshot_media(renderer, std::move(job), std::cerr);
}

std::optional<RenderOutcome> snapshot_media(qm::fcapi::ThumbnailRenderer& renderer, SnapshotJob job,
                                            std::ostream& diagnostics) {
    // The audio decision is made once: it goes to the open call, and it also skips the snapshot
    // below.
    const bool audio = is_audio_file(job.input);
    auto media = renderer.MediaFileOpen(job.input.native(), job.effects, audio);
    if (!media) {
        diagnostics << "error opening media file: " << media.error().debug() << "\n" << std::flush;
        return std::nullopt;
    }
    std::optional<qm::fcapi::Snapshot> snapshot;
    if (!audio) {
        // The native rotation and size come from the opened media; scaled_size uses them to fit
        // the frame and, when use_default_native_rotation is set, to choose the rotation.
        const qm::fcapi::SnapshotParams params{
            .time = static_cast<double>(job.position),
            .width = static_cast<std::int32_t>(job.width),
            .height = static_cast<std::int32_t>(job.height),
            .insets = job.insets,
            .flip = job.flip,
            .rotation = job.rotation,
            .alpha = job.alpha,
            .format = job.format,
            .use_default_native_rotation = job.use_default_native_rotation,
            .native_rotation = media->rotation,
            .native_width = media->width,
            .native_height = media->height,
        };
        auto taken = renderer.MediaFileSnapshot(params);
        // A failed snapshot is only logged, so the outcome still carries the media data.
        if (!taken) {
            diagnostics << "error taking snapshot: " << taken.error().debug() << "\n" << std::flush;
        } else {
            diagnostics << "snapshot is width=" << taken->width << ", height=" << taken->height
                        << ", size=" << taken->data.size() << "\n"
                        << std::flush;
            snapshot = std::move(*taken);
        }
    }
    // Close runs for audio files, for a failed snapshot and for a successful one, so no file stays
    // open between requests; it is skipped only when the open failed.
    renderer.MediaFileClose();
    return RenderOutcome{std::move(*media), std::move(snapshot)};
}

}  // namespace framegrabber
