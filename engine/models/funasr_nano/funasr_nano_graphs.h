// The Fun-ASR-Nano graphs: the SAN-M encoder over stacked filter-bank frames,
// the adaptor into the decoder's width, the decoder's prefill (adaptor frames
// spliced in place of the placeholders) on the shared causal blocks (the
// one-token step and the batched forms are the shared ones), and the
// instruction prompt.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/models/funasr_nano/funasr_nano_model.h"
#include "ggml.h"

namespace transcribe::funasr_nano {

struct EncoderGraph {
    ggml_tensor* features_in = nullptr;
    ggml_tensor* pos_in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* embed_out = nullptr;
    ggml_tensor* first_out = nullptr;
    ggml_tensor* layer0_out = nullptr;
    ggml_tensor* layer_mid_out = nullptr;
    ggml_tensor* layer_last_out = nullptr;
    ggml_tensor* after_norm_out = nullptr;
    ggml_tensor* tp0_out = nullptr;
    ggml_tensor* tp_mid_out = nullptr;
    ggml_tensor* tp_last_out = nullptr;
    ggml_tensor* tp_norm_out = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor* in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* linear1_out = nullptr;
    ggml_tensor* linear2_out = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct PrefillGraph {
    ggml_tensor* input_ids = nullptr;
    ggml_tensor* audio_in = nullptr;  // null without audio
    ggml_tensor* positions = nullptr;
    ggml_tensor* attn_mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* with_audio = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* out_before_head = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t t_prompt = 0, t_audio = 0, prefix = 0, suffix = 0;
};

using causal_lm::BatchedPrefillGraph;
using causal_lm::StepGraph;

// Prefill flags: byte 0 fused attention, byte 1 logits of the last row only.
inline constexpr uint32_t kPrefillFlash = 1u;
inline constexpr uint32_t kPrefillLastRow = 1u << 8;

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t_lfr);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t_in);
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                 int32_t t_prompt, int32_t t_audio, int32_t prefix, int32_t suffix,
                                 uint32_t flags);
// The decoder the shared step and batched prefill graphs run (tied head).
inline causal_lm::Decoder decoder(const Weights& w, const Hparams& hp) {
    return causal_lm::decoder_of(w, hp, w.token_embd);
}

// Audio embeddings the decoder reads for t_lfr stacked frames: one per eight
// with the low frame rate, else one each.
int32_t audio_token_count(int32_t t_lfr, bool low_frame_rate);

// Appends the ids of text, with the two chat markers as their own ids.
transcribe_status encode_with_specials(const Tokenizer& vocab, const ChatPieces& pieces,
                                       std::string_view text, std::vector<int32_t>& ids);
// The instruction prompt with t_audio placeholders (id 0) after prefix ids.
transcribe_status build_prompt(const Tokenizer& vocab, const ChatPieces& pieces, const char* language,
                               bool itn_on, int32_t t_audio, std::vector<int32_t>& ids, int32_t& prefix);

}  // namespace transcribe::funasr_nano
