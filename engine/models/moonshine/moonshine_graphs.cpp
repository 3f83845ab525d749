/*
 * Lays out graphs in which encoder output reaches the decoder only through the key/value cache:
 * the cross projection stores it there, and the decoder and step graphs read it back, so the
 * projection has to be computed before them. Self-attention entries travel the same way: a graph
 * writes its new positions and reads the earlier ones that previous computations left in the
 * cache. The decoder graph takes any number of tokens at a fixed offset, while the step graphs
 * have a fixed shape and take the write position as an input. Small helpers shape, rotate and pad
 * the heads for all of them.
 */
#include "engine/models/moonshine/moonshine_graphs.h"

#include <cmath>
#include <cstdio>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/enc_dec_kv_cache.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/head_attention.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"

namespace transcribe::moonshine {
namespace {

// Node capacities are fixed when a graph is created, and ggml aborts once an expansion goes past
// them. More layers or more operations per layer may need larger values.
constexpr int kGraphNodes = 8192;
constexpr int kCrossGraphNodes = 4096;
constexpr int kBatchedNodes = 16384;

// The false leaves out gradient storage, as the graphs are only run forward.
ggml_cgraph* new_graph(ggml_context* ctx, int nodes) {
    return ggml_new_graph_custom(ctx, nodes, false);
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) {
    return layer_norm(ctx, x, w, nullptr);
}

// The widths every attention of one stack works with.
struct Heads {
    int32_t n = 0;    // heads
    int32_t d = 0;    // model width
    int32_t hd = 0;   // head width
    int32_t pad = 0;  // padded head width
    int32_t rot = 0;  // rotated dimensions of a head
};

// The division truncates, so d must be a multiple of n_heads: split_heads reshapes rows of d
// values into n heads of hd, and ggml requires the element counts to match. A width of 288 with 8
// heads gives hd = 36.
Heads heads_of(const MoonshineHParams& hp, int32_t d, int32_t n_heads) {
    Heads h;
    h.n = n_heads;
    h.d = d;
    h.hd = d / n_heads;
    h.pad = padded_head_dim(hp, h.hd);
    h.rot = rotary_dims(hp, h.hd);
    return h;
}

// Rotary positions on the first n_rot dimensions of x [hd, H, n] (adjacent pairs).
ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const MoonshineHParams& hp,
                    int32_t n_rot) {
    // A rotation needs a pair of dimensions, so with fewer than two there is nothing to turn.
    if (n_rot < 2) return x;
    const int64_t hd = x->ne[0];
    // With an even width and an even n_rot the unrotated tail also splits into whole pairs, so the
    // row can go in uncut.
    if (hd % 2 == 0)
        return ggml_rope_ext(ctx, x, pos, nullptr, n_rot, 0, 0, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    // ggml copies the unrotated tail of a row in pairs, one value past an odd
    // row: rotate the even part alone and append the rest.
    const size_t es = ggml_element_size(x);
    // Both views keep x's strides and so step over each other's part of a row. With hd = 39 and
    // n_rot = 32, head covers values 0 to 31 and tail values 32 to 38.
    ggml_tensor* head = ggml_view_3d(ctx, x, n_rot, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
    ggml_tensor* tail = ggml_view_3d(ctx, x, hd - n_rot, x->ne[1], x->ne[2], x->nb[1], x->nb[2], es * n_rot);
    head = ggml_rope_ext(ctx, head, pos, nullptr, n_rot, 0, 0, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    // Joining on dimension 0 restores the [hd, H, n] shape, the tail's values unchanged.
    return ggml_concat(ctx, head, ggml_cont(ctx, tail), 0);
}

// x [hd, …] made contiguous and zero-padded to the padded head width (ggml
// pads F32 only, so a padded F16 cache view is widened first).
ggml_tensor* prepare(ggml_context* ctx, ggml_tensor* x, const Heads& h) {
    // The copy is needed even without padding, because callers pass permuted tensors and cache
    // views whose elements are not adjacent in memory.
    if (h.pad <= h.hd) return ggml_cont(ctx, x);
    // The cast writes a new contiguous tensor, so that branch needs no ggml_cont.
    ggml_tensor* f = x->type == GGML_TYPE_F32 ? ggml_cont(ctx, x) : ggml_cast(ctx, x, GGML_TYPE_F32);
    // Zeros appended to queries and keys add nothing to their dot products, so the attention
    // scores stay the same. A head of 36 padded to 40 gets 4 zeros.
    return ggml_pad(ctx, f, h.pad - h.hd, 0, 0, 0);
}

// q [P, n_q, H, B], k and v [P, n_k, H, B] (P the padded width), mask F16 or
// null -> [d, n_q·B]. Scaled by the unpadded width.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const Heads& h, bool flash) {
    // q, k and v must have been prepared with the same Heads so that their widths agree. The scale
    // is taken from hd, because the padding zeros do not make the dot products larger.
    return head_attention(ctx, q, k, v, mask, h.hd,
                          flash ? HeadAttentionPath::flash : HeadAttentionPath::plain);
}

// [d, n] projections -> [hd, H, n], rotated when pos is given.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, const Heads& h, ggml_tensor* pos,
                         const MoonshineHParams& hp) {
    // The batched step also comes through here with the batch rows on x's second dimension, one
    // token each; pos then holds one position per batch row instead of one per token.
    ggml_tensor* y = ggml_reshape_3d(ctx, x, h.hd, h.n, x->ne[1]);
    return pos != nullptr ? rotate(ctx, y, pos, hp, h.rot) : y;
}

// [hd, H, n] -> [P, n, H]
ggml_tensor* query_layout(ggml_context* ctx, ggml_tensor* x, const Heads& h) {
    // Swaps the head and token axes, so that [36, 8, 10] becomes [36, 10, 8]. A permute only
    // changes strides, which is why prepare has to make the result contiguous.
    return prepare(ctx, ggml_permute(ctx, x, 0, 2, 1, 3), h);
}

// The first n positions of a layer's cache block as heads, prepared for
// attention.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, const EncDecLayout& at, int64_t layer,
                         const Heads& h, int64_t n) {
    // Nothing here tells written positions from unwritten ones. The caller has to choose n, or
    // give attention a mask, so that only filled positions count.
    return prepare(ctx, enc_dec_layer_heads(ctx, cache, at, layer, h.hd, n), h);
}

// Without a head of their own the weights are tied: the logits are then the products of the hidden
// state with the token embeddings.
ggml_tensor* output_head(const MoonshineWeights& w) {
    return w.output_head != nullptr ? w.output_head : w.token_embd;
}

// The erf form is the exact GELU. ggml_gelu is an approximation, so swapping one for the other
// would shift the outputs slightly.
ggml_tensor* encoder_ffn(ggml_context* ctx, ggml_tensor* h, const MoonshineEncoderLayer& l) {
    return linear(ctx, ggml_gelu_erf(ctx, linear(ctx, h, l.fc1_w, l.fc1_b)), l.fc2_w, l.fc2_b);
}

// One stem convolution of x [T, C_in] with bias and exact GELU -> [C_out, T_out].
ggml_tensor* stem_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                        int stride) {
    // No padding and a dilation of 1, which is what the frame count in encoder_frames assumes.
    ggml_tensor* y = conv1d_im2col(ctx, kernel, x, stride, 0, 1);  // [T_out, C_out, 1]
    // Shaped [1, C_out], the bias broadcasts over the T_out frames, one value per channel.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    y = ggml_gelu_erf(ctx, y);
    y = ggml_cont(ctx, ggml_transpose(ctx, y));
    return ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
}

// Every decoder layer's cross keys and values of the encoder frames enc,
// stored in the cache's blocks at.
void store_cross_kv(ggml_context* ctx, ggml_cgraph* graph, const MoonshineWeights& w,
                    const MoonshineKvCache& cache, const EncDecLayout& at, ggml_tensor* enc) {
    // The callers never expand the graph themselves: the store calls, which are handed the graph,
    // put the projections and cache writes into it. Keys are stored without rotary positions, and
    // cross_attention leaves its queries unrotated to match.
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const MoonshineDecoderLayer& layer = w.dec_layers[l];
        const auto il = static_cast<int64_t>(l);
        enc_dec_store(ctx, graph, cache.k_cross, at, il, mul_mat_w(ctx, layer.cross_k_w, enc));
        enc_dec_store(ctx, graph, cache.v_cross, at, il, mul_mat_w(ctx, layer.cross_v_w, enc));
    }
}

}  // namespace

// Computed in 64 bits, each stage giving floor((t - k) / s) + 1. With kernels 127, 7, 3 and
// strides 64, 3, 2, for example, 16000 samples become 249, then 81, then 40 frames.
int32_t encoder_frames(const MoonshineHParams& hp, int64_t n_samples) {
    if (hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) return 0;
    int64_t t = n_samples;
    for (size_t i = 0; i < 3; ++i) {
        const int64_t k = hp.conv_kernel_sizes[i], s = hp.conv_strides[i];
        // Checked before the division: a stride of 0 would divide by zero, and an input shorter
        // than the kernel yields no frame.
        if (k < 1 || s < 1 || t < k) return 0;
        t = (t - k) / s + 1;
    }
    // A count that does not fit the return type is reported as 0, like an unusable input, instead
    // of being truncated.
    return t > INT32_MAX ? 0 : static_cast<int32_t>(t);
}

// The sample and frame counts are built into the tensor shapes, so audio of another length needs a
// new graph.
MoonshineEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w,
                                          const MoonshineHParams& hp, int32_t n_samples, bool use_flash) {
    MoonshineEncoderGraph g;
    if (ctx == nullptr || n_samples <= 0) {
        log_printf(kLogError, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)",
                   static_cast<void*>(ctx), n_samples);
        return g;
    }
    // Must equal the frame count that the three convolutions really produce, because ggml's rotary
    // operation requires exactly one entry of pos_ids per frame.
    const int32_t t_enc = encoder_frames(hp, n_samples);
    if (t_enc <= 0) {
        log_printf(kLogError, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)",
                   n_samples);
        return g;
    }
    const Heads h = heads_of(hp, hp.enc_d_model, hp.enc_n_heads);
    ggml_tensor* audio = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in");
    ggml_tensor* pos = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc), "enc.pos_ids");
    debug::keep_for_dump(audio);

    // Stem 1: no bias (the group norm follows), tanh.
    ggml_tensor* x = conv1d_im2col(ctx, w.conv0_w, ggml_reshape_2d(ctx, audio, n_samples, 1),
                                   hp.conv_strides[0], 0, 1);  // [T1, c0, 1]
    // After the tanh the tensor is turned to channels first, [c0, T1], the layout the norm's
    // weights and the dump use.
    x = ggml_tanh(ctx, x);
    x = ggml_cont(ctx, ggml_transpose(ctx, x));
    const int64_t c0 = x->ne[0], t1 = x->ne[1];
    g.conv1_out = dump_tap(ggml_reshape_2d(ctx, x, c0, t1), "enc.conv1.out");

    // One group: every value of the stem output normalised together.
    x = ggml_group_norm(ctx, ggml_reshape_4d(ctx, g.conv1_out, c0, t1, 1, 1), hp.groupnorm_num_groups,
                        hp.groupnorm_eps);
    // With channels on dimension 0, a weight and a bias of c0 values broadcast over the t1 frames.
    x = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, x, c0, t1), w.conv_norm_w), w.conv_norm_b);
    g.groupnorm_out = dump_tap(x, "enc.groupnorm.out");

    // The convolution wants time on dimension 0 while stem_stage returns channels there, so a
    // transpose precedes each of the two remaining stages.
    x = ggml_cont(ctx, ggml_transpose(ctx, g.groupnorm_out));  // [T1, c0]
    g.conv2_out = dump_tap(stem_stage(ctx, x, w.conv1_w, w.conv1_b, hp.conv_strides[1]), "enc.conv2.out");
    x = ggml_cont(ctx, ggml_transpose(ctx, g.conv2_out));
    g.conv3_out = dump_tap(stem_stage(ctx, x, w.conv2_w, w.conv2_b, hp.conv_strides[2]), "enc.conv3.out");
    x = g.conv3_out;  // [d, T_enc]

    char name[64];
    for (size_t i = 0; i < w.enc_layers.size(); ++i) {
        const MoonshineEncoderLayer& l = w.enc_layers[i];
        ggml_tensor* hn = norm(ctx, x, l.norm_attn_w);
        // Queries and keys are rotated by the frame positions and the values are not: position
        // affects which frames are attended to, not what is taken from them.
        ggml_tensor* q = query_layout(ctx, split_heads(ctx, mul_mat_w(ctx, l.q_w, hn), h, pos, hp), h);
        ggml_tensor* k = query_layout(ctx, split_heads(ctx, mul_mat_w(ctx, l.k_w, hn), h, pos, hp), h);
        ggml_tensor* v = query_layout(ctx, split_heads(ctx, mul_mat_w(ctx, l.v_w, hn), h, nullptr, hp), h);
        // The null mask lets each frame attend to the whole input, later frames included.
        ggml_tensor* a = attend(ctx, q, k, v, nullptr, h, use_flash);
        x = ggml_add(ctx, x, mul_mat_w(ctx, l.out_w, a));
        x = ggml_add(ctx, x, encoder_ffn(ctx, norm(ctx, x, l.norm_ffn_w), l));
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        g.block_outs.push_back(dump_tap(x, name));
    }
    g.final = dump_tap(norm(ctx, x, w.enc_final_norm_w), "enc.final");
    // Marks the tensor so that the graph allocator does not reuse its memory before the caller has
    // read it.
    ggml_set_output(g.final);
    g.graph = new_graph(ctx, kGraphNodes);
    if (g.graph == nullptr) {
        log_printf(kLogError, "moonshine encoder: ggml_new_graph_custom failed");
        // g already holds taps and a final tensor here, so a fresh record is returned to leave no
        // half-filled one.
        return MoonshineEncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, g.final);
    g.audio_in = audio;
    g.pos_ids = pos;
    g.out = g.final;
    g.t_enc = t_enc;
    return g;
}

MoonshineCrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w,
                                           const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                           int32_t t_enc) {
    MoonshineCrossKvGraph g;
    if (ctx == nullptr || t_enc <= 0) {
        log_printf(kLogError, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx),
                   t_enc);
        return g;
    }
    // Fewer frames than the cache holds are accepted. The entries past t_enc then keep their old
    // contents, so readers must be given the same t_enc.
    if (cache.k_cross == nullptr || t_enc > cache.t_enc) {
        log_printf(kLogError, "moonshine cross_kv: T_enc=%d exceeds the cache's %d frames", t_enc,
                   cache.t_enc);
        return g;
    }
    ggml_cgraph* graph = new_graph(ctx, kCrossGraphNodes);
    if (graph == nullptr) {
        log_printf(kLogError, "moonshine cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    const int32_t d = hp.dec_d_model;
    // Declared with the decoder's width, which the encoder's output has to share to be copied in
    // unchanged.
    g.encoder_out = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_enc), "dec.encoder_out");
    // The stride comes from the cache's capacity, not from this call's t_enc. With d = 288 and
    // room for 100 frames, layer 2 starts at element 2·100·288 = 57600 even when only 40 frames
    // are stored; cross_attention uses the same layout to find them.
    const EncDecLayout at{d, cache.t_enc};
    store_cross_kv(ctx, graph, w, cache, at, g.encoder_out);
    g.graph = graph;
    return g;
}

// Needs no mask because it reads only the first t_enc frames of the layer's block, which the cross
// projection must have filled beforehand.
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* h, const MoonshineKvCache& cache,
                             ggml_tensor* cross_q_w, ggml_tensor* cross_out_w, const MoonshineHParams& hp,
                             int32_t n_heads, int32_t d, int32_t layer, int32_t t_enc, bool use_flash) {
    const Heads hs = heads_of(hp, d, n_heads);
    ggml_tensor* q = query_layout(ctx, split_heads(ctx, mul_mat_w(ctx, cross_q_w, h), hs, nullptr, hp), hs);
    const EncDecLayout at{d, cache.t_enc};
    ggml_tensor* k = cache_heads(ctx, cache.k_cross, at, layer, hs, t_enc);
    ggml_tensor* v = cache_heads(ctx, cache.v_cross, at, layer, hs, t_enc);
    return mul_mat_w(ctx, cross_out_w, attend(ctx, q, k, v, nullptr, hs, use_flash));
}

ggml_tensor* gated_ffn(ggml_context* ctx, ggml_tensor* h, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                       ggml_tensor* fc2_w, ggml_tensor* fc2_b, int32_t ffn_dim) {
    ggml_tensor* g = linear(ctx, h, fc1_w, fc1_b);  // [2F, n]
    const size_t es = ggml_element_size(g);
    // The first ffn_dim values of each column are the value and the next ffn_dim the gate: with
    // ffn_dim = 4, entries 0 to 3 and 4 to 7. fc1 must therefore give 2·ffn_dim values per token,
    // or the gate's view would run into the next column.
    ggml_tensor* value = ggml_cont(ctx, ggml_view_2d(ctx, g, ffn_dim, g->ne[1], g->nb[1], 0));
    ggml_tensor* gate = ggml_cont(ctx, ggml_view_2d(ctx, g, ffn_dim, g->ne[1], g->nb[1], es * ffn_dim));
    return linear(ctx, ggml_mul(ctx, ggml_silu(ctx, gate), value), fc2_w, fc2_b);
}

namespace {

// A decoder layer's self-attention inputs: its normed input projected to
// query and key heads rotated by pos, and to the values.
struct SelfProjections {
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
};

// q and k come back as heads [hd, H, n], since the rotation works per head, while v stays [d, n].
// Both orders hold the d values head by head, so k can be stored in the cache's layout after a
// plain reshape.
SelfProjections self_projections(ggml_context* ctx, ggml_tensor* x, const MoonshineDecoderLayer& layer,
                                 const Heads& h, ggml_tensor* pos, const MoonshineHParams& hp) {
    SelfProjections p;
    ggml_tensor* hn = norm(ctx, x, layer.norm_self_w);
    p.q = split_heads(ctx, mul_mat_w(ctx, layer.self_q_w, hn), h, pos, hp);
    p.k = split_heads(ctx, mul_mat_w(ctx, layer.self_k_w, hn), h, pos, hp);
    p.v = mul_mat_w(ctx, layer.self_v_w, hn);
    return p;
}

// x plus the decoder layer's gated feed-forward of its normed x.
ggml_tensor* add_ffn(ggml_context* ctx, ggml_tensor* x, const MoonshineDecoderLayer& layer,
                     const MoonshineHParams& hp) {
    return ggml_add(ctx, x,
                    gated_ffn(ctx, norm(ctx, x, layer.norm_ffn_w), layer.fc1_w, layer.fc1_b, layer.fc2_w,
                              layer.fc2_b, hp.dec_ffn_dim));
}

// A step graph's head over the last layer's x: the closing norm, the logits
// "step.logits" and their argmax "step.argmax", both outputs, the graph
// ending at the argmax.
void step_head(ggml_context* ctx, ggml_cgraph* graph, const MoonshineWeights& w, ggml_tensor* x,
               ggml_tensor*& logits, ggml_tensor*& argmax) {
    // The argmax can be taken on raw logits because a softmax would not change which entry is
    // largest. Each column of x gives one token id.
    logits = name_tensor(mul_mat_w(ctx, output_head(w), norm(ctx, x, w.dec_final_norm_w)), "step.logits");
    ggml_set_output(logits);
    argmax = name_tensor(ggml_argmax(ctx, logits), "step.argmax");
    ggml_set_output(argmax);
    // Expanding the argmax also brings in the logits and the layers they depend on. The cache
    // writes are not among its sources and must already have entered the graph through the store
    // calls.
    ggml_build_forward_expand(graph, argmax);
}

}  // namespace

// The offset n_past is built into the graph's cache writes, so a call at another position needs
// another graph.
MoonshineDecoderGraph build_decoder_graph(ggml_context* ctx, const MoonshineWeights& w,
                                          const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                          int32_t n_tokens, int32_t n_past, int32_t t_enc, bool argmax_only,
                                          bool use_flash) {
    MoonshineDecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || t_enc <= 0) {
        log_printf(kLogError, "moonshine decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void*>(ctx), n_tokens, t_enc);
        return g;
    }
    // Positions visible to the last new token. With n_past = 5 and n_tokens = 3, the new entries
    // go to positions 5 to 7 and attention reads 8 positions.
    const int32_t n_kv = n_past + n_tokens;
    if (n_past < 0 || n_kv > cache.n_ctx) {
        log_printf(kLogError, "moonshine decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    if (t_enc > cache.t_enc) {
        log_printf(kLogError, "moonshine decoder_kv: T_enc=%d exceeds the cache's %d frames", t_enc,
                   cache.t_enc);
        return g;
    }
    const Heads h = heads_of(hp, hp.dec_d_model, hp.dec_n_heads);
    const int32_t d = h.d;
    // Only the graph that starts at position 0 records taps; later ones just name their tensors.
    const bool taps = n_past == 0;
    auto maybe_tap = [&](ggml_tensor* t, const char* name) {
        return taps ? dump_tap(t, name) : name_tensor(t, name);
    };

    g.token_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    g.pos_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_tensor* mask = nullptr;
    // A single new token may see everything up to and including itself, so it needs no mask. With
    // more, row i has to hide the positions after n_past + i: for n_past = 2 and three tokens, row
    // 0 sees 0 to 2 and row 2 sees 0 to 4.
    if (n_tokens >= 2) {
        g.causal_mask =
            graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
        // The caller fills F32 values, while attention takes its mask as F16.
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor* x = maybe_tap(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
    if (taps) g.token_emb = x;
    // Scaling by 1 keeps the values but yields a separate tensor, so the two dump names do not
    // fall on the same one.
    x = maybe_tap(ggml_scale(ctx, x, 1.0f), "dec.embed_sum");
    if (taps) g.embed_sum = x;

    ggml_cgraph* graph = new_graph(ctx, kGraphNodes);
    if (graph == nullptr) {
        log_printf(kLogError, "moonshine decoder_kv: ggml_new_graph_custom failed");
        return MoonshineDecoderGraph{};
    }
    const EncDecLayout self_at{d, cache.n_ctx};
    char name[64];
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const MoonshineDecoderLayer& layer = w.dec_layers[l];
        const auto [q, k, v] = self_projections(ctx, x, layer, h, g.pos_ids, hp);
        const auto il = static_cast<int64_t>(l);
        // The store must come before the reads below. Those are views of the cache tensor and not
        // of the store's result, so ggml sees no dependency between them, and only the order in
        // which nodes enter the graph makes attention see the new entries.
        enc_dec_store(ctx, graph, cache.k_self, self_at, il, k, n_past);
        enc_dec_store(ctx, graph, cache.v_self, self_at, il, v, n_past);
        ggml_tensor* kh = cache_heads(ctx, cache.k_self, self_at, il, h, n_kv);
        ggml_tensor* vh = cache_heads(ctx, cache.v_self, self_at, il, h, n_kv);
        ggml_tensor* a = attend(ctx, query_layout(ctx, q, h), kh, vh, mask, h, use_flash);
        x = ggml_add(ctx, x, mul_mat_w(ctx, layer.self_out_w, a));
        x = ggml_add(
            ctx, x,
            cross_attention(ctx, norm(ctx, x, layer.norm_cross_w), cache, layer.cross_q_w, layer.cross_out_w,
                            hp, h.n, d, static_cast<int32_t>(l), t_enc, use_flash));
        x = add_ffn(ctx, x, layer, hp);
        std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
        x = maybe_tap(x, name);
        if (taps) g.block_outs.push_back(x);
    }
    ggml_tensor* y = maybe_tap(norm(ctx, x, w.dec_final_norm_w), "dec.out_before_head");
    ggml_tensor* raw = maybe_tap(mul_mat_w(ctx, output_head(w), y), "dec.logits_raw");
    if (taps) {
        g.out_before_head = y;
        g.logits_raw = raw;
    }
    if (!argmax_only) {
        // The softmax runs over dimension 0, the vocabulary, so each token's column becomes a
        // distribution of its own.
        g.logits_out = maybe_tap(ggml_log(ctx, ggml_soft_max(ctx, raw)), "dec.logits");
        if (taps) g.logits = g.logits_out;
        ggml_set_output(g.logits_out);
        ggml_build_forward_expand(graph, g.logits_out);
    } else {
        g.logits_out = raw;
        ggml_set_output(raw);
        // Only the last token predicts what comes next. The view skips n_tokens - 1 rows: with 4
        // tokens it starts at row 3.
        ggml_tensor* last = ggml_view_2d(ctx, raw, raw->ne[0], 1, raw->nb[1], raw->nb[1] * (n_tokens - 1));
        g.argmax = name_tensor(ggml_argmax(ctx, last), "dec.argmax");
        ggml_set_output(g.argmax);
        ggml_build_forward_expand(graph, g.argmax);
    }
    g.graph = graph;
    return g;
}

// One graph serves successive steps because its shapes depend on max_n_kv and not on how much is
// cached. Before each run the caller sets the token, its position, the cache row and the mask.
// With 5 positions cached, kv_idx is 5 and the mask leaves 0 to 5 open and closes the rest.
MoonshineStepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                    const MoonshineKvCache& cache, int32_t max_n_kv, int32_t t_enc,
                                    bool use_flash) {
    MoonshineStepGraph g;
    // Set before the checks, so a nonzero max_n_kv does not mean success; test graph instead.
    g.max_n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv <= 0 || t_enc <= 0) {
        log_printf(kLogError, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_printf(kLogError, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    if (t_enc > cache.t_enc) {
        log_printf(kLogError, "moonshine step: T_enc=%d exceeds the cache's %d frames", t_enc, cache.t_enc);
        return g;
    }
    const Heads h = heads_of(hp, hp.dec_d_model, hp.dec_n_heads);
    const int32_t d = h.d;
    g.token_id = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    g.pos_id = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    // As an input tensor, the row to write can change between runs without rebuilding, unlike the
    // decoder graph's n_past.
    g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // Created as F16 and used without a cast, so the caller has to write half-precision values.
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_cgraph* graph = new_graph(ctx, kGraphNodes);
    if (graph == nullptr) {
        log_printf(kLogError, "moonshine step: ggml_new_graph_custom failed");
        return MoonshineStepGraph{};
    }
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.token_id);
    const EncDecLayout self_at{d, cache.n_ctx};
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const MoonshineDecoderLayer& layer = w.dec_layers[l];
        const auto il = static_cast<int64_t>(l);
        const auto [q, k, v] = self_projections(ctx, x, layer, h, g.pos_id, hp);
        // The single token's heads [hd, H, 1] are flattened to one cache row of d values; v
        // already has that shape.
        enc_dec_store_rows(ctx, graph, cache.k_self, self_at, il, ggml_reshape_2d(ctx, k, d, 1), g.kv_idx);
        enc_dec_store_rows(ctx, graph, cache.v_self, self_at, il, v, g.kv_idx);
        // Reads the whole window, unwritten rows included. Even a zeroed key would draw weight,
        // since a score of 0 counts as exp(0) = 1 in the softmax, so the mask must close those
        // rows.
        ggml_tensor* kh = cache_heads(ctx, cache.k_self, self_at, il, h, max_n_kv);
        ggml_tensor* vh = cache_heads(ctx, cache.v_self, self_at, il, h, max_n_kv);
        ggml_tensor* a = attend(ctx, query_layout(ctx, q, h), kh, vh, g.mask, h, use_flash);
        x = ggml_add(ctx, x, mul_mat_w(ctx, layer.self_out_w, a));
        x = ggml_add(
            ctx, x,
            cross_attention(ctx, norm(ctx, x, layer.norm_cross_w), cache, layer.cross_q_w, layer.cross_out_w,
                            hp, h.n, d, static_cast<int32_t>(l), t_enc, use_flash));
        x = add_ffn(ctx, x, layer, hp);
    }
    step_head(ctx, graph, w, x, g.logits, g.argmax);
    g.graph = graph;
    return g;
}

MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                                   int32_t t_enc_max, int32_t n_batch) {
    MoonshineCrossKvGraph g;
    if (ctx == nullptr || t_enc_max <= 0 || n_batch <= 0) return g;
    // Unlike the single form, the sizes must match exactly: t_enc_max and n_batch themselves form
    // the block layout below, and a smaller value would put later rows and layers in the wrong
    // place.
    if (cache.k_cross == nullptr || t_enc_max != cache.t_enc || n_batch != cache.n_batch) {
        log_printf(kLogError, "moonshine cross_kv(batched): cache holds %d rows of %d frames, not %d of %d",
                   cache.n_batch, cache.t_enc, n_batch, t_enc_max);
        return g;
    }
    ggml_cgraph* graph = new_graph(ctx, kGraphNodes);
    if (graph == nullptr) return g;
    const int32_t d = hp.dec_d_model;
    // A batch row with fewer frames still fills t_enc_max columns here, and its surplus columns
    // are projected and stored too. The step's cross mask has to hide them.
    g.encoder_out =
        graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t_enc_max, n_batch), "dec.encoder_out");
    const EncDecLayout at{d, t_enc_max, n_batch};
    store_cross_kv(ctx, graph, w, cache, at, g.encoder_out);
    g.graph = graph;
    return g;
}

MoonshineBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                                   int32_t max_n_kv, int32_t t_enc_max, int32_t n_batch,
                                                   bool use_flash) {
    MoonshineBatchedStepGraph g;
    g.max_n_kv = max_n_kv;
    g.n_batch = n_batch;
    // The attention calls below always take the flash path, so a request for the plain one is
    // refused here.
    if (!use_flash) {
        log_printf(kLogError, "moonshine step(batched): requires flash path");
        return g;
    }
    if (ctx == nullptr || max_n_kv <= 0 || t_enc_max <= 0 || n_batch <= 0) return g;
    // max_n_kv may be smaller than the cache because the self layout strides by n_ctx. The frame
    // and row counts define the blocks and must be equal.
    if (max_n_kv > cache.n_ctx || t_enc_max != cache.t_enc || n_batch != cache.n_batch) {
        log_printf(
            kLogError,
            "moonshine step(batched): cache holds %d rows of %d positions and %d frames, not %d of %d and %d",
            cache.n_batch, cache.n_ctx, cache.t_enc, n_batch, max_n_kv, t_enc_max);
        return g;
    }
    ggml_cgraph* graph = new_graph(ctx, kBatchedNodes);
    if (graph == nullptr) return g;
    const Heads h = heads_of(hp, hp.dec_d_model, hp.dec_n_heads);
    const int32_t d = h.d;
    const int64_t b = n_batch;
    g.token_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, b), "step.token_ids");
    g.pos_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, b), "step.pos_ids");
    // One index per batch row, so rows can write at different positions in the same step.
    g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, b), "step.kv_idx");
    // The dimension of size 1 in the heads' place lets the heads of a batch row share its mask.
    g.self_mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, b), "step.self_mask");
    // Depends only on each row's frame count, so it stays the same from step to step while the
    // self mask changes.
    g.cross_mask =
        persistent_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_enc_max, 1, 1, b), "step.cross_mask");

    // The batch takes the place of the token dimension, so the norms, projections and feed-forward
    // work on [d, B] just as they do on [d, n].
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.token_ids);  // [d, B]
    const EncDecLayout self_at{d, cache.n_ctx, b}, cross_at{d, t_enc_max, b};
    // [hd, H, B] -> [P, 1, H, B]
    auto batch_query = [&](ggml_tensor* t) {
        // Inserts a token dimension of 1 and swaps it with the heads: [288, 4] split into 8 heads
        // goes from [36, 8, 1, 4] to [36, 1, 8, 4]. Without it the batch rows would look like
        // successive tokens of one sequence.
        return prepare(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, h.hd, h.n, 1, b), 0, 2, 1, 3), h);
    };
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const MoonshineDecoderLayer& layer = w.dec_layers[l];
        const auto [q, k, v] = self_projections(ctx, x, layer, h, g.pos_ids, hp);
        const auto il = static_cast<int64_t>(l);
        // Reshaped to one row of d values per batch row, matching kv_idx's [1, B]. As in the
        // single step, the writes must enter the graph before the cache is read.
        enc_dec_store_rows(ctx, graph, cache.k_self, self_at, il, ggml_reshape_3d(ctx, k, d, 1, b), g.kv_idx);
        enc_dec_store_rows(ctx, graph, cache.v_self, self_at, il, ggml_reshape_3d(ctx, v, d, 1, b), g.kv_idx);
        ggml_tensor* a =
            attend(ctx, batch_query(q), cache_heads(ctx, cache.k_self, self_at, il, h, max_n_kv),
                   cache_heads(ctx, cache.v_self, self_at, il, h, max_n_kv), g.self_mask, h, true);
        // With one query per batch row, attention returns [d, B] and can be added to x directly.
        x = ggml_add(ctx, x, mul_mat_w(ctx, layer.self_out_w, a));

        // Written out here because cross_attention handles one sequence without a mask, while
        // batch rows of unequal length need cross_mask. The queries again stay unrotated.
        ggml_tensor* qc = mul_mat_w(ctx, layer.cross_q_w, norm(ctx, x, layer.norm_cross_w));
        ggml_tensor* ac =
            attend(ctx, batch_query(ggml_reshape_3d(ctx, qc, h.hd, h.n, b)),
                   cache_heads(ctx, cache.k_cross, cross_at, il, h, t_enc_max),
                   cache_heads(ctx, cache.v_cross, cross_at, il, h, t_enc_max), g.cross_mask, h, true);
        x = ggml_add(ctx, x, mul_mat_w(ctx, layer.cross_out_w, ac));
        x = add_ffn(ctx, x, layer, hp);
    }
    step_head(ctx, graph, w, x, g.logits, g.argmax);
    g.graph = graph;
    return g;
}

}  // namespace transcribe::moonshine
