/*
 * Runs audio stages over a whole take or over successive pieces of one. apply_audio_chain visits
 * each enabled stage with RunStage on a single buffer. AudioChainStream instead builds one Stage
 * object per enabled stage that has work to do, and these objects live across calls, so a filter
 * or gate carries on where the last piece ended. After the last push, finish must run to release
 * what the gates still hold.
 */
#include "core/dsp/audio_chain.h"

#include <algorithm>
#include <variant>

#include "core/dsp/stage_parts.h"
#include "core/util/try.h"

namespace kelo::dsp {
namespace {

struct RunStage {
    std::span<float> buffer;

    void operator()(const AudioStage::HighPass& s) const { high_pass(buffer, s.cutoff_hz); }
    void operator()(const AudioStage::Normalize& s) const {
        normalize(buffer, s.target_dbfs, s.noise_floor_dbfs);
    }
    void operator()(const AudioStage::NoiseGate& s) const { noise_gate(buffer, s.threshold_dbfs); }
    void operator()(const AudioStage::DeClip&) const { de_clip(buffer); }
    // Kept in profiles for their settings; there is no suppressor to run.
    void operator()(const AudioStage::NoiseSuppress&) const {}
};

// Merges several lambdas into one visitor; a variant kind that no lambda accepts fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// A noise gate over a stream: frames of kGateFrame from the take's start,
// the unfinished one held until it fills or the take ends.
struct StreamGate {
    double threshold;
    std::vector<float> pending;

    // Replaces `buffer` with the frames it completes, gated.
    void run(std::vector<float>& buffer, bool last) {
        pending.insert(pending.end(), buffer.begin(), buffer.end());
        // Only whole frames are ready before the end: if a frame were 160 samples, 350 pending
        // would give 320 and keep 30. At the end the rest goes out as a shorter frame.
        const std::size_t ready = last ? pending.size() : pending.size() / kGateFrame * kGateFrame;
        for (std::size_t start = 0; start < ready; start += kGateFrame)
            gate_frame(std::span<float>(pending).subspan(start, std::min(kGateFrame, ready - start)),
                       threshold);
        buffer.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(ready));
        // The remainder moves to the front, so frame boundaries count from the start of the take
        // however the pieces were cut.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(ready));
    }
};

struct StreamClip {};

}  // namespace

struct AudioChainStream::Stage {
    std::variant<HighPassFilter, StreamGate, StreamClip> kind;

    void run(std::vector<float>& buffer, bool last) {
        std::visit(Overloaded{
                       [&](HighPassFilter& f) { f.run(buffer); },
                       [&](StreamGate& g) { g.run(buffer, last); },
                       [&](StreamClip&) { de_clip(buffer); },
                   },
                   kind);
    }
};

// A disabled Normalize does not count, and an empty chain streams.
bool AudioChainStream::streams(std::span<const AudioStage> stages) {
    return std::none_of(stages.begin(), stages.end(), [](const AudioStage& s) {
        return s.enabled() && std::holds_alternative<AudioStage::Normalize>(s.kind);
    });
}

AudioChainStream::AudioChainStream(std::span<const AudioStage> stages) {
    for (const AudioStage& stage : stages) {
        if (!stage.enabled()) continue;
        std::visit(Overloaded{
                       [&](const AudioStage::HighPass& s) {
                           stages_.push_back(std::make_unique<Stage>(Stage{HighPassFilter(s.cutoff_hz)}));
                       },
                       [&](const AudioStage::NoiseGate& s) {
                           stages_.push_back(std::make_unique<Stage>(
                               Stage{StreamGate{gate_threshold(s.threshold_dbfs), {}}}));
                       },
                       [&](const AudioStage::DeClip&) {
                           stages_.push_back(std::make_unique<Stage>(Stage{StreamClip{}}));
                       },
                       [](const AudioStage::Normalize&) {
                           // Reached only when an enabled Normalize was passed in, so callers
                           // check streams first.
                           KELO_VERIFY(false, "an audio chain fed in pieces holds no normalize stage");
                       },
                       [](const AudioStage::NoiseSuppress&) {},
                   },
                   stage.kind);
    }
}

// The destructor and moves are defined here because destroying the unique_ptr elements needs the
// complete Stage, which the header only declares.
AudioChainStream::~AudioChainStream() = default;
AudioChainStream::AudioChainStream(AudioChainStream&&) noexcept = default;
AudioChainStream& AudioChainStream::operator=(AudioChainStream&&) noexcept = default;

void AudioChainStream::push(std::span<const float> samples, std::vector<float>& out) {
    std::vector<float> buffer(samples.begin(), samples.end());
    // A gate can shorten or empty the buffer, so later stages see only completed frames and a
    // short push may append nothing.
    for (auto& stage : stages_) stage->run(buffer, false);
    out.insert(out.end(), buffer.begin(), buffer.end());
}

void AudioChainStream::finish(std::vector<float>& out) {
    std::vector<float> buffer;
    // Starting from an empty buffer, each gate adds its held samples and passes them on, so stages
    // after it still process that tail before releasing their own.
    for (auto& stage : stages_) stage->run(buffer, true);
    out.insert(out.end(), buffer.begin(), buffer.end());
}

std::vector<float> apply_audio_chain(std::span<const float> samples, std::span<const AudioStage> stages) {
    std::vector<float> buffer(samples.begin(), samples.end());
    if (buffer.empty()) return buffer;
    for (const AudioStage& stage : stages) {
        // RunStage holds a span into buffer, which stays valid because the stages work in place
        // and never resize it.
        if (stage.enabled()) std::visit(RunStage{buffer}, stage.kind);
    }
    return buffer;
}

}  // namespace kelo::dsp
