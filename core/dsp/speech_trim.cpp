/*
 * Buffers the samples, asks the detector about them one 512-sample chunk at a time, notes runs of
 * speech as chunk indices, and at the end copies those runs with their margins out of the buffer.
 * Pushing and finishing share the cursor judged_, so no chunk reaches the stateful detector twice,
 * however the take was split. A detector failure latches and stops all further judging.
 */
#include "core/dsp/speech_trim.h"

#include <algorithm>

namespace kelo::dsp {
namespace {

// A half-open range of chunk indices.
struct ChunkRange {
    std::size_t begin;
    std::size_t end;
};

}  // namespace

std::optional<std::vector<float>> trim_to_speech(std::span<const float> samples, VoiceActivity& detector) {
    SpeechTrim trim(detector);
    trim.push(samples);
    return trim.finish();
}

SpeechTrim::SpeechTrim(VoiceActivity& detector) : detector_(detector) {
    detector_.reset();
}

void SpeechTrim::push(std::span<const float> samples) {
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    // The division rounds down, so a partial chunk waits: after 1300 samples two chunks are judged
    // and 276 samples are left over.
    judge(judged_, samples_.size() / kVadChunk);
}

// Judges chunks [from, to), the last one possibly shorter, and notes where
// speech runs start and end.
void SpeechTrim::judge(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && !failed_; ++i) {
        const std::size_t start = i * kVadChunk;
        const auto chunk =
            std::span<const float>(samples_).subspan(start, std::min(kVadChunk, samples_.size() - start));
        const auto speech = detector_.is_speech(chunk);
        judged_ = i + 1;
        if (!speech) {
            failed_ = true;
        } else if (*speech && !open_) {
            open_ = i;
        } else if (!*speech && open_) {
            runs_.emplace_back(*open_, i);
            open_.reset();
        }
    }
}

std::optional<std::vector<float>> SpeechTrim::finish() {
    // Rounds up to count the partial chunk too: 1300 samples make 3 chunks.
    const std::size_t chunks = (samples_.size() + kVadChunk - 1) / kVadChunk;
    judge(judged_, chunks);
    if (failed_) return std::move(samples_);
    if (open_) runs_.emplace_back(*open_, chunks);

    std::vector<ChunkRange> ranges;
    for (auto [first, end] : runs_) {
        // A lone speech chunk is a click or a breath, not speech.
        if (end - first < 2) continue;
        // The indices are unsigned, so a run starting before chunk 14 must clamp to 0 here instead
        // of wrapping round.
        const std::size_t begin = first >= kSpeechMarginChunks ? first - kSpeechMarginChunks : 0;
        ranges.push_back({begin, std::min(end + kSpeechMarginChunks, chunks)});
    }
    if (ranges.empty()) return std::nullopt;

    std::vector<ChunkRange> merged;
    for (const ChunkRange& r : ranges) {
        // Runs are in ascending order, so only the last merged range can meet the next one. Ranges
        // that merely touch join too: runs [20, 22) and [50, 52) widen to [6, 36) and [36, 66),
        // giving [6, 66).
        if (!merged.empty() && r.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }

    std::vector<float> speech;
    for (const ChunkRange& r : merged) {
        const std::size_t from = r.begin * kVadChunk;
        const std::size_t to = std::min(r.end * kVadChunk, samples_.size());
        speech.insert(speech.end(), samples_.begin() + static_cast<std::ptrdiff_t>(from),
                      samples_.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return speech;
}

}  // namespace kelo::dsp
