// The moonshine decoder's key/value caches: self-attention entries per
// position and cross-attention entries per encoder frame, for every layer,
// in one back-end buffer. A batched cache holds n_batch rows of each.
#pragma once

#include <cstdint>

#include "engine/core/nn/enc_dec_kv_cache.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::moonshine {

// Single layout: layer l of the self cache starts at element l·n_ctx·d,
// position p at + p·d (the d values head by head); layer l of the cross cache
// at l·t_enc·d, frame t at + t·d. Batched layout: each layer is a block
// [d, n_ctx, n_batch] (self) or [d, t_enc, n_batch] (cross).
using MoonshineKvCache = EncDecKvCache;

// Allocates and zeroes the cache on backend with elements of type (F32 or
// F16). False after a message naming the family who; the cache is then left
// without buffer.
bool kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d,
                   int32_t n_layers, ggml_type type, const char* who = "moonshine");
bool kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                           int32_t d, int32_t n_layers, int32_t n_batch, ggml_type type,
                           const char* who = "moonshine");
void kv_cache_free(MoonshineKvCache& cache);

// The cache element type a session's KV precision asks for: 2 gives F16,
// anything else F32.
ggml_type kv_type_for(int32_t kv_precision);

}  // namespace transcribe::moonshine
