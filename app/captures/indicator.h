// What keeps the user informed while a capture records: the indicator
// thread "kelo-capture-indicator", which shows the elapsed time as the tray's
// title and sends the status once a second, and the live meter, which folds
// the level frames of all of a capture's sources into "main-live-meter"
// events for the main window, at most one every 16 ms, each slot the loudest
// level any source reported since the previous event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "app/captures/capture_state.h"
#include "app/shell/app_states.h"
#include "core/util/clock.h"

namespace kelo::dictation {
class EventSink;
class WindowHost;
}  // namespace kelo::dictation

namespace kelo::captures {

inline constexpr std::string_view kMeterEvent = "main-live-meter";

// "0:07", "59:59" below an hour; "1:00:00", "27:00:00" from an hour on.
std::string format_elapsed(std::uint32_t elapsed_ms);

// One tick of the indicator: false when it is to stop (flag cleared, no
// controller, nothing recording); otherwise the title and the status went out.
bool indicator_tick(const AppHandle& app, const std::atomic<bool>& running);
// Sets the flag and starts "kelo-capture-indicator", which ticks once a
// second until a tick says stop and then clears the tray title; a thread
// that cannot start stops the process.
void spawn_indicator(const AppHandle& app, const std::shared_ptr<IndicatorControl>& control);

// One capture's meter, shared by all of its sources.
class LiveMeter {
public:
    // The clock's now() is the monotonic time frames are measured by; the
    // events go out through the window host and event sink registered in
    // `app`, looked up at each send.
    LiveMeter(AppHandle app, std::shared_ptr<Clock> clock);
    // Folds one frame in; sends an event (outside the lock) when 16 ms or
    // more have gathered since the last one.
    void on_frame(std::span<const float, kMeterSlots> frame);

private:
    AppHandle app_;
    std::shared_ptr<Clock> clock_;
    std::mutex mu_;
    std::uint64_t carry_us_ = 0;    // guarded by mu_
    std::uint32_t pending_ms_ = 0;  // guarded by mu_
    LevelFrame peaks_{};            // guarded by mu_
    Clock::TimePoint last_;         // guarded by mu_
};

// Sends {"kind":…,"samples":[101 values]} as "main-live-meter" through
// `events` to the main window, only while `windows` has it; without either
// (null) nothing is sent.
void emit_main_live_meter(dictation::WindowHost* windows, dictation::EventSink* events, std::string_view kind,
                          std::span<const float, kMeterSlots> samples);

}  // namespace kelo::captures
