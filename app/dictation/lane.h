// The dictation command lane and the shared states around it. Every request
// to start, stop or cancel a take reaches the worker "kelo-dictation" as a
// LaneMessage: chords through on_shortcut, the socket server and profile
// switches through dispatch_command, the silence auto-stop through
// on_auto_stop, finished engine runs from "kelo-transcription". While a take
// is transcribing or delivering, dispatch_command applies a command to the
// recorder itself so that a cancel reaches the take while the engine works.
//
// The take flag is true from a take's start until the session is idle again;
// each change arms (true) or disarms (false) the Esc chord once, on the main
// thread.
//
// Lock order: the recorder mutex, then the registry's lock or the lane mutex
// (IdleReconcile is sent under the recorder lock); the HotkeyState lock is
// released before anything is dispatched.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/dictation/channels.h"
#include "app/hotkeys/hotkeys.h"
#include "app/shell/app_states.h"
#include "app/shell/shared_states.h"
#include "core/error.h"
#include "core/recorder/recorder.h"
#include "core/util/ui_dispatch.h"
#include "platform/global_shortcuts.h"

namespace kelo::dictation {

using Instant = std::chrono::steady_clock::time_point;

// When a take left each stage after its stop, for its timing line.
struct TakeStages {
    Instant captured;     // the microphone stopped and handed the take over
    Instant speech;       // the audio chain and the voice trim done
    Instant stored;       // its audio in the library (or the wait given up): the engine starts
    Instant transcribed;  // the engine's answer
};

// "<n> ms from stop to delivery (capture stop <a>, chain and voice trim <b>,
// storing the audio <c>, engine <d>, back to the worker <e>, text chain and
// delivery <f> ms)": each stage from the end of the one before, the first
// from `stopped`, the last up to `delivered`. A stage that ends before the
// one before it counts 0 ms.
std::string stage_times(Instant stopped, const TakeStages& stages, Instant received, Instant delivered);

// The engine's answer for one take, back on the lane.
struct Transcribed {
    std::vector<float> take_audio;
    Expected<std::string, CoreError> result;
    Instant stopped_at;
    recorder::CancelFlag cancel;
    bool stash = false;
    std::string recording_id;  // the id its audio was stored under ahead
    TakeStages stages;
};

struct LaneMessage {
    struct Command {
        recorder::DictationCommand command;
    };
    // The trailing-silence auto-stop, or the web interface's stop request.
    struct AutoStop {};
    // A command applied by dispatch_command mid-transcription left the
    // session idle: the worker redoes its after-message steps.
    struct IdleReconcile {};
    using Kind = std::variant<Command, AutoStop, Transcribed, IdleReconcile>;

    Kind kind;
};

// "toggle", "toggle-stash", "push-to-talk press", "push-to-talk release", "cancel".
std::string_view command_name(const recorder::DictationCommand& command);

// The command lane's shared sender; empty once taken down.
struct DictationLane {
    explicit DictationLane(Sender<LaneMessage> s) : sender(std::move(s)) {}
    // Drops the shared sender: the workers end once their queues are empty.
    void close() {
        std::lock_guard lock(mutex);
        sender.reset();
    }
    std::mutex mutex;
    std::optional<Sender<LaneMessage>> sender;  // guarded by mutex
};

// "A take is in progress", shared with the dictation worker.
struct TakeHandle {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
};

// A profile switch waiting for the running take to end.
struct QueuedProfileSwitch {
    std::mutex mutex;
    std::optional<std::string> pending;  // guarded by mutex
    bool take_in_flight = false;         // guarded by mutex
};

// The answer to a waiting command-line `listen`.
struct ListenReply {
    struct Delivered {
        std::string text;
        bool operator==(const Delivered&) const = default;
    };
    struct Silent {
        bool operator==(const Silent&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    using Kind = std::variant<Delivered, Silent, Cancelled, Failed>;
    Kind kind;
    bool operator==(const ListenReply&) const = default;
};

// The reply slot of the one `listen` that may wait; the socket server fills it.
struct ListenState {
    std::mutex mutex;
    std::optional<Sender<ListenReply>> sender;  // guarded by mutex
};

// A notice for the user that waits until the session is idle.
struct PendingNotice {
    std::mutex mutex;
    std::optional<std::string> text;  // guarded by mutex; a new text replaces the old
};

// The installed bindings the shortcut handler reads.
using ChordSet = shortcuts::ChordSet;
using HotkeyState = shortcuts::HotkeyState;

// The Esc chord that cancels a take.
inline constexpr std::string_view kCancelChord = "ESCAPE";

// The global-shortcut handler: a press or release of a registered chord.
// Main thread.
void on_shortcut(const AppHandle& app, const std::string& chord, platform::ShortcutEvent event);

// The single entry for a command; any thread.
void dispatch_command(const AppHandle& app, const recorder::DictationCommand& command);

// Puts `message` on `lane` (null: the workers have not started), logging
// under `label` when it cannot.
void send_to_dictation_worker(DictationLane* lane, LaneMessage message, std::string_view label);

// The silence auto-stop's callback; also the web interface's stop_dictation.
void on_auto_stop(DictationLane* lane);

// Stores `active` in the take flag; when it changed, the main thread (`ui`;
// null: none runs) arms or disarms the Esc chord with `shortcuts` (null:
// there is no shortcut service).
void set_take_active(const std::shared_ptr<UiDispatch>& ui,
                     std::shared_ptr<platform::GlobalShortcuts> shortcuts,
                     const std::shared_ptr<std::atomic<bool>>& flag, bool active);

class Pill;

// Shows the session state of `recorder` in `pill`; either null: nothing.
void sync_pill_to_session(RecorderState* recorder, Pill* pill);

// True while a profile switch is loading another speech model: commands at
// idle are dropped meanwhile.
extern std::atomic<bool> g_profile_switch_loading;
// True while a profile switch runs; a second one is refused.
extern std::atomic<bool> g_profile_switch_running;

}  // namespace kelo::dictation
