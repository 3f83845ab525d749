// The GigaAM encoder graph.
#include "engine/models/gigaam/gigaam_encoder.h"

#include <cstdio>
#include <cstring>

#include "engine/core/nn/conformer.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/head_attention.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "ggml.h"

namespace transcribe::gigaam {
namespace {

// Builds, but does not run, the ggml graph from mel frames to encoder output. Two stride-2
// convolutions cut the time axis to about a quarter, then each block applies a feed-forward step,
// attention, a convolution module, a second feed-forward step and a norm. The returned struct only
// points at tensors that live in the caller's ggml context. Before computing, the caller has to
// fill the inputs: mel, positions if there are blocks, and whichever masks were created.
constexpr int32_t kGraphNodes = 8192;
constexpr float kRopeBase = 5000.0f;

// Returns its argument, so a tensor can be named and marked for dumping in the middle of an
// expression.
ggml_tensor* keep(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    debug::keep_for_dump(t);
    return t;
}

// The explicit soft-max serves the CPU, whose flash kernel gains nothing here.
bool flash_for(const char* backend_name) {
    // An unknown backend, given as null, also gets the explicit soft-max.
    return backend_name != nullptr && std::strstr(backend_name, "CPU") == nullptr;
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, const BlockWeights& l, const HParams& hp,
                       ggml_tensor* positions, ggml_tensor* mask, bool use_flash) {
    const int64_t d = hp.d_model, heads = hp.n_heads, hd = d / heads, t = x->ne[1], b = x->ne[2];
    ggml_tensor* y = layer_norm(ctx, x, l.attn_norm_w, l.attn_norm_b);
    // Rotation is done per head, so the input is split into heads first. The frame axis must be
    // dimension 2, where ggml matches it against positions. d_model has to be a multiple of
    // n_heads for the reshape to hold.
    ggml_tensor* yr =
        ggml_rope_ext(ctx, ggml_reshape_4d(ctx, y, hd, heads, t, b), positions, nullptr, static_cast<int>(hd),
                      GGML_ROPE_TYPE_NEOX, 0, kRopeBase, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    yr = ggml_reshape_3d(ctx, yr, d, t, b);
    ggml_tensor* q = heads_first(ctx, linear(ctx, yr, l.q_w, l.q_b), heads);
    ggml_tensor* k = heads_first(ctx, linear(ctx, yr, l.k_w, l.k_b), heads);
    ggml_tensor* v = heads_first(ctx, linear(ctx, y, l.v_w, l.v_b), heads);
    return linear(ctx, heads_attention(ctx, q, k, v, mask, use_flash), l.out_w, l.out_b);
}

}  // namespace

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_frames,
                           const char* backend_name, int32_t batch, bool masks) {
    EncoderGraph g;
    if (ctx == nullptr || n_frames <= 0) {
        // The caller recognises this failure by the null graph in the returned struct.
        log_printf(kLogError, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_frames);
        return g;
    }
    const int64_t d = hp.d_model, b = batch > 1 ? batch : 1;
    // A batch of one gets no masks even when asked. Their pointers stay null, and the code below
    // tests the pointers.
    const bool with_masks = masks && b > 1;
    g.mel = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_frames, hp.num_mels, b), "mel.in");
    // For example, 100 mel frames become 50 and then 25.
    const int32_t t1 = stage_length(n_frames), t2 = stage_length(t1);
    if (with_masks) {
        g.mask_s1 = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t1, 1, b), "enc.pre_encode.mask_s1");
        g.mask_s2 = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t2, 1, b), "enc.pre_encode.mask_s2");
    }
    // For an odd kernel this padding gives exactly stage_length frames, which the mask shapes
    // depend on: kernel 5 and pad 2 turn 100 frames into 50.
    const int pad = (hp.subs_kernel_size - 1) / 2;
    ggml_tensor* x = conv1d_im2col(ctx, w.conv0_w, g.mel, 2, pad, 1);
    // Shaped [1, d, 1], the bias broadcasts over time and batch.
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv0_b, 1, d, 1)));
    // Applied before the next convolution, which would otherwise mix values from padded frames
    // into their real neighbours.
    if (g.mask_s1 != nullptr) x = ggml_mul(ctx, x, g.mask_s1);
    x = conv1d_im2col(ctx, w.conv2_w, x, 2, pad, 1);
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv2_b, 1, d, 1)));
    if (g.mask_s2 != nullptr) x = ggml_mul(ctx, x, g.mask_s2);
    // Brings the features to dimension 0, where the norms and linear layers work. The permute is
    // only a view, so ggml_cont lays the data out afresh.
    x = keep(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.subsample.out");  // [d, T', B]
    g.subsample = x;
    const int64_t t_enc = x->ne[1];

    // Without blocks the subsampled frames are the result, and positions, encoded and the block
    // pointers stay null.
    if (w.blocks.empty()) {
        g.output = x;
        g.graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(g.graph, g.output);
        return g;
    }
    if (with_masks) {
        // Both masks cover the same T' frames but hold the batch on different axes: the fourth for
        // attention, the third for convolution.
        g.attn_mask =
            graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, 1, b), "enc.attn_pad_mask");
        g.conv_mask =
            graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, b, 1), "enc.conv_pad_mask");
    }
    g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc), "enc.positions");
    conformer::LayerOptions opt;
    opt.d_model = hp.d_model;
    opt.n_heads = hp.n_heads;
    opt.conv_kernel = hp.conv_kernel;
    opt.conv_flags[0] = use_direct_pointwise_conv(backend_name) ? 1 : 0;
    opt.conv_flags[1] = 1;
    opt.conv_norm = 1;
    opt.conv_time_mask = g.conv_mask != nullptr ? ggml_reshape_3d(ctx, g.conv_mask, t_enc, 1, b) : nullptr;
    const bool use_flash = flash_for(backend_name);
    const size_t n = w.blocks.size();
    // The test keeps the unsigned subtraction from wrapping when there is one block. 16 blocks
    // give index 7, and one block gives 0.
    const size_t mid = n / 2 >= 1 ? n / 2 - 1 : 0;
    for (size_t i = 0; i < n; ++i) {
        const BlockWeights& l = w.blocks[i];
        ggml_tensor* x1 = conformer::ffn_half_step(ctx, x, l.ff1_norm_w, l.ff1_norm_b, l.ff1_linear1_w,
                                                   l.ff1_linear1_b, l.ff1_linear2_w, l.ff1_linear2_b);
        // The residual is added here for attention and again for the convolution module, while the
        // feed-forward results are used as returned.
        ggml_tensor* x2 = ggml_add(ctx, x1, attention(ctx, x1, l, hp, g.positions, g.attn_mask, use_flash));
        if (i == 0) g.block0_after_attn = keep(x2, "enc.block.0.after_attn");
        ggml_tensor* x3 = ggml_add(
            ctx, x2, conformer::conv_module(ctx, layer_norm(ctx, x2, l.conv_norm_w, l.conv_norm_b), l, opt));
        if (i == 0) g.block0_after_conv = keep(x3, "enc.block.0.after_conv");
        ggml_tensor* x4 = conformer::ffn_half_step(ctx, x3, l.ff2_norm_w, l.ff2_norm_b, l.ff2_linear1_w,
                                                   l.ff2_linear1_b, l.ff2_linear2_w, l.ff2_linear2_b);
        x = layer_norm(ctx, x4, l.out_norm_w, l.out_norm_b);
        g.blocks.push_back(x);
        // Every block output goes into g.blocks, but only the first, middle and last are kept for
        // dumps. In a short stack these can be the same block.
        if (i == 0 || i == mid || i + 1 == n) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            keep(x, name);
        }
        if (i == 0) g.block0 = x;
        if (i == mid) g.block_mid = x;
        if (i + 1 == n) g.block_last = x;
    }
    // This is the same tensor as block_last, not a copy. It holds d values per frame in a row, the
    // layout the decoders index.
    g.encoded = keep(x, "rnnt.encoded");
    // Marking it as an output stops the allocator from reusing its memory for later nodes, so it
    // can still be read after the run.
    ggml_set_output(g.encoded);
    // The transposed twin, with time on dimension 0. It is computed from encoded, so expanding the
    // graph from it alone brings in every block.
    g.output = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.out");
    ggml_set_output(g.output);
    // Sized explicitly, as a deep stack can need more nodes than ggml's default graph holds. The
    // false leaves out gradients.
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

}  // namespace transcribe::gigaam
