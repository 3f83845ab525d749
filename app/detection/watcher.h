// The call watcher "kelo-call-detect": once a second it samples the watched
// applications' audio through the probe, steps the detector and carries out
// what it decided, then redraws the tray's detected-audio block.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/detection/detection_state.h"
#include "core/util/clock.h"

namespace kelo::detection {

// One tick at wall-clock `now_ms`. Never holds the watch lock while probing
// or carrying events out.
void tick(const AppHandle& app, std::int64_t now_ms);

// The watcher's loop: sleeps a second on `clock`, then ticks, until the
// state's `stopping` is set or the application is gone (it is held weakly).
void run_call_watcher(std::weak_ptr<AppStates> app, std::shared_ptr<Clock> clock);

// Registers DetectionState over the probe and the capture profiles, then
// starts kelo-call-detect; "spawn kelo-call-detect watcher thread: …" when
// the thread cannot start.
Result<void> start_call_detection(const AppHandle& app, std::shared_ptr<system_audio::AppAudioProbe> probe,
                                  std::vector<CaptureProfile> profiles, std::shared_ptr<Clock> clock);

}  // namespace kelo::detection
