// The FastConformer encoder graph of the Parakeet family: subsampling, x
// scaling, speaker kernels, the conformer blocks and the prompt projection,
// declared in a caller's no-alloc context with every input and output named.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/nn/conformer.h"
#include "ggml.h"

namespace transcribe::parakeet {

struct ParakeetHParams;
struct ParakeetWeights;
struct SpeakerKernelWeights;

// What buffered streaming tells the builder of a chunk.
struct BufferedChunkInfo {
    int32_t left = 0, chunk = 0, right = 0;  // encoder frames
    int32_t valid_frames = -1;               // index of the first padded encoder frame
};

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* pos_emb_in = nullptr;
    ggml_tensor* chunked_mask_in = nullptr;
    ggml_tensor* conv_pad_mask_in = nullptr;
    ggml_tensor* attn_pad_mask_in = nullptr;
    ggml_tensor* prompt_one_hot_in = nullptr;
    conformer::PreEncodeMasks pre_encode_valid_masks;
    ggml_tensor* spk_mask_in = nullptr;
    ggml_tensor* bg_mask_in = nullptr;
    ggml_tensor* keep_idx_in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* block0_after_ff1 = nullptr;
    ggml_tensor* block0_after_attn = nullptr;
    ggml_tensor* block0_after_conv = nullptr;
    ggml_tensor* block0_after_ff2 = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_block_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    int32_t mid_block_index = -1;
    int32_t last_block_index = -1;
    ggml_tensor* final = nullptr;
    ggml_tensor* prompted = nullptr;
    ggml_cgraph* graph = nullptr;
};

// The per-layer caches of one streaming chunk: inputs the caller carries,
// outputs the builder declares.
struct StreamCacheIO {
    std::vector<ggml_tensor*> in_channel;  // [d, C]: normalised attention inputs
    std::vector<ggml_tensor*> in_time;     // [K1, d]: convolution left context
    std::vector<ggml_tensor*> out_channel;
    std::vector<ggml_tensor*> out_time;
};

// The graph of one chunk of n_mel_chunk_frames frames of a cache-aware
// stream, the first drop_extra subsampled frames discarded.
EncoderGraph build_stream_encoder_graph(ggml_context* ctx, const ParakeetWeights& w,
                                        const ParakeetHParams& hp, int32_t n_mel_chunk_frames,
                                        int32_t drop_extra, StreamCacheIO& cache_io, int32_t kv_type,
                                        const char* backend_name, bool speaker_masks = false);

// The graph of n_batch utterances of n_mel_frames frames (a null graph after
// a level-3 line on failure). kv_type: 0 F32, 1 F16, else automatic.
EncoderGraph build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, const char* backend_name,
                                 const BufferedChunkInfo* chunk_info, int32_t n_batch, bool batch_masks,
                                 bool speaker_masks, int32_t n_keep);

// x [D, T] plus each layer-0 kernel's residual; masks [1, T] or null.
ggml_tensor* apply_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const ParakeetWeights& w,
                                   ggml_tensor* spk_mask, ggml_tensor* bg_mask);

// Width of the positional table the builder declares for T encoder frames.
int32_t positional_length(const ParakeetHParams& hp, int32_t t_enc, bool chunked);

// Whether the whole-utterance table centres on its middle row (relative
// position (L - 1) / 2 - i at row i) rather than on the left context's end.
bool centred_positions(const ParakeetHParams& hp);

// The row of a whole-utterance table of `length` rows that stands for
// relative position 0: the row fill_positional gives position 0, which the
// graph's table halves mirror about.
int32_t positional_centre(const ParakeetHParams& hp, int32_t length);

}  // namespace transcribe::parakeet
