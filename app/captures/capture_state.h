// The capture controller's shared state: at most one capture records at a
// time, and CaptureState holds everything stopping it needs (its session and
// track rows as written, its live sources and the library it writes to).
// Starting fills it, stopping empties it, everyone else reads its status.
//
// Also here: the status record the windows see, the port through which the
// controller makes its sources (the microphone track, system audio), and the
// hooks into parts the controller reports to (capture offers, call
// detection) whose owners register them.
//
// Lock order: the capture-state mutex before the settings lock and before the
// library's connection lock; nobody takes it while holding either.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/captures/track_measure.h"
#include "app/shell/app_states.h"
#include "core/capture/offers.h"
#include "core/capture/session.h"
#include "core/capture/track_source.h"
#include "core/util/clock.h"
#include "platform/audio_device.h"
#include "vault/tracks.h"
#include "vault/vault.h"

namespace kelo::captures {

inline constexpr std::string_view kLog = "kelo_app_lib::captures";

inline constexpr std::string_view kVaultUnavailable = "The Vault is unavailable.";
inline constexpr std::string_view kRecordingUnavailable = "Recording is unavailable.";
inline constexpr std::string_view kHistoryOff =
    "Recordings are stored in the Vault, so History must be on (Settings → History).";
inline constexpr std::string_view kAlreadyRunning = "A recording is already running.";
inline constexpr std::string_view kNothingRecording = "Nothing is recording.";
inline constexpr std::string_view kStillSaving =
    "The last recording is still being saved. Try again in a moment.";
inline constexpr std::string_view kNoSourceOpened =
    "kelo could not open any audio source for this recording.";
// A stop whose rows could not be written, before the reason.
inline constexpr std::string_view kStopUnwritten =
    "The recording stopped and its audio is kept, but the library can't be written, so it isn't saved "
    "yet; kelo saves it, and transcribes it when it should, as soon as it can.";
// A start refused because the library cannot be written, before the reason.
inline constexpr std::string_view kStartUnwritable =
    "kelo can't record, because the library can't be written.";

// What the windows are told about the capture ("capture-status").
struct CaptureStatus {
    std::optional<std::string> id;  // none: nothing records
    std::uint32_t elapsed_ms = 0;
    std::optional<std::string> alert;

    static CaptureStatus idle() { return {}; }
    // {"id":…,"elapsed_ms":…,"alert":…}, compact, keys in that order.
    std::string json() const;
    bool operator==(const CaptureStatus&) const = default;
};

// Milliseconds from `started_at` to `end` (both since the epoch): 0 when the
// end lies before the start, capped at the 32-bit limit.
std::uint32_t elapsed_between(std::int64_t started_at, std::int64_t end);
// The clock's wall time in ms since the epoch; 0 when it reads before it.
std::int64_t wall_ms(const Clock& clock);

// One instant of the wall clock, for the session's transitions: the start
// and the stop each decide "now" once.
class WallInstant final : public Clock {
public:
    explicit WallInstant(std::int64_t ms) : ms_(ms) {}
    TimePoint now() const override { return {}; }
    std::int64_t unix_millis() const override { return ms_; }
    void sleep_for(Duration) override {}

private:
    std::int64_t ms_;
};

// One level frame of a source: the peak of each of 101 slices of a chunk.
inline constexpr std::size_t kMeterSlots = 101;
using LevelFrame = std::array<float, kMeterSlots>;

// What a source reports to the controller while it records; both are called
// on the source's own thread.
struct SourceSinks {
    std::function<void(const LevelFrame&)> levels;
    // false: the source has heard nothing for a while; true: sound is back.
    std::function<void(bool sound)> silence;
    // The track could not be written on (a full disk); called once.
    std::function<void(const CoreError& error)> failed;
};

// Why a track stopped before its capture did, as its source reported it on
// its own thread; the stop reads it. Thread-safe.
class TrackFault {
public:
    // Keeps the first text; false when one was already kept.
    bool set(std::string text);
    std::optional<std::string> text() const;

private:
    mutable std::mutex mu_;
    std::optional<std::string> text_;  // guarded by mu_
};

struct SystemAudioRequest {
    std::optional<std::string> scope_app;  // none: the whole system
    vault::TrackEncoding encoding = vault::TrackEncoding::lossy(32000);
    std::uint16_t channels = 1;
    SourceSinks sinks;
};

// Where a capture's sources come from. Thread-safe.
class CaptureSources {
public:
    virtual ~CaptureSources() = default;
    virtual capture_model::InputDeviceCheck check_microphone(const std::optional<std::string>& device) = 0;
    // The name the device choice resolves to (none: the default); none when unknown.
    virtual std::optional<std::string> microphone_name(const std::optional<std::string>& device) = 0;
    // What system audio can record here, asked without starting anything.
    virtual capture_model::SourceCapabilities system_audio_capabilities() = 0;
    virtual std::unique_ptr<capture_model::TrackSource> microphone(const std::optional<std::string>& device,
                                                                   SourceSinks sinks) = 0;
    // Null when this build cannot record system audio.
    virtual std::unique_ptr<capture_model::TrackSource> system_audio(SystemAudioRequest request) = 0;
};

// The desktop's sources: the microphone track over the device layer, and
// system audio through the two functions when they are given (without them
// system audio is unavailable).
class DeviceSources final : public CaptureSources {
public:
    explicit DeviceSources(std::shared_ptr<platform::AudioDeviceLayer> devices)
        : devices_(std::move(devices)) {}

    std::function<capture_model::SourceCapabilities()> system_capabilities;
    std::function<std::unique_ptr<capture_model::TrackSource>(SystemAudioRequest)> make_system_audio;

    capture_model::InputDeviceCheck check_microphone(const std::optional<std::string>& device) override;
    std::optional<std::string> microphone_name(const std::optional<std::string>& device) override;
    capture_model::SourceCapabilities system_audio_capabilities() override;
    std::unique_ptr<capture_model::TrackSource> microphone(const std::optional<std::string>& device,
                                                           SourceSinks sinks) override;
    std::unique_ptr<capture_model::TrackSource> system_audio(SystemAudioRequest request) override;

private:
    std::shared_ptr<platform::AudioDeviceLayer> devices_;
};

// The parts the controller tells about captures, registered by their owners;
// an empty member is skipped.
struct CaptureHooks {
    // Republishes the capture offers (after the default profile changed).
    std::function<void(const AppHandle&)> publish_offers;
    // Call detection forgets the application it was recording.
    std::function<void(const AppHandle&)> release_recording_client;
};

// The indicator thread's switch: `running` is the flag it reads each tick;
// the stop clears it, wakes the thread from its wait and waits for it to end,
// so the tray title is back to normal when the stop returns.
struct IndicatorControl {
    std::atomic<bool> running{false};
    std::mutex mu;
    std::condition_variable wake;
    std::size_t threads = 0;  // guarded by mu

    // Waits `period` or until the flag is cleared; the flag afterwards.
    bool sleep(std::chrono::milliseconds period);
    void stop_and_wait();
};

// Counts detached threads of one kind, so a test can wait for them.
class ThreadCount {
public:
    void add();
    void done();
    void wait_for_none() const;
    // False when some are still running at `deadline`.
    bool wait_for_none_until(std::chrono::steady_clock::time_point deadline) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable none_;
    std::size_t n_ = 0;  // guarded by mu_
};

// A capture while it records.
struct RunningCapture {
    capture_model::CaptureSession session;
    std::vector<vault::AudioTrack> tracks;
    // Parallel to `tracks`; releasing one stops it.
    std::vector<std::unique_ptr<capture_model::TrackSource>> sources;
    // The library the capture writes to, kept so it can always be stopped.
    std::shared_ptr<vault::Vault> vault;
    // Parallel to `tracks`: what each source reported when it could not go on.
    std::vector<std::shared_ptr<TrackFault>> faults;
    // This capture's elapsed-time indicator; the stop ends it.
    std::shared_ptr<IndicatorControl> indicator = std::make_shared<IndicatorControl>();
};

// Registered once; the start and the stop are the only writers.
class CaptureState {
public:
    explicit CaptureState(std::shared_ptr<CaptureSources> sources, std::shared_ptr<Clock> clock = nullptr);

    struct Snapshot {
        std::string id;
        std::uint32_t elapsed_ms = 0;
        bool operator==(const Snapshot&) const = default;
    };
    // The running capture's id and time recorded so far, or the one being
    // stopped with the time it recorded; none when idle.
    std::optional<Snapshot> status() const;
    // A capture is running (its session says recording) or being stopped.
    bool recording() const;

    CaptureSources& sources() const { return *sources_; }
    // How a stop, its finaliser, recovery and the capture view read a track
    // back; set before the first capture, never while one runs.
    MeasureTrack measure = scan_measure;
    const Clock& clock() const { return *clock_; }
    std::shared_ptr<Clock> shared_clock() const { return clock_; }

    // Guards `running`, `stopping` and `starting`.
    mutable std::mutex mutex;
    std::optional<RunningCapture> running;
    // The capture a stop has taken out while its sources stop and its rows
    // are made final; a start waits for it.
    std::optional<Snapshot> stopping;
    // A start is writing its rows and opening its tracks, without the mutex;
    // it hands its capture to `running` when done. Whoever reads `running`
    // waits for it (settled).
    bool starting = false;
    // Told when a stop or a start ends.
    mutable std::condition_variable stopped;
    // The mutex, taken once no start is in progress.
    std::unique_lock<std::mutex> settled() const;
    // The finalisers still running.
    const std::shared_ptr<ThreadCount> finalizers = std::make_shared<ThreadCount>();

private:
    std::shared_ptr<CaptureSources> sources_;
    std::shared_ptr<Clock> clock_;
};

// The registered controller, or null before start-up registered it.
std::shared_ptr<CaptureState> try_capture_state(const AppHandle& app);

}  // namespace kelo::captures
