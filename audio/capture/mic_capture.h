// MicCapture: the dictation microphone. The recorder calls start and stop; a
// worker thread ("kelo-audio-worker", started by the first start) keeps the
// input stream, collects the take, reports levels, ends a take after trailing
// silence, rebuilds a failing stream and keeps the microphone warm between
// takes. stop hands back the take as mono 16 kHz samples.
//
// CaptureControls are the four settings the application changes while the
// capture runs (input device, auto-stop window, always-on microphone, live
// transcription); copies of a CaptureControls share the same slots.
//
// Threads: start and stop are called from the recorder's thread and block
// until the worker answers, at most the answer limits of the options; a
// worker that does not answer in time (a hung device) is left behind and the
// next start begins a fresh one. The sinks, the auto-stop callback and the
// transport classifier are called on the worker thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/capture/input_devices.h"
#include "core/dsp/voice_activity.h"
#include "core/error.h"
#include "core/recorder/audio_capture.h"
#include "core/util/clock.h"
#include "platform/audio_device.h"

namespace kelo::audio {

inline constexpr std::size_t kLevelBars = 101;

// One worker pass while recording.
struct LevelFrame {
    float peak = 0.0f;                     // largest absolute sample read, in [0, 1]
    std::array<float, kLevelBars> bars{};  // the newest part of the pass in 101 buckets
    bool has_audio = false;                // the pass read at least one sample
};

class LevelSink {
public:
    virtual ~LevelSink() = default;
    virtual void on_take_start() = 0;
    virtual void on_peak(float peak) = 0;  // not called by the dictation capture
    virtual void on_level(const LevelFrame& frame) = 0;
};

// Receives the whole take so far, at 16 kHz, from its beginning; copies what it keeps.
using LiveSampleSink = std::function<void(std::span<const float> take)>;

// A voice-activity detector shared with the application, behind its own mutex.
struct SharedDetector {
    std::mutex mu;
    std::unique_ptr<VoiceActivity> detector;
};

// Ends a take after trailing silence: the detector judges, the callback asks
// the dictation flow to stop the take (it must return at once).
struct AutoStopHook {
    std::shared_ptr<SharedDetector> detector;
    std::function<void()> callback;
};

class CaptureControls {
public:
    CaptureControls();

    // Taken at the next start.
    void set_input_device(std::optional<std::string> name);
    std::optional<std::string> input_device() const;
    // Milliseconds of trailing silence that end a take; none: off. Taken at the next start.
    void set_auto_stop(std::optional<std::uint32_t> window_ms);
    std::optional<std::uint32_t> auto_stop() const;
    // Read continuously by the worker.
    void set_always_on_microphone(bool on);
    bool always_on_microphone() const;
    void set_live_transcription(bool on);
    bool live_transcription() const;

private:
    struct Slots {
        mutable std::mutex device_mu;
        std::optional<std::string> input_device;
        mutable std::mutex auto_stop_mu;
        std::optional<std::uint32_t> auto_stop_ms;
        std::atomic<bool> always_on{false};
        std::atomic<bool> live_transcription{false};
    };
    std::shared_ptr<Slots> slots_;
};

struct MicCaptureConfig {
    std::shared_ptr<platform::AudioDeviceLayer> devices;
    CaptureControls controls;
    std::shared_ptr<LevelSink> level_sink;  // none: levels go nowhere
    std::optional<AutoStopHook> auto_stop;  // none: auto-stop never fires
    LiveSampleSink live_sink;               // empty: no live feed
    TransportClassifier classifier;         // empty: every device gets the base window
    std::uint32_t keep_warm_ms = 15000;     // idle time before the stream is released
    std::shared_ptr<Clock> clock;           // none: the system clock
    std::chrono::milliseconds start_answer_limit{15000};
    std::chrono::milliseconds stop_answer_limit{60000};
    std::chrono::milliseconds shutdown_limit{5000};  // how long dropping waits for the worker
};

class MicCapture final : public recorder::AudioCapture {
public:
    // Starts no thread and touches no device.
    explicit MicCapture(MicCaptureConfig config);
    // Ends the worker (a recording take is discarded) and waits for it.
    ~MicCapture() override;
    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;

    // Begins a take; returns once the worker records or has refused. The
    // sink is called on the worker thread with the take's 16 kHz samples as
    // they are converted.
    Expected<void, CoreError> start(recorder::TakeSink sink) override;
    // A take whose samples only stop hands back.
    Expected<void, CoreError> start() { return start(nullptr); }
    // Ends the take and returns it as mono 16 kHz samples.
    Expected<std::vector<float>, CoreError> stop() override;

private:
    struct WorkerThread;  // the worker over its command channel, with those left behind

    MicCaptureConfig config_;
    std::unique_ptr<WorkerThread> worker_;
};

}  // namespace kelo::audio
