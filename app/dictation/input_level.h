// The console's input-level meter: one line per 100 ms at most while the
// microphone delivers levels, a 20-cell bar and the level with three
// decimals. It is a debug line: at the default level the log stays quiet
// while the user speaks.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "audio/capture/mic_capture.h"

namespace kelo::dictation {

// When the meter last wrote; owned by one listener.
struct InputLevelCell {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> last;  // guarded by mutex
};

// "[██████████··········] 0.500" for a level of 0.5; the level is clamped to 0..1.
std::string input_level_line(float level);

// Logs the line for `level` unless the cell logged less than 100 ms before `now`.
// Returns whether it wrote (or would have, at debug level).
bool log_input_level(InputLevelCell& cell, float level,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The meter as one of the capture's level sinks; it reads each pass's peak.
class InputLevelSink final : public audio::LevelSink {
public:
    void on_take_start() override {}
    void on_peak(float peak) override { log_input_level(cell_, peak); }
    void on_level(const audio::LevelFrame& frame) override { log_input_level(cell_, frame.peak); }

private:
    InputLevelCell cell_;
};

}  // namespace kelo::dictation
