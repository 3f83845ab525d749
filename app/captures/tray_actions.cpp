// The tray's record toggle and profile entries.
#include "app/captures/tray_actions.h"

#include "app/captures/events.h"
#include "app/captures/profiles.h"
#include "app/captures/start.h"
#include "app/captures/stop.h"
#include "app/settings/settings.h"

namespace kelo::captures {

void toggle_capture(const AppHandle& app) {
    const auto events = app->try_state<EventSink>();
    auto state = try_capture_state(app);
    // An empty status means that nothing records. This branch returns even when the stop failed,
    // so one click never both stops a capture and starts another.
    if (state && state->status()) {
        if (auto ended = end_capture(app); !ended) emit_capture_alert(events.get(), ended.error().message());
        return;
    }
    auto profile = default_capture_profile(app->try_state<SettingsState>().get());
    if (!profile) return emit_capture_alert(events.get(), kNoCaptureProfile);
    if (auto started = begin_capture(app, true, std::nullopt, *profile); !started)
        emit_capture_alert(events.get(), started.error().message());
}

void record_with_profile(const AppHandle& app, const std::string& profile_id) {
    const auto events = app->try_state<EventSink>();
    // The id is resolved at the moment of the pick, as the profile may have gone since the entry
    // was made; in that case the alert goes out and begin_capture is not reached.
    auto profile = find_capture_profile(app, profile_id);
    if (!profile) return emit_capture_alert(events.get(), kCaptureProfileGone);
    if (auto started = begin_capture(app, true, std::nullopt, *profile); !started)
        emit_capture_alert(events.get(), started.error().message());
}

}  // namespace kelo::captures
