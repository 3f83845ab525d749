/*
 * Makes another profile active from a chord or a tray entry without disturbing a running take. A
 * chord press first asks request_profile_switch, which lets it go ahead or leaves the id in the
 * queue. A switch that goes ahead must win the running flag, puts "loading" in the pill when the
 * models differ, and runs apply_profile_switch under a ProfileSwitchGuard. The chord path then
 * dispatches a Toggle to start a take; the tray path starts none and refuses during a take instead
 * of queueing.
 */
#include "app/dictation/profile_switch.h"

#include <exception>

#include "app/dictation/apply_profile.h"
#include "app/dictation/lane.h"
#include "app/dictation/pill.h"
#include "app/events.h"
#include "app/models/models.h"
#include "app/settings/settings.h"
#include "core/util/log.h"
#include "core/util/thread.h"

namespace kelo::dictation {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::hotkeys";
constexpr std::string_view kApplyLog = "kelo_app_lib";

// The pointer leads into `s`, so the caller must keep that snapshot in a named variable for as
// long as it uses the result.
const Profile* find_profile(const Settings& s, const std::string& id) {
    for (const auto& p : s.profiles)
        if (p.id == id) return &p;
    return nullptr;
}

// The profile whose id is active_profile_id, or the first one.
const Profile* active_profile(const Settings& s) {
    if (const Profile* p = find_profile(s, s.active_profile_id)) return p;
    return s.profiles.empty() ? nullptr : &s.profiles.front();
}

// Whether switching to `id` loads another model; an unknown id never does.
bool needs_model(const SettingsState* settings, const std::string& id) {
    // Compares the models, not the ids: two profiles that share a model switch without "loading".
    if (!settings) return false;
    const Settings s = settings->snapshot();
    const Profile* target = find_profile(s, id);
    const Profile* active = active_profile(s);
    return target && active && target->model != active->model;
}

// "loading" in the pill while the model loads; ends a transient word first.
void show_loading(const SwitchParts& parts) {
    // Moving an odd counter to the next even value, say 5 to 6, makes the flash that holds 5 find
    // itself superseded, so its end cannot overwrite "loading". A failed exchange reloads `v`; the
    // loop stops as soon as someone else has made it even.
    g_profile_switch_loading.store(true);
    if (const auto& loading = parts.loading) {
        std::uint64_t v = loading->value.load();
        while (v % 2 == 1 && !loading->value.compare_exchange_weak(v, v + 1)) {
        }
    }
    if (const auto& pill = parts.pill) {
        pill->show();
        (void)pill->emit_state(kPillWindow, "loading");
    }
}

void clear_flags() {
    // Loading goes first: once running is false another switch may start and set loading for
    // itself, and a later clear here would wipe that out.
    g_profile_switch_loading.store(false);
    g_profile_switch_running.store(false);
}

}  // namespace

std::function<std::shared_ptr<models::ModelHost>()> find_model_host(std::weak_ptr<AppStates> app) {
    return [app = std::move(app)]() -> std::shared_ptr<models::ModelHost> {
        auto a = app.lock();
        return a ? a->try_state<models::ModelHost>() : nullptr;
    };
}

ProfileParts profile_parts(const AppHandle& app) {
    ProfileParts parts;
    parts.model_host = find_model_host(app);
    parts.recorder = app->try_state<RecorderState>();
    parts.events = app->try_state<kelo::EventSink>();
    parts.tray_profiles = app->try_state<TrayProfileEntries>();
    return parts;
}

SwitchParts switch_parts(const AppHandle& app) {
    SwitchParts parts;
    parts.profile = profile_parts(app);
    parts.settings = app->try_state<SettingsState>();
    parts.pill = app->try_state<Pill>();
    parts.loading = app->try_state<PillLoading>();
    parts.notice = app->try_state<PendingNotice>();
    return parts;
}

// The guard may be built only after its switch has won the running flag, since its destructor
// clears both flags whoever set them. It holds its own references to the recorder and the pill,
// and notes the exception count so that the destructor can tell a new failure from one already
// unwinding.
ProfileSwitchGuard::ProfileSwitchGuard(const SwitchParts& parts, bool needs_model)
    : recorder_(parts.profile.recorder),
      pill_(parts.pill),
      needs_model_(needs_model),
      exceptions_at_start_(std::uncaught_exceptions()) {}

ProfileSwitchGuard::~ProfileSwitchGuard() {
    clear_flags();
    // Unwinding from a failure while "loading" was shown: give the pill back.
    if (needs_model_ && std::uncaught_exceptions() > exceptions_at_start_)
        sync_pill_to_session(recorder_.get(), pill_.get());
}

std::optional<std::string> queued_profile(const std::weak_ptr<AppStates>& app) {
    auto a = app.lock();
    auto queue = a ? a->try_state<QueuedProfileSwitch>() : nullptr;
    if (!queue) return std::nullopt;
    std::lock_guard lock(queue->mutex);
    return queue->pending;
}

// Answers SwitchNow for missing settings or an unknown id too: nothing is queued then, and
// apply_profile_switch refuses the same cases, so the profile stays as it was.
SwitchAnswer request_profile_switch(const AppHandle& app, const std::string& id) {
    auto settings = app->try_state<SettingsState>();
    if (!settings) return SwitchAnswer::SwitchNow;
    std::string active_id;
    std::string name;
    {
        // The snapshot ends with this block, so the id and the name are copied out of it.
        const Settings s = settings->snapshot();
        const Profile* target = find_profile(s, id);
        if (!target) {
            log::error(kLog, "profile request names a profile that no longer exists ('{}')", id);
            return SwitchAnswer::SwitchNow;
        }
        if (const Profile* active = active_profile(s)) active_id = active->id;
        name = target->name;
    }
    auto& queue = app->state<QueuedProfileSwitch>();
    auto& rec = app->state<RecorderState>();
    bool recording = false;
    std::unique_lock queue_lock(queue.mutex);
    if (queue.take_in_flight) {
        // Holding the queue, only try the recorder: the worker may hold it and want the queue.
        std::unique_lock rec_lock(rec.mutex, std::try_to_lock);
        // If the try fails, `recording` stays false and the answer is Queued: the id still waits,
        // but the chord will not stop the take.
        if (rec_lock.owns_lock()) recording = rec.recorder.state() == recorder::SessionState::Recording;
    } else {
        // The order here is recorder, then queue, so the queue is let go before waiting for the
        // recorder. The recorder stays locked until take_in_flight is set, so the state just read
        // cannot change in between.
        queue_lock.unlock();
        std::unique_lock rec_lock(rec.mutex);
        const auto state = rec.recorder.state();
        if (state == recorder::SessionState::Idle) return SwitchAnswer::SwitchNow;
        recording = state == recorder::SessionState::Recording;
        queue_lock.lock();
        queue.take_in_flight = true;
    }
    // One id waits at a time. With A active and B queued, asking for C replaces B, and asking for
    // A empties the queue.
    const bool clearing = id == active_id;
    if (clearing) {
        queue.pending.reset();
    } else {
        queue.pending = id;
    }
    // Unlocked before the pill and the tray are refreshed, because both show the queued profile
    // and queued_profile() reads it under this same mutex.
    queue_lock.unlock();
    if (clearing) {
        log::info(kLog, "queued profile switch cleared; '{}' is already active", name);
    } else {
        log::info(kLog, "profile switch queued for '{}'", name);
    }
    if (auto pill = app->try_state<Pill>()) pill->emit_config();
    render_tray_profiles(app->try_state<dictation::TrayProfileEntries>().get());
    return recording ? SwitchAnswer::QueuedWhileRecording : SwitchAnswer::Queued;
}

void profile_chord_pressed(const AppHandle& app, const std::string& id) {
    const SwitchAnswer answer = request_profile_switch(app, id);
    // The Toggle ends the recording; the id already queued is applied once the session is idle.
    if (answer == SwitchAnswer::QueuedWhileRecording) {
        dispatch_command(app, recorder::DictationCommand::Toggle{});
        return;
    }
    // The take is past recording, or its state could not be read, so the press does no more than
    // queue.
    if (answer == SwitchAnswer::Queued) return;
    // The chord of the profile already active is a plain start of a take, with no flags and no
    // thread.
    if (auto settings = app->try_state<SettingsState>();
        settings && settings->snapshot().active_profile_id == id) {
        dispatch_command(app, recorder::DictationCommand::Toggle{});
        return;
    }
    bool expected = false;
    // From here the running flag belongs to this switch. The worker's guard clears it, or the
    // failure path below when no worker starts.
    if (!g_profile_switch_running.compare_exchange_strong(expected, true)) {
        log::debug(kLog, "profile hotkey ignored: a profile switch is already running");
        return;
    }
    const SwitchParts parts = switch_parts(app);
    const bool loads = needs_model(parts.settings.get(), id);
    if (loads) show_loading(parts);
    auto worker = spawn_named_thread("kelo-profile-switch",
                                     [app, id, loads] { profile_switch_worker(app, id, loads); });
    if (worker) {
        worker->detach();
        return;
    }
    // No guard exists yet on this path, so the flags are cleared by hand and the pill is taken off
    // "loading".
    clear_flags();
    if (loads) sync_pill_to_session(parts.profile.recorder.get(), parts.pill.get());
    log::error(kLog, "could not start the profile-switch worker; no take was started");
}

void profile_switch_worker(AppHandle app, std::string id, bool needs_model) {
    const SwitchParts parts = switch_parts(app);
    bool ok = false;
    {
        // The inner block ends the guard before the Toggle below. With the loading flag still set,
        // dispatch would drop that command at idle and no take would start.
        ProfileSwitchGuard guard(parts, needs_model);
        ok = apply_profile_switch(parts, id);
    }
    if (ok) {
        dispatch_command(app, recorder::DictationCommand::Toggle{});
    } else if (needs_model) {
        // A plain false return raises no exception, so the guard left the pill alone and "loading"
        // must be replaced here. After a success the new take's own words replace it.
        sync_pill_to_session(parts.profile.recorder.get(), parts.pill.get());
    }
}

bool switch_profile_from_tray(const SwitchParts& parts, const std::string& id) {
    if (const auto& rec = parts.profile.recorder) {
        // The lock covers the check alone and is released before the switch, which may load a
        // model.
        std::lock_guard lock(rec->mutex);
        if (rec->recorder.state() != recorder::SessionState::Idle) {
            log::info(kLog, "tray profile switch ignored: a take is running");
            return false;
        }
    }
    if (parts.settings && parts.settings->snapshot().active_profile_id == id) return false;
    bool expected = false;
    if (!g_profile_switch_running.compare_exchange_strong(expected, true)) {
        log::debug(kLog, "tray profile switch ignored: a profile switch is already running");
        return false;
    }
    const bool loads = needs_model(parts.settings.get(), id);
    if (loads) show_loading(parts);
    ProfileSwitchGuard guard(parts, loads);
    const bool ok = apply_profile_switch(parts, id);
    // Done after success and failure alike, as no take follows whose words would replace
    // "loading".
    if (loads) sync_pill_to_session(parts.profile.recorder.get(), parts.pill.get());
    return ok;
}

void tray_profile_switch_worker(const SwitchParts& parts, const std::string& id) {
    // After a refusal the active profile is unchanged, so the entries are drawn again to match it.
    if (!switch_profile_from_tray(parts, id)) render_tray_profiles(parts.profile.tray_profiles.get());
}

// A failed save still returns true: the profile is live for this run, so the caller may start a
// take with it, and the notice tells the user that the choice will not last. "settings-changed"
// goes out in that case as well.
bool apply_profile_switch(const SwitchParts& parts, const std::string& id) {
    const auto& state = parts.settings;
    if (!state) return false;
    const Settings current = state->snapshot();
    if (!find_profile(current, id)) {
        log::error(kApplyLog, "profile hotkey names a profile that no longer exists ('{}')", id);
        return false;
    }
    Settings next = current;
    next.active_profile_id = id;
    if (auto saved = apply_active_profile(parts.profile, std::move(next), current, *state); !saved) {
        log::error(kApplyLog, "the profile switch is live but was not saved: {}", saved.error().message());
        if (const auto& notice = parts.notice) {
            std::lock_guard lock(notice->mutex);
            notice->text = "The profile is active now, but kelo could not save it (" +
                           saved.error().message() +
                           "). It will go back to the previous profile the next time kelo starts.";
        }
    }
    if (parts.profile.events) parts.profile.events->emit_json_all("settings-changed", "null");
    return true;
}

}  // namespace kelo::dictation
