#pragma once

// File-change notifications with a debouncer, on inotify.
//
// Every `Debouncer` of the process shares one inotify instance (the kernel
// allows only a few per user) and one notification thread that reads it and
// hands each raw change to the debouncers that watch the folder it concerns.
// Each debouncer queues those changes per path; its own debouncer thread looks
// for due changes every tick and hands everything due at one look to the
// handler as one batch. Errors collected meanwhile go to the handler as a batch
// of their own. A change is due once it is at least the debounce time old.
//
// A recursive watch is one inotify watch per folder; the folders below its root
// are joined by a thread of the shared instance, and folders that appear later
// are joined as they appear. A single file is watched through its folder and
// its changes are picked out by name, so a file that an editor replaces stays
// watched. A single file need not exist: while its folder is missing, or after
// that folder was removed or moved away, the nearest folder above it that
// exists is watched for the next folder on the way to appear, and the file is
// followed again, its creation reported, as soon as it is back. The two halves of a rename are
// joined through the inotify cookie into one event that names both paths. Two debouncers watching
// one folder share its inotify watch, which goes when the last of them stops watching it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/io_error.hpp"

namespace keeper_common::platform {

/// What happened to a path.
enum class EventKind { Any, Access, Create, Modify, Remove, Other };

/// "Any", "Access", "Create", "Modify", "Remove" or "Other".
[[nodiscard]] std::string_view event_kind_name(EventKind kind);

/// `path` in double quotation marks, escaped as every debug text is: the
/// debug form of a path in log fields.
[[nodiscard]] std::string debug_quote(const std::filesystem::path& path);

/// One debounced change: its kind and the paths it concerns (one as a rule, the
/// old and the new path for a rename whose halves were joined).
struct WatchEvent {
    EventKind kind = EventKind::Any;
    std::vector<std::filesystem::path> paths;

    [[nodiscard]] std::string debug() const;
    friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

/// A failure of the watcher: its kind and the paths it concerns.
struct WatchError {
    enum class Kind {
        Generic,        // `text` says what failed
        Io,             // `io` holds the operating-system error
        PathNotFound,   // the path to watch does not exist
        WatchNotFound,  // the path to unwatch is not watched
        MaxFilesWatch,  // the per-user limit of inotify watches is reached
    };
    Kind kind = Kind::Generic;
    std::string text;
    IoError io;
    std::vector<std::filesystem::path> paths;

    /// The error's text, followed by " about " and the paths when it has any.
    [[nodiscard]] std::string display() const;
    /// `WatchError { kind: ..., paths: [...] }` for log fields.
    [[nodiscard]] std::string debug() const;
};

/// `[e1, e2]` with each error's debug form.
[[nodiscard]] std::string debug_errors(const std::vector<WatchError>& errors);

/// One delivery of the debouncer: the changes due at one look, or the errors
/// collected since the previous look. Never empty.
using WatchBatch = std::variant<std::vector<WatchEvent>, std::vector<WatchError>>;

/// Called on the debouncer thread for every batch; it must not block for long
/// and must not call back into the `Debouncer`.
using BatchHandler = std::function<void(WatchBatch)>;

enum class RecursiveMode { Recursive, NonRecursive };

/// A debounced watcher over any number of watched paths. `watch` and `unwatch`
/// may be called from any one thread at a time; the handler runs on the
/// debouncer thread. Destroying it stops its thread and every watch of its own;
/// the shared inotify instance closes with the last debouncer.
class Debouncer {
  public:
    /// Starts the debouncer thread, and the shared inotify instance with its
    /// threads unless another debouncer runs it already. `tick` is the interval
    /// between looks for due changes; without one it is a quarter of
    /// `timeout`. Fails when inotify or a thread cannot be started.
    [[nodiscard]] static std::expected<std::unique_ptr<Debouncer>, WatchError> create(
        std::chrono::milliseconds timeout, std::optional<std::chrono::milliseconds> tick,
        BatchHandler handler);

    Debouncer(const Debouncer&) = delete;
    Debouncer& operator=(const Debouncer&) = delete;
    ~Debouncer();

    /// Watches `path`: a folder with every entry below it (recursive) or with
    /// its direct entries, or a single file, which need not exist yet (not
    /// recursive; a missing path is taken for a file to come, and its creation
    /// is reported as any change of it). Watching a path again replaces its
    /// watch. Success means `path` itself is watched; the folders below a
    /// recursive root are joined by the shared instance's thread right after,
    /// so that a large tree does not hold up the caller, and a folder there
    /// that cannot be watched arrives as an error batch, as does the failure
    /// to look for a single file's folder anew. Fails with `PathNotFound` when
    /// a recursive root does not exist, with `MaxFilesWatch` when the watch
    /// limit is reached, else with `Io`.
    [[nodiscard]] std::expected<void, WatchError> watch(const std::filesystem::path& path,
                                                        RecursiveMode mode);

    /// Stops watching `path` as it was given to `watch`; fails with
    /// `WatchNotFound` when it is not watched.
    [[nodiscard]] std::expected<void, WatchError> unwatch(const std::filesystem::path& path);

    /// The watch table, change queue and thread of one debouncer.
    struct State;
    /// The process's one inotify instance with its notification and join threads.
    class Notifier;

  private:
    Debouncer(std::shared_ptr<Notifier> notifier, std::shared_ptr<State> state);
    std::shared_ptr<Notifier> notifier_;
    std::shared_ptr<State> state_;
};

}  // namespace keeper_common::platform
