// The engine's one log sink. Every engine message goes through log_printf; the
// sink keeps no state beyond an optional callback slot, so any thread may log.
#pragma once

#include <cstdint>

namespace transcribe {

enum LogLevel : int32_t {
    kLogInfo = 1,
    kLogWarn = 2,
    kLogError = 3,
    kLogDebug = 4,
};

// Formats printf-style into 1024 bytes (longer messages are cut to 1023) and
// hands the line to the callback slot, or to standard error with a line feed.
void log_printf(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The process-wide callback slot. The C interface offers no setter; tests use
// it to read what the engine logged. Null restores standard error.
using LogCallback = void (*)(int32_t level, const char* text, void* user_data);
void set_log_callback(LogCallback callback, void* user_data);

}  // namespace transcribe
