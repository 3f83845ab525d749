// What the capture commands of the main window share: the answer type, the
// open library or the text that says there is none, the check every id from
// a page passes before it reaches a query or a path, and the labels of a
// capture's tracks with what they are named from.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/jobs/jobs.h"
#include "app/shell/core_failure.h"
#include "app/shell/state_ports.h"
#include "core/capture/transcript.h"
#include "core/error.h"
#include "core/settings/capture.h"
#include "core/util/error.h"
#include "vault/vault.h"

namespace kelo {
class SettingsState;
}

namespace kelo::captures {

// A JSON text, or the failure whose message the page shows.
using Answer = Result<std::string>;

inline constexpr std::string_view kCaptureGone = "That recording no longer exists.";
inline constexpr std::string_view kTrackGone = "That track no longer exists.";
inline constexpr std::string_view kNoTranscriptYet = "This recording has no transcript yet.";

// The open library while it may be used, else "The Vault is unavailable."
// (unavailable).
Result<std::shared_ptr<vault::Vault>> open_library(const VaultAccess& access);

// Ok for an id in UUID form; anything else is answered `gone`, as an id
// naming nothing would be (not_found), without asking the library.
Result<void> require_uuid(std::string_view id, std::string_view gone = kCaptureGone);

// What a capture's tracks are named from, handed on by the command that
// shows them: the settings the capture's profile is found in (null: none
// registered) and the jobs' services, which know the microphone's and the
// recorded applications' names.
struct TrackNaming {
    const SettingsState* settings = nullptr;
    jobs::JobServices services;
};

// The display label of each of a capture's tracks, in track order, under
// the capture's profile (none: it was deleted).
std::vector<capture_model::TrackLabel> capture_track_labels(const jobs::JobServices& services,
                                                            const std::vector<vault::AudioTrack>& tracks,
                                                            const std::optional<CaptureProfile>& profile);

// The label of the segment's track, else "Microphone" or "System audio" by its source.
std::string segment_label(const capture_model::CaptureSegment& segment,
                          const std::vector<capture_model::TrackLabel>& labels);

}  // namespace kelo::captures
