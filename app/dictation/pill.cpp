/*
 * Drives the dictation pill by turning session states and audio levels into window changes, posted
 * to the UI loop, and JSON events, emitted directly by the calling thread. A state change shows or
 * hides the pill, refreshes its configuration, sends one state word and starts or ends the
 * caption's take. Level frames feed the meters, and the first with audio moves the word from
 * "armed" to "recording". Two shared atomics tie these paths together: one flag for audio having
 * arrived, and one counter that is odd while a transient word is up.
 */
#include "app/dictation/pill.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/settings/settings.h"
#include "core/util/log.h"
#include "core/util/try.h"

namespace kelo::dictation {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::windows";

// The pill's gap above the monitor's bottom edge, in points.
constexpr double kBottomGap = 64.0;

using Json = nlohmann::ordered_json;

float clamp_unit(float v) {
    if (v < 0.0f) return 0.0f;
    if (v > 1.0f) return 1.0f;
    return v;  // NaN stays NaN and is written as null
}

// A JSON number, or null for a value that is not finite.
Json number(float v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

Json numbers(std::span<const float> values) {
    Json out = Json::array();
    for (float v : values) out.push_back(number(v));
    return out;
}

// A pill that is already visible is left alone, so it stays on its monitor when the pointer moves
// to another one during a take.
void place_and_raise(WindowHost& windows) {
    if (windows.visible(kPillWindow)) return;
    std::optional<Monitor> monitor = windows.monitor_under_pointer();
    if (!monitor) monitor = windows.fallback_monitor();
    // Without any monitor the window keeps its position.
    if (monitor) {
        const PillPosition at = pill_position(*monitor);
        windows.move(kPillWindow, at.x, at.y);
    }
    if (auto raised = windows.raise_without_focus(kPillWindow); !raised)
        log::error(kLog, "pill HUD: could not access the native window ({})", raised.error().message());
}

}  // namespace

// The monitor's origin and size are in pixels while the pill's size and gap are in points, so only
// the latter are scaled: at scale 1.5 the gap of 64 becomes 96 pixels. Adding the origin keeps the
// result right for monitors that do not start at 0,0.
PillPosition pill_position(const Monitor& m) {
    const double s = m.scale;
    const double x = m.x + (m.width - kPillWidth * s) / 2.0;
    const double y = m.y + m.height - kPillHeight * s - kBottomGap * s;
    return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

Result<void> emit_state(EventSink& events, std::string_view window, std::string_view word) {
    return events.emit(window, "pill-state", Json(word).dump());
}

Result<void> emit_partial(EventSink& events, std::string_view text) {
    // Engine output may hold broken UTF-8; replace it rather than refuse it.
    return events.emit(kPillWindow, "pill-partial",
                       Json{{"text", text}}.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Only these three parts are required; the settings, caption, counter, flag and queued-profile
// callback may be empty and are tested before each use.
Pill::Pill(PillParts parts) : parts_(std::move(parts)) {
    KELO_VERIFY(parts_.events && parts_.windows && parts_.ui,
                "the pill is built with its event sink, windows and UI");
}

bool Pill::main_window_open() {
    return parts_.windows->exists(kMainWindow) && parts_.windows->visible(kMainWindow);
}

Result<void> Pill::emit_state(std::string_view window, std::string_view word) {
    return dictation::emit_state(*parts_.events, window, word);
}

Result<void> Pill::emit_partial(std::string_view text) {
    return dictation::emit_partial(*parts_.events, text);
}

void Pill::send_word(std::string_view word) {
    (void)emit_state(kPillWindow, word);
    if (main_window_open()) (void)emit_state(kMainWindow, word);
}

void Pill::set_state(recorder::SessionState state) {
    using S = recorder::SessionState;
    std::string_view word;
    if (state == S::Idle) {
        // A transient word stays until its time is up; its end re-applies the state.
        if (parts_.loading && parts_.loading->value.load() % 2 == 1) return;
        hide();
        word = "idle";
    } else {
        if (parts_.loading) {
            std::uint64_t v = parts_.loading->value.load();
            // Ends a transient word by making the counter even, for example 7 to 8. A failed
            // exchange reloads v, so the loop stops without adding anything if another thread has
            // already made it even.
            while (v % 2 == 1 && !parts_.loading->value.compare_exchange_weak(v, v + 1)) {
            }
        }
        show();
        emit_config();
        if (state == S::Recording) {
            // Recording is announced only once audio has arrived; until then the word is "armed",
            // and on_level sends "recording" later.
            word =
                parts_.shown && parts_.shown->value.load(std::memory_order_acquire) ? "recording" : "armed";
        } else {
            word = state == S::Transcribing ? "transcribing" : "delivering";
        }
    }
    send_word(word);
    if (parts_.caption) {
        if (state == S::Recording) {
            parts_.caption->begin_take();
        } else {
            parts_.caption->end_take();
        }
    }
}

void Pill::emit_config() {
    if (!parts_.settings) return;
    const std::optional<std::string> queued_id =
        parts_.queued_profile_id ? parts_.queued_profile_id() : std::optional<std::string>();
    const Settings settings = parts_.settings->snapshot();
    if (settings.profiles.empty())
        return;  // settings always hold a profile; nothing sensible to show otherwise

    const auto by_id = [&](const std::string& id) {
        return std::find_if(settings.profiles.begin(), settings.profiles.end(),
                            [&](const Profile& p) { return p.id == id; });
    };
    // An active id that matches no profile falls back to the first one, which exists because of
    // the empty check above.
    auto active = by_id(settings.active_profile_id);
    if (active == settings.profiles.end()) active = settings.profiles.begin();
    Json queued = nullptr;
    if (queued_id) {
        // A queued id whose profile is gone is sent as null, as if nothing were queued.
        if (auto it = by_id(*queued_id); it != settings.profiles.end()) queued = it->name;
    }
    Json payload = {{"stop", settings.hotkey_toggle}, {"profile", active->name}, {"queued_profile", queued}};
    (void)parts_.events->emit(kPillWindow, "pill-config",
                              payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Pill::emit_amplitude(std::span<const float, audio::kLevelBars> samples, float amplitude) {
    const Json bars = numbers(samples);
    (void)parts_.events->emit(kPillWindow, "pill-amplitude",
                              Json{{"amplitude", number(clamp_unit(amplitude))}, {"samples", bars}}.dump());
    if (main_window_open())
        (void)parts_.events->emit(kMainWindow, "main-live-meter",
                                  Json{{"kind", "dictation"}, {"samples", bars}}.dump());
}

void Pill::show() {
    if (!parts_.windows->exists(kPillWindow)) return;
    // The task holds its own copy of the windows pointer and not `this`, so it does not reach into
    // the Pill when it runs later.
    if (!parts_.ui->post([windows = parts_.windows] { place_and_raise(*windows); }))
        log::error(kLog, "pill HUD: could not schedule window show (the UI event loop has ended)");
}

void Pill::hide() {
    if (!parts_.windows->exists(kPillWindow)) return;
    (void)parts_.ui->post([windows = parts_.windows] { windows->hide(kPillWindow); });
}

// Clearing the flag lets the next frame with audio announce "recording" again.
void Pill::show_armed() {
    if (parts_.shown) parts_.shown->value.store(false);
    send_word("armed");
}

void Pill::on_level(const audio::LevelFrame& frame) {
    // Exactly one frame per take wins the swap and announces the recording.
    if (frame.has_audio && parts_.shown && !parts_.shown->value.exchange(true)) send_word("recording");
    emit_amplitude(frame.bars, frame.peak);
}

// Shows a single value as a flat meter: 1.4 gives bars of 1.0 each, and emit_amplitude clamps the
// amplitude itself.
void Pill::level(float value) {
    std::array<float, audio::kLevelBars> bars;
    bars.fill(clamp_unit(value));
    emit_amplitude(bars, value);
}

}  // namespace kelo::dictation
