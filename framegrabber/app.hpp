#pragma once

// framegrabber's main body: start-up, the wait loop over standard input,
// Ctrl-C and the operating system's request to stop, and the request cycle
// that renders one snapshot per request, writes it as a JPEG file and answers
// with the media information.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "common/bytes.hpp"
#include "common/io_error.hpp"
#include "common/logging.hpp"
#include "common/messages/codec.hpp"
#include "framegrabber/render.hpp"
#include "framegrabber/renderer.hpp"
#include "keeper_snapshot.pb.h"
#include "qm_data.pb.h"

namespace framegrabber {

/// The JPEG encoder's error: the file could not be created, written or encoded.
struct JpegError {
    std::string text;
    [[nodiscard]] std::string display() const { return text; }
    [[nodiscard]] std::string debug() const { return text; }
};

/// The JPEG step did not complete normally.
struct JoinError {
    std::string text;
    [[nodiscard]] std::string display() const { return text; }
    [[nodiscard]] std::string debug() const { return text; }
};

/// The error of the main body; every one ends the program with exit code 1.
struct FramegrabberError {
    /// In this order: IO, ThumbnailEngine, Decode, Encode, Jpeg, Join, Logger.
    std::variant<keeper_common::IoError, qm::fcapi::RendererError, keeper_common::messages::DecodeError,
                 keeper_common::messages::EncodeError, JpegError, JoinError, keeper_common::LogSetupError>
        cause;

    /// The variant's name ("IO", "ThumbnailEngine", ...).
    [[nodiscard]] std::string kind_name() const;
    /// The variant's name, then the wrapped cause in parentheses.
    [[nodiscard]] std::string display() const;
};

/// Name of the resource folder beside the executable.
inline constexpr const char* k_resource_folder = "GLSL";
/// Log file prefix.
inline constexpr const char* k_log_name = "framegrabber";
/// The failure text of a file that cannot be opened.
inline constexpr const char* k_invalid_file = "Invalid File";
/// Quality of the written JPEG files.
inline constexpr int k_jpeg_quality = 70;

/// The canonical path of the folder "GLSL" beside the running executable.
[[nodiscard]] std::expected<std::filesystem::path, keeper_common::IoError> resource_path();

/// The transformation used for a request without one: the representative
/// frame, fitted into 1920 x 1080, with the media's own rotation.
[[nodiscard]] qm::data::Transformation builtin_transformation();

/// The render job of a request for `input` with `transformation` (whose
/// effects it consumes).
[[nodiscard]] SnapshotJob build_snapshot_job(const std::string& input, qm::data::Transformation transformation);

/// The protocol's media information of `input` from what the library reported.
[[nodiscard]] keeper::snapshot::MediaInfo media_info(const std::string& input, const qm::fcapi::MediaData& media);

/// The answer to a request for `input`: the media information when the file
/// opened, else the failure "Invalid File".
[[nodiscard]] keeper::snapshot::ResponseEnvelope build_response(const std::string& input,
                                                                const std::optional<RenderOutcome>& outcome);

/// Writes `snapshot` to `output` as a baseline JPEG (quality 70, 4:2:0). The
/// file is created or truncated first; its folder must exist.
[[nodiscard]] std::expected<void, JpegError> write_jpeg(const std::filesystem::path& output,
                                                        const qm::fcapi::Snapshot& snapshot);

/// The asynchronous main body; runs on the calling io_context's thread and
/// uses `blocking` for the JPEG step. Success after Ctrl-C or the operating
/// system's request to stop.
asio::awaitable<std::expected<void, FramegrabberError>> snapshot_main(asio::thread_pool& blocking);

}  // namespace framegrabber
