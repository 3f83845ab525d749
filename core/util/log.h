// The application's logger: one sink pair (standard error and a log file), a
// level filter from KELO_LOG (default "info"), records tagged with their
// module target ("kelo_vault::captures").
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string_view>

namespace kelo::log {

enum class Level { trace, debug, info, warn, error, off };

// Parses "trace" .. "error"/"off" (case-insensitive); anything else is `fallback`.
Level parse_level(std::string_view text, Level fallback);

// Sets up standard error plus `<log_dir>/kelo.log` when `log_dir` is not
// empty. The level comes from KELO_LOG. Safe to call more than once; later
// calls replace the sinks. Without a call, records go to standard error.
void init(const std::filesystem::path& log_dir);

void set_level(Level level);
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
