// The console input-level meter: a bar of the microphone level in the log,
// at most ten times a second, for whoever runs kelo from a terminal.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace kelo::shortcuts {

// Owned by one listener; the time of its last record.
struct LevelLogCell {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> last;  // guarded by mu
};

// Logs "[<20-cell bar>] <level>" (level clamped to [0, 1], three decimals)
// unless the previous record is less than 100 ms old. Any thread.
void log_input_level(LevelLogCell& cell, float level);
// The same at a given time, for tests.
void log_input_level(LevelLogCell& cell, float level, std::chrono::steady_clock::time_point now);

}  // namespace kelo::shortcuts
