// SystemAudioSource: the capture track source that records what this
// computer plays, beside the microphone track behind the same TrackSource
// port. The capture controller creates one per system-output track, sets its
// scope, channel count and sinks, starts it with the track's writer and stops
// it when the capture ends; capabilities alone need no start.
//
// While it runs a source owns one tap stream in a shared slot, the writer
// thread "kelo-system-audio-writer" that drains the tap into the track, and
// the scope follower "kelo-system-audio-scope" that rebuilds the tap when
// the application's streams or the default output change. Linux keeps 15
// bytes of a thread name, so the two run as "kelo-sa-writer" and
// "kelo-sa-scope"; logs give their full names.
//
// Threads: start, stop and the release run on the caller's thread. Lock
// order: the tap slot, then the carried counters; stop takes the counters
// only after releasing the slot.
//
// States: idle --start--> running --stop--> idle (stop always ends in idle,
// whatever fails); a source may be started again after a stop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/capture/track_source.h"
#include "core/util/thread.h"
#include "system-audio/follower.h"
#include "system-audio/writer.h"

namespace kelo::system_audio {

// Starts a named thread; spawn_named_thread unless a test replaces it.
using ThreadSpawner = std::function<Result<NamedThread>(
    const std::string& name, std::move_only_function<void()> body, std::size_t stack_bytes)>;

struct SystemAudioConfig {
    std::shared_ptr<platform::SoundServer> server;
    std::shared_ptr<clients::InstalledAppCache> apps;  // names streams by desktop entry; may be null
    std::shared_ptr<Clock> clock;                      // none: the system clock
    // What this computer can record; none: asks the server (system_audio_capabilities).
    std::function<capture_model::SourceCapabilities()> capabilities;
    ThreadSpawner spawn;  // none: spawn_named_thread
};

// With a sound server that answers with a default output: system output and
// one application's audio, this application's own sound included; else the
// reason it cannot record.
capture_model::SourceCapabilities system_audio_capabilities(platform::SoundServer& server);

class SystemAudioSource final : public capture_model::TrackSource {
public:
    explicit SystemAudioSource(SystemAudioConfig config);
    // A running source is stopped and its report discarded; a failure is logged.
    ~SystemAudioSource() override;
    SystemAudioSource(const SystemAudioSource&) = delete;
    SystemAudioSource& operator=(const SystemAudioSource&) = delete;

    // Set before start. Scope: the application id to record; none: everything.
    void set_scope(std::optional<std::string> app_id) { scope_ = std::move(app_id); }
    void set_channels(std::uint16_t channels) { channels_ = channels; }
    void set_signal_sink(SignalSink sink) { signal_sink_ = std::move(sink); }
    void set_level_sink(LevelSink sink) { level_sink_ = std::move(sink); }
    void set_failure_sink(FailureSink sink) { failure_sink_ = std::move(sink); }

    bool records_system_output() const override { return true; }
    capture_model::SourceCapabilities capabilities() const override;
    Expected<capture_model::TrackFormat, CoreError> start(
        std::unique_ptr<capture_model::TrackWriter> writer) override;
    Expected<capture_model::TrackReport, CoreError> stop() override;

private:
    struct WriterOutcome;

    SystemAudioConfig config_;
    std::optional<std::string> scope_;
    std::uint16_t channels_ = 1;
    SignalSink signal_sink_;
    LevelSink level_sink_;
    FailureSink failure_sink_;
    std::optional<Clock::TimePoint> started_at_;
    std::uint32_t rate_ = 0;
    std::shared_ptr<TapSlot> slot_ = std::make_shared<TapSlot>();
    std::shared_ptr<CarriedCounters> carried_ = std::make_shared<CarriedCounters>();
    std::shared_ptr<std::atomic<bool>> follower_running_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> writer_running_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> heard_audio_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> rate_diverged_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<NamedThread> follower_;
    std::optional<NamedThread> writer_;
    std::shared_ptr<WriterOutcome> writer_outcome_;
};

}  // namespace kelo::system_audio
