#include "engine/core/decode/greedy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/core/api/session.h"
#include "engine/core/decode/batch.h"
#include "engine/core/runtime/cpu_kernels.h"

namespace transcribe {

#if defined(__x86_64__)
namespace {

// GCC 12's AVX-512 intrinsics seed their undefined vectors from themselves,
// which its flow analysis takes for an uninitialised read once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// The largest value that is not a NaN sixteen at a time.
__attribute__((target("avx512f"))) float largest_value_avx512(const float* x, int64_t n) {
    __m512 largest = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        largest = _mm512_mask_max_ps(largest, _mm512_cmp_ps_mask(v, v, _CMP_ORD_Q), largest, v);
    }
    float m = _mm512_reduce_max_ps(largest);
    for (; i < n; ++i)
        if (x[i] > m) m = x[i];
    return m;
}

// The same choice sixteen values at a time: the largest value that is not a
// NaN, then the first place that holds it (the caller has seen that the first
// value is not a NaN, so the largest exists). A decoder step chooses over its
// whole vocabulary: one value at a time, 51865 scores took some 150 us,
// against 5 here.
__attribute__((target("avx512f"))) int32_t first_argmax_avx512(const float* x, int64_t n) {
    const float m = largest_value_avx512(x, n);
    const __m512 wanted = _mm512_set1_ps(m);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __mmask16 equal = _mm512_cmp_ps_mask(_mm512_loadu_ps(x + i), wanted, _CMP_EQ_OQ);
        if (equal != 0) return static_cast<int32_t>(i + __builtin_ctz(equal));
    }
    for (; i < n; ++i)
        if (x[i] == m) return static_cast<int32_t>(i);
    return 0;
}

#pragma GCC diagnostic pop

// The largest value that is not a NaN eight at a time, for CPUs without
// AVX-512, in four running maxima: max(v, top) keeps top where v is a NaN,
// and four chains keep the loads, not one comparison after another, the limit.
__attribute__((target("avx2"))) float largest_value_avx2(const float* x, int64_t n) {
    __m256 top[4];
    for (__m256& t : top) t = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    int64_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 4; ++k) top[k] = _mm256_max_ps(_mm256_loadu_ps(x + i + 8 * k), top[k]);
    for (; i + 8 <= n; i += 8) top[0] = _mm256_max_ps(_mm256_loadu_ps(x + i), top[0]);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_max_ps(_mm256_max_ps(top[0], top[1]), _mm256_max_ps(top[2], top[3])));
    float m = lanes[0];
    for (int k = 1; k < 8; ++k) m = std::max(m, lanes[k]);
    for (; i < n; ++i)
        if (x[i] > m) m = x[i];
    return m;
}

// The same choice eight values at a time.
__attribute__((target("avx2"))) int32_t first_argmax_avx2(const float* x, int64_t n) {
    const float m = largest_value_avx2(x, n);
    const __m256 wanted = _mm256_set1_ps(m);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const int equal = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), wanted, _CMP_EQ_OQ));
        if (equal != 0) return static_cast<int32_t>(i + __builtin_ctz(static_cast<unsigned>(equal)));
    }
    for (; i < n; ++i)
        if (x[i] == m) return static_cast<int32_t>(i);
    return 0;
}

}  // namespace
#endif

float largest_value(std::span<const float> row) {
#if defined(__x86_64__)
    switch (cpu_kernels()) {
        case CpuKernels::avx512:
            return largest_value_avx512(row.data(), static_cast<int64_t>(row.size()));
        case CpuKernels::avx2:
            return largest_value_avx2(row.data(), static_cast<int64_t>(row.size()));
        case CpuKernels::portable:
            break;
    }
#endif
    float m = -std::numeric_limits<float>::infinity();
    for (const float x : row)
        if (x > m) m = x;
    return m;
}

int32_t first_argmax(std::span<const float> row) {
    if (row.empty()) return 0;
#if defined(__x86_64__)
    // A NaN first is never displaced (nothing compares above it): the
    // plain search below keeps it.
    if (row.size() >= 16 && !std::isnan(row[0])) {
        switch (cpu_kernels()) {
            case CpuKernels::avx512:
                return first_argmax_avx512(row.data(), static_cast<int64_t>(row.size()));
            case CpuKernels::avx2:
                return first_argmax_avx2(row.data(), static_cast<int64_t>(row.size()));
            case CpuKernels::portable:
                break;
        }
    }
#endif
    return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

GreedyStepGraph::GreedyStepGraph(transcribe_session& session, ggml_backend_sched_t sched,
                                 const StepGraphIO& io, int32_t max_n_kv, int32_t n_open)
    : session_(session),
      sched_(sched),
      io_(io),
      mask_(static_cast<size_t>(std::max(max_n_kv, 0)), ggml_fp32_to_fp16(-INFINITY)) {
    std::fill_n(mask_.begin(), std::clamp(n_open, 0, std::max(max_n_kv, 0)), ggml_fp32_to_fp16(0.0f));
}

ggml_status GreedyStepGraph::step(int32_t token, int32_t pos, int32_t& next) {
    if (pos < 0 || static_cast<size_t>(pos) >= mask_.size()) return GGML_STATUS_FAILED;
    const int64_t slot = pos;
    ggml_backend_tensor_set(io_.token_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(io_.pos_id, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(io_.kv_idx, &slot, 0, sizeof slot);
    mask_[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(io_.mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
    const ggml_status status = compute_step_graph(&session_, sched_, io_.graph);
    if (status == GGML_STATUS_SUCCESS) ggml_backend_tensor_get(io_.argmax, &next, 0, sizeof next);
    return status;
}

}  // namespace transcribe
