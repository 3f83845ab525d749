// Stopping the capture: it leaves CaptureState first, its sources stop,
// its track and session rows are made final, the finaliser takes over, and
// the windows and the tray learn that nothing records any more.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_states.h"
#include "core/capture/track_source.h"
#include "core/util/error.h"
#include "vault/records.h"

namespace kelo::captures {

// Applies each report to its track (a missing report leaves the track as it
// is): length, heard audio and rate drift from the report, the start delay
// added to the offset. The capture's length: the largest offset + length.
std::uint32_t apply_reports(std::vector<vault::AudioTrack>& tracks,
                            const std::vector<std::optional<capture_model::TrackReport>>& reports);

// The stopped capture's id, or "The Vault is unavailable.", "Recording is
// unavailable." or "Nothing is recording.". After those checks a capture
// always leaves the running state; the one failure then is a stop whose rows
// the library would not take (kStopUnwritten with the reason): its files
// are kept and its finaliser writes the rows once the library takes them.
Result<std::string> end_capture(const AppHandle& app);

// For the program's exit: stops the running capture (or waits for a stop
// already under way) and then for the finalisers, at most `limit` in all, so
// the capture's rows and files are final before the process ends. True when
// everything was done in time; a stop still running then is left to end
// with the process, and recovery repairs its capture at the next start.
bool stop_for_exit(const AppHandle& app, std::chrono::milliseconds limit);

}  // namespace kelo::captures
