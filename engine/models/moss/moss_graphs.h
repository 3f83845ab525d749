// The MOSS graphs and the prompt: the Whisper-style encoder over one window,
// the adaptor that merges frames into audio tokens, the decoder's
// single-shot prefill, chunk and one-token step (single and batched) on the
// shared causal decoder blocks, and the prompt with its time markers.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/moss/moss_model.h"
#include "ggml.h"

namespace transcribe::moss {

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* out = nullptr;  // "enc.ln_post.out" [d, T]
    ggml_tensor* pos_add = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor* in = nullptr;
    ggml_tensor* merged = nullptr;
    ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct PrefillGraph {
    ggml_tensor* input_ids = nullptr;
    ggml_tensor* audio_dense = nullptr;
    ggml_tensor* keep_mask = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* attn_mask = nullptr;
    ggml_tensor* kv_idx = nullptr;    // chunk graphs only
    ggml_tensor* last_idx = nullptr;  // batched graph only
    ggml_tensor* logits = nullptr;
    ggml_tensor* argmax = nullptr;  // batched graph only
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* audio_injected = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* out_before_head = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct StepGraph {
    ggml_tensor* input_id = nullptr;
    ggml_tensor* position = nullptr;
    ggml_tensor* kv_idx = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames,
                                 bool use_flash);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t_trim);
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                 int32_t t_prompt, bool use_flash, bool keep_last);
PrefillGraph build_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                               int32_t t_chunk, int32_t n_kv, bool use_flash, bool last);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                           int32_t n_kv, bool use_flash);
PrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                         const KvCache& cache, int32_t t_max, int32_t n, bool use_flash);
StepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const KvCache& cache, int32_t n_kv, int32_t n, bool use_flash);

// Audio tokens of n samples: ceil(n / (hop x merge x 2)), 0 when that cannot be said.
int32_t audio_token_count(const Hparams& hp, int64_t n);
// Samples per encoder window.
int64_t window_samples(const Hparams& hp);
// Audio tokens an utterance of n samples encodes to, window by window.
int64_t utterance_token_count(const Hparams& hp, int64_t n);

struct AudioRun {
    std::vector<int32_t> ids;
    std::vector<int32_t> positions;  // of the audio tokens inside ids
};
// n_audio placeholders with a spelled-out second count after every interval.
AudioRun append_audio_tokens(const Hparams& hp, int32_t n_audio);
// Prefix, audio run, suffix; positions are prompt indices.
AudioRun build_prompt(const Hparams& hp, int32_t n_audio);

struct Injection {
    std::vector<float> audio_dense;  // t_prompt rows of hidden values
    std::vector<float> keep_mask;    // t_prompt values
};
Injection inject_audio(int32_t hidden, int32_t t_prompt, const std::vector<float>& audio,
                       const std::vector<int32_t>& positions);

}  // namespace transcribe::moss
