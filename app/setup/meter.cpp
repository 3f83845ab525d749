// Folding level frames into meter events, and starting the meter's track.
#include "app/setup/meter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "app/settings/settings.h"
#include "app/shell/shared_states.h"
#include "core/json/json.h"
#include "core/util/log.h"
#include "core/util/try.h"
#include "platform/audio_device.h"
#include "platform/microphone_access.h"

namespace kelo::setup {
namespace {

constexpr std::string_view kTarget = "kelo_app_lib::setup";
constexpr std::uint32_t kEventAfterMs = 15;

// Adds in 64 bits and caps at the 32-bit maximum. The sum itself cannot wrap here, since the
// caller passes microseconds divided by 1000.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    const std::uint64_t sum = std::uint64_t{a} + b;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::optional<MeterFrame> fold_level_frame(MeterPeaks& state, std::span<const float, audio::kLevelBars> frame,
                                           Clock::TimePoint now) {
    std::lock_guard lock(state.mu);
    std::uint64_t elapsed_us = 0;
    // A frame stamped at or before the previous one adds no time; casting the negative difference
    // to unsigned would give a huge value.
    if (now > state.last_frame)
        elapsed_us = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - state.last_frame).count());
    state.last_frame = now;
    // The limit is tested by subtraction because adding first could wrap around before the
    // comparison.
    const std::uint64_t us = state.remainder_us > std::numeric_limits<std::uint64_t>::max() - elapsed_us
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : state.remainder_us + elapsed_us;
    state.elapsed_ms = saturating_add(state.elapsed_ms, us / 1000);
    // The part below a millisecond is carried over so that frequent frames lose no time. With
    // frames 10.7 ms apart, the first leaves 10 ms and 700 us, the second 21 ms and 400 us.
    state.remainder_us = us % 1000;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const float v = frame[i];
        if (std::isnan(v)) continue;
        state.peaks[i] = std::max(state.peaks[i], std::clamp(v, 0.0f, 1.0f));
    }
    if (state.elapsed_ms <= kEventAfterMs) return std::nullopt;
    // Keeps the time modulo 16: 16 becomes 0 and 21 becomes 5. After a long gap whole periods are
    // dropped, so 40 becomes 8 and one event goes out, not two.
    state.elapsed_ms &= 0xF;
    MeterFrame out = state.peaks;
    state.peaks.fill(0.0f);
    return out;
}

std::string meter_payload(const MeterFrame& peaks) {
    nlohmann::ordered_json samples = nlohmann::ordered_json::array();
    for (float p : peaks) samples.push_back(json::float_for_writing(p));
    nlohmann::ordered_json out;
    out["samples"] = std::move(samples);
    return json::dump_compact(out);
}

audio::TrackLevelCallback meter_level_sink(std::shared_ptr<dictation::EventSink> events,
                                           std::shared_ptr<MeterPeaks> state, std::shared_ptr<Clock> clock) {
    // The callback shares ownership of the sink, the peaks and the clock, so they live as long as
    // the track keeps it.
    return [events = std::move(events), state = std::move(state),
            clock = std::move(clock)](const std::array<float, audio::kLevelBars>& levels) {
        auto due = fold_level_frame(*state, levels, clock->now());
        // The peaks' lock was released when the fold returned, so a slow send does not hold it.
        if (due && events) (void)events->emit(dictation::kMainWindow, "setup-meter", meter_payload(*due));
    };
}

Result<void> start_meter(const MeterParts& parts) {
    const auto& access = parts.access;
    // Checked before the settings and the slot are touched, because those are only required once
    // access is granted.
    if (!access || access->authorization_status() != platform::MicrophoneAuthorization::authorized)
        return fail(ErrorKind::permission_denied, "kelo does not have microphone access yet");
    KELO_VERIFY(parts.settings && parts.meter, "the set-up meter starts after the settings and its slot");
    const std::optional<std::string> device = parts.settings->snapshot().input_device.named;

    SetupMeter& meter = *parts.meter;
    std::lock_guard lock(meter.mu);
    if (meter.running) {
        // The stop function is moved out and the slot emptied before the call, so a failing stop
        // leaves no stale entry. Such a failure is logged and does not keep the new meter from
        // starting.
        SetupMeter::StopTrack previous = std::move(*meter.running);
        meter.running.reset();
        if (auto stopped = previous(); !stopped)
            log::warn(kTarget, "setup meter: closing the previous input failed: {}",
                      stopped.error().message());
    }

    std::shared_ptr<Clock> clock = parts.clock;
    // An empty owner with a raw pointer gives a shared_ptr that never deletes the system clock's
    // single instance.
    if (!clock) clock = std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &SystemClock::instance());
    auto devices = parts.devices;
    if (!devices)
        return fail(ErrorKind::unavailable,
                    CoreError::audio("this build has no sound system to record from").display());
    // Frame time counts from this moment, on the same clock that the level sink and the track use.
    auto peaks = std::make_shared<MeterPeaks>(clock->now());
    audio::MicTrackConfig config;
    config.devices = std::move(devices);
    config.device = device;
    config.on_levels = meter_level_sink(parts.events, peaks, clock);
    config.clock = clock;
    auto track = std::make_shared<audio::MicTrack>(std::move(config));
    if (auto started = track->start(std::make_unique<DiscardWriter>()); !started)
        return fail(ErrorKind::unavailable, started.error().display());
    // The slot is filled only after a successful start. The closure holds the track, which keeps
    // it alive after this function returns and until the slot is cleared.
    meter.running = [track]() -> Result<void> {
        if (auto stopped = track->stop(); !stopped) return fail(ErrorKind::io, stopped.error().display());
        return {};
    };
    return {};
}

}  // namespace kelo::setup
