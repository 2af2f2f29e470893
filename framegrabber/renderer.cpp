/*
 * Adapts the thumbnail library for the program. ThumbnailRenderer owns one library renderer and
 * converts effects to the library's structures. It opens media and refuses any returned text that
 * is not UTF-8, and it renders snapshots into a byte buffer sized by scaled_size. The render path
 * calls MediaFileOpen first, then MediaFileSnapshot for the open file, then MediaFileClose, all on
 * the one owned renderer. Most adapter errors go through fail, so they reach the library's message
 * sink and are also returned. RendererError is produced only when creation fails.
 */
#include "framegrabber/renderer.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <new>

#include "common/messages/debug_text.hpp"
#include "common/messages/strict_decoder.hpp"
#include "fcapi.h"
#include "keeper_snapshot.pb.h"

namespace qm::fcapi {

namespace {

// Raises an error of the adapter's own: first to the library's sink, then as
// the operation's error.
Exception fail(std::string text) {
    fcMessage(fcMessageError, text);
    return Exception{std::move(text)};
}

bool is_utf8(const std::string& text) {
    return keeper_common::messages::detail::is_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A float to a 32-bit integer, cut toward zero; out of range values saturate
// and NaN gives 0.
std::int32_t trunc_to_i32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    // For example, 1279.7 gives 1279 and -3.9 gives -3.
    return static_cast<std::int32_t>(value);
}

std::vector<fcEffect> library_effects(const std::vector<RendererEffect>& effects) {
    std::vector<fcEffect> out;
    out.reserve(effects.size());
    for (const RendererEffect& effect : effects) {
        // The library effect gets copies of the five strings; its variable list starts empty and
        // is filled below.
        fcEffect e{effect.name, effect.render_id, effect.uuid, effect.behavior_description, effect.category, {}};
        e.variables.reserve(effect.variables.size());
        for (const RendererEffectVariable& variable : effect.variables) {
            fcEffectVariable v{};
            v.name = variable.name;
            v.description = variable.description;
            // The library knows four kinds: Int is 0, Float and Double are both 1, Color is 2 and
            // Direction is 3; only Color copies all four value slots.
            switch (variable.variable_type) {
                case RendererVariableType::Int:
                    v.type = 0;
                    v.value[0] = variable.value[0];
                    break;
                case RendererVariableType::Float:
                case RendererVariableType::Double:
                    v.type = 1;
                    v.value[0] = variable.value[0];
                    break;
                case RendererVariableType::Color:
                    v.type = 2;
                    for (int i = 0; i < 4; ++i) v.value[i] = variable.value[static_cast<std::size_t>(i)];
                    break;
                case RendererVariableType::Direction:
                    v.type = 3;
                    v.value[0] = variable.value[0];
                    break;
            }
            e.variables.push_back(std::move(v));
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

std::string Exception::debug() const {
    // The quoting of texts in the debug form of messages, through a message
    // whose only field is this text: `Error { message: "..." }`.
    keeper::snapshot::Error carrier;
    carrier.set_message(what);
    std::string form = keeper_common::messages::debug_text(carrier);
    constexpr std::string_view prefix = "Error { message: ";
    constexpr std::string_view suffix = " }";
    // Stripping the carrier's wrapper keeps the text quoted and escaped the way message debug
    // forms write it.
    if (form.starts_with(prefix) && form.ends_with(suffix)) {
        form = form.substr(prefix.size(), form.size() - prefix.size() - suffix.size());
    } else {
        form = "\"\"";  // an empty text is not written as a field
    }
    return "Exception { what: " + form + " }";
}

std::string RendererError::display() const {
    switch (kind) {
        case Kind::IO:
            return "IO error: " + text;
        case Kind::Nul:
            return "text contains a zero byte: " + text;
        case Kind::InvalidPath:
            return "invalid path: " + text;
    }
    // Reached only if kind holds a value outside the three listed kinds; the bare text is
    // returned.
    return text;
}

std::string RendererError::debug() const {
    switch (kind) {
        case Kind::IO:
            return "IO(" + text + ")";
        case Kind::Nul:
            return "Nul(" + text + ")";
        case Kind::InvalidPath:
            return "InvalidPath(" + text + ")";
    }
    return text;
}

std::expected<ScaledSize, Exception> scaled_size(const SnapshotParams& params) {
    // The same rotation choice is repeated in MediaFileSnapshot, so both agree on which rotation
    // is used.
    const std::int32_t rotation = params.use_default_native_rotation ? params.native_rotation : params.rotation;
    std::int32_t native_width = params.native_width;
    std::int32_t native_height = params.native_height;
    // A quarter turn swaps the axes: a 1920x1080 video turned by 90 is fitted as 1080x1920.
    if (rotation == 90 || rotation == 270) std::swap(native_width, native_height);
    const auto [left, top, right, bottom] = params.insets;
    double available_width = static_cast<double>(native_width) - static_cast<double>(left + right);
    double available_height = static_cast<double>(native_height) - static_cast<double>(top + bottom);
    // Insets that take up the whole frame, or a NaN, leave at least one pixel, so the ratios below
    // stay finite and positive.
    if (!(available_width >= 1.0)) available_width = 1.0;
    if (!(available_height >= 1.0)) available_height = 1.0;

    const double w = params.width;
    const double h = params.height;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // The picture is fitted inside the requested box with the available aspect ratio. A box that
    // is wider than the picture fixes the height, otherwise the width is fixed, and adding 0.5
    // rounds. For example, 1080x1920 into 1920x1080 gives height 1080 and width
    // trunc(607.5+0.5)=608.
    if (w / h > available_width / available_height) {
        height = params.height;
        width = trunc_to_i32(h * available_width / available_height + 0.5);
    } else {
        width = params.width;
        height = trunc_to_i32(w * available_height / available_width + 0.5);
    }
    // The width is made even, so 563 becomes 564; the area check below refuses the result if this
    // pushes it past the requested area.
    if (width % 2 != 0) width = static_cast<std::int32_t>(static_cast<std::uint32_t>(width) + 1u);
    const std::uint32_t scaled = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height);
    const std::uint32_t requested = static_cast<std::uint32_t>(params.width) * static_cast<std::uint32_t>(params.height);
    if (scaled > requested) {
        return std::unexpected(
            fail("Scaled dimensions should be less than or equal to the product of the requested dimensions"));
    }
    return ScaledSize{width, height};
}

std::expected<std::unique_ptr<ThumbnailRenderer>, RendererError> ThumbnailRenderer::create(
    const std::filesystem::path& resource_path) {
    try {
        // Any std::exception thrown while building the library renderer becomes an IO
        // RendererError that carries its message.
        return new_thumbnail_renderer(resource_path.string());
    } catch (const std::exception& e) {
        return std::unexpected(RendererError{RendererError::Kind::IO, e.what()});
    }
}

std::unique_ptr<ThumbnailRenderer> new_thumbnail_renderer(const std::string& resource_path) {
    const std::string path = resource_path;
    fcRenderCreateOptions options;
    // The options hold only path's c_str pointer, so path stays alive across the constructor call.
    // The options are fixed: message level 2, no console output, no handler, and accurate seeking.
    options.resourcePath = path.c_str();
    options.messageLevel = 2;
    options.messagesToConsole = false;
    options.accurateSeek = true;
    options.messageHandler = nullptr;
    return std::make_unique<ThumbnailRenderer>(std::make_unique<fcThumbnailRenderer>(options));
}

ThumbnailRenderer::ThumbnailRenderer(std::unique_ptr<fcThumbnailRenderer> renderer) : renderer_(std::move(renderer)) {}

ThumbnailRenderer::~ThumbnailRenderer() = default;

std::expected<MediaData, Exception> ThumbnailRenderer::MediaFileOpen(const std::string& path,
                                                                     const std::vector<RendererEffect>& effects,
                                                                     bool is_audio) {
    // Every field is preset, so anything the call does not write reads as these defaults; the text
    // fields start empty, as constructed.
    fcMediaData data;
    data.width = 0;
    data.height = 0;
    data.fps = 0.0f;
    data.duration = 0.0f;
    data.numAudioChannels = 0;
    data.rotation = 0;
    data.contentType = 0;
    data.supportsHwDecode = true;
    data.hasAlphaChannel = false;
    const std::vector<fcEffect> effect_list = library_effects(effects);
    // The effects are converted and logged before the null check, so this happens even when no
    // renderer is held.
    fcMessage(fcMessageInfo, "effect_list size: %i", static_cast<int>(effect_list.size()));
    if (!renderer_) return std::unexpected(fail("renderer is nullptr"));

    // A nonzero result is treated as failure and its number is put into the error text.
    const std::int32_t result = renderer_->MediaFileOpen(path, &data, effect_list, is_audio ? 1 : 0);
    if (result != 0) {
        return std::unexpected(fail("Failed to open media file: " + path + ", Error: " + std::to_string(result)));
    }
    for (const std::string* text : {&data.codec, &data.artist, &data.title}) {
        // This error is returned directly rather than through fail, so it is not sent to the
        // library's sink.
        if (!is_utf8(*text)) return std::unexpected(Exception{"data returned by the renderer is not UTF-8"});
    }
    return MediaData{
        .width = data.width,
        .height = data.height,
        .fps = data.fps,
        .duration = data.duration,
        .num_audio_channels = data.numAudioChannels,
        .codec = std::move(data.codec),
        .artist = std::move(data.artist),
        .title = std::move(data.title),
        .rotation = data.rotation,
        .content_type = data.contentType,
        .supports_hw_decode = data.supportsHwDecode,
        .has_alpha_channel = data.hasAlphaChannel,
    };
}

std::expected<Snapshot, Exception> ThumbnailRenderer::MediaFileSnapshot(const SnapshotParams& params) const {
    if (!renderer_) return std::unexpected(fail("renderer is nullptr"));
    const std::int32_t rotation = params.use_default_native_rotation ? params.native_rotation : params.rotation;
    const auto size = scaled_size(params);
    if (!size) return std::unexpected(size.error());

    fcFlipMode flip = fcFlipNone;
    // Bit 0 selects horizontal and bit 1 vertical: 1 is horizontal, 2 is vertical, 3 is both, and
    // any other value means no flip.
    switch (params.flip) {
        case 1:
            flip = fcFlipHorizontal;
            break;
        case 2:
            flip = fcFlipVertical;
            break;
        case 3:
            flip = fcFlipBoth;
            break;
        default:
            break;
    }
    // Values 0 and 1 are cast straight to the library's alpha type; 2 and above become unknown.
    const fcAlphaType alpha = params.alpha <= 1 ? static_cast<fcAlphaType>(params.alpha) : fcAlphaUnknown;
    if (params.format == 1) {
        // PNG is refused after the size has been computed but before any buffer is allocated.
        return std::unexpected(fail("fcThumbnailRenderer does not support generating snapshot in PNG format"));
    }

    // A pixel buffer holds at most as many bytes as a 32-bit signed number
    // counts; larger (or negative) sizes are refused before anything is
    // allocated.
    const bool negative = size->width < 0 || size->height < 0;
    // 3840x2160 needs 33177600 bytes and passes; 32768x32768 would need 4294967296 bytes and is
    // refused. The 64-bit product cannot overflow here.
    if (negative || static_cast<std::int64_t>(size->width) * size->height * 4 >
                        std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(fail("Snapshot size " + std::to_string(size->width) + "x" +
                                    std::to_string(size->height) + " is too large"));
    }
    PixelBuffer buffer;
    try {
        buffer.resize(static_cast<std::size_t>(size->width) * static_cast<std::size_t>(size->height) * 4);
    } catch (const std::exception& e) {
        // A failed allocation is returned as an Exception with the allocator's message and is not
        // sent to the sink.
        return std::unexpected(Exception{e.what()});
    }
    const auto& [left, top, right, bottom] = params.insets;
    // The library's inset struct takes top, bottom, left, right, so the job's left, top, right,
    // bottom order is rearranged here.
    const fcINSETSf insets{top, bottom, left, right};
    const std::int32_t result = renderer_->MediaFileSnapshot(params.time, buffer.data(), size->width, size->height,
                                                             &insets, flip, rotation, alpha);
    if (result != 0) return std::unexpected(fail("Failed to generate snapshot"));
    // The snapshot carries the fitted size, which may be smaller than the requested one.
    return Snapshot{size->width, size->height, std::move(buffer)};
}

void ThumbnailRenderer::MediaFileClose() {
    // With no renderer held, closing only logs and returns.
    if (!renderer_) {
        fcMessage(fcMessageError, std::string("renderer is nullptr"));
        return;
    }
    renderer_->MediaFileClose(false);
}

}  // namespace qm::fcapi
