/*
 * Describes the ggml graphs that turn raw samples into encoder frames, add positions to them and
 * bring them into the decoder's cross-attention cache. The encoder's output is the adapter's
 * input, and the adapted frames then take one of two routes: a single graph that fills the cache
 * from all T frames, or a projection graph run per slice, whose gathered keys and values a commit
 * graph copies into the cache. The builders share no state, and a null graph field is the sign of
 * failure, so test it before using the other handles.
 */
#include "engine/models/moonshine_streaming/moonshine_streaming_graphs.h"

#include <cmath>
#include <cstdio>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/head_attention.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/models/moonshine/moonshine_graphs.h"

namespace transcribe::moonshine_streaming {
namespace {

// Node capacities given to ggml_new_graph_custom. A ggml graph does not grow, so work added per
// layer has to fit within these for the deepest model.
constexpr int kGraphNodes = 8192;
constexpr int kSmallGraphNodes = 4096;
// Causal convolutions see this many frames before each output and none after.
constexpr int kConvLeftPad = 4;

// The null argument is the bias: these norms carry a scale weight only.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) {
    return layer_norm(ctx, x, w, nullptr);
}

// asinh(k·x), written sign-symmetrically so large negative values keep their
// precision.
ggml_tensor* compress(ggml_context* ctx, ggml_tensor* x, ggml_tensor* log_k) {
    // log_k is a single learned value that broadcasts over x; taking its exponential keeps the
    // factor k positive whatever was learned.
    ggml_tensor* y = ggml_mul(ctx, x, ggml_exp(ctx, log_k));
    ggml_tensor* a = ggml_abs(ctx, y);
    // ggml_scale_bias computes a²·1 + 1, so r is sqrt(a² + 1). With k = 1 and x = -0.75, a is
    // 0.75, r is 1.25, log(a + r) is log 2 ≈ 0.693, and the sign makes it -0.693. Using x itself
    // instead of a would subtract two nearly equal numbers when x is large and negative.
    ggml_tensor* r = ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, a), 1.0f, 1.0f));
    // ggml_sgn gives 0 for a zero input, which agrees with log(0 + 1) = 0.
    return ggml_mul(ctx, ggml_log(ctx, ggml_add(ctx, a, r)), ggml_sgn(ctx, y));
}

// A causal stride-2 convolution of x [C_in, F] (frame-major) with bias:
// four zero frames on the left -> [C_out, ceil(F/2)].
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                         bool silu) {
    // The convolution runs along the first dimension, so time has to come first; ggml_cont is
    // needed because a transpose is only a view with swapped strides.
    ggml_tensor* t = ggml_cont(ctx, ggml_transpose(ctx, x));  // [F, C_in]
    // The kernels are bound with width 5, so padding by 4 makes output i depend on input frames 2i
    // - 4 to 2i and on nothing later. Five frames become nine after padding, and (9 - 5) / 2 + 1 =
    // 3 = ceil(5 / 2). A different kernel width needs a different pad, or both causality and the
    // frame count change.
    t = ggml_pad_ext(ctx, t, kConvLeftPad, 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor* y = conv1d_im2col(ctx, kernel, t, 2, 0, 1);  // [F_out, C_out, 1]
    // Shaped [1, C_out], the bias broadcasts over time and adds one value per output channel.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    if (silu) y = ggml_silu(ctx, y);
    y = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1])));
    return y;  // [C_out, F_out]
}

// Head geometry of one attention stack: n heads of true width hd, stored at width pad. The padding
// is storage only; hd stays the width that attention is computed for.
struct Heads {
    int32_t n = 0;
    int32_t hd = 0;
    int32_t pad = 0;
};

// [hd, n, H] contiguous, zero-padded to the padded head width.
ggml_tensor* prepare(ggml_context* ctx, ggml_tensor* x, const Heads& h) {
    // The input arrives permuted, so it is made contiguous first. Padding is skipped when pad is
    // not larger than hd; otherwise hd = 40 and pad = 48 would append 8 zeros per vector, which
    // add nothing to a query-key dot product.
    ggml_tensor* c = ggml_cont(ctx, x);
    return h.pad > h.hd ? ggml_pad(ctx, c, h.pad - h.hd, 0, 0, 0) : c;
}

// Encoder self-attention of q, k, v [P, T, H] under an F16 mask -> [hd·H, T].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const Heads& h, bool flash) {
    // The true width h.hd is passed, not the padded one, since the result goes back to hd·H values
    // per frame for the output projection.
    return head_attention(ctx, q, k, v, mask, h.hd,
                          flash ? HeadAttentionPath::flash : HeadAttentionPath::plain);
}

// [h, T] projection -> [P, T, H]
ggml_tensor* heads_of(ggml_context* ctx, ggml_tensor* x, const Heads& h) {
    // Splits each frame's vector into n heads of hd values, then swaps the head and time
    // dimensions so that each head holds its own T frames. The projection's width must be exactly
    // hd · n for the reshape to hold.
    ggml_tensor* y = ggml_reshape_3d(ctx, x, h.hd, h.n, x->ne[1]);
    return prepare(ctx, ggml_permute(ctx, y, 0, 2, 1, 3), h);
}

// Rounds half to even, as the dump selection of long stacks does.
int32_t round_even(double x) {
    // nearbyint follows the current rounding mode, which is half to even by default: 2.5 gives 2
    // and 7.5 gives 8, where std::round would give 3 and 8.
    return static_cast<int32_t>(std::nearbyint(x));
}

}  // namespace

// out must hold T · T floats. Both limits count exclusively, and the left one includes the frame
// itself: with left = 3 and right = 2, frame 5 sees frames 3, 4, 5 and 6. A right of 0 or 1 allows
// no later frame, while left must be at least 1 or a frame could not see itself.
void build_window_mask(int32_t T, int32_t left, int32_t right, float* out) {
    for (int32_t i = 0; i < T; ++i) {
        for (int32_t j = 0; j < T; ++j) {
            const bool seen = (j <= i && i - j < left) || (j > i && j - i < right);
            out[static_cast<size_t>(i) * static_cast<size_t>(T) + static_cast<size_t>(j)] =
                seen ? 0.0f : -INFINITY;
        }
    }
}

bool dump_block_selected(int32_t block, int32_t n_layers) {
    // Deeper stacks keep five positions at most. With 12 layers last is 11, the quarter points
    // 2.75, 5.5 and 8.25 round to 3, 6 and 8, and so blocks 0, 3, 6, 8 and 11 are selected.
    if (n_layers <= 8 || block == 0 || block == n_layers - 1) return true;
    const double last = n_layers - 1;
    return block == round_even(last / 4) || block == round_even(last / 2) ||
           block == round_even(3 * last / 4);
}

// Builds the whole encoder for a fixed n_samples, so another input length needs another graph. The
// caller fills audio_in and every entry of layer_masks before computing, for example with
// build_window_mask and that layer's window pair.
MoonshineStreamingEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                   const MoonshineStreamingHParams& hp, int32_t n_samples,
                                                   bool flash) {
    MoonshineStreamingEncoderGraph g;
    if (ctx == nullptr || n_samples <= 0) {
        log_printf(kLogError, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                   static_cast<void*>(ctx), n_samples);
        return g;
    }
    if (n_samples < hp.frame_len) {
        log_printf(kLogError, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)",
                   n_samples);
        return g;
    }
    // The frame_len test comes first so that the modulo never divides by zero. Whole frames are
    // required because the samples are reshaped, not copied, into frames.
    if (hp.frame_len < 1 || n_samples % hp.frame_len != 0) {
        log_printf(kLogError,
                   "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must "
                   "right-pad before calling)",
                   n_samples, hp.frame_len);
        return g;
    }
    const int64_t n_frames = n_samples / hp.frame_len;
    // T has to equal the length left by the two halving convolutions, since the masks are sized by
    // it: 50 frames become 25, then 13.
    const int32_t T = encoder_frames(hp, n_samples);
    ggml_tensor* audio = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples), "enc.audio.in");
    g.audio_tap = debug::keep_for_dump(audio);
    ggml_tensor* x = ggml_reshape_2d(ctx, audio, hp.frame_len, n_frames);
    // Each column is one frame, and ggml_norm works along the first dimension, so every frame gets
    // zero mean and unit variance from its own samples. No statistics pass between frames, which
    // keeps the front end causal; cmvn_eps guards the division on silent frames.
    g.cmvn_out = dump_tap(ggml_norm(ctx, x, hp.cmvn_eps), "enc.embedder.cmvn.out");
    g.comp_out = dump_tap(compress(ctx, g.cmvn_out, w.comp_log_k), "enc.embedder.comp.out");
    g.linear_out =
        dump_tap(ggml_silu(ctx, mul_mat_w(ctx, w.linear_w, g.comp_out)), "enc.embedder.linear.out");
    g.conv1_out =
        dump_tap(causal_conv(ctx, g.linear_out, w.conv1_w, w.conv1_b, true), "enc.embedder.conv1.out");
    g.conv2_out =
        dump_tap(causal_conv(ctx, g.conv1_out, w.conv2_w, w.conv2_b, false), "enc.embedder.conv2.out");
    x = g.conv2_out;  // [d, T]

    Heads h;
    h.n = hp.enc_n_heads;
    h.hd = hp.enc_head_dim;
    h.pad = padded_head_dim(hp, h.hd);
    const auto n_layers = static_cast<int32_t>(w.enc_layers.size());
    char name[64];
    for (int32_t i = 0; i < n_layers; ++i) {
        const MoonshineStreamingEncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
        std::snprintf(name, sizeof name, "enc.swa_mask.%d", i);
        // Each layer has its own mask input because window sizes may differ between layers. The
        // caller writes F32 values and the graph converts them to the F16 that attend expects.
        ggml_tensor* mask_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, T), name);
        g.layer_masks.push_back(mask_in);
        ggml_tensor* mask = ggml_cast(ctx, mask_in, GGML_TYPE_F16);
        ggml_tensor* a = norm(ctx, x, l.norm_attn_w);
        ggml_tensor* q = heads_of(ctx, mul_mat_w(ctx, l.q_w, a), h);
        ggml_tensor* k = heads_of(ctx, mul_mat_w(ctx, l.k_w, a), h);
        ggml_tensor* v = heads_of(ctx, mul_mat_w(ctx, l.v_w, a), h);
        // Normalisation applies to the branch only, and the unnormalised x is carried past both
        // the attention and the feed-forward step. That is why a final norm follows the last
        // block.
        x = ggml_add(ctx, x, mul_mat_w(ctx, l.out_w, attend(ctx, q, k, v, mask, h, flash)));
        ggml_tensor* f =
            linear(ctx, ggml_gelu_erf(ctx, linear(ctx, norm(ctx, x, l.norm_ffn_w), l.fc1_w, l.fc1_b)),
                   l.fc2_w, l.fc2_b);
        x = ggml_add(ctx, x, f);
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        x = dump_block_selected(i, n_layers) ? dump_tap(x, name) : x;
        // Holds every block, including those not selected for dumping, so indices match layer
        // numbers.
        g.block_outs.push_back(x);
    }
    g.final = dump_tap(norm(ctx, x, w.enc_final_norm_w), "enc.final");
    // Marking it as an output stops the graph allocator from reusing its memory before the caller
    // reads it.
    ggml_set_output(g.final);
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        log_printf(kLogError, "moonshine_streaming encoder: ggml_new_graph_custom failed");
        // A fresh record is returned so that the handles collected so far do not look like a
        // usable graph.
        return MoonshineStreamingEncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, g.final);
    g.audio_in = audio;
    g.out = g.final;
    g.T = T;
    return g;
}

// Adds a learned position vector to each encoder frame and projects to the decoder's width if the
// model has a projection. Frames do not mix here, so a stream can be adapted slice by slice as
// long as pos_ids continue from the previous slice.
MoonshineStreamingAdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                   const MoonshineStreamingHParams& hp, int32_t T) {
    MoonshineStreamingAdapterGraph g;
    if (ctx == nullptr || T <= 0) {
        log_printf(kLogError, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
                   static_cast<void*>(ctx), T);
        return g;
    }
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
        log_printf(kLogError,
                   "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                   hp.enc_d_model, hp.dec_d_model);
        return g;
    }
    g.encoder_in =
        graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, T), "adapter.encoder_in");
    g.pos_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "adapter.pos_ids");
    // Looks up one table row per frame. The ids must lie in 0 to max_position_embeddings - 1, the
    // number of rows the table is bound with.
    g.pos_emb = name_tensor(ggml_get_rows(ctx, w.adapter_pos_emb, g.pos_ids), "adapter.pos_emb");
    ggml_set_output(g.pos_emb);
    ggml_tensor* sum = ggml_add(ctx, g.encoder_in, g.pos_emb);
    // The projection comes after the sum because the position table has the encoder's width, not
    // the decoder's.
    if (hp.adapter_has_proj) sum = mul_mat_w(ctx, w.adapter_proj, sum);
    g.out = name_tensor(ggml_cont(ctx, sum), "adapter.out");
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, kSmallGraphNodes, false);
    if (g.graph == nullptr) {
        log_printf(kLogError, "moonshine_streaming adapter: ggml_new_graph_custom failed");
        return MoonshineStreamingAdapterGraph{};
    }
    ggml_build_forward_expand(g.graph, g.pos_emb);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

MoonshineStreamingCrossKvGraph build_cross_kv_graph(ggml_context* ctx, const DecoderView& dec,
                                                    const MoonshineKvCache& cache, int32_t T) {
    MoonshineStreamingCrossKvGraph g;
    if (ctx == nullptr || T <= 0) {
        log_printf(kLogError, "moonshine_streaming cross_kv: invalid arg (ctx=%p, T_enc=%d)",
                   static_cast<void*>(ctx), T);
        return g;
    }
    // The shared moonshine builder does the work; only its input is renamed here, so callers that
    // look tensors up by name must use the new one.
    const moonshine::MoonshineCrossKvGraph m = moonshine::build_cross_kv_graph(ctx, dec.w, dec.hp, cache, T);
    if (m.graph == nullptr) return g;
    g.encoder_in = name_tensor(m.encoder_out, "dec.encoder_in_adapted");
    g.graph = m.graph;
    return g;
}

// Computes each decoder layer's cross keys and values for n_frames adapted frames without touching
// a cache. Every frame is projected on its own, so results of successive slices can be joined
// along time and later handed to build_cross_kv_commit_graph.
MoonshineStreamingCrossProjGraph build_cross_kv_proj_graph(ggml_context* ctx, const DecoderView& dec,
                                                           int32_t n_frames) {
    MoonshineStreamingCrossProjGraph g;
    if (ctx == nullptr || n_frames <= 0) {
        log_printf(kLogError, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                   static_cast<void*>(ctx), n_frames);
        return g;
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kSmallGraphNodes, false);
    if (graph == nullptr) {
        log_printf(kLogError, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
        return g;
    }
    g.input = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dec.hp.dec_d_model, n_frames),
                          "dec.encoder_in_adapted.proj");
    char name[64];
    for (size_t l = 0; l < dec.w.dec_layers.size(); ++l) {
        const moonshine::MoonshineDecoderLayer& layer = dec.w.dec_layers[l];
        std::snprintf(name, sizeof name, "xkv.proj.k.%zu", l);
        ggml_tensor* k = name_tensor(mul_mat_w(ctx, layer.cross_k_w, g.input), name);
        std::snprintf(name, sizeof name, "xkv.proj.v.%zu", l);
        ggml_tensor* v = name_tensor(mul_mat_w(ctx, layer.cross_v_w, g.input), name);
        // Both tensors end their branch and are read by the caller, so each is marked as an output
        // and expanded into the graph separately.
        ggml_set_output(k);
        ggml_set_output(v);
        ggml_build_forward_expand(graph, k);
        ggml_build_forward_expand(graph, v);
        g.k_outs.push_back(k);
        g.v_outs.push_back(v);
    }
    g.graph = graph;
    return g;
}

MoonshineStreamingCrossCommitGraph build_cross_kv_commit_graph(ggml_context* ctx, const DecoderView& dec,
                                                               const MoonshineKvCache& cache, int32_t T,
                                                               int32_t first) {
    MoonshineStreamingCrossCommitGraph g;
    const bool cache_ok = cache.k_cross != nullptr && cache.v_cross != nullptr;
    // T may not exceed the cache's t_enc, or a layer's copy would run into the next layer's
    // region. Requiring first < T leaves at least one frame to copy.
    if (ctx == nullptr || T < 1 || !cache_ok || T > cache.t_enc || first < 0 || first >= T) {
        log_printf(kLogError, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                   static_cast<void*>(ctx), T, cache_ok ? "ok" : "null");
        return g;
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kSmallGraphNodes, false);
    if (graph == nullptr) {
        log_printf(kLogError, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t D = dec.hp.dec_d_model;
    const size_t es = ggml_element_size(cache.k_cross);
    char name[64];
    for (size_t l = 0; l < dec.w.dec_layers.size(); ++l) {
        std::snprintf(name, sizeof name, "xkv.commit.k_in.%zu", l);
        const int64_t n = T - first;
        ggml_tensor* k = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n), name);
        std::snprintf(name, sizeof name, "xkv.commit.v_in.%zu", l);
        ggml_tensor* v = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n), name);
        // Layers lie t_enc frames apart, the cache's capacity, not T. With 2-byte elements, D = 4,
        // t_enc = 100, first = 10 and l = 2, the offset is 2 · (200 + 10) · 4 = 1680 bytes. The
        // element size is taken from k_cross and used for both tensors, so they need the same
        // type.
        const size_t offset =
            es * (l * static_cast<size_t>(cache.t_enc) + static_cast<size_t>(first)) * static_cast<size_t>(D);
        // The copy is a graph node that writes into the cache through a view, converting from F32
        // to the cache's type if that differs. Nothing else consumes it, so it must be expanded
        // explicitly or it would not run.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.k_cross, D * n, offset)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.v_cross, D * n, offset)));
        g.k_ins.push_back(k);
        g.v_ins.push_back(v);
    }
    g.graph = graph;
    return g;
}

}  // namespace transcribe::moonshine_streaming
