// MicTrack: the microphone as one track of a capture. Unlike the dictation
// capture, the track is written while it is recorded, as mono samples at the
// device's own rate, into the TrackWriter handed over at start. Its timeline
// follows the wall clock: when the microphone stops delivering, silence is
// written for the missing time (and the stream rebuilt, at most three times
// per track), so everything recorded keeps its place beside the capture's
// other tracks.
//
// Threads: one "kelo-mic-track" per running track owns the stream, the writer
// and the loop state; the sound system's audio thread fills the ring. start
// blocks until the worker has opened the device and told the writer the
// format (or failed); stop blocks until the worker has drained the ring and
// finished the writer. Neither has a time limit. The callbacks run on the
// worker and must not call back into the MicTrack.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture/mic_capture.h"
#include "core/capture/track_source.h"
#include "core/util/clock.h"
#include "core/util/thread.h"
#include "platform/audio_device.h"

namespace kelo::audio {

// Told false when the track has carried only silence (or nothing) for too
// long: 45 s before any sound, 20 s after; told true when sound is back.
using TrackSilenceCallback = std::function<void(bool sound)>;
// The live level of each worker turn in 101 bars, each in [0, 1].
using TrackLevelCallback = std::function<void(const std::array<float, kLevelBars>& levels)>;
// Told once, on the worker, why the track could not go on (a write or the
// finish failed); the samples written before it stay in the file.
using TrackFailureCallback = std::function<void(const CoreError& error)>;

struct MicTrackConfig {
    std::shared_ptr<platform::AudioDeviceLayer> devices;
    std::optional<std::string> device;  // none: the system default input
    TrackSilenceCallback on_silence;    // may be empty
    TrackLevelCallback on_levels;       // may be empty
    TrackFailureCallback on_failure;    // may be empty
    std::shared_ptr<Clock> clock;       // none: the system clock
};

class MicTrack final : public capture_model::TrackSource {
public:
    explicit MicTrack(MicTrackConfig config);
    // A running track is stopped (and its writer finished); a failure is logged.
    ~MicTrack() override;
    MicTrack(const MicTrack&) = delete;
    MicTrack& operator=(const MicTrack&) = delete;

    bool records_system_output() const override { return false; }
    capture_model::SourceCapabilities capabilities() const override;
    // The stream's rate and one channel, once the writer has been told them.
    Expected<capture_model::TrackFormat, CoreError> start(
        std::unique_ptr<capture_model::TrackWriter> writer) override;
    Expected<capture_model::TrackReport, CoreError> stop() override;

    struct Outcome;  // what the worker leaves behind when it ends

private:
    MicTrackConfig config_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::optional<NamedThread> worker_;
    std::shared_ptr<Outcome> outcome_;
};

}  // namespace kelo::audio
