// The Voxtral Realtime decoder as the shared causal decoder graphs read it:
// each position's input is its token's embedding plus its audio token, and
// each layer's feed-forward norm is its column of the time-conditioned table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/nn/causal_lm.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_model.h"
#include "ggml.h"

namespace transcribe::voxtral_realtime {

// The decoder over the model's weights, its feed-forward norms taken from
// scale [hidden, n_layers] (the layers' own where scale is null). The head is
// the token embeddings.
causal_lm::Decoder causal_decoder(const Weights& w, const Hparams& hp, ggml_tensor* scale);

// The prefill's names and taps; all_logits names the logits of every row.
causal_lm::PrefillNames prefill_names(bool all_logits);

// Decoded text of the tokens without control tokens, trimmed of ASCII space.
std::string tokens_to_text(const Model& model, const std::vector<int32_t>& tokens);

}  // namespace transcribe::voxtral_realtime
