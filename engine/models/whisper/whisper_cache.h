// Device-side state a whisper session keeps between graphs: the encoder
// output and the decoder's self- and cross-attention key/value caches.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::whisper {

// Element layouts (layer l, row b, position p, channel c):
//   single self  (l·n_ctx + p)·d + c         single cross  (l·C + p)·d + c
//   batched self ((l·B + b)·n_ctx + p)·d + c  batched cross ((l·B + b)·T + p)·d + c
struct WhisperKvCache {
    ggml_tensor* k_self = nullptr;
    ggml_tensor* v_self = nullptr;
    ggml_tensor* k_cross = nullptr;
    ggml_tensor* v_cross = nullptr;
    ggml_context* context = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;        // self positions per layer and row
    int32_t n_batch = 1;      // rows
    int32_t n_past = 0;       // self positions written so far
    int32_t cross_t_enc = 0;  // T_enc the cache was made for
    int32_t cross_n_ctx = 0;  // cross positions per layer and row
    bool cross_ready = false;
};

// The encoder output kept on the back end between the encoder and the
// cross-attention graph: F32 [d, T_enc] named "enc_out".
struct WhisperEncOut {
    ggml_tensor* tensor = nullptr;
    ggml_context* context = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t d = 0;
    int32_t t_enc = 0;
};

// The single cache: cross length T_enc rounded up to a multiple of 256. Type
// F32 or F16 only. False after a level-3 line; the cache is then empty.
bool kv_cache_init(WhisperKvCache& cache, ggml_backend_buffer_type_t buft, int32_t n_ctx, int32_t t_enc,
                   int32_t d, int32_t n_layers, ggml_type type);
// n_batch rows; the cross length is exactly T_enc. n_batch <= 1 builds the single cache.
bool kv_cache_init_batched(WhisperKvCache& cache, ggml_backend_buffer_type_t buft, int32_t n_ctx,
                           int32_t t_enc, int32_t d, int32_t n_layers, int32_t n_batch, ggml_type type);
void kv_cache_free(WhisperKvCache& cache);

bool enc_out_init(WhisperEncOut& enc_out, ggml_backend_buffer_type_t buft, int32_t d, int32_t t_enc);
void enc_out_free(WhisperEncOut& enc_out);

}  // namespace transcribe::whisper
