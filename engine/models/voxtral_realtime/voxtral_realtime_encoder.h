// The Voxtral Realtime audio encoder: a causal two-convolution embedder,
// pre-norm layers with rotary positions and sliding-window attention, a
// final norm and the frame-stacking projector, as a whole-clip graph, a
// batched graph, and the two streaming chunk graphs with their caches; and
// the chunked encoder that drives those across a clip or a stream.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/voxtral_realtime/voxtral_realtime_model.h"
#include "ggml.h"

namespace transcribe::voxtral_realtime {

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* proj_out = nullptr;
    ggml_tensor* embedder_out = nullptr;
    ggml_tensor* enc_out = nullptr;
    std::vector<ggml_tensor*> blocks;
    int32_t t_enc = 0;
    int32_t n_audio = 0;
    int32_t n_batch = 1;
    ggml_cgraph* graph = nullptr;
};

struct EmbedderChunkGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* conv0_cache = nullptr;
    ggml_tensor* conv1_cache = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* conv1_next = nullptr;
    int32_t frames = 0;
    ggml_cgraph* graph = nullptr;
};

struct EncoderChunkGraph {
    ggml_tensor* embed_in = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* proj_out = nullptr;
    ggml_tensor* enc_out = nullptr;
    int32_t k = 0, read_len = 0, tokens = 0;
    ggml_cgraph* graph = nullptr;
};

// Encoder frames of n mel frames, and audio tokens of those.
int32_t encoder_frames(int32_t n_mel_frames);

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                           bool flash);
EncoderGraph build_encoder_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   int32_t n_mel_frames, int32_t n_batch, bool flash);
EmbedderChunkGraph build_embedder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t m);
EncoderChunkGraph build_encoder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                      const KvCache& cache, int32_t k, int32_t write_slot, int32_t read_start,
                                      int32_t read_len, bool flash);

// The sliding-window causal mask of the whole-clip graphs: [t, t] F16.
std::vector<ggml_fp16_t> sliding_mask(int32_t t, int32_t window);

// Encodes mel frames chunk by chunk with the convolution and key/value
// caches, so memory stays bounded however long the audio; the audio tokens
// equal those of the whole-clip graph.
class ChunkEncoder {
public:
    ChunkEncoder(Session& session, const Model& model, ChunkState& state)
        : s_(session), m_(model), st_(state) {}
    // Zero caches and a fresh key/value cache: 0 or 7.
    transcribe_status reset();
    // Feeds m frame-major mel frames (a multiple of 2 x downsample) and
    // appends their audio tokens to out.
    transcribe_status push(const float* mel, int32_t m, std::vector<float>& out);

private:
    transcribe_status encode_piece(const float* frames, int32_t k, std::vector<float>& out);

    Session& s_;
    const Model& m_;
    ChunkState& st_;
};

}  // namespace transcribe::voxtral_realtime
