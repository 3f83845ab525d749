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
    detector.reset();
    const std::size_t chunks = (samples.size() + kVadChunk - 1) / kVadChunk;

    std::vector<ChunkRange> ranges;
    auto keep_run = [&](std::size_t first, std::size_t end, std::size_t range_end) {
        // A lone speech chunk is a click or a breath, not speech.
        if (end - first < 2) return;
        const std::size_t begin = first >= kSpeechMarginChunks ? first - kSpeechMarginChunks : 0;
        ranges.push_back({begin, range_end});
    };

    bool open = false;
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t from = i * kVadChunk;
        const auto chunk = samples.subspan(from, std::min(kVadChunk, samples.size() - from));
        const auto speech = detector.is_speech(chunk);
        if (!speech) return std::vector<float>(samples.begin(), samples.end());
        if (*speech && !open) {
            open = true;
            run_start = i;
        } else if (!*speech && open) {
            open = false;
            keep_run(run_start, i, std::min(i + kSpeechMarginChunks, chunks));
        }
    }
    if (open) keep_run(run_start, chunks, chunks);
    if (ranges.empty()) return std::nullopt;

    std::vector<ChunkRange> merged;
    for (const ChunkRange& r : ranges) {
        if (!merged.empty() && r.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }

    std::vector<float> speech;
    for (const ChunkRange& r : merged) {
        const std::size_t from = r.begin * kVadChunk;
        const std::size_t to = std::min(r.end * kVadChunk, samples.size());
        speech.insert(speech.end(), samples.begin() + static_cast<std::ptrdiff_t>(from),
                      samples.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return speech;
}

}  // namespace kelo::dsp
