#include "core/util/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::log {
namespace {

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::trace:
            return spdlog::level::trace;
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warn:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
        case Level::off:
            return spdlog::level::off;
    }
    return spdlog::level::info;
}

struct State {
    std::mutex mu;  // guards logger replacement
    std::shared_ptr<spdlog::logger> logger;
    std::atomic<int> level{static_cast<int>(Level::info)};
};

State& state() {
    static State s;
    return s;
}

Level level_from_env() {
    const char* v = std::getenv("KELO_LOG");
    return v ? parse_level(v, Level::info) : Level::info;
}

std::shared_ptr<spdlog::logger> make_logger(const std::filesystem::path& dir) {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        try {
            sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "kelo.log").string()));
        } catch (const spdlog::spdlog_ex&) {
            // No log file: standard error still works.
        }
    }
    auto logger = std::make_shared<spdlog::logger>("kelo", sinks.begin(), sinks.end());
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %v");
    logger->set_level(spdlog::level::trace);  // filtering happens in enabled()
    logger->flush_on(spdlog::level::warn);
    return logger;
}

std::shared_ptr<spdlog::logger> current() {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (!s.logger) {
        s.logger = make_logger({});
        s.level = static_cast<int>(level_from_env());
    }
    return s.logger;
}

}  // namespace

Level parse_level(std::string_view text, Level fallback) {
    std::string t(text);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t == "trace") return Level::trace;
    if (t == "debug") return Level::debug;
    if (t == "info") return Level::info;
    if (t == "warn" || t == "warning") return Level::warn;
    if (t == "error") return Level::error;
    if (t == "off") return Level::off;
    return fallback;
}

void init(const std::filesystem::path& log_dir) {
    State& s = state();
    auto logger = make_logger(log_dir);
    std::lock_guard lock(s.mu);
    s.logger = std::move(logger);
    s.level = static_cast<int>(level_from_env());
}

void set_level(Level level) {
    current();
    state().level = static_cast<int>(level);
}

bool enabled(Level level) {
    current();
    return level != Level::off && static_cast<int>(level) >= state().level.load();
}

void write(Level level, std::string_view target, std::string_view message) {
    current()->log(to_spd(level), "{}: {}", target, message);
}

}  // namespace kelo::log
