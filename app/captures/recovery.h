// Capture recovery, once per launch on "kelo-capture-recovery": sessions a
// crash or quit left preparing, recording or finalizing are measured again
// from their archive files (each track's length, whether it heard anything,
// its waveform; the recording's length) and marked interrupted.
#pragma once

#include <string>

#include "app/shell/app_states.h"
#include "core/util/error.h"

namespace kelo::captures {

// The thread's body; every failure is logged. Leaves alone the capture that
// is running and any that is being stopped.
void recover_interrupted(const AppHandle& app);
// Starts "kelo-capture-recovery" (detached).
Result<void> start_capture_recovery(const AppHandle& app);

}  // namespace kelo::captures
