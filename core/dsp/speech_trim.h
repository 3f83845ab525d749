// Cutting the silence off a finished take with a voice-activity detector.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/dsp/voice_activity.h"

namespace kelo::dsp {

// Samples per detector chunk (32 ms at 16 kHz).
inline constexpr std::size_t kVadChunk = 512;
// Chunks of audio kept on each side of a speech run (448 ms).
inline constexpr std::size_t kSpeechMarginChunks = 14;

// Resets `detector` and walks `samples` in chunks of kVadChunk. Runs of two
// or more speech chunks are kept with kSpeechMarginChunks on each side
// (overlapping ranges merged) and concatenated in order. Gives none when no
// speech run was found. When the detector fails, its error is dropped and the
// whole take comes back: without a detector nothing is trimmed.
std::optional<std::vector<float>> trim_to_speech(std::span<const float> samples, VoiceActivity& detector);

}  // namespace kelo::dsp
