// The speech-window plan of a job: the voice-activity detector marks speech
// in 32 ms chunks, close stretches of speech merge, each gets a margin, and
// long ones are split (at a silent chunk where one lies in range) so that no
// window is longer than 937 chunks, about 30 seconds.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/dsp/voice_activity.h"
#include "core/jobs/job.h"

namespace kelo::jobs {

inline constexpr std::size_t kChunk = 512;         // samples, 32 ms at 16 kHz
inline constexpr std::size_t kMergeGap = 33;       // a speech chunk this far past a stretch starts a new one
inline constexpr std::size_t kMargin = 6;          // chunks added before and after a stretch
inline constexpr std::size_t kWholeStretch = 937;  // at most this many chunks stay one window
inline constexpr std::size_t kSplitSearch = 936;   // a longer stretch splits at a silent chunk up to here
inline constexpr std::size_t kForcedCut = 937;     // the cut when no silent chunk lies in range

// A fresh detector for one plan, or why there is none.
struct PlanDetector {
    std::unique_ptr<VoiceActivity> detector;
    std::optional<std::string> unavailable;
};
using MakeDetector = std::function<PlanDetector()>;

// Chunks marked speech (true) or not, the pure half of the plan.
std::vector<SpeechWindow> windows_from_speech(const std::vector<bool>& speech, std::size_t samples);

// Builds a detector with `make` and plans `samples` (mono, 16 kHz). Without a
// working detector, or when it fails on a chunk, the whole buffer is one
// window (with a warning). No speech: no windows.
std::vector<SpeechWindow> plan_windows(std::span<const float> samples, const MakeDetector& make);

}  // namespace kelo::jobs
