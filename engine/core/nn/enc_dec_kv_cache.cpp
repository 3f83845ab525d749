/*
 * Allocates a decoder's four cache tensors in one buffer and builds the graph nodes that read and
 * write one layer's block of them. The tensors are flat; the shape lives only in the views, which
 * all start from the same block offset, so writers and readers agree on where a position lies.
 * Allocation must succeed before any view is made. A view of the cache has no graph edge to a
 * write, so a graph that reads what it has just stored must expand the store first.
 */
#include "engine/core/nn/enc_dec_kv_cache.h"

#include "engine/core/runtime/engine_log.h"

namespace transcribe {

bool enc_dec_kv_allocate(EncDecKvCache& cache, const char* who, ggml_backend_t backend, int64_t self_elems,
                         int64_t cross_elems, ggml_type type, bool quiet) {
    ggml_init_params p{};
    // Room for four descriptors and some slack; with no_alloc the data goes to the back-end buffer
    // instead.
    p.mem_size = 4 * ggml_tensor_overhead() + 256;
    p.no_alloc = true;
    cache.ctx = ggml_init(p);
    if (cache.ctx == nullptr) {
        if (!quiet) log_printf(kLogError, "%s kv_cache: ggml_init failed", who);
        return false;
    }
    cache.k_self = ggml_new_tensor_1d(cache.ctx, type, self_elems);
    cache.v_self = ggml_new_tensor_1d(cache.ctx, type, self_elems);
    cache.k_cross = ggml_new_tensor_1d(cache.ctx, type, cross_elems);
    cache.v_cross = ggml_new_tensor_1d(cache.ctx, type, cross_elems);
    ggml_set_name(cache.k_self, "kv_self_k");
    ggml_set_name(cache.v_self, "kv_self_v");
    ggml_set_name(cache.k_cross, "kv_cross_k");
    ggml_set_name(cache.v_cross, "kv_cross_v");
    // A null backend takes the same clean-up path as a failed allocation.
    cache.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(cache.ctx, backend) : nullptr;
    if (cache.buffer == nullptr) {
        if (!quiet) log_printf(kLogError, "%s kv_cache: buffer alloc failed", who);
        ggml_free(cache.ctx);
        cache.ctx = nullptr;
        // The descriptors lived in the freed context, so these pointers would dangle.
        cache.k_self = cache.v_self = cache.k_cross = cache.v_cross = nullptr;
        return false;
    }
    ggml_backend_buffer_clear(cache.buffer, 0);
    return true;
}

namespace {

// For d = 4, n = 10, n_batch = 2, layer 3 starts at element 3 * 2 * 10 * 4 = 240, byte 960 in F32.
size_t block_offset(ggml_tensor* cache, const EncDecLayout& at, int64_t layer) {
    return ggml_element_size(cache) * static_cast<size_t>(layer * at.n_batch * at.n * at.d);
}

}  // namespace

ggml_tensor* enc_dec_layer_rows(ggml_context* ctx, ggml_tensor* cache, const EncDecLayout& at,
                                int64_t layer) {
    const size_t es = ggml_element_size(cache), off = block_offset(cache, at, layer);
    if (at.n_batch == 1) return ggml_view_2d(ctx, cache, at.d, at.n, es * at.d, off);
    return ggml_view_3d(ctx, cache, at.d, at.n, at.n_batch, es * at.d, es * at.d * at.n, off);
}

// Positions step by d and heads by head_dim, which splits the heads without a copy: with d = 8 and
// head_dim = 4, head 1 of position 2 starts at element 20.
ggml_tensor* enc_dec_layer_heads(ggml_context* ctx, ggml_tensor* cache, const EncDecLayout& at, int64_t layer,
                                 int64_t head_dim, int64_t n_used) {
    const size_t es = ggml_element_size(cache), off = block_offset(cache, at, layer);
    const int64_t n_heads = at.d / head_dim;
    if (at.n_batch == 1) {
        return ggml_view_3d(ctx, cache, head_dim, n_used, n_heads, es * at.d, es * head_dim, off);
    }
    return ggml_view_4d(ctx, cache, head_dim, n_used, n_heads, at.n_batch, es * at.d, es * head_dim,
                        es * at.d * at.n, off);
}

void enc_dec_store(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* cache, const EncDecLayout& at,
                   int64_t layer, ggml_tensor* x, int64_t first) {
    ggml_tensor* to = nullptr;
    if (at.n_batch == 1) {
        // Only a single cache honours first; a batched one is overwritten whole.
        const size_t off =
            block_offset(cache, at, layer) + ggml_element_size(cache) * static_cast<size_t>(first * at.d);
        to = ggml_view_1d(ctx, cache, ggml_nelements(x), off);
    } else {
        to = enc_dec_layer_rows(ctx, cache, at, layer);
    }
    // Nothing else refers to the copy's result, so without this the graph would not run it.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, x, to));
}

void enc_dec_store_rows(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* cache, const EncDecLayout& at,
                        int64_t layer, ggml_tensor* x, ggml_tensor* rows) {
    ggml_build_forward_expand(graph, ggml_set_rows(ctx, enc_dec_layer_rows(ctx, cache, at, layer), x, rows));
}

}  // namespace transcribe
