// The steps of save_settings, one lock at a time.
#include "app/settings/save_settings.h"

#include "app/events.h"
#include "app/tray/tray.h"
#include "core/hotkeys/chord.h"
#include "core/util/channel.h"
#include "core/util/log.h"
#include "core/util/ui_dispatch.h"

namespace kelo::save {
namespace {

constexpr std::string_view kNoSettingsDir =
    "kelo has no writable settings directory; the change applies to this session only";

const Profile* active_profile(const Settings& s) {
    for (const Profile& p : s.profiles)
        if (p.id == s.active_profile_id) return &p;
    return s.profiles.empty() ? nullptr : &s.profiles.front();
}

std::optional<std::string> bound(const StashResolution& r) {
    if (r.kind == StashResolution::Kind::Bound) return r.accelerator;
    return std::nullopt;
}

// Posts the rebind to the main thread and waits for its answer, for at most
// `limit`: a save never hangs on a main thread that cannot run the job.
std::expected<void, std::string> rebind_on_main_thread(const AppHandle& app,
                                                       const std::shared_ptr<HotkeyRegistry>& registry,
                                                       const ChordSet& old, const ChordSet& next,
                                                       std::chrono::nanoseconds limit) {
    auto ui = app->try_state<UiDispatch>();
    if (!ui)
        return std::unexpected(
            std::string("could not reach the hotkey manager: the main loop is not running"));
    OneShot<std::expected<void, std::string>> reply;
    const bool posted = ui->post([registry, old, next, answer = reply.sender()]() mutable {
        answer.send(registry->rebind(old, next));
    });
    if (!posted)
        return std::unexpected(std::string("could not reach the hotkey manager: the main loop has ended"));
    std::expected<void, std::string> answer;
    if (reply.wait_for(limit, answer) != RecvStatus::ok)
        return std::unexpected(std::string("the hotkey manager did not respond"));
    return answer;
}

std::expected<void, std::string> rebind_hotkeys(const AppHandle& app, const Settings& next,
                                                std::chrono::nanoseconds limit) {
    std::vector<std::pair<std::string, std::string>> bindings;
    for (const HotkeyBinding& b : next.hotkey_bindings()) bindings.emplace_back(b.label, b.accelerator);
    if (auto valid = hotkeys::validate_bindings(bindings); !valid)
        return std::unexpected(valid.error().display());
    auto registry = app->try_state<HotkeyRegistry>();
    if (!registry)
        return std::unexpected(
            std::string("could not reach the hotkey manager: the hotkeys are not installed"));
    KELO_TRY_ASSIGN(ChordSet wanted, registry->resolve(next));
    const ChordSet registered = registry->registered();
    KELO_TRY(rebind_on_main_thread(app, registry, registered, wanted, limit));
    registry->set_registered(wanted);
    log::info("kelo_app_lib::hotkeys",
              "hotkey: rebound toggle → {} (stash {}), push-to-talk → {} (stash {}) ({} profile chord(s))",
              wanted.toggle, wanted.toggle_stash.value_or("none"), wanted.push_to_talk,
              wanted.push_to_talk_stash.value_or("none"), wanted.profiles.size());
    return {};
}

// Keeping a document without the dictation pipeline's applier: kept fields,
// written, kept in memory, and announced.
std::expected<void, std::string> keep_document(const AppHandle& app, Settings next, const Settings& old,
                                               SettingsState& state) {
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
    tray::render_profile_entries(app);
    return saved;
}

}  // namespace

ChordSet binding_plan(const Settings& s) {
    ChordSet plan;
    const auto [toggle, push] = s.resolve_stash_hotkeys();
    plan.toggle = s.hotkey_toggle;
    plan.toggle_stash = bound(toggle);
    plan.push_to_talk = s.hotkey_push_to_talk;
    plan.push_to_talk_stash = bound(push);
    for (const Profile& p : s.profiles)
        if (p.hotkey) plan.profiles.emplace_back(p.id, *p.hotkey);
    return plan;
}

Settings keep_owned_fields(Settings next, const Settings& stored) {
    if (const Profile* active = active_profile(next)) next.model = active->model;
    next.captures.last_profile_id = stored.captures.last_profile_id;
    next.vault.retention = stored.vault.retention;
    next.interface_zoom = stored.interface_zoom;
    next.setup_finished = stored.setup_finished;
    return next;
}

std::expected<void, std::string> save_settings(const AppHandle& app, Settings next, SettingsState& state,
                                               audio::CaptureControls& capture, VaultAccess& vault,
                                               LoginItemAccess& login_item,
                                               std::chrono::nanoseconds rebind_limit) {
    // 1-2. The top-level model follows the active profile; the document must pass.
    if (const Profile* active = active_profile(next)) next.model = active->model;
    if (auto valid = next.validate(); !valid) return std::unexpected(valid.error().display());
    // 3-4. Retention only changes through its preview.
    const Settings old = state.snapshot();
    if (next.vault.retention != old.vault.retention) return std::unexpected(std::string(kRetentionRefusal));
    // 5. Hotkeys, only when their chords changed.
    if (binding_plan(next) != binding_plan(old)) KELO_TRY(rebind_hotkeys(app, next, rebind_limit));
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
