#pragma once

// Process-wide structured logging: one logger per target (a module path such as
// `mediakeeper::db::actor`), all writing through one background writer to the
// weekly rolling file of the program. Events are a level, a target, a message
// and named fields, written as `name=value` after the message.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/io_error.hpp"

namespace keeper_common {

enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

/// One named field of a log event, already rendered as text.
struct LogField {
    std::string_view name;
    std::string value;
};

/// A field `name=value`; the value is rendered with its fmt formatter.
template <class T>
[[nodiscard]] LogField kv(std::string_view name, const T& value) {
    return LogField{name, fmt::format("{}", value)};
}

/// One level directive: events of targets starting with `target` (all targets
/// when empty) pass from `level` upwards.
struct LogDirective {
    std::string target;
    LogLevel level;
    friend bool operator==(const LogDirective&, const LogDirective&) = default;
};

/// A parsed level filter: the most specific (longest) matching target prefix wins.
class LogFilter {
public:
    /// Parses directives separated by commas: a level word (`trace`, `debug`,
    /// `info`, `warn`, `error`, `off`, any case) or `target=level`. The empty
    /// text yields the default directive INFO. Fails with the parse error's text.
    [[nodiscard]] static std::expected<LogFilter, std::string> parse(std::string_view text);

    /// The lowest level that passes for `target`.
    [[nodiscard]] LogLevel level_for(std::string_view target) const;
    [[nodiscard]] const std::vector<LogDirective>& directives() const { return directives_; }

private:
    std::vector<LogDirective> directives_;
};

/// The first day of the weekly rotation period that contains `day_of_year`
/// (1-based): days 1 to 7 give 1, later days round down to a multiple of 7.
[[nodiscard]] int rotation_day_of_year(int day_of_year);
/// The first day (UTC midnight) of the rotation period containing `t`.
[[nodiscard]] std::chrono::sys_days rotation_period_start(std::chrono::system_clock::time_point t);
/// The moment the next period begins for a file opened at `t`.
[[nodiscard]] std::chrono::system_clock::time_point next_rotation(std::chrono::system_clock::time_point t);
/// "<prefix>.YYYY-MM-DD.<suffix>" for the period containing `t`.
[[nodiscard]] std::string rolling_file_name(std::string_view prefix, std::string_view suffix,
                                            std::chrono::system_clock::time_point t);

/// The error of `init_logging`. It has no display text of its own; `debug()`
/// renders it structurally as variant name and wrapped cause.
struct LogSetupError {
    struct GlobalDispatch {};
    struct Log {};
    struct InvalidConfiguration {};
    struct BadEnvironment {
        std::string parse_error;
    };
    struct BadInit {
        std::string context;
        IoError error;
    };
    std::variant<GlobalDispatch, Log, InvalidConfiguration, BadEnvironment, BadInit> kind;

    [[nodiscard]] std::string debug() const;
};

/// Keeps the background writer running; releasing it flushes the queued lines
/// and stops the writer thread. Hold it until the program's main body ends.
class LogGuard {
public:
    LogGuard() = default;
    LogGuard(LogGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
    LogGuard& operator=(LogGuard&& other) noexcept;
    LogGuard(const LogGuard&) = delete;
    LogGuard& operator=(const LogGuard&) = delete;
    ~LogGuard() { release(); }

    /// Flushes and stops the writer; later events are dropped.
    void release();

private:
    friend std::expected<LogGuard, LogSetupError> init_logging(std::string_view);
    explicit LogGuard(bool active) : active_(active) {}
    bool active_ = false;
};

/// Installs the process-wide logging system writing to
/// `<local app data>/Quillmarsh/Orvalis/Logs/<log_name>.<date>.txt`, filtered
/// by `KEEPER_LOG`, coloured unless `NO_COLOR` is non-empty. Call once, first.
[[nodiscard]] std::expected<LogGuard, LogSetupError> init_logging(std::string_view log_name);

/// The environment variable that holds the level filter.
inline constexpr const char* k_log_filter_env = "KEEPER_LOG";

/// The most bytes of one message or field value that a log line shows.
inline constexpr std::size_t k_logged_value_limit = 4096;

/// A message or field value as a log line shows it: cut to
/// `k_logged_value_limit` bytes as `cut_for_log` cuts a client's text, with
/// its control characters escaped, so that no value can end the line, forge
/// another one or reach a terminal as a command. The log writer applies it to
/// every event; other text is left as it is.
[[nodiscard]] std::string loggable(std::string_view text);

namespace detail {
void emit(LogLevel level, std::string_view target, std::string_view message, const LogField* fields,
          std::size_t count);
/// The lowest level that passes for `target`; Off before `init_logging`.
LogLevel level_for(std::string_view target);
}  // namespace detail

/// A logger for one target. Cheap to copy; safe to use from any thread.
class Logger {
public:
    explicit Logger(std::string target) : target_(std::move(target)) {}

    [[nodiscard]] bool enabled(LogLevel level) const { return level >= current_level(); }
    [[nodiscard]] const std::string& target() const { return target_; }

    template <class... F>
    void log(LogLevel level, std::string_view message, F&&... fields) const {
        if (!enabled(level)) return;
        const LogField list[] = {LogField{}, LogField(std::forward<F>(fields))...};
        detail::emit(level, target_, message, list + 1, sizeof...(F));
    }
    template <class... F>
    void trace(std::string_view m, F&&... f) const { log(LogLevel::Trace, m, std::forward<F>(f)...); }
    template <class... F>
    void debug(std::string_view m, F&&... f) const { log(LogLevel::Debug, m, std::forward<F>(f)...); }
    template <class... F>
    void info(std::string_view m, F&&... f) const { log(LogLevel::Info, m, std::forward<F>(f)...); }
    template <class... F>
    void warn(std::string_view m, F&&... f) const { log(LogLevel::Warn, m, std::forward<F>(f)...); }
    template <class... F>
    void error(std::string_view m, F&&... f) const { log(LogLevel::Error, m, std::forward<F>(f)...); }

private:
    LogLevel current_level() const { return detail::level_for(target_); }

    std::string target_;
};

/// The logger of `target`.
[[nodiscard]] inline Logger logger(std::string_view target) { return Logger(std::string(target)); }

}  // namespace keeper_common
