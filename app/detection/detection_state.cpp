// The shared call-detection state's lookups and the tray rendering.
#include "app/detection/detection_state.h"

#include <pthread.h>

#include "app/captures/captures.h"
#include "app/tray/tray.h"
#include "core/util/log.h"
#include "core/util/thread.h"

namespace kelo::detection {

void release_recording_client(const AppHandle& app) {
    auto state = app->try_state<DetectionState>();
    if (!state) return;
    state->with_detector([](CallDetector& d) { d.release_recording_client(); });
}

// Lists the applications afresh on each call and takes the first match. Without a probe, after a
// failed listing or for an unlisted id, the id itself serves as the name.
std::string app_display_name(const DetectionState& state, const std::string& app_id) {
    if (state.probe)
        if (auto apps = state.probe->list_applications())
            for (const auto& entry : *apps)
                if (entry.id == app_id) return entry.name;
    return app_id;
}

DetectedOffer describe_offer(const DetectionState& state, const std::string& app_id,
                             const std::string& profile_id, const std::optional<CaptureProfile>& profile,
                             bool from_prompt) {
    // The two names fall back separately: a profile that was not found shows its id even when the
    // application's name is known.
    return DetectedOffer{app_display_name(state, app_id), profile ? profile->name : profile_id, from_prompt};
}

// The caller must hold tray_mu, as refresh_tray does, so that two renderings cannot overlap.
// prompt_mu is taken inside it, so code already holding prompt_mu must not call this or wait for
// tray_mu.
void render_tray_locked(const AppHandle& app, DetectionState& state, const PlayingApp& playing) {
    tray::DetectedAudioInput input;
    {
        std::lock_guard prompt_lock(state.prompt_mu);
        input.prompt_pending = state.prompt.has_value();
    }
    input.playing = playing;
    // Both callbacks refer to this call's parameters, so they may run during render_detected_audio
    // but must not be kept after it.
    input.app_name = [&](const std::string& id) { return app_display_name(state, id); };
    input.capture_profile_name = [&](const std::string& id) -> std::optional<std::string> {
        if (auto profile = captures::find_capture_profile(app, id)) return profile->name;
        return std::nullopt;
    };
    tray::render_detected_audio(app->try_state<tray::TrayState>().get(), input);
}

void refresh_tray(const AppHandle& app) {
    auto state = app->try_state<DetectionState>();
    if (!state) return;
    // The detector is asked before tray_mu is taken, so the two are not held together here.
    const PlayingApp playing =
        state->with_detector([](CallDetector& d) { return d.next_claimed_playing_app(); });
    std::lock_guard tray_lock(state->tray_mu);
    render_tray_locked(app, *state, playing);
}

// Null means either that the delegate state is not registered or that it holds no installed
// notifications; callers treat both as no server.
std::shared_ptr<platform::DetectedAudioNotifications> notifications(const AppHandle& app) {
    auto delegate = app->try_state<NotificationDelegateState>();
    return delegate ? delegate->installed : nullptr;
}

bool capture_recording(const AppHandle& app) {
    auto capture = captures::try_capture_state(app);
    return capture && capture->recording();
}

Result<void> start_worker(std::shared_ptr<captures::ThreadCount> workers, const std::string& name,
                          std::move_only_function<void()> body, const char* kernel_name) {
    std::shared_ptr<captures::ThreadCount> count = std::move(workers);
    // Counted before the thread starts, so whoever waits on the count cannot see zero while a
    // worker is about to run. The lambda's own copy of `count` keeps the object alive after the
    // thread is detached.
    if (count) count->add();
    auto thread = spawn_named_thread(name, [count, kernel_name, body = std::move(body)]() mutable {
        // Linux refuses names longer than 15 bytes, and the result is not checked, so a longer one
        // leaves the thread's name as it was.
        if (kernel_name) pthread_setname_np(pthread_self(), kernel_name);
        {
            auto run = std::move(body);  // released before the count drops
            run();
        }
        if (count) count->done();
    });
    if (!thread) {
        // The lambda never ran, so its done() is made up for here; otherwise the count would stay
        // one too high.
        if (count) count->done();
        return fail(Error(thread.error().kind(), thread.error().detail()));
    }
    thread->detach();
    return {};
}

Result<platform::NotificationSettingsStatus> query_notification_status(
    DetectionState* state, const platform::DetectedAudioNotifications* installed) {
    using Status = platform::NotificationSettingsStatus;
    auto clear = [&] {
        if (!state) return;
        std::lock_guard lock(state->submission_mu);
        state->last_submission_error.reset();
    };
    if (!installed) {
        clear();
        return Status::Unbundled;
    }
    // Without a state the limit is ten seconds.
    auto status =
        installed->service->settings_status(state ? state->status_limit : std::chrono::milliseconds(10'000));
    // A failed query says nothing about the status, so the stored submission error stays. It also
    // stays under Enabled, where it can still explain a missing notification; any other status
    // makes it pointless.
    if (status && *status != Status::Enabled) clear();
    return status;
}

std::optional<std::string> last_submission_error(DetectionState& state) {
    std::lock_guard lock(state.submission_mu);
    return state.last_submission_error;
}

}  // namespace kelo::detection
