// The twins' graphs over the core's conformer blocks and a pre-norm
// transformer decoder with learned positions. Keys and values stay in the
// cache: attention reads strided views, the step graphs write one row in
// place at a position given as input data.
#include "engine/models/canary/canary_graphs.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/enc_dec_kv_cache.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/head_attention.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"

namespace transcribe::canary {
namespace {

// ggml reserves graph nodes up front and asserts when a graph outgrows its reservation, so adding
// operations per layer or loading deeper models can call for larger values here. The prompt graph
// and the single-sequence step both use kDecoderNodes.
constexpr int kEncoderNodes = 16384;
constexpr int kCrossNodes = 4096;
constexpr int kCrossBatchedNodes = 8192;
constexpr int kDecoderNodes = 8192;
constexpr int kBatchedStepNodes = 16384;

// Marking a tensor as an output keeps ggml's allocator from handing its memory to later nodes, so
// its value can still be read after the compute. Returning t lets a call wrap the expression that
// creates the tensor.
ggml_tensor* output(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    ggml_set_output(t);
    return t;
}

// Chooses the convolution variants per twin and backend. The depthwise default is direct for
// canary everywhere, and for cohere only where the backend name contains "Vulkan" or "CUDA": on
// "CUDA0" both twins default to true, on "CPU" only canary does. The two environment keys are then
// weighed against that default.
conformer::ConvFlags conv_flags(Twin twin, const char* backend_name) {
    // strstr needs a valid string; the empty name matches neither GPU test, so a null backend gets
    // the default of a backend that is neither of them.
    const char* name = backend_name != nullptr ? backend_name : "";
    const bool gpu_direct = std::strstr(name, "Vulkan") != nullptr || std::strstr(name, "CUDA") != nullptr;
    const bool dw_default = twin == Twin::kCanary ? true : gpu_direct;
    conformer::ConvFlags f;
    f[0] = use_direct_pointwise_conv(name) ? 1 : 0;
    f[1] = conv_direct_choice(env::kConvDirectDw, env::kConvNoDirectDw, dw_default) ? 1 : 0;
    // Cohere copies the resolved choice of slot 1, not its default, so an environment override
    // moves both slots together. For canary this slot stays 0 whatever slot 1 says.
    f[2] = twin == Twin::kCanary ? 0 : f[1];
    f[3] = 0;
    return f;
}

// Decoder widths.
struct Heads {
    int32_t n = 0;   // heads
    int32_t d = 0;   // width
    int32_t hd = 0;  // head width
};

// The division is exact because the parameter checks refuse a width that its head count does not
// divide: 1024 over 8 heads gives 128.
Heads heads_of(const HParams& hp) {
    return {hp.dec_n_heads, hp.dec_d_model, hp.dec_d_model / hp.dec_n_heads};
}

// q [hd, n_q, H, B], k and v [hd, n_k, H, B] (views allowed), mask F16 or
// null -> [d, n_q·B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const Heads& h, bool flash) {
    // Self and cross attention of the prompt graph and of both step graphs go through this call.
    // With the same flash flag the steps therefore compute attention just as the prompt that
    // filled their cache did.
    return head_attention(ctx, q, k, v, mask, h.hd,
                          flash ? HeadAttentionPath::flash : HeadAttentionPath::plain,
                          /*f32_scores=*/true);
}

// [D, W] -> [hd, W, H]
ggml_tensor* query_heads(ggml_context* ctx, ggml_tensor* x, const Heads& h) {
    // Each row of width D is cut into H pieces of hd, then heads and positions change places: with
    // D = 1024 and 8 heads, [1024, 5] becomes [128, 8, 5] and then [128, 5, 8]. The permute only
    // swaps strides, so ggml_cont copies the result into contiguous memory.
    ggml_tensor* y = ggml_reshape_3d(ctx, x, h.hd, h.n, x->ne[1]);
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));
}

// [hd, n, H] view of cache memory from element offset (position stride D,
// head stride hd).
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, const Heads& h, int64_t n, int64_t offset) {
    // Strides and offsets are counted in elements and scaled here, so the view follows whatever
    // element type the cache was created with.
    const size_t es = ggml_element_size(cache);
    // A cache row holds all heads of one position side by side, so the view reaches them by
    // strides and copies nothing. With D = 1024 and hd = 128, head 3 of position 2 starts 2 · 1024
    // + 3 · 128 = 2432 elements after offset.
    return ggml_view_3d(ctx, cache, h.hd, n, h.n, es * h.d, es * h.hd, es * offset);
}

// Normalises its own input and returns only the branch; the caller adds the residual. Passing an
// already normalised x would apply the norm twice.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const DecoderLayerTensors& l,
                          const HParams& hp) {
    ggml_tensor* u = linear(ctx, layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b), l.fc1_w, l.fc1_b);
    // The parameter check admits relu, silu and swish only, so the else branch serves the last
    // two, which are the same function.
    u = hp.activation == "relu" ? ggml_relu(ctx, u) : ggml_silu(ctx, u);
    return linear(ctx, u, l.fc2_w, l.fc2_b);
}

// Layer l's cross attention of h [D, W] over t_enc cached frames.
ggml_tensor* decoder_cross_attention(ggml_context* ctx, ggml_tensor* h, const EncDecKvCache& cache,
                                     const DecoderLayerTensors& l, const Heads& hd, int32_t layer,
                                     int32_t t_enc, bool flash) {
    // Only the query is computed from the current tokens. Keys and values come from the cache, so
    // a cross K/V graph for the same utterance must have been computed before this one runs.
    ggml_tensor* q = query_heads(ctx, linear(ctx, h, l.cross_q_w, l.cross_q_b), hd);
    // Cross layers are packed t_enc rows apart, not by the cache's capacity, so t_enc must equal
    // the value the cache was filled with. Layer 2 with D = 1024 and 100 frames starts at element
    // 204800; another t_enc would read rows of a different frame or layer.
    const int64_t offset = static_cast<int64_t>(layer) * hd.d * t_enc;
    ggml_tensor* k = cache_heads(ctx, cache.k_cross, hd, t_enc, offset);
    ggml_tensor* v = cache_heads(ctx, cache.v_cross, hd, t_enc, offset);
    // No mask is needed because the views cover exactly the t_enc rows in use, and each token may
    // attend to all of them.
    return linear(ctx, attend(ctx, q, k, v, nullptr, hd, flash), l.cross_out_w, l.cross_out_b);
}

ggml_tensor* head(ggml_context* ctx, ggml_tensor* y, const Weights& w, const HParams& hp) {
    // Cohere ties its output matrix to the token embedding, and bind_weights leaves head_w unbound
    // for it. The embedding's shape [D, V] already suits the product, which yields one score per
    // vocabulary row; the bias is separate in both twins.
    ggml_tensor* head_w = hp.twin == Twin::kCohere ? w.tok_emb : w.head_w;
    return linear(ctx, y, head_w, w.head_b);
}

// Sums the token row and the learned position row, then normalises. ids and pos must have equal
// length, one position per token. The step builders pass null for the two taps, while the prompt
// builder keeps them for inspection.
ggml_tensor* embed(ggml_context* ctx, const Weights& w, ggml_tensor* ids, ggml_tensor* pos,
                   ggml_tensor** tok_out, ggml_tensor** pos_out) {
    ggml_tensor* te = ggml_get_rows(ctx, w.tok_emb, ids);
    ggml_tensor* pe = ggml_get_rows(ctx, w.pos_enc, pos);
    if (tok_out != nullptr) *tok_out = te;
    if (pos_out != nullptr) *pos_out = pe;
    return layer_norm(ctx, ggml_add(ctx, te, pe), w.emb_norm_w, w.emb_norm_b);
}

// Tests only that the four tensors exist; each builder compares the sizes against its own needs.
bool cache_ready(const EncDecKvCache& cache) {
    return cache.k_self != nullptr && cache.v_self != nullptr && cache.k_cross != nullptr &&
           cache.v_cross != nullptr;
}

}  // namespace

// Chains the convolutional pre-encoder, the conformer blocks and the projection to the decoder
// width. Failures after the first tensors exist return a fresh record, so a caller needs to test
// only the graph pointer.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel_frames,
                                 int32_t attn_type, bool flash, const char* backend_name) {
    EncoderGraph g;
    const Traits& t = traits(hp.twin);
    if (ctx == nullptr || n_mel_frames < 1) {
        log_printf(kLogError, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", t.name,
                   static_cast<void*>(ctx), n_mel_frames);
        return g;
    }
    // The input below is created with a fixed 128 mel bands, while the parameter checks do not pin
    // either value, so other geometries are turned away here before any tensor is made.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_printf(
            kLogError,
            "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
            t.name, hp.subsampling_factor, hp.num_mels);
        return g;
    }
    const conformer::ConvFlags flags = conv_flags(hp.twin, backend_name);
    // Time is the first ggml dimension, so the caller writes all frames of one mel band next to
    // each other, band after band.
    g.mel_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, 128), "mel.in");
    debug::keep_for_dump(g.mel_in);
    ggml_tensor* x = conformer::pre_encode(ctx, w.pre, g.mel_in, flags, "enc.pre_encode", t.name, nullptr);
    if (x == nullptr) return EncoderGraph{};
    g.pre_encode_out = debug::keep_for_dump(x);
    const int64_t d = hp.enc_d_model;
    // The frame count is read from the pre-encoder's result instead of being computed again, so
    // the position input and the later reshapes cannot disagree with it.
    const int64_t t_enc = x->ne[1];
    x = ggml_reshape_2d(ctx, x, d, t_enc);

    const auto n_blocks = static_cast<int32_t>(w.blocks.size());
    if (n_blocks > 0) {
        // Relative attention needs one row per distance between two frames, from −(t_enc − 1) to
        // t_enc − 1: 100 frames take 199 rows. Without blocks the input is not created and its
        // pointer stays null, which the code filling inputs has to respect.
        g.pos_emb_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, 2 * t_enc - 1), "pos_emb.in");
        conformer::LayerOptions opt;
        opt.d_model = hp.enc_d_model;
        opt.n_heads = hp.enc_n_heads;
        opt.conv_kernel = hp.conv_kernel;
        opt.flash_kv_type = attn_type;
        opt.use_flash = flash;
        opt.conv_flags = flags;
        opt.conv_norm = 0;
        // The twins tap different middle blocks: of 24 blocks canary takes index 12 and cohere 11.
        // A cohere encoder with a single block gets −1, which matches no block, so block_mid_out
        // stays null.
        g.mid_index = hp.twin == Twin::kCanary ? n_blocks / 2 : n_blocks / 2 - 1;
        g.last_index = n_blocks - 1;
        char name[64];
        for (int32_t i = 0; i < n_blocks; ++i) {
            x = conformer::block(ctx, x, g.pos_emb_in, w.blocks[static_cast<size_t>(i)].w, opt, nullptr);
            if (x == nullptr) return EncoderGraph{};
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            // The three tests are independent, so one block can fill several fields; in a canary
            // encoder with one block, block 0 is first, middle and last at once.
            if (i == 0) g.block0_out = dump_tap(x, name);
            if (i == g.mid_index) g.block_mid_out = dump_tap(x, name);
            if (i == g.last_index) g.block_last_out = dump_tap(x, name);
        }
        x = ggml_reshape_2d(ctx, x, d, t_enc);
    }
    g.native_out = x;
    // The twins disagree on what "enc.final" means. Canary takes it after its optional projection,
    // cohere before its mandatory one, so cohere's final still has encoder width. g.out has
    // decoder width for both, since canary may lack the projection only when the widths are equal.
    if (hp.twin == Twin::kCanary) {
        dump_tap(x, "enc.native");
        if (hp.encoder_decoder_proj) x = linear(ctx, x, w.proj_w, w.proj_b);
        g.final = dump_tap(x, "enc.final");
    } else {
        g.final = dump_tap(x, "enc.final");
        g.proj_out = dump_tap(linear(ctx, g.final, w.proj_w, w.proj_b), "enc_dec_proj.out");
        x = g.proj_out;
    }
    g.out = x;
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (g.graph == nullptr) {
        log_printf(kLogError, "%s encoder: ggml_new_graph_custom failed", t.name);
        return EncoderGraph{};
    }
    // Expanding from the last tensor pulls in all it depends on. The taps lie on that path, so
    // they need no expansion of their own.
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

// Projects the encoder output to each layer's cross keys and values once, so that later decoder
// graphs only compute queries. The result is the content of the cache; the record carries no
// output tensor.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                  const EncDecKvCache& cache, int32_t t_enc) {
    CrossKvGraph g;
    const char* who = traits(hp.twin).name;
    if (ctx == nullptr || t_enc < 1) {
        log_printf(kLogError, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", who, static_cast<void*>(ctx),
                   t_enc);
        return g;
    }
    // Fewer frames than the capacity are accepted; the layers are then packed by the smaller
    // t_enc, and the decoder graphs must be built with that same number.
    if (!cache_ready(cache) || t_enc > cache.t_enc) {
        log_printf(kLogError, "%s cross_kv: the cache holds %d frames, not %d", who, cache.t_enc, t_enc);
        return g;
    }
    const int64_t D = hp.dec_d_model;
    // The rows have decoder width, so this input takes the encoder's projected output, not
    // native_out.
    g.encoder_out = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t_enc), "dec.encoder_out");
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kCrossNodes, false);
    if (graph == nullptr) {
        log_printf(kLogError, "%s cross_kv: ggml_new_graph_custom failed", who);
        return CrossKvGraph{};
    }
    // Built from t_enc, not cache.t_enc, to agree with the offset that decoder_cross_attention
    // computes.
    const EncDecLayout cross_at{D, t_enc, 1};
    for (size_t l = 0; l < w.layers.size(); ++l) {
        const DecoderLayerTensors& layer = w.layers[l];
        ggml_tensor* k = linear(ctx, g.encoder_out, layer.cross_k_w, layer.cross_k_b);
        ggml_tensor* v = linear(ctx, g.encoder_out, layer.cross_v_w, layer.cross_v_b);
        // No final tensor is expanded in this builder. The projections and copies enter the graph
        // only through these calls, which is why they receive it.
        enc_dec_store(ctx, graph, cache.k_cross, cross_at, static_cast<int64_t>(l), k);
        enc_dec_store(ctx, graph, cache.v_cross, cross_at, static_cast<int64_t>(l), v);
    }
    g.graph = graph;
    return g;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const EncDecKvCache& cache, int32_t t_enc, int32_t n_batch) {
    CrossKvGraph g;
    if (ctx == nullptr || t_enc < 1 || n_batch < 1) return g;
    // Frames and batch must match the cache exactly, unlike in the single form, because the
    // batched step reads with this same full layout.
    if (!cache_ready(cache) || t_enc != cache.t_enc || n_batch != cache.n_batch) return g;
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kCrossBatchedNodes, false);
    if (graph == nullptr) return g;
    const int64_t D = hp.dec_d_model;
    g.encoder_out = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, t_enc, n_batch), "dec.encoder_out");
    const size_t es = ggml_element_size(cache.k_cross);
    for (size_t l = 0; l < w.layers.size(); ++l) {
        const DecoderLayerTensors& layer = w.layers[l];
        // Layer l starts after l blocks of D · t_enc · n_batch elements: with 1024, 100 and 4,
        // layer 2 begins at element 819200, or byte 1638400 for two-byte elements. es comes from
        // k_cross but also serves v_cross, so both must share one element size.
        const size_t offset = es * l * static_cast<size_t>(D * t_enc * n_batch);
        auto block = [&](ggml_tensor* t) {
            // Frames lie D elements apart and utterances D · t_enc apart, the order described by
            // cross_at in build_step_graph_batched. Changing one side without the other would mix
            // utterances.
            return ggml_view_3d(ctx, t, D, t_enc, n_batch, es * D, es * D * t_enc, offset);
        };
        // Nothing in this graph reads the copies, so each must be expanded explicitly or it would
        // never be computed. ggml_cpy also converts the values if the cache has another element
        // type.
        ggml_build_forward_expand(graph,
                                  ggml_cpy(ctx, linear(ctx, g.encoder_out, layer.cross_k_w, layer.cross_k_b),
                                           block(cache.k_cross)));
        ggml_build_forward_expand(graph,
                                  ggml_cpy(ctx, linear(ctx, g.encoder_out, layer.cross_v_w, layer.cross_v_b),
                                           block(cache.v_cross)));
    }
    g.graph = graph;
    return g;
}

DecoderPromptGraph build_decoder_graph_kv(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const EncDecKvCache& cache, int32_t n_tokens, int32_t n_past,
                                          int32_t t_enc, bool want_argmax, bool flash) {
    DecoderPromptGraph g;
    const char* who = traits(hp.twin).name;
    const bool canary = hp.twin == Twin::kCanary;
    if (ctx == nullptr || n_tokens < 1 || t_enc < 1) {
        log_printf(kLogError, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", who,
                   static_cast<void*>(ctx), n_tokens, t_enc);
        return g;
    }
    // Rows visible to attention: the n_past already cached plus the new ones. A first prompt of 10
    // tokens gives 10; one more token after it, with n_past = 10, gives 11. The earlier rows must
    // have been computed already.
    const int32_t n_kv = n_past + n_tokens;
    // Writes outside the cache or positions beyond the table would reach ggml.
    if (!cache_ready(cache) || n_past < 0 || n_kv > cache.n_ctx || n_kv > hp.max_position ||
        t_enc > cache.t_enc) {
        log_printf(kLogError, "%s decoder_kv: %d positions and %d frames do not fit the cache (%d, %d)", who,
                   n_kv, t_enc, cache.n_ctx, cache.t_enc);
        return g;
    }
    const Heads h = heads_of(hp);
    const int64_t D = h.d;
    g.token_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    g.pos_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, &g.token_emb, &g.pos_emb);
    output(g.token_emb, "dec.token_emb");
    output(g.pos_emb, "dec.pos_emb");
    g.embed_norm = output(x, "dec.embed_norm");
    ggml_tensor* mask = nullptr;
    // A single token may see everything up to itself, so it needs no mask and causal_mask stays
    // null. With several, row 0 of a three-token prompt must not see positions 1 and 2, which the
    // caller's mask values have to block.
    if (n_tokens >= 2) {
        g.causal_mask =
            graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
        // The caller fills plain floats, and the cast inside the graph produces the F16 mask that
        // attend expects.
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
    if (graph == nullptr) {
        log_printf(kLogError, "%s decoder_kv: ggml_new_graph_custom failed", who);
        return DecoderPromptGraph{};
    }
    const EncDecLayout self_at{D, cache.n_ctx, 1};
    const auto n_layers = static_cast<int32_t>(w.layers.size());
    char name[64];
    for (int32_t l = 0; l < n_layers; ++l) {
        const DecoderLayerTensors& layer = w.layers[static_cast<size_t>(l)];
        ggml_tensor* hn = layer_norm(ctx, x, layer.norm_self_w, layer.norm_self_b);
        ggml_tensor* q = linear(ctx, hn, layer.self_q_w, layer.self_q_b);
        ggml_tensor* k = linear(ctx, hn, layer.self_k_w, layer.self_k_b);
        ggml_tensor* v = linear(ctx, hn, layer.self_v_w, layer.self_v_b);
        // Self-attention layers are spaced by the full capacity n_ctx, not by n_kv, so their rows
        // keep their place as the text grows. With n_ctx = 448 and D = 1024, layer 2 starts at
        // element 917504.
        const int64_t slot = static_cast<int64_t>(l) * cache.n_ctx * D;
        // The stores must enter the graph before the attention below. The views read cache memory
        // directly and have no link to these copies, so only the order of nodes makes the new rows
        // visible.
        enc_dec_store(ctx, graph, cache.k_self, self_at, l, k, n_past);
        enc_dec_store(ctx, graph, cache.v_self, self_at, l, v, n_past);
        ggml_tensor* a = attend(ctx, query_heads(ctx, q, h), cache_heads(ctx, cache.k_self, h, n_kv, slot),
                                cache_heads(ctx, cache.v_self, h, n_kv, slot), mask, h, flash);
        ggml_tensor* o = linear(ctx, a, layer.self_out_w, layer.self_out_b);
        x = ggml_add(ctx, x, o);
        ggml_tensor* c =
            decoder_cross_attention(ctx, layer_norm(ctx, x, layer.norm_cross_w, layer.norm_cross_b), cache,
                                    layer, h, l, t_enc, flash);
        x = ggml_add(ctx, x, c);
        ggml_tensor* f = feed_forward(ctx, x, layer, hp);
        x = ggml_add(ctx, x, f);
        // The tap arrays hold 64 layers; deeper ones are computed but not tapped. Code added after
        // this line would be skipped for them too, so anything the computation needs belongs above
        // it.
        if (l >= kMaxDumpLayers) continue;
        const auto slot_i = static_cast<size_t>(l);
        // Canary taps the first, middle and last layer only, which for 24 layers are 0, 12 and 23;
        // the other array slots stay null.
        if (canary && (l == 0 || l == n_layers - 1 || l == n_layers / 2)) {
            std::snprintf(name, sizeof name, "dec.layer.%d.self_attn.out", l);
            g.self_attn_out[slot_i] = output(o, name);
            std::snprintf(name, sizeof name, "dec.layer.%d.cross_attn.out", l);
            g.cross_attn_out[slot_i] = output(c, name);
            std::snprintf(name, sizeof name, "dec.layer.%d.ffn.out", l);
            g.ffn_out[slot_i] = output(f, name);
        } else if (!canary) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", l);
            g.block_out[slot_i] = output(x, name);
        }
    }
    g.out_before_head =
        name_tensor(layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "dec.out_before_head");
    g.logits_raw = output(head(ctx, g.out_before_head, w, hp), "dec.logits_raw");
    g.logits = g.logits_raw;
    // The softmax and logarithm preserve the order of the scores, so they are left out when only
    // the argmax is wanted. g.logits then is the same tensor as g.logits_raw, and the next call
    // names it "dec.logits".
    if (!want_argmax && (canary || hp.log_softmax))
        g.logits = ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw));
    output(g.logits, "dec.logits");
    if (want_argmax) {
        ggml_tensor* last = g.logits_raw;
        if (n_tokens >= 2) {
            // Only the last token's row predicts the next token. For 5 tokens the view starts 4
            // rows in, and the copy gives argmax a contiguous input of one row.
            last = ggml_cont(ctx, ggml_view_2d(ctx, g.logits_raw, g.logits_raw->ne[0], 1, g.logits_raw->nb[1],
                                               g.logits_raw->nb[1] * static_cast<size_t>(n_tokens - 1)));
        }
        g.argmax = output(ggml_argmax(ctx, last), "dec.argmax");
        ggml_build_forward_expand(graph, g.argmax);
    } else {
        ggml_build_forward_expand(graph, g.logits);
    }
    g.graph = graph;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const EncDecKvCache& cache,
                           int32_t n_kv, int32_t t_enc, bool flash) {
    StepGraph g;
    // Set before the checks, so n_kv is filled even when the build fails; success shows only in
    // the graph pointer.
    g.n_kv = n_kv;
    const char* who = traits(hp.twin).name;
    if (ctx == nullptr || n_kv < 1 || t_enc < 1) {
        log_printf(kLogError, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", who, n_kv, t_enc);
        return g;
    }
    if (n_kv > cache.n_ctx) {
        log_printf(kLogError, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", who, n_kv, cache.n_ctx);
        return g;
    }
    if (!cache_ready(cache) || t_enc > cache.t_enc) {
        log_printf(kLogError, "%s step: the cache holds %d frames, not %d", who, cache.t_enc, t_enc);
        return g;
    }
    const Heads h = heads_of(hp);
    const int64_t D = h.d;
    g.token_id = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    g.pos_id = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    // The cache row is input data, not a fixed offset, so one built graph serves successive steps.
    // The builder cannot check the value: the caller must keep it below n_kv, or attention would
    // not see the new row.
    g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // The attention views always span n_kv rows, so even one token needs a mask to hide rows that
    // are not yet valid. With n_kv = 256 and a write to row 10, rows 0 to 10 are open and 11 to
    // 255 blocked. It is F16 from the start, with no cast in the graph.
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
    if (graph == nullptr) {
        log_printf(kLogError, "%s step: ggml_new_graph_custom failed", who);
        return StepGraph{};
    }
    ggml_tensor* x = embed(ctx, w, g.token_id, g.pos_id, nullptr, nullptr);
    for (size_t l = 0; l < w.layers.size(); ++l) {
        const DecoderLayerTensors& layer = w.layers[l];
        ggml_tensor* hn = layer_norm(ctx, x, layer.norm_self_w, layer.norm_self_b);
        ggml_tensor* q = linear(ctx, hn, layer.self_q_w, layer.self_q_b);
        ggml_tensor* k = linear(ctx, hn, layer.self_k_w, layer.self_k_b);
        ggml_tensor* v = linear(ctx, hn, layer.self_v_w, layer.self_v_b);
        // The same layer offset as in build_decoder_graph_kv, so a step continues on the rows the
        // prompt graph wrote.
        const int64_t slot = static_cast<int64_t>(l) * cache.n_ctx * D;
        const EncDecLayout self_at{D, cache.n_ctx, 1};
        // The token attends to its own row as well, so both stores have to precede the attention
        // in the graph.
        enc_dec_store_rows(ctx, graph, cache.k_self, self_at, static_cast<int64_t>(l), k, g.kv_idx);
        enc_dec_store_rows(ctx, graph, cache.v_self, self_at, static_cast<int64_t>(l), v, g.kv_idx);
        ggml_tensor* a = attend(ctx, query_heads(ctx, q, h), cache_heads(ctx, cache.k_self, h, n_kv, slot),
                                cache_heads(ctx, cache.v_self, h, n_kv, slot), g.mask, h, flash);
        x = ggml_add(ctx, x, linear(ctx, a, layer.self_out_w, layer.self_out_b));
        x = ggml_add(ctx, x,
                     decoder_cross_attention(ctx, layer_norm(ctx, x, layer.norm_cross_w, layer.norm_cross_b),
                                             cache, layer, h, static_cast<int32_t>(l), t_enc, flash));
        x = ggml_add(ctx, x, feed_forward(ctx, x, layer, hp));
    }
    ggml_tensor* logits = head(ctx, layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), w, hp);
    // Only the winning token id is marked as output; the scores may be overwritten during the
    // compute, so sampling from them would need another output.
    g.argmax = output(ggml_argmax(ctx, logits), "step.argmax");
    ggml_build_forward_expand(graph, g.argmax);
    g.graph = graph;
    return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const EncDecKvCache& cache, int32_t n_kv, int32_t t_enc,
                                          int32_t n_batch, bool flash) {
    BatchedStepGraph g;
    g.n_kv = n_kv;
    g.n_batch = n_batch;
    if (ctx == nullptr || n_kv < 1 || t_enc < 1 || n_batch < 1) return g;
    // Both attend calls below pass true for flash, so a request for the plain path is refused
    // instead of being silently ignored.
    if (!flash) {
        log_printf(kLogError, "%s step(batched): requires flash path", traits(hp.twin).name);
        return g;
    }
    // n_kv may be smaller than the capacity, but frames and batch must equal the cache's, because
    // the cross rows are addressed by the layout of the batched fill.
    if (!cache_ready(cache) || n_kv > cache.n_ctx || t_enc != cache.t_enc || n_batch != cache.n_batch)
        return g;
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kBatchedStepNodes, false);
    if (graph == nullptr) return g;
    const Heads h = heads_of(hp);
    const int64_t D = h.d, B = n_batch, n_ctx = cache.n_ctx;
    g.token_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.token_ids");
    g.pos_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.pos_ids");
    // Each sequence has its own cache row, as it has its own position id, so prompts of different
    // lengths can advance together in one batch.
    g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
    g.self_mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B), "step.self_mask");
    // All sequences share one t_enc, so the padding frames of shorter ones have to be masked per
    // sequence. The single-sequence builders get by without a cross mask.
    g.cross_mask =
        persistent_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_enc, 1, 1, B), "step.cross_mask");

    ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, nullptr, nullptr);  // [D, B]
    // The self layout is spaced by capacity and the cross layout by the frames in use, which here
    // equal the capacity.
    const EncDecLayout self_at{D, n_ctx, B}, cross_at{D, t_enc, B};
    // [D, B] -> [hd, 1, H, B]
    auto batch_query = [&](ggml_tensor* t) {
        // The length-1 axis stands for the single new token, so the batch stays on the fourth
        // axis, where the masks and the cache views also carry it.
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, h.hd, h.n, 1, B), 0, 2, 1, 3));
    };
    for (size_t l = 0; l < w.layers.size(); ++l) {
        const DecoderLayerTensors& layer = w.layers[l];
        ggml_tensor* hn = layer_norm(ctx, x, layer.norm_self_w, layer.norm_self_b);
        ggml_tensor* q = linear(ctx, hn, layer.self_q_w, layer.self_q_b);
        ggml_tensor* k = linear(ctx, hn, layer.self_k_w, layer.self_k_b);
        ggml_tensor* v = linear(ctx, hn, layer.self_v_w, layer.self_v_b);
        // The reshape turns [D, B] into one row for each of B sequences, pairing row b with entry
        // b of kv_idx.
        enc_dec_store_rows(ctx, graph, cache.k_self, self_at, static_cast<int64_t>(l),
                           ggml_reshape_3d(ctx, k, D, 1, B), g.kv_idx);
        enc_dec_store_rows(ctx, graph, cache.v_self, self_at, static_cast<int64_t>(l),
                           ggml_reshape_3d(ctx, v, D, 1, B), g.kv_idx);
        auto self_heads = [&](ggml_tensor* t) {
            // self_at gives the spacing between layers and sequences, while n_kv limits how many
            // rows are read, matching the width of self_mask.
            return enc_dec_layer_heads(ctx, t, self_at, static_cast<int64_t>(l), h.hd, n_kv);
        };
        ggml_tensor* a = attend(ctx, batch_query(q), self_heads(cache.k_self), self_heads(cache.v_self),
                                g.self_mask, h, true);
        x = ggml_add(ctx, x, linear(ctx, a, layer.self_out_w, layer.self_out_b));

        // Written out here because decoder_cross_attention passes no mask and addresses a single
        // sequence only.
        ggml_tensor* qc = linear(ctx, layer_norm(ctx, x, layer.norm_cross_w, layer.norm_cross_b),
                                 layer.cross_q_w, layer.cross_q_b);
        auto cross_heads = [&](ggml_tensor* t) {
            return enc_dec_layer_heads(ctx, t, cross_at, static_cast<int64_t>(l), h.hd, t_enc);
        };
        ggml_tensor* ac = attend(ctx, batch_query(qc), cross_heads(cache.k_cross), cross_heads(cache.v_cross),
                                 g.cross_mask, h, true);
        x = ggml_add(ctx, x, linear(ctx, ac, layer.cross_out_w, layer.cross_out_b));
        x = ggml_add(ctx, x, feed_forward(ctx, x, layer, hp));
    }
    ggml_tensor* logits = head(ctx, layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), w, hp);
    g.argmax = output(ggml_argmax(ctx, logits), "step.argmax");
    ggml_build_forward_expand(graph, g.argmax);
    g.graph = graph;
    return g;
}

}  // namespace transcribe::canary
