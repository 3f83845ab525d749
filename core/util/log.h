// The application's logger: records tagged with their module target
// ("kelo_vault::captures") go to standard error and to a rotating kelo.log,
// filtered by the directive list of KELO_LOG (default "info").
//
// Filter grammar: directives separated by commas, each a bare level (off,
// error, warn, info, debug, trace), a target prefix (all levels), or
// "<target>=<level>"; the whole list may end in "/<regex>" that a message
// must contain a match of. The longest matching target prefix decides.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"

namespace kelo::log {

enum class Level { trace, debug, info, warn, error, off };

// Parses "trace" .. "error"/"off" (case-insensitive); anything else is `fallback`.
Level parse_level(std::string_view text, Level fallback);

struct Directive {
    std::optional<std::string> target;  // none: every target
    Level level = Level::error;         // the most verbose level let through; off lets nothing through
    bool operator==(const Directive&) const = default;
};

struct FilterParse;
FilterParse parse_filter(std::string_view filter);

class Filter {
public:
    // Only errors, from every target: what an empty or wholly broken filter gives.
    Filter();

    // The most verbose level any directive lets through.
    Level max_level() const;
    // Whether a record of `level` from `target` is written; the message is
    // needed only when the filter holds a regular expression.
    bool allows(Level level, std::string_view target) const;
    bool allows_message(std::string_view message) const;

    const std::vector<Directive>& directives() const { return directives_; }
    bool has_pattern() const { return pattern_ != nullptr; }

private:
    friend FilterParse parse_filter(std::string_view filter);
    struct Pattern;
    std::vector<Directive> directives_;  // sorted by target length, shortest first
    std::shared_ptr<const Pattern> pattern_;
};

struct FilterParse {
    Filter filter;
    // One line per skipped part, as written to standard error:
    // "warning: invalid log filter 'x', ignoring it".
    std::vector<std::string> warnings;
};

// "[2026-12-17T04:27:01Z INFO  kelo_app_lib] message" (no line feed).
std::string format_record(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                          std::string_view message);

inline constexpr std::uint64_t kMaxFileBytes = 5'242'880;

struct Options {
    Filter filter;
    bool to_stderr = true;
    // The folder of kelo.log; none: no file output.
    std::optional<std::filesystem::path> folder;
    // A write that would take a non-empty kelo.log past this size rotates it
    // first (two dated copies kept beside the live file).
    std::uint64_t max_file_bytes = kMaxFileBytes;
    // The time stamped on records and on rotated files; none: the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
};

// Replaces the outputs and the filter; safe to call more than once. Without
// a call, records of info level and above go to standard error.
void configure(Options options);

// $XDG_STATE_HOME/com.fernwick.kelo/logs, else $HOME/.local/state/...; none
// without either.
std::optional<std::filesystem::path> log_dir();

// Makes `folder` (owner-only, 0700) and kelo.log in it (0600) and closes it
// again. None when both exist; otherwise the reason there is no log file:
// "<folder>: <error>" or "<file>: <error>".
std::optional<std::string> prepare_log_file(const std::filesystem::path& folder);

// Process start: reads KELO_LOG (unset or not UTF-8: "info"), writes the
// parse warnings to standard error, prepares the log folder and configures
// the logger. Returns the reason there is no log file this run, if any
// ("HOME is not set" without a folder).
std::optional<std::string> init_from_environment();

// Shorthand for tests and tools: standard error plus `<log_dir>/kelo.log`
// when `log_dir` is not empty, the filter from KELO_LOG.
void init(const std::filesystem::path& log_dir);

// Every target at exactly `level` (tests and tools).
void set_level(Level level);
// Whether any target takes records of `level`; callers skip formatting otherwise.
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    at(Level::debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    at(Level::info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    at(Level::warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    at(Level::error, target, f, std::forward<Args>(args)...);
}

}  // namespace kelo::log

// An Error in a log line or formatted text shows its display text.
template <>
struct fmt::formatter<kelo::Error> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const kelo::Error& error, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
