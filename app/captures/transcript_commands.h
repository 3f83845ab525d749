// The commands that act on a recorded capture's transcript and audio:
// queuing or retrying its transcription, copying its timestamped transcript,
// re-cleaning its segments with a dictation profile's text chain into a new
// current version, renaming it and deleting its audio. Each answers once, on
// the thread that dispatches commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/captures/command_support.h"
#include "app/settings/settings.h"
#include "app/shell/app_states.h"
#include "app/shell/state_ports.h"
#include "core/recorder/delivery.h"

namespace kelo::captures {

inline constexpr std::string_view kNothingToReclean = "This capture has no transcript to re-clean.";

// The capture's JobUpdate: without `profile_id` its queued or running job as
// it is, its failed job queued again under the same id, or a new job; with
// one, always a new job under that profile.
Answer transcribe_capture(const AppHandle& app, const VaultAccess& access, const std::string& id,
                          const std::optional<std::string>& profile_id);
// Without a clipboard, the clipboard error that says so.
Answer copy_capture_transcript(const TrackNaming& naming, const VaultAccess& access,
                               recorder::Clipboard* clipboard, const std::string& id);
Answer reclean_capture(const VaultAccess& access, const SettingsState& settings, const std::string& id,
                       const std::string& profile_id, std::int64_t now_ms);
// A title blank after trimming (or none) clears it.
Answer set_capture_title(const VaultAccess& access, const std::string& id,
                         const std::optional<std::string>& title);
Answer delete_capture_audio(const VaultAccess& access, const std::string& id);

}  // namespace kelo::captures
