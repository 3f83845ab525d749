/*
 * Describes whisper's networks as ggml graphs: the builders lay out nodes, inputs and outputs, and
 * the caller fills the inputs and runs the result. Audio goes through the encoder graph, whose
 * output a cross graph projects into the keys and values of a WhisperKvCache. The cached decoder
 * graph then takes a run of tokens and the step graph one token at a time, both reading that cache
 * and adding their own self-attention keys and values to it. The cross graph must therefore have
 * run before either of them, and all must agree on the cache's row lengths. A builder that can't
 * go on returns a struct without a graph, which the caller has to check for. The uncached decoder
 * stands apart: it takes the encoder output as an input and recomputes the whole sequence.
 */
#include "engine/models/whisper/whisper_graphs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/conv1d_channels_first.h"
#include "engine/core/nn/conv_s2.h"
#include "engine/core/nn/embedding_sum.h"
#include "engine/core/nn/enc_dec_kv_cache.h"
#include "engine/core/nn/gelu.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/head_attention.h"
#include "engine/core/nn/tensor_sum.h"
#include "engine/core/nn/vector_product.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"

namespace transcribe::whisper {
namespace {

// Node capacities, fixed when a graph is created. ggml asserts when a graph outgrows its capacity,
// so more nodes per layer or models with more layers may need larger numbers here. They also
// decide how much of the context's memory the graph object takes.
constexpr int kGraphNodes = 8192;
constexpr int kCrossGraphNodes = 4096;
constexpr int kBatchedStepNodes = 16384;

// Null passes through, since a null mask means "attend to everything" further down, so callers can
// convert without testing first. The mask inputs converted here are declared F32, while the
// attention reads F16.
ggml_tensor* to_f16(ggml_context* ctx, ggml_tensor* mask) {
    return mask == nullptr ? nullptr : ggml_cast(ctx, mask, GGML_TYPE_F16);
}

// q [D, n_q, H], k and v [D, n_k, H] (4-D with a batch in the last
// dimension), mask F16 or null -> [D·H, n_q] (or [D·H, n_q·B] flattened).
// `tiled` picks the tiled node for the flash path: the encoder's long
// self-attention, where it is several times quicker than ggml's.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    bool flash, bool tiled = false) {
    // `tiled` counts only together with `flash`: with flash off the plain path is taken whatever
    // `tiled` says. The head width D is read from q, so q must already be split into heads.
    const HeadAttentionPath path = !flash  ? HeadAttentionPath::plain
                                   : tiled ? HeadAttentionPath::tiled
                                           : HeadAttentionPath::flash;
    return head_attention(ctx, q, k, v, mask, q->ne[0], path);
}

// [d, n] -> [D, n, H]
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int32_t n_heads, int32_t d) {
    // The reshape splits each column into heads and the permute swaps the head and position axes.
    // With d = 384, 6 heads and 10 positions, [384, 10] becomes [64, 6, 10] and then [64, 10, 6].
    // No data moves, so the result is not contiguous in memory; a reader that needs it so must add
    // a ggml_cont. d must be a multiple of n_heads.
    const int64_t n = x->ne[1];
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, d / n_heads, n_heads, n), 0, 2, 1, 3);
}

// The first n positions of a layer's cache block as [D, n, H] heads.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, const EncDecLayout& at, int64_t layer,
                         int32_t n_heads, int64_t n) {
    return enc_dec_layer_heads(ctx, cache, at, layer, at.d / n_heads, n);
}

// Pre-norm feed-forward: the normalised copy goes through both products, while the residual adds x
// as it came in, before the norm.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* nw, ggml_tensor* nb,
                          ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
    ggml_tensor* h = layer_norm(ctx, x, nw, nb);
    h = gelu_erf(ctx, linear(ctx, h, w1, b1));
    return add_residual(ctx, x, linear(ctx, h, w2, b2));
}

// Conv stem: [C_in, T] -> conv -> bias -> GELU -> [d, T_out].
ggml_tensor* conv_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                        int stride) {
    // The number of columns left here has to match encoder_output_length, because the encoder adds
    // exactly that many position rows to the second stage's output. Stride 1 keeps the frame count
    // and stride 2 halves it.
    ggml_tensor* y = conv1d_channels_first(ctx, kernel, x, stride, 1);
    return bias != nullptr ? bias_gelu_rows(ctx, y, bias, GGML_TYPE_F32) : gelu_erf(ctx, y);
}

// The last argument leaves out gradients, which inference has no use for. The graph is allocated
// inside ctx and is gone when ctx is freed.
ggml_cgraph* new_graph(ggml_context* ctx, int nodes) {
    return ggml_new_graph_custom(ctx, nodes, false);
}

}  // namespace

// Rounds the number of filled cells up to a multiple of kv_pad, so that graphs of neighbouring
// lengths share one shape. With kv_pad = 32, both 5 and 32 give 32, and 33 gives 64. A kv_pad
// below 2 turns the rounding off.
int32_t decoder_kv_attended_length(int32_t n_kv, int32_t kv_pad, int32_t n_ctx) {
    if (kv_pad < 2) return n_kv;
    int32_t len = (n_kv + kv_pad - 1) / kv_pad * kv_pad;
    // Only n_kv = 0 gets here with less than one pad, and it is lifted to a full one.
    if (len < kv_pad) len = kv_pad;
    // With n_ctx = 100, a length of 97 rounds to 128 and is cut back to 100. Without the cut the
    // view would run past this layer's cells into those of the next layer, which follow directly
    // in the cache.
    if (len > n_ctx) len = n_ctx;
    return len;
}

namespace {

// Attention with its own projections, for self-attention when kv_src is null and for
// cross-attention when it is given: queries come from x, keys and values from the source. There is
// no bias parameter for the keys because the key projection has none. The three ways through
// differ in how the heads are laid out in memory, not in what is computed.
ggml_tensor* projected_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kv_src, ggml_tensor* mask,
                                 ggml_tensor* wq, ggml_tensor* bq, ggml_tensor* wk, ggml_tensor* wv,
                                 ggml_tensor* bv, ggml_tensor* wo, ggml_tensor* bo, int32_t n_heads,
                                 int32_t d, bool flash, bool tiled) {
    ggml_tensor* src = kv_src != nullptr ? kv_src : x;
    // The tiled node reads each head's rows through the strides of the
    // projections themselves; the other paths take the heads laid out.
    const auto laid_out = [&](ggml_tensor* t) { return flash && tiled ? t : ggml_cont(ctx, t); };
    // The self-attention's three projections as one product: its rows are
    // q, k and v of each column side by side, which the tiled node reads in
    // place.
    const WeightAndBias qkv_weights[] = {{wq, bq}, {wk, nullptr}, {wv, bv}};
    // The joint product applies only when q, k and v are all made from x, hence the test on
    // kv_src. A null result means the helper did not take these weights, and the separate products
    // below do the work instead.
    if (ggml_tensor* qkv =
            flash && tiled && kv_src == nullptr ? blocked_f32_products(ctx, qkv_weights, x) : nullptr) {
        // Picks q (0), k (1) or v (2) out of the joint product without copying. A column holds 3·d
        // floats, so part i starts at float i·d, heads are D floats apart and positions a whole
        // column apart. With d = 384 and D = 64, head 2 of the keys starts at float 384 + 2·64 =
        // 512. This relies on each of the three weights having d output rows.
        const auto part = [&](int i) {
            const int64_t head = d / n_heads;
            ggml_tensor* rows = ggml_view_3d(ctx, qkv, head, n_heads, qkv->ne[1], head * sizeof(float),
                                             qkv->nb[1], static_cast<size_t>(i) * d * sizeof(float));
            return ggml_permute(ctx, rows, 0, 2, 1, 3);  // [D, n, H]
        };
        return linear(ctx, attend(ctx, part(0), part(1), part(2), mask, flash, tiled), wo, bo);
    }
    // k and v are projected from src but q from x, so in cross-attention the number of keys may
    // differ from the number of queries.
    ggml_tensor* q = laid_out(heads(ctx, linear(ctx, x, wq, bq), n_heads, d));
    ggml_tensor* k = laid_out(heads(ctx, mul_mat_w(ctx, wk, src), n_heads, d));
    ggml_tensor* v = laid_out(heads(ctx, linear(ctx, src, wv, bv), n_heads, d));
    return linear(ctx, attend(ctx, q, k, v, mask, flash, tiled), wo, bo);
}

}  // namespace

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kv_src, ggml_tensor* mask,
                       ggml_tensor* wq, ggml_tensor* bq, ggml_tensor* wk, ggml_tensor* wv, ggml_tensor* bv,
                       ggml_tensor* wo, ggml_tensor* bo, int32_t n_heads, int32_t d, bool flash) {
    // Never asks for the tiled node, so the heads are copied into contiguous memory first; the
    // encoder calls projected_attention directly to get the tiled one.
    return projected_attention(ctx, x, kv_src, mask, wq, bq, wk, wv, bv, wo, bo, n_heads, d, flash, false);
}

ggml_tensor* cross_attention_cached(ggml_context* ctx, ggml_tensor* x, const WhisperKvCache& cache,
                                    ggml_tensor* mask, ggml_tensor* wq, ggml_tensor* bq, ggml_tensor* wo,
                                    ggml_tensor* bo, int32_t n_heads, int32_t d, int32_t layer, int32_t t_enc,
                                    bool flash) {
    // The slot length of the cache, not the audio's own length, sets the distance between layers
    // and so has to be the one used when the cache was filled. In a single cache, 1500 encoder
    // frames take slots of 1536 positions. All 1536 are attended to, so the caller must pass a
    // mask that hides the last 36.
    const int64_t c = cache.cross_n_ctx >= 1 ? cache.cross_n_ctx : t_enc;
    ggml_tensor* q = heads(ctx, linear(ctx, x, wq, bq), n_heads, d);
    const EncDecLayout at{d, c};
    ggml_tensor* k = cache_heads(ctx, cache.k_cross, at, layer, n_heads, c);
    ggml_tensor* v = cache_heads(ctx, cache.v_cross, at, layer, n_heads, c);
    return linear(ctx, attend(ctx, q, k, v, mask, flash), wo, bo);
}

namespace {

struct SelfProjections {
    ggml_tensor* q;
    ggml_tensor* k;
    ggml_tensor* v;
};

// Q, K and V of the normalised decoder input, [d, n] each. One position's
// three come from one node, which spares the step's threads two waits per
// layer; each value is the one the three products apart would give.
SelfProjections self_projections(ggml_context* ctx, ggml_tensor* x, const WhisperDecoderLayer& layer) {
    ggml_tensor* h = layer_norm(ctx, x, layer.norm_self_w, layer.norm_self_b);
    ggml_tensor* w[] = {layer.self_q_w, layer.self_k_w, layer.self_v_w};
    ggml_tensor* b[] = {layer.self_q_b, nullptr, layer.self_v_b};
    // The joint node is tried for a single position only. Longer inputs, and weights for which
    // vector_products gives null, take the three separate products below.
    if (ggml_tensor* qkv = h->ne[1] == 1 ? vector_products(ctx, w, b, 3, h) : nullptr) {
        const int64_t d = layer.self_q_w->ne[1];
        const size_t es = ggml_element_size(qkv);
        // The joint result is one vector with q, k and v end to end, so k starts after d elements
        // and v after those of k as well. With d = 384 for all three, they start at elements 0,
        // 384 and 768. These views are 1-D, yet heads() can take them like the [d, n] results of
        // the other branch, because ggml sets the missing dimensions to 1.
        return {ggml_view_1d(ctx, qkv, d, 0), ggml_view_1d(ctx, qkv, layer.self_k_w->ne[1], d * es),
                ggml_view_1d(ctx, qkv, layer.self_v_w->ne[1], (d + layer.self_k_w->ne[1]) * es)};
    }
    return {linear(ctx, h, layer.self_q_w, layer.self_q_b), mul_mat_w(ctx, layer.self_k_w, h),
            linear(ctx, h, layer.self_v_w, layer.self_v_b)};
}

// The residual cross-attention over layer l's cached slot, then the residual
// feed-forward.
ggml_tensor* cross_and_ffn(ggml_context* ctx, ggml_tensor* x, const WhisperKvCache& cache,
                           ggml_tensor* cross_mask, const WhisperDecoderLayer& layer,
                           const WhisperHParams& hp, int32_t l, int32_t t_enc, bool flash) {
    // Comes after the self-attention residual, and each half normalises its own input first. Both
    // single-sequence cached decoders share this part, so a change here reaches the prompt pass
    // and the step alike.
    ggml_tensor* h = layer_norm(ctx, x, layer.norm_cross_w, layer.norm_cross_b);
    x = add_residual(
        ctx, x,
        cross_attention_cached(ctx, h, cache, cross_mask, layer.cross_q_w, layer.cross_q_b, layer.cross_out_w,
                               layer.cross_out_b, hp.dec_n_heads, hp.dec_d_model, l, t_enc, flash));
    return feed_forward(ctx, x, layer.norm_ffn_w, layer.norm_ffn_b, layer.fc1_w, layer.fc1_b, layer.fc2_w,
                        layer.fc2_b);
}

}  // namespace

// Gives the number of encoder positions for a number of mel frames, with 0 standing for failure
// after a logged error. 3000 frames give 1500 positions; 3001 is refused as odd, and 3002 gives
// 1501, which is refused if the model has 1500 positions.
int32_t encoder_output_length(const WhisperHParams& hp, int32_t n_mel_frames) {
    if (n_mel_frames <= 0) {
        log_printf(kLogError, "whisper encoder: invalid arg (n_mel_frames=%d)", n_mel_frames);
        return 0;
    }
    if (n_mel_frames % 2 != 0) {
        log_printf(
            kLogError,
            "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
            n_mel_frames);
        return 0;
    }
    const int32_t t = n_mel_frames / 2;
    // The encoder takes the first t rows of the position table, so a longer input would have no
    // embeddings for its last frames.
    if (t > hp.max_source_positions) {
        log_printf(kLogError, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", t,
                   hp.max_source_positions);
        return 0;
    }
    return t;
}

// Lays out the whole encoder for one mel input. Failures leave `graph` unset. A non-null `into`
// names the tensor that receives the final output, so the result can stay on the back end for the
// cross-attention graph.
WhisperEncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        int32_t n_mel_frames, bool flash, ggml_tensor* into) {
    WhisperEncoderGraph g;
    if (ctx == nullptr) {
        log_printf(kLogError, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
        return g;
    }
    const int32_t t = encoder_output_length(hp, n_mel_frames);
    if (t == 0) return g;
    const int32_t d = hp.enc_d_model;
    ggml_tensor* mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames);
    if (mel == nullptr) return g;
    graph_input(mel, "enc.mel.in");

    ggml_tensor* conv1 = dump_tap(conv_stage(ctx, mel, w.conv0_w, w.conv0_b, 1), "enc.conv1.out");
    ggml_tensor* conv2 = dump_tap(conv_stage(ctx, conv1, w.conv1_w, w.conv1_b, 2), "enc.conv2.out");

    // Positions count from the start of the window, so a shorter input uses a prefix of the table.
    // The view needs no copy, and its row count equals that of the second convolution's output.
    ggml_tensor* pos =
        dump_tap(ggml_view_2d(ctx, w.enc_pos_emb, d, t, w.enc_pos_emb->nb[1], 0), "enc.pos_emb");
    ggml_tensor* x = dump_tap(tensor_sum(ctx, conv2, pos), "enc.embed.out");
    g.conv1_out = conv1;
    g.conv2_out = conv2;
    g.pos_emb = pos;
    g.embed_out = x;

    char name[64];
    for (size_t i = 0; i < w.enc_layers.size(); ++i) {
        const WhisperEncoderLayer& l = w.enc_layers[i];
        // Neither a source nor a mask is passed on, so each frame attends to all frames of the
        // input, later ones included.
        ggml_tensor* h = layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
        x = add_residual(ctx, x,
                         projected_attention(ctx, h, nullptr, nullptr, l.q_w, l.q_b, l.k_w, l.v_w, l.v_b,
                                             l.out_w, l.out_b, hp.enc_n_heads, d, flash, true));
        x = feed_forward(ctx, x, l.norm_ffn_w, l.norm_ffn_b, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        g.block_outs.push_back(dump_tap(x, name));
    }
    // front() and back() on an empty vector are undefined, so a model without encoder layers
    // leaves both pointers unset.
    if (!g.block_outs.empty()) {
        g.first_block_out = g.block_outs.front();
        g.last_block_out = g.block_outs.back();
    }
    ggml_tensor* final = name_tensor(layer_norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b), "enc.final");
    // The redirected node replaces `final` before it is marked as output and expanded. In another
    // order the graph would end at the plain result and the write into the caller's tensor would
    // not be part of it.
    if (into != nullptr) final = computed_into(ctx, final, into);
    // Marking the tensor as an output keeps ggml's graph allocator from handing its memory to
    // another node.
    ggml_set_output(final);
    g.graph = new_graph(ctx, kGraphNodes);
    // A fresh struct is returned so that the taps recorded above don't reach the caller without a
    // graph to compute them.
    if (g.graph == nullptr) return WhisperEncoderGraph{};
    ggml_build_forward_expand(g.graph, final);
    g.mel_in = mel;
    g.mel_tap = mel;
    g.final = final;
    g.out = final;
    return g;
}

// The decoder without a cache: it takes all seq_len tokens from position 0 together with the
// encoder output and gives log-probabilities for every position. Keys and values are recomputed on
// each run, so its cost grows with the whole sequence, not with the new tokens.
WhisperDecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        int32_t seq_len, int32_t t_enc, bool flash) {
    WhisperDecoderGraph g;
    if (ctx == nullptr || seq_len <= 0 || t_enc <= 0) {
        log_printf(kLogError, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                   static_cast<void*>(ctx), seq_len, t_enc);
        return g;
    }
    if (seq_len > hp.max_target_positions) {
        log_printf(kLogError, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                   hp.max_target_positions);
        return g;
    }
    const int32_t d = hp.dec_d_model;
    g.token_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, seq_len), "dec.token_ids");
    g.encoder_out = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_enc), "dec.encoder_out");
    ggml_tensor* mask = nullptr;
    // A single token has no later position to hide, so it goes without a mask, and g.causal_mask
    // is then not created. The caller must fill the mask only when it exists.
    if (seq_len >= 2) {
        g.causal_mask =
            graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, seq_len, seq_len), "dec.causal_mask");
        mask = to_f16(ctx, g.causal_mask);
    }
    g.token_emb = dump_tap(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
    g.pos_emb =
        dump_tap(ggml_view_2d(ctx, w.dec_pos_emb, d, seq_len, w.dec_pos_emb->nb[1], 0), "dec.pos_emb");
    ggml_tensor* x = g.embed_sum = dump_tap(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");

    char name[64];
    for (size_t i = 0; i < w.dec_layers.size(); ++i) {
        const WhisperDecoderLayer& l = w.dec_layers[i];
        ggml_tensor* h = layer_norm(ctx, x, l.norm_self_w, l.norm_self_b);
        x = add_residual(ctx, x,
                         attention(ctx, h, nullptr, mask, l.self_q_w, l.self_q_b, l.self_k_w, l.self_v_w,
                                   l.self_v_b, l.self_out_w, l.self_out_b, hp.dec_n_heads, d, flash));
        h = layer_norm(ctx, x, l.norm_cross_w, l.norm_cross_b);
        x = add_residual(
            ctx, x,
            attention(ctx, h, g.encoder_out, nullptr, l.cross_q_w, l.cross_q_b, l.cross_k_w, l.cross_v_w,
                      l.cross_v_b, l.cross_out_w, l.cross_out_b, hp.dec_n_heads, d, flash));
        x = feed_forward(ctx, x, l.norm_ffn_w, l.norm_ffn_b, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b);
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        g.block_outs.push_back(dump_tap(x, name));
    }
    g.out_before_head =
        dump_tap(layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head");
    // The token embedding matrix doubles as the output projection, giving one score per vocabulary
    // entry for each position.
    g.logits_raw = dump_tap(mul_mat_w(ctx, w.token_embd, g.out_before_head), "dec.logits_raw");
    // `logits` holds log-probabilities, the log of the softmax, while `logits_raw` holds the plain
    // scores.
    g.logits = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
    ggml_set_output(g.logits);
    g.out = g.logits;
    g.graph = new_graph(ctx, kGraphNodes);
    if (g.graph == nullptr) return WhisperDecoderGraph{};
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

namespace {

// Every layer's cross-attention keys and values of the encoder's output,
// stored in the cache: three products to a node where the blocked product
// takes them (a layer's keys, its values, the next layer's keys, ...), which
// spares the threads a wait for each of the others.
void store_cross_kv(ggml_context* ctx, ggml_cgraph* graph, const WhisperWeights& w,
                    const WhisperKvCache& cache, const EncDecLayout& at, ggml_tensor* enc) {
    // One pending projection and the place it goes: the weights, the key or value tensor of the
    // cache, and the layer's slot in it.
    struct Store {
        WeightAndBias product;
        ggml_tensor* cache;
        int64_t layer;
    };
    // Keys and values alternate by layer, which fixes the order in which they are grouped below.
    // Four layers make eight products, computed in groups of 3, 3 and 2.
    std::vector<Store> stores;
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const WhisperDecoderLayer& layer = w.dec_layers[l];
        stores.push_back({{layer.cross_k_w, nullptr}, cache.k_cross, static_cast<int64_t>(l)});
        stores.push_back({{layer.cross_v_w, layer.cross_v_b}, cache.v_cross, static_cast<int64_t>(l)});
    }
    // Into an F32 cache each product writes its own block itself: with no
    // copies of ggml's the graph runs as a chain on a busy machine, which
    // gains more there than the waits it spares cost here.
    if (at.n_batch == 1 && cache.k_cross->type == GGML_TYPE_F32 && cache.v_cross->type == GGML_TYPE_F32) {
        for (const Store& s : stores) {
            ggml_tensor* block = enc_dec_layer_rows(ctx, s.cache, at, s.layer);
            // Narrows the layer's slot to the rows the encoder filled, for example 1500 of 1536.
            // The remaining rows are not written and hold nothing meaningful, which is why readers
            // mask them.
            ggml_tensor* to = ggml_view_2d(ctx, block, at.d, enc->ne[1], block->nb[1], 0);
            // Nothing in this graph reads the stored blocks, so each write has to be added as an
            // end point of its own or it would not run.
            ggml_build_forward_expand(graph,
                                      computed_into(ctx, linear(ctx, enc, s.product.w, s.product.bias), to));
        }
        return;
    }
    constexpr size_t kPerNode = 3;
    for (size_t i = 0; i < stores.size(); i += kPerNode) {
        const size_t n = std::min(kPerNode, stores.size() - i);
        WeightAndBias products[kPerNode];
        for (size_t j = 0; j < n; ++j) products[j] = stores[i + j].product;
        // Null when the joint product does not take these weights or this input; each projection
        // of the group then gets its own node in the loop below.
        ggml_tensor* all = blocked_f32_products(ctx, std::span(products, n), enc);
        // First row of the current projection within the joint result. It grows by each weight's
        // own number of output rows: with three products of 384 rows the views start at 0, 384 and
        // 768.
        size_t row0 = 0;
        for (size_t j = 0; j < n; ++j) {
            const Store& s = stores[i + j];
            const int64_t rows = s.product.w->ne[1];
            ggml_tensor* y = all != nullptr
                                 ? ggml_view_2d(ctx, all, rows, all->ne[1], all->nb[1], row0 * sizeof(float))
                                 : linear(ctx, enc, s.product.w, s.product.bias);
            enc_dec_store(ctx, graph, s.cache, at, s.layer, y);
            row0 += static_cast<size_t>(rows);
        }
    }
}

}  // namespace

// Fills the cross-attention slots from an encoder output that already lies in a tensor, so there
// is no input to upload. The result is the writes into the cache; no output tensor is set. The
// cache struct is const here, so recording that the slots are filled is up to the caller, after
// the graph has run.
WhisperDecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         const WhisperKvCache& cache, ggml_tensor* encoder_out,
                                         int32_t t_enc) {
    WhisperDecoderGraph g;
    if (ctx == nullptr || encoder_out == nullptr || t_enc <= 0) {
        log_printf(kLogError, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                   static_cast<void*>(ctx), static_cast<void*>(encoder_out), t_enc);
        return g;
    }
    ggml_cgraph* graph = new_graph(ctx, kCrossGraphNodes);
    if (graph == nullptr) {
        log_printf(kLogError, "whisper cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    const int32_t d = hp.dec_d_model;
    // Must be worked out the same way as in the graphs that read the cache: with another slot
    // length, every layer after the first would be written at the wrong offset.
    const int64_t c = cache.cross_n_ctx >= 1 ? cache.cross_n_ctx : t_enc;
    ggml_tensor* enc =
        name_tensor(ggml_view_2d(ctx, encoder_out, d, t_enc, encoder_out->nb[1], 0), "dec.encoder_out");
    store_cross_kv(ctx, graph, w, cache, EncDecLayout{d, c}, enc);
    g.encoder_out = enc;
    g.graph = graph;
    return g;
}

// Runs n_tokens new tokens at positions n_past onwards and stores their keys and values behind
// those already in the cache. The offset is built into the graph, so a graph belongs to one
// n_past. The builder does not advance cache.n_past; the caller does that once the graph has been
// computed.
WhisperDecoderGraph build_decoder_kv_graph(ggml_context* ctx, const WhisperWeights& w,
                                           const WhisperHParams& hp, const WhisperKvCache& cache,
                                           int32_t n_tokens, int32_t n_past, int32_t t_enc, int32_t kv_pad,
                                           bool raw_logits, bool flash) {
    WhisperDecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || t_enc <= 0) {
        log_printf(kLogError, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void*>(ctx), n_tokens, t_enc);
        return g;
    }
    // Cells in use after this graph. With 4 positions cached and 3 new tokens it is 7, and the new
    // ones land in cells 4 to 6.
    const int32_t n_kv = n_past + n_tokens;
    if (n_kv > cache.n_ctx) {
        log_printf(kLogError, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    const int32_t d = hp.dec_d_model;
    const int32_t att_len = decoder_kv_attended_length(n_kv, kv_pad, cache.n_ctx);
    const int32_t c = cache.cross_n_ctx >= 1 ? cache.cross_n_ctx : t_enc;
    g.token_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    g.pos_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_tensor* self_mask = nullptr;
    // The mask is needed for two reasons: several tokens must not see later ones, and padding
    // brings in cells that hold no token yet. One token after 4 cached ones needs none when the
    // length is exact (5 cells), but with padding to 32 the last 27 have to be hidden.
    if (n_tokens > 1 || att_len > n_kv) {
        g.causal_mask =
            graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, att_len, n_tokens), "dec.causal_mask");
        self_mask = to_f16(ctx, g.causal_mask);
    }
    ggml_tensor* cross_mask = nullptr;
    // Exists only when the cache's slots are longer than the audio, to hide the unfilled rest.
    // Callers must test the pointer before filling it.
    if (t_enc < c) {
        g.cross_mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c, n_tokens), "dec.cross_mask");
        cross_mask = to_f16(ctx, g.cross_mask);
    }
    // Only the first pass over a sequence is offered for dumping; later ones give their tensors
    // the same names without a tap.
    const bool taps = n_past == 0;
    auto maybe_tap = [&](ggml_tensor* t, const char* name) {
        return taps ? dump_tap(t, name) : name_tensor(t, name);
    };
    g.token_emb = maybe_tap(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
    g.pos_emb = maybe_tap(ggml_get_rows(ctx, w.dec_pos_emb, g.pos_ids), "dec.pos_emb");
    ggml_tensor* x = g.embed_sum = maybe_tap(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");

    ggml_cgraph* graph = new_graph(ctx, kGraphNodes);
    if (graph == nullptr) {
        log_printf(kLogError, "whisper decoder_kv: ggml_new_graph_custom failed");
        return WhisperDecoderGraph{};
    }
    const EncDecLayout self_at{d, cache.n_ctx};
    char name[64];
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const WhisperDecoderLayer& layer = w.dec_layers[l];
        auto [q, k, v] = self_projections(ctx, x, layer);
        const auto il = static_cast<int64_t>(l);
        // The stores are put into the graph before the views below are read. ggml runs nodes in
        // graph order and sees no dependency between a copy into the cache and a separate view of
        // the same cells, so with the order reversed the attention could miss the new tokens' keys
        // and values.
        enc_dec_store(ctx, graph, cache.k_self, self_at, il, k, n_past);
        enc_dec_store(ctx, graph, cache.v_self, self_at, il, v, n_past);
        ggml_tensor* kh = cache_heads(ctx, cache.k_self, self_at, il, hp.dec_n_heads, att_len);
        ggml_tensor* vh = cache_heads(ctx, cache.v_self, self_at, il, hp.dec_n_heads, att_len);
        // Queries cover the new tokens only, while keys and values cover att_len cells, which
        // include the tokens of earlier graphs.
        ggml_tensor* a = attend(ctx, heads(ctx, q, hp.dec_n_heads, d), kh, vh, self_mask, flash);
        x = add_residual(ctx, x, linear(ctx, a, layer.self_out_w, layer.self_out_b));

        x = cross_and_ffn(ctx, x, cache, cross_mask, layer, hp, static_cast<int32_t>(l), t_enc, flash);
        std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
        g.block_outs.push_back(maybe_tap(x, name));
    }
    g.out_before_head =
        maybe_tap(layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head");
    g.logits_raw = maybe_tap(mul_mat_w(ctx, w.token_embd, g.out_before_head), "dec.logits_raw");
    g.out = g.logits_raw;
    // With raw_logits the softmax and log are left out and g.logits is not set, so callers should
    // read g.out, which is right in both cases.
    if (!raw_logits)
        g.out = g.logits = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
    ggml_set_output(g.out);
    ggml_build_forward_expand(graph, g.out);
    g.graph = graph;
    return g;
}

// A decoder graph for one token whose shape does not depend on how far decoding has come. The cell
// to write is an input instead of a built-in offset, and the attention spans max_n_kv cells, so
// one graph can serve many steps with only its inputs refilled. It gives raw scores, without the
// softmax.
WhisperStepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const WhisperKvCache& cache, int32_t max_n_kv, int32_t t_enc, bool flash) {
    WhisperStepGraph g;
    g.max_n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv <= 0 || t_enc <= 0) {
        log_printf(kLogError, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_printf(kLogError, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    ggml_cgraph* graph = new_graph(ctx, kGraphNodes);
    if (graph == nullptr) {
        log_printf(kLogError, "whisper step: ggml_new_graph_custom failed");
        return g;
    }
    const int32_t d = hp.dec_d_model;
    const int32_t c = cache.cross_n_ctx >= 1 ? cache.cross_n_ctx : t_enc;
    g.token_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    g.pos_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // One row over all max_n_kv cells. It has to open the cells up to and including the current
    // one and close the rest, whose contents are unwritten or left from earlier use.
    g.self_mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    // F16 as the attention reads it: an F32 mask would take a cast at every step.
    if (t_enc < c)
        g.cross_mask = persistent_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, c, 1), "step.cross_mask");
    ggml_tensor* cross_mask = g.cross_mask;
    ggml_tensor* x = embedding_sum(ctx, w.token_embd, g.token_ids, w.dec_pos_emb, g.pos_ids);
    const EncDecLayout self_at{d, cache.n_ctx};
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const WhisperDecoderLayer& layer = w.dec_layers[l];
        const auto il = static_cast<int64_t>(l);
        auto [q, k, v] = self_projections(ctx, x, layer);
        ggml_tensor* kh = cache_heads(ctx, cache.k_self, self_at, il, hp.dec_n_heads, max_n_kv);
        ggml_tensor* vh = cache_heads(ctx, cache.v_self, self_at, il, hp.dec_n_heads, max_n_kv);
        ggml_tensor* qh = heads(ctx, q, hp.dec_n_heads, d);
        // The attention stores the step's key and value itself where it can
        // (a cache in host memory), which spares the threads a wait for each.
        ggml_tensor* a =
            flash ? flash_attention_storing(ctx, qh, kh, vh, g.self_mask,
                                            1.0f / std::sqrt(static_cast<float>(qh->ne[0])), k, v, g.kv_idx)
                  : nullptr;
        // Null means that flash is off or that the storing node does not take this cache. The key
        // and value then go in as separate nodes, and they must come before attend() so that the
        // token can attend to itself.
        if (a != nullptr) {
            a = ggml_reshape_2d(ctx, a, d, 1);
        } else {
            enc_dec_store_rows(ctx, graph, cache.k_self, self_at, il, k, g.kv_idx);
            enc_dec_store_rows(ctx, graph, cache.v_self, self_at, il, v, g.kv_idx);
            a = attend(ctx, qh, kh, vh, g.self_mask, flash);
        }
        x = add_residual(ctx, x, linear(ctx, a, layer.self_out_w, layer.self_out_b));
        x = cross_and_ffn(ctx, x, cache, cross_mask, layer, hp, static_cast<int32_t>(l), t_enc, flash);
    }
    ggml_tensor* y = layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    g.logits = name_tensor(mul_mat_w(ctx, w.token_embd, y), "step.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
    g.graph = graph;
    return g;
}

// The cross graph for n_batch rows at once. Unlike the single one it takes the encoder outputs as
// an input, stacked to [d, t_enc, n_batch], and its slots are exactly t_enc long, as
// kv_cache_init_batched makes them. Invalid arguments give a struct without a graph and no log
// line.
WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w,
                                                 const WhisperHParams& hp, const WhisperKvCache& cache,
                                                 int32_t t_enc, int32_t n_batch) {
    WhisperDecoderGraph g;
    if (ctx == nullptr || t_enc <= 0 || n_batch <= 0) return g;
    ggml_cgraph* graph = new_graph(ctx, kCrossGraphNodes);
    if (graph == nullptr) return g;
    const int32_t d = hp.dec_d_model;
    g.encoder_out = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t_enc, n_batch), "dec.encoder_out");
    store_cross_kv(ctx, graph, w, cache, EncDecLayout{d, t_enc, n_batch}, g.encoder_out);
    g.graph = graph;
    return g;
}

// One decoding step for n_batch independent rows, each with its own token, position, cache cell
// and masks, so rows may be at different lengths. The weights are shared, and the rows meet only
// as columns of the same products; the attention keeps them apart by the last dimension.
WhisperStepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w,
                                          const WhisperHParams& hp, const WhisperKvCache& cache,
                                          int32_t max_n_kv, int32_t t_enc, int32_t n_batch, bool flash) {
    WhisperStepGraph g;
    g.max_n_kv = max_n_kv;
    g.n_batch = n_batch;
    if (ctx == nullptr || max_n_kv <= 0 || t_enc <= 0 || n_batch <= 0) return g;
    // The calls below go straight to flash_attention with a batch dimension, and no plain variant
    // is laid out here.
    if (!flash) {
        log_printf(kLogError, "whisper step(batched): requires flash path");
        return g;
    }
    ggml_cgraph* graph = new_graph(ctx, kBatchedStepNodes);
    if (graph == nullptr) return g;
    const int32_t d = hp.dec_d_model;
    const int32_t n_heads = hp.dec_n_heads;
    const int64_t head = d / n_heads;
    const int64_t b = n_batch;
    g.token_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, b), "step.token_ids");
    g.pos_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, b), "step.pos_ids");
    g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, b), "step.kv_idx");
    // The two dimensions of size 1 are the single query and the heads: every head of a row uses
    // the same mask, while each row has its own.
    g.self_mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, b), "step.self_mask");
    g.cross_mask =
        persistent_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_enc, 1, 1, b), "step.cross_mask");
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_ids),
                              ggml_get_rows(ctx, w.dec_pos_emb, g.pos_ids));
    const EncDecLayout self_at{d, cache.n_ctx, b}, cross_at{d, t_enc, b};
    // The reshape gives [D, H, 1, B] and the permute swaps heads and position. The copy makes the
    // permuted result contiguous before it goes to the attention.
    auto batch_heads = [&](ggml_tensor* t) {  // [d, B] -> [D, 1, H, B]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, head, n_heads, 1, b), 0, 2, 1, 3));
    };
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const WhisperDecoderLayer& layer = w.dec_layers[l];
        ggml_tensor* h = layer_norm(ctx, x, layer.norm_self_w, layer.norm_self_b);
        ggml_tensor* q = linear(ctx, h, layer.self_q_w, layer.self_q_b);
        // Gives every row a position axis of length 1, matching kv_idx, which names one cell for
        // each row.
        ggml_tensor* k = ggml_reshape_3d(ctx, mul_mat_w(ctx, layer.self_k_w, h), d, 1, b);
        ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, h, layer.self_v_w, layer.self_v_b), d, 1, b);
        const auto il = static_cast<int64_t>(l);
        // Stored ahead of the attention for the same reason as in the single decoder: the cache
        // views carry no dependency on these writes.
        enc_dec_store_rows(ctx, graph, cache.k_self, self_at, il, k, g.kv_idx);
        enc_dec_store_rows(ctx, graph, cache.v_self, self_at, il, v, g.kv_idx);
        ggml_tensor* a = flash_attention(ctx, batch_heads(q),
                                         cache_heads(ctx, cache.k_self, self_at, il, n_heads, max_n_kv),
                                         cache_heads(ctx, cache.v_self, self_at, il, n_heads, max_n_kv),
                                         g.self_mask, 1.0f / std::sqrt(static_cast<float>(head)));
        // The attention output is folded back to one column per row, the shape in which the
        // products and residuals treat the rows like separate positions.
        x = add_residual(ctx, x,
                         linear(ctx, ggml_reshape_2d(ctx, a, d, b), layer.self_out_w, layer.self_out_b));

        h = layer_norm(ctx, x, layer.norm_cross_w, layer.norm_cross_b);
        ggml_tensor* qc = linear(ctx, h, layer.cross_q_w, layer.cross_q_b);
        ggml_tensor* ac = flash_attention(ctx, batch_heads(qc),
                                          cache_heads(ctx, cache.k_cross, cross_at, il, n_heads, t_enc),
                                          cache_heads(ctx, cache.v_cross, cross_at, il, n_heads, t_enc),
                                          g.cross_mask, 1.0f / std::sqrt(static_cast<float>(head)));
        x = add_residual(ctx, x,
                         linear(ctx, ggml_reshape_2d(ctx, ac, d, b), layer.cross_out_w, layer.cross_out_b));
        x = feed_forward(ctx, x, layer.norm_ffn_w, layer.norm_ffn_b, layer.fc1_w, layer.fc1_b, layer.fc2_w,
                         layer.fc2_b);
    }
    ggml_tensor* y = layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    // One column of raw scores per row, in the order of token_ids.
    g.logits = name_tensor(mul_mat_w(ctx, w.token_embd, y), "step.logits_raw_b");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
    g.graph = graph;
    return g;
}

}  // namespace transcribe::whisper
