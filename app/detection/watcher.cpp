// The call watcher's tick and its thread.
#include "app/detection/watcher.h"

#include <algorithm>
#include <chrono>

#include "app/detection/events.h"
#include "core/util/log.h"
#include "core/util/thread.h"

namespace kelo::detection {

void tick(const AppHandle& app, std::int64_t now_ms) {
    auto state = app->try_state<DetectionState>();
    if (!state) return;
    // The watch lock is taken twice, here and for the step below, and is free while the probe
    // runs. An answer or new profiles may therefore reach the detector in between.
    const std::vector<std::string> ids = state->with_detector(
        [](CallDetector& d) { return d.claims_any() ? d.requested_apps() : std::vector<std::string>{}; });
    if (ids.empty()) return;

    auto sampled = state->probe->sample(ids);
    // A failed sample skips the whole step, so the detector does not mistake missing data for
    // silence.
    if (!sampled) {
        log::warn(kLog, "could not sample application audio activity: {}", sampled.error().display());
        return;
    }
    std::vector<AppSample> samples;
    samples.reserve(sampled->size());
    for (const auto& a : *sampled) samples.push_back({a.id, a.active, a.output});
    const bool recording = capture_recording(app);

    // A clock set before 1970 gives negative milliseconds; they are raised to 0.
    const Events events = state->with_detector(
        [&](CallDetector& d) { return d.tick(samples, std::max<std::int64_t>(now_ms, 0), recording); });
    apply_events(app, events);
    refresh_tray(app);
}

void run_call_watcher(std::weak_ptr<AppStates> weak, std::shared_ptr<Clock> clock) {
    while (true) {
        clock->sleep_for(std::chrono::seconds(1));
        // Locked anew after each sleep and dropped at the end of the pass, so the watcher does not
        // keep the application alive while it sleeps.
        auto a = weak.lock();
        if (!a) return;
        auto state = a->try_state<DetectionState>();
        if (state && state->stopping) return;
        tick(a, clock->unix_millis());
    }
}

Result<void> start_call_detection(const AppHandle& app, std::shared_ptr<system_audio::AppAudioProbe> probe,
                                  std::vector<CaptureProfile> profiles, std::shared_ptr<Clock> clock) {
    // Registered before the thread exists, so the first tick finds it.
    app->manage(std::make_shared<DetectionState>(std::move(probe), std::move(profiles)));
    auto thread = spawn_named_thread(
        "kelo-call-detect",
        [weak = std::weak_ptr<AppStates>(app), clock = std::move(clock)] { run_call_watcher(weak, clock); });
    if (!thread)
        return fail(
            Error(thread.error().kind(), "spawn kelo-call-detect watcher thread", thread.error().detail()));
    // Nobody joins the thread; it ends through stopping or the expired handle.
    thread->detach();
    return {};
}

}  // namespace kelo::detection
