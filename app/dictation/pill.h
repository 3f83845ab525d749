// The pill: the small floating window that shows the state of a take, the
// microphone level, the chord that stops the take, the active (and queued)
// profile and the live caption. Everything it shows arrives as the events
// "pill-state", "pill-config", "pill-amplitude" and "pill-partial"; the state
// word and the level are mirrored to the main window while it is open.
//
// Words within a take: "armed" (take started) -> "recording" (first polled
// audio) -> "transcribing" -> "delivering" -> "idle" (window hidden). A
// transient word ("copied", "no-model", ...) keeps PillLoading odd while it is
// on screen; an idle state then waits for it to end, a dictation state ends it.
//
// Threads: set_state runs on the dictation worker and on command dispatch;
// the level operations run on the capture's worker; emit_partial on
// kelo-streaming. No lock is held while an event is sent; showing and hiding
// are posted to the UI thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/dictation/live_caption.h"
#include "app/dictation/window_ports.h"
#include "audio/capture/mic_capture.h"
#include "core/recorder/session.h"
#include "core/util/ui_dispatch.h"

namespace kelo {
class SettingsState;
}

namespace kelo::dictation {

// True once the pill has switched from "armed" to "recording" in this take.
struct PillShown {
    std::atomic<bool> value{false};
};

// Odd while a transient word is on screen.
struct PillLoading {
    std::atomic<std::uint64_t> value{0};
};

// Where the pill (400 x 176 points) goes on `monitor`: centred, its bottom
// edge 64 points above the monitor's bottom, rounded half away from zero.
struct PillPosition {
    int x = 0;
    int y = 0;
    bool operator==(const PillPosition&) const = default;
};
PillPosition pill_position(const Monitor& monitor);

// The events, built here so every sender writes them alike.
Result<void> emit_state(EventSink& events, std::string_view window, std::string_view word);
Result<void> emit_partial(EventSink& events, std::string_view text);

// What the pill works with. A shared state left empty is one the
// application did not register: the steps that need it are skipped.
struct PillParts {
    std::shared_ptr<EventSink> events;
    std::shared_ptr<WindowHost> windows;
    std::shared_ptr<UiDispatch> ui;
    std::shared_ptr<PillShown> shown;
    std::shared_ptr<PillLoading> loading;
    std::shared_ptr<const SettingsState> settings;
    // The id of the profile queued for a switch, if any.
    std::function<std::optional<std::string>()> queued_profile_id;
    // Told when a take starts and ends.
    std::shared_ptr<LiveCaption> caption;
};

class Pill {
public:
    // `events`, `windows` and `ui` must be given.
    explicit Pill(PillParts parts);

    // The one way the dictation pipeline changes the pill.
    void set_state(recorder::SessionState state);
    // "pill-state" with `word` to `window` alone.
    Result<void> emit_state(std::string_view window, std::string_view word);
    // "pill-config": the stop chord, the active profile and the queued one.
    void emit_config();
    Result<void> emit_partial(std::string_view text);
    // "pill-amplitude" (the amplitude clamped to 0..1) and the main window's
    // "main-live-meter".
    void emit_amplitude(std::span<const float, audio::kLevelBars> samples, float amplitude);

    // Places the pill on the monitor under the pointer and raises it, on the
    // UI thread; nothing when it is already visible.
    void show();
    void hide();
    bool main_window_open();

    // The capture's level reports.
    void show_armed();
    void on_level(const audio::LevelFrame& frame);
    void level(float value);

private:
    // "pill-state" to the pill, and to the main window when it is open.
    void send_word(std::string_view word);

    PillParts parts_;
};

// The pill's side of the capture's level reports.
class PillLevelSink final : public audio::LevelSink {
public:
    explicit PillLevelSink(std::shared_ptr<Pill> pill) : pill_(std::move(pill)) {}
    void on_take_start() override { pill_->show_armed(); }
    void on_peak(float peak) override { pill_->level(peak); }
    void on_level(const audio::LevelFrame& frame) override { pill_->on_level(frame); }

private:
    std::shared_ptr<Pill> pill_;
};

}  // namespace kelo::dictation
