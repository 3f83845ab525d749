// Starting a capture: which of the profile's sources can record now, the
// capture's library rows, one archive file and writer per source, the
// sources started, and the running capture handed to CaptureState. Every way
// of starting a capture (command, tray, call detection, socket) goes through
// begin_capture, on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/captures/capture_state.h"
#include "app/shell/app_states.h"
#include "core/settings/capture.h"
#include "core/util/error.h"
#include "vault/records.h"
#include "vault/tracks.h"

namespace kelo {
class SettingsState;
}

namespace kelo::captures {

// How one source's track is written.
struct TrackLayout {
    vault::TrackEncoding encoding;
    vault::ArchiveFormat format = vault::ArchiveFormat::OggOpus;
    std::uint16_t channels = 1;
    bool music = false;  // the Opus encoder tuned for music rather than voice

    std::string_view extension() const { return format == vault::ArchiveFormat::Flac ? "flac" : "opus"; }
};
// The microphone: Opus 32 kbit/s mono whatever the quality. System output:
// voice (or none) Opus 32 kbit/s mono, high fidelity Opus 128 kbit/s stereo,
// lossless 24-bit stereo FLAC.
TrackLayout track_layout(CaptureSource source, std::optional<ArchiveQuality> quality);

// Which sources a start opens and why the others are left out.
struct SourcePlan {
    std::vector<CaptureSource> kinds;  // microphone first
    std::optional<std::string> microphone_note;
    std::optional<std::string> system_note;
    std::optional<std::string> scope_app;
    bool self_audio_included = false;

    // The notes present, the microphone's first, joined with "; ".
    std::optional<std::string> notice() const;
};
// Fails with the audio error "nothing to record: …" when the profile has no
// source or none of its kinds can record.
Expected<SourcePlan, CoreError> plan_sources(const CaptureProfile& profile,
                                             const capture_model::InputDeviceCheck& microphone,
                                             const capture_model::SourceCapabilities& system_audio,
                                             const std::optional<std::string>& detected_app);

// What a start writes and opens, decided before anything is: the capture's
// rows (its session still preparing) and one track row and layout per kind
// of source that can record, microphone first.
struct CapturePlan {
    SourcePlan sources;
    vault::Recording recording;
    capture_model::CaptureSession session;
    struct Track {
        vault::AudioTrack row;
        TrackLayout layout;
    };
    std::vector<Track> tracks;
};
// The plan for a capture under `profile` from what the sources can do, made
// at `now` (wall-clock ms) with ids from `new_id`; plan_sources' error when
// nothing can record. Touches nothing.
Expected<CapturePlan, CoreError> plan_capture(const CaptureProfile& profile,
                                              const capture_model::InputDeviceCheck& microphone,
                                              const capture_model::SourceCapabilities& system_audio,
                                              const std::optional<std::string>& detected_app, bool manual,
                                              std::int64_t now, const std::function<std::string()>& new_id);

// Starts a capture under `profile`: `manual` for one the user started,
// `detected_app` for the application call detection heard. The status the
// windows were sent, or a text for the user. Claims the controller, plans,
// writes the rows and opens the tracks without its lock, then hands it the
// capture in one short step. A manual start is remembered as the profile
// "record" uses next, and the capture offers are republished.
Result<CaptureStatus> begin_capture(const AppHandle& app, bool manual,
                                    const std::optional<std::string>& detected_app,
                                    const CaptureProfile& profile);

// Stores the profile as the one "record" uses next, saving the settings only
// when it changed; a failed save is logged.
void remember_last_profile(SettingsState& settings, const std::string& profile_id);

}  // namespace kelo::captures
