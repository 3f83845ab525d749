// The integer product: two ggml custom nodes. The first quantises each column
// to 8 bits per block of 32 (16 bits for Q8_0 weights), shared by the
// products that read the same computed columns, and normalises a layer
// norm's columns on the way; the second's threads take items of 16 weight rows by a
// block of columns that stays in the second-level cache, and sweep tiles of
// 16 rows by 3 columns along K, 12 sums in vector registers. A product whose
// output only another product reads quantises its sums as that product's
// columns itself, in a node of its own name.
#include "engine/core/nn/integer_product.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/core/nn/gelu.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/layer_norm.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/integer_weights.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELO_INTEGER_X86 1
#endif

// The CPU back end's own SiLU over n floats, which its SiLU node runs on each
// row: taken here for the same bits.
extern "C" void ggml_vec_silu_f32(int n, float* y, const float* x);

namespace transcribe {

#ifdef KELO_INTEGER_X86
namespace {

#define KELO_AVX2 __attribute__((target("avx2,fma")))

constexpr int64_t kBlock = 32;
constexpr int64_t kSuper = 256;
constexpr int64_t kMinColumns = 32;
constexpr int64_t kPanelGroups = 2;  // groups of eight rows per tile
constexpr int kTileColumns = 3;
constexpr int64_t kBlockColumns = 48;  // of K bytes each: some 100 KB at K = 2048
static_assert(kBlockColumns % kTileColumns == 0);

constexpr const char* kColumnsName = "integer product columns";
constexpr const char* kProductName = "integer product";
constexpr const char* kAsColumnsName = "integer product as columns";

// The factor that takes a block whose largest magnitude is amax to steps of
// amax / levels: 0 (the block as zeros) where amax is 0 or too small for the
// factor to be finite.
float inverse_step(float amax, float levels) {
    const float inv = amax > 0.0f ? levels / amax : 0.0f;
    return std::isfinite(inv) ? inv : 0.0f;
}

// The largest magnitude among the block of 32 values at v.
KELO_AVX2 inline float largest_magnitude(const float* v) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 a = _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(v)),
                                                 _mm256_andnot_ps(sign, _mm256_loadu_ps(v + 8))),
                                   _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(v + 16)),
                                                 _mm256_andnot_ps(sign, _mm256_loadu_ps(v + 24))));
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

// The block of 32 values at v quantised to 8 bits at q: the block's largest
// magnitude over 127 as its scale, the values over it rounded to the nearest
// (ties to even), and the scale times their sum.
KELO_AVX2 void quantise_block(const float* v, int8_t* q, float* scale, float* sum) {
    const __m256 x0 = _mm256_loadu_ps(v), x1 = _mm256_loadu_ps(v + 8), x2 = _mm256_loadu_ps(v + 16),
                 x3 = _mm256_loadu_ps(v + 24);
    const float amax = largest_magnitude(v);
    const float s = amax / 127.0f;
    const __m256 inv = _mm256_set1_ps(inverse_step(amax, 127.0f));
    const __m256i i0 = _mm256_cvtps_epi32(_mm256_mul_ps(x0, inv)),
                  i1 = _mm256_cvtps_epi32(_mm256_mul_ps(x1, inv)),
                  i2 = _mm256_cvtps_epi32(_mm256_mul_ps(x2, inv)),
                  i3 = _mm256_cvtps_epi32(_mm256_mul_ps(x3, inv));
    const __m256i w01 = _mm256_packs_epi32(i0, i1), w23 = _mm256_packs_epi32(i2, i3);
    // The packs interleave 128-bit lanes: k back in order.
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_packs_epi16(w01, w23), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), bytes);
    const __m256i pairs = _mm256_madd_epi16(_mm256_add_epi16(w01, w23), _mm256_set1_epi16(1));
    __m128i t = _mm_add_epi32(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4E));
    t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1));
    *scale = s;
    *sum = s * static_cast<float>(_mm_cvtsi128_si32(t));
}

// The block of 32 values at v quantised to 16 bits at q: the block's largest
// magnitude over 32767 as its scale and the values over it rounded to the
// nearest (ties to even).
KELO_AVX2 void quantise_wide_block(const float* v, int16_t* q, float* scale) {
    const __m256 x0 = _mm256_loadu_ps(v), x1 = _mm256_loadu_ps(v + 8), x2 = _mm256_loadu_ps(v + 16),
                 x3 = _mm256_loadu_ps(v + 24);
    const float amax = largest_magnitude(v);
    const __m256 inv = _mm256_set1_ps(inverse_step(amax, 32767.0f));
    const __m256i i0 = _mm256_cvtps_epi32(_mm256_mul_ps(x0, inv)),
                  i1 = _mm256_cvtps_epi32(_mm256_mul_ps(x1, inv)),
                  i2 = _mm256_cvtps_epi32(_mm256_mul_ps(x2, inv)),
                  i3 = _mm256_cvtps_epi32(_mm256_mul_ps(x3, inv));
    // The packs interleave 128-bit lanes: k back in order.
    const __m256i w01 = _mm256_permute4x64_epi64(_mm256_packs_epi32(i0, i1), 0xD8),
                  w23 = _mm256_permute4x64_epi64(_mm256_packs_epi32(i2, i3), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), w01);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 16), w23);
    *scale = amax / 32767.0f;
}

// Column j's quantised form at out (IntegerColumns{k}), block by block.
KELO_AVX2 void quantise_column(const float* x, int64_t k, uint8_t* out) {
    const IntegerColumns at{k};
    auto* q = reinterpret_cast<int8_t*>(out);
    auto* scales = reinterpret_cast<float*>(out + at.scales());
    auto* sums = reinterpret_cast<float*>(out + at.sums());
    for (int64_t b = 0; b < k / kBlock; ++b)
        quantise_block(x + b * kBlock, q + b * kBlock, scales + b, sums + b);
}

// dst [IntegerColumns{K}.bytes(), T] I8: the columns of x (src[0]).
void columns_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t k = x->ne[0];
    for (int64_t j = ith; j < x->ne[1]; j += nth)
        quantise_column(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + j * x->nb[1]), k,
                        static_cast<uint8_t*>(dst->data) + j * dst->nb[1]);
}

// Column j's 16-bit form at out (WideColumns{k}), block by block.
KELO_AVX2 void quantise_wide_column(const float* x, int64_t k, uint8_t* out) {
    const WideColumns at{k};
    auto* q = reinterpret_cast<int16_t*>(out);
    auto* scales = reinterpret_cast<float*>(out + at.scales());
    for (int64_t b = 0; b < k / kBlock; ++b) quantise_wide_block(x + b * kBlock, q + b * kBlock, scales + b);
}

// dst [WideColumns{K}.bytes() / 2, T] I16: the 16-bit columns of x (src[0]).
void wide_columns_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t k = x->ne[0];
    for (int64_t j = ith; j < x->ne[1]; j += nth)
        quantise_wide_column(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + j * x->nb[1]),
                             k, static_cast<uint8_t*>(dst->data) + j * dst->nb[1]);
}

// dst as columns_node or wide_columns_node makes it, from the layer norm of
// x (src[0], its rows over all its dimensions the columns) with its weight
// and bias (src[1] and src[2], either null) and eps (userdata): the norm
// node's own work on eight columns at a time, each
// quantised as soon as it is normalised, so that the normalised input is
// never written out whole and read back.
template <bool Wide>
KELO_AVX2 void normed_columns_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const float eps = *static_cast<const float*>(userdata);
    const int64_t k = dst->src[0]->ne[0], t_all = dst->ne[1];
    // The norm sums its rows eight at a time.
    constexpr int64_t kItemColumns = 8;
    for (int64_t j0 = ith * kItemColumns; j0 < t_all; j0 += nth * kItemColumns) {
        const int64_t n = std::min(kItemColumns, t_all - j0);
        const float* normed = normalised_rows(dst, eps, j0, n);
        for (int64_t j = 0; j < n; ++j) {
            uint8_t* out = static_cast<uint8_t*>(dst->data) + (j0 + j) * dst->nb[1];
            if (Wide)
                quantise_wide_column(normed + j * k, k, out);
            else
                quantise_column(normed + j * k, k, out);
        }
    }
}

// The sums of R groups of eight rows (from group, its layout at groups, a
// group's bytes apart) over C columns (from column, at columns, a column's
// bytes apart) into y (a column ldy floats after the one before), with bias.
// What a tile's finished sums take on the way out, each when given: the
// rows' bias, a residual of the output's layout (added as ggml's addition
// would), and then the activation on the stored sums.
struct Finish {
    const float* bias;      // at the tile's first row
    const float* residual;  // at the tile's first sum
    Activation activation;
};

// The activation in place on n sums of one column.
void activate(Activation activation, float* sums, int64_t n) {
    if (activation == Activation::gelu)
        gelu_erf_rows(sums, sums, n);
    else if (activation == Activation::silu)
        ggml_vec_silu_f32(static_cast<int>(n), sums, sums);
}

template <int R, int C>
KELO_AVX2 void tile(const uint8_t* groups, int64_t k, const uint8_t* columns, const Finish& finish, float* y,
                    int64_t ldy) {
    const IntegerGroupLayout at{k};
    const IntegerColumns col{k};
    const uint8_t* wq[R];
    const int16_t* sc[R];
    const float* d[R];
    const float* minus[R];
    for (int r = 0; r < R; ++r) {
        const uint8_t* g = groups + r * at.bytes();
        wq[r] = g + at.quants();
        sc[r] = reinterpret_cast<const int16_t*>(g + at.scales());
        d[r] = reinterpret_cast<const float*>(g + at.factors());
        minus[r] = reinterpret_cast<const float*>(g + at.minima());
    }
    const int8_t* xq[C];
    const float* xs[C];
    const float* xsum[C];
    for (int c = 0; c < C; ++c) {
        const uint8_t* base = columns + c * col.bytes();
        xq[c] = reinterpret_cast<const int8_t*>(base);
        xs[c] = reinterpret_cast<const float*>(base + col.scales());
        xsum[c] = reinterpret_cast<const float*>(base + col.sums());
    }
    __m256 total[R][C];
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) total[r][c] = _mm256_setzero_ps();
    for (int64_t s = 0; s < k / kSuper; ++s) {
        __m256 sb[R][C];
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < C; ++c) sb[r][c] = _mm256_setzero_ps();
        for (int64_t b = s * 8; b < s * 8 + 8; ++b) {
#pragma GCC unroll 2
            for (int half = 0; half < 2; ++half) {
                // Four k-steps of pair sums in 16 bits: 4·2·31·127 < 32768.
                __m256i t[R][C];
#pragma GCC unroll 4
                for (int step = 0; step < 4; ++step) {
                    const int64_t at4 = b * 8 + half * 4 + step;
                    __m256i wv[R];
                    for (int r = 0; r < R; ++r)
                        wv[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wq[r] + at4 * 32));
                    for (int c = 0; c < C; ++c) {
                        int32_t four;
                        std::memcpy(&four, xq[c] + at4 * 4, sizeof four);
                        const __m256i a = _mm256_set1_epi32(four);
                        for (int r = 0; r < R; ++r) {
                            const __m256i p = _mm256_maddubs_epi16(wv[r], a);
                            t[r][c] = step == 0 ? p : _mm256_add_epi16(t[r][c], p);
                            // Added in order: the compiler's tree of these
                            // sums keeps more vectors alive than there are.
                            __asm__("" : "+x"(t[r][c]));
                        }
                    }
                }
                for (int c = 0; c < C; ++c) {
                    const __m256 scale = _mm256_broadcast_ss(xs[c] + b);
                    for (int r = 0; r < R; ++r) {
                        const __m256i rows =
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sc[r] + b * 16));
                        sb[r][c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_madd_epi16(t[r][c], rows)),
                                                   scale, sb[r][c]);
                    }
                }
            }
        }
        for (int r = 0; r < R; ++r) {
            const __m256 factor = _mm256_loadu_ps(d[r] + s * 8);
            for (int c = 0; c < C; ++c) {
                __m256 v = _mm256_fmadd_ps(sb[r][c], factor, total[r][c]);
                for (int64_t b = s * 8; b < s * 8 + 8; ++b)
                    v = _mm256_fmadd_ps(_mm256_loadu_ps(minus[r] + b * 8), _mm256_broadcast_ss(xsum[c] + b),
                                        v);
                total[r][c] = v;
            }
        }
    }
    for (int c = 0; c < C; ++c) {
        for (int r = 0; r < R; ++r) {
            __m256 v = total[r][c];
            if (finish.bias != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(finish.bias + 8 * r));
            if (finish.residual != nullptr)
                v = _mm256_add_ps(_mm256_loadu_ps(finish.residual + c * ldy + 8 * r), v);
            _mm256_storeu_ps(y + c * ldy + 8 * r, v);
        }
        if (finish.activation != Activation::none) activate(finish.activation, y + c * ldy, 8 * R);
    }
}

// The Q8_0 tile: R groups of eight 16-bit rows (WideGroupLayout) by C
// 16-bit columns (WideColumns), per block of 32 sixteen k-pairs of vpmaddwd
// summed in 32 bits (32·127·32767 < 2^31), then scaled in F32 by the rows'
// and the column's scales and added in block order.
template <int R, int C>
KELO_AVX2 void wide_tile(const uint8_t* groups, int64_t k, const uint8_t* columns, const Finish& finish,
                         float* y, int64_t ldy) {
    const WideGroupLayout at{k};
    const WideColumns col{k};
    const int64_t blocks = k / kBlock;
    const int16_t* wq[R];
    const float* d[R];
    for (int r = 0; r < R; ++r) {
        const uint8_t* g = groups + r * at.bytes();
        wq[r] = reinterpret_cast<const int16_t*>(g + at.quants());
        d[r] = reinterpret_cast<const float*>(g + at.scales());
    }
    const int16_t* xq[C];
    const float* xs[C];
    for (int c = 0; c < C; ++c) {
        const uint8_t* base = columns + c * col.bytes();
        xq[c] = reinterpret_cast<const int16_t*>(base);
        xs[c] = reinterpret_cast<const float*>(base + col.scales());
    }
    __m256 total[R][C];
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) total[r][c] = _mm256_setzero_ps();
    for (int64_t b = 0; b < blocks; ++b) {
        __m256i acc[R][C];
#pragma GCC unroll 16
        for (int step = 0; step < 16; ++step) {
            const int64_t pair = b * 16 + step;
            __m256i wv[R];
            for (int r = 0; r < R; ++r)
                wv[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wq[r] + pair * 16));
            for (int c = 0; c < C; ++c) {
                int32_t two;
                std::memcpy(&two, xq[c] + pair * 2, sizeof two);
                const __m256i a = _mm256_set1_epi32(two);
                for (int r = 0; r < R; ++r) {
                    const __m256i p = _mm256_madd_epi16(wv[r], a);
                    acc[r][c] = step == 0 ? p : _mm256_add_epi32(acc[r][c], p);
                    __asm__("" : "+x"(acc[r][c]));
                }
            }
        }
        for (int r = 0; r < R; ++r) {
            const __m256 scale = _mm256_loadu_ps(d[r] + b * 8);
            for (int c = 0; c < C; ++c)
                total[r][c] =
                    _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[r][c]),
                                    _mm256_mul_ps(scale, _mm256_broadcast_ss(xs[c] + b)), total[r][c]);
        }
    }
    for (int c = 0; c < C; ++c) {
        for (int r = 0; r < R; ++r) {
            __m256 v = total[r][c];
            if (finish.bias != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(finish.bias + 8 * r));
            if (finish.residual != nullptr)
                v = _mm256_add_ps(_mm256_loadu_ps(finish.residual + c * ldy + 8 * r), v);
            _mm256_storeu_ps(y + c * ldy + 8 * r, v);
        }
        if (finish.activation != Activation::none) activate(finish.activation, y + c * ldy, 8 * R);
    }
}

using Tile = void (*)(const uint8_t*, int64_t, const uint8_t*, const Finish&, float*, int64_t);
using Tiles = Tile[2][kTileColumns];

// Tiles by the groups they take (1 or 2) and their columns (1 .. 3).
constexpr Tiles kTiles = {{&tile<1, 1>, &tile<1, 2>, &tile<1, 3>}, {&tile<2, 1>, &tile<2, 2>, &tile<2, 3>}};
constexpr Tiles kWideTiles = {{&wide_tile<1, 1>, &wide_tile<1, 2>, &wide_tile<1, 3>},
                              {&wide_tile<2, 1>, &wide_tile<2, 2>, &wide_tile<2, 3>}};

// The product node's op_params slot of the activation on its output (an
// Activation), past ggml's custom-op parameters and short of the run
// counter's.
constexpr int kActivationSlot = 8;

// The slot of what the output is: F32 sums (0), or the quantised columns of
// another integer product over them (a Laid value).
constexpr int kLaidSlot = 9;
enum Laid : int32_t { kAsSums = 0, kAsColumns = 1, kAsWideColumns = 2 };

// The items of a product laid out as columns: 32 rows (one block of each
// column) by a block of columns, summed into a small buffer and each
// column's block quantised from there, so that the product's F32 output is
// never written whole and read back.
template <bool Wide>
void as_columns(ggml_tensor* dst, int ith, int nth, const Finish& finish) {
    const Tiles& tiles = Wide ? kWideTiles : kTiles;
    const ggml_tensor* w = dst->src[0];
    const auto* layout = static_cast<const uint8_t*>(dst->src[1]->data);
    const ggml_tensor* cols = dst->src[2];
    const bool wide_out = dst->op_params[kLaidSlot] == kAsWideColumns;
    const int64_t k = w->ne[0], out_k = w->ne[1], t_all = cols->ne[1];
    const size_t group_bytes = integer_group_bytes(w);
    constexpr int64_t kRows = 32;
    const int64_t panels = out_k / kRows;
    const int64_t column_blocks = (t_all + kBlockColumns - 1) / kBlockColumns;
    const WideColumns wide_at{out_k};
    const IntegerColumns narrow_at{out_k};
    RunCounter counter(dst, nth);
    for (int64_t i = ith; i < panels * column_blocks; i = counter.next()) {
        const int64_t row0 = (i % panels) * kRows, block = row0 / kBlock;
        const int64_t j0 = (i / panels) * kBlockColumns, j1 = std::min(t_all, j0 + kBlockColumns);
        // Each half's 16 rows past all of the block's tiles, so that its
        // panel stays in the first-level cache, then the columns' blocks.
        alignas(32) float sums[kBlockColumns * kRows];
        for (int64_t half = 0; half < 2; ++half) {
            const int64_t r = row0 + half * 16;
            const Finish part{finish.bias != nullptr ? finish.bias + r : nullptr, nullptr, finish.activation};
            for (int64_t j = j0; j < j1; j += kTileColumns)
                tiles[1][std::min<int64_t>(kTileColumns, j1 - j) - 1](
                    layout + static_cast<size_t>(r / 8) * group_bytes, k,
                    static_cast<const uint8_t*>(cols->data) + j * cols->nb[1], part,
                    sums + (j - j0) * kRows + half * 16, kRows);
        }
        for (int64_t j = j0; j < j1; ++j) {
            uint8_t* out = static_cast<uint8_t*>(dst->data) + j * dst->nb[1];
            const float* v = sums + (j - j0) * kRows;
            if (wide_out)
                quantise_wide_block(v, reinterpret_cast<int16_t*>(out) + row0,
                                    reinterpret_cast<float*>(out + wide_at.scales()) + block);
            else
                quantise_block(v, reinterpret_cast<int8_t*>(out) + row0,
                               reinterpret_cast<float*>(out + narrow_at.scales()) + block,
                               reinterpret_cast<float*>(out + narrow_at.sums()) + block);
        }
    }
}

// dst [OC, T] F32 from w (src[0]), its layout (src[1]), the columns (src[2];
// 16-bit ones for Q8_0 weights, Wide), the bias (src[3], or null) and the
// residual (src[4], or null); or the quantised columns of those sums, as
// kLaidSlot says. Items: a panel of 16 rows by a block of columns, the
// panels of one block one after another so that the block's columns stay in
// the second-level cache while the weights stream past.
template <bool Wide>
void product_node(ggml_tensor* dst, int ith, int nth, void*) {
    const Tiles& tiles = Wide ? kWideTiles : kTiles;
    const ggml_tensor* w = dst->src[0];
    const auto* layout = static_cast<const uint8_t*>(dst->src[1]->data);
    const ggml_tensor* cols = dst->src[2];
    const float* bias = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
    const float* residual = dst->src[4] != nullptr ? static_cast<const float*>(dst->src[4]->data) : nullptr;
    const auto activation = static_cast<Activation>(dst->op_params[kActivationSlot]);
    if (dst->op_params[kLaidSlot] != kAsSums)
        return as_columns<Wide>(dst, ith, nth, {bias, nullptr, activation});
    const int64_t k = w->ne[0], groups = w->ne[1] / 8, t_all = cols->ne[1];
    const size_t group_bytes = integer_group_bytes(w);
    const int64_t panels = (groups + kPanelGroups - 1) / kPanelGroups;
    const int64_t column_blocks = (t_all + kBlockColumns - 1) / kBlockColumns;
    const int64_t ldy = static_cast<int64_t>(dst->nb[1] / sizeof(float));
    auto* y = static_cast<float*>(dst->data);
    RunCounter counter(dst, nth);
    for (int64_t i = ith; i < panels * column_blocks; i = counter.next()) {
        const int64_t g = (i % panels) * kPanelGroups;
        const int64_t n_groups = std::min(kPanelGroups, groups - g);
        const int64_t j0 = (i / panels) * kBlockColumns, j1 = std::min(t_all, j0 + kBlockColumns);
        const uint8_t* panel = layout + static_cast<size_t>(g) * group_bytes;
        for (int64_t j = j0; j < j1; j += kTileColumns) {
            const int64_t n = std::min<int64_t>(kTileColumns, j1 - j);
            const Finish finish{bias != nullptr ? bias + g * 8 : nullptr,
                                residual != nullptr ? residual + j * ldy + g * 8 : nullptr, activation};
            tiles[n_groups - 1][n - 1](panel, k, static_cast<const uint8_t*>(cols->data) + j * cols->nb[1],
                                       finish, y + j * ldy + g * 8, ldy);
        }
    }
}

double product_flops(const ggml_tensor* t) {
    return 2.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(t->src[0]->ne[1]) *
           static_cast<double>(t->src[2]->ne[1]);
}

// True for a node integer_product made (or integer_product_then), its
// output F32 sums.
bool product_sums(const ggml_tensor* t) {
    const ggml_custom_op_t fun = custom_op_of(t).fun;
    return (fun == &pooled_node<&product_node<false>> ||
            fun == &pooled_node<&product_node<true>>)&&t->op_params[kLaidSlot] == kAsSums;
}

// The quantised columns of x where x is the output of another integer
// product with no residual (activated, as a feed-forward's first product
// gives them, or plain), written by that product's own pass in place of its
// F32 sums (see as_columns): null where it is not. The first product's own
// node then runs only where something else reads it, and there runs as well:
// the product twice, once for its sums and once for their columns.
ggml_tensor* product_as_columns(ggml_context* ctx, ggml_tensor* x, bool wide) {
    if (!product_sums(x) || x->src[4] != nullptr || x->ne[0] % 32 != 0) return nullptr;
    const int32_t laid = wide ? kAsWideColumns : kAsColumns;
    const ggml_custom_op_t node = custom_op_of(x).fun;
    if (ggml_tensor* shared = made_since(ctx, x, [&](const ggml_tensor* t) {
            return custom_op_of(t).fun == node && t->op_params[kLaidSlot] == laid &&
                   t->op_params[kActivationSlot] == x->op_params[kActivationSlot] && t->src[0] == x->src[0] &&
                   t->src[1] == x->src[1] && t->src[2] == x->src[2] && t->src[3] == x->src[3];
        }))
        return shared;
    ggml_tensor* args[] = {x->src[0], x->src[1], x->src[2], x->src[3]};
    const size_t bytes = wide ? WideColumns{x->ne[0]}.bytes() : IntegerColumns{x->ne[0]}.bytes();
    ggml_tensor* columns =
        ggml_custom_4d(ctx, GGML_TYPE_I8, static_cast<int64_t>(bytes), x->ne[1], 1, 1, args,
                       x->src[3] != nullptr ? 4 : 3, node, GGML_N_TASKS_MAX, nullptr);
    columns->op_params[kActivationSlot] = x->op_params[kActivationSlot];
    columns->op_params[kLaidSlot] = laid;
    ggml_set_name(columns, kAsColumnsName);
    return columns;
}

// What x reshapes, where x is a 2-D view of a batch of inputs that one
// product takes as all their columns (each row of n values one after
// another), or x itself.
ggml_tensor* batch_of(ggml_tensor* x) {
    while (x->op == GGML_OP_RESHAPE && x->src[0]->ne[0] == x->ne[0] && ggml_is_contiguous(x->src[0]))
        x = x->src[0];
    return x;
}

// x's quantised columns, once for all the products that read the same
// computed x (see made_since). A layer norm's columns are made from the
// norm's own input, normalised as they are quantised; the norm's node then
// runs only where something else reads it. A batch's norm or product is
// taken so through the 2-D view of it.
ggml_tensor* quantised_columns(ggml_context* ctx, ggml_tensor* x, bool wide) {
    ggml_tensor* batch = batch_of(x);
    float eps = 0.0f;
    const bool normed = is_fused_layer_norm(batch, &eps);
    const ggml_custom_op_t node =
        normed ? wide ? &pooled_node<&normed_columns_node<true>> : &pooled_node<&normed_columns_node<false>>
        : wide ? &pooled_node<&wide_columns_node>
               : &pooled_node<&columns_node>;
    const float* kept = normed ? kept_scale(eps) : nullptr;
    if (ggml_tensor* shared = made_since(ctx, normed ? batch : x, [&](const ggml_tensor* t) {
            const CustomOp op = custom_op_of(t);
            if (op.fun != node) return false;
            return normed ? t->src[0] == batch->src[0] && t->src[1] == batch->src[1] &&
                                t->src[2] == batch->src[2] && op.userdata == kept
                          : t->src[0] == x;
        }))
        return shared;
    if (ggml_tensor* written = product_as_columns(ctx, batch, wide)) return written;
    op_profile::declare_custom(node, "integer product columns", nullptr);
    ggml_tensor* args[] = {normed ? batch->src[0] : x, normed ? batch->src[1] : nullptr,
                           normed ? batch->src[2] : nullptr};
    const size_t bytes = wide ? WideColumns{x->ne[0]}.bytes() : IntegerColumns{x->ne[0]}.bytes();
    ggml_tensor* columns =
        ggml_custom_4d(ctx, GGML_TYPE_I8, static_cast<int64_t>(bytes), x->ne[1], 1, 1, args, normed ? 3 : 1,
                       node, GGML_N_TASKS_MAX, const_cast<float*>(kept));
    ggml_set_name(columns, kColumnsName);
    return columns;
}

}  // namespace

ggml_tensor* integer_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
    if (cpu_kernels() != CpuKernels::avx2) return nullptr;
    const ggml_tensor* layout = integer_layout_of(w);
    if (layout == nullptr || x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[0] != w->ne[0] ||
        x->ne[1] < kMinColumns || x->ne[2] != 1 || x->ne[3] != 1 || x->nb[1] % sizeof(float) != 0 ||
        !fits_row_bias(bias, w->ne[1]))
        return nullptr;
    const bool wide = w->type == GGML_TYPE_Q8_0;
    const ggml_custom_op_t node =
        wide ? &pooled_node<&product_node<true>> : &pooled_node<&product_node<false>>;
    ggml_tensor* args[] = {w, const_cast<ggml_tensor*>(layout), quantised_columns(ctx, x, wide), bias};
    op_profile::declare_custom(node, "integer product", &product_flops);
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], 1, 1, args,
                                    bias != nullptr ? 4 : 3, node, GGML_N_TASKS_MAX, nullptr);
    ggml_set_name(y, kProductName);
    return y;
}

namespace {

// True for a node integer_product made whose last pass takes nothing more.
bool plain_product(const ggml_tensor* t) {
    return product_sums(t) && t->src[4] == nullptr && t->op_params[kActivationSlot] == 0;
}

// product's node again, with residual as its fifth source.
ggml_tensor* product_again(ggml_context* ctx, const ggml_tensor* product, ggml_tensor* residual) {
    ggml_tensor* args[] = {product->src[0], product->src[1], product->src[2], product->src[3], residual};
    const int n_args = residual != nullptr ? 5 : product->src[3] != nullptr ? 4 : 3;
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, product->ne[0], product->ne[1], 1, 1, args, n_args,
                                    custom_op_of(product).fun, GGML_N_TASKS_MAX, nullptr);
    ggml_set_name(y, kProductName);
    return y;
}

}  // namespace

ggml_tensor* integer_product_plus(ggml_context* ctx, ggml_tensor* product, ggml_tensor* residual) {
    if (!plain_product(product) || residual->type != GGML_TYPE_F32 ||
        !ggml_are_same_shape(residual, product) || !ggml_is_contiguous(residual))
        return nullptr;
    return product_again(ctx, product, residual);
}

ggml_tensor* integer_product_then(ggml_context* ctx, ggml_tensor* product, Activation activation) {
    // A batch of inputs went through one product over all their columns.
    ggml_tensor* p = product->op == GGML_OP_RESHAPE ? product->src[0] : product;
    if (!plain_product(p) || activation == Activation::none) return nullptr;
    ggml_tensor* y = product_again(ctx, p, nullptr);
    y->op_params[kActivationSlot] = static_cast<int32_t>(activation);
    return p == product ? y : ggml_reshape(ctx, y, product);
}

#else

ggml_tensor* integer_product(ggml_context*, ggml_tensor*, ggml_tensor*, ggml_tensor*) {
    return nullptr;
}

ggml_tensor* integer_product_plus(ggml_context*, ggml_tensor*, ggml_tensor*) {
    return nullptr;
}

ggml_tensor* integer_product_then(ggml_context*, ggml_tensor*, Activation) {
    return nullptr;
}

#endif  // KELO_INTEGER_X86

}  // namespace transcribe
