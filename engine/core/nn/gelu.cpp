// Vectorised exact GELU on the CPU.
#include "engine/core/nn/gelu.h"

#include <algorithm>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/integer_product.h"
#include "engine/core/nn/vector_product.h"
#include "engine/core/runtime/pooled_node.h"

namespace transcribe {
namespace {

// erf(|x|) = 1 - 1/(1 + a1 t + ... + a6 t^6)^16 with t = |x| (Abramowitz and
// Stegun 7.1.28, absolute error below 3e-7): no exp, so the loop vectorises.
__attribute__((target_clones("avx512f", "avx2", "default"))) void gelu_loop(const float* in, float* out,
                                                                            int64_t n) {
    constexpr float kInvSqrt2 = 0.70710678118654752f;
    constexpr float a1 = 0.0705230784f, a2 = 0.0422820123f, a3 = 0.0092705272f, a4 = 0.0001520143f,
                    a5 = 0.0002765672f, a6 = 0.0000430638f;
    for (int64_t i = 0; i < n; ++i) {
        const float x = in[i];
        const float t = (x < 0.0f ? -x : x) * kInvSqrt2;
        float p = 1.0f + t * (a1 + t * (a2 + t * (a3 + t * (a4 + t * (a5 + t * a6)))));
        float r = 1.0f / p;
        r = r * r;
        r = r * r;
        r = r * r;
        r = r * r;
        const float erf_abs = 1.0f - r;
        const float erf = x < 0.0f ? -erf_abs : erf_abs;
        out[i] = 0.5f * x * (1.0f + erf);
    }
}

void gelu_node(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
    const int64_t n = ggml_nelements(a);
    // Chunks of whole cache lines, one range per thread.
    const int64_t per = ((n + nth - 1) / nth + 15) / 16 * 16;
    const int64_t begin = std::min(n, per * ith);
    const int64_t end = std::min(n, begin + per);
    if (begin < end) {
        gelu_loop(static_cast<const float*>(a->data) + begin, static_cast<float*>(dst->data) + begin,
                  end - begin);
    }
}

}  // namespace

void gelu_erf_rows(const float* in, float* out, int64_t n) {
    gelu_loop(in, out, n);
}

ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x) {
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_gelu_erf(ctx, x);
    // After a product, in the product's last pass.
    if (ggml_tensor* fused = blocked_product_then(ctx, x, Activation::gelu)) return fused;
    if (ggml_tensor* fused = integer_product_then(ctx, x, Activation::gelu)) return fused;
    if (ggml_tensor* fused = vector_product_gelu(ctx, x)) return fused;
    return ggml_map_custom1(ctx, x, &pooled_node1<&gelu_node>, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe
