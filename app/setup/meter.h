// The set-up view's microphone meter: the microphone named in the settings
// opened as a capture track that records nothing, its level frames folded
// into per-bucket peaks, and those peaks sent to the main window as
// "setup-meter" {"samples": [101 numbers]} about every 16 ms of frame time.
//
// States: stopped (the SetupMeter slot is empty: at start-up, after a stop,
// after a failed start) -> running (the slot holds the way to stop its
// track) -> stopped. A start while running replaces the meter.
//
// Threads: starts serialise on SetupMeter's lock, held while the old track
// stops and the new one opens; the level sink runs on the track's worker
// "kelo-mic-track" and holds MeterPeaks' lock only to merge and copy.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "app/dictation/dictation.h"
#include "app/settings/settings.h"
#include "app/shell/app_states.h"
#include "app/shell/shared_states.h"
#include "audio/capture/mic_capture.h"
#include "audio/capture/mic_track.h"
#include "core/capture/track_source.h"
#include "core/util/clock.h"
#include "core/util/result.h"
#include "platform/audio_device.h"
#include "platform/microphone_access.h"

namespace kelo::setup {

using MeterFrame = std::array<float, audio::kLevelBars>;

// What the level sink gathers between two events; new for every start.
struct MeterPeaks {
    explicit MeterPeaks(Clock::TimePoint start) : last_frame(start) {}

    std::mutex mu;  // guards every member
    MeterFrame peaks{};
    std::uint32_t elapsed_ms = 0;    // whole ms of frame time since the last event (saturating)
    std::uint64_t remainder_us = 0;  // below a whole millisecond
    Clock::TimePoint last_frame;
};

// Folds one level frame that arrived at `now` into `state`: each peak keeps
// the larger of itself and the value clamped to 0..1 (a value that is no
// number changes nothing). When more than 15 ms have gathered, the peaks
// are handed back for an event and reset, and the gathered time keeps only
// its low four bits.
std::optional<MeterFrame> fold_level_frame(MeterPeaks& state, std::span<const float, audio::kLevelBars> frame,
                                           Clock::TimePoint now);

// {"samples":[...]} with the 101 peaks in bucket order.
std::string meter_payload(const MeterFrame& peaks);

// The microphone track's level callback: folds each frame at `clock`'s time
// and sends the due events to the window "main" (failures dropped).
audio::TrackLevelCallback meter_level_sink(std::shared_ptr<dictation::EventSink> events,
                                           std::shared_ptr<MeterPeaks> state, std::shared_ptr<Clock> clock);

// A track writer that keeps nothing; it reports a duration of 0 ms.
class DiscardWriter final : public capture_model::TrackWriter {
public:
    Expected<void, CoreError> set_format(std::uint32_t, std::uint16_t) override { return {}; }
    Expected<void, CoreError> write(std::span<const float>) override { return {}; }
    Expected<std::uint32_t, CoreError> finish() override { return 0; }
};

// What the meter starts with, handed on by the command.
struct MeterParts {
    std::shared_ptr<platform::MicrophoneAccess> access;  // none: not granted
    // Both are there once the microphone is granted (a programming error
    // otherwise): the settings name the input device, the slot holds the meter.
    std::shared_ptr<const SettingsState> settings;
    std::shared_ptr<SetupMeter> meter;
    std::shared_ptr<platform::AudioDeviceLayer> devices;  // none: no sound system
    std::shared_ptr<dictation::EventSink> events;         // none: the levels go nowhere
    std::shared_ptr<Clock> clock;                         // none: the system clock
};

// start_setup_meter's work: "kelo does not have microphone access yet"
// (and nothing changed) unless the microphone is granted; else the meter
// runs on the settings' input device, replacing a running one, or the
// microphone track's error text (then no meter runs).
Result<void> start_meter(const MeterParts& parts);

}  // namespace kelo::setup
