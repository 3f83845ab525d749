// The appliers of detection events, their workers and the answer paths.
#include "app/detection/events.h"

#include <algorithm>

#include "app/captures/captures.h"
#include "app/tray/tray.h"
#include "core/util/log.h"

namespace kelo::detection {
namespace {

// Cut to 15 bytes, this name and the next both read kelo-call-autos, so apply_event also passes
// the shorter kelo-autostart (14 bytes) and kelo-autostop (13 bytes) for the system to show.
constexpr const char* kAutoStart = "kelo-call-autostart";
constexpr const char* kAutoStop = "kelo-call-autostop";

// Takes the watch lock, so it has to run before the tray or prompt lock is taken; apply_withdraw
// calls it first for that reason.
PlayingApp playing_now(DetectionState& state) {
    return state.with_detector([](CallDetector& d) { return d.next_claimed_playing_app(); });
}

// A snapshot: the prompt can change as soon as the lock is released, which is why post_prompt asks
// twice. Both parts must match, so an answer to an app's earlier prompt does not count for its
// newer one.
bool prompt_is(DetectionState& state, const std::string& app_id, std::uint64_t generation) {
    std::lock_guard lock(state.prompt_mu);
    return state.prompt && state.prompt->app == app_id && state.prompt->generation == generation;
}

void apply_prompt(const AppHandle& app, const DetectionEvent& e) {
    auto state = app->try_state<DetectionState>();
    if (!state) return;
    DetectedOffer offer;
    {
        // Held from the generation check until the tray is told, so a withdrawal on another thread
        // cannot slip in between storing the prompt and showing it and leave a withdrawn offer in
        // the tray.
        std::lock_guard tray_lock(state->tray_mu);
        // With 7 as the latest generation, prompts 6 and 7 are dropped and 8 goes on. The counter
        // starts at 0, so a prompt needs a generation of at least 1 to be shown.
        if (e.generation <= state->latest_prompt_generation) return;  // stale
        state->latest_prompt_generation = e.generation;
        offer =
            describe_offer(*state, e.app, e.profile, captures::find_capture_profile(app, e.profile), true);
        {
            // Nested inside the tray lock, as the lock order demands, and released before the tray
            // call so that prompt_is callers wait only for the assignment.
            std::lock_guard prompt_lock(state->prompt_mu);
            state->prompt = PendingPrompt{e.app, offer, e.generation};
        }
        tray::DetectedState shown;
        shown.kind = tray::DetectedState::Kind::Prompt;
        shown.app_id = e.app;
        shown.app_name = offer.app_name;
        shown.profile_name = offer.profile_name;
        shown.generation = e.generation;
        shown.flag = true;
        tray::show_prompt(app->try_state<tray::TrayState>().get(), std::move(shown));
    }
    // Started once the tray lock is released. The worker owns copies of the id and title and
    // shares the state, because the event belongs to the caller and may be gone before the thread
    // runs. If no thread starts, the prompt stays current and can still be answered without a
    // notification.
    if (auto started = start_worker(state->workers, "kelo-detected-notification",
                                    [state, installed = notifications(app), id = e.app,
                                     generation = e.generation, title = prompt_title(offer)] {
                                        post_prompt(state, installed, id, generation, title,
                                                    std::string(kPromptBody));
                                    });
        !started)
        log::warn(kLog, "could not start detected-audio notification worker: {}", started.error().message());
}

void apply_withdraw(const AppHandle& app, const DetectionEvent& e) {
    if (auto state = app->try_state<DetectionState>()) {
        // Read before the tray lock is taken, since the watch lock may not be held together with
        // it.
        const auto playing = playing_now(*state);
        std::lock_guard tray_lock(state->tray_mu);
        // Also blocks a prompt that arrives after its own withdrawal: withdrawing 5 raises the
        // counter to 5, and a late prompt 5 then fails the check in apply_prompt. Taking the
        // maximum keeps a withdrawal of 5 from lowering a counter already at 7.
        state->latest_prompt_generation = std::max(state->latest_prompt_generation, e.generation);
        bool cleared = false;
        {
            std::lock_guard prompt_lock(state->prompt_mu);
            // A newer prompt, or one for another application, stays in place, and the tray is then
            // not redrawn.
            if (state->prompt && state->prompt->app == e.app && state->prompt->generation == e.generation) {
                state->prompt.reset();
                cleared = true;
            }
        }
        if (cleared) render_tray_locked(app, *state, playing);
    }
    // Runs even when no stored prompt matched, because the notification of a replaced prompt may
    // still be on screen. The identifier is built from the same pid, generation and app as in
    // post_prompt, so it names the same notification.
    if (auto installed = notifications(app))
        installed->service->remove({platform::request_identifier(installed->pid, e.generation, e.app)});
}

}  // namespace

std::string prompt_title(const DetectedOffer& offer) {
    return "Record " + offer.app_name + " with " + offer.profile_name + "?";
}

void apply_event(const AppHandle& app, const DetectionEvent& e) {
    // Looked up only for the kinds that start a capture worker; a null result still lets
    // start_worker run the thread, just uncounted.
    auto workers = [&app]() -> std::shared_ptr<captures::ThreadCount> {
        auto state = app->try_state<DetectionState>();
        return state ? state->workers : nullptr;
    };
    switch (e.kind) {
        case DetectionEvent::Kind::Prompt:
            return apply_prompt(app, e);
        case DetectionEvent::Kind::Withdraw:
            return apply_withdraw(app, e);
        case DetectionEvent::Kind::AutoStart:
            log::info(kLog, "sustained audio output detected in {}: starting capture under '{}'", e.app,
                      e.profile);
            // The lambda copies the handle, id and profile: the thread outlives this call and the
            // event it was given.
            if (auto started = start_worker(
                    workers(), kAutoStart,
                    [app, id = e.app, profile = e.profile] { auto_start_capture(app, id, profile); },
                    "kelo-autostart");
                !started) {
                log::error(kLog, "could not spawn {}: {}", kAutoStart, started.error().message());
                // Nothing will record, so nothing must stay marked as recorded.
                release_recording_client(app);
            }
            return;
        case DetectionEvent::Kind::AutoStop:
            log::info(kLog, "{} went quiet: stopping the detected capture", e.app);
            if (auto started = start_worker(
                    workers(), kAutoStop, [app] { auto_stop_capture(app); }, "kelo-autostop");
                !started)
                log::error(kLog, "could not spawn {}: {}", kAutoStop, started.error().message());
            return;
    }
}

void apply_events(const AppHandle& app, const Events& events) {
    // Applied in the detector's order, so a withdrawal listed before a prompt takes effect first.
    for (const DetectionEvent& e : events) apply_event(app, e);
}

void auto_start_capture(const AppHandle& app, const std::string& app_id, const std::string& profile_id) {
    std::string failure;
    // Looked up on the worker because the profile may have been deleted since the detector chose
    // it. A missing profile and a refused start share the ending below, which logs the reason and
    // releases the application.
    if (auto profile = captures::find_capture_profile(app, profile_id)) {
        auto started = captures::begin_capture(app, false, app_id, *profile);
        if (started) return;
        failure = started.error().message();
    } else {
        failure = "the capture profile '" + profile_id + "' no longer exists";
    }
    log::error(kLog, "could not start the detected app-audio capture: {}", failure);
    release_recording_client(app);
}

void auto_stop_capture(const AppHandle& app) {
    if (auto capture = captures::try_capture_state(app)) {
        // Held for the trigger check alone; the scope closes before end_capture is called. With
        // nothing running, the code goes on to end_capture as well.
        auto lock = capture->settled();
        if (capture->running &&
            capture->running->session.trigger != capture_model::CaptureTrigger::Detected) {
            log::info(kLog, "the running capture was started by hand, so it keeps recording");
            return;
        }
    }
    if (auto ended = captures::end_capture(app); !ended)
        log::error(kLog, "could not stop the detected app-audio capture: {}", ended.error());
}

void post_prompt(const std::shared_ptr<DetectionState>& state,
                 const std::shared_ptr<platform::DetectedAudioNotifications>& installed,
                 const std::string& app_id, std::uint64_t generation, const std::string& title,
                 const std::string& body) {
    // May wait up to the state's status_limit, 10 seconds by default, so the check that the prompt
    // is still current comes after it.
    auto status = query_notification_status(state.get(), installed.get());
    if (!status) {
        log::warn(kLog, "could not check notification settings for {}: {}", app_id, status.error());
        return;
    }
    if (*status != platform::NotificationSettingsStatus::Enabled) {
        log::info(kLog, "skipping {} audio notification: the notification status is {}", app_id,
                  platform::name_of(*status));
        return;
    }
    // Guards the dereferences below; without a server the status is normally unbundled and the
    // function has already returned.
    if (!installed) return;
    if (!prompt_is(*state, app_id, generation)) {
        log::debug(kLog, "skipping stale detected-audio notification for {}", app_id);
        return;
    }
    // Posted outside the prompt lock: the server may take its time.
    const std::string identifier = platform::request_identifier(installed->pid, generation, app_id);
    platform::NotificationRequest request{identifier, title, body,
                                          std::string(platform::kDetectedAudioCategory)};
    // The reply can come late, so the callback holds the state weakly and does not prolong its
    // life. It copies the identifier, which is needed again after the post. An accepted request
    // clears the stored error and a rejected one replaces it.
    installed->service->post(
        std::move(request), [weak = std::weak_ptr<DetectionState>(state), identifier](Result<void> done) {
            auto s = weak.lock();
            if (done) {
                log::info(kLog, "the notification server accepted detected-audio notification request {}",
                          identifier);
                if (s) {
                    std::lock_guard lock(s->submission_mu);
                    s->last_submission_error.reset();
                }
                return;
            }
            log::warn(kLog, "the notification server rejected detected-audio notification {}: {}", identifier,
                      done.error().message());
            if (s) {
                std::lock_guard lock(s->submission_mu);
                s->last_submission_error = done.error().message();
            }
        });
    // A withdrawal that ran meanwhile removed nothing yet: close it now.
    if (!prompt_is(*state, app_id, generation)) installed->service->remove({identifier});
}

void apply_answer(const AppHandle& app, const std::string& app_id, std::uint64_t generation, bool accepted) {
    auto state = app->try_state<DetectionState>();
    if (!state) return;
    // Read before with_detector, so the capture state is not queried under the watch lock. The
    // detector only decides; its events are carried out after the lock is released.
    const bool recording = capture_recording(app);
    const Events events = state->with_detector(
        [&](CallDetector& d) { return d.answer(app_id, generation, accepted, recording); });
    apply_events(app, events);
}

void record_playing_app(const AppHandle& app, const std::string& app_id) {
    auto state = app->try_state<DetectionState>();
    if (!state) return;
    const bool recording = capture_recording(app);
    const Events events =
        state->with_detector([&](CallDetector& d) { return d.record_playing(app_id, recording); });
    // Here started means that the detector returned events, not that a capture is already running.
    log::info(kLog, "tray record for the playing {}: started={}", app_id, events.empty() ? "false" : "true");
    apply_events(app, events);
    refresh_tray(app);
}

bool answer_prompt(const AppHandle& app, const std::string& app_id, std::uint64_t generation, bool accepted) {
    auto state = app->try_state<DetectionState>();
    // An outdated answer ends here without a thread. The result says whether the prompt was
    // current at this moment; the generation travels on so that the detector can judge it again
    // when the worker runs.
    if (!state || !prompt_is(*state, app_id, generation)) return false;
    if (auto started = start_worker(
            state->workers, "kelo-call-answer",
            [app, app_id, generation, accepted] { apply_answer(app, app_id, generation, accepted); });
        !started)
        log::error(kLog, "could not spawn kelo-call-answer: {}", started.error().message());
    return true;
}

platform::DetectedAudioHandler on_notification_answer(const AppHandle& app) {
    // The handler can live as long as the notification service, so a strong handle would keep the
    // application alive. Once the application is gone, an answer is only logged as no longer open.
    return [weak = std::weak_ptr<AppStates>(app)](const platform::PromptAnswer& answer) {
        auto a = weak.lock();
        const bool open = a && answer_prompt(a, answer.app, answer.generation, answer.accepted);
        log::info(kLog, "notification answer for {} (generation {}): accepted={}, still open={}", answer.app,
                  answer.generation, answer.accepted ? "true" : "false", open ? "true" : "false");
    };
}

void replace_profiles(const AppHandle& app, std::vector<CaptureProfile> profiles) {
    auto state = app->try_state<DetectionState>();
    if (!state) return;
    const Events events =
        state->with_detector([&](CallDetector& d) { return d.replace_profiles(std::move(profiles)); });
    // Carried out before the redraw, so the tray shows the prompt as these events leave it.
    apply_events(app, events);
    refresh_tray(app);
}

}  // namespace kelo::detection
