// The Voxtral Realtime decoder graphs on the shared causal decoder blocks,
// each position's token embedding plus its audio token: prefill, one-token
// step, the verify pass of speculative decoding, and their batched forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/models/voxtral_realtime/voxtral_realtime_model.h"
#include "ggml.h"

namespace transcribe::voxtral_realtime {

struct DecoderGraph {
    ggml_tensor* input_ids = nullptr;
    ggml_tensor* audio = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* kv_idx = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* last_idx = nullptr;  // batched prefill only
    ggml_tensor* logits = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* audio_injected = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_mid = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* out_before_head = nullptr;
    ggml_cgraph* graph = nullptr;
};

DecoderGraph build_prefill(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                           ggml_tensor* scale, int32_t t, bool flash, bool all_logits);
DecoderGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                        ggml_tensor* scale, int32_t max_n_kv, bool flash);
DecoderGraph build_verify(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                          ggml_tensor* scale, int32_t t_verify, int32_t max_n_kv, bool flash);
DecoderGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const KvCache& cache, ggml_tensor* scale, int32_t t, int32_t n_batch,
                                   bool flash);
DecoderGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                ggml_tensor* scale, int32_t max_n_kv, int32_t n_batch, bool flash);

// Decoded text of the tokens without control tokens, trimmed of ASCII space.
std::string tokens_to_text(const Model& model, const std::vector<int32_t>& tokens);

}  // namespace transcribe::voxtral_realtime
