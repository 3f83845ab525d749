// The audio side of Granite Speech: stacked log-mel rows on the host, the
// conformer encoder with block-local Shaw attention and its mid-stack CTC
// bypass, and the windowed Q-Former projector that turns encoder frames into
// audio embeddings of the decoder's width.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/granite_speech/granite_model.h"
#include "ggml.h"

namespace transcribe::granite {

// The inputs (mel rows and the attention's) come from the base.
struct EncoderGraph : public granite_conformer::EncoderInputs {
    ggml_tensor* out = nullptr;
    ggml_tensor* input_linear_out = nullptr;
    std::vector<ggml_tensor*> dumps;  // block outputs named for the debug dumps
    ggml_cgraph* graph = nullptr;
};

struct ProjectorGraph {
    ggml_tensor* enc_in = nullptr;
    ggml_tensor* enc_pad = nullptr;  // only when T is not a multiple of the window
    ggml_tensor* out = nullptr;
    ggml_tensor* qformer_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_audio = 0;
    int32_t pad = 0;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t);
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t);
// Unmasked multi-head attention: q [A, n_q, B], k and v [A, n_kv, B] -> [A, n_q, B].
ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                               int32_t n_heads, int32_t head_dim);

// Runs the encoder and the projector of one utterance's stacked rows on the
// session's scheduler: the encoder output into session.enc_out, the
// embeddings into session.audio and session.n_audio. `who` begins the
// messages ("granite run", "granite encode_one").
transcribe_status encode_and_project(GraniteSession& session, const std::vector<float>& mel, int32_t t,
                                     const char* who);

}  // namespace transcribe::granite
