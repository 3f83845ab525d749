// Planning speech windows.
#include "core/jobs/windows.h"

#include <algorithm>

#include "core/util/log.h"

namespace kelo::jobs {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::vault";

struct Stretch {
    std::size_t start;
    std::size_t end;  // exclusive
};

std::vector<SpeechWindow> whole(std::size_t n) {
    return {SpeechWindow{0, n, 0}};
}

}  // namespace

// Margins cannot make two stretches overlap: at least 33 silent chunks lie between them and the
// margins take 12 of those. Only the pieces of a split stretch touch each other.
std::vector<SpeechWindow> windows_from_speech(const std::vector<bool>& speech, std::size_t samples) {
    std::vector<Stretch> stretches;
    for (std::size_t i = 0; i < speech.size(); ++i) {
        if (!speech[i]) continue;
        // Since `end` is exclusive, the difference is the number of silent chunks between. With a
        // stretch ending at 10, speech at 42 (32 silent) extends it and speech at 43 (33 silent)
        // starts a new one.
        if (stretches.empty() || i - stretches.back().end >= kMergeGap)
            stretches.push_back({i, i + 1});
        else
            stretches.back().end = i + 1;
    }
    const std::size_t chunks = speech.size();
    std::vector<SpeechWindow> out;
    for (const Stretch& s : stretches) {
        // Compared before subtracting, because an unsigned `start` of 3 minus 6 would wrap around.
        std::size_t l = s.start >= kMargin ? s.start - kMargin : 0;
        const std::size_t e = std::min(chunks, s.end + kMargin);
        while (l < e) {
            std::size_t p = e;
            if (e - l > kWholeStretch) {
                p = l + kForcedCut;
                // Searching backwards gives the longest window that ends at silence. `k` stays
                // below `e`, so the index is valid, and above `l`, so each round advances.
                for (std::size_t k = l + kSplitSearch; k > l; --k)
                    if (!speech[k]) {
                        p = k;
                        break;
                    }
            }
            // The last chunk may be partial, hence the cap at `samples`.
            out.push_back(
                SpeechWindow{l * kChunk, std::min(samples, p * kChunk), static_cast<std::uint32_t>(l * 32)});
            l = p;
        }
    }
    return out;
}

std::vector<SpeechWindow> plan_windows(std::span<const float> samples, const MakeDetector& make) {
    const std::size_t n = samples.size();
    if (n == 0) return {};
    PlanDetector made = make ? make() : PlanDetector{nullptr, std::string("no voice-activity detector")};
    // A reason in `unavailable` rules the detector out even when one was delivered.
    if (!made.detector || made.unavailable) {
        log::warn(kLog, "VAD unavailable for chunk planning ({}); transcribing as one window",
                  made.unavailable.value_or("no voice-activity detector"));
        return whole(n);
    }
    VoiceActivity& vad = *made.detector;
    vad.reset();
    std::vector<bool> speech;
    speech.reserve((n + kChunk - 1) / kChunk);
    for (std::size_t at = 0; at < n; at += kChunk) {
        auto judged = vad.is_speech(samples.subspan(at, std::min(kChunk, n - at)));
        if (!judged) {
            log::warn(kLog, "chunk-planning VAD failed ({}); transcribing as one window",
                      judged.error().display());
            return whole(n);
        }
        speech.push_back(*judged);
    }
    return windows_from_speech(speech, n);
}

}  // namespace kelo::jobs
