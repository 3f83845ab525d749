// The elapsed-time indicator and the capture's live meter.
#include "app/captures/indicator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/captures/events.h"
#include "app/dictation/dictation.h"
#include "app/tray/tray.h"
#include "core/util/log.h"
#include "core/util/thread.h"

namespace kelo::captures {
namespace {

// Reports a running capture along two separate paths. The indicator polls CaptureState from a
// thread of its own, steered by the running flag of IndicatorControl, while LiveMeter has no
// thread and sends from whichever source's on_frame call completes a period. They share no state:
// the indicator's thread count is kept under the control's mutex, the meter's peaks and times
// under its own. Both look up their receivers in the app at each send.
constexpr std::uint32_t kMeterPeriodMs = 16;
constexpr std::chrono::milliseconds kTick{1000};

}  // namespace

// Whole units are cut, not rounded: 59,999 ms shows as "0:59". For 3,725,000 ms s is 3725, giving
// 1 hour, (3725 % 3600) / 60 = 2 minutes and 5 seconds, so "1:02:05".
std::string format_elapsed(std::uint32_t elapsed_ms) {
    const std::uint32_t s = elapsed_ms / 1000;
    const std::uint32_t hours = elapsed_ms / 3'600'000;
    const std::uint32_t minutes = (s % 3600) / 60;
    const std::uint32_t seconds = s % 60;
    if (elapsed_ms < 3'600'000) return fmt::format("{}:{:02}", minutes, seconds);
    return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
}

bool indicator_tick(const AppHandle& app, const std::atomic<bool>& running) {
    if (!running.load(std::memory_order_acquire)) return false;
    auto state = try_capture_state(app);
    if (!state) return false;
    const auto first = state->status();
    if (!first) return false;
    tray::refresh_capture_entries(app->try_state<tray::TrayState>().get(),
                                  "● " + format_elapsed(first->elapsed_ms));
    CaptureStatus status;
    // The status is read a second time for the id. A capture that ended since the first read is
    // reported with its elapsed time but with no id filled in.
    if (auto second = state->status()) status.id = second->id;
    status.elapsed_ms = first->elapsed_ms;
    emit_capture_status(app->try_state<EventSink>().get(), status);
    return true;
}

namespace {

// The thread's body.
void run_indicator(const AppHandle& app, const std::shared_ptr<IndicatorControl>& control) {
    while (indicator_tick(app, control->running) && control->sleep(kTick)) {
    }
    tray::refresh_capture_entries(app->try_state<tray::TrayState>().get(), std::nullopt);
}

}  // namespace

void spawn_indicator(const AppHandle& app, const std::shared_ptr<IndicatorControl>& control) {
    // Set before the thread starts, since its first tick would otherwise find the flag cleared and
    // stop at once.
    control->running.store(true, std::memory_order_release);
    {
        std::lock_guard lock(control->mu);
        ++control->threads;
    }
    auto thread = spawn_named_thread("kelo-capture-indicator", [app, control] {
        run_indicator(app, control);
        // The count drops only after run_indicator has cleared the title, so whoever waits on
        // `wake` for zero threads also knows the tray is done.
        std::lock_guard lock(control->mu);
        --control->threads;
        control->wake.notify_all();
    });
    if (!thread) {
        log::error(kLog, "{}", thread.error().message());
        std::abort();
    }
    thread->detach();
}

LiveMeter::LiveMeter(AppHandle app, std::shared_ptr<Clock> clock)
    : app_(std::move(app)), clock_(std::move(clock)), last_(clock_->now()) {}

void LiveMeter::on_frame(std::span<const float, kMeterSlots> frame) {
    std::optional<LevelFrame> out;
    {
        std::lock_guard lock(mu_);
        const auto now = clock_->now();
        std::optional<std::uint64_t> elapsed_us;
        // A clock reading earlier than the last one adds no time, but its levels are still folded
        // in and it becomes the new reference.
        if (now >= last_)
            elapsed_us = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count());
        last_ = now;
        for (std::size_t i = 0; i < kMeterSlots; ++i) {
            float v = frame[i];
            if (std::isnan(v)) continue;
            v = std::clamp(v, 0.0f, 1.0f);
            peaks_[i] = std::max(peaks_[i], v);
        }
        if (elapsed_us) {
            constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
            // Microseconds short of a millisecond are carried, so frequent short frames lose no
            // time. Three gaps of 5.4 ms give 5, 5 and 6 whole milliseconds with 200 µs left over,
            // reaching 16 on the third frame. The sums saturate instead of wrapping.
            carry_us_ = *elapsed_us > kMax - carry_us_ ? kMax : carry_us_ + *elapsed_us;
            const std::uint64_t whole = std::min<std::uint64_t>(carry_us_ / 1000, UINT32_MAX);
            carry_us_ %= 1000;
            pending_ms_ =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(pending_ms_ + whole, UINT32_MAX));
        }
        if (pending_ms_ >= kMeterPeriodMs) {
            // Keeps the remainder, so a gap of 40 ms sends one event, not two, and leaves 8 ms
            // towards the next.
            pending_ms_ %= kMeterPeriodMs;
            out = peaks_;
            peaks_.fill(0.0f);
        }
    }
    if (out)
        emit_main_live_meter(app_->try_state<dictation::WindowHost>().get(),
                             app_->try_state<dictation::EventSink>().get(), "capture", *out);
}

void emit_main_live_meter(dictation::WindowHost* windows, dictation::EventSink* events, std::string_view kind,
                          std::span<const float, kMeterSlots> samples) {
    if (!windows || !events || !windows->exists(dictation::kMainWindow)) return;
    nlohmann::ordered_json payload;
    payload["kind"] = kind;
    auto& values = payload["samples"] = nlohmann::ordered_json::array();
    // JSON has no NaN or infinity; null takes the place of such a value so that later samples keep
    // their slot.
    for (float v : samples) values.push_back(std::isfinite(v) ? nlohmann::ordered_json(v) : nullptr);
    (void)events->emit(dictation::kMainWindow, kMeterEvent, payload.dump());
}

}  // namespace kelo::captures
