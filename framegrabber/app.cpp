/*
 * Runs the snapshot service: it reads request packets from standard input and writes one response
 * packet per request to standard output. snapshot_main sets up logging, the resource folder and
 * the renderer, then loops. Each pass races three coroutines (next packet, Ctrl-C, OS shutdown)
 * and acts on one ready branch. A request is decoded into a SnapshotJob and rendered; the JPEG is
 * written on the blocking pool, and the response carries either media info or a failure message.
 * An OsShutdownState shared with a detached watcher lets a shutdown wake a pass that is waiting.
 */
#include "framegrabber/app.hpp"

#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/messages/debug_text.hpp"
#include "common/packet.hpp"
#include "common/platform/folders.hpp"
#include "common/windows.hpp"
#include "framegrabber/idle.hpp"
#include "framegrabber/shutdown.hpp"

namespace framegrabber {

using keeper_common::Bytes;
using keeper_common::IoError;

namespace {

// Built once on first use and shared by every later call.
const keeper_common::Logger& log() {
    static const keeper_common::Logger logger("framegrabber");
    return logger;
}

// Completion token that delivers an error code or exception as the first tuple element instead of
// throwing it.
constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// Wraps any of the cause types in FramegrabberError's variant, so each step can return its own
// error directly.
template <class E>
std::unexpected<FramegrabberError> failure(E cause) {
    return std::unexpected(FramegrabberError{std::move(cause)});
}

// Standard input or output as an asynchronous stream. The descriptor's flags
// (asio makes it non-blocking) are restored and the descriptor is left open
// when the value goes.
class StdStream {
public:
    // stream_ is built first, then the flags are read. The destructor puts back this state; if
    // fcntl fails, flags_ is -1 and nothing is restored.
    StdStream(const asio::any_io_executor& executor, int fd)
        : stream_(executor, fd), flags_(::fcntl(fd, F_GETFL)), fd_(fd) {}
    ~StdStream() {
        (void)stream_.release();
        if (flags_ >= 0) (void)::fcntl(fd_, F_SETFL, flags_);
    }
    StdStream(const StdStream&) = delete;
    StdStream& operator=(const StdStream&) = delete;

    asio::posix::stream_descriptor& stream() { return stream_; }

private:
    asio::posix::stream_descriptor stream_;
    int flags_;
    int fd_;
};

// The OS-shutdown signal seen by the wait loop: set once the hidden window's
// loop has ended, after which every pass finds it at once.
struct OsShutdownState {
    bool signalled = false;
    // Woken when the signal comes while a pass waits; cleared when the loop ends.
    asio::steady_timer* wakeup = nullptr;
};

// The flag is set before the timer is cancelled, so a pass woken by the cancel reads true. If no
// pass is waiting, the next pass sees the flag and does not wait. After the loop ends, wakeup is
// null and only the flag changes.
asio::awaitable<void> watch_shutdown(OsShutdown shutdown, std::shared_ptr<OsShutdownState> state) {
    co_await wait_for_os_shutdown(std::move(shutdown));
    state->signalled = true;
    if (state->wakeup != nullptr) state->wakeup->cancel();
}

// The three branches of one pass. Each yields nothing when it was cancelled
// because another branch completed first.
using PacketBranch = std::optional<std::expected<Bytes, IoError>>;
using InterruptBranch = std::optional<std::expected<void, IoError>>;

// Cancellation by the parallel group shows as operation_aborted and becomes nullopt, meaning "not
// ready". Every other read error is passed on as a value, so the loop can end with an IO failure.
asio::awaitable<PacketBranch> next_packet(asio::posix::stream_descriptor& input) {
    auto packet = co_await keeper_common::read_packet(input);
    if (!packet && packet.error().code == asio::error::operation_aborted) co_return std::nullopt;
    co_return packet;
}

// Ctrl-C, taken by the thread of the request loop; one held back since the
// start comes in at once.
struct Interrupts {
    // Members are built in declaration order, so the signal set exists before it is registered. A
    // failed registration is kept and not thrown.
    explicit Interrupts(const asio::any_io_executor& executor)
        : signals(executor), registration(keeper_common::take_stop_signals(signals, {SIGINT})) {}
    asio::signal_set signals;
    std::expected<void, IoError> registration;
};

asio::awaitable<InterruptBranch> interrupted(Interrupts& interrupts) {
    // A failed registration completes this branch at once with the error, so the loop ends with
    // that failure.
    if (!interrupts.registration) co_return interrupts.registration;
    auto [ec, signal] = co_await interrupts.signals.async_wait(no_throw);
    if (ec == asio::error::operation_aborted) co_return std::nullopt;
    if (ec) co_return std::unexpected(IoError::from(ec));
    co_return std::expected<void, IoError>{};
}

// The timer never expires on its own; only a cancel ends the wait. The result is false when the
// parallel group cancelled the wait, and true when the watcher set the flag.
asio::awaitable<bool> os_stop_requested(std::shared_ptr<OsShutdownState> state, asio::steady_timer& wakeup) {
    if (!state->signalled) (void)co_await wakeup.async_wait(no_throw);
    co_return state->signalled;
}

int random_branch() {
    // One engine per thread, seeded once from random_device; each call returns 0, 1 or 2.
    static thread_local std::minstd_rand engine(std::random_device{}());
    return std::uniform_int_distribution<int>(0, 2)(engine);
}

std::string exception_text(const std::exception_ptr& error) {
    try {
        // Rethrows to read the message; non-standard exceptions get a fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The JPEG step, run on the pool for blocking work.
asio::awaitable<std::expected<void, JpegError>> jpeg_task(std::filesystem::path output, qm::fcapi::Snapshot snapshot) {
    // The result is returned as a value. Only an exception escaping write_jpeg reaches the caller
    // as an exception_ptr.
    co_return write_jpeg(output, snapshot);
}

// One request: decode, render, JPEG, answer.
asio::awaitable<std::expected<void, FramegrabberError>> handle_request(const Bytes& payload,
                                                                       qm::fcapi::ThumbnailRenderer& renderer,
                                                                       asio::posix::stream_descriptor& output,
                                                                       asio::thread_pool& blocking) {
    // Any failure in this function is returned from snapshot_main as well, so a malformed request
    // stops the program.
    auto decoded = keeper_common::messages::decode_snapshot_request(payload);
    if (!decoded) co_return failure(std::move(decoded.error()));
    keeper::snapshot::Request request = std::move(*decoded);
    // The request's texts are a client's: the line keeps their ends only.
    log().info("Handling request: " + keeper_common::messages::debug_text_for_log(request));

    // Without a transformation, the built-in defaults apply: 1920x1080, straight alpha and native
    // rotation.
    qm::data::Transformation transformation =
        request.has_transformation() ? std::move(*request.mutable_transformation()) : builtin_transformation();
    SnapshotJob job = build_snapshot_job(request.input(), std::move(transformation));
    // No outcome yields a failure response. An outcome without a snapshot yields metadata but no
    // JPEG.
    std::optional<RenderOutcome> outcome = snapshot_media(renderer, std::move(job));

    if (outcome && outcome->snapshot) {
        // The snapshot moves into the task; the task is made before it is
        // awaited, so nothing of it is left in this frame.
        auto task = jpeg_task(std::filesystem::path(request.output()), std::move(*outcome->snapshot));
        // After the move the optional still holds a moved-from value. Resetting it frees that
        // value before the long await.
        outcome->snapshot.reset();
        // With no_throw, an exception thrown on the pool arrives as `error` and the task's own
        // result arrives as `written`.
        auto [error, written] = co_await asio::co_spawn(blocking, std::move(task), no_throw);
        if (error) co_return failure(JoinError{"the JPEG task failed: " + exception_text(error)});
        if (!written) co_return failure(std::move(written.error()));
    }

    // Built after the JPEG is written, so a success response is sent only once the file exists.
    const keeper::snapshot::ResponseEnvelope response = build_response(request.input(), outcome);
    Bytes encoded;
    if (auto r = keeper_common::messages::encode_snapshot_response(response, encoded); !r) {
        co_return failure(r.error());
    }
    if (auto r = co_await keeper_common::write_packet(output, std::move(encoded)); !r) co_return failure(r.error());
    co_return std::expected<void, FramegrabberError>{};
}

}  // namespace

// The array order must match the order of the alternatives in `cause`. A new alternative needs a
// name here, or index() reads past the array.
std::string FramegrabberError::kind_name() const {
    static constexpr const char* names[] = {"IO", "ThumbnailEngine", "Decode", "Encode", "Jpeg", "Join", "Logger"};
    return names[cause.index()];
}

std::string FramegrabberError::display() const {
    const std::string inner = std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            // These two cause types provide debug() and no display().
            if constexpr (std::is_same_v<T, keeper_common::LogSetupError> ||
                          std::is_same_v<T, qm::fcapi::RendererError>) {
                return c.debug();
            } else {
                return c.display();
            }
        },
        cause);
    return kind_name() + "(" + inner + ")";
}

std::expected<std::filesystem::path, IoError> resource_path() {
    const auto exe = keeper_common::platform::current_exe();
    // A missing executable path is reported as no_such_file_or_directory.
    if (!exe) return std::unexpected(IoError::from(std::make_error_code(std::errc::no_such_file_or_directory)));
    // The folder beside the executable: on this platform a file name followed
    // by ".." does not resolve, so the executable's folder is taken directly.
    std::error_code ec;
    // canonical() fails when the resource folder does not exist, so a missing folder is caught
    // here and not when the renderer starts.
    auto path = std::filesystem::canonical(exe->parent_path() / k_resource_folder, ec);
    if (ec) return std::unexpected(IoError::from(ec));
    return path;
}

qm::data::Transformation builtin_transformation() {
    qm::data::Transformation t;
    // Position -1 is passed unchanged into the job.
    t.set_position(-1.0f);
    t.set_rotation(0);
    t.set_width(1920);
    t.set_height(1080);
    t.set_insets_top(0.0f);
    t.set_insets_left(0.0f);
    t.set_insets_right(0.0f);
    t.set_insets_bottom(0.0f);
    t.set_flip_horizontally(false);
    t.set_flip_vertically(false);
    t.set_alpha_type(qm::data::Straight);
    t.set_use_default_native_rotation(true);
    return t;
}

SnapshotJob build_snapshot_job(const std::string& input, qm::data::Transformation transformation) {
    // Maps the message enum to the job's codes. For example, Straight (1) gives 0, Premultiplied
    // (2) gives 1, and Unknown or any unlisted value gives 2.
    std::uint8_t alpha = 2;
    switch (static_cast<int>(transformation.alpha_type())) {
        case 0:  // Unknown
            alpha = 2;
            break;
        case 1:  // Straight
            alpha = 0;
            break;
        case 2:  // Premultiplied
            alpha = 1;
            break;
        default:
            alpha = 2;
            break;
    }
    SnapshotJob job;
    job.input = std::filesystem::path(input);
    // The effects are moved out, which works because the transformation was taken by value.
    job.effects = convert_effects(std::move(*transformation.mutable_effects()));
    // The job keeps left, top, right, bottom, unlike the top-first order of the setters.
    job.insets = {transformation.insets_left(), transformation.insets_top(), transformation.insets_right(),
                  transformation.insets_bottom()};
    job.position = transformation.position();
    job.width = transformation.width();
    job.height = transformation.height();
    job.rotation = transformation.rotation();
    job.use_default_native_rotation = transformation.use_default_native_rotation();
    // Bit 1 is the horizontal mirror and bit 2 the vertical one; both set gives 3.
    job.flip = static_cast<std::uint8_t>((transformation.flip_horizontally() ? 1 : 0) +
                                         (transformation.flip_vertically() ? 2 : 0));
    job.alpha = alpha;
    job.format = 0;
    return job;
}

keeper::snapshot::MediaInfo media_info(const std::string& input, const qm::fcapi::MediaData& media) {
    keeper::snapshot::MediaInfo info;
    info.set_url(input);
    info.set_width(static_cast<std::uint32_t>(media.width));
    info.set_height(static_cast<std::uint32_t>(media.height));
    info.set_fps(media.fps);
    info.set_duration(media.duration);
    info.set_num_audio_channels(static_cast<std::uint32_t>(media.num_audio_channels));
    info.set_codec(media.codec);
    info.set_artist(media.artist);
    info.set_title(media.title);
    info.set_rotation(media.rotation);
    info.set_content_type(media.content_type);
    info.set_has_alpha_channel(media.has_alpha_channel);
    info.set_supports_hw_decode(media.supports_hw_decode);
    return info;
}

keeper::snapshot::ResponseEnvelope build_response(const std::string& input,
                                                  const std::optional<RenderOutcome>& outcome) {
    keeper::snapshot::ResponseEnvelope response;
    // A success carries only the metadata; a failure carries only the fixed k_invalid_file text.
    if (outcome) {
        *response.mutable_success()->mutable_metadata() = media_info(input, outcome->media);
    } else {
        response.mutable_failure()->set_message(k_invalid_file);
    }
    return response;
}

std::expected<void, JpegError> write_jpeg(const std::filesystem::path& output, const qm::fcapi::Snapshot& snapshot) {
    const std::int32_t width = snapshot.width;
    const std::int32_t height = snapshot.height;
    // The size is computed in 64 bits with overflow checks, after negatives are rejected. For
    // example, 1920x1080 needs 1920*1080*4 = 8294400 bytes.
    std::uint64_t required = 0;
    if (width < 0 || height < 0 ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), &required) ||
        __builtin_mul_overflow(required, std::uint64_t{4}, &required)) {
        return std::unexpected(JpegError{"invalid image size " + std::to_string(width) + "x" + std::to_string(height)});
    }
    // Longer data is accepted; only the first `required` bytes are read, as packed rows.
    if (snapshot.data.size() < required) {
        return std::unexpected(JpegError{"image data too short: length " + std::to_string(snapshot.data.size()) +
                                         ", required " + std::to_string(required)});
    }

    // An existing file is truncated and overwritten; mode 0644 is still reduced by the umask.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(JpegError{"cannot create " + output.string() + ": " + std::strerror(errno)});
    // Closes the descriptor on every return path below, including encoder failures.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // A JPEG holds sizes of 1 to 65535 pixels.
    if (width < 1 || height < 1 || width > 65535 || height > 65535) {
        return std::unexpected(JpegError{"invalid image size " + std::to_string(width) + "x" + std::to_string(height)});
    }
    tjhandle encoder = tjInitCompress();
    if (encoder == nullptr) return std::unexpected(JpegError{"cannot start the JPEG encoder"});
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    // A pitch of 0 means rows are width*4 bytes apart. Chroma is subsampled 4:2:0 at
    // k_jpeg_quality.
    const int rc = tjCompress2(encoder, snapshot.data.data(), width, 0, height, TJPF_BGRA, &jpeg, &jpeg_size,
                               TJSAMP_420, k_jpeg_quality, 0);
    // The message is copied before tjDestroy frees the handle that owns it.
    std::string encode_error = rc != 0 ? tjGetErrorStr2(encoder) : "";
    tjDestroy(encoder);
    if (rc != 0) {
        tjFree(jpeg);
        return std::unexpected(JpegError{"JPEG encoding failed: " + encode_error});
    }
    std::size_t written = 0;
    // Partial writes continue from where they stopped, and EINTR retries. A zero-byte write counts
    // as failure so the loop cannot spin.
    while (written < jpeg_size) {
        const ssize_t n = ::write(fd, jpeg + written, jpeg_size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string reason = n < 0 ? std::strerror(errno) : "nothing written";
            tjFree(jpeg);
            return std::unexpected(JpegError{"cannot write " + output.string() + ": " + reason});
        }
        written += static_cast<std::size_t>(n);
    }
    tjFree(jpeg);
    return {};
}

asio::awaitable<std::expected<void, FramegrabberError>> snapshot_main(asio::thread_pool& blocking) {
    // The guard lives to the end and is released only after the renderer is destroyed, so the
    // renderer's last messages are still logged.
    auto guard = keeper_common::init_logging(k_log_name);
    if (!guard) co_return failure(std::move(guard.error()));
    log().info("Started....");

    const auto resources = resource_path();
    if (!resources) co_return failure(resources.error());
    log().info("Resource Path: " + resources->string());

    auto created = qm::fcapi::ThumbnailRenderer::create(*resources);
    if (!created) co_return failure(std::move(created.error()));
    std::unique_ptr<qm::fcapi::ThumbnailRenderer> renderer = std::move(*created);

    const auto executor = co_await asio::this_coro::executor;
    auto [os_shutdown, window_thread] = watch_os_shutdown(executor);

    StdStream input(executor, STDIN_FILENO);
    StdStream output(executor, STDOUT_FILENO);
    Interrupts interrupts(executor);
    // Expiry at time_point::max means only a cancel ends a wait on this timer.
    asio::steady_timer wakeup(executor, asio::steady_timer::time_point::max());
    auto os_state = std::make_shared<OsShutdownState>();
    // The watcher holds a raw pointer to this local timer. ClearWakeup, destroyed before the
    // timer, nulls it so a later signal touches only the flag.
    os_state->wakeup = &wakeup;
    // The shared_ptr keeps the state alive for the detached watcher even after this frame ends.
    asio::co_spawn(executor, watch_shutdown(std::move(os_shutdown), os_state), asio::detached);
    struct ClearWakeup {
        OsShutdownState& state;
        ~ClearWakeup() { state.wakeup = nullptr; }
    } clear_wakeup{*os_state};

    // What a request freed goes back to the system once the program idles.
    IdleRelease idle(executor, k_idle_release_delay, release_free_memory);

    using asio::experimental::deferred;
    while (true) {
        // wait_for_one cancels the other branches once one completes. order[0] is the index of the
        // branch that completed first.
        auto [order, ex0, packet, ex1, interrupt, ex2, os_stop] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, next_packet(input.stream()), deferred),
                asio::co_spawn(executor, interrupted(interrupts), deferred),
                asio::co_spawn(executor, os_stop_requested(os_state, wakeup), deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        // A branch counts as ready only when it did not throw and did not report cancellation. A
        // branch cancelled late may still have finished, so several can be ready.
        const bool ready[3] = {!ex0 && packet.has_value(), !ex1 && interrupt.has_value(), !ex2 && os_stop};
        const std::exception_ptr errors[3] = {ex0, ex1, ex2};
        // Only the first completer's exception is rethrown; exceptions from cancelled branches are
        // ignored.
        if (errors[order[0]]) std::rethrow_exception(errors[order[0]]);

        // Several may be ready: look from a random branch on, in cyclic order.
        const int first = random_branch();
        int chosen = -1;
        for (int k = 0; k < 3 && chosen < 0; ++k) {
            if (ready[(first + k) % 3]) chosen = (first + k) % 3;
        }
        // If no branch is ready, chosen stays -1 and another pass begins.
        if (chosen == 0) {
            if (!*packet) co_return failure(packet->error());
            // A request that fails returns before request_answered, and the loop ends.
            idle.request_started();
            if (auto r = co_await handle_request(**packet, *renderer, output.stream(), blocking); !r) co_return r;
            idle.request_answered();
        } else if (chosen == 1) {
            if (!*interrupt) co_return failure(interrupt->error());
            log().info("Exiting due to Ctrl-C input");
            break;
        } else if (chosen == 2) {
            log().info("Exiting as we got a notification to stop from the OS");
            // The flag is set only after the hidden window's loop has ended, so this join does not
            // block on a running loop.
            window_thread.join();
            break;
        }
    }

    log().info("Framegrabber is finished");
    renderer.reset();
    guard->release();
    co_return std::expected<void, FramegrabberError>{};
}

}  // namespace framegrabber
