// The graphs of granite_speech_nar: the conformer encoder with its character
// CTC self-conditioning, captured block outputs and BPE CTC head; the
// windowed Q-Former whose queries start from mean-pooled frames; and the
// decoder run once, without a causal mask, over audio and text together.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/granite_speech_nar/nar_model.h"
#include "ggml.h"

namespace transcribe::granite_nar {

// The inputs (mel rows and the attention's) come from the base.
struct EncoderGraph : public granite_conformer::EncoderInputs {
    ggml_tensor* cat_out = nullptr;
    ggml_tensor* ctc_logits = nullptr;
    ggml_tensor* mid_blank_probs = nullptr;
    ggml_tensor* bpe_logits = nullptr;  // only with a BPE head
    std::vector<ggml_tensor*> taps;     // named for the debug dumps
    ggml_cgraph* graph = nullptr;
};

struct ProjectorGraph {
    ggml_tensor* enc_in = nullptr;
    ggml_tensor* pad_zero = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* qformer_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_queries = 0;  // all windows
    int32_t pad = 0;
};

struct DecoderGraph {
    ggml_tensor* audio_in = nullptr;
    ggml_tensor* text_ids = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* text_logits = nullptr;
    ggml_tensor* flat_embeds = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_audio = 0;
    int32_t n_text = 0;
    int32_t n_total = 0;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t);
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t);
DecoderGraph build_decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_audio,
                                 int32_t n_text);

}  // namespace transcribe::granite_nar
