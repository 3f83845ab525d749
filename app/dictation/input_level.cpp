/*
 * Formats a microphone level as a text bar and logs it, at a limited rate.
 */
#include "app/dictation/input_level.h"

#include <cmath>

#include "core/util/log.h"

namespace kelo::dictation {

std::string input_level_line(float level) {
    if (!(level > 0.0f)) level = 0.0f;  // NaN reads as silence
    if (level > 1.0f) level = 1.0f;
    // Rounds to the nearest cell: 0.98 gives 19.6 and fills all 20, while 0.02 gives 0.4 and fills
    // none.
    const int filled = static_cast<int>(std::lround(level * 20.0f));
    std::string bar;
    for (int i = 0; i < 20; ++i) bar += i < filled ? "█" : "·";
    return fmt::format("[{}] {:.3f}", bar, level);
}

bool log_input_level(InputLevelCell& cell, float level, std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard lock(cell.mutex);
        // A refused call leaves `last` alone, so steady input cannot postpone the next line.
        if (cell.last && now - *cell.last < std::chrono::milliseconds(100)) return false;
        cell.last = now;
    }
    log::debug("kelo_app_lib::hotkeys", "{}", input_level_line(level));
    return true;
}

}  // namespace kelo::dictation
