// The Granite Speech conformer encoder: its parameters' checks, the binding
// of its weights, batch-norm folding, one block's graph, and the host-side
// inputs.
#include "engine/core/nn/granite_conformer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/core/nn/conformer.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/shaw_attention.h"
#include "engine/core/nn/sigmoid_gate.h"
#include "engine/core/runtime/engine_log.h"
#include "ggml-backend.h"

namespace granite_conformer {
namespace {

using transcribe::weight_types::kConv;
using transcribe::weight_types::kMatrix;
using transcribe::weight_types::kVector;

// Layer norm over the first dimension, then a learned scale and offset of that length, broadcast
// over the remaining dimensions.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// Pre-norm convolution module over x [H, T]: GLU pointwise, depthwise over
// time, the folded batch norm, SiLU, pointwise back to H.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const Block& b, const Shape& s) {
    using transcribe::linear;
    const int64_t H = s.hidden, E = s.conv, T = x->ne[1];
    ggml_tensor* y = norm(ctx, x, b.norm_conv_w, b.norm_conv_b, 1e-5f);
    // The pointwise kernel is stored as [1, H, 2E]; being one step wide it is a plain matrix, so a
    // reshape lets linear apply it to each time step.
    y = linear(ctx, y, ggml_reshape_2d(ctx, b.pw1_w, H, 2 * E), b.pw1_b);  // [2E, T]
    // The gated linear unit's two halves are views into the same 2E-wide rows, so both keep y's
    // row stride: a starts at value 0 of a row, g at value E.
    ggml_tensor* a = ggml_view_2d(ctx, y, E, T, y->nb[1], 0);
    ggml_tensor* g = ggml_view_2d(ctx, y, E, T, y->nb[1], static_cast<size_t>(E) * y->nb[0]);
    y = transcribe::sigmoid_gate(ctx, a, g);
    // The convolution runs along the first dimension, so time has to come first. The transpose
    // alone leaves the data out of order in memory, and the reshape below needs it contiguous.
    y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [T, E]
    // Padding by (kernel - 1) / 2 on both sides keeps the length at T when the kernel is odd: a
    // kernel of 15 pads 7, and T + 14 - 14 = T. The reshape to [T, E] below relies on this.
    y = transcribe::conv1d_depthwise(ctx, b.dw_w, ggml_reshape_3d(ctx, y, T, E, 1), 1,
                                     (s.conv_kernel - 1) / 2, 1);
    // bn_scale and bn_shift are not bound from the file; fold_block_norms has to fill them before
    // a graph is built.
    y = ggml_silu(ctx, transcribe::channel_affine(ctx, y, b.bn_scale, b.bn_shift));
    y = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, T, E)));  // [E, T]
    return linear(ctx, y, ggml_reshape_2d(ctx, b.pw2_w, E, H), b.pw2_b);
}

}  // namespace

// Binds one block's weights by name and expected shape. part_sep only affects names made by part:
// block 0's query matrix is "enc.blocks.0.attn.q.weight" with '.' and "enc.blocks.0.attn_q.weight"
// with '_', while the norms are named the same in both.
void bind_block(transcribe::TensorTable& binder, Block& l, int32_t i, const Shape& s, char part_sep) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    // "<module><sep><part>.<kind>", the separator being the file's.
    auto part = [&](const char* module, const char* rest) { return p + module + part_sep + rest; };
    const int64_t H = s.hidden, F = s.ffn, A = s.attention, E = s.conv;
    // A feed-forward half step "ff<k>": its norm, up and down projections.
    auto ffn = [&](const char* k, ggml_tensor** const* slots) {
        // Slots are taken by position: norm weight and bias, up weight and bias, down weight and
        // bias. The ff1 and ff2 arrays below must keep that order, since a swap of two slots with
        // equal shapes, such as the norm's bias and the down bias, would pass a shape check.
        const std::string m = std::string("ff") + k;
        binder.bind(*slots[0], p + "norm_" + m + ".weight", kVector, {H});
        binder.bind(*slots[1], p + "norm_" + m + ".bias", kVector, {H});
        binder.bind(*slots[2], part(m.c_str(), "up.weight"), kMatrix, {H, F});
        binder.bind(*slots[3], part(m.c_str(), "up.bias"), kVector, {F});
        binder.bind(*slots[4], part(m.c_str(), "down.weight"), kMatrix, {F, H});
        binder.bind(*slots[5], part(m.c_str(), "down.bias"), kVector, {H});
    };
    ggml_tensor** ff1[] = {&l.norm_ff1_w, &l.norm_ff1_b, &l.ff1_up_w,
                           &l.ff1_up_b,   &l.ff1_down_w, &l.ff1_down_b};
    ffn("1", ff1);
    binder.bind(l.norm_attn_w, p + "norm_attn.weight", kVector, {H});
    binder.bind(l.norm_attn_b, p + "norm_attn.bias", kVector, {H});
    binder.bind(l.attn_q, part("attn", "q.weight"), kMatrix, {H, A});
    // Keys and values share one matrix, hence twice the attention width.
    binder.bind(l.attn_kv, part("attn", "kv.weight"), kMatrix, {H, 2 * A});
    binder.bind(l.attn_out_w, part("attn", "out.weight"), kMatrix, {A, H});
    binder.bind(l.attn_out_b, part("attn", "out.bias"), kVector, {H});
    // One row for each clipped distance from -max_pos_emb to +max_pos_emb: a maximum of 4 gives 9
    // rows, indexed 0 to 8 by attention_distances.
    binder.bind(l.rel_pos_emb, part("attn", "rel_pos_emb.weight"), kMatrix,
                {s.head_dim, 2 * static_cast<int64_t>(s.max_pos_emb) + 1});
    binder.bind(l.norm_conv_w, p + "norm_conv.weight", kVector, {H});
    binder.bind(l.norm_conv_b, p + "norm_conv.bias", kVector, {H});
    binder.bind(l.pw1_w, part("conv", "pointwise1.weight"), kConv, {1, H, 2 * E});
    binder.bind(l.pw1_b, part("conv", "pointwise1.bias"), kVector, {2 * E});
    binder.bind(l.dw_w, part("conv", "depthwise.weight"), kConv, {s.conv_kernel, 1, E});
    // These four are read only by fold_block_norms; the block's graph uses the scale and shift
    // made from them.
    binder.bind(l.bn_w, part("conv", "bn.weight"), kVector, {E});
    binder.bind(l.bn_b, part("conv", "bn.bias"), kVector, {E});
    binder.bind(l.bn_mean, part("conv", "bn.running_mean"), kVector, {E});
    binder.bind(l.bn_var, part("conv", "bn.running_var"), kVector, {E});
    binder.bind(l.pw2_w, part("conv", "pointwise2.weight"), kConv, {1, E, H});
    binder.bind(l.pw2_b, part("conv", "pointwise2.bias"), kVector, {H});
    ggml_tensor** ff2[] = {&l.norm_ff2_w, &l.norm_ff2_b, &l.ff2_up_w,
                           &l.ff2_up_b,   &l.ff2_down_w, &l.ff2_down_b};
    ffn("2", ff2);
    binder.bind(l.norm_post_w, p + "norm_post.weight", kVector, {H});
    binder.bind(l.norm_post_b, p + "norm_post.bias", kVector, {H});
}

// Checks the relations between parameters that the tensor shapes and the input code depend on.
// Positivity comes first, so the later checks and the divisions by context_size in encoder_inputs
// never see a zero.
transcribe_status check_params(const EncoderParams& hp, int32_t num_mels, const char* who) {
    using transcribe::gguf_kv::fail;
    if (!transcribe::gguf_kv::all_positive({hp.enc_n_layers, hp.enc_hidden, hp.enc_n_heads, hp.enc_head_dim,
                                            hp.enc_input_dim, hp.enc_output_dim, hp.enc_ff_mult,
                                            hp.enc_conv_kernel, hp.enc_conv_expansion, hp.enc_max_pos_emb,
                                            hp.enc_context_size})) {
        return fail("%s: encoder hparams must be positive", who);
    }
    // Widened to 64 bits so that large values from a file can't overflow the product and match by
    // accident.
    if (static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim != hp.enc_hidden) {
        return fail("%s: encoder n_heads * head_dim (%d * %d) != hidden (%d)", who, hp.enc_n_heads,
                    hp.enc_head_dim, hp.enc_hidden);
    }
    // Distances inside a context reach context_size - 1 either way, so this bound keeps every
    // index from attention_distances within the embedding table.
    if (hp.enc_context_size > hp.enc_max_pos_emb) {
        return fail("%s: context_size (%d) > max_pos_emb (%d)", who, hp.enc_context_size, hp.enc_max_pos_emb);
    }
    // An even kernel has no symmetric padding that preserves the length, which conv_module needs.
    if (hp.enc_conv_kernel % 2 == 0)
        return fail("%s: conv_kernel_size (%d) must be odd", who, hp.enc_conv_kernel);
    // stack_mel puts two mel frames side by side in each encoder row.
    if (static_cast<int64_t>(hp.enc_input_dim) != 2 * static_cast<int64_t>(num_mels)) {
        return fail("%s: encoder input_dim (%d) != 2 * num_mels (%d)", who, hp.enc_input_dim, num_mels);
    }
    return TRANSCRIBE_OK;
}

// Binds the weights outside the blocks. The CTC projection maps the hidden width to output_dim and
// the bypass maps output_dim back, so the shapes let CTC output rejoin the hidden stream.
void bind_stem(transcribe::TensorTable& binder, const EncoderParams& hp, EncoderWeights& w) {
    const int64_t H = hp.enc_hidden;
    binder.bind(w.input_linear_w, "enc.input_linear.weight", kMatrix, {hp.enc_input_dim, H});
    binder.bind(w.input_linear_b, "enc.input_linear.bias", kVector, {H});
    binder.bind(w.ctc_w, "enc.ctc_proj.weight", kMatrix, {H, hp.enc_output_dim});
    binder.bind(w.ctc_b, "enc.ctc_proj.bias", kVector, {hp.enc_output_dim});
    binder.bind(w.bypass_w, "enc.ctc_bypass.weight", kMatrix, {hp.enc_output_dim, H});
    binder.bind(w.bypass_b, "enc.ctc_bypass.bias", kVector, {H});
}

void bind_blocks(transcribe::TensorTable& binder, std::vector<Block>& blocks, int32_t n, const Shape& shape,
                 char part_sep) {
    // Starting empty makes a repeated call replace the blocks instead of appending. The loop stops
    // at the first failure, so after one the vector may hold fewer than n blocks, the last only
    // partly bound.
    blocks.clear();
    for (int32_t i = 0; i < n && !binder.failed(); ++i)
        bind_block(binder, blocks.emplace_back(), i, shape, part_sep);
}

// Both handles are cleared once released, so a second reset doesn't free them again.
void FoldedNorms::reset() {
    transcribe::safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

// At inference batch norm is (x - mean) / sqrt(var + eps) * w + b, which is linear in x, so one
// scale and one shift per channel can replace it. With w = 2, b = 1, mean = 3, var = 4 and eps
// ignored, the scale is 1 and the shift -2. Without blocks, folded is left untouched.
transcribe_status fold_block_norms(const transcribe::BackendSet& backends, std::vector<Block>& blocks,
                                   const char* who, FoldedNorms& folded) {
    if (blocks.empty()) return TRANSCRIBE_OK;
    std::vector<transcribe::BatchNormFold> folds;
    // The folds hold pointers into the blocks, so the vector must not grow or move until the fold
    // has returned.
    for (Block& b : blocks) folds.push_back({b.bn_w, b.bn_b, b.bn_mean, b.bn_var, &b.bn_scale, &b.bn_shift});
    // The last entry of the list is taken as the CPU back end, so the list's order matters here.
    ggml_backend_t cpu = backends.backends.empty() ? nullptr : backends.backends.back();
    if (transcribe::fold_batch_norms(cpu, folds, 1e-5f, who, &folded.ctx, &folded.buffer) != TRANSCRIBE_OK) {
        transcribe::log_printf(transcribe::kLogError,
                               "%s: BatchNorm-fusion buffer allocation failed — out of memory.", who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

// Chains a half-step feed-forward, attention, convolution and a second half-step feed-forward,
// each adding to x, then a closing norm. Returns null if the attention can't be built, which the
// caller must check before using the result.
ggml_tensor* block_forward(ggml_context* ctx, ggml_tensor* x, const Block& l, const Shape& s,
                           const AttentionInputs& in, int32_t t,
                           const std::function<void(const char*, ggml_tensor*)>& seen) {
    // x is captured by reference, so each call reports the value as last assigned; show must
    // follow the assignment it names. An empty seen is skipped.
    auto show = [&](const char* step) {
        if (seen) seen(step, x);
    };
    x = transcribe::conformer::ffn_half_step(ctx, x, l.norm_ff1_w, l.norm_ff1_b, l.ff1_up_w, l.ff1_up_b,
                                             l.ff1_down_w, l.ff1_down_b);
    show("post_ff1");
    ShawAttnWeights aw;
    aw.norm_w = l.norm_attn_w;
    aw.norm_b = l.norm_attn_b;
    aw.q_w = l.attn_q;
    aw.kv_w = l.attn_kv;
    aw.rel_emb = l.rel_pos_emb;
    aw.out_w = l.attn_out_w;
    aw.out_b = l.attn_out_b;
    ggml_tensor* a = shaw_block_attn(ctx, x, in.zero_pad, in.dists, in.block_mask, aw, s.n_heads, s.head_dim,
                                     1e-5f, in.context, in.n_blocks, t);
    if (a == nullptr) return nullptr;
    // The attention result comes back to [hidden, t] here, so it must hold exactly hidden * t
    // values, without the padding of the last block.
    x = transcribe::add_residual(ctx, x, ggml_reshape_2d(ctx, a, s.hidden, t));
    show("post_attn");
    x = transcribe::add_residual(ctx, x, conv_module(ctx, x, l, s));
    show("post_conv");
    x = transcribe::conformer::ffn_half_step(ctx, x, l.norm_ff2_w, l.norm_ff2_b, l.ff2_up_w, l.ff2_up_b,
                                             l.ff2_down_w, l.ff2_down_b);
    show("post_ff2");
    // The closing norm's output isn't passed to seen; the caller has it as the return value.
    return norm(ctx, x, l.norm_post_w, l.norm_post_b, 1e-5f);
}

transcribe_status stack_mel(const transcribe::MelFrontend& frontend, const float* samples, int32_t n_samples,
                            int32_t n_threads, const char* who, std::vector<float>& out, int32_t& n_rows) {
    // Cleared first so that every failure below reports zero rows.
    n_rows = 0;
    if (samples == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    std::vector<float> features;
    int32_t mels = 0, frames = 0;
    const int32_t st =
        frontend.compute(samples, static_cast<size_t>(n_samples), &features, &mels, &frames, n_threads);
    if (st != 0) return static_cast<transcribe_status>(st);
    // Rows are made of frame pairs, so an odd last frame is dropped: 101 frames become 100 and
    // give 50 rows.
    if (frames % 2 != 0) --frames;
    if (frames < 2 || mels < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    // The buffer is laid out mel by mel, and its real row length is derived from its size because
    // it can exceed the frame count. Indexing by frames instead would shift every mel after the
    // first.
    const int32_t stride = static_cast<int32_t>(features.size() / static_cast<size_t>(mels));
    if (stride < frames) {
        transcribe::log_printf(transcribe::kLogError, "%s: mel buffer stride (%d) < expected frames (%d)",
                               who, stride, frames);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int32_t rows = frames / 2;
    const size_t m = static_cast<size_t>(mels), s = static_cast<size_t>(stride);
    out.assign(static_cast<size_t>(rows) * 2 * m, 0.0f);
    // Turns mel-by-mel storage into time rows: with 80 mels, row 3 holds frame 6 in values 0 to 79
    // and frame 7 in values 80 to 159.
    for (int32_t r = 0; r < rows; ++r) {
        float* row = out.data() + static_cast<size_t>(r) * 2 * m;
        for (size_t b = 0; b < m; ++b) {
            row[b] = features[b * s + static_cast<size_t>(2 * r)];
            row[m + b] = features[b * s + static_cast<size_t>(2 * r + 1)];
        }
    }
    n_rows = rows;
    return TRANSCRIBE_OK;
}

// Table of i - j shifted by p so that indices aren't negative while c <= p + 1. For c = 3 and p =
// 4, row 0 is 4, 3, 2 and row 2 is 6, 5, 4.
std::vector<int32_t> attention_distances(int32_t c, int32_t p) {
    std::vector<int32_t> d(static_cast<size_t>(c) * static_cast<size_t>(c));
    for (int32_t i = 0; i < c; ++i) {
        for (int32_t j = 0; j < c; ++j) d[static_cast<size_t>(i) * c + j] = p + i - j;
    }
    return d;
}

std::vector<float> last_block_mask(int32_t c, int32_t valid) {
    std::vector<float> m(static_cast<size_t>(c) * static_cast<size_t>(c), 0.0f);
    // A full block has no padding to hide, so its mask stays all zero.
    if (valid <= 0 || valid >= c) return m;
    for (int32_t i = 0; i < c; ++i) {
        // Hides the padded columns in every row, those of padded positions included. As valid is
        // at least 1 here, no row is entirely -infinity, which would turn a softmax into NaN. With
        // c = 4 and valid = 3, only column 3 is masked.
        for (int32_t j = valid; j < c; ++j) m[static_cast<size_t>(i) * c + j] = -INFINITY;
    }
    return m;
}

// Names are appended straight to prefix, so it must carry its own trailing separator. Values are
// stored unjudged; check_params tests them afterwards.
void read_keys(transcribe::gguf_kv::KeyReader& r, const std::string& prefix, EncoderParams& hp) {
    r.u32(prefix + "n_layers", hp.enc_n_layers);
    r.u32(prefix + "hidden", hp.enc_hidden);
    r.u32(prefix + "n_heads", hp.enc_n_heads);
    r.u32(prefix + "head_dim", hp.enc_head_dim);
    r.u32(prefix + "input_dim", hp.enc_input_dim);
    r.u32(prefix + "output_dim", hp.enc_output_dim);
    r.u32(prefix + "feedforward_mult", hp.enc_ff_mult);
    r.u32(prefix + "conv_kernel_size", hp.enc_conv_kernel);
    r.u32(prefix + "conv_expansion", hp.enc_conv_expansion);
    r.u32(prefix + "max_pos_emb", hp.enc_max_pos_emb);
    r.u32(prefix + "context_size", hp.enc_context_size);
}

EncoderInputs encoder_inputs(ggml_context* ctx, const EncoderParams& hp, int32_t t) {
    using transcribe::graph_input;
    EncoderInputs r;
    const int32_t c = hp.enc_context_size;
    // Rounds up to whole blocks, for t of at least 1: t = 450 with c = 200 gives 3 blocks, 50
    // valid positions in the last and 150 rows of padding. For t = 400 there are 2 blocks, the
    // last has all 200 valid, and zero_pad is not created.
    r.n_blocks = (t + c - 1) / c;
    r.last_valid = t - c * (r.n_blocks - 1);
    r.mel_in = graph_input(ctx, GGML_TYPE_F32, {hp.enc_input_dim, t}, "enc.mel_in");
    r.dists = graph_input(ctx, GGML_TYPE_I32, {static_cast<int64_t>(c) * c}, "enc.attention_dists");
    r.block_mask = graph_input(ctx, GGML_TYPE_F32, {c, c, r.n_blocks}, "enc.last_block_mask");
    const int64_t padded = static_cast<int64_t>(r.n_blocks) * c;
    if (padded > t) r.zero_pad = graph_input(ctx, GGML_TYPE_F32, {hp.enc_hidden, padded - t}, "enc.zero_pad");
    return r;
}

// Fills the inputs that depend only on the length and parameters; mel_in is left to the caller.
// The graph must be allocated first, since the tensors need storage to be written to.
void set_attention_inputs(const EncoderInputs& in, const EncoderParams& hp) {
    const int32_t c = hp.enc_context_size;
    const std::vector<int32_t> dists = attention_distances(c, hp.enc_max_pos_emb);
    ggml_backend_tensor_set(in.dists, dists.data(), 0, dists.size() * sizeof(int32_t));
    std::vector<float> mask(static_cast<size_t>(c) * c * static_cast<size_t>(in.n_blocks), 0.0f);
    const std::vector<float> last = last_block_mask(c, in.last_valid);
    // Blocks are the slowest dimension, so the last block's mask is the tail of the array: with c
    // = 200 and 3 blocks it starts at element 80000 of 120000. Earlier blocks stay zero, which
    // masks nothing.
    std::copy(last.begin(), last.end(), mask.end() - static_cast<ptrdiff_t>(last.size()));
    ggml_backend_tensor_set(in.block_mask, mask.data(), 0, mask.size() * sizeof(float));
    // Allocated graph memory isn't zeroed, so the padding has to be written explicitly.
    if (in.zero_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(in.zero_pad)), 0.0f);
        ggml_backend_tensor_set(in.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
}

}  // namespace granite_conformer
