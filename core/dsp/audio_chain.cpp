#include "core/dsp/audio_chain.h"

#include <variant>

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

}  // namespace

std::vector<float> apply_audio_chain(std::span<const float> samples, std::span<const AudioStage> stages) {
    std::vector<float> buffer(samples.begin(), samples.end());
    if (buffer.empty()) return buffer;
    for (const AudioStage& stage : stages) {
        if (stage.enabled()) std::visit(RunStage{buffer}, stage.kind);
    }
    return buffer;
}

}  // namespace kelo::dsp
