/*
 * Sets up and drives the program's logging: events are filtered per target, packed into one
 * payload string and handed to an spdlog asynchronous logger. Its single background thread passes
 * them to a sink that writes one line per event into a weekly rolling file. init_logging parses
 * the filter from the environment, builds and opens the sink, and publishes logger and filter
 * through two atomic shared pointers that detail::level_for and detail::emit read on each call.
 * LogGuard::release clears the logger and shuts spdlog down, after which both entry points do
 * nothing.
 */
#include "common/logging.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "common/json/utf8.hpp"
#include "common/platform/folders.hpp"
#include "common/text.hpp"

namespace keeper_common {

namespace {

// Separators that carry the target and the fields of an event through the
// background writer's queue to the file sink, which lays the line out.
constexpr char k_target_end = '\x1d';
// Payload layout: target, k_target_end, message, then for each field k_field_start, name,
// k_value_start, value; render splits on these.
constexpr char k_field_start = '\x1f';
constexpr char k_value_start = '\x1e';

// prune deletes down to one fewer than this, so the newly created file makes ten.
constexpr std::size_t k_max_log_files = 10;
constexpr std::size_t k_queue_size = 8192;

// Case-insensitive, so "WARN" and "warn" both give Warn; any other word, "warning" included, gives
// nullopt.
std::optional<LogLevel> parse_level(std::string_view word) {
    std::string lower(word);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return LogLevel::Trace;
    if (lower == "debug") return LogLevel::Debug;
    if (lower == "info") return LogLevel::Info;
    if (lower == "warn") return LogLevel::Warn;
    if (lower == "error") return LogLevel::Error;
    if (lower == "off") return LogLevel::Off;
    return std::nullopt;
}

// Letters, digits, '_' and ':' only: "a::b" passes while "a-b", "a b" and the empty string fail.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::ranges::all_of(target, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':'; });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// UTC with microseconds: 2025-02-18T10:11:12.123456Z.
std::string timestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Flooring to days and taking hh_mm_ss of the remainder keeps the time of day non-negative,
    // also for instants before the epoch.
    const auto day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss time(floor<microseconds>(t - day));
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::Trace: return spdlog::level::trace;
        case LogLevel::Debug: return spdlog::level::debug;
        case LogLevel::Info: return spdlog::level::info;
        case LogLevel::Warn: return spdlog::level::warn;
        case LogLevel::Error: return spdlog::level::err;
        case LogLevel::Off: return spdlog::level::off;
    }
    return spdlog::level::off;
}

// Padded to five characters so the columns after it line up; critical and any other level print as
// ERROR.
std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        case spdlog::level::err: return "ERROR";
        default: return "ERROR";
    }
}

std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "\x1b[35m";
        case spdlog::level::debug: return "\x1b[34m";
        case spdlog::level::info: return "\x1b[32m";
        case spdlog::level::warn: return "\x1b[33m";
        default: return "\x1b[31m";
    }
}

// Writes each event as one line to the file of the current weekly period,
// opening the next period's file when it begins (and pruning old ones when
// that file is new).
class WeeklyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    WeeklyFileSink(std::filesystem::path folder, std::string prefix, bool colours)
        : folder_(std::move(folder)), prefix_(std::move(prefix)), colours_(colours) {}

    ~WeeklyFileSink() override {
        if (file_ != nullptr) std::fclose(file_);
    }

    // Creates the folder and opens the current file.
    std::expected<void, LogSetupError> open_initial() {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        if (ec) {
            return std::unexpected(
                LogSetupError{LogSetupError::BadInit{"failed to create log directory", IoError::from(ec)}});
        }
        if (!open_for(std::chrono::system_clock::now())) {
            return std::unexpected(LogSetupError{
                LogSetupError::BadInit{"failed to create initial log file", IoError::last_os_error()}});
        }
        return {};
    }

protected:
    // base_sink holds its mutex around this call. A message at or after next_rotation_ switches
    // files; a null file_, left by a failed open, makes every message retry the open, and while it
    // fails the message is dropped.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.time >= next_rotation_ || file_ == nullptr) open_for(msg.time);
        if (file_ == nullptr) return;
        const std::string line = render(msg);
        std::fwrite(line.data(), 1, line.size(), file_);
        // The writer runs on its own thread, so lines go out as they come.
        std::fflush(file_);
    }

    void flush_() override {
        if (file_ != nullptr) std::fflush(file_);
    }

private:
    // The current file is closed first, so at most one is open. next_rotation_ is set even when
    // fopen fails; file_ then stays null and sink_it_ retries. Append mode keeps earlier runs of
    // the same week in one file.
    bool open_for(std::chrono::system_clock::time_point now) {
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
        const auto name = rolling_file_name(prefix_, "txt", now);
        // Old files are pruned only before a new file is created; reopening the
        // period's existing file (every start within the same week) deletes nothing.
        std::error_code ec;
        if (!std::filesystem::exists(folder_ / name, ec)) prune();
        file_ = std::fopen((folder_ / name).c_str(), "ab");
        next_rotation_ = next_rotation(now);
        return file_ != nullptr;
    }

    // When ten or more files of this program are present, deletes the oldest
    // so that nine remain before a new one is created.
    void prune() {
        std::error_code ec;
        std::vector<std::string> names;
        const std::string head = prefix_ + ".";
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
            const auto name = entry.path().filename().string();
            // Only names of the form prefix, dot, ten characters, ".txt" count, which is head plus
            // 14; other files are left alone, and errors from listing or removing are ignored.
            if (name.size() == head.size() + 14 && name.starts_with(head) && name.ends_with(".txt")) {
                names.push_back(name);
            }
        }
        if (names.size() < k_max_log_files) return;
        // The date in the name sorts the files from oldest to newest.
        std::ranges::sort(names);
        // With 12 matching files, excess is 12 - 9 = 3, and the three that sort first are removed.
        const std::size_t excess = names.size() - (k_max_log_files - 1);
        for (std::size_t i = 0; i < excess; ++i) std::filesystem::remove(folder_ / names[i], ec);
    }

    // Splits the payload built by detail::emit. Without k_target_end the whole payload is taken as
    // target and the message is empty; the fields part keeps its leading k_field_start, which the
    // loop strips from each field.
    std::string render(const spdlog::details::log_msg& msg) const {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        const auto target_end = payload.find(k_target_end);
        const std::string_view target = payload.substr(0, target_end);
        std::string_view rest = target_end == std::string_view::npos ? "" : payload.substr(target_end + 1);
        const auto fields_start = rest.find(k_field_start);
        const std::string_view message = rest.substr(0, fields_start);
        rest = fields_start == std::string_view::npos ? "" : rest.substr(fields_start);

        std::string line;
        line.reserve(payload.size() + 64);
        auto out = std::back_inserter(line);
        const auto ts = timestamp(msg.time);
        if (colours_) {
            fmt::format_to(out, "\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", ts, level_colour(msg.level),
                           level_text(msg.level), target, message);
        } else {
            fmt::format_to(out, "{} {} {}: {}", ts, level_text(msg.level), target, message);
        }
        while (!rest.empty()) {
            rest.remove_prefix(1);
            const auto next = rest.find(k_field_start);
            const std::string_view field = rest.substr(0, next);
            rest = next == std::string_view::npos ? "" : rest.substr(next);
            const auto eq = field.find(k_value_start);
            const auto name = field.substr(0, eq);
            // A field lacking k_value_start prints with an empty value.
            const auto value = eq == std::string_view::npos ? "" : field.substr(eq + 1);
            if (colours_) {
                fmt::format_to(out, " \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", name, value);
            } else {
                fmt::format_to(out, " {}={}", name, value);
            }
        }
        line.push_back('\n');
        return line;
    }

    std::filesystem::path folder_;
    std::string prefix_;
    bool colours_;
    std::FILE* file_ = nullptr;
    std::chrono::system_clock::time_point next_rotation_{};
};

// Guarded by mutex: bridge_installed rejects a repeated init_logging call, installed marks a
// completed setup.
struct LogState {
    std::mutex mutex;
    bool installed = false;
    bool bridge_installed = false;
};

LogState& state() {
    static LogState s;
    return s;
}

// Stored by init_logging and read without the mutex by detail::level_for and detail::emit; release
// sets g_logger back to null.
std::atomic<std::shared_ptr<const LogFilter>> g_filter;
std::atomic<std::shared_ptr<spdlog::logger>> g_logger;

// Texts longer than k_logged_value_limit are cut by cut_for_log first; either way they pass
// through append_controls_escaped.
void append_loggable(std::string& out, std::string_view text) {
    if (text.size() <= k_logged_value_limit) {
        append_controls_escaped(out, text);
    } else {
        append_controls_escaped(out, cut_for_log(text, k_logged_value_limit));
    }
}

}  // namespace

std::string loggable(std::string_view text) {
    std::string out;
    append_loggable(out, text);
    return out;
}

// Splits at commas and trims each piece; empty pieces are skipped, so "" or " , " yields no
// directive and the default info for every target is added at the end. The first bad piece fails
// the whole parse. "warn,keeper::db=debug" gives {"", Warn} and {"keeper::db", Debug}.
std::expected<LogFilter, std::string> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    std::string_view rest = text;
    while (!trim(rest).empty() || !rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view raw = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::string_view directive = trim(raw);
        if (directive.empty()) {
            if (comma == std::string_view::npos) break;
            continue;
        }
        const auto eq = directive.find('=');
        if (eq == std::string_view::npos) {
            // Level words are tried before targets, so a target spelled like a level, such as
            // "debug", cannot be given bare.
            if (auto level = parse_level(directive)) {
                filter.directives_.push_back({"", *level});
            } else if (valid_target(directive)) {
                // A bare target enables everything of it.
                filter.directives_.push_back({std::string(directive), LogLevel::Trace});
            } else {
                return std::unexpected("invalid filter directive '" + std::string(directive) + "'");
            }
            continue;
        }
        const auto target = trim(directive.substr(0, eq));
        const auto level_word = trim(directive.substr(eq + 1));
        if (!valid_target(target)) {
            return std::unexpected("invalid target '" + std::string(target) + "' in filter directive '" +
                                   std::string(directive) + "'");
        }
        const auto level = parse_level(level_word);
        if (!level) {
            return std::unexpected("invalid level '" + std::string(level_word) + "' in filter directive '" +
                                   std::string(directive) + "'");
        }
        filter.directives_.push_back({std::string(target), *level});
    }
    if (filter.directives_.empty()) filter.directives_.push_back({"", LogLevel::Info});
    return filter;
}

LogLevel LogFilter::level_for(std::string_view target) const {
    // The longest matching target wins, and among equal lengths the later directive, since >=
    // replaces; the empty target matches everything. With {"", Warn} and {"keeper::db", Debug},
    // "keeper::db::pool" gives Debug while "keeper::dbx" fails the segment test and gives Warn.
    const LogDirective* best = nullptr;
    for (const auto& d : directives_) {
        if (!target.starts_with(d.target)) continue;
        // A target directive matches whole path segments only.
        if (!d.target.empty() && target.size() > d.target.size() && !target.substr(d.target.size()).starts_with("::"))
            continue;
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    // Without a matching directive only the default level passes.
    return best == nullptr ? LogLevel::Info : best->level;
}

// Maps a 1-based day of the year to the day its period starts on: days 1 to 7 give 1, later days
// round down to a multiple of seven, so day 20 gives 14 and day 27 gives 21.
int rotation_day_of_year(int day_of_year) { return day_of_year <= 7 ? 1 : day_of_year / 7 * 7; }

std::chrono::sys_days rotation_period_start(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const sys_days day = floor<days>(t);
    const year_month_day ymd(day);
    const sys_days jan1 = sys_days(ymd.year() / January / 1);
    const int day_of_year = static_cast<int>((day - jan1).count()) + 1;
    return jan1 + days(rotation_day_of_year(day_of_year) - 1);
}

std::chrono::system_clock::time_point next_rotation(std::chrono::system_clock::time_point t) {
    // The start of the period holding the instant a week later, at midnight UTC: from day 20 that
    // is day 27, giving the start of day 21. Near the year end it crosses over: day 364 plus seven
    // lands on day 6 of the next year, whose period starts on its day 1.
    return rotation_period_start(t + std::chrono::days(7));
}

// Gives prefix.YYYY-MM-DD.suffix for the period's first day; the fixed-width date makes names sort
// by time, which prune relies on.
std::string rolling_file_name(std::string_view prefix, std::string_view suffix, std::chrono::system_clock::time_point t) {
    const std::chrono::year_month_day ymd(rotation_period_start(t));
    return fmt::format("{}.{:04}-{:02}-{:02}.{}", prefix, static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), suffix);
}

// Each kind renders as fixed text; only BadEnvironment and BadInit add their parse error or their
// context and source.
std::string LogSetupError::debug() const {
    struct Visitor {
        std::string operator()(const GlobalDispatch&) const {
            return "GlobalDispatch(SetGlobalDefaultError { \"a global default trace dispatcher has already been set\" })";
        }
        std::string operator()(const Log&) const {
            return "Log(SetLoggerError(\"attempted to set a logger after the logging system was already initialized\"))";
        }
        std::string operator()(const InvalidConfiguration&) const { return "InvalidConfiguration"; }
        std::string operator()(const BadEnvironment& e) const {
            return "BadEnvironment(ParseError(\"" + e.parse_error + "\"))";
        }
        std::string operator()(const BadInit& e) const {
            return "BadInit(InitError { context: \"" + e.context + "\", source: \"" + e.error.display() + "\" })";
        }
    };
    return std::visit(Visitor{}, kind);
}

// Releases what this guard holds before taking the other's state, which leaves the other inactive
// so its own release does nothing.
LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        release();
        active_ = std::exchange(other.active_, false);
    }
    return *this;
}

// Only the first release of an active guard acts. Clearing g_logger first makes detail::level_for
// report Off and detail::emit return at once; the logger is flushed before spdlog shuts down.
void LogGuard::release() {
    if (!std::exchange(active_, false)) return;
    auto logger = g_logger.exchange(nullptr);
    if (logger) logger->flush();
    logger.reset();
    // Joins the writer thread once the queue is drained.
    spdlog::shutdown();
}

std::expected<LogGuard, LogSetupError> init_logging(std::string_view log_name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);

    // 1. The bridge for libraries' own log records: only one per process.
    if (s.bridge_installed) return std::unexpected(LogSetupError{LogSetupError::Log{}});
    // Set before any later step, so every later call fails with Log even when this one fails
    // further on.
    s.bridge_installed = true;

    // 2. The level filter.
    // An unset filter, or one that is not valid UTF-8, counts as empty.
    const char* env = std::getenv(k_log_filter_env);
    // An unset or non-UTF-8 variable parses as empty and so yields the default info filter.
    const std::string_view filter_text = env == nullptr || !json::is_valid_utf8(env) ? "" : env;
    auto filter = LogFilter::parse(filter_text);
    if (!filter) return std::unexpected(LogSetupError{LogSetupError::BadEnvironment{filter.error()}});

    // 3. The log folder's root.
    auto root = platform::local_app_data_dir();
    if (!root) {
        std::fputs("Failed to find user's local application data directory.\n", stderr);
        std::fputs(
            "Failed to set up file-based logging because we couldn't determine a root directory for log storage.\n",
            stderr);
        return std::unexpected(LogSetupError{LogSetupError::InvalidConfiguration{}});
    }

    // 6. Colours, decided before the sink is built.
    const char* no_color = std::getenv("NO_COLOR");
    // Colours stay on unless NO_COLOR is set to a non-empty UTF-8 value.
    const bool colours = no_color == nullptr || *no_color == '\0' || !json::is_valid_utf8(no_color);

    // 4. The weekly rolling file.
    auto sink = std::make_shared<WeeklyFileSink>(*root / "Quillmarsh" / "Orvalis" / "Logs", std::string(log_name),
                                                 colours);
    // The file is opened before any global is touched, so a failed open leaves the logger unset.
    if (auto opened = sink->open_initial(); !opened) return std::unexpected(opened.error());

    // 7. Installed once per process.
    if (s.installed) return std::unexpected(LogSetupError{LogSetupError::GlobalDispatch{}});

    // 5. The background writer.
    spdlog::init_thread_pool(k_queue_size, 1);
    auto logger = std::make_shared<spdlog::async_logger>("keeper", sink, spdlog::thread_pool(),
                                                         spdlog::async_overflow_policy::block);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::err);

    s.installed = true;
    g_logger.store(logger);
    g_filter.store(std::make_shared<const LogFilter>(std::move(*filter)));
    return LogGuard(true);
}

namespace detail {

LogLevel level_for(std::string_view target) {
    auto filter = g_filter.load(std::memory_order_acquire);
    // Off until both logger and filter are stored by init_logging, and again once release clears
    // the logger.
    if (!filter || !g_logger.load(std::memory_order_relaxed)) return LogLevel::Off;
    return filter->level_for(target);
}

void emit(LogLevel level, std::string_view target, std::string_view message, const LogField* fields,
          std::size_t count) {
    auto logger = g_logger.load(std::memory_order_acquire);
    if (!logger) return;
    std::string payload;
    payload.reserve(target.size() + message.size() + 32 * count + 2);
    payload.append(target);
    payload.push_back(k_target_end);
    // The separators are control characters: escaped in the texts, they
    // cannot occur inside them.
    append_loggable(payload, message);
    for (std::size_t i = 0; i < count; ++i) {
        payload.push_back(k_field_start);
        payload.append(fields[i].name);
        payload.push_back(k_value_start);
        append_loggable(payload, fields[i].value);
    }
    logger->log(to_spdlog(level), std::string_view(payload));
}

}  // namespace detail

}  // namespace keeper_common
