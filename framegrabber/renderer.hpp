#pragma once

// The adapter over the rendering library (fcapi): one library renderer for the
// life of the process, and the four operations the request cycle uses. Every
// error the adapter raises itself also goes to the library's message sink.
//
// Not thread-safe: the adapter and the library renderer are used from the
// main thread only, one call at a time.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class fcThumbnailRenderer;

namespace qm::fcapi {

/// What the library reports about an opened file.
struct MediaData {
    std::int32_t width = 0;
    std::int32_t height = 0;
    float fps = 0.0f;
    float duration = 0.0f;
    std::int32_t num_audio_channels = 0;
    std::string codec;
    std::string artist;
    std::string title;
    std::int32_t rotation = 0;
    std::int32_t content_type = 0;
    bool supports_hw_decode = true;
    bool has_alpha_channel = false;
};

enum class RendererVariableType : std::uint8_t { Int = 0, Float = 1, Color = 2, Direction = 3, Double = 4 };

/// One variable of an effect as the library receives it; scalar kinds use
/// only the first of the four values.
struct RendererEffectVariable {
    std::string name;
    std::string description;
    RendererVariableType variable_type = RendererVariableType::Int;
    std::array<float, 4> value{};
    friend bool operator==(const RendererEffectVariable&, const RendererEffectVariable&) = default;
};

/// One enabled effect as the library receives it.
struct RendererEffect {
    std::string name;
    std::string render_id;
    std::string uuid;
    std::string behavior_description;
    std::string category;
    std::vector<RendererEffectVariable> variables;
    friend bool operator==(const RendererEffect&, const RendererEffect&) = default;
};

/// The arguments of one snapshot.
struct SnapshotParams {
    /// Seconds into the media; negative for the library's representative frame.
    double time = 0.0;
    /// The requested size; the frame is fitted inside it.
    std::int32_t width = 0;
    std::int32_t height = 0;
    /// Left, top, right, bottom.
    std::array<float, 4> insets{};
    /// Bit 0 mirrors horizontally, bit 1 vertically.
    std::uint8_t flip = 0;
    std::int32_t rotation = 0;
    /// 0 straight, 1 premultiplied, 2 unknown.
    std::uint8_t alpha = 0;
    /// 0 JPEG, 1 PNG (not supported).
    std::uint8_t format = 0;
    bool use_default_native_rotation = false;
    std::int32_t native_rotation = 0;
    std::int32_t native_width = 0;
    std::int32_t native_height = 0;
};

/// Allocates elements without setting them when none is given: a picture's
/// buffer is written in full by the renderer, and setting its megabytes to
/// zero first would only cost time.
template <class T>
struct UnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

/// The bytes of a rendered picture.
using PixelBuffer = std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>>;

/// A rendered frame: `width` x `height` pixels of blue, green, red, alpha,
/// row by row. An independent value that may move to another thread.
struct Snapshot {
    std::int32_t width = 0;
    std::int32_t height = 0;
    PixelBuffer data;
};

/// The error of an adapter operation: a text.
struct Exception {
    std::string what;

    [[nodiscard]] std::string display() const { return what; }
    /// The structure form `Exception { what: "..." }`, the text quoted and
    /// escaped like texts in the debug form of messages.
    [[nodiscard]] std::string debug() const;
};

/// The error of creating the adapter.
struct RendererError {
    enum class Kind { IO, Nul, InvalidPath };
    Kind kind;
    std::string text;

    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::string debug() const;
};

/// The size of the rendered frame for `params`: the native size (sides
/// swapped for a rotation of exactly 90 or 270) less the insets, fitted inside
/// the requested size with its aspect kept and the width rounded up to even.
/// Fails when that exceeds the requested number of pixels.
struct ScaledSize {
    std::int32_t width;
    std::int32_t height;
    friend bool operator==(const ScaledSize&, const ScaledSize&) = default;
};
[[nodiscard]] std::expected<ScaledSize, Exception> scaled_size(const SnapshotParams& params);

/// Owns one library renderer.
class ThumbnailRenderer {
public:
    /// Creates the adapter with the resource folder `resource_path`.
    [[nodiscard]] static std::expected<std::unique_ptr<ThumbnailRenderer>, RendererError> create(
        const std::filesystem::path& resource_path);

    /// Takes ownership of `renderer` (which may be null only in tests).
    explicit ThumbnailRenderer(std::unique_ptr<fcThumbnailRenderer> renderer);
    virtual ~ThumbnailRenderer();
    ThumbnailRenderer(const ThumbnailRenderer&) = delete;
    ThumbnailRenderer& operator=(const ThumbnailRenderer&) = delete;

    /// Opens `path` with the effects; `is_audio` tells the library to read it
    /// as a sound file. Fails when the library refuses the file; nothing is
    /// open then.
    [[nodiscard]] std::expected<MediaData, Exception> MediaFileOpen(const std::string& path,
                                                                   const std::vector<RendererEffect>& effects,
                                                                   bool is_audio);

    /// Renders the open file's frame at `params.time`, fitted by `scaled_size`.
    [[nodiscard]] std::expected<Snapshot, Exception> MediaFileSnapshot(const SnapshotParams& params) const;

    /// Closes the open file.
    void MediaFileClose();

private:
    std::unique_ptr<fcThumbnailRenderer> renderer_;
};

/// Constructs the adapter and its library renderer for the resource folder
/// `resource_path`.
[[nodiscard]] std::unique_ptr<ThumbnailRenderer> new_thumbnail_renderer(const std::string& resource_path);

}  // namespace qm::fcapi
