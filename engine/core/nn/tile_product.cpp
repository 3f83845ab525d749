// The tile product: a custom node whose items, 32 weight rows by a run of
// columns, go to whichever thread asks next. An item lays its rows out once
// in the tiles' pair-interleaved form, then for each 32 columns keeps a
// 32 x 32 block of sums in four accumulator tiles while the inner dimension
// passes 32 at a time.
#include "engine/core/nn/tile_product.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/pooled_node.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>
#define KELO_TILES 1
#endif

namespace transcribe {

#ifdef KELO_TILES
namespace {

constexpr int64_t kRows = 32;     // weight rows per item: two B tiles
constexpr int64_t kColumns = 32;  // columns per block: two A tiles
constexpr int64_t kDepth = 32;    // inner dimension per tile step: 64 bytes of BF16
constexpr int64_t kMinColumns = 32;

// Linux hands out the tile state only to a process that asks for it.
constexpr int kArchReqXcompPerm = 0x1023;
constexpr int kXfeatureXtiledata = 18;

bool cpu_has_tiles() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const bool amx_bf16 = (d >> 22) & 1u, amx_tile = (d >> 24) & 1u;
    return amx_bf16 && amx_tile;
}

// The 64-byte tile configuration: palette 1, every tile 16 rows of 64 bytes.
struct alignas(64) TileConfig {
    uint8_t palette = 1;
    uint8_t start_row = 0;
    uint8_t reserved[14] = {};
    uint16_t columns_bytes[16] = {};
    uint8_t rows[16] = {};
};

#define KELO_AMX __attribute__((target("amx-tile,amx-bf16,avx512f")))

// Tiles: 0..3 the sums (rows of columns t, 16 weight rows each), 4..5 the
// columns, 6..7 the weights.
KELO_AMX void configure() {
    TileConfig config;
    for (int t = 0; t < 8; ++t) {
        config.columns_bytes[t] = 64;
        config.rows[t] = 16;
    }
    // GCC 12's _tile_loadconfig tells the compiler only the first 8 bytes are
    // read, which lets it drop the stores above: the operand here is the
    // whole configuration.
    __asm__ volatile("ldtilecfg %0" : : "m"(config));
}

KELO_AMX void release() {
    _tile_release();
}

// The item's weights in the tiles' form: for each 32 of the inner dimension
// and each half of the rows, 16 rows of 64 bytes, row p holding the pairs
// (w[r][2p], w[r][2p + 1]) of the half's 16 rows r in turn. Rows past `rows`
// are zero.
void pack_rows(const ggml_bf16_t* w, int64_t ldw, int64_t rows, int64_t k, uint32_t* packed) {
    for (int64_t kb = 0; kb < k / kDepth; ++kb) {
        for (int64_t half = 0; half < 2; ++half) {
            uint32_t* tile = packed + (kb * 2 + half) * 256;
            for (int64_t j = 0; j < 16; ++j) {
                const int64_t r = half * 16 + j;
                if (r >= rows) {
                    for (int64_t p = 0; p < 16; ++p) tile[p * 16 + j] = 0;
                    continue;
                }
                uint32_t row_pairs[16];
                std::memcpy(row_pairs, w + r * ldw + kb * kDepth, sizeof row_pairs);
                for (int64_t p = 0; p < 16; ++p) tile[p * 16 + j] = row_pairs[p];
            }
        }
    }
}

// Sums of 32 columns (x rows at x, ldx elements apart) by the item's 32 rows,
// stored as c[t·ldc + r] for the t < cols and r < rows given.
KELO_AMX void block(const uint32_t* packed, int64_t k, const ggml_bf16_t* x, int64_t ldx, float* c,
                    int64_t ldc, int64_t rows, int64_t cols, const float* bias) {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    const int64_t x_stride = ldx * static_cast<int64_t>(sizeof(ggml_bf16_t));
    for (int64_t kb = 0; kb < k / kDepth; ++kb) {
        _tile_loadd(4, x + kb * kDepth, x_stride);
        _tile_loadd(5, x + 16 * ldx + kb * kDepth, x_stride);
        _tile_loadd(6, packed + (kb * 2) * 256, 64);
        _tile_loadd(7, packed + (kb * 2 + 1) * 256, 64);
        _tile_dpbf16ps(0, 4, 6);
        _tile_dpbf16ps(1, 4, 7);
        _tile_dpbf16ps(2, 5, 6);
        _tile_dpbf16ps(3, 5, 7);
    }
    const int64_t c_stride = ldc * static_cast<int64_t>(sizeof(float));
    if (rows == kRows && cols == kColumns && bias == nullptr) {
        _tile_stored(0, c, c_stride);
        _tile_stored(1, c + 16, c_stride);
        _tile_stored(2, c + 16 * ldc, c_stride);
        _tile_stored(3, c + 16 * ldc + 16, c_stride);
        return;
    }
    alignas(64) float sums[4][16 * 16];
    _tile_stored(0, sums[0], 64);
    _tile_stored(1, sums[1], 64);
    _tile_stored(2, sums[2], 64);
    _tile_stored(3, sums[3], 64);
    for (int64_t t = 0; t < cols; ++t) {
        for (int64_t r = 0; r < rows; ++r) {
            const float s = sums[(t / 16) * 2 + r / 16][(t % 16) * 16 + r % 16];
            c[t * ldc + r] = bias != nullptr ? s + bias[r] : s;
        }
    }
}

void product_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const auto* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const int64_t k = w->ne[0], oc = w->ne[1], t_all = x->ne[1];
    const int64_t ldw = static_cast<int64_t>(w->nb[1] / sizeof(ggml_bf16_t));
    const int64_t ldx = static_cast<int64_t>(x->nb[1] / sizeof(ggml_bf16_t));
    const int64_t ldc = static_cast<int64_t>(dst->nb[1] / sizeof(float));
    const int64_t blocks = (oc + kRows - 1) / kRows;
    const int64_t runs =
        std::clamp<int64_t>((4 * nth + blocks - 1) / blocks, 1, std::max<int64_t>(t_all / 64, 1));
    const int64_t run_width = (t_all + runs - 1) / runs;

    thread_local std::vector<uint32_t> packed;
    thread_local std::vector<ggml_bf16_t> tail;
    packed.resize(static_cast<size_t>(k / kDepth * 2 * 256));
    bool configured = false;
    RunCounter counter(dst, nth);
    for (int64_t i = ith; i < blocks * runs; i = counter.next()) {
        const int64_t row0 = (i / runs) * kRows;
        const int64_t rows = std::min(kRows, oc - row0);
        const int64_t t0 = (i % runs) * run_width;
        const int64_t t1 = std::min(t_all, t0 + run_width);
        if (t0 >= t1) continue;
        if (!configured) {
            configure();
            configured = true;
        }
        pack_rows(static_cast<const ggml_bf16_t*>(w->data) + row0 * ldw, ldw, rows, k, packed.data());
        const auto* xd = static_cast<const ggml_bf16_t*>(x->data);
        auto* cd = static_cast<float*>(dst->data);
        for (int64_t t = t0; t < t1; t += kColumns) {
            const int64_t cols = std::min(kColumns, t1 - t);
            const float* b = bias != nullptr ? bias + row0 : nullptr;
            if (t + kColumns <= t_all) {
                block(packed.data(), k, xd + t * ldx, ldx, cd + t * ldc + row0, ldc, rows, cols, b);
                continue;
            }
            // The last columns of x: read from a copy filled out with zeros,
            // since the tiles load whole rows.
            tail.assign(static_cast<size_t>(kColumns * k), ggml_bf16_t{0});
            for (int64_t j = 0; j < cols; ++j)
                std::memcpy(tail.data() + j * k, xd + (t + j) * ldx,
                            static_cast<size_t>(k) * sizeof(ggml_bf16_t));
            block(packed.data(), k, tail.data(), k, cd + t * ldc + row0, ldc, rows, cols, b);
        }
    }
    // The tile state is large: leaving it set would cost every later
    // switch of this thread off its CPU a save and restore of it.
    if (configured) release();
}

constexpr const char* kColumnsName = "tile product columns";

// x rounded to BF16, once for all the products that read the same computed x.
ggml_tensor* bf16_columns(ggml_context* ctx, ggml_tensor* x) {
    if (ggml_tensor* shared = made_since(ctx, x, [&](const ggml_tensor* t) {
            return t->op == GGML_OP_CPY && t->src[0] == x && std::strcmp(t->name, kColumnsName) == 0;
        }))
        return shared;
    return name_tensor(ggml_cast(ctx, x, GGML_TYPE_BF16), kColumnsName);
}

}  // namespace

bool tile_product_available() {
    static const bool ok =
        cpu_has_tiles() && syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtiledata) == 0;
    return ok;
}

ggml_tensor* tile_bf16_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
    if (w->type != GGML_TYPE_BF16 || w->nb[0] != sizeof(ggml_bf16_t) || w->ne[2] != 1 || w->ne[3] != 1 ||
        x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[2] != 1 || x->ne[3] != 1 ||
        x->ne[0] != w->ne[0] || w->ne[0] % kDepth != 0 || x->ne[1] < kMinColumns)
        return nullptr;
    if (!fits_row_bias(bias, w->ne[1])) return nullptr;
    if (!tile_product_available()) return nullptr;
    ggml_tensor* args[] = {w, bf16_columns(ctx, x), bias};
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], 1, 1, args, bias != nullptr ? 3 : 2,
                       &pooled_node<&product_node>, GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(y, "tile product");
    return y;
}

#else

bool tile_product_available() {
    return false;
}

ggml_tensor* tile_bf16_product(ggml_context*, ggml_tensor*, ggml_tensor*, ggml_tensor*) {
    return nullptr;
}

#endif  // KELO_TILES

}  // namespace transcribe
