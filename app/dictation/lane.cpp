/*
 * Turns shortcut events and other requests into dictation commands and settles where each one is
 * applied. A chord is looked up in the installed bindings, becomes a command and goes through
 * dispatch_command, which reads the recorder's state under its mutex. While a take is transcribing
 * or delivering, the command is applied on the caller's thread; otherwise it is queued for the
 * worker, or dropped at idle while a profile switch loads its model. The helpers at the end keep
 * the pill, the take flag and the Esc chord in step with the session.
 */
#include "app/dictation/lane.h"

#include <fmt/format.h>

#include "app/dictation/pill.h"
#include "app/dictation/profile_switch.h"
#include "core/util/log.h"
#include "core/util/ui_dispatch.h"

namespace kelo::dictation {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::hotkeys";

using recorder::DictationCommand;
using recorder::SessionState;

// The Esc chord lives for one take: registered at its start, removed at its end.
void arm_cancel_chord(platform::GlobalShortcuts* shortcuts, bool active) {
    // A failed registration is only logged at debug level: the take goes on without its Esc chord,
    // and the later unregister ignores its result, so it may follow a registration that failed.
    if (!shortcuts) return;
    if (active) {
        if (auto registered = shortcuts->register_chord(kCancelChord); registered) {
            log::debug(kLog, "cancel hotkey (Esc) armed for this take");
        } else {
            log::debug(kLog, "cancel hotkey (Esc) register skipped: {}", registered.error());
        }
    } else {
        (void)shortcuts->unregister_chord(kCancelChord);
    }
}

}  // namespace

std::atomic<bool> g_profile_switch_loading{false};
std::atomic<bool> g_profile_switch_running{false};

std::string stage_times(Instant stopped, const TakeStages& stages, Instant received, Instant delivered) {
    // Each difference is cut to whole milliseconds on its own, so the stages can add up to less
    // than the total: two stages of 1.6 ms print as 1 and 1, while their sum of 3.2 ms prints as
    // 3.
    auto ms = [](Instant from, Instant to) -> long long {
        if (to <= from) return 0;
        return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    };
    return fmt::format(
        "{} ms from stop to delivery (capture stop {}, chain and voice trim {}, storing the audio {}, engine {}, "
        "back to the worker {}, text chain and delivery {} ms)",
        ms(stopped, delivered), ms(stopped, stages.captured), ms(stages.captured, stages.speech),
        ms(stages.speech, stages.stored), ms(stages.stored, stages.transcribed),
        ms(stages.transcribed, received), ms(received, delivered));
}

std::string_view command_name(const DictationCommand& command) {
    struct Names {
        std::string_view operator()(const DictationCommand::Toggle&) const { return "toggle"; }
        std::string_view operator()(const DictationCommand::ToggleStash&) const { return "toggle-stash"; }
        std::string_view operator()(const DictationCommand::PushToTalkPress&) const {
            return "push-to-talk press";
        }
        std::string_view operator()(const DictationCommand::PushToTalkRelease&) const {
            return "push-to-talk release";
        }
        std::string_view operator()(const DictationCommand::Cancel&) const { return "cancel"; }
    };
    // Names has no catch-all overload, so a new kind of command does not compile until it is given
    // a name here.
    return std::visit(Names{}, command.kind);
}

void on_shortcut(const AppHandle& app, const std::string& chord, platform::ShortcutEvent event) {
    auto hotkeys = app->try_state<HotkeyState>();
    if (!hotkeys) return;  // not installed yet
    // A copy, so the bindings used below stay the same for this whole event even if new ones are
    // installed meanwhile.
    const ChordSet set = hotkeys->get();
    const bool pressed = event == platform::ShortcutEvent::pressed;
    std::optional<DictationCommand> command;
    // The first match wins: if two bindings share a chord, the toggle comes before push-to-talk,
    // and profile chords come last. Toggles, cancel and profile chords act on the press alone, so
    // their release leaves `command` empty and nothing is sent.
    if (chord == set.toggle) {
        if (pressed) command = DictationCommand::Toggle{};
    } else if (set.toggle_stash && chord == *set.toggle_stash) {
        if (pressed) command = DictationCommand::ToggleStash{};
    } else if (chord == set.push_to_talk) {
        // Both push-to-talk chords send the same press; only the release says whether the take is
        // stashed (true) or not (false).
        command = pressed ? DictationCommand(DictationCommand::PushToTalkPress{})
                          : DictationCommand(DictationCommand::PushToTalkRelease{false});
    } else if (set.push_to_talk_stash && chord == *set.push_to_talk_stash) {
        command = pressed ? DictationCommand(DictationCommand::PushToTalkPress{})
                          : DictationCommand(DictationCommand::PushToTalkRelease{true});
    } else if (chord == kCancelChord) {
        if (pressed) command = DictationCommand::Cancel{};
    } else {
        for (const auto& [profile_id, profile_chord] : set.profile_chords) {
            if (chord != profile_chord) continue;
            if (pressed) profile_chord_pressed(app, profile_id);
            return;
        }
    }
    if (command) dispatch_command(app, *command);
}

void dispatch_command(const AppHandle& app, const DictationCommand& command) {
    const std::string_view name = command_name(command);
    auto take = app->try_state<TakeHandle>();
    auto lane = app->try_state<DictationLane>();
    // Without the take flag the steps below could not arm or disarm Esc, so the command goes
    // straight to the lane, where a missing lane is logged.
    if (!take) {
        send_to_dictation_worker(lane.get(), LaneMessage{LaneMessage::Command{command}}, name);
        return;
    }
    auto& rec = app->state<RecorderState>();
    std::unique_lock lock(rec.mutex);
    const SessionState state = rec.recorder.state();

    // The state check and handle() share one hold of the recorder mutex, so the session cannot
    // leave this state between them.
    if (state == SessionState::Transcribing || state == SessionState::Delivering) {
        auto outcome = rec.recorder.handle(command);
        const SessionState after = rec.recorder.state();
        // Sent before the recorder mutex is released, so the request is on the lane before another
        // thread can lock the recorder and move the session on from idle.
        if (after == SessionState::Idle)
            send_to_dictation_worker(lane.get(), LaneMessage{LaneMessage::IdleReconcile{}},
                                     "mid-transcription idle reconciliation");
        // Must come before sync_pill_to_session, which locks the same mutex again. The outcome and
        // `after` were taken under the lock and are used from here on.
        lock.unlock();
        if (!outcome) {
            log::error(kLog, "recorder command failed while mid-transcription: {}",
                       outcome.error().display());
        } else if (std::holds_alternative<recorder::CommandOutcome::Ignored>(outcome->kind)) {
            log::debug(kLog, "dictation command ignored mid-transcription (no state change)");
        } else if (std::holds_alternative<recorder::CommandOutcome::Cancelled>(outcome->kind)) {
            log::info(kLog, "✗ dictation cancelled — nothing delivered");
        } else {
            log::debug(kLog, "unexpected mid-transcription outcome: {}", recorder::debug_string(*outcome));
        }
        sync_pill_to_session(&rec, app->try_state<Pill>().get());
        set_take_active(app->try_state<UiDispatch>(), app->try_state<platform::GlobalShortcuts>(), take->flag,
                        after != SessionState::Idle);
        return;
    }

    // Only a command at idle is dropped. A take already recording can still be stopped or
    // cancelled while the model loads.
    if (state == SessionState::Idle && g_profile_switch_loading.load()) {
        lock.unlock();
        log::info(kLog, "{} dropped: a profile switch is loading its model", name);
        return;
    }

    // From here `state` is a past reading: the session may change before the worker gets the
    // command. It serves only to choose the early pill update.
    lock.unlock();
    if (std::holds_alternative<DictationCommand::Cancel>(command.kind) && state == SessionState::Recording) {
        // The pill goes at once; the worker's stop may take a moment.
        if (auto pill = app->try_state<Pill>()) pill->set_state(SessionState::Idle);
    }
    send_to_dictation_worker(lane.get(), LaneMessage{LaneMessage::Command{command}}, name);
}

void send_to_dictation_worker(DictationLane* lane, LaneMessage message, std::string_view label) {
    if (!lane) {
        log::error(kLog, "{} before dictation worker was ready; ignored", label);
        return;
    }
    // Held through the send, so close() cannot destroy the sender halfway. After close() the
    // sender is empty, and the message is logged and dropped like one whose send failed.
    std::lock_guard lock(lane->mutex);
    if (!lane->sender || !lane->sender->send(std::move(message)))
        log::error(kLog, "dictation worker is gone; {} dropped", label);
}

void on_auto_stop(DictationLane* lane) {
    send_to_dictation_worker(lane, LaneMessage{LaneMessage::AutoStop{}}, "auto-stop");
}

void set_take_active(const std::shared_ptr<UiDispatch>& ui,
                     std::shared_ptr<platform::GlobalShortcuts> shortcuts,
                     const std::shared_ptr<std::atomic<bool>>& flag, bool active) {
    // The exchange stores and compares in one step, so of several callers reporting the same
    // change only one goes on. With the flag false, two calls with true read false, then true: the
    // first posts the arming and the second returns here. The flag is updated even when no UI loop
    // runs.
    if (flag->exchange(active) == active) return;
    if (!ui) return;
    // A loop that has ended drops the job; nothing to tell anyone.
    (void)ui->post([shortcuts = std::move(shortcuts), active] { arm_cancel_chord(shortcuts.get(), active); });
}

void sync_pill_to_session(RecorderState* recorder, Pill* pill) {
    if (!recorder) return;
    SessionState state;
    {
        // The lock covers only the read of the state; the pill is called after its release, so its
        // work does not hold up other users of the recorder.
        std::lock_guard lock(recorder->mutex);
        state = recorder->recorder.state();
    }
    if (pill) pill->set_state(state);
}

}  // namespace kelo::dictation
