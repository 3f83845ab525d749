// The Sortformer speaker diariser shared by the stand-alone "sortformer"
// family and the diariser a Parakeet file may embed: its parameters, its
// FastConformer encoder and post-LN transformer head bound by name, the
// network over a run of encoder frames, and the segments its probabilities
// give. It lives with Parakeet because its encoder is Parakeet's; the
// sortformer family is built on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/nn/conformer.h"
#include "engine/models/parakeet/parakeet_hparams.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "ggml-backend.h"
#include "transcribe.h"

struct gguf_context;
struct ggml_context;
struct ggml_tensor;
struct transcribe_session;

namespace transcribe {
class TensorTable;
}  // namespace transcribe

namespace transcribe::sortformer {

struct SortformerHParams : public MelFraming {
    int32_t max_speakers = 0;
    int32_t frame_hop = 0;
    conformer::EncoderParams enc;  // the stt.sortformer.encoder.* sizes
    int32_t enc_subsampling_channels = 0;
    int32_t enc_feat_in = 0;
    std::string enc_conv_norm_type;
    int32_t tf_n_layers = 0;
    int32_t tf_d_model = 0;
    int32_t tf_n_heads = 0;
    int32_t tf_d_ff = 0;
    std::string tf_activation;
    bool tf_pre_ln = false;
    std::string window;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    int32_t stream_chunk_len = 0;
    int32_t stream_spkcache_len = 0;
    int32_t stream_fifo_len = 0;
    int32_t stream_spkcache_update_period = 0;
};

struct TransformerBlockWeights {
    ggml_tensor* norm1_w = nullptr;
    ggml_tensor* norm1_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm2_w = nullptr;
    ggml_tensor* norm2_b = nullptr;
    ggml_tensor* ff_in_w = nullptr;
    ggml_tensor* ff_in_b = nullptr;
    ggml_tensor* ff_out_w = nullptr;
    ggml_tensor* ff_out_b = nullptr;
};

struct HeadWeights {
    ggml_tensor* encoder_proj_w = nullptr;  // [D, H]
    ggml_tensor* encoder_proj_b = nullptr;
    std::vector<TransformerBlockWeights> blocks;
    ggml_tensor* fc1_w = nullptr;  // [H, H]
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* single_spk_head_w = nullptr;  // [H, S]
    ggml_tensor* single_spk_head_b = nullptr;
    ggml_tensor* spk_head_w = nullptr;  // [2H, S], bound but never evaluated
    ggml_tensor* spk_head_b = nullptr;
};

struct Diarizer {
    SortformerHParams hparams;
    parakeet::ParakeetHParams encoder;    // the FastConformer's settings
    parakeet::ParakeetWeights conformer;  // only the subsampling and the layers
    HeadWeights head;
};

// Reads every stt.sortformer.* and stt.frontend.* key: 0, 1 (no context) or
// 4 after one level-3 line.
transcribe_status read_hparams(const gguf_context* gguf, SortformerHParams& hp);
// The FastConformer settings the diariser's encoder runs with.
void fill_encoder_settings(const SortformerHParams& hp, parakeet::ParakeetHParams& enc);
// Binds the subsampling and conformer tensors (Parakeet's encoder binding
// over the settings fill_encoder_settings wrote), then the head, under prefix.
transcribe_status bind_conformer_tensors(TensorTable& b, const char* prefix, Diarizer& d);
transcribe_status bind_head_tensors(TensorTable& b, const char* prefix, Diarizer& d);
// Parameters, encoder settings and every tensor of a diariser stored under
// prefix (the embedded diariser of a Parakeet file).
transcribe_status load_diarizer(const gguf_context* gguf, TensorTable& b, const char* prefix, Diarizer& d);
// Folds the conformer blocks' batch norms into F32 scale and shift tensors on
// backend; 0 or 8.
transcribe_status fuse_batch_norm(Diarizer& d, ggml_backend_t backend, ggml_context** ctx,
                                  ggml_backend_buffer_t* buffer);
transcribe_status fuse_diarizer_batch_norm(Diarizer& d, ggml_backend_t backend, ggml_context** ctx,
                                           ggml_backend_buffer_t* buffer);
// The front end the diariser's features come from.
MelFrontendConfig frontend_config(const SortformerHParams& hp);

// One post-LN transformer block over x [H, f].
ggml_tensor* transformer_block(ggml_context* ctx, ggml_tensor* x, const TransformerBlockWeights& w,
                               int32_t n_heads);
// The network over x [D, f] of encoder-space frames (not yet scaled), with
// the relative positional table pos [D, 2f - 1]: probabilities [S, f]. The
// head's intermediate points go to the optional outputs.
ggml_tensor* build_network(ggml_context* ctx, const Diarizer& d, ggml_tensor* x, ggml_tensor* pos,
                           const char* backend_name, ggml_tensor** encoder_out = nullptr,
                           ggml_tensor** proj_out = nullptr, ggml_tensor** transformer_out = nullptr);
// The head over encoder output x [D, f]: probabilities [S, f].
ggml_tensor* build_head(ggml_context* ctx, const Diarizer& d, ggml_tensor* x,
                        ggml_tensor** proj_out = nullptr, ggml_tensor** transformer_out = nullptr);
// Rows for relative positions f - 1 down to -(f - 1), d floats each.
void fill_relative_positions(int32_t d, int32_t f, std::vector<float>& rows, std::vector<float>& inv_freq);

// Appends a speaker segment for every run of frames whose probability is
// above threshold, speaker by speaker (speakers numbered from 1).
void probs_to_segments(transcribe_session& session, const float* probs, int32_t n_frames, int32_t n_speakers,
                       double frame_ms, float threshold);

}  // namespace transcribe::sortformer
