// The row-pair form of the stride-2 convolutions: the columns of an input's
// differences, written by the node that makes the input, and the three
// products over them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/conv_s2.h"
#include "engine/core/nn/conv_s2_rows.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"

namespace transcribe {
namespace conv_s2_parts {

__attribute__((target_clones("avx512f", "avx2", "default"))) void add_row(const float* a, const float* b,
                                                                          float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void add_pair_sums_row(
    const float* corner, const float* across, const float* down, const float* middle, const float* bias,
    float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = (((corner[i] + across[i]) + down[i]) + middle[i]) + bias[i];
}

namespace {

// Rounds n made floats to the activations' type and back.
void round_to(float* row, int64_t n, ggml_type type, std::vector<ggml_fp16_t>& half) {
    if (type != GGML_TYPE_F16) return;
    half.resize(static_cast<size_t>(n));
    ggml_cpu_fp32_to_fp16(row, half.data(), n);
    ggml_cpu_fp16_to_fp32(half.data(), row, n);
}

// to[i] = a[i] - b[i], or a[i] for null b.
__attribute__((target_clones("avx512f", "avx2", "default"))) void difference_row(const float* a,
                                                                                 const float* b, float* to,
                                                                                 int64_t n) {
    if (b == nullptr) {
        std::memcpy(to, a, static_cast<size_t>(n) * sizeof(float));
        return;
    }
    for (int64_t i = 0; i < n; ++i) to[i] = a[i] - b[i];
}

#if KELO_CONV_X86
// The same stored past the caches (to on 32 bytes, n a multiple of 8).
__attribute__((target("avx2"))) void stream_difference_row(const float* a, const float* b, float* to,
                                                           int64_t n) {
    for (int64_t i = 0; i < n; i += 8) {
        const __m256 v = _mm256_loadu_ps(a + i);
        _mm256_stream_ps(to + i, b == nullptr ? v : _mm256_sub_ps(v, _mm256_loadu_ps(b + i)));
    }
}
#endif

// dst F32 [C, 25P]: the row-pair columns (see pair_product) of an input
// [C, W, H, N] that rows makes position by position, rounded to the
// activations' type, for P places of 2 x 2 output blocks, place
// q = (n T + t) S + s for block row t of T and column s of S in chunk n.
// A block reads input rows and columns 4t - 1 ... 4t + 3 and 4s - 1 ...
// 4s + 3. Along either, of the five lines (d0, e0, d1, e1, d2) the first
// half takes [d0 - d1, e0], the second [d2 - d1, e1], and the middle d1;
// the columns hold, for each of the four corners (first or second half
// down, then across), P rows of 4C (each part down, by each part across),
// then for the two halves down (with the middle across) and the two across
// (with the middle down) P rows of 2C each, then P rows of C of the middle
// of both. An item is kItemPairs block rows of a chunk, whose 4 kItemPairs
// + 1 input rows are made four input columns at a time as the blocks across
// read them, each block keeping the last column of the one before: only an
// item's first row is made twice.
template <class Rows>
void made_pair_columns(ggml_tensor* dst, int ith, int nth, const Rows& rows) {
    constexpr int64_t kItemPairs = 4, kRowsMax = 4 * kItemPairs + 1;
    const int64_t W = rows.width(), H = rows.height(), C = dst->ne[0];
    const int64_t S = half_up(half_up(W)), T = half_up(half_up(H)), P = dst->ne[1] / 25, N = P / (T * S);
    const int64_t groups = (T + kItemPairs - 1) / kItemPairs;
    const auto act = static_cast<ggml_type>(dst->op_params[kActivationTypeSlot]);
    auto* const corners = static_cast<float*>(dst->data);
    float* const halves = corners + 16 * C * P;
    float* const middle = corners + 24 * C * P;
    // Five input columns of the item's rows, column w in slot (w + 5) % 5,
    // and a block's differences down at its five columns: the thread's own,
    // kept from run to run.
    thread_local std::vector<float> made, differences;
    thread_local std::vector<ggml_fp16_t> half;
    made.resize(static_cast<size_t>(5 * kRowsMax * C));
    differences.resize(static_cast<size_t>(10 * C));
#if KELO_CONV_X86
    // Read once, by the products, and many times the caches.
    const bool streamed =
        built_for_avx2(dst) && C % 8 == 0 && reinterpret_cast<uintptr_t>(dst->data) % 32 == 0;
#else
    const bool streamed = false;
#endif
    const auto store = [&](const float* a, const float* b, float* to) {
#if KELO_CONV_X86
        if (streamed) {
            stream_difference_row(a, b, to, C);
            return;
        }
#endif
        difference_row(a, b, to, C);
    };
    // The parts of a half: [first - middle, second] of its lines.
    constexpr int kHalfLines[2][2] = {{0, 1}, {4, 3}};
    RunCounter counter(dst, nth);
    for (int64_t i = ith; i < N * groups; i = counter.next()) {
        const int64_t n = i / groups, t0 = (i % groups) * kItemPairs;
        const int64_t t_end = std::min(T, t0 + kItemPairs), r0 = 4 * t0 - 1, n_rows = 4 * (t_end - t0) + 1;
        const auto column = [&](int64_t w) { return made.data() + (w + 5) % 5 * kRowsMax * C; };
        const auto make_column = [&](int64_t w) {
            float* m = column(w);
            for (int64_t r = 0; r < n_rows; ++r, m += C) {
                const int64_t h = r0 + r;
                if (w < 0 || w >= W || h < 0 || h >= H) {
                    std::fill_n(m, C, 0.0f);
                } else {
                    rows.make(w, h, n, m);
                    round_to(m, C, act, half);
                }
            }
        };
        make_column(-1);
        for (int64_t s = 0; s < S; ++s) {
            for (int64_t w = 4 * s; w < 4 * s + 4; ++w) make_column(w);
            for (int64_t t = t0; t < t_end; ++t) {
                const int64_t q = (n * T + t) * S + s, line0 = (4 * t - 1 - r0) * C;
                // line[l][j]: down-line l (0, 1 the first half's parts, 2 the
                // middle, 3, 4 the second half's) at the block's column j.
                const float* line[5][5];
                for (int j = 0; j < 5; ++j) {
                    const float* c = column(4 * s - 1 + j) + line0;
                    float* d = differences.data() + 2 * j * C;
                    difference_row(c, c + 2 * C, d, C);
                    difference_row(c + 4 * C, c + 2 * C, d + C, C);
                    line[0][j] = d;
                    line[1][j] = c + C;
                    line[2][j] = c + 2 * C;
                    line[3][j] = c + 3 * C;
                    line[4][j] = d + C;
                }
                // The parts across of down-line l for half b: its first
                // column minus the middle one, and its second.
                const auto across = [&](int l, int b, float* to) {
                    store(line[l][kHalfLines[b][0]], line[l][2], to);
                    store(line[l][kHalfLines[b][1]], nullptr, to + C);
                };
                for (int a = 0; a < 2; ++a) {
                    for (int b = 0; b < 2; ++b) {
                        float* to = corners + ((2 * a + b) * P + q) * 4 * C;
                        across(a == 0 ? 0 : 4, b, to);
                        across(a == 0 ? 1 : 3, b, to + 2 * C);
                    }
                    float* to = halves + (a * P + q) * 2 * C;
                    store(line[a == 0 ? 0 : 4][2], nullptr, to);
                    store(line[a == 0 ? 1 : 3][2], nullptr, to + C);
                    across(2, a, halves + ((2 + a) * P + q) * 2 * C);
                }
                store(line[2][2], nullptr, middle + q * C);
            }
        }
    }
#if KELO_CONV_X86
    if (streamed) _mm_sfence();
#endif
}

// src as first_node's; dst the row-pair columns of its output.
void first_pair_columns_node(ggml_tensor* dst, int ith, int nth, void*) {
    made_pair_columns(dst, ith, nth, FirstRows(dst));
}

// src as bias_gelu_node's; dst the row-pair columns of its output.
void gelu_pair_columns_node(ggml_tensor* dst, int ith, int nth, void*) {
    made_pair_columns(dst, ith, nth, GeluRows(dst));
}

// src: x [C, W, H, N]; dst its row-pair columns.
void tensor_pair_columns_node(ggml_tensor* dst, int ith, int nth, void*) {
    made_pair_columns(dst, ith, nth, TensorRows(dst->src[0]));
}

// And those that first_pair_columns_node makes, each counted once.
double first_pair_columns_flops(const ggml_tensor* t) {
    const ggml_tensor* x = t->src[0];
    return 18.0 * static_cast<double>(t->ne[0] * half_up(x->ne[0]) * half_up(x->ne[1]) * x->ne[3]);
}

// F32 [C, 25P] row-pair columns over an input of C channels, W x H positions
// and N chunks, by node over args, its activations rounded to act.
ggml_tensor* pair_columns(ggml_context* ctx, ggml_custom_op_t node, ggml_tensor** args, int n_args, int64_t C,
                          int64_t W, int64_t H, int64_t N, ggml_type act) {
    const int64_t P = N * half_up(half_up(H)) * half_up(half_up(W));
    ggml_tensor* cols =
        ggml_custom_4d(ctx, GGML_TYPE_F32, C, 25 * P, 1, 1, args, n_args, node, GGML_N_TASKS_MAX, nullptr);
    cols->op_params[kActivationTypeSlot] = static_cast<int32_t>(act);
    return cols;
}

// True for a kernel arranged for the row-pair columns: F32 [C, 25O].
bool arranged_in_pairs(const ggml_tensor* kernel, int64_t channels) {
    return kernel->type == GGML_TYPE_F32 && kernel->ne[0] == channels && kernel->ne[1] % 25 == 0 &&
           ggml_n_dims(kernel) <= 2 && ggml_is_contiguous(kernel);
}

// True for one laid out for the blocked products over O output channels:
// F32 [12C, tiles, 25].
bool arranged_in_tiles(const ggml_tensor* kernel, int64_t channels, int64_t outputs) {
    return kernel->type == GGML_TYPE_F32 && kernel->ne[0] == ProductColumns::kTile * channels &&
           kernel->ne[1] == ProductColumns{channels, outputs}.tiles() && kernel->ne[2] == 25 &&
           kernel->ne[3] == 1 && ggml_is_contiguous(kernel);
}

// A part of a kernel laid out in tiles (k x C rows over O output channels,
// batch entries of them) back as the [kC, O, batch] it was laid out from, for
// a product the blocked kernels do not take: the kernel set switched to the
// portable one after load. Each slice of 256 along K is [12, kc, tiles] within
// a batch entry; turned and set side by side, the slices give K by the tiles'
// columns, of which the first O are the kernel's.
ggml_tensor* untiled(ggml_context* ctx, ggml_tensor* tiles, int64_t K, int64_t O) {
    constexpr int64_t kTile = ProductColumns::kTile, kSlice = ProductColumns::kSlice;
    const int64_t n_tiles = tiles->ne[1], batch = tiles->ne[2];
    const size_t f = sizeof(float);
    ggml_tensor* rows = nullptr;
    for (int64_t k0 = 0; k0 < K; k0 += kSlice) {
        const int64_t kc = std::min(kSlice, K - k0);
        ggml_tensor* slice = ggml_view_4d(ctx, tiles, kTile, kc, n_tiles, batch, kTile * f,
                                          static_cast<size_t>(kTile * kc) * f, tiles->nb[2],
                                          static_cast<size_t>(kTile * k0 * n_tiles) * f);
        slice = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, slice, 1, 0, 2, 3)), kc,
                                kTile * n_tiles, batch);
        rows = rows == nullptr ? slice : ggml_concat(ctx, rows, slice, 0);
    }
    return ggml_cont(ctx, ggml_view_3d(ctx, rows, K, O, batch, rows->nb[1], rows->nb[2], 0));
}

}  // namespace

// The row-pair form, each 2 x 2 block of outputs at once. Along one axis a
// pair of outputs reads five input lines d0, e0, d1, e1, d2 with the kernel's
// three k0, k1, k2 as
//   first  = [d0 - d1, e0] . [k0; k1] + d1 . (k0 + k2)
//   second = [d2 - d1, e1] . [k2; k1] + d1 . (k0 + k2),
// the middle term shared: 5 taps for two outputs in place of 6. Taken down
// and across, a block's four outputs are each the sum of its corner's
// product (two parts by two, 4C), its halves' down and across (2C each,
// shared by two outputs) and the middle's (C, shared by all four): 25 taps
// for four outputs in place of 36, seven twelfths of the work. The corners
// and the halves are batched products of four. The kernel [C, 25O] holds,
// as the columns (made_pair_columns), four corners by output channel, then
// four halves, then the middle.
// The kernel is either that, or laid out at load as the blocked products read
// their columns (arrange_conv_s2_kernels): each product then reads its part
// of the kernel's tiles in place of laying the kernel out again every run.
// Where the blocked products no longer take them (the kernel set held to the
// portable one after load), the graph turns the tiles back into the kernel
// for ggml's product, the bits of a kernel arranged under that set.
bool pair_product(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, int64_t O, ConvSums& s) {
    const int64_t C = x->ne[0];
    const bool tiled = arranged_in_tiles(kernel, C, O);
    if (!tiled && !arranged_in_pairs(kernel, C)) return false;
    if (!tiled) O = kernel->ne[1] / 25;
    ggml_tensor* cols = conv_s2_pair_columns_of(ctx, x);
    const int64_t P = cols->ne[1] / 25;
    const size_t f = sizeof(float);
    // Parts of k x C floats a row, in batches, from offset x C floats a row.
    const auto part = [&](ggml_tensor* t, int64_t rows, int64_t k, int64_t batch, int64_t offset) {
        const size_t row = static_cast<size_t>(k * C) * f, start = static_cast<size_t>(offset * C * rows) * f;
        return ggml_view_3d(ctx, t, k * C, rows, batch, row, row * static_cast<size_t>(rows), start);
    };
    const auto product = [&](int64_t k, int64_t batch, int64_t offset) {
        ggml_tensor* patches = part(cols, P, k, batch, offset);
        if (!tiled) return patch_product(ctx, patches, part(kernel, O, k, batch, offset), GGML_TYPE_F32);
        // The product over a stand-in of the kernel's shape (a view never
        // read: its layout node does not run), then over the tiles.
        ColumnFinish turned;
        turned.turned = true;
        ggml_tensor* y = blocked_f32_product(ctx, patches, part(kernel, O, k, batch, 0), nullptr, turned);
        const size_t row = kernel->nb[1] * static_cast<size_t>(k);
        ggml_tensor* tiles = ggml_view_3d(ctx, kernel, kernel->ne[0] * k, kernel->ne[1], batch, row,
                                          row * static_cast<size_t>(kernel->ne[1]),
                                          kernel->nb[2] * static_cast<size_t>(offset));
        if (y == nullptr) return patch_product(ctx, patches, untiled(ctx, tiles, k * C, O), GGML_TYPE_F32);
        y = blocked_product_over(ctx, y, tiles);
        GGML_ASSERT(y != nullptr && "a blocked product that does not read its columns from tiles");
        return y;
    };
    s.first = product(4, 4, 0);
    s.halves = product(2, 4, 16);
    s.middle = product(1, 1, 24);
    s.channels = O;
    s.width = half_up(x->ne[1]);
    s.height = half_up(x->ne[2]);
    s.chunks = x->ne[3];
    return true;
}

}  // namespace conv_s2_parts

using namespace conv_s2_parts;

ggml_tensor* conv_s2_pair_columns(ggml_context* ctx, ggml_tensor* x) {
    if (x->nb[0] != ggml_type_size(x->type) || (x->type != GGML_TYPE_F32 && x->type != GGML_TYPE_F16))
        x = ggml_cast(ctx, ggml_cont(ctx, x), GGML_TYPE_F32);
    ggml_tensor* args[] = {x};
    const ggml_custom_op_t node = &pooled_node<&tensor_pair_columns_node>;
    op_profile::declare_custom(node, "conv row-pair columns", nullptr);
    ggml_tensor* cols = pair_columns(ctx, node, args, 1, x->ne[0], x->ne[1], x->ne[2], x->ne[3], x->type);
    record_kernels(cols);
    return cols;
}

ggml_tensor* conv_s2_pair_columns_of(ggml_context* ctx, ggml_tensor* x) {
    const ggml_custom_op_t made_by = custom_op_of(x).fun;
    ggml_custom_op_t node = nullptr;
    if (made_by == &pooled_node<&first_node>) {
        node = &pooled_node<&first_pair_columns_node>;
        op_profile::declare_custom(node, "stride-2 conv into row-pair columns", &first_pair_columns_flops);
    } else if (made_by == &pooled_node<&bias_gelu_node>) {
        node = &pooled_node<&gelu_pair_columns_node>;
        op_profile::declare_custom(node, "bias and GELU into row-pair columns", nullptr);
    } else {
        return conv_s2_pair_columns(ctx, x);
    }
    ggml_tensor* args[] = {x->src[0], x->src[1], x->src[2], x->src[3]};
    ggml_tensor* cols =
        pair_columns(ctx, node, args, sources(x), x->ne[0], x->ne[1], x->ne[2], x->ne[3], x->type);
    for (const int slot : {kKernelsSlot, kSumsWidthSlot, kSumsHeightSlot})
        cols->op_params[slot] = x->op_params[slot];
    return cols;
}

}  // namespace transcribe
