#include "common/platform/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace keeper_common::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Changes of a folder's entries, and the folder's own removal or move: a
// folder below a recursive root is followed through its parent's changes, but
// the folder of a single file has to be looked for anew when it goes.
constexpr std::uint32_t k_folder_mask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                        IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR;

// A rename's first half waits this long for its second half before it counts
// as a move out of the watched folders.
constexpr int k_move_pairing_ms = 50;

constexpr std::size_t k_read_buffer = 64 * 1024;

std::string quoted_list(const std::vector<fs::path>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quote(paths[i]);
    }
    return out + "]";
}

WatchError os_error(int err, const fs::path& path) {
    WatchError error;
    if (err == ENOENT) {
        error.kind = WatchError::Kind::PathNotFound;
    } else if (err == ENOSPC) {
        error.kind = WatchError::Kind::MaxFilesWatch;
    } else {
        error.kind = WatchError::Kind::Io;
        error.io = IoError::from(std::error_code(err, std::system_category()));
    }
    if (!path.empty()) error.paths.push_back(path);
    return error;
}

WatchError generic_error(std::string text, std::vector<fs::path> paths = {}) {
    WatchError error;
    error.kind = WatchError::Kind::Generic;
    error.text = std::move(text);
    error.paths = std::move(paths);
    return error;
}

// A folder that was removed, or replaced by a file, before it could be watched.
bool vanished(const WatchError& error) {
    return error.kind == WatchError::Kind::PathNotFound ||
           (error.kind == WatchError::Kind::Io && error.io.code.value() == ENOTDIR);
}

bool is_within(const fs::path& path, const fs::path& base) {
    auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return b == base.end();
}

fs::path rebase(const fs::path& path, const fs::path& from, const fs::path& to) {
    fs::path out = to;
    auto it = path.begin();
    for (auto b = from.begin(); b != from.end(); ++b) ++it;
    for (; it != path.end(); ++it) out /= *it;
    return out;
}

// The folders on the way to the single file `file`, from the top down to its
// own: "/", "/a" and "/a/b" for "/a/b/f"; a relative path starts at ".".
std::vector<fs::path> folders_on_the_way(const fs::path& file) {
    std::vector<fs::path> way;
    const fs::path parent = file.parent_path();
    if (parent.is_relative()) way.emplace_back(".");
    fs::path at;
    for (const auto& part : parent) {
        at /= part;
        way.push_back(at);
    }
    return way;
}

// Takes `path` out of every entry of `by_name`, dropping the entries emptied.
void forget(std::map<std::string, std::set<fs::path>>& by_name, const fs::path& path) {
    for (auto it = by_name.begin(); it != by_name.end();) {
        it->second.erase(path);
        it = it->second.empty() ? by_name.erase(it) : std::next(it);
    }
}

}  // namespace

std::string debug_quote(const fs::path& path) { return debug_quoted(path.native()); }

std::string_view event_kind_name(EventKind kind) {
    switch (kind) {
        case EventKind::Any:
            return "Any";
        case EventKind::Access:
            return "Access";
        case EventKind::Create:
            return "Create";
        case EventKind::Modify:
            return "Modify";
        case EventKind::Remove:
            return "Remove";
        case EventKind::Other:
            return "Other";
    }
    return "Other";
}

std::string WatchEvent::debug() const {
    return "WatchEvent { kind: " + std::string(event_kind_name(kind)) +
           ", paths: " + quoted_list(paths) + " }";
}

std::string WatchError::display() const {
    std::string text_of_kind;
    switch (kind) {
        case Kind::Generic:
            text_of_kind = text;
            break;
        case Kind::Io:
            text_of_kind = io.display();
            break;
        case Kind::PathNotFound:
            text_of_kind = "No path was found.";
            break;
        case Kind::WatchNotFound:
            text_of_kind = "No watch was found.";
            break;
        case Kind::MaxFilesWatch:
            text_of_kind = "OS file watch limit reached.";
            break;
    }
    if (paths.empty()) return text_of_kind;
    return text_of_kind + " about " + quoted_list(paths);
}

std::string WatchError::debug() const {
    std::string kind_text;
    switch (kind) {
        case Kind::Generic:
            kind_text = "Generic(" + debug_quote(text) + ")";
            break;
        case Kind::Io:
            kind_text = "Io(" + io.debug() + ")";
            break;
        case Kind::PathNotFound:
            kind_text = "PathNotFound";
            break;
        case Kind::WatchNotFound:
            kind_text = "WatchNotFound";
            break;
        case Kind::MaxFilesWatch:
            kind_text = "MaxFilesWatch";
            break;
    }
    return "WatchError { kind: " + kind_text + ", paths: " + quoted_list(paths) + " }";
}

std::string debug_errors(const std::vector<WatchError>& errors) {
    std::string out = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i > 0) out += ", ";
        out += errors[i].debug();
    }
    return out + "]";
}

// The process's one inotify instance with its two threads: the notification
// thread reads every raw change and hands it to each debouncer that watches
// the folder it concerns; the join thread lists the folders below recursive
// roots and watches them, one folder at a time per root in turn, so that a
// large tree neither holds up the caller of `watch` nor the other debouncers'
// joins. A folder has one watch descriptor however many debouncers watch it;
// the instance remembers who watches each descriptor and removes the kernel
// watch only when the last of them lets it go.
class Debouncer::Notifier {
  public:
    /// The running instance, or a new one when no debouncer holds one.
    [[nodiscard]] static std::expected<std::shared_ptr<Notifier>, WatchError> acquire();

    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;
    ~Notifier() { stop(); }

    /// Lets `state` receive changes of the folders it watches and lost changes.
    void attach(const std::shared_ptr<State>& state);
    /// Forgets `state` and lets go of every watch it holds.
    void detach(const State* state);
    /// Watches `folder` for `state`; the descriptor is shared with every other
    /// debouncer watching the same folder.
    [[nodiscard]] std::expected<int, WatchError> add(const fs::path& folder, State* state);
    /// Lets go of `state`'s interest in `wd`; the last one removes the watch.
    void remove(int wd, const State* state);
    /// Lists the folder watched as `wd` for `state` on the join thread, and
    /// every newly reached folder below it; with `whole`, every folder below
    /// it, reached before or not.
    void join(std::weak_ptr<State> state, int wd, bool whole);

  private:
    using Watchers = std::unordered_map<int, std::vector<State*>>;

    // The folders still to be listed for one debouncer's join.
    struct Join {
        std::weak_ptr<State> state;
        std::vector<int> folders;
        bool whole = false;
        std::set<int> seen;  // the folders listed or to be listed, for `whole`
    };

    Notifier() = default;
    void stop();
    void run_reader();
    void run_joiner();
    void dispatch(const inotify_event& ev, const std::string& name, Clock::time_point now,
                  std::unordered_map<State*, std::weak_ptr<State>>& moves_waiting);
    // The debouncers attached and still alive.
    std::vector<std::shared_ptr<State>> attached_states();
    void fail_all(const WatchError& error);
    // Takes `state` off the watchers of the descriptor at `it`; the last one
    // removes the kernel watch. Gives the entry after `it`'s.
    Watchers::iterator let_go(Watchers::iterator it, const State* state);

    int fd_ = -1;
    int wake_fd_ = -1;

    std::mutex mutex_;
    Watchers watchers_;  // who watches each descriptor
    std::unordered_map<const State*, std::weak_ptr<State>> attached_;

    std::mutex join_mutex_;
    std::condition_variable join_cv_;
    std::deque<Join> joins_;
    bool stopping_ = false;

    std::thread reader_;
    std::thread joiner_;
};

struct Debouncer::State : std::enable_shared_from_this<State> {
    // One inotify watch: a folder and who wants to hear about its entries.
    struct Folder {
        fs::path path;                 // the folder in the form its changes are reported
        std::set<fs::path> recursive;  // recursive roots that reach this folder
        std::set<fs::path> direct;     // this folder watched for its direct entries
        std::map<std::string, std::set<fs::path>>
            files;  // single files by name, in their watched forms
        // Missing folders on the way to single files, by name: the files, in
        // their watched forms, that wait here for a folder of that name.
        std::map<std::string, std::set<fs::path>> ways;

        [[nodiscard]] bool reports_all() const { return !recursive.empty() || !direct.empty(); }
        [[nodiscard]] bool unused() const {
            return !reports_all() && files.empty() && ways.empty();
        }
        // The single files watched through this folder or waiting in it.
        [[nodiscard]] std::set<fs::path> single_files() const {
            std::set<fs::path> all;
            for (const auto& by_name : {&files, &ways}) {
                for (const auto& [name, paths] : *by_name) all.insert(paths.begin(), paths.end());
            }
            return all;
        }
    };

    // One path given to `watch`.
    struct Root {
        bool file = false;
        bool recursive = false;
        std::set<int> wds;
    };

    // The first half of a rename, waiting for its second half.
    struct PendingMove {
        Clock::time_point time;
        std::vector<fs::path> paths;  // the reported forms of the old path
        fs::path old_path;            // the old path in its folder's form
        bool folder = false;
    };

    struct Queued {
        Clock::time_point time;
        WatchEvent event;
    };

    State(Notifier& notifier_, std::chrono::milliseconds timeout_, std::chrono::milliseconds tick_,
          BatchHandler handler_)
        : notifier(notifier_), timeout(timeout_), tick(tick_), handler(std::move(handler_)) {}

    // Valid until `stop`; after it nothing here calls the notifier.
    Notifier& notifier;
    const std::chrono::milliseconds timeout;
    const std::chrono::milliseconds tick;
    const BatchHandler handler;

    // The watch table, used by `watch`/`unwatch`, the notification thread and
    // the join thread.
    std::mutex table_mutex;
    bool stopped = false;
    std::unordered_map<int, Folder> folders;
    std::map<fs::path, Root> roots;
    std::map<std::uint32_t, PendingMove> pending_moves;

    // Changes waiting to be due, per path, and errors waiting for the next look.
    std::mutex queue_mutex;
    std::map<fs::path, std::deque<Queued>> queues;
    std::vector<WatchError> errors;

    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;

    std::thread looker;

    // ---- watch table (table_mutex held) ----

    std::expected<int, WatchError> add_watch(const fs::path& folder) {
        auto wd = notifier.add(folder, this);
        if (!wd) return wd;
        auto& entry = folders[*wd];
        if (entry.path.empty()) entry.path = folder;
        return wd;
    }

    void release(int wd) {
        auto it = folders.find(wd);
        if (it == folders.end() || !it->second.unused()) return;
        notifier.remove(wd, this);
        folders.erase(it);
        for (auto& [path, root] : roots) root.wds.erase(wd);
    }

    // Lets the recursive roots `reach` reach the folder watched as `wd`; true
    // when it was not reached by all of them before.
    bool widen(int wd, const std::set<fs::path>& reach) {
        auto& folder = folders[wd];
        bool widened = false;
        for (const auto& root : reach) {
            if (folder.recursive.insert(root).second) widened = true;
            if (auto r = roots.find(root); r != roots.end()) r->second.wds.insert(wd);
        }
        return widened;
    }

    // Watches `folder`, which lies below the recursive roots `reach`, and
    // has the folders below it joined: all of them for a folder renamed inside
    // the tree (a join that was listing it under its old name missed some),
    // else those not reached yet. A folder that is gone again before it could
    // be watched leaves nothing to watch.
    void join_folder(const fs::path& folder, const std::set<fs::path>& reach, bool renamed) {
        auto wd = add_watch(folder);
        if (!wd) {
            if (!vanished(wd.error())) push_error(wd.error());
            return;
        }
        widen(*wd, reach);
        notifier.join(weak_from_this(), *wd, renamed);
    }

    // One step of a join, on the join thread: watches the folders inside the
    // folder watched as `wd` for the roots that reach it now, and adds to
    // `below` those to be listed in turn: the folders this reached anew, or
    // with `whole` every folder not yet in `seen`. A folder that no root
    // reaches any more (unwatched, moved out or removed) is passed over, and
    // so is everything below it.
    void join_step(int wd, bool whole, std::set<int>& seen, std::vector<int>& below) {
        std::lock_guard lock(table_mutex);
        if (stopped) return;
        auto it = folders.find(wd);
        if (it == folders.end() || it->second.recursive.empty()) return;
        const fs::path folder = it->second.path;
        const std::set<fs::path> reach = it->second.recursive;
        std::error_code ec;
        for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end;
             entry.increment(ec)) {
            // The entry's type as the listing gave it, so that the files of a
            // large tree cost no call each; a link is not followed.
            std::error_code type_ec;
            if (entry->is_symlink(type_ec) || !entry->is_directory(type_ec)) continue;
            auto child = add_watch(entry->path());
            if (!child) {
                if (!vanished(child.error())) push_error(child.error());
                continue;
            }
            const bool widened = widen(*child, reach);
            if ((widened || whole) && seen.insert(*child).second) below.push_back(*child);
        }
    }

    // Forgets recursive reach of every folder at or below `top` (moved out).
    void drop_subtree(const fs::path& top) {
        std::vector<int> emptied;
        for (auto& [wd, folder] : folders) {
            if (!is_within(folder.path, top)) continue;
            for (const auto& root : folder.recursive) {
                if (auto r = roots.find(root); r != roots.end()) r->second.wds.erase(wd);
            }
            folder.recursive.clear();
            if (folder.unused()) emptied.push_back(wd);
        }
        for (const int wd : emptied) release(wd);
    }

    void remove_root(const fs::path& path) {
        auto node = roots.extract(path);
        if (node.empty()) return;
        const Root& root = node.mapped();
        for (const int wd : root.wds) {
            auto it = folders.find(wd);
            if (it == folders.end()) continue;
            auto& folder = it->second;
            if (root.file) {
                forget(folder.files, path);
                forget(folder.ways, path);
            } else if (root.recursive) {
                folder.recursive.erase(path);
            } else {
                folder.direct.erase(path);
            }
            release(wd);
        }
    }

    // Watches the single file `path` through its folder, picked out by name;
    // while that folder is missing, through the nearest folder above it that
    // exists, picking out the name of the next folder on the way, so that the
    // file is followed again as soon as its folder is back. With `report`, a
    // file found once its own folder is watched counts as created: it may
    // have come before the watch could see it. Gives the watch used; fails
    // when no folder on the way can be watched.
    std::expected<int, WatchError> arm_file(const fs::path& path, bool report) {
        const auto way = folders_on_the_way(path);
        std::size_t level = way.size() - 1;
        auto wd = add_watch(way[level]);
        // Up to the nearest folder that exists.
        while (!wd) {
            if (!vanished(wd.error()) || level == 0) return std::unexpected(wd.error());
            wd = add_watch(way[--level]);
        }
        // Down again through the folders that appeared before this watch
        // could see them; from here on, the watch sees them come.
        while (level + 1 < way.size()) {
            auto deeper = add_watch(way[level + 1]);
            if (!deeper) {
                if (!vanished(deeper.error())) push_error(deeper.error());
                break;
            }
            if (*deeper != *wd) release(*wd);
            wd = deeper;
            ++level;
        }
        auto& folder = folders[*wd];
        if (level + 1 < way.size()) {
            folder.ways[way[level + 1].filename().string()].insert(path);
            return *wd;
        }
        folder.files[path.filename().string()].insert(path);
        std::error_code ec;
        if (report && fs::exists(path, ec))
            push_event(Clock::now(), WatchEvent{EventKind::Create, {path}});
        return *wd;
    }

    // Looks for the single files `paths` anew: the folder they were watched
    // through, or waited in, was removed or moved away.
    void rearm_files(const std::set<fs::path>& paths) {
        for (const auto& path : paths) {
            auto it = roots.find(path);
            if (it == roots.end() || !it->second.file) continue;
            for (const int wd : std::exchange(it->second.wds, {})) {
                if (auto folder = folders.find(wd); folder != folders.end()) {
                    forget(folder->second.files, path);
                    forget(folder->second.ways, path);
                }
                release(wd);
            }
            auto wd = arm_file(path, true);
            if (!wd) {
                push_error(wd.error());
                continue;
            }
            it->second.wds = {*wd};
        }
    }

    std::expected<void, WatchError> watch(const fs::path& path, RecursiveMode mode) {
        std::lock_guard lock(table_mutex);
        remove_root(path);
        std::error_code ec;
        const auto status = fs::status(path, ec);
        // A single file, there or, when not recursive, yet to come.
        const bool absent =
            ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
        if ((!ec && fs::exists(status) && !fs::is_directory(status)) ||
            (absent && mode == RecursiveMode::NonRecursive)) {
            auto wd = arm_file(path, absent);
            if (!wd) return std::unexpected(wd.error());
            roots[path] = Root{true, false, {*wd}};
            return {};
        }
        if (ec && ec != std::errc::no_such_file_or_directory)
            return std::unexpected(os_error(ec.value(), path));
        if (!fs::exists(status)) return std::unexpected(os_error(ENOENT, path));

        auto wd = add_watch(path);
        if (!wd) return std::unexpected(wd.error());
        if (mode == RecursiveMode::Recursive) {
            roots[path] = Root{false, true, {}};
            widen(*wd, {path});
            notifier.join(weak_from_this(), *wd, false);
            return {};
        }
        folders[*wd].direct.insert(path);
        roots[path] = Root{false, false, {*wd}};
        return {};
    }

    std::expected<void, WatchError> unwatch(const fs::path& path) {
        std::lock_guard lock(table_mutex);
        if (!roots.contains(path)) {
            WatchError error;
            error.kind = WatchError::Kind::WatchNotFound;
            error.paths.push_back(path);
            return std::unexpected(error);
        }
        remove_root(path);
        return {};
    }

    // The forms in which a change of `name` inside `folder` is reported.
    static std::vector<fs::path> reported_paths(const Folder& folder, const std::string& name) {
        std::vector<fs::path> paths;
        if (folder.reports_all()) paths.push_back(folder.path / name);
        if (auto it = folder.files.find(name); it != folder.files.end()) {
            for (const auto& given : it->second) {
                if (std::ranges::find(paths, given) == paths.end()) paths.push_back(given);
            }
        }
        return paths;
    }

    // ---- raw changes, on the notification thread ----

    // The kernel has dropped changes: every debouncer may have missed some,
    // among them the arrival of a folder that a single file waits for, so
    // those files are looked for anew.
    void on_overflow() {
        {
            std::lock_guard lock(table_mutex);
            if (stopped) return;
            std::set<fs::path> waiting;
            for (const auto& [path, root] : roots) {
                if (!root.file) continue;
                const bool at_its_folder = std::ranges::any_of(root.wds, [&](int wd) {
                    auto it = folders.find(wd);
                    return it != folders.end() &&
                           it->second.files.contains(path.filename().string());
                });
                if (!at_its_folder) waiting.insert(path);
            }
            rearm_files(waiting);
        }
        push_error(generic_error("Change notifications were lost: the event queue overflowed"));
    }

    // The watch `wd` is gone (its folder was removed, or it was let go); the
    // single files watched through it are looked for anew.
    void on_ignored(int wd) {
        std::lock_guard lock(table_mutex);
        if (stopped) return;
        std::set<fs::path> files;
        if (auto it = folders.find(wd); it != folders.end()) {
            files = it->second.single_files();
            folders.erase(it);
        }
        for (auto& [path, root] : roots) root.wds.erase(wd);
        rearm_files(files);
    }

    void on_change(const inotify_event& ev, const std::string& name, Clock::time_point now) {
        std::lock_guard lock(table_mutex);
        if (stopped) return;
        auto it = folders.find(ev.wd);
        if (it == folders.end()) return;
        if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
            // The watch now follows a folder that is no longer at its path.
            rearm_files(it->second.single_files());
            return;
        }
        if (name.empty()) return;
        if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            if (auto way = it->second.ways.find(name); way != it->second.ways.end()) {
                // A folder on the way to single files has appeared.
                rearm_files(std::set<fs::path>(way->second));
                it = folders.find(ev.wd);
                if (it == folders.end()) return;
            }
        }
        const Folder& folder = it->second;
        const bool is_dir = (ev.mask & IN_ISDIR) != 0;
        const fs::path full = folder.path / name;
        auto paths = reported_paths(folder, name);
        const std::set<fs::path> reach = folder.recursive;  // copied: the table may change below

        if ((ev.mask & IN_MOVED_FROM) != 0) {
            pending_moves[ev.cookie] = PendingMove{now, std::move(paths), full, is_dir};
            return;
        }
        if ((ev.mask & IN_MOVED_TO) != 0) {
            auto from = pending_moves.extract(ev.cookie);
            if (from.empty()) {
                // Moved in from outside: a new entry.
                if (is_dir && !reach.empty()) join_folder(full, reach, false);
                push_each(now, EventKind::Create, paths);
                return;
            }
            PendingMove& move = from.mapped();
            if (move.folder) {
                for (auto& [wd, f] : folders) {
                    if (is_within(f.path, move.old_path))
                        f.path = rebase(f.path, move.old_path, full);
                }
                if (reach.empty()) {
                    drop_subtree(full);
                } else {
                    join_folder(full, reach, true);
                }
            }
            if (move.paths.empty()) {
                push_each(move.time, EventKind::Create, paths);
            } else if (paths.empty()) {
                push_each(move.time, EventKind::Remove, move.paths);
            } else {
                auto both = std::move(move.paths);
                both.insert(both.end(), paths.begin(), paths.end());
                push_event(move.time, WatchEvent{EventKind::Modify, std::move(both)});
            }
            return;
        }
        if ((ev.mask & IN_CREATE) != 0 && is_dir && !reach.empty()) join_folder(full, reach, false);

        EventKind kind = EventKind::Other;
        if ((ev.mask & IN_CREATE) != 0) {
            kind = EventKind::Create;
        } else if ((ev.mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
            kind = EventKind::Modify;
        } else if ((ev.mask & IN_CLOSE_WRITE) != 0) {
            kind = EventKind::Access;
        } else if ((ev.mask & IN_DELETE) != 0) {
            kind = EventKind::Remove;
        }
        push_each(now, kind, paths);
    }

    // One change for each form in which the path is reported.
    void push_each(Clock::time_point time, EventKind kind, const std::vector<fs::path>& paths) {
        for (const auto& path : paths) push_event(time, WatchEvent{kind, {path}});
    }

    [[nodiscard]] bool has_pending_moves() {
        std::lock_guard lock(table_mutex);
        return !pending_moves.empty();
    }

    // First halves of renames read by `cutoff` whose second half never came:
    // moves out.
    void flush_moves(Clock::time_point cutoff) {
        std::lock_guard lock(table_mutex);
        for (auto it = pending_moves.begin(); it != pending_moves.end();) {
            const PendingMove& move = it->second;
            if (move.time > cutoff) {
                ++it;
                continue;
            }
            if (move.folder) drop_subtree(move.old_path);
            push_each(move.time, EventKind::Remove, move.paths);
            it = pending_moves.erase(it);
        }
    }

    // ---- debounce queue ----

    void push_error(WatchError error) {
        std::lock_guard lock(queue_mutex);
        errors.push_back(std::move(error));
    }

    void push_event(Clock::time_point time, WatchEvent event) {
        std::lock_guard lock(queue_mutex);
        auto& queue = queues[event.paths.back()];
        const bool single = event.paths.size() == 1;
        // A change like one still waiting adds nothing: the waiting one is
        // delivered after this one happened.
        if (event.kind != EventKind::Remove &&
            std::ranges::any_of(queue, [&](const Queued& q) { return q.event == event; })) {
            return;
        }
        switch (event.kind) {
            case EventKind::Remove:
                // Whatever happened before, the path is gone now.
                queue.clear();
                break;
            case EventKind::Create:
            case EventKind::Modify:
                // A new file's writes belong to its creation.
                if (single && !queue.empty() && queue.front().event.kind == EventKind::Create &&
                    queue.front().event.paths.size() == 1) {
                    return;
                }
                break;
            default:
                break;
        }
        queue.push_back(Queued{time, std::move(event)});
    }

    // Takes every change at least `timeout` old; of the changes of one path
    // with the same kind only the last is kept.
    void look(Clock::time_point now) {
        std::vector<Queued> due;
        std::vector<WatchError> due_errors;
        {
            std::lock_guard lock(queue_mutex);
            for (auto it = queues.begin(); it != queues.end();) {
                auto& queue = it->second;
                const std::size_t first = due.size();
                while (!queue.empty() && now - queue.front().time >= timeout) {
                    Queued next = std::move(queue.front());
                    queue.pop_front();
                    auto same =
                        std::find_if(due.begin() + static_cast<std::ptrdiff_t>(first), due.end(),
                                     [&](const Queued& q) { return q.event == next.event; });
                    if (same != due.end()) due.erase(same);
                    due.push_back(std::move(next));
                }
                it = queue.empty() ? queues.erase(it) : std::next(it);
            }
            due_errors = std::exchange(errors, {});
        }
        std::ranges::stable_sort(due, {}, &Queued::time);
        if (!due.empty()) {
            std::vector<WatchEvent> events;
            events.reserve(due.size());
            for (auto& q : due) events.push_back(std::move(q.event));
            handler(WatchBatch(std::in_place_index<0>, std::move(events)));
        }
        if (!due_errors.empty()) handler(WatchBatch(std::in_place_index<1>, std::move(due_errors)));
    }

    void run_looker() {
        auto next = Clock::now() + tick;
        std::unique_lock lock(stop_mutex);
        for (;;) {
            if (stop_cv.wait_until(lock, next, [this] { return stopping; })) return;
            lock.unlock();
            look(Clock::now());
            lock.lock();
            next += tick;
            if (next < Clock::now()) next = Clock::now() + tick;
        }
    }

    // Ends every watch of this debouncer and its thread. The notification and
    // join threads may still hold this state for a moment; they find it
    // stopped and leave it alone.
    void stop() {
        {
            std::lock_guard lock(table_mutex);
            stopped = true;
            folders.clear();
            roots.clear();
            pending_moves.clear();
        }
        notifier.detach(this);
        {
            std::lock_guard lock(stop_mutex);
            stopping = true;
        }
        stop_cv.notify_all();
        if (looker.joinable()) looker.join();
    }
};

std::expected<std::shared_ptr<Debouncer::Notifier>, WatchError> Debouncer::Notifier::acquire() {
    static std::mutex mutex;
    static std::weak_ptr<Notifier> running;
    std::lock_guard lock(mutex);
    if (auto notifier = running.lock()) return notifier;
    std::shared_ptr<Notifier> notifier(new Notifier);
    notifier->fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notifier->fd_ < 0) return std::unexpected(os_error(errno, {}));
    notifier->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (notifier->wake_fd_ < 0) return std::unexpected(os_error(errno, {}));
    try {
        notifier->reader_ = std::thread([n = notifier.get()] { n->run_reader(); });
        notifier->joiner_ = std::thread([n = notifier.get()] { n->run_joiner(); });
    } catch (const std::system_error& e) {
        return std::unexpected(WatchError{WatchError::Kind::Io, {}, IoError::from(e.code()), {}});
    }
    running = notifier;
    return notifier;
}

void Debouncer::Notifier::stop() {
    {
        std::lock_guard lock(join_mutex_);
        stopping_ = true;
    }
    join_cv_.notify_all();
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
    if (reader_.joinable()) reader_.join();
    if (joiner_.joinable()) joiner_.join();
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Debouncer::Notifier::attach(const std::shared_ptr<State>& state) {
    std::lock_guard lock(mutex_);
    attached_[state.get()] = state;
}

void Debouncer::Notifier::detach(const State* state) {
    std::lock_guard lock(mutex_);
    attached_.erase(state);
    for (auto it = watchers_.begin(); it != watchers_.end();) it = let_go(it, state);
}

std::expected<int, WatchError> Debouncer::Notifier::add(const fs::path& folder, State* state) {
    std::lock_guard lock(mutex_);
    const int wd = inotify_add_watch(fd_, folder.c_str(), k_folder_mask);
    if (wd < 0) return std::unexpected(os_error(errno, folder));
    auto& list = watchers_[wd];
    if (std::ranges::find(list, state) == list.end()) list.push_back(state);
    return wd;
}

void Debouncer::Notifier::remove(int wd, const State* state) {
    std::lock_guard lock(mutex_);
    if (auto it = watchers_.find(wd); it != watchers_.end()) let_go(it, state);
}

Debouncer::Notifier::Watchers::iterator Debouncer::Notifier::let_go(Watchers::iterator it,
                                                                    const State* state) {
    std::erase(it->second, state);
    if (!it->second.empty()) return std::next(it);
    // The watch may be gone already with its folder; nothing to undo then.
    (void)inotify_rm_watch(fd_, it->first);
    return watchers_.erase(it);
}

void Debouncer::Notifier::join(std::weak_ptr<State> state, int wd, bool whole) {
    {
        std::lock_guard lock(join_mutex_);
        joins_.push_back(Join{std::move(state), {wd}, whole, {wd}});
    }
    join_cv_.notify_one();
}

void Debouncer::Notifier::run_joiner() {
    std::unique_lock lock(join_mutex_);
    for (;;) {
        join_cv_.wait(lock, [this] { return stopping_ || !joins_.empty(); });
        if (stopping_) return;
        Join join = std::move(joins_.front());
        joins_.pop_front();
        lock.unlock();
        const int wd = join.folders.back();
        join.folders.pop_back();
        if (auto state = join.state.lock()) {
            state->join_step(wd, join.whole, join.seen, join.folders);
        } else {
            join.folders.clear();
        }
        lock.lock();
        // One folder per turn: the other joins waiting go first.
        if (!join.folders.empty()) joins_.push_back(std::move(join));
    }
}

std::vector<std::shared_ptr<Debouncer::State>> Debouncer::Notifier::attached_states() {
    std::vector<std::shared_ptr<State>> states;
    std::lock_guard lock(mutex_);
    for (const auto& [key, weak] : attached_) {
        if (auto state = weak.lock()) states.push_back(std::move(state));
    }
    return states;
}

void Debouncer::Notifier::fail_all(const WatchError& error) {
    for (const auto& state : attached_states()) state->push_error(error);
}

void Debouncer::Notifier::dispatch(
    const inotify_event& ev, const std::string& name, Clock::time_point now,
    std::unordered_map<State*, std::weak_ptr<State>>& moves_waiting) {
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        for (const auto& state : attached_states()) state->on_overflow();
        return;
    }
    const bool ignored = (ev.mask & IN_IGNORED) != 0;
    std::vector<std::shared_ptr<State>> targets;
    {
        std::lock_guard lock(mutex_);
        auto it = watchers_.find(ev.wd);
        if (it == watchers_.end()) return;
        for (const State* watcher : it->second) {
            auto found = attached_.find(watcher);
            if (found == attached_.end()) continue;
            if (auto state = found->second.lock()) targets.push_back(std::move(state));
        }
        // The kernel has dropped the watch: nobody holds it any more.
        if (ignored) watchers_.erase(it);
    }
    for (const auto& state : targets) {
        if (ignored) {
            state->on_ignored(ev.wd);
        } else {
            state->on_change(ev, name, now);
            if (state->has_pending_moves()) moves_waiting[state.get()] = state;
        }
    }
}

void Debouncer::Notifier::run_reader() {
    std::vector<char> buffer(k_read_buffer);
    // Debouncers holding first halves of renames, waiting for second halves.
    std::unordered_map<State*, std::weak_ptr<State>> moves_waiting;
    const auto flush = [&](Clock::time_point cutoff) {
        for (auto it = moves_waiting.begin(); it != moves_waiting.end();) {
            auto state = it->second.lock();
            if (state) state->flush_moves(cutoff);
            it = state && state->has_pending_moves() ? std::next(it) : moves_waiting.erase(it);
        }
    };
    const auto pairing = std::chrono::milliseconds(k_move_pairing_ms);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, moves_waiting.empty() ? -1 : k_move_pairing_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail_all(WatchError{WatchError::Kind::Io, {}, IoError::last_os_error(), {}});
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        if (ready == 0) {
            // Quiet for the pairing time: no second half is coming.
            flush(Clock::time_point::max());
            continue;
        }
        const auto now = Clock::now();
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            fail_all(WatchError{WatchError::Kind::Io, {}, IoError::last_os_error(), {}});
            return;
        }
        std::size_t offset = 0;
        while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
            inotify_event ev;
            std::memcpy(&ev, buffer.data() + offset, sizeof ev);
            const char* name_start = buffer.data() + offset + sizeof(inotify_event);
            const std::string name(name_start, strnlen(name_start, ev.len));
            dispatch(ev, name, now, moves_waiting);
            offset += sizeof(inotify_event) + ev.len;
        }
        // The second half of a rename follows its first at once; one read at
        // least the pairing time later would have brought it.
        flush(now - pairing);
    }
}

std::expected<std::unique_ptr<Debouncer>, WatchError> Debouncer::create(
    std::chrono::milliseconds timeout, std::optional<std::chrono::milliseconds> tick,
    BatchHandler handler) {
    const auto interval = tick.value_or(timeout / 4);
    if (interval <= std::chrono::milliseconds::zero()) {
        return std::unexpected(generic_error("The debouncer's tick interval must be positive"));
    }
    auto notifier = Notifier::acquire();
    if (!notifier) return std::unexpected(notifier.error());
    auto state = std::make_shared<State>(**notifier, timeout, interval, std::move(handler));
    (*notifier)->attach(state);
    try {
        state->looker = std::thread([s = state.get()] { s->run_looker(); });
    } catch (const std::system_error& e) {
        state->stop();
        return std::unexpected(WatchError{WatchError::Kind::Io, {}, IoError::from(e.code()), {}});
    }
    return std::unique_ptr<Debouncer>(new Debouncer(std::move(*notifier), std::move(state)));
}

Debouncer::Debouncer(std::shared_ptr<Notifier> notifier, std::shared_ptr<State> state)
    : notifier_(std::move(notifier)), state_(std::move(state)) {}

Debouncer::~Debouncer() {
    state_->stop();
    // The shared instance may close here, after this debouncer let go of it.
    state_.reset();
    notifier_.reset();
}

std::expected<void, WatchError> Debouncer::watch(const fs::path& path, RecursiveMode mode) {
    return state_->watch(path, mode);
}

std::expected<void, WatchError> Debouncer::unwatch(const fs::path& path) {
    return state_->unwatch(path);
}

}  // namespace keeper_common::platform
