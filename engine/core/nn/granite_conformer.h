// The conformer encoder the two Granite Speech families share: its
// parameters' keys and checks, its weights and their binding, the folding of its batch
// norms at load, one block's graph (feed-forward half step, block-local Shaw
// attention, the convolution module, the second half step, the closing norm),
// and the host-side inputs of its attention and of its stacked mel rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/features/mel_frontend.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "ggml.h"
#include "transcribe.h"

namespace granite_conformer {

struct Block {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_up_w = nullptr;
    ggml_tensor* ff1_up_b = nullptr;
    ggml_tensor* ff1_down_w = nullptr;
    ggml_tensor* ff1_down_b = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* attn_q = nullptr;
    ggml_tensor* attn_kv = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* rel_pos_emb = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* pw1_w = nullptr;
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;
    ggml_tensor* bn_w = nullptr;
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor* bn_scale = nullptr;  // folded at load
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* pw2_w = nullptr;
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_up_w = nullptr;
    ggml_tensor* ff2_up_b = nullptr;
    ggml_tensor* ff2_down_w = nullptr;
    ggml_tensor* ff2_down_b = nullptr;
    ggml_tensor* norm_post_w = nullptr;
    ggml_tensor* norm_post_b = nullptr;
};

// The encoder's parameters, as the parameters of both families derive them.
struct EncoderParams {
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_input_dim = 0;
    int32_t enc_output_dim = 0;  // the mid-encoder CTC head's classes
    int32_t enc_ff_mult = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0;
    int32_t enc_context_size = 0;  // frames per attention block
};

// Reads prefix + "n_layers", "hidden", "n_heads", "head_dim", "input_dim",
// "output_dim", "feedforward_mult", "conv_kernel_size", "conv_expansion",
// "max_pos_emb" and "context_size", in that order.
void read_keys(transcribe::gguf_kv::KeyReader& r, const std::string& prefix, EncoderParams& hp);

// The checks the blocks' graphs need of the parameters, or ggml would abort
// inside them: positive sizes, heads that fill the hidden width, attention
// blocks no longer than the position table, an odd convolution kernel, and
// input rows of two stacked frames of num_mels. 0, or 4 after a message
// that begins "<who>: ".
transcribe_status check_params(const EncoderParams& hp, int32_t num_mels, const char* who);

// The sizes a block is bound and built with.
struct Shape {
    int64_t hidden = 0;
    int64_t ffn = 0;        // feed-forward width
    int64_t attention = 0;  // n_heads * head_dim
    int64_t conv = 0;       // hidden * conv_expansion
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t conv_kernel = 0;
    int32_t max_pos_emb = 0;
};

// The shape the encoder's parameters give its blocks.
inline Shape shape_of(const EncoderParams& hp) {
    Shape s;
    s.hidden = hp.enc_hidden;
    s.ffn = s.hidden * hp.enc_ff_mult;
    s.attention = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
    s.conv = s.hidden * hp.enc_conv_expansion;
    s.n_heads = hp.enc_n_heads;
    s.head_dim = hp.enc_head_dim;
    s.conv_kernel = hp.enc_conv_kernel;
    s.max_pos_emb = hp.enc_max_pos_emb;
    return s;
}

// Binds block i, "enc.blocks.<i>.*", in the files' order. The files name a
// module's parts after a dot ("ff1.up.weight") or an underscore
// ("ff1_up.weight"): part_sep says which.
void bind_block(transcribe::TensorTable& binder, Block& block, int32_t i, const Shape& shape, char part_sep);

// Binds blocks while none fails, so a crafted count stops at the first
// missing tensor instead of sizing the vector from it.
void bind_blocks(transcribe::TensorTable& binder, std::vector<Block>& blocks, int32_t n, const Shape& shape,
                 char part_sep);

// The encoder's weights: the input projection, the blocks, and the
// mid-stack CTC head with the bypass that adds its softmax back.
struct EncoderWeights {
    ggml_tensor* input_linear_w = nullptr;
    ggml_tensor* input_linear_b = nullptr;
    ggml_tensor* ctc_w = nullptr;
    ggml_tensor* ctc_b = nullptr;
    ggml_tensor* bypass_w = nullptr;
    ggml_tensor* bypass_b = nullptr;
    std::vector<Block> enc;
};

// Binds "enc.input_linear.*", "enc.ctc_proj.*" and "enc.ctc_bypass.*"; the
// blocks are bound apart, with bind_blocks.
void bind_stem(transcribe::TensorTable& binder, const EncoderParams& hp, EncoderWeights& w);

// The folded batch norms of the blocks: their context and buffer, freed with
// the record.
struct FoldedNorms {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;

    FoldedNorms() = default;
    ~FoldedNorms() { reset(); }
    FoldedNorms(const FoldedNorms&) = delete;
    FoldedNorms& operator=(const FoldedNorms&) = delete;
    void reset();
};

// Folds every block's batch norm into bn_scale and bn_shift on the CPU back
// end of backends. 0, or 7 after "<who>: BatchNorm-fusion buffer allocation
// failed — out of memory."
transcribe_status fold_block_norms(const transcribe::BackendSet& backends, std::vector<Block>& blocks,
                                   const char* who, FoldedNorms& folded);

// The graph inputs one block reads besides x [hidden, t]: the zero rows that
// pad t to whole attention blocks (null when none are needed), the relative
// distances and the last block's mask.
struct AttentionInputs {
    ggml_tensor* zero_pad = nullptr;
    ggml_tensor* dists = nullptr;
    ggml_tensor* block_mask = nullptr;
    int32_t context = 0;  // frames per attention block
    int32_t n_blocks = 0;
};

// The encoder graph's inputs over t stacked mel rows: "enc.mel_in"
// [input_dim, t], "enc.attention_dists", "enc.last_block_mask" [c, c,
// n_blocks] and "enc.zero_pad" [hidden, n_blocks * c - t].
struct EncoderInputs {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* dists = nullptr;
    ggml_tensor* block_mask = nullptr;
    ggml_tensor* zero_pad = nullptr;  // only when t is not a multiple of the block length
    int32_t n_blocks = 0;
    int32_t last_valid = 0;  // frames of the last attention block

    // What the blocks read of them.
    AttentionInputs attention(const EncoderParams& hp) const {
        return {zero_pad, dists, block_mask, hp.enc_context_size, n_blocks};
    }
};

EncoderInputs encoder_inputs(ggml_context* ctx, const EncoderParams& hp, int32_t t);
// Uploads the distances, the block mask and the zero rows of an allocated graph.
void set_attention_inputs(const EncoderInputs& in, const EncoderParams& hp);

// One block over x [hidden, t]. seen, when given, is shown x after the first
// half step, the attention, the convolution module and the second half step
// ("post_ff1", "post_attn", "post_conv", "post_ff2"). Null when the attention
// cannot be built.
ggml_tensor* block_forward(ggml_context* ctx, ggml_tensor* x, const Block& b, const Shape& shape,
                           const AttentionInputs& in, int32_t t,
                           const std::function<void(const char*, ggml_tensor*)>& seen = nullptr);

// Pairs of consecutive mel frames as rows of 2 x num_mels (an odd last frame
// dropped): out, n_rows. 1 for no samples or fewer than two frames; the front
// end's status; 4 after "<who>: mel buffer stride ..." for a short buffer.
transcribe_status stack_mel(const transcribe::MelFrontend& frontend, const float* samples, int32_t n_samples,
                            int32_t n_threads, const char* who, std::vector<float>& out, int32_t& n_rows);

// The Shaw table row of every (query i, key j) pair of a c-frame block:
// p + i - j, query-major.
std::vector<int32_t> attention_distances(int32_t c, int32_t p);

// The additive c x c mask of a last block whose first `valid` keys are real:
// 0 before, minus infinity from there on; all 0 when valid is outside 1..c-1.
std::vector<float> last_block_mask(int32_t c, int32_t valid);

}  // namespace granite_conformer
