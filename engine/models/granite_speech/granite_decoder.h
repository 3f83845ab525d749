// The Granite decoder on the shared causal decoder: the multipliers on its
// embeddings, attention scores, residual branches and logits go with it, and
// its prefill's taps and audio input take the names the dumps use.
#pragma once

#include "engine/core/nn/causal_lm.h"
#include "engine/core/nn/granite_decoder.h"
#include "engine/models/granite_speech/granite_model.h"

namespace transcribe::granite {

using causal_lm::BatchedPrefillGraph;
using causal_lm::PrefillGraph;
using causal_lm::StepGraph;

inline constexpr causal_lm::PrefillNames kPrefillNames = {.who = "granite",
                                                          .mid_tap = true,
                                                          .audio_in = "dec.audio_features",
                                                          .audio_count = "n_audio",
                                                          .needs_audio = true};

// The decoder the shared prefill, step and batched graphs run.
inline causal_lm::Decoder decoder(const Weights& w, const Hparams& hp) {
    return granite_decoder::causal_decoder(hp, w, w.output);
}

}  // namespace transcribe::granite
