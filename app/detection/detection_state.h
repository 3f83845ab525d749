// Call detection's shared state: the call detector under the watch lock, the
// prompt currently offered under the prompt lock, and the newest prompt
// generation applied under the tray lock, with the lookups every detection
// path shares (which notification service to use, an offer's names).
//
// Lock order: tray lock, then prompt lock, then the tray state's own locks.
// The watch lock is never held together with any of them, and nothing slow
// (probing, starting a thread, a notification call) runs under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/captures/captures.h"
#include "app/shell/app_states.h"
#include "core/capture/call_detector.h"
#include "core/util/error.h"
#include "platform/detected_audio.h"
#include "system-audio/probe.h"

namespace kelo::detection {

// The detected-audio notifications, or none when there is no notification
// server; installed at start-up and kept for the whole run.
struct NotificationDelegateState {
    std::shared_ptr<platform::DetectedAudioNotifications> installed;
};

inline constexpr std::string_view kLog = "kelo_app_lib::detection";

inline constexpr std::string_view kPromptBody = "Recording can include other people's audio.";

// The prompt the user is being asked about.
struct PendingPrompt {
    std::string app;
    DetectedOffer offer;
    std::uint64_t generation = 0;
    bool operator==(const PendingPrompt&) const = default;
};

class DetectionState {
public:
    DetectionState(std::shared_ptr<system_audio::AppAudioProbe> probe, std::vector<CaptureProfile> profiles)
        : probe(std::move(probe)), detector_(std::move(profiles)) {}

    // Used without any lock of this state.
    const std::shared_ptr<system_audio::AppAudioProbe> probe;

    // Runs `fn` on the detector under the watch lock.
    template <class F>
    auto with_detector(F&& fn) {
        std::lock_guard lock(watch_mu_);
        return fn(detector_);
    }

    // The prompt lock and what it guards.
    std::mutex prompt_mu;
    std::optional<PendingPrompt> prompt;  // guarded by prompt_mu

    // The tray lock and what it guards.
    std::mutex tray_mu;
    std::uint64_t latest_prompt_generation = 0;  // guarded by tray_mu

    // How long a notification status query may wait for the server.
    std::chrono::milliseconds status_limit{10'000};

    // The last refusal of a prompt by the notification server.
    std::mutex submission_mu;
    std::optional<std::string> last_submission_error;  // guarded by submission_mu

    // The detached workers still running (tests wait for them).
    const std::shared_ptr<captures::ThreadCount> workers = std::make_shared<captures::ThreadCount>();
    // Ends the watcher's loop at its next wake-up.
    std::atomic<bool> stopping{false};

private:
    std::mutex watch_mu_;
    CallDetector detector_;  // guarded by watch_mu_
};

// Forgets the application detection records and lapses its watch: a capture
// ended, or a detected start failed. The capture hooks call it; nothing
// happens before start-up registered DetectionState.
void release_recording_client(const AppHandle& app);

// The application's display name from the state's probe list; its id when
// the list does not have it or cannot be read.
std::string app_display_name(const DetectionState& state, const std::string& app_id);

// The offer's names: the application's display name, and the name of
// `profile`, the capture profile `profile_id` names (its id when no profile
// has it).
DetectedOffer describe_offer(const DetectionState& state, const std::string& app_id,
                             const std::string& profile_id, const std::optional<CaptureProfile>& profile,
                             bool from_prompt);

// Redraws the tray's detected-audio block from the current prompt and the
// first playing application that can be recorded.
void refresh_tray(const AppHandle& app);
// The same with the tray lock held and the playing application read before
// it was taken.
using PlayingApp = std::optional<std::pair<std::string, std::string>>;
void render_tray_locked(const AppHandle& app, DetectionState& state, const PlayingApp& playing);

// The detected-audio notifications, when a notification server took the
// registration; null otherwise.
std::shared_ptr<platform::DetectedAudioNotifications> notifications(const AppHandle& app);

// Whether a capture records now (false without a capture controller).
bool capture_recording(const AppHandle& app);

// Starts `body` as the detached thread `name`, counted in `workers` (the
// state's; null before start-up registered it: not counted); when it cannot
// start, the failure whose message is the system's error text. `kernel_name`
// (at most 15 bytes) replaces the name the system shows where two full names
// would be cut to the same 15 bytes.
Result<void> start_worker(std::shared_ptr<captures::ThreadCount> workers, const std::string& name,
                          std::move_only_function<void()> body, const char* kernel_name = nullptr);

// The notification server's status through `installed`: unbundled without
// one (null); any status but enabled clears `state`'s last submission error.
// A null `state` (start-up has not registered it yet) waits the default
// status limit and clears nothing.
Result<platform::NotificationSettingsStatus> query_notification_status(
    DetectionState* state, const platform::DetectedAudioNotifications* installed);
// The reason the server gave for refusing the last prompt, if it did.
std::optional<std::string> last_submission_error(DetectionState& state);

}  // namespace kelo::detection
