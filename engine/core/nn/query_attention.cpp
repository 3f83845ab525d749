// Attention of one query row over a long key span (a decoder step's cross- or
// self-attention) in two CPU nodes whose numbers do not depend on how many
// threads run them.
//
// ggml's flash node splits such a row's keys into one part per thread and
// merges the parts in thread order, so a step computed on 3 threads rounds
// differently from one on 8, and a thread count chosen by timing changes the
// tokens from one process to the next. Here the keys are split into blocks of
// a fixed size: the first node gives every (head, block) its running maximum,
// sum and weighted values, whichever thread computes it; the second merges
// each head's blocks in block order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/pooled_node.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELO_QUERY_ATTENTION_X86 1
#endif

namespace transcribe {
namespace {

constexpr int64_t kBlockKeys = 128;
constexpr int kLanes = 16;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The two inner loops, for F32 and for F16 keys and values, come in a plain
// and a vector form that give the same bits: a half converts to a float
// exactly, every sum runs in the same order, and neither form fuses a product
// into its sum (the vector form's target has no FMA).
//
// dots: out[c] = Σ q[i]·keys[c][i] over n, for c = 0 .. count - 1, in kLanes
// independent lanes summed in a fixed order.
// accumulate: sums[d] += p[c]·rows[c][d] over c = 0 .. count - 1, in that
// order, for every d below n.
template <class T>
struct Loops {
    void (*dots)(const float* q, const T* const* keys, int64_t count, int64_t n, float* out);
    void (*accumulate)(const float* p, const T* const* rows, int64_t count, int64_t n, float* sums);
};

inline float to_float(float x) {
    return x;
}
inline float to_float(ggml_fp16_t x) {
    return ggml_fp16_to_fp32(x);
}

template <class T>
float dot_portable(const float* q, const T* k, int64_t n) {
    float lane[kLanes] = {};
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int j = 0; j < kLanes; ++j) lane[j] += q[i + j] * to_float(k[i + j]);
    for (int j = 0; i < n; ++i, ++j) lane[j] += q[i] * to_float(k[i]);
    float sum = 0.0f;
    for (float x : lane) sum += x;
    return sum;
}

template <class T>
void dots_portable(const float* q, const T* const* keys, int64_t count, int64_t n, float* out) {
    for (int64_t c = 0; c < count; ++c) out[c] = dot_portable(q, keys[c], n);
}

template <class T>
void accumulate_portable(const float* p, const T* const* rows, int64_t count, int64_t n, float* sums) {
    for (int64_t c = 0; c < count; ++c)
        for (int64_t d = 0; d < n; ++d) sums[d] += p[c] * to_float(rows[c][d]);
}

#ifdef KELO_QUERY_ATTENTION_X86
// Eight halves per instruction: converting them one at a time cost a
// quantised model's decoder step more than all its matrix products.
#define KELO_QA_AVX __attribute__((target("avx,f16c")))
#define KELO_QA_AVX_INLINE __attribute__((target("avx,f16c"), always_inline)) inline

KELO_QA_AVX_INLINE __m256 load8(const float* x) {
    return _mm256_loadu_ps(x);
}
KELO_QA_AVX_INLINE __m256 load8(const ggml_fp16_t* x) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)));
}

template <class T>
KELO_QA_AVX float dot_avx(const float* q, const T* k, int64_t n) {
    static_assert(kLanes == 16, "two registers of eight lanes");
    __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        lo = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_loadu_ps(q + i), load8(k + i)));
        hi = _mm256_add_ps(hi, _mm256_mul_ps(_mm256_loadu_ps(q + i + 8), load8(k + i + 8)));
    }
    float lane[kLanes];
    _mm256_storeu_ps(lane, lo);
    _mm256_storeu_ps(lane + 8, hi);
    for (int j = 0; i < n; ++i, ++j) lane[j] += q[i] * to_float(k[i]);
    float sum = 0.0f;
    for (float x : lane) sum += x;
    return sum;
}

// A head's key and value rows lie a whole cache row apart, a stride the
// processor's own prefetching follows too slowly for one thread to read
// more than a few GB/s: the rows some keys ahead are fetched while these are
// summed. Prefetches change no result.
constexpr int64_t kAhead = 16;

template <class T>
KELO_QA_AVX_INLINE void fetch_row(const T* row, int64_t n) {
    const auto* bytes = reinterpret_cast<const char*>(row);
    for (int64_t b = 0; b < n * static_cast<int64_t>(sizeof(T)); b += 64)
        _mm_prefetch(bytes + b, _MM_HINT_T0);
}

// Rows j of the 4 x 8 matrix whose rows are a[0..3]: lanes 0-3 of the result
// hold rows 0..3 of the first half, lanes 4-7 those of the second half, as
// four registers r[j] = (a0[j], a1[j], a2[j], a3[j] | a0[j+4], .., a3[j+4]).
KELO_QA_AVX_INLINE void transpose4(const __m256 a[4], __m256 r[4]) {
    const __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]), t1 = _mm256_unpackhi_ps(a[0], a[1]);
    const __m256 t2 = _mm256_unpacklo_ps(a[2], a[3]), t3 = _mm256_unpackhi_ps(a[2], a[3]);
    r[0] = _mm256_shuffle_ps(t0, t2, 0x44);
    r[1] = _mm256_shuffle_ps(t0, t2, 0xee);
    r[2] = _mm256_shuffle_ps(t1, t3, 0x44);
    r[3] = _mm256_shuffle_ps(t1, t3, 0xee);
}

// sum + lane 0 + lane 1 + ... + lane 7 of each of four keys' registers a, in
// that order, one key in each of the result's four lanes.
KELO_QA_AVX_INLINE __m128 lane_sums(const __m256 a[4], __m128 sum) {
    __m256 r[4];
    transpose4(a, r);
    for (int j = 0; j < 4; ++j) sum = _mm_add_ps(sum, _mm256_castps256_ps128(r[j]));
    for (int j = 0; j < 4; ++j) sum = _mm_add_ps(sum, _mm256_extractf128_ps(r[j], 1));
    return sum;
}

// Four keys at a time: their lane sums, a chain of dependent additions each,
// then interleave instead of waiting on one another.
template <class T>
KELO_QA_AVX void dots_avx(const float* q, const T* const* keys, int64_t count, int64_t n, float* out) {
    constexpr int kGroup = 4;
    int64_t c = 0;
    for (int64_t a = 0; a < std::min(kAhead, count); ++a) fetch_row(keys[a], n);
    for (; c + kGroup <= count; c += kGroup) {
        for (int64_t a = c + kAhead; a < std::min(c + kAhead + kGroup, count); ++a) fetch_row(keys[a], n);
        __m256 lo[kGroup], hi[kGroup];
        for (int g = 0; g < kGroup; ++g) lo[g] = hi[g] = _mm256_setzero_ps();
        int64_t i = 0;
        for (; i + kLanes <= n; i += kLanes) {
            const __m256 q_lo = _mm256_loadu_ps(q + i), q_hi = _mm256_loadu_ps(q + i + 8);
            for (int g = 0; g < kGroup; ++g) {
                lo[g] = _mm256_add_ps(lo[g], _mm256_mul_ps(q_lo, load8(keys[c + g] + i)));
                hi[g] = _mm256_add_ps(hi[g], _mm256_mul_ps(q_hi, load8(keys[c + g] + i + 8)));
            }
        }
        if (i == n) {
            // The four keys' lanes turned so that lane j of each is one
            // register's four values: the sums then take lane after lane in
            // order, four keys at once, instead of one value at a time.
            _mm_storeu_ps(out + c, lane_sums(hi, lane_sums(lo, _mm_setzero_ps())));
            continue;
        }
        float lane[kGroup][kLanes];
        for (int g = 0; g < kGroup; ++g) {
            _mm256_storeu_ps(lane[g], lo[g]);
            _mm256_storeu_ps(lane[g] + 8, hi[g]);
        }
        for (int64_t t = i; t < n; ++t)
            for (int g = 0; g < kGroup; ++g) lane[g][t - i] += q[t] * to_float(keys[c + g][t]);
        float sum[kGroup] = {};
        for (int j = 0; j < kLanes; ++j)
            for (int g = 0; g < kGroup; ++g) sum[g] += lane[g][j];
        for (int g = 0; g < kGroup; ++g) out[c + g] = sum[g];
    }
    for (; c < count; ++c) out[c] = dot_avx(q, keys[c], n);
}

// A head's 64 sums stay in eight registers over all the block's keys instead
// of going through memory once per key.
template <class T>
KELO_QA_AVX void accumulate_avx(const float* p, const T* const* rows, int64_t count, int64_t n, float* sums) {
    int64_t d = 0;
    for (int64_t a = 0; a < std::min(kAhead, count); ++a) fetch_row(rows[a], n);
    for (; d + 64 <= n; d += 64) {
        __m256 acc[8];
        for (int r = 0; r < 8; ++r) acc[r] = _mm256_loadu_ps(sums + d + 8 * r);
        for (int64_t c = 0; c < count; ++c) {
            if (d == 0 && c + kAhead < count) fetch_row(rows[c + kAhead], n);
            const __m256 pc = _mm256_set1_ps(p[c]);
            const T* row = rows[c] + d;
            for (int r = 0; r < 8; ++r) acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(pc, load8(row + 8 * r)));
        }
        for (int r = 0; r < 8; ++r) _mm256_storeu_ps(sums + d + 8 * r, acc[r]);
    }
    for (; d + 8 <= n; d += 8) {
        __m256 acc = _mm256_loadu_ps(sums + d);
        for (int64_t c = 0; c < count; ++c)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(p[c]), load8(rows[c] + d)));
        _mm256_storeu_ps(sums + d, acc);
    }
    for (; d < n; ++d)
        for (int64_t c = 0; c < count; ++c) sums[d] += p[c] * to_float(rows[c][d]);
}
#endif

template <class T>
Loops<T> loops(AttentionKernel kernel) {
#ifdef KELO_QUERY_ATTENTION_X86
    static const bool vector = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
    if (vector && kernel == AttentionKernel::best) return {&dots_avx<T>, &accumulate_avx<T>};
#endif
    return {&dots_portable<T>, &accumulate_portable<T>};
}

const char* at(const ggml_tensor* t, int64_t i1, int64_t i2) {
    return static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2];
}

// dst [2 + DV, blocks, H]: per (block, head) the block's maximum score m, its
// sum l of exp(score - m) and Σ exp(score - m)·v. A fully masked block gives
// m = -inf, l = 0 and zero values. T: the keys' and values' element type.
template <class T, AttentionKernel kKernel>
void block_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const float scale = *static_cast<const float*>(userdata);
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* v = dst->src[2];
    const ggml_tensor* mask = dst->src[3];
    const int64_t dk = q->ne[0], dv = v->ne[0], heads = q->ne[2], n_k = k->ne[1];
    const int64_t heads_per_kv = heads / k->ne[2];
    const int64_t blocks = dst->ne[1];

    static const Loops<T> loop = loops<T>(kKernel);
    float scores[kBlockKeys], weights[kBlockKeys];
    const T* rows[kBlockKeys];
    thread_local std::vector<float> sums_buf;
    sums_buf.resize(static_cast<size_t>(dv));
    float* const sums = sums_buf.data();
    // Items are dealt out by index alone: an item's arithmetic never depends
    // on which thread computes it.
    for (int64_t item = ith; item < heads * blocks; item += nth) {
        const int64_t h = item / blocks, b = item % blocks;
        const int64_t kh = h / heads_per_kv;
        const int64_t j0 = b * kBlockKeys, j1 = std::min(n_k, j0 + kBlockKeys);
        const auto* qh = reinterpret_cast<const float*>(at(q, 0, h));
        const ggml_fp16_t* mrow =
            mask != nullptr ? reinterpret_cast<const ggml_fp16_t*>(at(mask, 0, h % mask->ne[2])) : nullptr;

        // The unmasked keys' products first, then their scores.
        int64_t count = 0;
        for (int64_t j = j0; j < j1; ++j) {
            const float bias = mrow != nullptr ? ggml_fp16_to_fp32(mrow[j]) : 0.0f;
            scores[j - j0] = bias;
            if (bias != kNegInf) rows[count++] = reinterpret_cast<const T*>(at(k, j, kh));
        }
        loop.dots(qh, rows, count, dk, weights);
        float m = kNegInf;
        for (int64_t j = j0, c = 0; j < j1; ++j) {
            float& s = scores[j - j0];
            if (s != kNegInf) s = weights[c++] * scale + s;
            m = std::max(m, s);
        }
        float* out =
            reinterpret_cast<float*>(static_cast<char*>(dst->data) + b * dst->nb[1] + h * dst->nb[2]);
        std::fill_n(sums, dv, 0.0f);
        float l = 0.0f;
        if (m != kNegInf) {
            // Masked keys are left out, not weighted by zero: a cache's unused
            // rows may hold anything.
            count = 0;
            for (int64_t j = j0; j < j1; ++j) {
                const float s = scores[j - j0];
                if (s == kNegInf) continue;
                const float p = std::exp(s - m);
                l += p;
                weights[count] = p;
                rows[count] = reinterpret_cast<const T*>(at(v, j, kh));
                ++count;
            }
            loop.accumulate(weights, rows, count, dv, sums);
        }
        out[0] = m;
        out[1] = l;
        std::memcpy(out + 2, sums, static_cast<size_t>(dv) * sizeof(float));
    }
}

// dst [DV, H, 1, 1]: each head's blocks merged in block order and normalised;
// a head whose keys were all masked out gives zeros, as ggml's node does.
void merge_node(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* parts = dst->src[0];
    const int64_t dv = dst->ne[0], heads = dst->ne[1], blocks = parts->ne[1];
    thread_local std::vector<float> acc;
    acc.resize(static_cast<size_t>(dv));
    for (int64_t h = ith; h < heads; h += nth) {
        float m = kNegInf;
        for (int64_t b = 0; b < blocks; ++b)
            m = std::max(m, *reinterpret_cast<const float*>(at(parts, b, h)));
        std::fill(acc.begin(), acc.end(), 0.0f);
        float l = 0.0f;
        if (m != kNegInf) {
            for (int64_t b = 0; b < blocks; ++b) {
                const auto* part = reinterpret_cast<const float*>(at(parts, b, h));
                if (part[1] == 0.0f) continue;
                const float w = std::exp(part[0] - m);
                l += part[1] * w;
                for (int64_t d = 0; d < dv; ++d) acc[static_cast<size_t>(d)] += part[2 + d] * w;
            }
        }
        const float inv = l > 0.0f ? 1.0f / l : 0.0f;
        auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1]);
        for (int64_t d = 0; d < dv; ++d) out[d] = acc[static_cast<size_t>(d)] * inv;
    }
}

ggml_custom_op_t block_node_for(ggml_type type, AttentionKernel kernel) {
    constexpr AttentionKernel kBest = AttentionKernel::best, kPlain = AttentionKernel::portable;
    if (type == GGML_TYPE_F16)
        return kernel == kBest ? &pooled_node<&block_node<ggml_fp16_t, kBest>>
                               : &pooled_node<&block_node<ggml_fp16_t, kPlain>>;
    return kernel == kBest ? &pooled_node<&block_node<float, kBest>>
                           : &pooled_node<&block_node<float, kPlain>>;
}

bool rows_contiguous(const ggml_tensor* t, bool f16_allowed) {
    const bool type_ok = t->type == GGML_TYPE_F32 || (f16_allowed && t->type == GGML_TYPE_F16);
    return type_ok && t->nb[0] == ggml_type_size(t->type);
}

// One query row of one batch over F32 or F16 keys and values of one type,
// with a mask (when given) that is F16 and at least as wide as the keys.
bool single_query(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask) {
    if (q->ne[1] != 1 || q->ne[3] != 1 || k->ne[3] != 1 || v->ne[3] != 1) return false;
    if (!rows_contiguous(q, false) || !rows_contiguous(k, true) || k->type != v->type ||
        !rows_contiguous(v, true))
        return false;
    if (k->ne[0] != q->ne[0] || k->ne[1] < 1 || v->ne[1] != k->ne[1] || v->ne[2] != k->ne[2] ||
        q->ne[2] % k->ne[2] != 0)
        return false;
    if (mask == nullptr) return true;
    return mask->type == GGML_TYPE_F16 && mask->nb[0] == sizeof(ggml_fp16_t) && mask->ne[0] >= k->ne[1] &&
           mask->ne[1] >= 1 && q->ne[2] % mask->ne[2] == 0 && mask->ne[3] >= 1;
}

}  // namespace

ggml_tensor* flash_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                             ggml_tensor* mask, float scale, AttentionKernel kernel) {
    if (!single_query(q, k, v, mask)) {
        ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        return out;
    }
    const int64_t heads = q->ne[2], dv = v->ne[0];
    const int64_t blocks = (k->ne[1] + kBlockKeys - 1) / kBlockKeys;
    ggml_tensor* args[4] = {q, k, v, mask};
    ggml_tensor* parts = ggml_custom_4d(ctx, GGML_TYPE_F32, 2 + dv, blocks, heads, 1, args,
                                        mask != nullptr ? 4 : 3, block_node_for(k->type, kernel),
                                        GGML_N_TASKS_MAX, const_cast<float*>(kept_scale(scale)));
    ggml_format_name(parts, "query_attention.blocks");
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, dv, heads, 1, 1, &parts, 1,
                                      &pooled_node<&merge_node>, GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(out, "query_attention");
    return out;
}

}  // namespace transcribe
