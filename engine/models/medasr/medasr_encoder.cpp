// The MedASR encoder graph.
#include "engine/models/medasr/medasr_encoder.h"

#include <cstdio>

#include "engine/core/nn/conformer.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/head_attention.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "ggml.h"

namespace transcribe::medasr {
namespace {

// Builds the ggml graph that turns mel frames into CTC logits; nothing is computed here. Features
// pass through the subsampling, then through the blocks, each adding feed-forward, attention,
// convolution and a second feed-forward to its input before a closing normalisation. The caller
// must allocate the graph, then fill the features, positions, batch-norm affines and, if present,
// both masks, and only then compute. The returned record holds those inputs, the outputs and the
// intermediate tensors marked for dumps, all owned by the ggml context.
constexpr int32_t kGraphNodes = 8192;

// Layer normalisation with the model's epsilon, times weight; no bias.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
}

// A weight of exactly 1 returns x itself, so an unweighted residual adds no node to the graph.
ggml_tensor* weighted(ggml_context* ctx, ggml_tensor* x, float w) {
    return w == 1.0f ? x : ggml_scale(ctx, x, w);
}

// The input is normalised only on the way into the branch; the residual takes x as it came. The
// result is w0 * x + w1 * down(silu(up(norm(x)))).
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* up,
                          ggml_tensor* down, const HParams& hp) {
    ggml_tensor* h = ggml_silu(ctx, mul_mat_w(ctx, up, norm(ctx, x, norm_w, hp.layer_norm_eps)));
    ggml_tensor* y = mul_mat_w(ctx, down, h);
    return ggml_add(ctx, weighted(ctx, x, hp.ff_residual_w0), weighted(ctx, y, hp.ff_residual_w1));
}

// Returns the attention branch alone; build_encoder adds the residual.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, const BlockWeights& l, const HParams& hp,
                       ggml_tensor* positions, ggml_tensor* mask, bool use_flash) {
    // The head width hd is d / heads, for example 512 / 8 = 64. read_hparams has refused a width
    // that does not divide evenly, which the reshape below relies on.
    const int64_t d = hp.hidden, heads = hp.n_heads, hd = d / heads, t = x->ne[1], b = x->ne[2];
    ggml_tensor* h = norm(ctx, x, l.norm_attn, hp.layer_norm_eps);
    auto project = [&](ggml_tensor* w, bool rotate) {
        ggml_tensor* p = ggml_reshape_4d(ctx, mul_mat_w(ctx, w, h), hd, heads, t, b);
        if (rotate) {
            // Rotation must come before the permute: ggml matches the positions against the third
            // dimension, which is time only while the shape is [hd, H, T, B]. The extension factor
            // of 0 switches YaRN off, leaving plain rotary embeddings with base rope_theta.
            p = ggml_rope_ext(ctx, p, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX,
                              hp.max_pos_emb, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        }
        return ggml_cont(ctx, ggml_permute(ctx, p, 0, 2, 1, 3));  // [hd, T, H, B]
    };
    ggml_tensor* q = project(l.attn_q, true);
    ggml_tensor* k = project(l.attn_k, true);
    // Values are not rotated: positions act only on the query-key scores.
    ggml_tensor* v = project(l.attn_v, false);
    return mul_mat_w(ctx, l.attn_o, heads_attention(ctx, q, k, v, mask, use_flash));
}

// Returns t unchanged, so a call can wrap an expression while the graph is being built.
ggml_tensor* keep(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    debug::keep_for_dump(t);
    return t;
}

}  // namespace

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_frames,
                           const char* backend_name, int32_t batch, bool masks, bool use_flash) {
    EncoderGraph g;
    if (ctx == nullptr || n_frames <= 0) {
        log_printf(kLogError, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_frames);
        return g;
    }
    const int64_t d = hp.hidden, b = batch > 1 ? batch : 1;
    const int32_t t_enc = encoder_length(hp, n_frames);

    g.mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_mels, n_frames, 1, b);
    name_tensor(g.mel, "mel.in");
    ggml_set_input(g.mel);
    debug::keep_for_dump(g.mel);
    conformer::ConvFlags flags;
    flags[0] = use_direct_pointwise_conv(backend_name) ? 1 : 0;
    flags[1] = 1;

    // Subsampling: dense, two unpadded strided convolutions over time, dense.
    ggml_tensor* x = ggml_reshape_3d(ctx, g.mel, hp.num_mels, n_frames, b);
    x = ggml_relu(ctx, linear(ctx, x, w.dense0_w, w.dense0_b));  // [d, T, B]
    g.dense0 = keep(x, "enc.subsampling.dense_0.out");
    // The convolutions run over the first dimension, so time has to move there; the copy makes the
    // transposed view contiguous.
    x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [T, d, B]
    x = conv1d_im2col(ctx, w.conv0_w, x, hp.sub_stride, 0, 1);
    // Reshaped to [1, d], the bias broadcasts over time and batch; as a plain [d] it would line up
    // with the time axis.
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv0_b, 1, d)));
    g.conv0 = keep(x, "enc.subsampling.conv_0.out");
    x = conv1d_im2col(ctx, w.conv1_w, x, hp.sub_stride, 0, 1);
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv1_b, 1, hp.sub_channels)));
    g.conv1 = keep(x, "enc.subsampling.conv_1.out");
    x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [S, T', B]
    x = linear(ctx, x, w.dense1_w, w.dense1_b);  // [d, T', B]
    g.subsampling = keep(x, "enc.subsampling.out");

    // This length comes from encoder_length, not from x, so that function must follow any change
    // to the convolutions above, or the rotation meets a mismatched length.
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc);
    name_tensor(g.positions, "enc.positions");
    ggml_set_input(g.positions);
    if (masks && b > 1) {
        // The two singleton dimensions let one row of key frames per utterance serve all queries
        // and heads.
        g.attn_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, 1, b);
        g.conv_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, b, 1);
        name_tensor(g.attn_mask, "enc.attn_pad_mask");
        name_tensor(g.conv_mask, "enc.conv_pad_mask");
        ggml_set_input(g.attn_mask);
        ggml_set_input(g.conv_mask);
    }
    // The folded batch norms are graph inputs, not model weights, so they hold no values until the
    // run uploads them. Entry i belongs to block i.
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        char name[64];
        ggml_tensor* scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
        std::snprintf(name, sizeof name, "enc.block.%zu.conv_bn.scale", i);
        name_tensor(scale, name);
        ggml_set_input(scale);
        ggml_tensor* shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
        std::snprintf(name, sizeof name, "enc.block.%zu.conv_bn.bias", i);
        name_tensor(shift, name);
        ggml_set_input(shift);
        g.bn_scale.push_back(scale);
        g.bn_shift.push_back(shift);
    }

    conformer::LayerOptions opt;
    opt.d_model = hp.hidden;
    opt.n_heads = hp.n_heads;
    opt.conv_kernel = hp.conv_kernel;
    opt.conv_flags = flags;
    // Left and right padding add up to kernel - 1, which keeps the frame count so that the
    // residual add fits. An even kernel puts the extra frame on the right: 32 gives 15 and 16, 31
    // gives 15 and 15.
    opt.conv_pad_left = (hp.conv_kernel - 1) / 2;
    opt.conv_pad_right = hp.conv_kernel - 1 - opt.conv_pad_left;
    opt.conv_time_mask = g.conv_mask != nullptr ? ggml_reshape_3d(ctx, g.conv_mask, t_enc, 1, b) : nullptr;
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        const BlockWeights& l = w.blocks[i];
        const bool first = i == 0;
        ggml_tensor* c = feed_forward(ctx, x, l.norm_ff1, l.ff1_up, l.ff1_down, hp);
        if (first) g.post_ff1 = keep(c, "enc.block.0.post_ff1");
        // The attention residual is a plain sum; only the feed-forward and convolution residuals
        // carry weights.
        ggml_tensor* a = ggml_add(ctx, c, attention(ctx, c, l, hp, g.positions, g.attn_mask, use_flash));
        if (first) g.post_attn = keep(a, "enc.block.0.post_attn");
        conformer::LayerWeights cw;
        cw.pw1_w = l.conv_pointwise1;
        cw.dw_w = l.conv_depthwise;
        cw.pw2_w = l.conv_pointwise2;
        cw.bn_scale = g.bn_scale[i];
        cw.bn_shift = g.bn_shift[i];
        ggml_tensor* p = conformer::conv_module(ctx, norm(ctx, a, l.norm_conv, hp.layer_norm_eps), cw, opt);
        ggml_tensor* q =
            ggml_add(ctx, weighted(ctx, a, hp.conv_residual_w0), weighted(ctx, p, hp.conv_residual_w1));
        if (first) g.post_conv = keep(q, "enc.block.0.post_conv");
        ggml_tensor* u = feed_forward(ctx, q, l.norm_ff2, l.ff2_up, l.ff2_down, hp);
        if (first) g.post_ff2 = keep(u, "enc.block.0.post_ff2");
        // The closing normalisation has no residual around it, and its result is the next block's
        // input.
        x = norm(ctx, u, l.norm_post, hp.layer_norm_eps);
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        g.blocks.push_back(keep(x, name));
    }
    g.out_norm = keep(norm(ctx, x, w.out_norm, hp.layer_norm_eps), "enc.out_norm.out");
    // The projection is stored as a convolution of width 1, [1, d, V]. Dropping that dimension
    // leaves the element order alone and lets it work as a matrix.
    ggml_tensor* proj = ggml_reshape_2d(ctx, w.ctc_w, d, hp.vocab_size);
    g.logits_raw = linear(ctx, g.out_norm, proj, w.ctc_b);
    name_tensor(g.logits_raw, "enc.ctc_logits.raw");
    g.output = g.logits_raw;
    // A time-first copy used for dumps; the runs decode from logits_raw, where each frame's scores
    // lie together.
    g.logits = ggml_cont(ctx, ggml_transpose(ctx, g.logits_raw));
    name_tensor(g.logits, "enc.ctc_logits");
    // Marking both as outputs stops the allocator from reusing their memory before they are read
    // back.
    ggml_set_output(g.logits_raw);
    ggml_set_output(g.logits);

    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        log_printf(kLogError, "medasr encoder: ggml_new_graph_custom failed");
        // The record goes back with a null graph, which callers must test for.
        return g;
    }
    ggml_build_forward_expand(g.graph, g.logits_raw);
    // The transposed copy comes after logits_raw, so expanding that one does not reach it. Nodes
    // already in the graph are not added twice.
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

}  // namespace transcribe::medasr
