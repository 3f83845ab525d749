// Stacked mel rows, encoder, projector and decoder graphs of the
// granite_speech_nar family.
#include "engine/models/granite_speech_nar/nar_graphs.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "engine/core/nn/conformer.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/shaw_attention.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"

namespace transcribe::granite_nar {
namespace {

// Records the ggml graphs of three stages; nothing is computed here. The encoder turns mel rows
// into the joined outputs of chosen blocks, the projector takes rows of that width and condenses
// each window of frames into a few embeddings, and the decoder takes embeddings of that size ahead
// of the text tokens and yields logits for the text positions. Each builder returns a struct with
// its input tensors to fill, its outputs to read and the graph. On failure the graph stays null
// although other fields may already be set, so the graph pointer is the one to test.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// The learned query and position tables may be stored as BF16 or F16 (kTable in nar_model.cpp), so
// they are cast before being added to F32 activations.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Unmasked multi-head attention: q [A, n_q, B], k and v [A, n_kv, B].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t heads) {
    // The width must be a multiple of heads, or the reshapes below fail; build_projector_graph
    // checks this before it calls.
    const int64_t a = q->ne[0], hd = a / heads, n_q = q->ne[1], n_kv = k->ne[1], batch = q->ne[2];
    auto split = [&](ggml_tensor* y, int64_t n) {
        y = ggml_reshape_4d(ctx, ggml_cont(ctx, y), hd, heads, n, batch);
        return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [hd, n, heads, B]
    };
    // The product is [n_kv, n_q, heads, B] and softmax runs over the first dimension, so each
    // query's weights over the keys sum to 1. The scale 1/sqrt(hd) is applied before the softmax.
    ggml_tensor* s = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, split(k, n_kv), split(q, n_q)), nullptr,
                                       1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
    // ggml_mul_mat contracts the first dimensions, so the values are turned to [n_kv, hd, heads,
    // B] to meet the weights along n_kv.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, split(v, n_kv), 1, 0, 2, 3));
    // Moving heads back beside hd, in contiguous memory, lets the reshape join them into rows of
    // width A again.
    ggml_tensor* o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, s), 0, 2, 1, 3));
    return ggml_reshape_3d(ctx, o, a, n_q, batch);
}

// A copy of x kept for the debug dumps; nothing without them.
ggml_tensor* tap(ggml_context* ctx, std::vector<ggml_tensor*>& taps, ggml_tensor* x, const char* name) {
    // Callers ignore the result and go on with x, so the copy is a side branch. Nothing downstream
    // depends on it, which is why taps are expanded into the graph separately.
    if (!debug::dump_active()) return x;
    ggml_tensor* t = debug::keep_for_dump(name_tensor(ggml_cont(ctx, x), name));
    taps.push_back(t);
    return t;
}

}  // namespace

// Runs t stacked mel rows through the encoder blocks, with the character CTC feedback at half
// depth, and joins the captured block outputs into cat_out. A null context, t below 1, a failed
// block or an unmatched layer index returns without a graph.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t) {
    EncoderGraph r;
    if (ctx == nullptr || t < 1) return r;
    const int32_t L = hp.enc_n_layers;
    // Assigning through the base fills just the inherited inputs and leaves the output fields at
    // their null defaults.
    static_cast<granite_conformer::EncoderInputs&>(r) = granite_conformer::encoder_inputs(ctx, hp, t);

    // Positive indices count blocks from 1, negative ones from the end.
    std::vector<int32_t> block_of;
    // With 16 blocks, 4 becomes block 3 and -1 becomes block 15; 0 and 1 both mean the first
    // block. An index out of range is not caught here but shows up later as a capture that was
    // never filled.
    for (int32_t k : hp.layer_indices) block_of.push_back(k > 0 ? k - 1 : (k < 0 ? k + L : 0));
    std::vector<ggml_tensor*> captures(hp.layer_indices.size(), nullptr);
    // The middle two lie on either side of the self-conditioning step. In a set, coinciding
    // indices collapse: 2 blocks give just 0 and 1.
    const std::set<int32_t> out_taps = {0, L / 2 - 1, L / 2, L - 1};

    const granite_conformer::Shape shape = granite_conformer::shape_of(hp);
    const granite_conformer::AttentionInputs in = r.attention(hp);
    ggml_tensor* x = linear(ctx, r.mel_in, w.input_linear_w, w.input_linear_b);
    tap(ctx, r.taps, x, "enc.input_linear.out");
    for (int32_t i = 0; i < L; ++i) {
        // The first block's steps are kept for the debug dumps.
        std::function<void(const char*, ggml_tensor*)> first_steps;
        if (i == 0) {
            first_steps = [&](const char* step, ggml_tensor* y) {
                tap(ctx, r.taps, y, ("enc.block.0." + std::string(step)).c_str());
            };
        }
        x = granite_conformer::block_forward(ctx, x, w.enc[static_cast<size_t>(i)], shape, in, t,
                                             first_steps);
        if (x == nullptr) return r;
        // With 16 blocks this fires after block 7. It needs at least 2 blocks, since L / 2 would
        // otherwise be 0 and never match; validate in nar_model.cpp enforces that.
        if (i + 1 == L / 2) {
            ggml_tensor* z = linear(ctx, x, w.ctc_w, w.ctc_b);
            r.ctc_logits = name_tensor(z, "enc.ctc_logits");
            ggml_set_output(z);
            ggml_tensor* p = ggml_soft_max(ctx, z);
            // Class 0 is the blank, so the first element of every row of p is its probability. The
            // view strides over whole rows, and the copy makes the t values contiguous for the
            // reshape.
            ggml_tensor* blank = ggml_cont(ctx, ggml_view_2d(ctx, p, 1, t, p->nb[1], 0));
            r.mid_blank_probs = name_tensor(ggml_reshape_1d(ctx, blank, t), "enc.mid_blank_probs");
            ggml_set_output(r.mid_blank_probs);
            // The class probabilities, projected back to model width, are added to the hidden
            // state, so the later blocks see the intermediate guess. This precedes the capture
            // below, so a capture of this block includes it.
            x = ggml_add(ctx, x, linear(ctx, p, w.bypass_w, w.bypass_b));
        }
        // There is no early exit because two indices may name the same block, such as -1 and 16 in
        // a 16-block encoder; each slot then gets the same tensor.
        for (size_t j = 0; j < block_of.size(); ++j) {
            if (block_of[j] == i) captures[j] = x;
        }
        if (out_taps.count(i) != 0) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            tap(ctx, r.taps, x, name);
        }
    }
    if (w.bpe_w != nullptr) {
        r.bpe_logits = name_tensor(linear(ctx, x, w.bpe_w, w.bpe_b), "enc.ctc_bpe_logits");
        ggml_set_output(r.bpe_logits);
    }
    ggml_tensor* cat = nullptr;
    for (size_t j = 0; j < captures.size(); ++j) {
        if (captures[j] == nullptr) {
            log_printf(kLogError, "granite_nar encoder: missing capture for layer index %d",
                       hp.layer_indices[j]);
            return r;
        }
        // Joining along the row width in the order of layer_indices matters: the projector cuts
        // the row into the same slices and gives each its own layer norm.
        cat = cat == nullptr ? captures[j] : ggml_concat(ctx, cat, captures[j], 0);
    }
    r.cat_out = name_tensor(ggml_cont(ctx, cat), "enc.cat_out");
    ggml_set_output(r.cat_out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log_printf(kLogError, "granite_nar encoder: ggml_new_graph_custom failed");
        return r;
    }
    // The blank probabilities and BPE logits feed nothing else, so they would not be computed
    // unless expanded as outputs of their own. The BPE logits are null without that head.
    for (ggml_tensor* o : {r.cat_out, r.ctc_logits, r.bpe_logits, r.mid_blank_probs}) {
        if (o != nullptr) ggml_build_forward_expand(gf, o);
    }
    for (ggml_tensor* o : r.taps) ggml_build_forward_expand(gf, o);
    r.graph = gf;
    return r;
}

// Cuts t encoder rows into windows of B frames and turns each window into Q = B / R embeddings by
// cross-attention.
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t) {
    ProjectorGraph r;
    const int32_t dp = hp.prj_hidden, heads = hp.prj_n_heads;
    if (heads < 1 || dp % heads != 0) {
        log_printf(kLogError, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", dp, heads);
        return r;
    }
    if (ctx == nullptr || t < 1) return r;
    const int32_t B = hp.prj_block_size, R = hp.prj_downsample_rate, Q = B / R;
    const int64_t de = hp.prj_encoder_dim, nc = static_cast<int64_t>(w.layer_norm_w.size());
    const float eps = hp.prj_layernorm_eps;
    // Rounds up to whole windows. With B = 15, R = 5 and t = 32 there are 3 windows, 9 queries and
    // 13 padding rows.
    r.n_windows = (t + B - 1) / B;
    r.n_queries = r.n_windows * Q;
    r.pad = r.n_windows * B - t;
    r.enc_in = graph_input(ctx, GGML_TYPE_F32, {de * nc, t}, "proj.enc_in");
    ggml_tensor* joined = nullptr;
    for (int64_t l = 0; l < nc; ++l) {
        // Slice l starts l * de floats into every row. The view is strided, so it is copied to
        // contiguous memory before the norm.
        ggml_tensor* part = ggml_cont(ctx, ggml_view_2d(ctx, r.enc_in, de, t, r.enc_in->nb[1],
                                                        static_cast<size_t>(l * de) * sizeof(float)));
        part = norm(ctx, part, w.layer_norm_w[static_cast<size_t>(l)], w.layer_norm_b[static_cast<size_t>(l)],
                    eps);
        joined = joined == nullptr ? part : ggml_concat(ctx, joined, part, 0);
    }
    ggml_tensor* h = ggml_gelu(ctx, linear(ctx, joined, w.layer_projector_w, w.layer_projector_b));
    // The padding is a graph input that must be filled before computing. It joins after the
    // projection and GELU, so the projector's bias does not touch it. When t is a multiple of B,
    // pad_zero stays null.
    if (r.pad > 0) {
        r.pad_zero = graph_input(ctx, GGML_TYPE_F32, {dp, r.pad}, "proj.t_pad_zero");
        h = ggml_concat(ctx, h, r.pad_zero, 1);
    }
    ggml_tensor* frames = ggml_reshape_3d(ctx, h, dp, B, r.n_windows);
    // Positions go to the keys and values alone; the pooled queries below start from the frames
    // without them. One table of B rows is broadcast over all windows.
    ggml_tensor* kv = ggml_add(ctx, frames, as_f32(ctx, w.window_positions));
    // ggml_mean averages the first dimension, so the R frames of each group are moved there. With
    // B = 15 and R = 5, query 0 is the mean of frames 0 to 4 and query 1 of frames 5 to 9, padding
    // rows included.
    ggml_tensor* grouped =
        ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, frames, dp, R, Q, r.n_windows), 1, 0, 2,
                                    3));  // [R, dp, Q, N_w]
    ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mean(ctx, grouped), dp, Q, r.n_windows);
    q = ggml_add(ctx, q, as_f32(ctx, w.query));
    // Each block is a pre-norm cross-attention and feed-forward, both residual. Windows sit in the
    // batch dimension, so queries attend within their own window only, and kv stays the same for
    // all blocks.
    for (const QFormerBlock& l : w.qformer) {
        ggml_tensor* a = norm(ctx, q, l.norm_attn_w, l.norm_attn_b, eps);
        ggml_tensor* o = attention(ctx, linear(ctx, a, l.q_w, l.q_b), linear(ctx, kv, l.k_w, l.k_b),
                                   linear(ctx, kv, l.v_w, l.v_b), heads);
        q = ggml_add(ctx, q, linear(ctx, o, l.out_w, l.out_b));
        ggml_tensor* f = norm(ctx, q, l.norm_ffn_w, l.norm_ffn_b, eps);
        f = linear(ctx, ggml_silu(ctx, linear(ctx, f, l.fc1_w, l.fc1_b)), l.fc2_w, l.fc2_b);
        q = ggml_add(ctx, q, f);
    }
    r.qformer_out = debug::keep_for_dump(name_tensor(q, "proj.qformer.out"));
    ggml_tensor* y = ggml_reshape_2d(ctx, norm(ctx, q, w.out_norm_w, w.out_norm_b, eps), dp, r.n_queries);
    r.out = name_tensor(linear(ctx, y, w.out_linear_w, w.out_linear_b), "proj.out");
    ggml_set_output(r.out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 4096, false);
    if (gf == nullptr) {
        log_printf(kLogError, "granite_nar projector: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(gf, r.out);
    ggml_build_forward_expand(gf, r.qformer_out);
    r.graph = gf;
    return r;
}

// Lays out audio embeddings first and text slots after them, runs all decoder blocks over the
// whole sequence at once and returns logits for the text part alone.
DecoderGraph build_decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_audio,
                                 int32_t n_text) {
    DecoderGraph r;
    if (ctx == nullptr || n_audio < 1 || n_text < 1) {
        log_printf(kLogError, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
        return r;
    }
    const int64_t D = hp.dec_hidden, hd = hp.dec_head_dim, hq = hp.dec_n_heads, hkv = hp.dec_n_kv_heads;
    const int64_t n = static_cast<int64_t>(n_audio) + n_text;
    r.n_audio = n_audio;
    r.n_text = n_text;
    r.n_total = static_cast<int32_t>(n);
    r.audio_in = graph_input(ctx, GGML_TYPE_F32, {D, n_audio}, "dec.audio_in");
    r.text_ids = graph_input(ctx, GGML_TYPE_I32, {n_text}, "dec.text_ids");
    r.positions = graph_input(ctx, GGML_TYPE_I32, {n}, "dec.positions");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log_printf(kLogError, "granite_nar decoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_tensor* e = as_f32(ctx, ggml_get_rows(ctx, w.token_embd, r.text_ids));
    ggml_tensor* x = ggml_concat(ctx, r.audio_in, e, 1);
    r.flat_embeds = debug::keep_for_dump(name_tensor(x, "dec.flat_embeds"));
    // The multiplier scales audio and text alike, so the audio embeddings must be supplied with
    // that in mind. The dumped flat_embeds are the values before scaling.
    x = ggml_scale(ctx, x, hp.embedding_multiplier);
    // ggml_rope_ext matches positions against the third dimension, so this runs on [hd, heads, n],
    // before the permutes. Queries and keys are rotated, values are not.
    auto rope = [&](ggml_tensor* a) {
        return ggml_rope_ext(ctx, a, r.positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX,
                             hp.dec_max_positions, hp.dec_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    for (const DecoderBlock& l : w.dec) {
        ggml_tensor* a = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), l.norm_attn);
        ggml_tensor* q = rope(ggml_reshape_3d(ctx, mul_mat_w(ctx, l.q, a), hd, hq, n));
        ggml_tensor* k = rope(ggml_reshape_3d(ctx, mul_mat_w(ctx, l.k, a), hd, hkv, n));
        ggml_tensor* v = ggml_reshape_3d(ctx, mul_mat_w(ctx, l.v, a), hd, hkv, n);
        // With 12 query heads and 4 key heads, query heads 0 to 2 share key head 0; the query
        // count must be a multiple of the key count. The null mask lets every position attend to
        // all others, and attention_multiplier takes the place of 1/sqrt(hd).
        ggml_tensor* qp = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, n, hq]
        ggml_tensor* kp = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));  // [hd, n, hkv]
        // The product broadcasts each key head over its group of query heads.
        ggml_tensor* s =
            ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, kp, qp), nullptr, hp.attention_multiplier, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [n, hd, hkv]
        ggml_tensor* o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, s), 0, 2, 1, 3));
        o = mul_mat_w(ctx, l.o, ggml_reshape_2d(ctx, o, hd * hq, n));
        x = ggml_add(ctx, x, ggml_scale(ctx, o, hp.residual_multiplier));
        ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), l.norm_ffn);
        // The SiLU of one projection gates the other element by element before l.down brings the
        // width back.
        f = ggml_mul(ctx, ggml_silu(ctx, mul_mat_w(ctx, l.gate, f)), mul_mat_w(ctx, l.up, f));
        x = ggml_add(ctx, x, ggml_scale(ctx, mul_mat_w(ctx, l.down, f), hp.residual_multiplier));
    }
    ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
    // Skips the first n_audio rows: with 30 audio and 9 text positions, rows 30 to 38 remain.
    // Cutting here spares the audio rows the costly product with the vocabulary.
    y = ggml_cont(ctx, ggml_view_2d(ctx, y, D, n_text, y->nb[1], static_cast<size_t>(n_audio) * y->nb[1]));
    // The token embedding table doubles as the output projection.
    ggml_tensor* logits = mul_mat_w(ctx, w.token_embd, y);
    if (hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f)
        logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
    r.text_logits = name_tensor(logits, "dec.text_logits");
    ggml_set_output(logits);
    ggml_build_forward_expand(gf, logits);
    ggml_build_forward_expand(gf, r.flat_embeds);
    r.graph = gf;
    return r;
}

}  // namespace transcribe::granite_nar
