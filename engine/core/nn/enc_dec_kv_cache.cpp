#include "engine/core/nn/enc_dec_kv_cache.h"

#include "engine/core/runtime/engine_log.h"

namespace transcribe {

bool enc_dec_kv_allocate(EncDecKvCache& cache, const char* who, ggml_backend_t backend, int64_t self_elems,
                         int64_t cross_elems, ggml_type type, bool quiet) {
    ggml_init_params p{};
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
    cache.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(cache.ctx, backend) : nullptr;
    if (cache.buffer == nullptr) {
        if (!quiet) log_printf(kLogError, "%s kv_cache: buffer alloc failed", who);
        ggml_free(cache.ctx);
        cache.ctx = nullptr;
        cache.k_self = cache.v_self = cache.k_cross = cache.v_cross = nullptr;
        return false;
    }
    ggml_backend_buffer_clear(cache.buffer, 0);
    return true;
}

}  // namespace transcribe
