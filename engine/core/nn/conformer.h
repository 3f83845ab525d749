// FastConformer building blocks shared by the conformer encoders (canary,
// cohere, parakeet, sortformer, canary_qwen; parts of them by gigaam, medasr
// and granite): the macaron feed-forward half step, self-attention with
// relative positions, the convolution module, the whole block with its three
// caching modes, and the 8x convolutional subsampling.
//
// Every function only adds nodes to the caller's context. Activations are
// [d, T, B] (feature first); time-major tensors are [T, C, B]. Bias, mask and
// cache handles may be null wherever they are optional.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ggml.h"

namespace transcribe::conformer {

// The sizes of a conformer encoder its parameters give.
struct EncoderParams {
    int32_t n_layers = 0;            // blocks
    int32_t d_model = 0;             // width of a frame
    int32_t n_heads = 0;             // attention heads
    int32_t d_ff = 0;                // feed-forward width
    int32_t conv_kernel = 0;         // depthwise taps
    int32_t subsampling_factor = 0;  // feature frames per encoder frame
    int32_t pos_emb_max_len = 0;     // rows of the trained position table
};

// The 39 handles of one block, in file order, and two made at load.
struct LayerWeights {
    ggml_tensor* ff1_norm_w = nullptr;
    ggml_tensor* ff1_norm_b = nullptr;
    ggml_tensor* ff1_linear1_w = nullptr;  // [d, f]
    ggml_tensor* ff1_linear1_b = nullptr;
    ggml_tensor* ff1_linear2_w = nullptr;  // [f, d]
    ggml_tensor* ff1_linear2_b = nullptr;
    ggml_tensor* attn_norm_w = nullptr;
    ggml_tensor* attn_norm_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* pos_w = nullptr;       // [d, d], no bias
    ggml_tensor* pos_bias_u = nullptr;  // [d_head, H]
    ggml_tensor* pos_bias_v = nullptr;  // [d_head, H]
    ggml_tensor* conv_norm_w = nullptr;
    ggml_tensor* conv_norm_b = nullptr;
    ggml_tensor* pw1_w = nullptr;  // [1, d, 2d]
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;  // [K, 1, d]
    ggml_tensor* dw_b = nullptr;
    ggml_tensor* pw2_w = nullptr;  // [1, d, d]
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* bn_scale = nullptr;  // folded batch norm, computed at load
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* conv_ln_w = nullptr;  // used instead of the batch norm when asked
    ggml_tensor* conv_ln_b = nullptr;
    ggml_tensor* ff2_norm_w = nullptr;
    ggml_tensor* ff2_norm_b = nullptr;
    ggml_tensor* ff2_linear1_w = nullptr;
    ggml_tensor* ff2_linear1_b = nullptr;
    ggml_tensor* ff2_linear2_w = nullptr;
    ggml_tensor* ff2_linear2_b = nullptr;
    ggml_tensor* out_norm_w = nullptr;
    ggml_tensor* out_norm_b = nullptr;
    // Not in the file: q, k and v as one [d, 3d] matrix and their biases as
    // one [3d] over the same memory, when join_attention_inputs found them
    // side by side. The self-attention then takes its three projections in
    // one product.
    ggml_tensor* qkv_w = nullptr;
    ggml_tensor* qkv_b = nullptr;
    // Not in the file either: pos_w's columns that meet the table's sines and
    // the ones that meet its cosines, [d/2, d, 2] (the sines' first), over
    // pos_w's own memory that split_position_weight rearranged (pos_w is then
    // no plain matrix).
    ggml_tensor* pos_w_halves = nullptr;
};

// Appends to slots the block's matrices whose products run over all frames
// (the feed-forward, attention and position projections), the ones a load
// may replace by copies made for batched products.
void add_product_slots(LayerWeights& w, std::vector<ggml_tensor**>& slots);

// Sets w's qkv_w (and qkv_b, when the three have biases) to tensors made in
// ctx (a no_alloc context with room for two more) over q, k and v's own
// memory, where the load left the three weights, and their biases, one
// right after another in one buffer; leaves both null otherwise, and the
// three products then run apart, with the same numbers. Call it once the
// weights are final (after any copies made for batched products).
void join_attention_inputs(ggml_context* ctx, LayerWeights& w);

// Rearranges an F32 pos_w in host memory (a host buffer's or a context's
// own) in place into its even columns (the ones the position table's sines
// meet) followed by its odd columns, and sets pos_w_halves to a tensor made
// in ctx (a no_alloc context with room for one more) over the two; false,
// leaving w as it was, for another type or layout. The position projection
// then runs as one product over both halves, each of half the inner
// dimension, and over half the table's rows where the layer is given the
// table's halves (position_halves). A weight split already is left as it is
// (true).
bool split_position_weight(ggml_context* ctx, LayerWeights& w);

// Four switches, each 0 or 1: [0] pointwise convolutions as plain matrix
// products, [1] the convolution module's depthwise convolution through ggml's
// direct kernel, [2] the same for the subsampling, [3] causal subsampling padding.
struct ConvFlags {
    std::array<uint8_t, 4> v{};
    uint8_t& operator[](int i) { return v[static_cast<size_t>(i)]; }
    uint8_t operator[](int i) const { return v[static_cast<size_t>(i)]; }
};
static_assert(sizeof(ConvFlags) == 4);

// The switches for a back end named backend_name (null: none): pointwise
// convolutions as products where use_direct_pointwise_conv says, ggml's
// direct depthwise kernel for the convolution module and, except on Metal,
// for the subsampling (each open to its TRANSCRIBE_CONV_* override), and
// causal subsampling padding when asked.
ConvFlags conv_flags_for(const char* backend_name, bool causal_subsampling);

// The count of ggml types: "choose the flash K/V type automatically".
constexpr int32_t kFlashKvAuto = GGML_TYPE_COUNT;

struct LayerOptions {
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t conv_kernel = 0;
    int32_t flash_kv_type = kFlashKvAuto;  // auto_flash_kv_type
    bool use_flash = false;
    // With the flash attention, the position scores from one product for
    // each band of query rows where there are enough rows; false takes one
    // product over all positions (the same bits).
    bool banded_positions = true;
    ConvFlags conv_flags{};
    int32_t att_context_left = -1;  // either negative: unlimited
    int32_t att_context_right = -1;
    int32_t att_mask_mode = 0;        // 1: use att_mask instead of the window padding
    ggml_tensor* att_mask = nullptr;  // additive [T_kv, T_q, ...], mode 1
    ggml_tensor* att_bias = nullptr;  // additive [T_kv, T_q, ...], whenever given
    int32_t conv_pad_left = -1;       // either negative: (K - 1)/2 on both sides
    int32_t conv_pad_right = -1;
    ggml_tensor* conv_time_mask = nullptr;  // [T, 1, B], zeroes padded frames
    int32_t conv_norm = 0;                  // 1: layer norm, else folded batch norm
    ggml_tensor* x_cache = nullptr;         // normalised block inputs [d, S, B]
    ggml_tensor* x_cache_dst = nullptr;
    ggml_tensor* conv_cache = nullptr;  // depthwise left context [left, d, B]
    ggml_tensor* conv_cache_dst = nullptr;
    ggml_tensor* k_cache = nullptr;  // projected keys [d, S_k, B]
    ggml_tensor* v_cache = nullptr;
    ggml_tensor* k_cache_dst = nullptr;
    ggml_tensor* v_cache_dst = nullptr;
    ggml_tensor* pos_proj = nullptr;  // already projected positional table [d, L]
    // position_halves of the table the layers are given (of that tensor
    // itself: another table's are not used), for layers whose position
    // weight is split.
    ggml_tensor* pos_halves = nullptr;
    ggml_cgraph* graph = nullptr;  // receives the cache writes
};

// Conv weights of the subsampling; biases may be null.
struct PreEncodeWeights {
    ggml_tensor* conv0_w = nullptr;  // [3, 3, 1, C]
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv2_w = nullptr;  // depthwise [3, 3, 1, C]
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv3_w = nullptr;  // pointwise [1, 1, C, C]
    ggml_tensor* conv3_b = nullptr;
    ggml_tensor* conv5_w = nullptr;
    ggml_tensor* conv5_b = nullptr;
    ggml_tensor* conv6_w = nullptr;
    ggml_tensor* conv6_b = nullptr;
    ggml_tensor* out_w = nullptr;  // [C·F', d]
    ggml_tensor* out_b = nullptr;
};

// Valid-frame masks after each stride-2 stage, [1, T_s, 1, B] F32 graph inputs
// (1 for real frames, 0 for padding).
struct PreEncodeMasks {
    ggml_tensor* s1 = nullptr;
    ggml_tensor* s2 = nullptr;
    ggml_tensor* s3 = nullptr;
};

// Called while the block is built with the checkpoints "after_ff1",
// "after_attn", "after_conv", "after_ff2" and "out".
struct Observer {
    void (*callback)(void* user, const char* name, ggml_tensor* node) = nullptr;
    void* user = nullptr;
};

// x + 0.5·(w2·SiLU(w1·LN(x) + b1) + b2).
ggml_tensor* ffn_half_step(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                           ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2);

// scores [L, T_q, H, B] -> [L, T_q, H, B]; column j of query i then holds the
// score of row T_q - 1 - i + j.
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores);

// The halves of a position table pos [d, 2·centre + 1] (F32, contiguous
// rows) whose row i encodes the relative position centre - i as sin(q·f_k)
// at 2k and cos(q·f_k) at 2k + 1: its first centre + 1 rows (the distances
// centre down to 0) with their sines and cosines apart, [d/2, centre + 1, 2]
// (sine_planes). Null when the table's rows are not 2·centre + 1 (a table
// centred elsewhere, whose rows past the centre would not mirror the ones
// before it), d is odd, or the layout does not allow it.
ggml_tensor* position_halves(ggml_context* ctx, ggml_tensor* pos, int64_t centre);

// Self-attention with relative positions over x [d, T_x, B] (normalised);
// pos [d, L]. Rectangular when k and v are given (queries from x) or when
// query_src is another tensor (queries from it). Null when a rectangular call's
// positional table is not T_q + T_kv - 1 long, or with a split position
// weight a table that is not F32.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const LayerWeights& w,
                          const LayerOptions& opt, ggml_tensor* query_src, ggml_tensor* k, ggml_tensor* v);

// The flash K/V type kFlashKvAuto stands for, given the k weight: F32 for F32
// weights, and for weights in the CPU's host memory (not another device's
// host buffer) where the CPU's own attention kernels run (cpu_kernels() not
// portable); F16 otherwise.
int32_t auto_flash_kv_type(const ggml_tensor* k_w);

// Whether the depthwise convolution of kernel taps, padded left and right
// (either negative: (kernel - 1) / 2 on both sides), keeps the frame count the
// residual add needs. When not, logs "<who>: ..." and returns false; loaders
// call it so that such a file is refused before any graph is built.
bool conv_padding_fits(const char* who, int32_t kernel, int32_t left = -1, int32_t right = -1);

// x [d, T, B] normalised -> [d, T, B].
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const LayerOptions& opt);

// One block, x [d, T, B], pos [d, L]. Null when the attention is null.
ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const LayerWeights& w,
                   const LayerOptions& opt, const Observer* observer);

// mel [T, n_mels, 1, B] band-major -> [d, T', B]. Null (with a level-3 log
// line) when the flattened width does not match the out weight.
ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel, ConvFlags flags,
                        const char* name_prefix, const char* family, PreEncodeMasks* masks_out);

// x [W, H, C, N] with 2 zero columns and rows before and 1 after, when causal.
ggml_tensor* pad_pre_encode_input(bool causal, ggml_context* ctx, ggml_tensor* x);

}  // namespace transcribe::conformer
