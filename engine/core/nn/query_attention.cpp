// Attention of one query row over a long key span (a decoder step's cross- or
// self-attention) in two CPU nodes whose numbers do not depend on how many
// threads run them.
//
// ggml's flash node splits such a row's keys into one part per thread and
// merges the parts in thread order, so a step computed on 3 threads rounds
// differently from one on 8, and a thread count chosen by timing changes the
// tokens from one process to the next. Here the keys are split into blocks of
// a fixed size: the first node gives every (head, block) its running maximum,
// sum and weighted values, whichever thread computes it, all heads of a block
// together, so that a thread reads the block's cache rows from end to end;
// the second merges each head's blocks in block order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/node_timeline.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/pooled_node.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELO_QUERY_ATTENTION_X86 1
#endif

namespace transcribe {
namespace {

constexpr int64_t kBlockKeys = 64;
constexpr int kLanes = 16;
constexpr int kSumLanes = 8;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The inner loops, for F32 and for F16 keys and values, come in a plain and
// a vector form that give the same bits: a half converts to a float exactly,
// every sum runs in the same order, and both fuse the same products into
// their sums (std::fma is the vector instruction's exact rounding).
//
// dots: out[c] = Σ q[i]·keys[c][i] over n, for c = 0 .. count - 1, in kLanes
// independent lanes summed as a fixed tree (lane_total).
// scores: s[c] = dot[c]·scale + bias[c]; returns their maximum.
// exps: p[c] = exp(s[c] - m); returns their sum, taken in kSumLanes lanes
// (key c in lane c mod kSumLanes) added in lane order.
// accumulate: sums[d] += p[c]·rows[c][d] over c = 0 .. count - 1, in that
// order, for every d below n.
template <class T>
struct Loops {
    void (*dots)(const float* q, const T* const* keys, int64_t count, int64_t n, float* out);
    float (*scores)(float* s, const float* bias, int64_t count, float scale);
    float (*exps)(const float* s, int64_t count, float m, float* p);
    void (*accumulate)(const float* p, const T* const* rows, int64_t count, int64_t n, float* sums);
};

inline float to_float(float x) {
    return x;
}
inline float to_float(ggml_fp16_t x) {
    return ggml_fp16_to_fp32(x);
}

// exp(x) for x <= 0 as both forms compute it: x = n·ln 2 + r with |r| <= ln 2 / 2,
// a polynomial for exp(r) and 2^n put in through the exponent bits; below
// kExpFloor it gives 0, where exp(x) is under the smallest normal float.
constexpr float kExpFloor = -87.0f;
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2Hi = 0.693359375f;
constexpr float kLn2Lo = -2.12194440e-4f;
constexpr float kExpPoly[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                               4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

inline float exp_plain(float x) {
    if (std::isnan(x)) return x;
    if (x < kExpFloor) return 0.0f;
    const float n = std::nearbyint(x * kLog2e);
    float r = std::fma(n, -kLn2Hi, x);
    r = std::fma(n, -kLn2Lo, r);
    float y = kExpPoly[0];
    for (int i = 1; i < 6; ++i) y = std::fma(y, r, kExpPoly[i]);
    y = std::fma(y, r, 1.0f);
    y = std::fma(y, r, 1.0f);
    const auto bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
    float two_n;
    std::memcpy(&two_n, &bits, sizeof two_n);
    return y * two_n;
}

// The sum of a dot's kLanes lanes: the two halves lane by lane, then pairs of
// those, pairs of pairs and the two fours, the order the vector form's
// registers add in.
inline float lane_total(const float lane[kLanes]) {
    float y[8];
    for (int j = 0; j < 8; ++j) y[j] = lane[j] + lane[j + 8];
    return ((y[0] + y[1]) + (y[2] + y[3])) + ((y[4] + y[5]) + (y[6] + y[7]));
}

template <class T>
float dot_portable(const float* q, const T* k, int64_t n) {
    float lane[kLanes] = {};
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int j = 0; j < kLanes; ++j) lane[j] = std::fma(q[i + j], to_float(k[i + j]), lane[j]);
    for (int j = 0; i < n; ++i, ++j) lane[j] = std::fma(q[i], to_float(k[i]), lane[j]);
    return lane_total(lane);
}

template <class T>
void dots_portable(const float* q, const T* const* keys, int64_t count, int64_t n, float* out) {
    for (int64_t c = 0; c < count; ++c) out[c] = dot_portable(q, keys[c], n);
}

float scores_portable(float* s, const float* bias, int64_t count, float scale) {
    float m = kNegInf;
    for (int64_t c = 0; c < count; ++c) {
        s[c] = std::fma(s[c], scale, bias[c]);
        m = std::max(m, s[c]);
    }
    return m;
}

float exps_portable(const float* s, int64_t count, float m, float* p) {
    float lane[kSumLanes] = {};
    for (int64_t c = 0; c < count; ++c) {
        p[c] = exp_plain(s[c] - m);
        lane[c % kSumLanes] += p[c];
    }
    float l = 0.0f;
    for (float x : lane) l += x;
    return l;
}

template <class T>
void accumulate_portable(const float* p, const T* const* rows, int64_t count, int64_t n, float* sums) {
    for (int64_t c = 0; c < count; ++c)
        for (int64_t d = 0; d < n; ++d) sums[d] = std::fma(p[c], to_float(rows[c][d]), sums[d]);
}

#ifdef KELO_QUERY_ATTENTION_X86
// Eight halves per instruction, products fused into their sums: a one-row
// step is otherwise bound by these loops' instructions, not by the reads.
#define KELO_QA_AVX __attribute__((target("avx2,fma,f16c")))
#define KELO_QA_AVX_INLINE __attribute__((target("avx2,fma,f16c"), always_inline)) inline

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
        lo = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), load8(k + i), lo);
        hi = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), load8(k + i + 8), hi);
    }
    float lane[kLanes];
    _mm256_storeu_ps(lane, lo);
    _mm256_storeu_ps(lane + 8, hi);
    for (int j = 0; i < n; ++i, ++j) lane[j] = std::fma(q[i], to_float(k[i]), lane[j]);
    return lane_total(lane);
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

// lane_total of each of four keys' lanes (a, b the low and high eight), one
// key in each of the result's four lanes.
KELO_QA_AVX_INLINE __m128 lane_totals(const __m256 a[4], const __m256 b[4]) {
    __m256 y[4], r[4];
    for (int g = 0; g < 4; ++g) y[g] = _mm256_add_ps(a[g], b[g]);
    transpose4(y, r);
    const __m256 t = _mm256_add_ps(_mm256_add_ps(r[0], r[1]), _mm256_add_ps(r[2], r[3]));
    return _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
}

// Four keys at a time: their lane sums, a chain of dependent additions each,
// then interleave instead of waiting on one another.
template <class T>
KELO_QA_AVX void dots_avx(const float* q, const T* const* keys, int64_t count, int64_t n, float* out) {
    constexpr int kGroup = 4;
    int64_t c = 0;
    for (; c + kGroup <= count; c += kGroup) {
        __m256 lo[kGroup], hi[kGroup];
        for (int g = 0; g < kGroup; ++g) lo[g] = hi[g] = _mm256_setzero_ps();
        int64_t i = 0;
        for (; i + kLanes <= n; i += kLanes) {
            const __m256 q_lo = _mm256_loadu_ps(q + i), q_hi = _mm256_loadu_ps(q + i + 8);
            for (int g = 0; g < kGroup; ++g) {
                lo[g] = _mm256_fmadd_ps(q_lo, load8(keys[c + g] + i), lo[g]);
                hi[g] = _mm256_fmadd_ps(q_hi, load8(keys[c + g] + i + 8), hi[g]);
            }
        }
        if (i == n) {
            // The four keys' lanes turned so that lane j of each is one
            // register's four values: the sums then add whole registers,
            // four keys at once, instead of one value at a time.
            _mm_storeu_ps(out + c, lane_totals(lo, hi));
            continue;
        }
        float lane[kGroup][kLanes];
        for (int g = 0; g < kGroup; ++g) {
            _mm256_storeu_ps(lane[g], lo[g]);
            _mm256_storeu_ps(lane[g] + 8, hi[g]);
        }
        for (int64_t t = i; t < n; ++t)
            for (int g = 0; g < kGroup; ++g)
                lane[g][t - i] = std::fma(q[t], to_float(keys[c + g][t]), lane[g][t - i]);
        for (int g = 0; g < kGroup; ++g) out[c + g] = lane_total(lane[g]);
    }
    for (; c < count; ++c) out[c] = dot_avx(q, keys[c], n);
}

KELO_QA_AVX_INLINE float max8(__m256 x) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

// Maxima are exact, so their order is free; -inf lanes stand in for the tail.
KELO_QA_AVX float scores_avx(float* s, const float* bias, int64_t count, float scale) {
    const __m256 vscale = _mm256_set1_ps(scale);
    __m256 vmax = _mm256_set1_ps(kNegInf);
    int64_t c = 0;
    for (; c + 8 <= count; c += 8) {
        const __m256 x = _mm256_fmadd_ps(_mm256_loadu_ps(s + c), vscale, _mm256_loadu_ps(bias + c));
        _mm256_storeu_ps(s + c, x);
        vmax = _mm256_max_ps(vmax, x);
    }
    float m = max8(vmax);
    for (; c < count; ++c) {
        s[c] = std::fma(s[c], scale, bias[c]);
        m = std::max(m, s[c]);
    }
    return m;
}

// exp_plain on eight values at once, step for step.
KELO_QA_AVX_INLINE __m256 exp8(__m256 x) {
    const __m256 under = _mm256_cmp_ps(x, _mm256_set1_ps(kExpFloor), _CMP_LT_OQ);
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-kLn2Hi), x);
    r = _mm256_fmadd_ps(n, _mm256_set1_ps(-kLn2Lo), r);
    __m256 y = _mm256_set1_ps(kExpPoly[0]);
    for (int i = 1; i < 6; ++i) y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(kExpPoly[i]));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.0f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.0f));
    // Below the floor n is out of the exponent's range: those lanes are cleared.
    const __m256i bits =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_andnot_ps(under, _mm256_mul_ps(y, _mm256_castsi256_ps(bits)));
}

KELO_QA_AVX float exps_avx(const float* s, int64_t count, float m, float* p) {
    static_assert(kSumLanes == 8, "one register of lanes");
    const __m256 vm = _mm256_set1_ps(m);
    __m256 sums = _mm256_setzero_ps();
    int64_t c = 0;
    for (; c + 8 <= count; c += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(s + c), vm));
        _mm256_storeu_ps(p + c, e);
        sums = _mm256_add_ps(sums, e);
    }
    float lane[kSumLanes];
    _mm256_storeu_ps(lane, sums);
    for (; c < count; ++c) {
        p[c] = exp_plain(s[c] - m);
        lane[c % kSumLanes] += p[c];
    }
    float l = 0.0f;
    for (float x : lane) l += x;
    return l;
}

// A head's 64 sums stay in eight registers over all the block's keys instead
// of going through memory once per key.
template <class T>
KELO_QA_AVX void accumulate_avx(const float* p, const T* const* rows, int64_t count, int64_t n, float* sums) {
    int64_t d = 0;
    for (; d + 64 <= n; d += 64) {
        __m256 acc[8];
        for (int r = 0; r < 8; ++r) acc[r] = _mm256_loadu_ps(sums + d + 8 * r);
        for (int64_t c = 0; c < count; ++c) {
            const __m256 pc = _mm256_set1_ps(p[c]);
            const T* row = rows[c] + d;
            for (int r = 0; r < 8; ++r) acc[r] = _mm256_fmadd_ps(pc, load8(row + 8 * r), acc[r]);
        }
        for (int r = 0; r < 8; ++r) _mm256_storeu_ps(sums + d + 8 * r, acc[r]);
    }
    for (; d + 8 <= n; d += 8) {
        __m256 acc = _mm256_loadu_ps(sums + d);
        for (int64_t c = 0; c < count; ++c)
            acc = _mm256_fmadd_ps(_mm256_set1_ps(p[c]), load8(rows[c] + d), acc);
        _mm256_storeu_ps(sums + d, acc);
    }
    for (; d < n; ++d)
        for (int64_t c = 0; c < count; ++c) sums[d] = std::fma(p[c], to_float(rows[c][d]), sums[d]);
}
#endif

template <class T>
Loops<T> loops(AttentionKernel kernel) {
#ifdef KELO_QUERY_ATTENTION_X86
    // flash_attention builds the best kernel only where cpu_kernels() found AVX2 with FMA and F16C.
    if (kernel == AttentionKernel::best) return {&dots_avx<T>, &scores_avx, &exps_avx, &accumulate_avx<T>};
#endif
    (void)kernel;
    return {&dots_portable<T>, &scores_portable, &exps_portable, &accumulate_portable<T>};
}

const char* at(const ggml_tensor* t, int64_t i1, int64_t i2) {
    return static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2];
}

// Fetches key j's rows of every key/value head: in a cache, whose heads lie
// side by side, one contiguous span. The keys of a block are read in
// chunks of kChunkKeys, every head's part of a chunk before the next chunk,
// and the rows kAheadChunks chunks on are fetched while these are summed:
// read head by head,
// a head's rows lie a whole cache row apart, a stride the processor's own
// prefetching follows too slowly for one thread to read more than a few GB/s
// from memory. Prefetches change no result. Chunks of 16 keys leave each
// loop call enough keys to spread its own cost over: with 4 a thread spent a
// third of its time between the calls.
constexpr int64_t kChunkKeys = 16;
constexpr int64_t kAheadChunks = 1;

void fetch_keys(const ggml_tensor* t, int64_t j0, int64_t j1, int64_t kv0, int64_t kv1) {
    const auto row_bytes = static_cast<int64_t>(t->ne[0] * ggml_type_size(t->type));
    const bool side_by_side = t->nb[2] == static_cast<size_t>(row_bytes);
    const int64_t span = side_by_side ? row_bytes * (kv1 - kv0) : row_bytes;
    const int64_t spans = side_by_side ? 1 : kv1 - kv0;
    for (int64_t j = j0; j < j1; ++j)
        for (int64_t h = 0; h < spans; ++h) {
            const char* row = at(t, j, kv0 + h);
            for (int64_t b = 0; b < span; b += 64) __builtin_prefetch(row + b);
        }
}

constexpr int64_t kScanBelowBlocksPerThread = 4;

// Whether keys [j0, j1) keep at least one unmasked by any of the mask's heads.
bool keeps_a_key(const ggml_tensor* mask, int64_t j0, int64_t j1) {
    for (int64_t mh = 0; mh < mask->ne[2]; ++mh) {
        const auto* mrow = reinterpret_cast<const ggml_fp16_t*>(at(mask, 0, mh));
        for (int64_t j = j0; j < j1; ++j)
            if (ggml_fp16_to_fp32(mrow[j]) != kNegInf) return true;
    }
    return false;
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
    const int64_t kv_heads = k->ne[2];
    const ggml_tensor* k_row = dst->src[4];
    const ggml_tensor* v_row = dst->src[5];
    int64_t store_at = -1;
    if (k_row != nullptr) {
        std::memcpy(&store_at, dst->src[6]->data, sizeof store_at);
        if (store_at < 0 || store_at >= n_k) store_at = -1;
    }

    // The blocks that keep a key (and the one the step's rows go into): a
    // step's self-attention keeps its few keys in one or two blocks of its
    // cache, which one thread would read alone. Where such blocks are fewer
    // than the threads, each is cut into runs of its key/value heads, an item
    // each; a head's arithmetic is the same in any run, so the bits do not
    // depend on the cut. Blocks that keep no key are written by their
    // thread without reading the cache.
    // Over a long span (blocks enough for every thread) the mask is not
    // scanned: its masked blocks then take the general path.
    // The items are laid out for the threads that run the calls: on the
    // helper pool the pool's, each of which runs several calls and claims
    // what it reads (see node_thread).
    const NodeThread me = node_thread(ith, nth);
    const int threads = me.threads;
    const bool scan = mask != nullptr && blocks < kScanBelowBlocksPerThread * threads;
    thread_local std::vector<int64_t> live;
    live.clear();
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t j0 = b * kBlockKeys, j1 = std::min(n_k, j0 + kBlockKeys);
        if (!scan || (store_at >= j0 && store_at < j1) || keeps_a_key(mask, j0, j1)) {
            live.push_back(b);
        } else if (b % nth == ith) {
            for (int64_t h = 0; h < heads; ++h) {
                float* out =
                    reinterpret_cast<float*>(static_cast<char*>(dst->data) + b * dst->nb[1] + h * dst->nb[2]);
                out[0] = kNegInf;
                out[1] = 0.0f;
                std::fill_n(out + 2, dv, 0.0f);
            }
        }
    }
    const auto n_live = static_cast<int64_t>(live.size());
    const int64_t runs = n_live > 0 && n_live < threads ? std::min<int64_t>(kv_heads, threads / n_live) : 1;
    const int64_t items = n_live * runs;
    // ggml's threads take every nth item from their own on, each thread's in
    // turn; the pool's threads claim theirs from one contiguous share each,
    // then what is left of the others', so that a thread set aside holds up
    // only the item it is on.
    std::optional<ShareCounters> shares;
    if (me.on_pool) shares.emplace(dst, nth, items, threads);
    int visited = 0;
    int64_t last = ith - nth;
    auto next_item = [&]() -> int64_t {
        if (!me.on_pool) return (last += nth) < items ? last : -1;
        return shares->next(me.index, visited);
    };
    // The step from one item a thread reads to its next.
    const int64_t stride = me.on_pool ? 1 : nth;
    const int64_t first_item = next_item();
    // Item i: block live[i / runs], key/value heads [kv_first(i), kv_first(i + 1)).
    auto kv_first = [&](int64_t i) { return i % runs * kv_heads / runs; };
    auto kv_end = [&](int64_t i) { return i % runs == runs - 1 ? kv_heads : kv_first(i + 1); };
    // Per head: its scores and weights; per mask head (one for all heads
    // where the mask is shared): the biases and positions of its unmasked
    // keys; per head its value sums.
    struct Head {
        int64_t count, done;
        float m, l;
    };
    const int64_t mask_heads = mask != nullptr ? mask->ne[2] : 1;
    thread_local std::vector<float> scores, bias, weights, sums;
    thread_local std::vector<int64_t> kept;
    thread_local std::vector<Head> state;
    const auto per_head = static_cast<size_t>(heads * kBlockKeys);
    scores.resize(per_head);
    bias.resize(static_cast<size_t>(mask_heads * kBlockKeys));
    weights.resize(per_head);
    kept.resize(static_cast<size_t>(mask_heads * kBlockKeys));
    sums.resize(static_cast<size_t>(heads * dv));
    state.resize(static_cast<size_t>(heads));
    const T* rows[kChunkKeys];
    // Whether the block keeps every key of every head: its keys are then
    // walked by position, without the lists.
    bool dense = true;

    // The rows this thread reads, in the order it reads them (item i's
    // keys, its values, then item i + stride's keys), fetched a fixed number
    // of rows ahead across those boundaries too; a pool thread that goes on
    // to another's share starts fetching there afresh.
    int64_t fetch_item = first_item >= 0 ? first_item : items;
    int64_t fetch_row = first_item >= 0 ? live[static_cast<size_t>(first_item / runs)] * kBlockKeys : 0;
    bool fetch_values = false;
    auto fetch_rows = [&](int64_t n) {
        while (n > 0 && fetch_item < items) {
            const int64_t end =
                std::min(n_k, (live[static_cast<size_t>(fetch_item / runs)] + 1) * kBlockKeys);
            const int64_t take = std::min(n, end - fetch_row);
            fetch_keys(fetch_values ? v : k, fetch_row, fetch_row + take, kv_first(fetch_item),
                       kv_end(fetch_item));
            fetch_row += take;
            n -= take;
            if (fetch_row < end) continue;
            if (fetch_values) fetch_item += stride;
            fetch_values = !fetch_values;
            if (fetch_item < items) fetch_row = live[static_cast<size_t>(fetch_item / runs)] * kBlockKeys;
        }
    };
    fetch_rows(kAheadChunks * kChunkKeys);

    // Walks each head's unmasked keys chunk by chunk, every head's part of
    // a chunk before the next: body(h, first, count) on the head's keys
    // first .. first + count - 1 of its list (of the block, when dense).
    // The item's heads are [h0, h1).
    int64_t h0 = 0, h1 = heads;
    auto by_chunks = [&](const ggml_tensor* t, int64_t j0, int64_t j1, auto&& body) {
        for (int64_t h = h0; h < h1; ++h) state[static_cast<size_t>(h)].done = 0;
        for (int64_t c0 = j0; c0 < j1; c0 += kChunkKeys) {
            const int64_t c1 = std::min(j1, c0 + kChunkKeys);
            fetch_rows(c1 - c0);
            for (int64_t h = h0; h < h1; ++h) {
                Head& hs = state[static_cast<size_t>(h)];
                const int64_t kv_head = h / heads_per_kv;
                int64_t n = 0;
                if (dense) {
                    n = hs.count > 0 ? c1 - c0 : 0;
                    for (int64_t i = 0; i < n; ++i)
                        rows[i] = reinterpret_cast<const T*>(at(t, c0 + i, kv_head));
                } else {
                    const int64_t* list = kept.data() + (h % mask_heads) * kBlockKeys;
                    while (hs.done + n < hs.count && list[hs.done + n] < c1) ++n;
                    for (int64_t i = 0; i < n; ++i)
                        rows[i] = reinterpret_cast<const T*>(at(t, list[hs.done + i], kv_head));
                }
                if (n == 0) continue;
                body(h, hs.done, n);
                hs.done += n;
            }
        }
    };

    // The step's own key and value rows, when the node stores them: each
    // call whose item holds their row writes its heads' parts there before
    // reading them, and no other reads those.
    auto store = [&](const ggml_tensor* row, const ggml_tensor* t, int64_t kv0, int64_t kv1) {
        // Converted as ggml's set_rows converts a row into the cache's type.
        const ggml_from_float_t from_float = ggml_get_type_traits_cpu(t->type)->from_float;
        const int64_t width = t->ne[0];
        for (int64_t h = kv0; h < kv1; ++h)
            from_float(static_cast<const float*>(row->data) + h * width,
                       const_cast<char*>(at(t, store_at, h)), width);
    };

    // An item's arithmetic never depends on which thread computes it.
    for (int64_t item = first_item, expected = first_item; item >= 0;
         expected = item + stride, item = next_item()) {
        if (item != expected) {
            fetch_item = item;
            fetch_row = live[static_cast<size_t>(item / runs)] * kBlockKeys;
            fetch_values = false;
            fetch_rows(kAheadChunks * kChunkKeys);
        }
        const int64_t b = live[static_cast<size_t>(item / runs)];
        const int64_t j0 = b * kBlockKeys, j1 = std::min(n_k, j0 + kBlockKeys);
        const int64_t kv0 = kv_first(item), kv1 = kv_end(item);
        h0 = kv0 * heads_per_kv;
        h1 = kv1 * heads_per_kv;
        if (store_at >= j0 && store_at < j1) {
            store(k_row, k, kv0, kv1);
            store(v_row, v, kv0, kv1);
        }
        // Masked keys are left out, not weighted by zero: a cache's unused
        // rows may hold anything.
        dense = true;
        for (int64_t mh = 0; mh < mask_heads; ++mh) {
            const ggml_fp16_t* mrow =
                mask != nullptr ? reinterpret_cast<const ggml_fp16_t*>(at(mask, 0, mh)) : nullptr;
            float* mbias = bias.data() + mh * kBlockKeys;
            int64_t* list = kept.data() + mh * kBlockKeys;
            int64_t count = 0;
            for (int64_t j = j0; j < j1; ++j) {
                const float add = mrow != nullptr ? ggml_fp16_to_fp32(mrow[j]) : 0.0f;
                if (add == kNegInf) continue;
                mbias[count] = add;
                list[count] = j;
                ++count;
            }
            dense = dense && count == j1 - j0;
            for (int64_t h = mh; h < heads; h += mask_heads) state[static_cast<size_t>(h)].count = count;
        }
        by_chunks(k, j0, j1, [&](int64_t h, int64_t first, int64_t n) {
            const auto* qh = reinterpret_cast<const float*>(at(q, 0, h));
            loop.dots(qh, rows, n, dk, scores.data() + h * kBlockKeys + first);
        });
        for (int64_t h = h0; h < h1; ++h) {
            Head& hs = state[static_cast<size_t>(h)];
            float* s = scores.data() + h * kBlockKeys;
            hs.m = loop.scores(s, bias.data() + (h % mask_heads) * kBlockKeys, hs.count, scale);
            hs.l = hs.m != kNegInf ? loop.exps(s, hs.count, hs.m, weights.data() + h * kBlockKeys) : 0.0f;
            if (hs.m == kNegInf) hs.count = 0;  // no value is read
            std::fill_n(sums.data() + h * dv, dv, 0.0f);
        }
        by_chunks(v, j0, j1, [&](int64_t h, int64_t first, int64_t n) {
            loop.accumulate(weights.data() + h * kBlockKeys + first, rows, n, dv, sums.data() + h * dv);
        });
        for (int64_t h = h0; h < h1; ++h) {
            const Head& hs = state[static_cast<size_t>(h)];
            float* out =
                reinterpret_cast<float*>(static_cast<char*>(dst->data) + b * dst->nb[1] + h * dst->nb[2]);
            out[0] = hs.m;
            out[1] = hs.l;
            std::memcpy(out + 2, sums.data() + h * dv, static_cast<size_t>(dv) * sizeof(float));
        }
    }
}

// Head h's blocks of parts merged in block order and normalised into out
// (DV values); a head whose keys were all masked out gives zeros, as ggml's
// node does.
void merge_head(const ggml_tensor* parts, int64_t h, float* out) {
    const int64_t dv = parts->ne[0] - 2, blocks = parts->ne[1];
    thread_local std::vector<float> acc;
    acc.resize(static_cast<size_t>(dv));
    float m = kNegInf;
    for (int64_t b = 0; b < blocks; ++b) m = std::max(m, *reinterpret_cast<const float*>(at(parts, b, h)));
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
    for (int64_t d = 0; d < dv; ++d) out[d] = acc[static_cast<size_t>(d)] * inv;
}

// dst [DV, H, 1, 1]: each head's blocks merged.
void merge_node(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    for (int64_t h = ith; h < dst->ne[1]; h += nth)
        merge_head(dst->src[0], h, reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1]));
}

ggml_custom_op_t block_node_for(ggml_type type, AttentionKernel kernel) {
    constexpr AttentionKernel kBest = AttentionKernel::best, kPlain = AttentionKernel::portable;
    if (type == GGML_TYPE_F16)
        return kernel == kBest ? &node_timeline::timed_node<&block_node<ggml_fp16_t, kBest>>
                               : &node_timeline::timed_node<&block_node<ggml_fp16_t, kPlain>>;
    return kernel == kBest ? &node_timeline::timed_node<&block_node<float, kBest>>
                           : &node_timeline::timed_node<&block_node<float, kPlain>>;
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

// The two nodes over q, k, v and mask, the blocks' node storing k_row and
// v_row at row `row` of k and v first when they are given.
ggml_tensor* query_nodes(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                         float scale, AttentionKernel kernel, ggml_tensor* k_row, ggml_tensor* v_row,
                         ggml_tensor* row) {
    if (kernel == AttentionKernel::best && cpu_kernels() == CpuKernels::portable)
        kernel = AttentionKernel::portable;
    const int64_t heads = q->ne[2], dv = v->ne[0];
    const int64_t blocks = (k->ne[1] + kBlockKeys - 1) / kBlockKeys;
    ggml_tensor* args[7] = {q, k, v, mask, k_row, v_row, row};
    const int n_args = k_row != nullptr ? 7 : mask != nullptr ? 4 : 3;
    ggml_tensor* parts = ggml_custom_4d(ctx, GGML_TYPE_F32, 2 + dv, blocks, heads, 1, args, n_args,
                                        block_node_for(k->type, kernel), GGML_N_TASKS_MAX,
                                        const_cast<float*>(kept_scale(scale)));
    ggml_format_name(parts, "query_attention.blocks");
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, dv, heads, 1, 1, &parts, 1,
                                      &node_timeline::timed_node<&merge_node>, GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(out, "query_attention");
    return out;
}

// A row of F32 values, one per element of a cache row's heads.
bool fits_cache_row(const ggml_tensor* row, const ggml_tensor* t) {
    return row->type == GGML_TYPE_F32 && ggml_is_contiguous(row) &&
           ggml_nelements(row) == t->ne[0] * t->ne[2];
}

// Whether t (or what it is a view of) lies in memory this CPU node may write
// in place: a cache elsewhere would hand the node a copy and lose the stores.
// A tensor of a plain context has no buffer: its data is host memory too.
bool in_host_memory(const ggml_tensor* t) {
    const ggml_tensor* base = t->view_src != nullptr ? t->view_src : t;
    return base->buffer == nullptr || ggml_backend_buffer_is_host(base->buffer);
}

}  // namespace

bool is_query_attention_merge(const ggml_tensor* t) {
    return t != nullptr && t->op == GGML_OP_CUSTOM &&
           custom_op_of(t).fun == &node_timeline::timed_node<&merge_node>;
}

void merge_query_attention(const ggml_tensor* parts, float* out) {
    const int64_t dv = parts->ne[0] - 2;
    for (int64_t h = 0; h < parts->ne[2]; ++h) merge_head(parts, h, out + h * dv);
}

ggml_tensor* flash_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                             ggml_tensor* mask, float scale, AttentionKernel kernel) {
    if (!single_query(q, k, v, mask)) {
        ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
        return out;
    }
    return query_nodes(ctx, q, k, v, mask, scale, kernel, nullptr, nullptr, nullptr);
}

ggml_tensor* flash_attention_storing(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                     ggml_tensor* mask, float scale, ggml_tensor* k_row, ggml_tensor* v_row,
                                     ggml_tensor* row, AttentionKernel kernel) {
    if (!single_query(q, k, v, mask) || !fits_cache_row(k_row, k) || !fits_cache_row(v_row, v) ||
        row->type != GGML_TYPE_I64 || ggml_nelements(row) != 1 || !in_host_memory(k) || !in_host_memory(v))
        return nullptr;
    return query_nodes(ctx, q, k, v, mask, scale, kernel, k_row, v_row, row);
}

}  // namespace transcribe
