/*
 * Sets up and releases the decoder's key/value caches: a self-attention part sized by the context
 * length and a cross-attention part sized by the encoder length. Both init forms check the type,
 * allocate, and only then reset the fill state and record the dimensions, so a failed allocation
 * leaves an empty cache. The cross part starts as not ready and has to be filled before decoding
 * relies on it.
 */
#include "engine/models/moonshine/moonshine_cache.h"

#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/engine_log.h"

namespace transcribe::moonshine {
namespace {

// Sizes already multiplied by the row count; quiet is the batched form. A
// failed cache is left empty.
bool allocate(MoonshineKvCache& cache, ggml_backend_t backend, int64_t self_elems, int64_t cross_elems,
              ggml_type type, bool quiet, const char* who) {
    if (enc_dec_kv_allocate(cache, who, backend, self_elems, cross_elems, type, quiet)) return true;
    cache = MoonshineKvCache{};
    return false;
}

}  // namespace

// Only 2 selects F16; any other value falls back to F32.
ggml_type kv_type_for(int32_t kv_precision) {
    return kv_precision == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

bool kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d,
                   int32_t n_layers, ggml_type type, const char* who) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_printf(kLogError, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", who,
                   static_cast<int>(type));
        return false;
    }
    // Widened before multiplying, so that large shapes do not overflow 32 bits.
    const int64_t per_layer = static_cast<int64_t>(n_layers) * d;
    if (!allocate(cache, backend, per_layer * n_ctx, per_layer * t_enc, type, false, who)) return false;
    cache.n_past = cache.n_past_spare = 0;
    cache.cross_ready = false;
    cache.n_ctx = n_ctx;
    cache.t_enc = t_enc;
    cache.n_batch = 1;
    return true;
}

bool kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                           int32_t d, int32_t n_layers, int32_t n_batch, ggml_type type, const char* who) {
    // A batch of one, or a count of zero or less, takes the single form and records n_batch as 1.
    if (n_batch <= 1) return kv_cache_init(cache, backend, n_ctx, t_enc, d, n_layers, type, who);
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_printf(kLogError, "%s kv_cache(batched): unsupported kv_type", who);
        return false;
    }
    // Every row has its own space: 2 layers, d = 4 and 3 rows need 24 elements per position.
    const int64_t per_layer = static_cast<int64_t>(n_layers) * d * n_batch;
    if (!allocate(cache, backend, per_layer * n_ctx, per_layer * t_enc, type, true, who)) return false;
    cache.n_past = cache.n_past_spare = 0;
    cache.cross_ready = false;
    cache.n_ctx = n_ctx;
    cache.t_enc = t_enc;
    cache.n_batch = n_batch;
    return true;
}

void kv_cache_free(MoonshineKvCache& cache) {
    safe_buffer_free(cache.buffer);
    if (cache.ctx != nullptr) ggml_free(cache.ctx);
    // Clears the released handles along with the counters.
    cache = MoonshineKvCache{};
}

}  // namespace transcribe::moonshine
