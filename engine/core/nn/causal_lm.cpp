// Decoder blocks, caches and packed weights of the causal language model.
#include "engine/core/nn/causal_lm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "ggml-alloc.h"

namespace transcribe {

// Builds the ggml graphs of a decoder-only transformer and manages the tensors they read:
// feed-forward weights packed gate over up, and a flat key/value cache cut into regions by layer
// and sequence. The block functions add one layer: project the rows, write keys and values into
// the cache, view them back, attend, then run the feed-forward. The graph builders make the
// inputs, chain those blocks, add norm and head, and hand back the tensors; the two input setters
// fill them once the graph has memory. Graphs hold views into the cache, so it must be allocated
// before they are built and outlive them.
void GateUpPack::reset() {
    // Packed tensors that were placed on the loaded weights live in the gate's own buffer, which
    // this leaves alone. The tensor headers go with ctx, so the pointers handed out through the
    // entries dangle after a reset.
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

namespace {

// up's bytes begin where gate's end, in one buffer: the packed tensor can be
// the two where they lie, with no copy of either.
bool lie_together(const ggml_tensor* gate, const ggml_tensor* up) {
    // The buffers are compared first because addresses from two buffers say nothing about
    // adjacency. A gate of 4100 bytes followed by an up that starts at byte 4128 for alignment
    // fails the last test and is copied instead.
    return gate->buffer == up->buffer && gate->view_src == nullptr && up->view_src == nullptr &&
           ggml_is_contiguous(gate) && ggml_is_contiguous(up) &&
           static_cast<const char*>(gate->data) + ggml_nbytes(gate) == static_cast<const char*>(up->data);
}

}  // namespace

// Gives each entry one [hidden, 2·intermediate] tensor, gate rows first, so that finish() gets
// both halves of the feed-forward from a single product. It works in passes: create the headers,
// check sizes, place what can share the loaded bytes, copy the rest. pack must come in empty,
// because its ctx is overwritten; after a false return it may still own a context, and some
// entries may already point at tensors without data.
bool pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                  const std::vector<GateUpEntry>& entries, GateUpPack& pack, const char* name) {
    if (backend == nullptr || hidden < 1 || intermediate < 1 || entries.empty()) {
        log_printf(kLogError, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name, hidden,
                   intermediate, entries.size());
        return false;
    }
    ggml_init_params params{};
    // With no_alloc the context holds headers alone, one per entry plus some slack; the data comes
    // from a weight buffer or from pack.buffer further down.
    params.mem_size = entries.size() * ggml_tensor_overhead() + 1024;
    params.no_alloc = true;
    pack.ctx = ggml_init(params);
    if (pack.ctx == nullptr) {
        log_printf(kLogError, "%s: pack_gate_up ggml_init failed", name);
        return false;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry& e = entries[i];
        if (e.gate == nullptr || e.up == nullptr || e.packed == nullptr) {
            log_printf(kLogError, "%s: pack_gate_up entry %zu has null member", name, i);
            return false;
        }
        // Both ways of filling the packed tensor need existing bytes, to share or to read, so
        // weights that have not been loaded yet stop here.
        if (e.gate->buffer == nullptr || e.up->buffer == nullptr) {
            log_printf(kLogError, "%s: pack_gate_up entry %zu has no back-end data", name, i);
            return false;
        }
        // The packed tensor has a single type and its bytes are joined without conversion, so the
        // two halves must agree.
        if (e.gate->type != e.up->type) {
            log_printf(kLogError, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                       static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
            return false;
        }
        // Joining along the second dimension keeps whole rows together, so block-quantized types
        // can be joined byte for byte as well. With hidden 2048 and intermediate 8192 the shape is
        // [2048, 16384].
        ggml_tensor* t =
            ggml_new_tensor_2d(pack.ctx, e.gate->type, hidden, 2 * static_cast<int64_t>(intermediate));
        if (t == nullptr) {
            log_printf(kLogError, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
            return false;
        }
        *e.packed = t;
    }
    // The sizes are checked before anything is placed or written.
    size_t together = 0;
    for (const GateUpEntry& e : entries) {
        const ggml_tensor* t = *e.packed;
        const size_t gate_bytes = ggml_nbytes(e.gate);
        const size_t up_bytes = ggml_nbytes(e.up);
        // Catches weights whose real shape differs from hidden x intermediate. For F16 with hidden
        // 4 and intermediate 6, gate and up are 48 bytes each and the packed tensor 4·12·2 = 96. A
        // larger packed tensor laid over the loaded bytes would run past the end of up.
        if (ggml_nbytes(t) != gate_bytes + up_bytes) {
            log_printf(kLogError, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", name, ggml_nbytes(t),
                       gate_bytes, up_bytes);
            return false;
        }
        together += lie_together(e.gate, e.up) ? 1 : 0;
    }
    // Weights loaded in the files' order lie gate, then up: those packed
    // tensors are the loaded bytes themselves, so the weights are held once.
    for (const GateUpEntry& e : entries) {
        if (!lie_together(e.gate, e.up)) continue;
        // Gives the header the gate's address and buffer, with no bytes moved. From here the
        // loaded weights' buffer has to outlive the packed tensor. This must precede the context
        // allocation below, which skips tensors that already have data.
        if (ggml_backend_tensor_alloc(e.gate->buffer, *e.packed, e.gate->data) != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "%s: pack_gate_up could not place a tensor on its weights", name);
            return false;
        }
    }
    // With nothing left to place, ggml_backend_alloc_ctx_tensors would return null, which the
    // check below would take for a failed allocation.
    if (together == entries.size()) return true;
    pack.buffer = ggml_backend_alloc_ctx_tensors(pack.ctx, backend);
    if (pack.buffer == nullptr) {
        log_printf(kLogError, "%s: pack_gate_up backend buffer alloc failed", name);
        return false;
    }
    // Marks the buffer as weights, which ggml's scheduler uses to run the operations that read
    // them on the back end that holds them.
    ggml_backend_buffer_set_usage(pack.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // The copy goes through host memory because a back end's memory need not be addressable from
    // here. One vector serves all entries and only grows, to the largest half seen.
    std::vector<unsigned char> staging;
    for (const GateUpEntry& e : entries) {
        ggml_tensor* t = *e.packed;
        // Tensors placed on their loaded weights carry the gate's buffer, so this leaves just the
        // ones that were allocated here and are still unfilled.
        if (t->buffer != pack.buffer) continue;
        const size_t gate_bytes = ggml_nbytes(e.gate);
        const size_t up_bytes = ggml_nbytes(e.up);
        staging.resize(std::max({staging.size(), gate_bytes, up_bytes}));
        ggml_backend_tensor_get(e.gate, staging.data(), 0, gate_bytes);
        ggml_backend_tensor_set(t, staging.data(), 0, gate_bytes);
        ggml_backend_tensor_get(e.up, staging.data(), 0, up_bytes);
        // up starts right behind the gate's bytes, the same layout lie_together looks for, so
        // shared and copied tensors read alike.
        ggml_backend_tensor_set(t, staging.data(), gate_bytes, up_bytes);
    }
    return true;
}

namespace causal_lm {
namespace {

// Makes two flat tensors of n_elements each; the split into layers, sequences and heads exists
// only in the views taken later. The cache is written after the last step that can fail, so a
// false return leaves it as it was. What it held before is overwritten, not freed, and n_ctx and
// n_seq are left for the caller to set.
bool kv_alloc(KvCache& cache, ggml_backend_t backend, int64_t n_elements, int32_t kv_type, const char* who,
              const char* k_name, const char* v_name) {
    if (kv_type != GGML_TYPE_F32 && kv_type != GGML_TYPE_F16) {
        log_printf(kLogError, "causal_lm %s: unsupported kv_type=%d", who, kv_type);
        return false;
    }
    // A size list with a zero or negative member arrives here as -1 from elements(), so the
    // callers need no size checks of their own.
    if (backend == nullptr || n_elements <= 0) {
        log_printf(kLogError, "causal_lm %s: bad geometry (%lld elements)", who,
                   static_cast<long long>(n_elements));
        return false;
    }
    ggml_init_params params{};
    params.mem_size = 2 * ggml_tensor_overhead() + 256;
    params.no_alloc = true;
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) {
        log_printf(kLogError, "causal_lm %s: ggml_init failed", who);
        return false;
    }
    ggml_tensor* k = ggml_new_tensor_1d(ctx, static_cast<ggml_type>(kv_type), n_elements);
    ggml_tensor* v = ggml_new_tensor_1d(ctx, static_cast<ggml_type>(kv_type), n_elements);
    ggml_set_name(k, k_name);
    ggml_set_name(v, v_name);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        log_printf(kLogError, "causal_lm %s: buffer alloc failed", who);
        ggml_free(ctx);
        return false;
    }
    // A step attends over a window that includes slots not written yet. Their attention weight is
    // zero, but zero times a stray NaN is still NaN, so the memory starts as zeros.
    ggml_backend_buffer_clear(buffer, 0);
    cache.k = k;
    cache.v = v;
    cache.ctx = ctx;
    cache.buffer = buffer;
    cache.n_past = 0;
    cache.n_filled = 0;
    return true;
}

// Products of positive sizes, or -1 when one is not positive.
int64_t elements(std::initializer_list<int32_t> sizes) {
    int64_t n = 1;
    for (int32_t s : sizes) {
        if (s <= 0) return -1;
        // The product is kept in 64 bits: 4096 positions x 8 heads x 128 x 32 layers is 2^27, and
        // 16 sequences bring it to 2^31, one more than an int32_t can hold.
        n *= s;
    }
    return n;
}

// The width of one cached row, the key/value heads of one position side by side: 8 heads of 128
// give 1024 elements.
int64_t kv_dim(const BlockParams& p) {
    return static_cast<int64_t>(p.n_head_kv) * p.head_dim;
}

// Layers x sequences the cache holds for these parameters.
int64_t cache_regions(const KvCache& c, const BlockParams& p) {
    // An unusable cache or geometry counts as zero regions, so block_ok's range test turns it
    // away, and the division below has no zero divisor.
    if (c.k == nullptr || c.v == nullptr || c.n_ctx <= 0 || kv_dim(p) <= 0) return 0;
    // For example 2^27 elements over 4096 positions of 1024 elements are 32 regions: 32 layers of
    // one sequence, or 8 layers of four.
    return ggml_nelements(c.k) / (static_cast<int64_t>(c.n_ctx) * kv_dim(p));
}

bool params_ok(const BlockParams& p) {
    // attend() broadcasts each key/value head over a group of query heads, which needs a whole
    // number of groups: 32 query heads over 8 give groups of 4, while 30 over 8 is refused. The
    // positivity tests come first so that the remainder is not taken by zero.
    return p.n_head > 0 && p.n_head_kv > 0 && p.head_dim > 0 && p.n_head % p.n_head_kv == 0;
}

// The cache tensor's region `region` (n_ctx rows of kv_dim) seen as
// [head_dim, n_kv, n_head_kv, n_seq] from position 0: regions follow one
// another per sequence.
ggml_tensor* span_view(ggml_context* ctx, ggml_tensor* cache, const KvCache& c, const BlockParams& p,
                       int64_t region, int64_t n_kv, int64_t n_seq) {
    const size_t es = ggml_element_size(cache);
    const size_t row = static_cast<size_t>(kv_dim(p)) * es;
    // The strides put positions before heads without moving data: one row to the next position,
    // one head's width to the next head, n_ctx rows to the next sequence. For 8 heads of 128 in
    // F16 a row is 2048 bytes and a head 256; with n_ctx 4096, region 3 starts at byte 3·4096·2048
    // = 25165824.
    return ggml_view_4d(ctx, cache, p.head_dim, n_kv, p.n_head_kv, n_seq, row, p.head_dim * es,
                        row * static_cast<size_t>(c.n_ctx), static_cast<size_t>(region) * c.n_ctx * row);
}

// The rows of layer il for all sequences, as [kv_dim, n_ctx, n_seq], for set_rows.
ggml_tensor* layer_rows(ggml_context* ctx, ggml_tensor* cache, const KvCache& c, const BlockParams& p,
                        int32_t il) {
    const size_t es = ggml_element_size(cache);
    const size_t row = static_cast<size_t>(kv_dim(p)) * es;
    // Layer il owns n_seq regions in a row from il·n_seq, so with four sequences layer 2 starts at
    // region 8. The view spans the whole n_ctx, which makes the slot numbers written through it
    // absolute within their sequence.
    return ggml_view_3d(ctx, cache, kv_dim(p), c.n_ctx, c.n_seq, row, row * c.n_ctx,
                        static_cast<size_t>(il) * c.n_seq * c.n_ctx * row);
}

// What project() hands to the cache writers and to attend(). The keys are already rotated to their
// positions; the values are not. Heads come before positions here, the order in which a cached row
// is laid out, so merging the first two dimensions gives rows ready to store.
struct Projected {
    ggml_tensor* q = nullptr;  // [head_dim, n_head, T, n_seq]
    ggml_tensor* k = nullptr;  // [head_dim, n_head_kv, T, n_seq]
    ggml_tensor* v = nullptr;
};

// Norm, projections, q/k norms and rotary embedding. With per_seq_pos the
// positions run along the sequences (one token each), else along T.
Projected project(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const BlockParams& p,
                  ggml_tensor* positions, int64_t t, int64_t n_seq, bool per_seq_pos) {
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, p.rms_eps), w.attn_norm);
    // ggml_rope_ext takes one position for each index of the third dimension. For a step over 8
    // sequences the rows dimension is therefore 8 and the outer one 1, which turns each sequence
    // by its own position; a prefill keeps T there and shares its positions across the sequences.
    const int64_t rows = per_seq_pos ? n_seq : t;
    const int64_t outer = per_seq_pos ? 1 : n_seq;
    Projected out;
    out.q = ggml_reshape_4d(ctx, mul_mat_w(ctx, w.wq, h), p.head_dim, p.n_head, rows, outer);
    out.k = ggml_reshape_4d(ctx, mul_mat_w(ctx, w.wk, h), p.head_dim, p.n_head_kv, rows, outer);
    out.v = ggml_reshape_4d(ctx, mul_mat_w(ctx, w.wv, h), p.head_dim, p.n_head_kv, rows, outer);
    // These norms run after the split into heads and before the rotation, so they act over
    // head_dim, one head at a time.
    if (w.q_norm != nullptr) out.q = ggml_mul(ctx, ggml_rms_norm(ctx, out.q, p.rms_eps), w.q_norm);
    if (w.k_norm != nullptr) out.k = ggml_mul(ctx, ggml_rms_norm(ctx, out.k, p.rms_eps), w.k_norm);
    auto rope = [&](ggml_tensor* a) {
        // A frequency scale of 1 and an extrapolation factor of 0 leave plain rotary embedding,
        // set by the base alone.
        return ggml_rope_ext(ctx, a, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.rope_n_ctx_orig,
                             p.rope_freq_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    // Keys go into the cache already rotated, so a later step rotates its own new rows and can use
    // the older ones as they lie.
    out.q = rope(out.q);
    out.k = rope(out.k);
    // Moves the sequences back to the outer dimension with T = 1, the shape that store_rows and
    // attend expect whichever way the positions ran.
    if (per_seq_pos) {
        out.q = ggml_reshape_4d(ctx, out.q, p.head_dim, p.n_head, 1, n_seq);
        out.k = ggml_reshape_4d(ctx, out.k, p.head_dim, p.n_head_kv, 1, n_seq);
        out.v = ggml_reshape_4d(ctx, out.v, p.head_dim, p.n_head_kv, 1, n_seq);
    }
    return out;
}

// Attention of q [head_dim, n_head, T, n_seq] over the key and value spans
// [head_dim, n_kv, n_head_kv, n_seq] -> [n_head * head_dim, T * n_seq].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const BlockParams& p, bool flash) {
    // A scale of zero or less in the parameters selects the usual 1/sqrt(head_dim), for example
    // 0.125 for heads of 64.
    const float scale = p.attn_scale > 0.0f ? p.attn_scale : 1.0f / std::sqrt(static_cast<float>(p.head_dim));
    const int64_t t = q->ne[2], n_seq = q->ne[3];
    ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [head_dim, T, n_head, n_seq]
    if (flash) {
        ggml_tensor* o = flash_attention(ctx, qp, k, v, mask, scale);
        return ggml_reshape_2d(ctx, o, static_cast<int64_t>(p.head_dim) * p.n_head, t * n_seq);
    }
    // Query head h meets key/value head h / (n_head / n_head_kv): the product
    // broadcasts the key heads over their group of query heads.
    ggml_tensor* kc = ggml_cast(ctx, k, GGML_TYPE_F32);
    // The scores are left unscaled here: ggml_soft_max_ext multiplies them by scale and then adds
    // the mask, so a slot at minus infinity ends with weight zero.
    ggml_tensor* scores = ggml_mul_mat(ctx, kc, ggml_cont(ctx, qp));  // [n_kv, T, n_head, n_seq]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // ggml_mul_mat sums over the first dimension, so the cached positions have to be moved there
    // to meet the probabilities. The cast also turns the permuted view into contiguous F32, as the
    // product needs.
    ggml_tensor* vt =
        ggml_cast(ctx, ggml_permute(ctx, v, 1, 0, 2, 3), GGML_TYPE_F32);  // [n_kv, head_dim, ...]
    ggml_tensor* o = ggml_mul_mat(ctx, vt, probs);                        // [head_dim, T, n_head, n_seq]
    // Puts the heads of one position side by side again. The copy is needed because a reshape
    // takes contiguous data, and merging the heads without the permute would mix positions.
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                 // [head_dim, n_head, T, n_seq]
    return ggml_reshape_2d(ctx, o, static_cast<int64_t>(p.head_dim) * p.n_head, t * n_seq);
}

// x1 = x + wo·attn, optionally cut to its last row, then the SwiGLU feed-forward.
ggml_tensor* finish(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attn, const LayerWeights& w,
                    const BlockParams& p, bool last_row_only) {
    // Both residual branches pass through here; a scale of 1 adds no node to the graph.
    auto branch = [&](ggml_tensor* y) {
        return p.residual_scale != 1.0f ? ggml_scale(ctx, y, p.residual_scale) : y;
    };
    // Flattens a batch [H, T, B] to [H, T·B] rows, the shape attend() returns, so that the two can
    // be added.
    ggml_tensor* x2 = ggml_reshape_2d(ctx, x, x->ne[0], ggml_nelements(x) / x->ne[0]);
    ggml_tensor* x1 = add_residual(ctx, x2, branch(mul_mat_w(ctx, w.wo, attn)));
    // The cut comes after attention, which needed the full set of rows, and before the
    // feed-forward, which treats rows independently: for a prompt of 300 rows, 299 are spared it.
    // It takes the last row of the flattened tensor, so it suits a single sequence; batched_tail
    // passes false.
    if (last_row_only && x1->ne[1] > 1) {
        x1 = ggml_view_2d(ctx, x1, x1->ne[0], 1, x1->nb[1], static_cast<size_t>(x1->ne[1] - 1) * x1->nb[1]);
    }
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x1, p.rms_eps), w.ffn_norm);
    if (w.ffn_scale != nullptr) h = ggml_mul(ctx, h, w.ffn_scale);
    ggml_tensor* g = mul_mat_w(ctx, w.ffn_gate_up, h);  // [2 n_ff, rows], gate rows first
    // ggml_swiglu applies SiLU to the first half of each row and multiplies by the second, giving
    // [n_ff, rows]. This is why the packed weights hold the gate first.
    ggml_tensor* s = ggml_swiglu(ctx, g);
    ggml_tensor* out = add_residual(ctx, x1, branch(mul_mat_w(ctx, w.ffn_down, s)));
    // Restores [H, T, B] for the next layer. After a cut to the last row the element count no
    // longer matches x, so that result stays 2-D.
    return !last_row_only && ggml_n_dims(x) > 2 ? ggml_reshape(ctx, out, x) : out;
}

// Returns false so that a check can log and leave in one statement; functions that return a tensor
// call it and then return null themselves.
bool fail(const char* form, const char* what, long long a, long long b) {
    log_printf(kLogError, "causal_lm %s: %s (%lld vs %lld)", form, what, a, b);
    return false;
}

// Checks the block's parameters, weights and that `regions` regions of
// `span` positions fit the cache. The core guards what would make ggml abort.
bool block_ok(const char* form, const LayerWeights& w, const BlockParams& p, const KvCache& c,
              int64_t last_region, int64_t span) {
    if (!params_ok(p)) return fail(form, "bad head geometry", p.n_head, p.n_head_kv);
    if (w.attn_norm == nullptr || w.ffn_norm == nullptr || w.wq == nullptr || w.wk == nullptr ||
        w.wv == nullptr || w.wo == nullptr || w.ffn_gate_up == nullptr || w.ffn_down == nullptr) {
        return fail(form, "missing layer weight", 0, 0);
    }
    // Testing the last region covers the ones before it. A batched caller passes il·n_seq + n_seq
    // - 1: for layer 2 of four sequences the regions are 8 to 11, and 11 is what arrives here.
    const int64_t regions = cache_regions(c, p);
    if (last_region < 0 || last_region >= regions)
        return fail(form, "cache region out of range", last_region, regions);
    // A region is n_ctx rows long, so a wider span would run on into the rows of the next sequence
    // or layer.
    if (span < 1 || span > c.n_ctx) return fail(form, "attention span beyond the cache", span, c.n_ctx);
    return true;
}

// The graph inputs a form reads: an F16 mask of n_kv columns and at least
// `rows` rows, I32 positions and (when given) I64 slots of the right counts.
bool inputs_ok(const char* form, ggml_tensor* x, const LayerWeights& w, ggml_tensor* mask, int64_t n_kv,
               int64_t rows, ggml_tensor* positions, int64_t n_positions, ggml_tensor* kv_idx,
               int64_t n_slots) {
    // Reads w.wq without a null test, so block_ok must have passed first; the callers' || keeps
    // that order.
    if (x == nullptr || x->ne[0] != w.wq->ne[0])
        return fail(form, "input width differs from wq", x ? x->ne[0] : 0, w.wq->ne[0]);
    if (mask == nullptr || mask->type != GGML_TYPE_F16 || mask->ne[0] != n_kv || mask->ne[1] < rows)
        return fail(form, "mask is not F16 of the attention width", mask ? mask->ne[0] : 0, n_kv);
    if (positions == nullptr || positions->type != GGML_TYPE_I32 || positions->ne[0] != n_positions)
        return fail(form, "positions are not I32 of the token count", positions ? positions->ne[0] : 0,
                    n_positions);
    // A count of 0 means the form has no slot input: block_prefill copies to a fixed place in the
    // cache instead of scattering rows.
    if (n_slots > 0 &&
        (kv_idx == nullptr || kv_idx->type != GGML_TYPE_I64 || ggml_nelements(kv_idx) != n_slots))
        return fail(form, "cache slots are not I64 of the token count", kv_idx ? ggml_nelements(kv_idx) : 0,
                    n_slots);
    return true;
}

// Merges the heads of each position into one kv_dim row and scatters the rows to the slots in
// kv_idx, one column of slots per sequence. Because the slots are an input, one graph can write at
// a different depth on each run. layer_rows puts the sequences of layer il in its third dimension,
// matching idx.
void store_rows(ggml_context* ctx, ggml_cgraph* gf, const KvCache& c, const BlockParams& p, int32_t il,
                const Projected& pr, ggml_tensor* kv_idx, int64_t rows, int64_t n_seq) {
    const int64_t kvd = kv_dim(p);
    ggml_tensor* k = ggml_reshape_3d(ctx, pr.k, kvd, rows, n_seq);
    ggml_tensor* v = ggml_reshape_3d(ctx, pr.v, kvd, rows, n_seq);
    ggml_tensor* idx = ggml_reshape_2d(ctx, kv_idx, rows, n_seq);
    // The writes are expanded into the graph at once, before the caller adds its attention. The
    // spans read there are views of the cache tensor itself and do not depend on these nodes, so
    // node order alone makes the new rows visible; expanding later would attend over the old
    // contents.
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, layer_rows(ctx, c.k, c, p, il), k, idx));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, layer_rows(ctx, c.v, c, p, il), v, idx));
}

}  // namespace

// Allocates for one sequence, so layer il is simply region il. Sizes that are not positive and
// types other than F32 and F16 fail in kv_alloc, leaving the cache as it was.
bool kv_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
             int32_t n_layers, int32_t kv_type) {
    if (!kv_alloc(cache, backend, elements({n_ctx, n_kv_heads, head_dim, n_layers}), kv_type, "kv_init",
                  "kv_self_k", "kv_self_v")) {
        return false;
    }
    cache.n_ctx = n_ctx;
    cache.n_seq = 1;
    return true;
}

// A request for one sequence or fewer becomes a plain single-sequence cache with n_seq 1, which is
// what block_chunk insists on. For more, the tensors grow by a factor of n_seq and the sequences
// of a layer lie next to each other.
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads,
                     int32_t head_dim, int32_t n_layers, int32_t n_seq, int32_t kv_type) {
    if (n_seq <= 1) return kv_init(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, kv_type);
    if (!kv_alloc(cache, backend, elements({n_ctx, n_kv_heads, head_dim, n_layers, n_seq}), kv_type,
                  "kv_init_batched", "kv_self_k_batched", "kv_self_v_batched")) {
        return false;
    }
    cache.n_ctx = n_ctx;
    cache.n_seq = n_seq;
    return true;
}

// Can be called again on a cache already freed. The null k is what the graph builders test to tell
// an unset cache; n_ctx and n_seq keep their old values. Graphs built over the cache hold views of
// k and v and must not run after this.
void kv_free(KvCache& cache) {
    if (cache.buffer != nullptr) safe_buffer_free(cache.buffer);
    cache.buffer = nullptr;
    if (cache.ctx != nullptr) ggml_free(cache.ctx);
    cache.ctx = nullptr;
    cache.k = nullptr;
    cache.v = nullptr;
    cache.n_past = 0;
    cache.n_filled = 0;
}

transcribe_status kv_init_session(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads,
                                  int32_t head_dim, int32_t n_layers, int32_t kv_type, const char* who) {
    if (kv_init(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, kv_type)) return TRANSCRIBE_OK;
    // kv_alloc has already logged the particular cause; this adds the geometry under the caller's
    // name.
    log_printf(
        kLogError,
        "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — "
        "out of memory.",
        who, n_ctx, n_kv_heads, head_dim, n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Keeps the allocation when sequence count and length match, zeroing it in place so that the
// tensors stay where they are. Head sizes, layer count and type are not compared, so one cache
// object has to stay with one model.
bool kv_keep_or_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads,
                             int32_t head_dim, int32_t n_layers, int32_t n_seq, int32_t kv_type) {
    // The max mirrors kv_init_batched, which records n_seq 1 for requests of 0 or 1; without it a
    // request for 0 would reallocate every time.
    if (cache.k != nullptr && cache.n_seq == std::max(n_seq, 1) && cache.n_ctx == n_ctx) {
        ggml_backend_buffer_clear(cache.buffer, 0);
        return true;
    }
    kv_free(cache);
    return kv_init_batched(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, n_seq, kv_type);
}

// Names and shapes one layer's weights. Shapes are in ggml order, input width first: q takes
// hidden to q_width, and o brings q_width back to hidden.
void bind_decoder_layer(TensorTable& binder, DecoderLayerTensors& layer, const std::string& prefix,
                        const DecoderLayerShape& shape) {
    using weight_types::kMatrix;
    using weight_types::kVector;
    const int64_t h = shape.hidden, q = shape.q_width, kv = shape.kv_width, ff = shape.intermediate;
    binder.bind(layer.norm_attn, prefix + ".norm_attn.weight", kVector, {h});
    binder.bind(layer.norm_ffn, prefix + ".norm_ffn.weight", kVector, {h});
    binder.bind(layer.q, prefix + ".attn.q.weight", kMatrix, {h, q});
    binder.bind(layer.k, prefix + ".attn.k.weight", kMatrix, {h, kv});
    binder.bind(layer.v, prefix + ".attn.v.weight", kMatrix, {h, kv});
    binder.bind(layer.o, prefix + ".attn.o.weight", kMatrix, {q, h});
    // Without these norms the two fields are not touched here; project() skips whichever is null.
    if (shape.qk_norm > 0) {
        binder.bind(layer.q_norm, prefix + ".attn.q_norm.weight", kVector, {shape.qk_norm});
        binder.bind(layer.k_norm, prefix + ".attn.k_norm.weight", kVector, {shape.qk_norm});
    }
    // Gate and up are bound with one and the same shape, which the packed [hidden, 2·intermediate]
    // tensor depends on.
    binder.bind(layer.gate, prefix + ".ffn.gate.weight", kMatrix, {h, ff});
    binder.bind(layer.up, prefix + ".ffn.up.weight", kMatrix, {h, ff});
    binder.bind(layer.down, prefix + ".ffn.down.weight", kMatrix, {ff, h});
}

LayerWeights block_weights(const DecoderLayerTensors& layer) {
    LayerWeights w;
    w.attn_norm = layer.norm_attn;
    w.ffn_norm = layer.norm_ffn;
    w.wq = layer.q;
    w.wk = layer.k;
    w.wv = layer.v;
    w.wo = layer.o;
    w.q_norm = layer.q_norm;
    w.k_norm = layer.k_norm;
    // The blocks read the packed tensor, not gate and up, so it must be set before a graph is
    // built; block_ok refuses a null one.
    w.ffn_gate_up = layer.gate_up;
    w.ffn_down = layer.down;
    return w;
}

// Rounds the attention window up to 1024, 2048, 4096 or a multiple of 4096, so that its width, and
// with it the graph's shape, holds over many steps. 700 gives 1024, 1025 gives 2048, and 5000
// gives 8192. The result is capped at the capacity: 5000 with 6000 available gives 6000. A need
// beyond the capacity also returns the capacity, so the caller has to check for room itself.
int32_t pick_n_kv(int32_t needed, int32_t capacity) {
    if (capacity <= 0) return 0;
    int64_t width = 0;
    if (needed > 4096) {
        // Adding 4095 in 64 bits keeps a need close to the int32_t limit from overflowing before
        // the cap applies.
        width = (static_cast<int64_t>(needed) + 4095) / 4096 * 4096;
    } else if (needed > 2048) {
        width = 4096;
    } else if (needed > 1024) {
        width = 2048;
    } else {
        width = 1024;
    }
    return static_cast<int32_t>(std::min<int64_t>(width, capacity));
}

// Writes t_chunk rows of max_n_kv entries, where row i may see the slots up to and including its
// own, n_past + i. With n_past 2, three rows and a width of 6, the rows open 3, 4 and 5 slots. Bad
// geometry returns false before anything is written.
bool prefill_mask(ggml_fp16_t* mask, int32_t max_n_kv, int32_t t_chunk, int32_t n_past) {
    if (mask == nullptr || max_n_kv < 1 || t_chunk < 1 || n_past < 0 ||
        static_cast<int64_t>(n_past) + t_chunk > max_n_kv) {
        log_printf(kLogError, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)",
                   max_n_kv, t_chunk, n_past);
        return false;
    }
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
    for (int32_t i = 0; i < t_chunk; ++i) {
        // The row offset is computed in size_t, since rows times width can pass the int32_t range.
        ggml_fp16_t* row = mask + static_cast<size_t>(i) * max_n_kv;
        // The geometry check above guarantees visible <= max_n_kv, so both fills stay inside the
        // row.
        const int32_t visible = n_past + i + 1;
        std::fill_n(row, visible, open);
        std::fill(row + visible, row + max_n_kv, closed);
    }
    return true;
}

int32_t prefill_chunk_size() {
    return prefill_chunk_from_env();
}

// Runs one layer over a whole prompt, writing it to slots 0 to t - 1 of one region by plain copy
// and attending over exactly those slots. It is meant for a sequence that starts empty: older rows
// have no part in it and the first t are overwritten. A null return follows a logged failure.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                           const BlockParams& p, const KvCache& cache, int32_t il, int32_t t,
                           ggml_tensor* mask, ggml_tensor* positions, uint64_t flags, int32_t stride) {
    // The upper half of flags carries a first region and stride the step per layer. First region 1
    // with stride 4 makes layer 2 use region 9, the second sequence of a four-sequence cache; 0
    // with stride 1 is the single-sequence layout.
    const int64_t region = static_cast<int64_t>(flags >> 32) + static_cast<int64_t>(stride) * il;
    if (!block_ok("block_prefill", w, p, cache, region, t) ||
        !inputs_ok("block_prefill", x, w, mask, t, t, positions, t, nullptr, 0)) {
        return nullptr;
    }
    const Projected pr = project(ctx, x, w, p, positions, t, 1, false);
    const int64_t kvd = kv_dim(p);
    // Counted in elements and turned into bytes for each destination by its own element size.
    const size_t offset = static_cast<size_t>(region) * cache.n_ctx * kvd;
    for (auto [src, dst] : {std::pair{pr.k, cache.k}, std::pair{pr.v, cache.v}}) {
        ggml_tensor* view = ggml_view_1d(ctx, dst, t * kvd, offset * ggml_element_size(dst));
        // The copy converts the F32 rows to the cache's type. As in store_rows, it is expanded
        // before the views below are used, because only node order puts the write ahead of the
        // read.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, src, t * kvd), view));
    }
    // Attention reads the keys and values back from the cache instead of using pr directly, so the
    // prompt sees the same stored precision that later steps will.
    ggml_tensor* k = span_view(ctx, cache.k, cache, p, region, t, 1);
    ggml_tensor* v = span_view(ctx, cache.v, cache, p, region, t, 1);
    ggml_tensor* attn = attend(ctx, pr.q, k, v, mask, p, (flags & kFlash) != 0);
    return finish(ctx, x, attn, w, p, (flags & kLastRowOnly) != 0);
}

// A chunk of one row: the token's slot and position are inputs, so the same graph serves
// successive tokens while n_kv still covers them.
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                        const BlockParams& p, const KvCache& cache, int32_t il, int32_t n_kv,
                        ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx, uint32_t flags) {
    return block_chunk(ctx, gf, x, w, p, cache, il, 1, n_kv, mask, positions, kv_idx, flags);
}

// Runs one layer over t rows that follow others already cached. Unlike block_prefill it writes to
// the slots in kv_idx and attends over the first n_kv slots, leaving it to the mask to hide those
// not yet filled or lying ahead of a row.
ggml_tensor* block_chunk(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                         const BlockParams& p, const KvCache& cache, int32_t il, int32_t t, int32_t n_kv,
                         ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx, uint32_t flags) {
    // The region used below is il itself, which is layer il only when the cache holds one
    // sequence.
    if (cache.n_seq != 1) {
        fail("block_chunk", "single-sequence form on a batched cache", cache.n_seq, 1);
        return nullptr;
    }
    if (!block_ok("block_chunk", w, p, cache, il, n_kv) ||
        !inputs_ok("block_chunk", x, w, mask, n_kv, t, positions, t, kv_idx, t)) {
        return nullptr;
    }
    const Projected pr = project(ctx, x, w, p, positions, t, 1, false);
    store_rows(ctx, gf, cache, p, il, pr, kv_idx, t, 1);
    ggml_tensor* k = span_view(ctx, cache.k, cache, p, il, n_kv, 1);
    ggml_tensor* v = span_view(ctx, cache.v, cache, p, il, n_kv, 1);
    ggml_tensor* attn = attend(ctx, pr.q, k, v, mask, p, (flags & 0xffu) != 0);
    return finish(ctx, x, attn, w, p, false);
}

namespace {

// The batched blocks after their checks: t new rows of each of n_seq
// sequences are projected (a step's positions run along the sequences) and
// stored, then attend over the first n_kv cached rows of their sequence
// (flash attention only).
ggml_tensor* batched_tail(const char* who, bool step, ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                          const LayerWeights& w, const BlockParams& p, const KvCache& cache, int32_t il,
                          int32_t t, int32_t n_kv, int32_t n_seq, ggml_tensor* mask, ggml_tensor* positions,
                          ggml_tensor* kv_idx, uint32_t flags) {
    const Projected pr = project(ctx, x, w, p, positions, t, n_seq, step);
    store_rows(ctx, gf, cache, p, il, pr, kv_idx, t, n_seq);
    // The graph already contains this layer's cache writes by now, so after a null return it must
    // be dropped; the builders do that by returning an empty struct.
    if ((flags & 0xffu) == 0) {
        log_printf(kLogError, "causal_lm %s: non-flash path unsupported", who);
        return nullptr;
    }
    // The same first region that layer_rows writes to; the sequences follow along the view's
    // fourth dimension.
    const int64_t first = static_cast<int64_t>(il) * n_seq;
    ggml_tensor* k = span_view(ctx, cache.k, cache, p, first, n_kv, n_seq);
    ggml_tensor* v = span_view(ctx, cache.v, cache, p, first, n_kv, n_seq);
    ggml_tensor* attn = attend(ctx, pr.q, k, v, mask, p, true);
    return finish(ctx, x, attn, w, p, false);
}

}  // namespace

// One new token for each sequence. The n_seq positions and n_seq slots are separate inputs, so the
// sequences may stand at different depths, with the mask hiding what lies beyond each.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                const BlockParams& p, const KvCache& cache, int32_t il, int32_t n_kv,
                                int32_t n_seq, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx,
                                uint32_t flags) {
    if (n_seq != cache.n_seq) {
        fail("block_step_batched", "sequence count differs from the cache", n_seq, cache.n_seq);
        return nullptr;
    }
    if (!block_ok("block_step_batched", w, p, cache, static_cast<int64_t>(il) * n_seq + n_seq - 1, n_kv) ||
        !inputs_ok("block_step_batched", x, w, mask, n_kv, 1, positions, n_seq, kv_idx, n_seq)) {
        return nullptr;
    }
    return batched_tail("block_step_batched", true, ctx, gf, x, w, p, cache, il, 1, n_kv, n_seq, mask,
                        positions, kv_idx, flags);
}

// Runs t rows for each sequence at once: the t positions are shared, the t·n_seq slots are per
// sequence. Attention covers the first t slots, so the slots given have to lie in 0 to t - 1 for
// the rows to be seen.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                   const BlockParams& p, const KvCache& cache, int32_t il, int32_t t,
                                   int32_t n_seq, ggml_tensor* mask, ggml_tensor* positions,
                                   ggml_tensor* kv_idx, uint32_t flags) {
    if (n_seq != cache.n_seq) {
        fail("block_prefill_batched", "sequence count differs from the cache", n_seq, cache.n_seq);
        return nullptr;
    }
    if (!block_ok("block_prefill_batched", w, p, cache, static_cast<int64_t>(il) * n_seq + n_seq - 1, t) ||
        !inputs_ok("block_prefill_batched", x, w, mask, t, t, positions, t, kv_idx,
                   static_cast<int64_t>(t) * n_seq)) {
        return nullptr;
    }
    return batched_tail("block_prefill_batched", false, ctx, gf, x, w, p, cache, il, t, t, n_seq, mask,
                        positions, kv_idx, flags);
}

namespace {

// The head over rows already normed.
ggml_tensor* head_of(ggml_context* ctx, const Decoder& d, ggml_tensor* normed) {
    ggml_tensor* logits = mul_mat_w(ctx, d.head, normed);
    return d.logits_scale != 1.0f ? ggml_scale(ctx, logits, d.logits_scale) : logits;
}

// The final norm runs over the rows it is given, so callers that want one row's logits can cut
// before this and spare the norm and head on the rest.
ggml_tensor* norm_head(ggml_context* ctx, const Decoder& d, ggml_tensor* x) {
    return head_of(ctx, d, ggml_mul(ctx, ggml_rms_norm(ctx, x, d.block.rms_eps), d.output_norm));
}

// Applied after token and audio rows have been joined, so the audio rows are scaled too and must
// be supplied unscaled.
ggml_tensor* embedded(ggml_context* ctx, const Decoder& d, ggml_tensor* x) {
    return d.embed_scale != 1.0f ? ggml_scale(ctx, x, d.embed_scale) : x;
}

// Layer il's weights as the blocks read them, its feed-forward norm from the
// decoder's table where it has one.
LayerWeights layer_of(ggml_context* ctx, const Decoder& d, int32_t il) {
    // The layers are stepped through by byte stride, so they may be larger structs of another
    // type, provided each begins with its DecoderLayerTensors.
    const auto* layer = reinterpret_cast<const DecoderLayerTensors*>(
        reinterpret_cast<const char*>(d.layers) + static_cast<size_t>(il) * d.layer_stride);
    LayerWeights w = block_weights(*layer);
    if (d.ffn_norms != nullptr) {
        // The table holds one norm per row, and layer il takes row il as a view. It replaces the
        // layer's own norm, which may then be null.
        w.ffn_norm =
            ggml_view_1d(ctx, d.ffn_norms, d.ffn_norms->ne[0], static_cast<size_t>(il) * d.ffn_norms->nb[1]);
    }
    return w;
}

// A step or verify graph's rows: the tokens' embeddings, plus their audio rows
// (an input of n rows made here) where the decoder adds them.
ggml_tensor* step_rows(ggml_context* ctx, const Decoder& d, ggml_tensor* ids, int64_t n,
                       const char* audio_name, ggml_tensor** audio) {
    ggml_tensor* e = ggml_get_rows(ctx, d.token_embd, ids);
    // When the decoder does not add audio, no input is made and *audio keeps the value it came
    // with, so the caller can tell by it whether there are rows to fill.
    if (d.audio_added) {
        *audio = graph_input(ctx, GGML_TYPE_F32, {d.hidden, n}, audio_name);
        e = ggml_add(ctx, e, *audio);
    }
    return embedded(ctx, d, e);
}

// Marks logits and argmax as outputs and expands them, argmax first.
void finish_greedy(ggml_cgraph* gf, ggml_tensor* logits, ggml_tensor* argmax) {
    // The output mark keeps ggml's allocator from reusing these two tensors' memory for other
    // nodes, so both can be read after the run.
    ggml_set_output(logits);
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    ggml_build_forward_expand(gf, logits);
}

}  // namespace

// Builds the graph for decoding one token. Token, position, slot and mask are inputs to be written
// before each run, so it can be run again as long as the window n_kv holds the next slot. The
// result carries no graph if a check or a layer fails.
StepGraph build_step_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t n_kv,
                           bool use_flash, const char* who) {
    StepGraph r;
    if (ctx == nullptr || n_kv <= 0) {
        log_printf(kLogError, "%s step: invalid arg (max_n_kv=%d)", who, n_kv);
        return r;
    }
    if (cache.k == nullptr) {
        log_printf(kLogError, "%s step: kv_cache not initialized", who);
        return r;
    }
    if (n_kv > cache.n_ctx) {
        log_printf(kLogError, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", who, n_kv, cache.n_ctx);
        return r;
    }
    r.input_id = graph_input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
    r.position = graph_input(ctx, GGML_TYPE_I32, {1}, "step.position");
    r.kv_idx = graph_input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
    r.mask = graph_input(ctx, GGML_TYPE_F16, {n_kv, 1}, "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "%s step: ggml_new_graph_custom failed", who);
        return StepGraph{};
    }
    ggml_tensor* x = step_rows(ctx, d, r.input_id, 1, "step.audio_in", &r.audio);
    for (int32_t il = 0; il < d.n_layers; ++il) {
        x = block_step(ctx, gf, x, layer_of(ctx, d, il), d.block, cache, il, n_kv, r.mask, r.position,
                       r.kv_idx, use_flash ? kFlash : 0u);
        // Returns a fresh struct instead of r, so that no inputs of an unfinished graph reach the
        // caller.
        if (x == nullptr) return StepGraph{};
    }
    r.logits = name_tensor(ggml_reshape_1d(ctx, norm_head(ctx, d, x), d.vocab), "step.logits");
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "step.argmax");
    finish_greedy(gf, r.logits, r.argmax);
    r.graph = gf;
    r.n_kv = n_kv;
    return r;
}

// The step for n sequences at once, giving logits [vocab, n] and one argmax per sequence. The
// cache must have been made for exactly n, and flash attention is required, as batched_tail has no
// other path.
StepGraph build_step_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t n_kv,
                                   int32_t n, bool use_flash, const char* who) {
    StepGraph r;
    if (!use_flash || ctx == nullptr || n_kv < 1 || n < 1 || cache.k == nullptr || cache.n_seq != n ||
        cache.n_ctx < n_kv) {
        log_printf(kLogError, "%s step(batched): invalid arg", who);
        return r;
    }
    r.input_id = graph_input(ctx, GGML_TYPE_I32, {n}, nullptr);
    r.position = graph_input(ctx, GGML_TYPE_I32, {n}, nullptr);
    r.kv_idx = graph_input(ctx, GGML_TYPE_I64, {1, n}, nullptr);
    // The fourth dimension gives each sequence a mask of its own, needed because they may have
    // filled different numbers of slots.
    r.mask = graph_input(ctx, GGML_TYPE_F16, {n_kv, 1, 1, n}, nullptr);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "%s step(batched): ggml_new_graph_custom failed", who);
        return StepGraph{};
    }
    ggml_tensor* x = step_rows(ctx, d, r.input_id, n, nullptr, &r.audio);
    for (int32_t il = 0; il < d.n_layers; ++il) {
        x = block_step_batched(ctx, gf, x, layer_of(ctx, d, il), d.block, cache, il, n_kv, n, r.mask,
                               r.position, r.kv_idx, kFlash);
        if (x == nullptr) return StepGraph{};
    }
    r.logits = ggml_reshape_2d(ctx, norm_head(ctx, d, x), d.vocab, n);
    r.argmax = ggml_argmax(ctx, r.logits);
    finish_greedy(gf, r.logits, r.argmax);
    r.graph = gf;
    r.n_kv = n_kv;
    return r;
}

// Prefills n prompts padded to t_max rows. Token and audio rows are laid out densely, T rows per
// sequence, and combined by arithmetic, so prompts may hold their audio in different amounts
// without a change to the graph. set_prefill_inputs fills the inputs.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& cache,
                                                int32_t t_max, int32_t a_max, int32_t n, bool use_flash,
                                                const char* who) {
    BatchedPrefillGraph r;
    if (!use_flash || ctx == nullptr || t_max < 1 || a_max < 1 || n < 1 || cache.k == nullptr ||
        cache.n_seq != n || cache.n_ctx < t_max) {
        log_printf(kLogError, "%s prefill(batched): invalid arg", who);
        return r;
    }
    const int64_t H = d.hidden, T = t_max, B = n;
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {T, B}, nullptr);
    r.audio = graph_input(ctx, GGML_TYPE_F32, {H, T * B}, nullptr);
    // The selector is 1 on token rows and 0 on audio rows, clearing the placeholder embeddings
    // before the audio is added. A decoder that adds audio to its embeddings keeps both and needs
    // none.
    if (!d.audio_added) r.selector = graph_input(ctx, GGML_TYPE_F32, {1, T * B}, nullptr);
    r.positions = graph_input(ctx, GGML_TYPE_I32, {T}, nullptr);
    // One causal mask serves the whole batch: padding comes after a prompt's last row, and causal
    // rows do not look ahead.
    r.mask = graph_input(ctx, GGML_TYPE_F16, {T, T}, nullptr);
    r.kv_idx = graph_input(ctx, GGML_TYPE_I64, {T, B}, nullptr);
    r.last_idx = graph_input(ctx, GGML_TYPE_I32, {1, B}, nullptr);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log_printf(kLogError, "%s prefill(batched): ggml_new_graph_custom failed", who);
        return BatchedPrefillGraph{};
    }
    ggml_tensor* e = ggml_get_rows(ctx, d.token_embd, ggml_reshape_1d(ctx, r.input_ids, T * B));
    if (r.selector != nullptr) e = ggml_mul(ctx, e, r.selector);
    ggml_tensor* x = ggml_reshape_3d(ctx, embedded(ctx, d, ggml_add(ctx, e, r.audio)), H, T, B);
    for (int32_t il = 0; il < d.n_layers; ++il) {
        x = block_prefill_batched(ctx, gf, x, layer_of(ctx, d, il), d.block, cache, il, t_max, n, r.mask,
                                  r.positions, r.kv_idx, kFlash);
        if (x == nullptr) return BatchedPrefillGraph{};
    }
    // Takes the last real row of each sequence, not row T - 1: a prompt of 12 tokens padded to 20
    // is read at row 11. Cutting before the norm and head leaves B rows to compute instead of T·B.
    ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, r.last_idx), H, B);
    r.logits = ggml_reshape_2d(ctx, norm_head(ctx, d, last), d.vocab, B);
    r.argmax = ggml_argmax(ctx, r.logits);
    finish_greedy(gf, r.logits, r.argmax);
    r.graph = gf;
    return r;
}

namespace {

// The cache checks every prefill makes, and the graph; null after a message.
ggml_cgraph* prefill_graph(ggml_context* ctx, const KvCache& cache, int32_t t_prompt, const char* who) {
    if (cache.k == nullptr || cache.v == nullptr) {
        log_printf(kLogError, "%s decoder: kv_cache not initialized", who);
        return nullptr;
    }
    // A prefill starts at slot 0, so the prompt alone has to fit; room for the tokens that follow
    // is the caller's concern.
    if (t_prompt > cache.n_ctx) {
        log_printf(kLogError, "%s decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", who, t_prompt,
                   cache.n_ctx);
        return nullptr;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) log_printf(kLogError, "%s decoder: ggml_new_graph_custom failed", who);
    return gf;
}

// first and count are in rows. With H = 4 in F32 a row is 16 bytes, so first = 3 starts at byte
// 48. The result is a contiguous copy, independent of where the view began.
ggml_tensor* row_span(ggml_context* ctx, ggml_tensor* e, int64_t first, int64_t count) {
    return ggml_cont(ctx, ggml_view_2d(ctx, e, e->ne[0], count, e->nb[1], first * e->nb[1]));
}

// The prompt's rows x (the first block's input) through every layer, the
// final norm and the head: fills r's taps and logits and expands them.
PrefillGraph prefill_layers(ggml_context* ctx, ggml_cgraph* gf, const Decoder& d, const KvCache& cache,
                            ggml_tensor* x, uint32_t flags, const PrefillNames& names, PrefillGraph r) {
    const int32_t t_prompt = static_cast<int32_t>(r.input_ids->ne[0]);
    // This tap is taken before the embedding scale, so it shows the joined rows as they came in.
    r.with_audio = name_tensor(x, names.with_audio);
    x = embedded(ctx, d, x);
    const bool last_row_only = (flags & kLastRowOnly) != 0;
    const int32_t last = d.n_layers - 1, mid = d.n_layers / 2;
    for (int32_t il = 0; il <= last; ++il) {
        uint32_t f = flags & kFlash;
        // Just the last layer may drop rows: an earlier one has to pass all of them on, since the
        // next layer's cached keys and values are made from them.
        if (il == last && last_row_only) f |= kLastRowOnly;
        x = block_prefill(ctx, gf, x, layer_of(ctx, d, il), d.block, cache, il, t_prompt, r.attn_mask,
                          r.positions, prefill_flags(f, 0), 1);
        if (x == nullptr) return PrefillGraph{};
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%d.out", il);
        if (il == 0) r.block0 = name_tensor(x, name);
        // The middle is n_layers / 2 rounded down, so 24 layers tap block 12. In a one-layer model
        // the single block is first and middle at once, and last only if the family asks for it.
        if (names.mid_tap && il == mid) r.block_mid = name_tensor(x, name);
        if (il == last && (last > 0 || names.last_tap_of_one)) r.block_last = name_tensor(x, name);
    }
    x = name_tensor(ggml_mul(ctx, ggml_rms_norm(ctx, x, d.block.rms_eps), d.output_norm),
                    "dec.out_before_head");
    r.out_before_head = x;
    ggml_tensor* logits = nullptr;
    // Logits for all rows need all rows, so this flag has no effect once the last layer has cut to
    // one.
    if ((flags & kAllLogits) != 0 && !last_row_only) {
        logits = head_of(ctx, d, x);
    } else {
        // Without the earlier cut the row is taken here, after the norm, so that out_before_head
        // still covers the whole prompt.
        if (!last_row_only) x = row_span(ctx, x, t_prompt - 1, 1);
        logits = ggml_reshape_1d(ctx, head_of(ctx, d, x), d.vocab);
    }
    r.logits = name_tensor(logits, names.logits);
    ggml_set_output(logits);
    ggml_build_forward_expand(gf, logits);
    for (ggml_tensor* t :
         {r.token_emb, r.with_audio, r.block0, r.block_mid, r.block_last, r.out_before_head}) {
        // Taps that were not requested or do not occur in this model are null and skipped.
        if (t != nullptr) ggml_build_forward_expand(gf, debug::keep_for_dump(t));
    }
    r.graph = gf;
    r.t_prompt = t_prompt;
    return r;
}

// The prompt's token embeddings, a tap when the family names one.
ggml_tensor* token_rows(ggml_context* ctx, const Decoder& d, const PrefillNames& names, PrefillGraph& r) {
    ggml_tensor* e = ggml_get_rows(ctx, d.token_embd, r.input_ids);
    if (names.token_emb != nullptr) r.token_emb = name_tensor(e, names.token_emb);
    return e;
}

}  // namespace

// Prefills a prompt made of prefix tokens, audio rows and suffix tokens. The ids span the whole
// prompt, placeholders included, so positions and ids line up; the embeddings of the audio stretch
// are simply not used. The three lengths must add up to t_prompt, for example 4 + 100 + 10 = 114.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t t_prompt,
                                 int32_t t_audio, int32_t prefix, int32_t suffix, uint32_t flags,
                                 const PrefillNames& names) {
    PrefillGraph r;
    const char* who = names.who;
    const char* audio = names.audio_count;
    // Whether audio may be missing is up to the family: needs_audio raises the least count from 0
    // to 1.
    if (ctx == nullptr || t_prompt <= 0 || t_audio < (names.needs_audio ? 1 : 0)) {
        log_printf(kLogError, "%s decoder: invalid arg (T_prompt=%d, %s=%d)", who, t_prompt, audio, t_audio);
        return r;
    }
    // Summed in 64 bits, so large lengths cannot wrap around to a value that happens to match.
    if (prefix < 0 || suffix < 0 || static_cast<int64_t>(prefix) + t_audio + suffix != t_prompt) {
        log_printf(kLogError, "%s decoder: prefix_len(%d) + %s(%d) + suffix_len(%d) != T_prompt(%d)", who,
                   prefix, audio, t_audio, suffix, t_prompt);
        return r;
    }
    ggml_cgraph* gf = prefill_graph(ctx, cache, t_prompt, who);
    if (gf == nullptr) return r;
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.input_ids");
    if (t_audio > 0) r.audio_in = graph_input(ctx, GGML_TYPE_F32, {d.hidden, t_audio}, names.audio_in);
    r.positions = graph_input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.positions");
    r.attn_mask = graph_input(ctx, GGML_TYPE_F16, {t_prompt, t_prompt}, "dec.attn_mask");
    ggml_tensor* e = token_rows(ctx, d, names, r);
    ggml_tensor* x = e;
    // With no audio the token rows are used whole. Otherwise the audio takes their middle: for 4 +
    // 100 + 10 the suffix is read from embedding row 104. Empty ends are skipped, since a zero-row
    // view has nothing to join.
    if (t_audio > 0) {
        x = r.audio_in;
        if (prefix > 0) x = ggml_concat(ctx, row_span(ctx, e, 0, prefix), x, 1);
        if (suffix > 0) x = ggml_concat(ctx, x, row_span(ctx, e, prefix + t_audio, suffix), 1);
    }
    r = prefill_layers(ctx, gf, d, cache, x, flags, names, r);
    if (r.graph == nullptr) return r;
    r.t_audio = t_audio;
    r.prefix = prefix;
    r.suffix = suffix;
    return r;
}

// The prefill for prompts whose audio is not one unbroken stretch: it takes an audio row for each
// prompt row, and keep multiplies the token embeddings, 0 where audio replaces them and 1
// elsewhere. With audio_added there is no keep and the two are summed throughout.
PrefillGraph build_prefill_graph_dense(ggml_context* ctx, const Decoder& d, const KvCache& cache,
                                       int32_t t_prompt, uint32_t flags, const PrefillNames& names) {
    PrefillGraph r;
    if (ctx == nullptr || t_prompt <= 0) {
        log_printf(kLogError, "%s decoder: invalid arg (T_prompt=%d)", names.who, t_prompt);
        return r;
    }
    ggml_cgraph* gf = prefill_graph(ctx, cache, t_prompt, names.who);
    if (gf == nullptr) return r;
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.input_ids");
    r.audio_in = graph_input(ctx, GGML_TYPE_F32, {d.hidden, t_prompt}, names.audio_in);
    if (!d.audio_added) r.keep = graph_input(ctx, GGML_TYPE_F32, {1, t_prompt}, names.keep_in);
    r.positions = graph_input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.positions");
    r.attn_mask = graph_input(ctx, GGML_TYPE_F16, {t_prompt, t_prompt}, "dec.attn_mask");
    ggml_tensor* e = token_rows(ctx, d, names, r);
    ggml_tensor* x = ggml_add(ctx, r.keep != nullptr ? ggml_mul(ctx, e, r.keep) : e, r.audio_in);
    r = prefill_layers(ctx, gf, d, cache, x, flags, names, r);
    if (r.graph != nullptr) r.t_audio = t_prompt;
    return r;
}

namespace {

// The prefill's input name with "chunk." after its first dot.
std::string chunk_name(const char* name) {
    std::string s = name;
    const size_t dot = s.find('.');
    // "dec.input_ids" becomes "dec.chunk.input_ids"; a name without a dot becomes "chunk." plus
    // the name.
    return dot == std::string::npos ? "chunk." + s : s.insert(dot + 1, "chunk.");
}

ggml_cgraph* chunk_graph(ggml_context* ctx, const KvCache& cache, int32_t t_chunk, int32_t n_kv,
                         const char* who) {
    // n_kv counts the earlier slots as well as the chunk's own, so it cannot be less than t_chunk.
    // The null test on ctx here also covers callers that do not test it themselves.
    if (ctx == nullptr || t_chunk < 1 || n_kv < t_chunk) {
        log_printf(kLogError, "%s decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", who, t_chunk, n_kv);
        return nullptr;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_printf(kLogError, "%s decoder: kv_cache not initialized", who);
        return nullptr;
    }
    if (n_kv > cache.n_ctx) {
        log_printf(kLogError, "%s decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", who, n_kv, cache.n_ctx);
        return nullptr;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) log_printf(kLogError, "%s decoder: ggml_new_graph_custom failed", who);
    return gf;
}

// The positions, cache slots and mask, named prefix + "positions" and so on.
void chunk_common_inputs(ggml_context* ctx, ChunkGraph& r, int32_t t_chunk, int32_t n_kv,
                         const char* prefix) {
    const std::string p = prefix;
    r.positions = graph_input(ctx, GGML_TYPE_I32, {t_chunk}, (p + "positions").c_str());
    r.kv_idx = graph_input(ctx, GGML_TYPE_I64, {t_chunk}, (p + "kv_idx").c_str());
    r.attn_mask = graph_input(ctx, GGML_TYPE_F16, {n_kv, t_chunk}, (p + "attn_mask").c_str());
}

// What a chunk is run for: cache writes alone while more of the prompt follows, the next token's
// logits at its end, or logits for each row when several tokens are checked together.
enum class ChunkLogits { none, last_row, every_row };

// The chunk's rows x (the first block's input) through every layer, then
// the final norm and the head over its last row or over every row, the
// logits named `logits`.
ChunkGraph chunk_layers(ggml_context* ctx, ggml_cgraph* gf, const Decoder& d, const KvCache& cache,
                        ggml_tensor* x, int32_t n_kv, bool use_flash, ChunkLogits rows, const char* logits,
                        ChunkGraph r) {
    const int32_t t_chunk = static_cast<int32_t>(r.positions->ne[0]);
    for (int32_t il = 0; il < d.n_layers; ++il) {
        x = block_chunk(ctx, gf, x, layer_of(ctx, d, il), d.block, cache, il, t_chunk, n_kv, r.attn_mask,
                        r.positions, r.kv_idx, use_flash ? kFlash : 0u);
        if (x == nullptr) return ChunkGraph{};
    }
    if (rows == ChunkLogits::every_row) {
        // The logits are not expanded here; build_verify_graph adds the argmax and expands the two
        // together.
        r.logits = name_tensor(norm_head(ctx, d, x), logits);
    } else if (rows == ChunkLogits::last_row) {
        // Norms the whole chunk and then cuts to the last row, so the head, the costly part with
        // its vocabulary width, runs on one row.
        x = ggml_mul(ctx, ggml_rms_norm(ctx, x, d.block.rms_eps), d.output_norm);
        if (x->ne[1] > 1) x = row_span(ctx, x, x->ne[1] - 1, 1);
        ggml_tensor* l = ggml_reshape_1d(ctx, head_of(ctx, d, x), d.vocab);
        r.logits = debug::keep_for_dump(name_tensor(l, logits));
        ggml_set_output(l);
        ggml_build_forward_expand(gf, l);
    } else {
        // No logits are wanted, yet the graph still has to run for its cache writes; the last
        // layer's rows become its final node.
        ggml_build_forward_expand(gf, x);
    }
    r.graph = gf;
    return r;
}

}  // namespace

// Builds one piece of a long prompt, described by how many prefix, audio and suffix rows fall in
// it. A prompt of 5 + 1500 + 8 in chunks of 512 gives 5+507+0, then 0+512+0, then 0+481+8. Earlier
// chunks must have run first, as this one attends over their cache rows, and with_logits is for
// the last.
ChunkGraph build_chunk_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t t_chunk,
                             int32_t n_kv, int32_t prefix, int32_t audio, int32_t suffix, bool use_flash,
                             bool with_logits, const PrefillNames& names) {
    ChunkGraph r;
    if (prefix < 0 || audio < 0 || suffix < 0 || static_cast<int64_t>(prefix) + audio + suffix != t_chunk) {
        log_printf(kLogError, "%s decoder: chunk segments %d+%d+%d != T_chunk(%d)", names.who, prefix, audio,
                   suffix, t_chunk);
        return r;
    }
    ggml_cgraph* gf = chunk_graph(ctx, cache, t_chunk, n_kv, names.who);
    if (gf == nullptr) return r;
    // A chunk of audio alone gets no id input, so input_ids stays null and the caller has nothing
    // to write there.
    if (prefix + suffix >= 1)
        r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t_chunk}, chunk_name("dec.input_ids").c_str());
    if (audio >= 1)
        r.audio_in = graph_input(ctx, GGML_TYPE_F32, {d.hidden, audio}, chunk_name(names.audio_in).c_str());
    chunk_common_inputs(ctx, r, t_chunk, n_kv, "dec.chunk.");
    ggml_tensor* e = r.input_ids != nullptr ? ggml_get_rows(ctx, d.token_embd, r.input_ids) : nullptr;
    // x starts as the audio, or null without any, and the token rows are joined around it.
    // chunk_graph has refused an empty chunk, so at least one segment is present and x is set by
    // the end.
    ggml_tensor* x = r.audio_in;
    if (prefix > 0) {
        ggml_tensor* pre = row_span(ctx, e, 0, prefix);
        x = x != nullptr ? ggml_concat(ctx, pre, x, 1) : pre;
    }
    if (suffix > 0) {
        // The ids cover the chunk's rows including the audio places, so the suffix is found after
        // prefix + audio rows.
        ggml_tensor* suf = row_span(ctx, e, prefix + audio, suffix);
        x = x != nullptr ? ggml_concat(ctx, x, suf, 1) : suf;
    }
    return chunk_layers(ctx, gf, d, cache, embedded(ctx, d, x), n_kv, use_flash,
                        with_logits ? ChunkLogits::last_row : ChunkLogits::none, names.logits, r);
}

// The chunk form of the dense prefill. As each row carries its own audio row and keep value, a
// prompt can be cut anywhere without counting segments.
ChunkGraph build_chunk_graph_dense(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t t_chunk,
                                   int32_t n_kv, bool use_flash, bool with_logits,
                                   const PrefillNames& names) {
    ChunkGraph r;
    ggml_cgraph* gf = chunk_graph(ctx, cache, t_chunk, n_kv, names.who);
    if (gf == nullptr) return r;
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t_chunk}, chunk_name("dec.input_ids").c_str());
    r.audio_in = graph_input(ctx, GGML_TYPE_F32, {d.hidden, t_chunk}, chunk_name(names.audio_in).c_str());
    if (!d.audio_added)
        r.keep = graph_input(ctx, GGML_TYPE_F32, {1, t_chunk}, chunk_name(names.keep_in).c_str());
    chunk_common_inputs(ctx, r, t_chunk, n_kv, "dec.chunk.");
    ggml_tensor* e = ggml_get_rows(ctx, d.token_embd, r.input_ids);
    ggml_tensor* x = ggml_add(ctx, r.keep != nullptr ? ggml_mul(ctx, e, r.keep) : e, r.audio_in);
    return chunk_layers(ctx, gf, d, cache, embedded(ctx, d, x), n_kv, use_flash,
                        with_logits ? ChunkLogits::last_row : ChunkLogits::none, names.logits, r);
}

// Runs t_verify tokens in one pass and gives logits and argmax for each row, so the model's choice
// after each token can be compared with the token that was proposed next. All t_verify rows are
// written to the cache, those later rejected included, so the caller has to let their slots be
// overwritten.
ChunkGraph build_verify_graph(ggml_context* ctx, const Decoder& d, const KvCache& cache, int32_t t_verify,
                              int32_t n_kv, bool use_flash, const char* who) {
    ChunkGraph r;
    ggml_cgraph* gf = chunk_graph(ctx, cache, t_verify, n_kv, who);
    if (gf == nullptr) return r;
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t_verify}, "verify.input_ids");
    chunk_common_inputs(ctx, r, t_verify, n_kv, "verify.");
    ggml_tensor* x = step_rows(ctx, d, r.input_ids, t_verify, "verify.audio", &r.audio_in);
    r = chunk_layers(ctx, gf, d, cache, x, n_kv, use_flash, ChunkLogits::every_row, "verify.logits", r);
    if (r.graph == nullptr) return r;
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "verify.argmax");
    finish_greedy(gf, r.logits, r.argmax);
    return r;
}

// Fills positions, slots and mask for a chunk whose first row stands at position first, which is
// also its slot and the number of rows before it. With first 6 and three rows, positions and slots
// are 6, 7, 8 and the mask opens 7, 8 and 9 slots. The graph must have its memory by now. Ids,
// audio and keep are left to the caller.
bool set_chunk_inputs(const ChunkGraph& g, int32_t first, int32_t t_chunk) {
    if (g.positions == nullptr || g.kv_idx == nullptr || g.attn_mask == nullptr) {
        log_printf(kLogError, "causal_lm chunk inputs: the chunk graph has no inputs");
        return false;
    }
    const int64_t rows = g.positions->ne[0];
    // The writes below are sized by t_chunk, so it must equal the graph's row count; a shorter
    // last chunk needs a graph of its own.
    if (t_chunk != rows) {
        log_printf(kLogError, "causal_lm chunk inputs: T_chunk=%d but the graph holds %lld rows", t_chunk,
                   static_cast<long long>(rows));
        return false;
    }
    const int32_t n_kv = static_cast<int32_t>(g.attn_mask->ne[0]);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t_chunk) * n_kv);
    // Also refuses a chunk that would end beyond the window, first + t_chunk > n_kv, and does so
    // before any input is written.
    if (!prefill_mask(mask.data(), n_kv, t_chunk, first)) return false;
    std::vector<int32_t> pos(static_cast<size_t>(t_chunk));
    std::vector<int64_t> slots(static_cast<size_t>(t_chunk));
    for (int32_t i = 0; i < t_chunk; ++i) {
        pos[static_cast<size_t>(i)] = first + i;
        slots[static_cast<size_t>(i)] = first + i;
    }
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    return true;
}

// Lays the batch out as T rows per sequence and writes the inputs of the batched prefill. Sizes
// are not checked here: a ready prompt must be non-empty and at most T tokens long, prefix plus
// its audio count must fit in T, and its audio must hold n_audio·H floats. The audio begins at the
// same row, prefix, in each prompt.
void set_prefill_inputs(const BatchedPrefillGraph& g, int32_t t_max, int64_t hidden,
                        const std::vector<uint8_t>& ready, const std::vector<std::vector<int32_t>>& prompts,
                        const std::vector<std::vector<float>>& audio, const std::vector<int32_t>& n_audio,
                        size_t prefix) {
    const size_t n = ready.size(), T = static_cast<size_t>(t_max), H = static_cast<size_t>(hidden);
    // Rows not filled below keep id 0 and no audio. They sit behind the real rows, where the
    // causal mask hides them.
    std::vector<int32_t> ids(T * n, 0), last(n, 0), pos(T);
    std::vector<float> rows(H * T * n, 0.0f), selector(T * n, 1.0f);
    std::vector<int64_t> slots(T * n);
    for (size_t i = 0; i < n; ++i) {
        // Slots are set even for sequences that are not ready, because the graph scatters rows for
        // the whole batch and needs valid indices. Such a sequence computes on padding, and its
        // logits mean nothing.
        for (size_t r = 0; r < T; ++r) slots[i * T + r] = static_cast<int64_t>(r);
        if (ready[i] == 0) continue;
        std::copy(prompts[i].begin(), prompts[i].end(), ids.begin() + static_cast<ptrdiff_t>(i * T));
        for (size_t j = 0; j < static_cast<size_t>(n_audio[i]); ++j) {
            // Row index in the whole batch: with T = 20, sequence 2, prefix 3 and audio row 5 it
            // is 2·20 + 3 + 5 = 48.
            const size_t row = i * T + prefix + j;
            std::copy_n(audio[i].begin() + static_cast<ptrdiff_t>(j * H), H,
                        rows.begin() + static_cast<ptrdiff_t>(row * H));
            // Clears the placeholder token's embedding on this row, so that adding the audio
            // replaces it.
            selector[row] = 0.0f;
        }
        // The row whose logits predict the first new token: 11 for a prompt of 12, counted within
        // its own sequence.
        last[i] = static_cast<int32_t>(prompts[i].size()) - 1;
    }
    for (size_t r = 0; r < T; ++r) pos[r] = static_cast<int32_t>(r);
    std::vector<ggml_fp16_t> mask(T * T);
    // With nothing before the prompts this is a plain T x T triangle, the shape the graph's shared
    // mask input has.
    prefill_mask(mask.data(), t_max, t_max, 0);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, rows.data(), 0, rows.size() * sizeof(float));
    // A graph that adds its audio rows to every row has no selector.
    if (g.selector != nullptr)
        ggml_backend_tensor_set(g.selector, selector.data(), 0, selector.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
}

}  // namespace causal_lm
}  // namespace transcribe
