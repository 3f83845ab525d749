// The controller's state, its status and the desktop's sources.
#include "app/captures/capture_state.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "audio/capture/input_devices.h"
#include "audio/capture/mic_track.h"

namespace kelo::captures {

std::string CaptureStatus::json() const {
    nlohmann::ordered_json o;
    o["id"] = id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
    o["elapsed_ms"] = elapsed_ms;
    o["alert"] = alert ? nlohmann::ordered_json(*alert) : nlohmann::ordered_json(nullptr);
    // With the replace handler, invalid UTF-8 in the alert becomes a replacement character; the
    // default handler would throw.
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::uint32_t elapsed_between(std::int64_t started_at, std::int64_t end) {
    if (end < started_at) return 0;
    // Subtracting as unsigned avoids signed overflow for instants far apart and is still right
    // across zero: -5 to 10 gives 15. The cap is reached after about 49.7 days.
    const auto diff = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(started_at);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(diff, std::numeric_limits<std::uint32_t>::max()));
}

std::int64_t wall_ms(const Clock& clock) {
    return std::max<std::int64_t>(0, clock.unix_millis());
}

capture_model::InputDeviceCheck DeviceSources::check_microphone(const std::optional<std::string>& device) {
    return audio::check_input_device(*devices_, device);
}

std::optional<std::string> DeviceSources::microphone_name(const std::optional<std::string>& device) {
    return audio::resolve_input_device_name(*devices_, device);
}

capture_model::SourceCapabilities DeviceSources::system_audio_capabilities() {
    if (system_capabilities) return system_capabilities();
    return {};  // unsupported, no reason given
}

std::unique_ptr<capture_model::TrackSource> DeviceSources::microphone(
    const std::optional<std::string>& device, SourceSinks sinks) {
    audio::MicTrackConfig config;
    config.devices = devices_;
    config.device = device;
    config.on_silence = std::move(sinks.silence);
    config.on_failure = std::move(sinks.failed);
    // The callback is set only when there is a sink, since calling an empty std::function throws.
    // Handing the frame on compiles only while kLevelBars equals kMeterSlots.
    if (sinks.levels)
        config.on_levels = [levels = std::move(sinks.levels)](const std::array<float, audio::kLevelBars>& f) {
            levels(f);
        };
    return std::make_unique<audio::MicTrack>(std::move(config));
}

std::unique_ptr<capture_model::TrackSource> DeviceSources::system_audio(SystemAudioRequest request) {
    if (!make_system_audio) return nullptr;
    return make_system_audio(std::move(request));
}

bool IndicatorControl::sleep(std::chrono::milliseconds period) {
    std::unique_lock lock(mu);
    // The predicate is tested before waiting and after each wake, so a cleared flag returns at
    // once and a spurious wake doesn't shorten the period.
    wake.wait_for(lock, period, [&] { return !running.load(std::memory_order_acquire); });
    return running.load(std::memory_order_acquire);
}

void IndicatorControl::stop_and_wait() {
    running.store(false, std::memory_order_release);
    // Taken after the flag is cleared and before notifying: a sleeper has then either seen the
    // cleared flag or is already waiting, so the wake can't be missed.
    std::unique_lock lock(mu);
    wake.notify_all();
    // Returns at once when no thread is counted. Otherwise the ending thread must lower `threads`
    // under `mu` and notify `wake`; a counted thread calling this would wait for itself.
    wake.wait(lock, [&] { return threads == 0; });
}

// Call it before the thread starts, or a waiter could see zero while that thread is about to run.
void ThreadCount::add() {
    std::lock_guard lock(mu_);
    ++n_;
}

void ThreadCount::done() {
    std::lock_guard lock(mu_);
    // Each call needs an earlier add(): the count is unsigned and would wrap below zero.
    if (--n_ == 0) none_.notify_all();
}

void ThreadCount::wait_for_none() const {
    std::unique_lock lock(mu_);
    none_.wait(lock, [&] { return n_ == 0; });
}

bool ThreadCount::wait_for_none_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    // Gives the predicate's value, so a deadline already past still returns true when nothing
    // runs.
    return none_.wait_until(lock, deadline, [&] { return n_ == 0; });
}

CaptureState::CaptureState(std::shared_ptr<CaptureSources> sources, std::shared_ptr<Clock> clock)
    : sources_(std::move(sources)), clock_(std::move(clock)) {
    // The fallback clock is a shared instance this object doesn't own, hence the deleter that does
    // nothing.
    if (!clock_) clock_ = std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {});
}

std::unique_lock<std::mutex> CaptureState::settled() const {
    std::unique_lock lock(mutex);
    // The wait releases the mutex, which lets the start finish and clear `starting`. The thread
    // doing the start must not call this before then, and neither may one already holding the
    // mutex.
    stopped.wait(lock, [this] { return !starting; });
    return lock;
}

std::optional<CaptureState::Snapshot> CaptureState::status() const {
    auto lock = settled();
    // With nothing running, this is the capture being stopped, or none when idle.
    if (!running) return stopping;
    const auto& session = running->session;
    // A session that has ended keeps its final length; one still open is measured up to now.
    const std::int64_t end = session.ended_at ? *session.ended_at : wall_ms(*clock_);
    return Snapshot{session.id, elapsed_between(session.started_at, end)};
}

bool CaptureState::recording() const {
    auto lock = settled();
    return stopping || (running && running->session.state == capture_model::CaptureSessionState::Recording);
}

bool TrackFault::set(std::string text) {
    std::lock_guard lock(mu_);
    // A later report is dropped, so the stop reads the first reason.
    if (text_) return false;
    text_ = std::move(text);
    return true;
}

std::optional<std::string> TrackFault::text() const {
    std::lock_guard lock(mu_);
    return text_;
}

std::shared_ptr<CaptureState> try_capture_state(const AppHandle& app) {
    return app->try_state<CaptureState>();
}

}  // namespace kelo::captures
