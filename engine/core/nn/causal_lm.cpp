// The causal decoder's key/value cache and its blocks: the cache made, kept
// and freed, its views, and a layer in each of its five graph forms over it.
// The whole-decoder graphs are causal_lm_graphs.cpp; the layers' weights,
// their binding and packing, causal_lm_weights.cpp.
#include "engine/core/nn/causal_lm.h"

#include <algorithm>
#include <cmath>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/engine_log.h"
#include "ggml-alloc.h"

namespace transcribe {
namespace causal_lm {
namespace {

// Allocates the key and value tensors, one-dimensional and of n_elements each, in one backend
// buffer. The cache is written only once every step has succeeded, so a false return leaves it as
// it was. Its old pointers are overwritten without being released, so a cache in use goes through
// kv_free first. n_ctx and n_seq are left for kv_init and kv_init_batched to set.
bool kv_alloc(KvCache& cache, ggml_backend_t backend, int64_t n_elements, int32_t kv_type, const char* who,
              const char* k_name, const char* v_name) {
    if (kv_type != GGML_TYPE_F32 && kv_type != GGML_TYPE_F16) {
        log_printf(kLogError, "causal_lm %s: unsupported kv_type=%d", who, kv_type);
        return false;
    }
    // elements() answers -1 for a size of zero or less, so a bad dimension from either init
    // function ends here.
    if (backend == nullptr || n_elements <= 0) {
        log_printf(kLogError, "causal_lm %s: bad geometry (%lld elements)", who,
                   static_cast<long long>(n_elements));
        return false;
    }
    ggml_init_params params{};
    // With no_alloc the context holds just the two tensor headers, plus a little slack; the values
    // live in the backend buffer.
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
        // The cache has not taken the context over yet, so it must be released here.
        ggml_free(ctx);
        return false;
    }
    // A graph's attention span may cover positions not yet written. The mask adds -inf to their
    // scores, but a NaN left in that memory would survive the addition and spoil the whole
    // soft-max row; zeros cannot.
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
    // The product is taken in 64 bits because real sizes pass 32: 32768 positions x 8 heads x 128
    // x 32 layers x 4 sequences is 4,294,967,296, which would wrap to 0.
    int64_t n = 1;
    for (int32_t s : sizes) {
        if (s <= 0) return -1;
        n *= s;
    }
    return n;
}

// The width of one cached position, its heads side by side: 8 heads of 128 make a row of 1024
// values.
int64_t kv_dim(const BlockParams& p) {
    return static_cast<int64_t>(p.n_head_kv) * p.head_dim;
}

// Layers x sequences the cache holds for these parameters.
int64_t cache_regions(const KvCache& c, const BlockParams& p) {
    // The cache does not record its layer count, so the regions are derived from the tensor's
    // size: 8,388,608 elements with n_ctx 1024 and kv_dim 1024 give 8, be it 8 layers of one
    // sequence or 2 layers of four. A freed cache keeps its n_ctx but has null tensors and so
    // counts 0, which makes block_ok refuse it.
    if (c.k == nullptr || c.v == nullptr || c.n_ctx <= 0 || kv_dim(p) <= 0) return 0;
    return ggml_nelements(c.k) / (static_cast<int64_t>(c.n_ctx) * kv_dim(p));
}

// Each key/value head serves a whole group of query heads: 16 over 8 passes with groups of two, 16
// over 6 fails. The sign tests come first so that the remainder never divides by zero.
bool params_ok(const BlockParams& p) {
    return p.n_head > 0 && p.n_head_kv > 0 && p.head_dim > 0 && p.n_head % p.n_head_kv == 0;
}

// The cache tensor's region `region` (n_ctx rows of kv_dim) seen as
// [head_dim, n_kv, n_head_kv, n_seq] from position 0: regions follow one
// another per sequence.
ggml_tensor* span_view(ggml_context* ctx, ggml_tensor* cache, const KvCache& c, const BlockParams& p,
                       int64_t region, int64_t n_kv, int64_t n_seq) {
    // In memory the heads of one position lie together, yet attention wants positions second and
    // heads third. The strides do that reordering without a copy: for F16, head_dim 128, 8 heads
    // and n_ctx 1024, the next position is 2048 bytes on, the next head 256 and the next sequence
    // 2,097,152. The view is therefore not contiguous.
    const size_t es = ggml_element_size(cache);
    const size_t row = static_cast<size_t>(kv_dim(p)) * es;
    return ggml_view_4d(ctx, cache, p.head_dim, n_kv, p.n_head_kv, n_seq, row, p.head_dim * es,
                        row * static_cast<size_t>(c.n_ctx), static_cast<size_t>(region) * c.n_ctx * row);
}

// The rows of layer il for all sequences, as [kv_dim, n_ctx, n_seq], for set_rows.
ggml_tensor* layer_rows(ggml_context* ctx, ggml_tensor* cache, const KvCache& c, const BlockParams& p,
                        int32_t il) {
    // A layer's sequences occupy neighbouring regions, so layer 3 of a four-sequence cache starts
    // at region 12. Slots given to set_rows count within one sequence's n_ctx rows, not across the
    // cache.
    const size_t es = ggml_element_size(cache);
    const size_t row = static_cast<size_t>(kv_dim(p)) * es;
    return ggml_view_3d(ctx, cache, kv_dim(p), c.n_ctx, c.n_seq, row, row * c.n_ctx,
                        static_cast<size_t>(il) * c.n_seq * c.n_ctx * row);
}

// The new rows' tensors, as project() leaves them. k is already rotated to its position when it is
// stored, so cached keys are used later without another rotation.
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
    // ggml_rope_ext takes one position per index of the third dimension. A batched step has one
    // token per sequence, each at its own position, so the sequences are put there: four of them
    // give q as [head_dim, n_head, 4, 1]. In a prefill T stands there and the sequences share its
    // positions.
    const int64_t rows = per_seq_pos ? n_seq : t;
    const int64_t outer = per_seq_pos ? 1 : n_seq;
    Projected out;
    out.q = ggml_reshape_4d(ctx, mul_mat_w(ctx, w.wq, h), p.head_dim, p.n_head, rows, outer);
    out.k = ggml_reshape_4d(ctx, mul_mat_w(ctx, w.wk, h), p.head_dim, p.n_head_kv, rows, outer);
    out.v = ggml_reshape_4d(ctx, mul_mat_w(ctx, w.wv, h), p.head_dim, p.n_head_kv, rows, outer);
    // The RMS norm runs over the first dimension, so it must follow the split into heads: each
    // head is normalised by itself.
    if (w.q_norm != nullptr) out.q = ggml_mul(ctx, ggml_rms_norm(ctx, out.q, p.rms_eps), w.q_norm);
    if (w.k_norm != nullptr) out.k = ggml_mul(ctx, ggml_rms_norm(ctx, out.k, p.rms_eps), w.k_norm);
    auto rope = [&](ggml_tensor* a) {
        return ggml_rope_ext(ctx, a, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.rope_n_ctx_orig,
                             p.rope_freq_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    out.q = rope(out.q);
    out.k = rope(out.k);
    // Moves the sequences back to the fourth dimension. attend() reads T from ne[2] and the
    // sequence count from ne[3], and would otherwise take the sequences for successive tokens of
    // one.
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
    // With head_dim 64 and no scale given, the scores are multiplied by 0.125.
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
    // ggml_mul_mat pairs the two operands along their first dimension, head_dim, which leaves one
    // score per cached position and query row. The permuted q is made contiguous first.
    ggml_tensor* scores = ggml_mul_mat(ctx, kc, ggml_cont(ctx, qp));  // [n_kv, T, n_head, n_seq]
    // The scores are scaled before the mask is added, so the mask's values are not scaled; the
    // soft-max then runs over the n_kv positions of each query row.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // The values are turned so that n_kv comes first, the dimension they share with probs. The
    // cast also writes the turned view out as a dense F32 tensor.
    ggml_tensor* vt =
        ggml_cast(ctx, ggml_permute(ctx, v, 1, 0, 2, 3), GGML_TYPE_F32);  // [n_kv, head_dim, ...]
    ggml_tensor* o = ggml_mul_mat(ctx, vt, probs);                        // [head_dim, T, n_head, n_seq]
    // Heads must lie next to head_dim before they can be merged into one row, and the reshape
    // needs contiguous data, hence the copy.
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                 // [head_dim, n_head, T, n_seq]
    return ggml_reshape_2d(ctx, o, static_cast<int64_t>(p.head_dim) * p.n_head, t * n_seq);
}

// x1 = x + wo·attn, optionally cut to its last row, then the SwiGLU feed-forward.
ggml_tensor* finish(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attn, const LayerWeights& w,
                    const BlockParams& p, bool last_row_only) {
    // A scale of 1 adds no node to the graph.
    auto branch = [&](ggml_tensor* y) {
        return p.residual_scale != 1.0f ? ggml_scale(ctx, y, p.residual_scale) : y;
    };
    // Sequences and tokens are flattened into one run of rows, as attend() returns them, so that
    // the sum lines up row by row.
    ggml_tensor* x2 = ggml_reshape_2d(ctx, x, x->ne[0], ggml_nelements(x) / x->ne[0]);
    ggml_tensor* x1 = add_residual(ctx, x2, branch(mul_mat_w(ctx, w.wo, attn)));
    // The cut comes after attention, since each row's key and value must still reach the cache;
    // the feed-forward then works on one row instead of T. For 100 rows the view starts 99 rows
    // in. This suits the last layer, as a following layer needs every row. It takes the last of
    // the flattened rows, and the batched forms do not ask for it.
    if (last_row_only && x1->ne[1] > 1) {
        x1 = ggml_view_2d(ctx, x1, x1->ne[0], 1, x1->nb[1], static_cast<size_t>(x1->ne[1] - 1) * x1->nb[1]);
    }
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x1, p.rms_eps), w.ffn_norm);
    if (w.ffn_scale != nullptr) h = ggml_mul(ctx, h, w.ffn_scale);
    ggml_tensor* g = mul_mat_w(ctx, w.ffn_gate_up, h);  // [2 n_ff, rows], gate rows first
    // ggml_swiglu splits the first dimension in half and multiplies the SiLU of the first half by
    // the second, so the packing order of gate before up matters: swapped, the SiLU would fall on
    // the wrong half.
    ggml_tensor* s = ggml_swiglu(ctx, g);
    ggml_tensor* out = add_residual(ctx, x1, branch(mul_mat_w(ctx, w.ffn_down, s)));
    // A batched prefill's [n_embd, T, n_seq] is restored for the next layer. ggml_n_dims ignores
    // trailing ones, so with a single sequence the result stays two-dimensional. After a cut the
    // element count differs and no reshape is possible.
    return !last_row_only && ggml_n_dims(x) > 2 ? ggml_reshape(ctx, out, x) : out;
}

// Returns false so that a check can log and refuse in one statement; a and b are the two values
// that disagree, or zeros when there are none to show.
bool fail(const char* form, const char* what, long long a, long long b) {
    log_printf(kLogError, "causal_lm %s: %s (%lld vs %lld)", form, what, a, b);
    return false;
}

// Checks the block's parameters, weights and that `regions` regions of
// `span` positions fit the cache. The core guards what would make ggml abort.
bool block_ok(const char* form, const LayerWeights& w, const BlockParams& p, const KvCache& c,
              int64_t last_region, int64_t span) {
    // Checked first because the region count below relies on a positive kv_dim.
    if (!params_ok(p)) return fail(form, "bad head geometry", p.n_head, p.n_head_kv);
    if (w.attn_norm == nullptr || w.ffn_norm == nullptr || w.wq == nullptr || w.wk == nullptr ||
        w.wv == nullptr || w.wo == nullptr || w.ffn_gate_up == nullptr || w.ffn_down == nullptr) {
        return fail(form, "missing layer weight", 0, 0);
    }
    // Callers pass the highest region they touch, so one comparison covers a whole batch: layer 2
    // of four sequences reaches region 2 * 4 + 3 = 11 and needs a cache of at least 12.
    const int64_t regions = cache_regions(c, p);
    if (last_region < 0 || last_region >= regions)
        return fail(form, "cache region out of range", last_region, regions);
    if (span < 1 || span > c.n_ctx) return fail(form, "attention span beyond the cache", span, c.n_ctx);
    return true;
}

// The graph inputs a form reads: an F16 mask of n_kv columns and at least
// `rows` rows, I32 positions and (when given) I64 slots of the right counts.
bool inputs_ok(const char* form, ggml_tensor* x, const LayerWeights& w, ggml_tensor* mask, int64_t n_kv,
               int64_t rows, ggml_tensor* positions, int64_t n_positions, ggml_tensor* kv_idx,
               int64_t n_slots) {
    // Reads w.wq without a null test, so block_ok must have passed before; the callers' || keeps
    // that order.
    if (x == nullptr || x->ne[0] != w.wq->ne[0])
        return fail(form, "input width differs from wq", x ? x->ne[0] : 0, w.wq->ne[0]);
    if (mask == nullptr || mask->type != GGML_TYPE_F16 || mask->ne[0] != n_kv || mask->ne[1] < rows)
        return fail(form, "mask is not F16 of the attention width", mask ? mask->ne[0] : 0, n_kv);
    if (positions == nullptr || positions->type != GGML_TYPE_I32 || positions->ne[0] != n_positions)
        return fail(form, "positions are not I32 of the token count", positions ? positions->ne[0] : 0,
                    n_positions);
    // n_slots is 0 for block_prefill, which writes from position 0 and takes no slot tensor.
    if (n_slots > 0 &&
        (kv_idx == nullptr || kv_idx->type != GGML_TYPE_I64 || ggml_nelements(kv_idx) != n_slots))
        return fail(form, "cache slots are not I64 of the token count", kv_idx ? ggml_nelements(kv_idx) : 0,
                    n_slots);
    return true;
}

// Joins each position's heads into one kv_dim row and writes it at the slot its sequence's column
// of kv_idx names, for keys and values alike.
void store_rows(ggml_context* ctx, ggml_cgraph* gf, const KvCache& c, const BlockParams& p, int32_t il,
                const Projected& pr, ggml_tensor* kv_idx, int64_t rows, int64_t n_seq) {
    const int64_t kvd = kv_dim(p);
    ggml_tensor* k = ggml_reshape_3d(ctx, pr.k, kvd, rows, n_seq);
    ggml_tensor* v = ggml_reshape_3d(ctx, pr.v, kvd, rows, n_seq);
    ggml_tensor* idx = ggml_reshape_2d(ctx, kv_idx, rows, n_seq);
    // The writes are expanded into the graph at once, before the attention is built. The spans
    // read later are views of the cache tensor, not of the set_rows result, so no graph edge ties
    // them to the write; node order alone makes the new rows visible to their own attention.
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, layer_rows(ctx, c.k, c, p, il), k, idx));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, layer_rows(ctx, c.v, c, p, il), v, idx));
}

}  // namespace

// The shape is recorded after the allocation succeeds, so a failure leaves n_ctx and n_seq
// unchanged too.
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

// A count of one or less, zero and negatives included, makes a plain single-sequence cache with
// n_seq 1, which block_chunk accepts.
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

// The k and v headers live in the context and go with it. Each pointer is nulled, so a second call
// does nothing, and the null k tells later checks that the n_ctx still stored describes no live
// cache.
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

// Every kv_init failure maps to the out-of-memory status, bad sizes and types included; the line
// kv_alloc logged just before tells them apart.
transcribe_status kv_init_session(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads,
                                  int32_t head_dim, int32_t n_layers, int32_t kv_type, const char* who) {
    if (kv_init(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, kv_type)) return TRANSCRIBE_OK;
    log_printf(
        kLogError,
        "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — "
        "out of memory.",
        who, n_ctx, n_kv_heads, head_dim, n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

bool kv_keep_or_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads,
                             int32_t head_dim, int32_t n_layers, int32_t n_seq, int32_t kv_type) {
    // Only the sequence count and n_ctx are compared, so the heads, layers and type must be those
    // the cache was made with. The max mirrors kv_init_batched, which records 1 for a count of 0.
    // Keeping the cache zeroes its contents but leaves n_past and n_filled to the caller.
    if (cache.k != nullptr && cache.n_seq == std::max(n_seq, 1) && cache.n_ctx == n_ctx) {
        ggml_backend_buffer_clear(cache.buffer, 0);
        return true;
    }
    // Freed first, both because kv_alloc would overwrite the old pointers and so that two caches
    // are never held at once.
    kv_free(cache);
    return kv_init_batched(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, n_seq, kv_type);
}

ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                           const BlockParams& p, const KvCache& cache, int32_t il, int32_t t,
                           ggml_tensor* mask, ggml_tensor* positions, uint64_t flags, int32_t stride) {
    // The slot in the flag word picks the sequence and stride steps over a layer's sequences: slot
    // 2, stride 4, layer 3 give region 14. One sequence of a batched cache can thus be prefilled
    // alone; slot 0 with stride 1 addresses a single-sequence cache.
    const int64_t region = static_cast<int64_t>(flags >> 32) + static_cast<int64_t>(stride) * il;
    if (!block_ok("block_prefill", w, p, cache, region, t) ||
        !inputs_ok("block_prefill", x, w, mask, t, t, positions, t, nullptr, 0)) {
        return nullptr;
    }
    const Projected pr = project(ctx, x, w, p, positions, t, 1, false);
    const int64_t kvd = kv_dim(p);
    const size_t offset = static_cast<size_t>(region) * cache.n_ctx * kvd;
    // Rows 0 .. t - 1 lie end to end, so a flat copy serves where the other forms need set_rows,
    // and it converts to the cache's type on the way. As in store_rows, the copy is expanded
    // before the views that read it.
    for (auto [src, dst] : {std::pair{pr.k, cache.k}, std::pair{pr.v, cache.v}}) {
        ggml_tensor* view = ggml_view_1d(ctx, dst, t * kvd, offset * ggml_element_size(dst));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, src, t * kvd), view));
    }
    ggml_tensor* k = span_view(ctx, cache.k, cache, p, region, t, 1);
    ggml_tensor* v = span_view(ctx, cache.v, cache, p, region, t, 1);
    ggml_tensor* attn = attend(ctx, pr.q, k, v, mask, p, (flags & kFlash) != 0);
    return finish(ctx, x, attn, w, p, (flags & kLastRowOnly) != 0);
}

// A chunk of one token, with the same checks; its messages therefore name block_chunk.
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                        const BlockParams& p, const KvCache& cache, int32_t il, int32_t n_kv,
                        ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx, uint32_t flags) {
    return block_chunk(ctx, gf, x, w, p, cache, il, 1, n_kv, mask, positions, kv_idx, flags);
}

ggml_tensor* block_chunk(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                         const BlockParams& p, const KvCache& cache, int32_t il, int32_t t, int32_t n_kv,
                         ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx, uint32_t flags) {
    // The layer index is used directly as the region, which holds for one sequence only: with
    // four, region 1 would be the second sequence of layer 0.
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
    // Any of the low eight flag bits selects flash attention. kLastRowOnly lies above them and has
    // no effect here: every row is returned.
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
    if ((flags & 0xffu) == 0) {
        log_printf(kLogError, "causal_lm %s: non-flash path unsupported", who);
        return nullptr;
    }
    // The layer's first region; the view's fourth dimension then steps through its n_seq regions,
    // so each sequence attends to its own rows alone.
    const int64_t first = static_cast<int64_t>(il) * n_seq;
    ggml_tensor* k = span_view(ctx, cache.k, cache, p, first, n_kv, n_seq);
    ggml_tensor* v = span_view(ctx, cache.v, cache, p, first, n_kv, n_seq);
    ggml_tensor* attn = attend(ctx, pr.q, k, v, mask, p, true);
    return finish(ctx, x, attn, w, p, false);
}

}  // namespace

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                const BlockParams& p, const KvCache& cache, int32_t il, int32_t n_kv,
                                int32_t n_seq, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx,
                                uint32_t flags) {
    // Regions are computed from n_seq, so a count other than the cache's own would address another
    // layer's or sequence's rows.
    if (n_seq != cache.n_seq) {
        fail("block_step_batched", "sequence count differs from the cache", n_seq, cache.n_seq);
        return nullptr;
    }
    // Each sequence brings one token, hence a mask of one row but n_seq positions and n_seq slots.
    if (!block_ok("block_step_batched", w, p, cache, static_cast<int64_t>(il) * n_seq + n_seq - 1, n_kv) ||
        !inputs_ok("block_step_batched", x, w, mask, n_kv, 1, positions, n_seq, kv_idx, n_seq)) {
        return nullptr;
    }
    return batched_tail("block_step_batched", true, ctx, gf, x, w, p, cache, il, 1, n_kv, n_seq, mask,
                        positions, kv_idx, flags);
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                   const BlockParams& p, const KvCache& cache, int32_t il, int32_t t,
                                   int32_t n_seq, ggml_tensor* mask, ggml_tensor* positions,
                                   ggml_tensor* kv_idx, uint32_t flags) {
    if (n_seq != cache.n_seq) {
        fail("block_prefill_batched", "sequence count differs from the cache", n_seq, cache.n_seq);
        return nullptr;
    }
    // t is both the row count and the attention width, so the slots must fall within each
    // sequence's first t positions for the new rows to be seen. Positions are shared, slots are
    // not: 3 sequences of 100 rows need 100 positions and 300 slots.
    if (!block_ok("block_prefill_batched", w, p, cache, static_cast<int64_t>(il) * n_seq + n_seq - 1, t) ||
        !inputs_ok("block_prefill_batched", x, w, mask, t, t, positions, t, kv_idx,
                   static_cast<int64_t>(t) * n_seq)) {
        return nullptr;
    }
    return batched_tail("block_prefill_batched", false, ctx, gf, x, w, p, cache, il, t, t, n_seq, mask,
                        positions, kv_idx, flags);
}

}  // namespace causal_lm
}  // namespace transcribe
