// The key/value caches of an encoder-decoder's decoder: self-attention entries
// per position and cross-attention entries per encoder frame, for every
// layer, in one back-end buffer. A batched cache holds n_batch rows of each;
// the layout within the four tensors is the family's own.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {

struct EncDecKvCache {
    ggml_tensor* k_self = nullptr;   // "kv_self_k"
    ggml_tensor* v_self = nullptr;   // "kv_self_v"
    ggml_tensor* k_cross = nullptr;  // "kv_cross_k"
    ggml_tensor* v_cross = nullptr;  // "kv_cross_v"
    ggml_context* ctx = nullptr;     // descriptors only
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;  // self positions per layer and row
    int32_t n_past = 0;
    int32_t n_past_spare = 0;  // always set together with n_past
    int32_t t_enc = 0;         // cross frames per layer and row
    int32_t n_batch = 1;
    bool cross_ready = false;
};

// Creates the four tensors of self_elems and cross_elems elements of type on
// backend and zeroes their buffer. False when either step fails, after a
// message naming the family who unless quiet; the cache then holds no
// context, buffer or tensors (its other fields are left as they were).
bool enc_dec_kv_allocate(EncDecKvCache& cache, const char* who, ggml_backend_t backend, int64_t self_elems,
                         int64_t cross_elems, ggml_type type, bool quiet);

// The layout both encoder-decoder families keep their cache tensors in: for
// every layer in turn, n_batch rows of n positions of d values (one row for a
// single cache). The views below read and write layer `layer`'s block.
struct EncDecLayout {
    int64_t d = 0;
    int64_t n = 0;
    int64_t n_batch = 1;
};

// The block's positions as rows for ggml_set_rows: [d, n], or [d, n, n_batch]
// for a batched cache.
ggml_tensor* enc_dec_layer_rows(ggml_context* ctx, ggml_tensor* cache, const EncDecLayout& at, int64_t layer);
// The first n_used positions of the block split into heads of head_dim:
// [head_dim, n_used, d / head_dim], or with n_batch as a fourth dimension.
ggml_tensor* enc_dec_layer_heads(ggml_context* ctx, ggml_tensor* cache, const EncDecLayout& at, int64_t layer,
                                 int64_t head_dim, int64_t n_used);
// Copies x into the block and expands the copy into graph: a single cache's
// x [d, m] goes to positions first .. first + m - 1, a batched cache's x
// [d, n, n_batch] fills the block.
void enc_dec_store(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* cache, const EncDecLayout& at,
                   int64_t layer, ggml_tensor* x, int64_t first = 0);
// Writes x's rows to the block's positions rows (I64, one a row of x, as
// ggml_set_rows takes them: [m], or [1, n_batch] for a batched cache's
// x [d, 1, n_batch]) and expands the write into graph.
void enc_dec_store_rows(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* cache, const EncDecLayout& at,
                        int64_t layer, ggml_tensor* x, ggml_tensor* rows);

}  // namespace transcribe
