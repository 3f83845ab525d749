// The console input-level meter.
#include "app/hotkeys/input_level.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/util/log.h"

namespace kelo::shortcuts {

void log_input_level(LevelLogCell& cell, float level) {
    log_input_level(cell, level, std::chrono::steady_clock::now());
}

void log_input_level(LevelLogCell& cell, float level, std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard lock(cell.mu);
        // After a record at 0 ms, a call at 50 ms returns here and one at 100 ms is logged. The
        // first call finds `last` empty and always passes.
        if (cell.last && now - *cell.last < std::chrono::milliseconds(100)) return;
        // Stored under the same lock as the test, so two threads cannot both pass for one
        // interval. The lock is released before the bar is built and logged.
        cell.last = now;
    }
    // NaN counts as silence: the comparisons below would keep it otherwise.
    const float clamped = std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 1.0f);
    // Rounds to the nearest cell: 0.5 fills 10, 0.02 gives 0.4 and fills none, 0.03 gives 0.6 and
    // fills one.
    const auto filled = static_cast<int>(std::lround(clamped * 20.0f));
    std::string bar;
    for (int i = 0; i < 20; ++i) bar += i < filled ? "█" : "·";
    log::info("kelo_app_lib::hotkeys", "[{}] {:.3f}", bar, clamped);
}

}  // namespace kelo::shortcuts
