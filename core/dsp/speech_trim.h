// Cutting the silence off a take with a voice-activity detector, over the
// whole take at once or over a take fed in pieces while it is recorded.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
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

// trim_to_speech over a take fed in pieces: each whole chunk is judged as
// soon as it is there, so finishing judges only the last, shorter one. The
// same chunks reach the detector in the same order, so the result is the
// same. One thread at a time; the detector is borrowed and must outlive it.
class SpeechTrim {
public:
    // Resets `detector`.
    explicit SpeechTrim(VoiceActivity& detector);

    // Appends the take's next samples and judges the chunks they complete.
    void push(std::span<const float> samples);
    // Samples pushed so far.
    std::size_t size() const { return samples_.size(); }
    // Judges the last chunk and gives trim_to_speech's answer over all that
    // was pushed. Call once; nothing may be pushed afterwards.
    std::optional<std::vector<float>> finish();

private:
    void judge(std::size_t from, std::size_t to);

    VoiceActivity& detector_;
    std::vector<float> samples_;
    std::size_t judged_ = 0;                                 // chunks judged
    bool failed_ = false;                                    // the detector failed: nothing is trimmed
    std::optional<std::size_t> open_;                        // first chunk of the run under way
    std::vector<std::pair<std::size_t, std::size_t>> runs_;  // closed runs [first, end) of chunks
};

}  // namespace kelo::dsp
