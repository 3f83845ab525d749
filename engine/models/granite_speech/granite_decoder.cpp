// Prefill and step graphs of the Granite decoder, single and batched, on the
// family's own block (the shared causal blocks know no multipliers).
#include "engine/models/granite_speech/granite_decoder.h"

#include <cstdio>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"

namespace transcribe::granite {
namespace {

// How a block stores its new keys and values: copied into rows 0 .. T-1 of
// a single-sequence cache, or written at run-time slots.
struct BlockIo {
    int64_t t = 1;             // new tokens per sequence
    int64_t n_seq = 1;         // sequences (the cache's)
    int64_t n_kv = 0;          // cached rows attended to
    // Needed when the sequences stand at different lengths; otherwise one list of positions serves
    // all of them.
    bool per_seq_pos = false;  // one token per sequence, positions along the sequences
    ggml_tensor* mask = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* kv_idx = nullptr;  // null: copy into rows 0 .. T-1
    bool flash = true;
    // Allows the joined gate and up matrix where a block has one; false forces the two separate
    // matrices.
    bool packed_ffn = true;
};

// Rotary embedding over the whole head width. ggml takes one position per index of dimension 2, so
// a must be [head_dim, heads, tokens, ...] with as many positions as tokens. The extension factor
// of 0 turns YaRN off, which leaves the last two numbers without effect.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* a, ggml_tensor* positions, const Hparams& hp) {
    return ggml_rope_ext(ctx, a, positions, nullptr, hp.dec_head_dim, GGML_ROPE_TYPE_NEOX,
                         hp.dec_max_positions, hp.dec_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// The cache's rows of layer il as [head_dim, n_kv, n_kv_heads, n_seq].
ggml_tensor* cached(ggml_context* ctx, ggml_tensor* cache, const KvCache& c, const Hparams& hp, int32_t il,
                    int64_t n_kv) {
    const size_t es = ggml_element_size(cache);
    // A row holds one position with all its key heads side by side; n_ctx rows make a sequence,
    // n_seq sequences a layer. The view steps by row along positions and by one head width along
    // heads, which swaps the two without a copy. With head_dim 64, 4 heads and 2-byte elements,
    // position 1 starts at byte 512 and head 1 at byte 128.
    const size_t row = static_cast<size_t>(hp.dec_n_kv_heads) * hp.dec_head_dim * es;
    return ggml_view_4d(ctx, cache, hp.dec_head_dim, n_kv, hp.dec_n_kv_heads, c.n_seq, row,
                        static_cast<size_t>(hp.dec_head_dim) * es, row * static_cast<size_t>(c.n_ctx),
                        static_cast<size_t>(il) * c.n_seq * c.n_ctx * row);
}

// Adds the write of one layer's new keys or values to the graph at once. The views that read the
// cache do not depend on the write as far as ggml can tell, so only the node order makes the
// attention see the new rows. Call it before anything that uses those views is expanded.
void store(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* src, ggml_tensor* cache, const KvCache& c,
           const Hparams& hp, int32_t il, const BlockIo& io) {
    const int64_t dk = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;
    const size_t row = static_cast<size_t>(dk) * ggml_element_size(cache);
    const size_t layer = static_cast<size_t>(il) * c.n_seq * c.n_ctx * row;
    if (io.kv_idx == nullptr) {
        // The rows of one sequence lie next to each other, so a flat copy of t rows from the start
        // of the layer is enough.
        ggml_tensor* view = ggml_view_1d(ctx, cache, io.t * dk, layer);
        ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, src, io.t * dk), view));
        return;
    }
    // Here the layer is seen as [dk, n_ctx, n_seq], and each index counts rows within its own
    // sequence, not across the batch.
    ggml_tensor* rows = ggml_view_3d(ctx, cache, dk, c.n_ctx, c.n_seq, row, row * c.n_ctx, layer);
    ggml_tensor* idx = ggml_reshape_2d(ctx, io.kv_idx, io.t, io.n_seq);
    ggml_build_forward_expand(gf,
                              ggml_set_rows(ctx, rows, ggml_reshape_3d(ctx, src, dk, io.t, io.n_seq), idx));
}

// One block over x [D, t x n_seq].
ggml_tensor* block(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const DecoderBlock& l,
                   const Hparams& hp, const KvCache& c, int32_t il, const BlockIo& io) {
    const int64_t hd = hp.dec_head_dim, hq = hp.dec_n_heads, hkv = hp.dec_n_kv_heads;
    // Puts the axis that the positions follow into dimension 2 for the rotation. In a batched step
    // with 4 sequences the queries are [hd, hq, 4, 1] with four positions; in a prefill they are
    // [hd, hq, T, B] and the sequences share T positions.
    const int64_t rows = io.per_seq_pos ? io.n_seq : io.t, outer = io.per_seq_pos ? 1 : io.n_seq;
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), l.norm_attn);
    ggml_tensor* q =
        rope(ctx, ggml_reshape_4d(ctx, mul_mat_w(ctx, l.q, h), hd, hq, rows, outer), io.positions, hp);
    ggml_tensor* k =
        rope(ctx, ggml_reshape_4d(ctx, mul_mat_w(ctx, l.k, h), hd, hkv, rows, outer), io.positions, hp);
    ggml_tensor* v = mul_mat_w(ctx, l.v, h);
    // Back to tokens in dimension 2 and sequences in dimension 3, the order the attention needs;
    // for a batched step this moves the sequences over.
    q = ggml_reshape_4d(ctx, q, hd, hq, io.t, io.n_seq);
    store(ctx, gf, k, c.k, c, hp, il, io);
    store(ctx, gf, v, c.v, c, hp, il, io);
    // The new keys and values are read back from the cache along with the older rows, so both
    // stores above have to come first.
    ggml_tensor* kc = cached(ctx, c.k, c, hp, il, io.n_kv);
    ggml_tensor* vc = cached(ctx, c.v, c, hp, il, io.n_kv);
    ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, t, hq, n_seq]
    ggml_tensor* attn = nullptr;
    if (io.flash) {
        attn = flash_attention(ctx, qp, kc, vc, io.mask, hp.attention_multiplier);
    } else {
        // The product broadcasts each key head over its group of query heads.
        ggml_tensor* scores = ggml_mul_mat(ctx, ggml_cast(ctx, kc, GGML_TYPE_F32), ggml_cont(ctx, qp));
        // The configured multiplier scales the scores in place of the usual 1 / sqrt(head_dim);
        // the mask is added after scaling.
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, io.mask, hp.attention_multiplier, 0.0f);
        // The values are turned to [n_kv, hd, ...] so that the product with the probabilities sums
        // over the cached rows. The result is then permuted back and made contiguous, as the
        // reshape that joins the heads requires.
        ggml_tensor* vt = ggml_cast(ctx, ggml_permute(ctx, vc, 1, 0, 2, 3), GGML_TYPE_F32);
        attn = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));
    }
    attn = ggml_reshape_2d(ctx, attn, hd * hq, io.t * io.n_seq);
    // The multiplier applies to the attention branch alone; x itself passes on unscaled, and the
    // same holds for the feed-forward branch below.
    x = ggml_add(ctx, x, ggml_scale(ctx, mul_mat_w(ctx, l.o, attn), hp.residual_multiplier));
    h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), l.norm_ffn);
    ggml_tensor* f = nullptr;
    if (io.packed_ffn && l.gate_up != nullptr) {
        // The product yields both halves at once, and ggml_swiglu applies SiLU to the first half
        // and multiplies by the second. The gate rows must therefore come first in gate_up, which
        // then gives the same result as the other branch.
        f = ggml_swiglu(ctx, mul_mat_w(ctx, l.gate_up, h));
    } else {
        f = ggml_mul(ctx, ggml_silu(ctx, mul_mat_w(ctx, l.gate, h)), mul_mat_w(ctx, l.up, h));
    }
    return ggml_add(ctx, x, ggml_scale(ctx, mul_mat_w(ctx, l.down, f), hp.residual_multiplier));
}

// Output norm, head and logits scaling over y [D, n] -> [V, n].
ggml_tensor* head(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* y) {
    // Expects y to be normed already; each builder calls final_norm first.
    ggml_tensor* logits = mul_mat_w(ctx, w.output, y);
    // A scaling of zero or less leaves the logits as they are, which also avoids a division by
    // zero. The division does not change which token is largest.
    return hp.logits_scaling > 0.0f ? ggml_scale(ctx, logits, 1.0f / hp.logits_scaling) : logits;
}

ggml_tensor* final_norm(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

// A view of columns first to first + count - 1 that shares memory with e.
ggml_tensor* columns(ggml_context* ctx, ggml_tensor* e, int64_t first, int64_t count) {
    return ggml_view_2d(ctx, e, e->ne[0], count, e->nb[1], static_cast<size_t>(first) * e->nb[1]);
}

}  // namespace

// Builds the graph that runs a whole prompt of one sequence and fills cache rows 0 to t - 1. The
// audio takes the place of the token embeddings between prefix and suffix. On a failed check the
// function returns before it sets graph, so callers have to test that field.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                 int32_t t, int32_t n_audio, int32_t prefix, int32_t suffix, bool flash) {
    PrefillGraph r;
    if (ctx == nullptr || t < 1 || n_audio < 1) {
        log_printf(kLogError, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", t, n_audio);
        return r;
    }
    // The three parts must cover the prompt exactly, for example 4 + 100 + 12 = 116. The sum is
    // taken in 64 bits so that large values cannot wrap round to a match.
    if (prefix < 0 || suffix < 0 || static_cast<int64_t>(prefix) + n_audio + suffix != t) {
        log_printf(kLogError, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", prefix,
                   n_audio, suffix, t);
        return r;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_printf(kLogError, "granite decoder: kv_cache not initialized");
        return r;
    }
    if (t > cache.n_ctx) {
        log_printf(kLogError, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t, cache.n_ctx);
        return r;
    }
    r.t = t;
    r.n_audio = n_audio;
    r.prefix = prefix;
    r.suffix = suffix;
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t}, "dec.input_ids");
    r.audio = graph_input(ctx, GGML_TYPE_F32, {hp.dec_hidden, n_audio}, "dec.audio_features");
    r.positions = graph_input(ctx, GGML_TYPE_I32, {t}, "dec.positions");
    // Nothing in the graph makes the attention causal; that comes entirely from the values the
    // caller writes here.
    r.mask = graph_input(ctx, GGML_TYPE_F16, {t, t}, "dec.attn_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log_printf(kLogError, "granite decoder: ggml_new_graph_custom failed");
        return r;
    }
    // Looks up all t ids, including those at the audio positions, so these must be valid ids too
    // even though their embeddings are dropped.
    ggml_tensor* e = name_tensor(ggml_get_rows(ctx, w.token_embd, r.input_ids), "dec.token_emb");
    r.dumps[0] = e;
    ggml_tensor* x = r.audio;
    // With prefix 4, 100 audio frames and suffix 12, this joins columns 0 to 3, the audio, and
    // columns 104 to 115. An empty part is skipped, since there is nothing to join.
    if (prefix > 0) x = ggml_concat(ctx, columns(ctx, e, 0, prefix), x, 1);
    if (suffix > 0) x = ggml_concat(ctx, x, columns(ctx, e, prefix + n_audio, suffix), 1);
    r.dumps[1] = x = name_tensor(x, "dec.audio_injected");
    // Comes after the join, so the audio features are scaled like the text and must be passed in
    // unscaled.
    x = ggml_scale(ctx, x, hp.embedding_multiplier);
    BlockIo io;
    io.t = t;
    io.n_kv = t;
    io.mask = r.mask;
    io.positions = r.positions;
    io.flash = flash;
    // This path therefore needs the separate gate and up matrices in each block.
    io.packed_ffn = false;
    // Dumps the first, middle and last block: 0, 20 and 39 of 40 layers. In a one-layer model all
    // three are the same tensor.
    const int32_t last = hp.dec_n_layers - 1, mid = hp.dec_n_layers / 2;
    for (int32_t il = 0; il <= last; ++il) {
        x = block(ctx, gf, x, w.dec[static_cast<size_t>(il)], hp, cache, il, io);
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%d.out", il);
        if (il == 0) r.dumps[2] = name_tensor(x, name);
        if (il == mid) r.dumps[3] = name_tensor(x, name);
        if (il == last) r.dumps[4] = name_tensor(x, name);
    }
    ggml_tensor* y = name_tensor(final_norm(ctx, w, hp, x), "dec.out_before_head");
    r.dumps[5] = y;
    // Just the last position predicts the next token, so the head runs on one column instead of
    // producing t rows of vocabulary size.
    ggml_tensor* logits = head(ctx, w, hp, ggml_cont(ctx, columns(ctx, y, t - 1, 1)));
    r.logits = name_tensor(ggml_reshape_1d(ctx, logits, hp.dec_vocab), "dec.logits_raw");
    // Marks the tensor as an output so that the graph allocator does not reuse its memory.
    ggml_set_output(r.logits);
    ggml_build_forward_expand(gf, r.logits);
    for (ggml_tensor* d : r.dumps) {
        if (d != nullptr) ggml_build_forward_expand(gf, debug::keep_for_dump(d));
    }
    r.graph = gf;
    return r;
}

// Builds the graph for one new token of one sequence. Its shape depends on max_n_kv alone, and the
// token, its position and its cache row are inputs, so the same graph can serve successive tokens.
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                           int32_t max_n_kv, bool flash) {
    StepGraph r;
    if (ctx == nullptr || max_n_kv < 1) {
        log_printf(kLogError, "granite step: invalid arg (max_n_kv=%d)", max_n_kv);
        return r;
    }
    if (cache.k == nullptr) {
        log_printf(kLogError, "granite step: kv_cache not initialized");
        return r;
    }
    if (max_n_kv > cache.n_ctx) {
        log_printf(kLogError, "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return r;
    }
    r.max_n_kv = max_n_kv;
    r.input_id = graph_input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
    r.position = graph_input(ctx, GGML_TYPE_I32, {1}, "step.position");
    r.kv_idx = graph_input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
    // The attention spans all max_n_kv rows, so the mask has to hide those not yet written and
    // leave open the row that kv_idx names.
    r.mask = graph_input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "granite step: ggml_new_graph_custom failed");
        return r;
    }
    ggml_tensor* x = ggml_scale(ctx, ggml_get_rows(ctx, w.token_embd, r.input_id), hp.embedding_multiplier);
    // Token and sequence counts keep their default of 1.
    BlockIo io;
    io.n_kv = max_n_kv;
    io.mask = r.mask;
    io.positions = r.position;
    io.kv_idx = r.kv_idx;
    io.flash = flash;
    for (int32_t il = 0; il < hp.dec_n_layers; ++il)
        x = block(ctx, gf, x, w.dec[static_cast<size_t>(il)], hp, cache, il, io);
    r.logits = name_tensor(ggml_reshape_1d(ctx, head(ctx, w, hp, final_norm(ctx, w, hp, x)), hp.dec_vocab),
                           "step.logits");
    // Lets a greedy caller read back one id instead of the whole row of logits.
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "step.argmax");
    ggml_set_output(r.logits);
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    ggml_build_forward_expand(gf, r.logits);
    r.graph = gf;
    return r;
}

// Prefills n prompts, padded to t_max, in one graph. Audio and text are mixed by a mask instead of
// being joined, because the audio may begin and end elsewhere in each prompt while the graph has
// one fixed shape.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                const KvCache& cache, int32_t t_max, int32_t a_max, int32_t n,
                                                bool flash) {
    BatchedPrefillGraph r;
    // The setup of io below leaves flash at its default of true, so a request without it has to be
    // refused here. The cache must have been made for exactly n sequences.
    if (!flash || ctx == nullptr || t_max < 1 || a_max < 1 || n < 1 || cache.k == nullptr ||
        cache.n_seq != n || cache.n_ctx < t_max) {
        log_printf(kLogError, "granite prefill(batched): invalid arg");
        return r;
    }
    const int64_t D = hp.dec_hidden, T = t_max, B = n;
    auto in = [&](ggml_type type, std::initializer_list<int64_t> ne) {
        ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.begin());
        ggml_set_input(t);
        return t;
    };
    r.ids = in(GGML_TYPE_I32, {T, B});
    r.audio = in(GGML_TYPE_F32, {D, T * B});
    r.text_mask = in(GGML_TYPE_F32, {1, T * B});
    r.positions = in(GGML_TYPE_I32, {T});
    // Positions and mask have no sequence dimension, so all prompts share them.
    r.mask = in(GGML_TYPE_F16, {T, T});
    r.kv_idx = in(GGML_TYPE_I64, {T, B});
    r.last = in(GGML_TYPE_I32, {1, B});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log_printf(kLogError, "granite prefill(batched): ggml_new_graph_custom failed");
        return r;
    }
    ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, r.ids, T * B));
    // A mask of 1 keeps a token embedding and 0 removes it. The audio tensor has to be zero at the
    // text positions, because it is added everywhere.
    ggml_tensor* x =
        ggml_scale(ctx, ggml_add(ctx, ggml_mul(ctx, e, r.text_mask), r.audio), hp.embedding_multiplier);
    BlockIo io;
    io.t = T;
    io.n_seq = B;
    io.n_kv = T;
    io.mask = r.mask;
    io.positions = r.positions;
    io.kv_idx = r.kv_idx;
    for (int32_t il = 0; il < hp.dec_n_layers; ++il)
        x = block(ctx, gf, x, w.dec[static_cast<size_t>(il)], hp, cache, il, io);
    // Picks one column per sequence, and the index counts within that sequence: a prompt of 40
    // tokens padded at its end to 50 uses 39. The head then runs on B columns instead of T x B.
    ggml_tensor* h = ggml_reshape_2d(ctx, ggml_get_rows(ctx, ggml_reshape_3d(ctx, x, D, T, B), r.last), D, B);
    r.logits = head(ctx, w, hp, final_norm(ctx, w, hp, h));
    r.argmax = ggml_argmax(ctx, r.logits);
    ggml_set_output(r.logits);
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    ggml_build_forward_expand(gf, r.logits);
    r.graph = gf;
    return r;
}

// Builds the graph that advances n sequences by one token each. Unlike the batched prefill,
// position, cache row and mask are given per sequence, since the prompts may have had different
// lengths.
StepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const KvCache& cache, int32_t n_kv, int32_t n, bool flash) {
    StepGraph r;
    if (!flash || ctx == nullptr || n_kv < 1 || n < 1 || cache.k == nullptr || cache.n_seq != n ||
        cache.n_ctx < n_kv) {
        log_printf(kLogError, "granite step(batched): invalid arg");
        return r;
    }
    auto in = [&](ggml_type type, std::initializer_list<int64_t> ne) {
        ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.begin());
        ggml_set_input(t);
        return t;
    };
    r.max_n_kv = n_kv;
    r.input_id = in(GGML_TYPE_I32, {n});
    r.position = in(GGML_TYPE_I32, {n});
    r.kv_idx = in(GGML_TYPE_I64, {1, n});
    // One mask row per sequence. With lengths 30 and 45, for example, rows 30 to 44 must be hidden
    // from the first sequence but open to the second.
    r.mask = in(GGML_TYPE_F16, {n_kv, 1, 1, n});
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "granite step(batched): ggml_new_graph_custom failed");
        return r;
    }
    ggml_tensor* x = ggml_scale(ctx, ggml_get_rows(ctx, w.token_embd, r.input_id), hp.embedding_multiplier);
    BlockIo io;
    io.n_seq = n;
    io.n_kv = n_kv;
    // Makes block rotate along the sequences, to match the n entries of the position input.
    io.per_seq_pos = true;
    io.mask = r.mask;
    io.positions = r.position;
    io.kv_idx = r.kv_idx;
    for (int32_t il = 0; il < hp.dec_n_layers; ++il)
        x = block(ctx, gf, x, w.dec[static_cast<size_t>(il)], hp, cache, il, io);
    r.logits = head(ctx, w, hp, final_norm(ctx, w, hp, x));
    // One id per sequence, taken over the vocabulary dimension of the [V, n] logits.
    r.argmax = ggml_argmax(ctx, r.logits);
    ggml_set_output(r.logits);
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    ggml_build_forward_expand(gf, r.logits);
    r.graph = gf;
    return r;
}

}  // namespace transcribe::granite
