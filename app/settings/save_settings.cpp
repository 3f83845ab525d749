// The steps of save_settings, one lock at a time.
#include "app/settings/save_settings.h"

#include "app/events.h"
#include "app/shell/shared_states.h"
#include "core/util/try.h"

namespace kelo::save {
namespace {

constexpr std::string_view kNoSettingsDir =
    "kelo has no writable settings directory; the change applies to this session only";

const Profile* active_profile(const Settings& s) {
    for (const Profile& p : s.profiles)
        if (p.id == s.active_profile_id) return &p;
    return s.profiles.empty() ? nullptr : &s.profiles.front();
}

// Keeping a document without the dictation pipeline's applier: kept fields,
// written, kept in memory, and announced.
Result<void> keep_document(const AppHandle& app, Settings next, const Settings& old, SettingsState& state) {
    Settings kept;
    const auto saved = state.update_and_save(
        [&](Settings& stored) {
            kept = keep_owned_fields(std::move(next), stored);
            stored = kept;
        },
        kNoSettingsDir);
    const Profile* before = active_profile(old);
    const Profile* after = active_profile(kept);
    if ((before ? before->model : old.model) != (after ? after->model : kept.model))
        if (auto events = app->try_state<EventSink>()) events->emit_json_all("model-changed", "null");
    dictation::render_tray_profiles(app->try_state<dictation::TrayProfileEntries>().get());
    return saved;
}

}  // namespace

Settings keep_owned_fields(Settings next, const Settings& stored) {
    if (const Profile* active = active_profile(next)) next.model = active->model;
    next.captures.last_profile_id = stored.captures.last_profile_id;
    next.vault.retention = stored.vault.retention;
    // Only a library move changes where the library is; a page's copy may predate it.
    next.vault.location = stored.vault.location;
    next.interface_zoom = stored.interface_zoom;
    next.setup_finished = stored.setup_finished;
    return next;
}

Result<void> save_settings(const AppHandle& app, Settings next, SettingsState& state,
                           audio::CaptureControls& capture, VaultAccess& vault, LoginItemAccess& login_item,
                           std::chrono::milliseconds rebind_limit) {
    // 1-2. The top-level model follows the active profile; the document must pass.
    if (const Profile* active = active_profile(next)) next.model = active->model;
    if (auto valid = next.validate(); !valid)
        return fail(ErrorKind::invalid_argument, valid.error().display());
    // 3-4. Retention only changes through its preview.
    const Settings old = state.snapshot();
    if (next.vault.retention != old.vault.retention)
        return fail(ErrorKind::invalid_argument, std::string(kRetentionRefusal));
    // 5. Hotkeys, only when their chords changed.
    KELO_TRY(
        shortcuts::rebind_for_save({app->try_state<shortcuts::HotkeyState>(), app->try_state<UiDispatch>(),
                                    app->try_state<platform::GlobalShortcuts>()},
                                   old, next, rebind_limit));
    // 6. The login item, on every save.
    KELO_TRY(login_item.set_enabled(next.launch_at_login));
    // 7. The dictation microphone.
    capture.set_input_device(next.input_device.named);
    capture.set_auto_stop(next.auto_stop_silence_ms);
    capture.set_always_on_microphone(next.always_on_microphone);
    capture.set_live_transcription(next.live_transcription);

    const auto hooks_found = app->try_state<SaveHooks>();
    const SaveHooks hooks = hooks_found ? *hooks_found : SaveHooks{};
    // 8. The live caption; switching it off clears a caption on show.
    if (hooks.set_live_caption && hooks.set_live_caption(next.live_transcription) && hooks.clear_pill_caption)
        hooks.clear_pill_caption();
    // 9. The library for dictations.
    vault.set_enabled(next.vault.enabled);
    // 10. Call detection.
    if (hooks.replace_capture_profiles) hooks.replace_capture_profiles(next.captures.profiles);
    // 11. The document itself.
    const bool paste = next.paste_at_cursor;
    const bool capture_only = next.capture_only;
    const auto applied = hooks.apply_active_profile ? hooks.apply_active_profile(std::move(next), old)
                                                    : keep_document(app, std::move(next), old, state);
    // 12-14 run whatever step 11 answered.
    if (hooks.set_delivery_flags) hooks.set_delivery_flags(paste, capture_only);
    if (hooks.publish_capture_offers) hooks.publish_capture_offers();
    if (auto events = app->try_state<EventSink>()) events->emit_json_all("settings-changed", "null");
    return applied;
}

}  // namespace kelo::save
