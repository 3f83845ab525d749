// The Granite decoder graphs: RMS-normed blocks with grouped-query attention
// and rotary positions, scaled by the model's embedding, attention, residual
// and logits multipliers. The prefill reads the whole prompt with the audio
// embeddings spliced in; the step adds one token at a run-time cache slot,
// so one step graph serves every position. The batched forms run several
// sequences in one cache.
#pragma once

#include <cstdint>

#include "engine/models/granite_speech/granite_model.h"
#include "ggml.h"

namespace transcribe::granite {

struct PrefillGraph {
    ggml_tensor* input_ids = nullptr;
    ggml_tensor* audio = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* dumps[6] = {};  // token_emb, audio_injected, three block outputs, out_before_head
    ggml_cgraph* graph = nullptr;
    int32_t t = 0;
    int32_t n_audio = 0;
    int32_t prefix = 0;
    int32_t suffix = 0;
};

struct StepGraph {
    ggml_tensor* input_id = nullptr;
    ggml_tensor* position = nullptr;
    ggml_tensor* kv_idx = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t max_n_kv = 0;
};

struct BatchedPrefillGraph {
    ggml_tensor* ids = nullptr;        // I32 [Tm, n]
    ggml_tensor* audio = nullptr;      // F32 [D, Tm x n]
    ggml_tensor* text_mask = nullptr;  // F32 [1, Tm x n]: 0 at audio positions
    ggml_tensor* positions = nullptr;  // I32 [Tm]
    ggml_tensor* mask = nullptr;       // F16 [Tm, Tm]
    ggml_tensor* kv_idx = nullptr;     // I64 [Tm, n]
    ggml_tensor* last = nullptr;       // I32 [1, n]
    ggml_tensor* logits = nullptr;     // F32 [V, n]
    ggml_tensor* argmax = nullptr;     // I32 [n]
    ggml_cgraph* graph = nullptr;
};

PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                 int32_t t, int32_t n_audio, int32_t prefix, int32_t suffix, bool flash);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                           int32_t max_n_kv, bool flash);
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                const KvCache& cache, int32_t t_max, int32_t a_max, int32_t n,
                                                bool flash);
// Inputs: ids I32 [n], positions I32 [n], KV slots I64 [1, n], mask F16 [n_kv, 1, 1, n].
StepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const KvCache& cache, int32_t n_kv, int32_t n, bool flash);

}  // namespace transcribe::granite
