// Vectorised sigmoid gate on the CPU.
#include "engine/core/nn/sigmoid_gate.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"

namespace transcribe {
namespace {

// e^x for x in [-87, 88]: x = n·ln 2 + r with |r| <= ln 2 / 2, e^r from a
// degree-7 polynomial (Taylor terms; its error is below a float's rounding
// there) and 2^n built in the exponent bits. No branch and no call, so the
// loop around it vectorises.
inline float exp_clamped(float x) {
    constexpr float kLog2e = 1.44269504088896341f;
    constexpr float kLn2Hi = 0.693145751953125f;  // ln 2 with its last 12 bits zero
    constexpr float kLn2Lo = 1.428606765330187e-06f;
    constexpr float kRound = 12582912.0f;  // 1.5·2^23: adding it rounds to an integer
    x = std::min(88.0f, std::max(-87.0f, x));
    const float n = (x * kLog2e + kRound) - kRound;
    const float r = (x - n * kLn2Hi) - n * kLn2Lo;
    float p = 1.0f / 5040.0f;
    p = p * r + 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
    return p * std::bit_cast<float>(bits);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void gate_loop(const float* a, const float* b,
                                                                            float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = a[i] / (1.0f + exp_clamped(-b[i]));
}

#if defined(__x86_64__) || defined(__i386__)
// The same eight at a time, each step the plain loop's own rounding (no
// fused multiply-adds), so the bits agree: the compiler leaves that loop
// scalar, at several times the cost. Returns how many it did (a multiple of
// eight); the plain loop takes the rest.
__attribute__((target("avx2"))) int64_t gate_avx2(const float* a, const float* b, float* out, int64_t n) {
    const __m256 hi = _mm256_set1_ps(88.0f), lo = _mm256_set1_ps(-87.0f);
    const __m256 log2e = _mm256_set1_ps(1.44269504088896341f), round = _mm256_set1_ps(12582912.0f);
    const __m256 ln2_hi = _mm256_set1_ps(0.693145751953125f), ln2_lo = _mm256_set1_ps(1.428606765330187e-06f);
    const __m256 one = _mm256_set1_ps(1.0f), sign = _mm256_set1_ps(-0.0f);
    constexpr float kCoefficients[] = {1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f,
                                       0.5f,          1.0f,          1.0f};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 x = _mm256_xor_ps(_mm256_loadu_ps(b + i), sign);
        x = _mm256_min_ps(_mm256_max_ps(x, lo), hi);
        const __m256 k = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(x, log2e), round), round);
        const __m256 r = _mm256_sub_ps(_mm256_sub_ps(x, _mm256_mul_ps(k, ln2_hi)), _mm256_mul_ps(k, ln2_lo));
        __m256 p = _mm256_set1_ps(1.0f / 5040.0f);
        for (const float c : kCoefficients) p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(c));
        const __m256i bits =
            _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(k), _mm256_set1_epi32(127)), 23);
        const __m256 e = _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
        _mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_loadu_ps(a + i), _mm256_add_ps(one, e)));
    }
    return i;
}
#endif

const float* row(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                          i3 * t->nb[3]);
}

void gate_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* b = dst->src[1];
    const int64_t n0 = dst->ne[0], n1 = dst->ne[1], n2 = dst->ne[2];
    const int64_t rows = n1 * n2 * dst->ne[3];
    const int64_t per = (rows + nth - 1) / nth;
    const int64_t end = std::min(rows, per * (ith + 1));
    const CpuKernels kernels = cpu_kernels();
    for (int64_t r = per * ith; r < end; ++r) {
        const int64_t i1 = r % n1, i2 = (r / n1) % n2, i3 = r / (n1 * n2);
        sigmoid_gate_rows(row(a, i1, i2, i3), row(b, i1, i2, i3), const_cast<float*>(row(dst, i1, i2, i3)),
                          n0, kernels);
    }
}

bool rows_contiguous_f32(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float);
}

}  // namespace

void sigmoid_gate_rows(const float* a, const float* b, float* out, int64_t n, CpuKernels kernels) {
    int64_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (kernels != CpuKernels::portable) done = gate_avx2(a, b, out, n);
#else
    (void)kernels;
#endif
    gate_loop(a + done, b + done, out + done, n - done);
}

void sigmoid_gate_rows(const float* a, const float* b, float* out, int64_t n) {
    sigmoid_gate_rows(a, b, out, n, cpu_kernels());
}

ggml_tensor* sigmoid_gate(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
    if (!rows_contiguous_f32(a) || !rows_contiguous_f32(b) || !ggml_are_same_shape(a, b))
        return ggml_mul(ctx, a, ggml_sigmoid(ctx, ggml_cont(ctx, b)));
    ggml_tensor* args[] = {a, b};
    op_profile::declare_custom(&pooled_node<&gate_node>, "sigmoid gate", nullptr);
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[0], a->ne[1], a->ne[2], a->ne[3], args, 2,
                                    &pooled_node<&gate_node>, GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(y, "sigmoid gate");
    return y;
}

}  // namespace transcribe
