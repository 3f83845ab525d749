/*
 * Allocates and releases the backend memory for the decoder's key/value caches and for the encoder
 * output. Each of the two structs owns a ggml context, which holds only tensor descriptions, and
 * one backend buffer with the data. An init first frees what the struct held, then describes the
 * tensors, allocates them together and records the dimensions last. Both cache inits end in create
 * and differ in row count, cross length and tensor names.
 */
#include "engine/models/whisper/whisper_cache.h"

#include <cstdio>

#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/engine_log.h"
#include "ggml-alloc.h"

namespace transcribe::whisper {

// Resetting the struct clears the tensor pointers too, which would otherwise point into the freed
// context, and makes a repeated call harmless.
void kv_cache_free(WhisperKvCache& cache) {
    safe_buffer_free(cache.buffer);
    if (cache.context != nullptr) ggml_free(cache.context);
    cache = WhisperKvCache{};
}

namespace {

// With no_alloc the context stores descriptions and no data, so its size depends on the tensor
// count alone. n_tensors must cover every tensor later created in it.
ggml_context* metadata_context(size_t n_tensors) {
    ggml_init_params p{};
    p.mem_size = n_tensors * ggml_tensor_overhead() + 256;
    p.no_alloc = true;
    return ggml_init(p);
}

ggml_tensor* named_1d(ggml_context* ctx, ggml_type type, int64_t n, const char* name) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, type, n);
    ggml_set_name(t, name);
    return t;
}

// Creates the four tensors of n_batch rows in a fresh context and one cleared
// buffer; on failure logs "<who>: ..." and leaves the cache empty.
bool create(WhisperKvCache& cache, ggml_backend_buffer_type_t buft, ggml_type type, int32_t n_ctx,
            int32_t t_enc, int32_t cross_n_ctx, int32_t d, int32_t n_layers, int32_t n_batch, const char* who,
            const char* suffix) {
    kv_cache_free(cache);
    cache.context = metadata_context(4);
    if (cache.context == nullptr) {
        log_printf(kLogError, "%s: ggml_init failed", who);
        return false;
    }
    // The cast comes first so the whole product is computed in 64 bits. With d = 4, 2 layers and 3
    // rows this is 24 elements per position, so n_ctx = 10 makes self tensors of 240 elements.
    const int64_t rows = static_cast<int64_t>(d) * n_layers * n_batch;
    char name[32];
    auto tensor = [&](const char* base, int64_t positions) {
        // One name buffer serves all four tensors because ggml_set_name copies the string.
        std::snprintf(name, sizeof name, "%s%s", base, suffix);
        return named_1d(cache.context, type, positions * rows, name);
    };
    cache.k_self = tensor("kv_self_k", n_ctx);
    cache.v_self = tensor("kv_self_v", n_ctx);
    cache.k_cross = tensor("kv_cross_k", cross_n_ctx);
    cache.v_cross = tensor("kv_cross_v", cross_n_ctx);
    cache.buffer = ggml_backend_alloc_ctx_tensors_from_buft(cache.context, buft);
    if (cache.buffer == nullptr) {
        log_printf(kLogError, "%s: buffer alloc failed", who);
        kv_cache_free(cache);
        return false;
    }
    // Positions not yet written, including the padding after T_enc in the single cache, read as
    // zero instead of leftover memory.
    ggml_backend_buffer_clear(cache.buffer, 0);
    cache.n_ctx = n_ctx;
    cache.n_batch = n_batch;
    cache.n_past = 0;
    cache.cross_t_enc = t_enc;
    cache.cross_n_ctx = cross_n_ctx;
    cache.cross_ready = false;
    return true;
}

}  // namespace

bool kv_cache_init(WhisperKvCache& cache, ggml_backend_buffer_type_t buft, int32_t n_ctx, int32_t t_enc,
                   int32_t d, int32_t n_layers, ggml_type type) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_printf(kLogError, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)",
                   static_cast<int>(type));
        return false;
    }
    // Rounds up to a multiple of 256: 1500 becomes 1536, and 1536 stays as it is.
    const int32_t cross_n_ctx = (t_enc + 255) / 256 * 256;
    return create(cache, buft, type, n_ctx, t_enc, cross_n_ctx, d, n_layers, 1, "whisper kv_cache", "");
}

bool kv_cache_init_batched(WhisperKvCache& cache, ggml_backend_buffer_type_t buft, int32_t n_ctx,
                           int32_t t_enc, int32_t d, int32_t n_layers, int32_t n_batch, ggml_type type) {
    // This path pads the cross length and omits the "_b" suffix, so code using the cache should
    // read cross_n_ctx rather than assume T_enc.
    if (n_batch <= 1) return kv_cache_init(cache, buft, n_ctx, t_enc, d, n_layers, type);
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_printf(kLogError, "whisper kv_cache(batched): unsupported kv_type=%d", static_cast<int>(type));
        return false;
    }
    return create(cache, buft, type, n_ctx, t_enc, t_enc, d, n_layers, n_batch, "whisper kv_cache(batched)",
                  "_b");
}

void enc_out_free(WhisperEncOut& enc_out) {
    safe_buffer_free(enc_out.buffer);
    if (enc_out.context != nullptr) ggml_free(enc_out.context);
    enc_out = WhisperEncOut{};
}

// Unlike the caches, this buffer isn't cleared: its contents are undefined until an encoder output
// is written.
bool enc_out_init(WhisperEncOut& enc_out, ggml_backend_buffer_type_t buft, int32_t d, int32_t t_enc) {
    enc_out_free(enc_out);
    enc_out.context = metadata_context(1);
    if (enc_out.context == nullptr) {
        log_printf(kLogError, "whisper enc_out: ggml_init failed");
        return false;
    }
    // d is the inner dimension, so the d channels of one frame lie next to each other.
    enc_out.tensor = ggml_new_tensor_2d(enc_out.context, GGML_TYPE_F32, d, t_enc);
    ggml_set_name(enc_out.tensor, "enc_out");
    enc_out.buffer = ggml_backend_alloc_ctx_tensors_from_buft(enc_out.context, buft);
    if (enc_out.buffer == nullptr) {
        log_printf(kLogError, "whisper enc_out: buffer alloc failed");
        ggml_free(enc_out.context);
        enc_out = WhisperEncOut{};
        return false;
    }
    enc_out.d = d;
    enc_out.t_enc = t_enc;
    return true;
}

}  // namespace transcribe::whisper
