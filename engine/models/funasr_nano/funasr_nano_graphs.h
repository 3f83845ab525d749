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

using causal_lm::BatchedPrefillGraph;
using causal_lm::PrefillGraph;
using causal_lm::StepGraph;

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t_lfr);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t_in);
// The prefill's taps as the dumps name them.
inline constexpr causal_lm::PrefillNames kPrefillNames = {
    "funasr_nano", "dec.token_emb", "dec.inputs_embeds.with_audio", "dec.logits_raw.prefill", false, false};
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
