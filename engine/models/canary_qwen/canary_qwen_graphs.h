// The Canary-Qwen graphs: the FastConformer encoder with its projector on the
// core's conformer blocks, the decoder's prefill (audio embeddings spliced in
// place of the placeholders) on the shared causal blocks (the one-token step and
// the batched forms are the shared ones), and the prompt around the audio.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/canary_qwen/canary_qwen_model.h"
#include "ggml.h"

namespace transcribe::canary_qwen {

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* pos_emb_in = nullptr;
    ggml_tensor* proj_out = nullptr;
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* block_mid_out = nullptr;
    ggml_tensor* block_last_out = nullptr;
    ggml_tensor* final = nullptr;
    ggml_cgraph* graph = nullptr;
};

using causal_lm::BatchedPrefillGraph;
using causal_lm::PrefillGraph;
using causal_lm::StepGraph;

// 2L - 1 rows of d values for relative positions L - 1 down to -(L - 1):
// sines at even columns, cosines at odd ones.
void build_rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t length);

// Frames after the three stride-2 steps of the subsampling.
int32_t subsampled_length(int32_t n_frames);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames,
                                 int32_t kv_type, bool use_flash, const char* backend_name);
// The prefill's taps as the dumps name them.
inline constexpr causal_lm::PrefillNames kPrefillNames = {
    "canary_qwen", nullptr, "dec.audio_injected", "dec.logits_raw.gen0", true, true};
// The decoder the shared step and batched prefill graphs run (tied head).
inline causal_lm::Decoder decoder(const Weights& w, const Hparams& hp) {
    return causal_lm::decoder_of(w, hp, w.token_embd);
}

// The prompt: the template's prefix, t_audio placeholders, its suffix.
std::vector<int32_t> build_prompt(const CanaryQwenModel& m, int32_t t_audio);

}  // namespace transcribe::canary_qwen
