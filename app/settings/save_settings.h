// save_settings: the settings screen stores a whole document. Checks it,
// refuses retention changes (they go through the retention preview),
// re-registers the hotkeys when their chords changed, writes the login
// item, pushes the microphone options into the running capture, switches
// the live caption and the library, hands capture profiles to call
// detection, applies the document and tells every window.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/hotkeys/hotkeys.h"
#include "app/settings/settings_state.h"
#include "app/shell/app_states.h"
#include "app/shell/state_ports.h"
#include "audio/capture/mic_capture.h"
#include "core/settings/settings.h"
#include "core/util/result.h"

namespace kelo::save {

inline constexpr std::string_view kRetentionRefusal =
    "Retention changed without an exact preview plan. Reopen Library settings and apply it there.";

// The other parts a save reaches. Registered as a shared state by the
// start-up composition; an empty member skips its step.
struct SaveHooks {
    // lib::apply_active_profile (new document, old document): the engine,
    // the recorder's chains, writing and keeping the document, "model-changed"
    // and the tray's profile entries. Empty: the document is kept, written
    // and announced here, without touching engine or recorder.
    std::function<Result<void>(Settings next, const Settings& old)> apply_active_profile;
    // Call detection takes the new capture profiles (and refreshes the tray).
    std::function<void(const std::vector<CaptureProfile>& profiles)> replace_capture_profiles;
    // The recorder's paste_at_cursor and capture_only.
    std::function<void(bool paste_at_cursor, bool capture_only)> set_delivery_flags;
    // captures::publish_capture_offers.
    std::function<void()> publish_capture_offers;
    // The live caption's switch: true when switching off removed a caption.
    std::function<bool(bool enabled)> set_live_caption;
    // Clears the caption the pill shows.
    std::function<void()> clear_pill_caption;
};

// The fifteen steps; null (success) or the answer text. The hotkeys move
// with shortcuts::rebind_for_save, whose answer is awaited at most
// `rebind_limit` (the save may itself run on the main thread).
Result<void> save_settings(const AppHandle& app, Settings next, SettingsState& state,
                           audio::CaptureControls& capture, VaultAccess& vault, LoginItemAccess& login_item,
                           std::chrono::milliseconds rebind_limit = shortcuts::kRebindLimit);

// The document as it is kept: the top-level model follows the active
// profile, and the fields other commands own keep their stored values.
Settings keep_owned_fields(Settings next, const Settings& stored);

}  // namespace kelo::save
