// The Qwen3-ASR audio encoder: log-mel features cut into fixed chunks, three
// stride-2 convolutions per chunk, a sinusoidal table restarting in every
// chunk, full self-attention blocks over the whole utterance, and the
// projector into the decoder's width; for one utterance or a batch.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/qwen3_asr/qwen3_asr_model.h"
#include "ggml.h"

namespace transcribe::qwen3_asr {

struct ChunkGeometry {
    int32_t n_frames = 0;
    int32_t chunk = 0;  // 2 x n_window mel frames
    int32_t n_chunks = 0;
    int32_t last_frames = 0;
    int32_t per_chunk = 0;  // tokens of a full chunk after the convolutions
    int32_t last_tokens = 0;
    int32_t padded_tokens = 0;
    int32_t t_enc = 0;  // valid tokens
};

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* subsample = nullptr;
    ggml_tensor* pos_add = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* ln_post = nullptr;
    ggml_tensor* proj = nullptr;
    ChunkGeometry geometry;
};

struct BatchedEncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* attn_mask = nullptr;
    ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_batch = 0;
    int32_t n_chunks_max = 0;
    int32_t per_chunk = 0;
    int32_t slot_tokens = 0;  // n_chunks_max x per_chunk
};

ChunkGeometry chunk_geometry(int32_t n_frames, const Hparams& hp);
// mel is band-major ([n_mels][n_frames]); out becomes n_chunks x n_mels x chunk
// floats, zero-padded.
void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const ChunkGeometry& g,
                     std::vector<float>& out);
// positions x channels: sin in the first half, cos in the second, from
// position 0; all zeros for an odd or non-positive width.
std::vector<float> sinusoid_table(int32_t channels, int32_t positions, double max_timescale);

ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncoderLayer& l,
                           int32_t d_model, int32_t n_heads, bool use_flash);
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const ChunkGeometry& g,
                           bool use_flash);
BatchedEncoderGraph build_encoder_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          int32_t n_chunks_max, int32_t n_batch, bool use_flash);

// Runs the single-utterance encoder over the session's mel features into its
// enc_out (T_enc x output_dim). 0, 4 or 7.
transcribe_status encode_single(QwenAsrSession& session, int32_t n_mels, int32_t n_frames, int32_t* t_enc);

// Front ends in parallel, then one encoder graph for every utterance with
// features. ok[i] says whether utterance i has embeddings[i] (t_enc[i] x
// output_dim). Times are added to the two counters. 0 or 4.
transcribe_status encode_all_batched(QwenAsrSession& session, const QwenAsrModel& model,
                                     const float* const* pcm, const int32_t* n_samples, int32_t n,
                                     std::vector<uint8_t>& ok, std::vector<std::vector<float>>& embeddings,
                                     std::vector<int32_t>& t_enc, int64_t& frontend_us, int64_t& encoder_us);

}  // namespace transcribe::qwen3_asr
