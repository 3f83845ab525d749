// The tray's record toggle and profile entries.
#include "app/tray/capture_actions.h"

#include "app/captures/events.h"
#include "app/captures/profiles.h"
#include "app/captures/start.h"
#include "app/captures/stop.h"

namespace kelo::tray {

// Starts and stops captures from the tray. toggle_capture ends a running capture and otherwise
// begins one with the default profile, while record_with_profile goes straight to a start. Neither
// returns a result, so failures are passed to emit_capture_alert.
void toggle_capture(const AppHandle& app) {
    auto state = captures::try_capture_state(app);
    if (state && state->status()) {
        if (auto ended = captures::end_capture(app); !ended) captures::emit_capture_alert(app, ended.error());
        return;
    }
    auto profile = captures::default_capture_profile(app);
    if (!profile) return captures::emit_capture_alert(app, kNoCaptureProfile);
    if (auto started = captures::begin_capture(app, true, std::nullopt, *profile); !started)
        captures::emit_capture_alert(app, started.error());
}

void record_with_profile(const AppHandle& app, const std::string& profile_id) {
    // The id comes from a menu entry made earlier, so the profile is looked up again and may be
    // gone by now.
    auto profile = captures::find_capture_profile(app, profile_id);
    if (!profile) return captures::emit_capture_alert(app, kCaptureProfileGone);
    if (auto started = captures::begin_capture(app, true, std::nullopt, *profile); !started)
        captures::emit_capture_alert(app, started.error());
}

}  // namespace kelo::tray
