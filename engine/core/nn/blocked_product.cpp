// The blocked F32 product: two ggml custom nodes. The first lays the columns
// out in tiles of twelve, k by k (the twelve values of one k side by side), so
// that the product reads each tile as one stream instead of twelve a column
// apart. The second's threads take items of 32 weight rows by a run of tiles,
// of one batch entry. For each slice of kSlice along K an item packs its rows
// transposed (a vector holds one k of 32 rows) and sweeps its tiles past them.
// A product whose activated output feeds another writes it straight in the
// first node's tiles for the other (product_as_columns). This file holds the
// nodes, how a product shares its items out among the threads, and the
// builders; the kernels the nodes call through a KernelSet have a file for
// each instruction set (blocked_product_avx512.cpp, blocked_product_avx2.cpp),
// and what they share is in blocked_product_kernels.h.
#include "engine/core/nn/blocked_product.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/core/nn/blocked_product_kernels.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/layer_norm.h"
#include "engine/core/nn/tile_product.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"

namespace transcribe {

#ifdef KELO_PRODUCT_X86
using namespace blocked_kernels;

namespace {

constexpr int64_t kMinRunTiles = 8;     // a run's tiles outweigh packing its weights
constexpr int64_t kItemsPerThread = 8;  // of the product's items, where the tiles allow
// How many of its last slice's sweeps remain when a thread takes its next
// item and starts fetching that item's first weights: one in kClaimShare,
// and at least sweeps of kLeadK k in all, or short sweeps (9 taps) end
// before the fetch does.
constexpr int64_t kClaimShare = 4;
constexpr int64_t kLeadK = 1024;
// The caches the AVX2 kernels' order of sweeps is chosen for: the
// first-level data cache, and a run's tiles over one slice that the
// second-level cache keeps while each part of the packed rows sweeps past
// them.
constexpr int64_t kFirstLevelBytes = 32 << 10;
constexpr int64_t kRunSliceBytes = 384 << 10;
// The product node's op_params slot that asks for max(·, 0) on the finished
// sums: past ggml's custom-op parameters and short of the run counter's.
constexpr int kReluSlot = 11;
// The slot that asks for the output turned, [T, OC, B] (kTurned), or laid
// out as the columns of a product over it (kAsColumns): see
// product_as_columns.
constexpr int kTurnedSlot = 10;
constexpr int32_t kTurned = 1;
constexpr int32_t kAsColumns = 2;
// The slot of the scale (float bits) the finished sums take before the
// residual is added; 0 for none.
constexpr int kScaleSlot = 9;
// The slot of the activation the stored output takes (an Activation).
constexpr int kActivationSlot = 8;
// The slot of the CpuKernels the node was built for, on both nodes.
constexpr int kKernelsSlot = 7;
// The slot of the column count T on a product that writes its output as
// columns, whose shape gives only their tiles.
constexpr int kColumnCountSlot = 6;

// The columns T a product node reads, from the node itself: wherever its
// columns come from, its output has one for each (a row each when turned).
int64_t column_count(const ggml_tensor* product) {
    switch (product->op_params[kTurnedSlot]) {
        case kTurned:
            return product->ne[0];
        case kAsColumns:
            return product->op_params[kColumnCountSlot];
        default:
            return product->ne[1];
    }
}

// The set a node was built for.
const KernelSet& kernel_set(const ggml_tensor* node) {
    return node->op_params[kKernelsSlot] == static_cast<int32_t>(CpuKernels::avx512) ? kAvx512 : kAvx2;
}

// dst [12·K, tiles, B]: the columns of x (src[0]) of each batch entry in
// tiles, as the kernel set's lay_out places them (ProductColumns' layout).
void column_tiles_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t k_all = x->ne[0], t_all = x->ne[1], tiles = dst->ne[1];
    const int64_t ldx = static_cast<int64_t>(x->nb[1] / sizeof(float));
    const LayOut lay_out = kernel_set(dst).lay_out;
    for (int64_t i = ith; i < tiles * x->ne[2]; i += nth) {
        const int64_t b = i / tiles, t0 = (i % tiles) * kColumns;
        const float* xs = static_cast<const float*>(x->data) +
                          b * static_cast<int64_t>(x->nb[2] / sizeof(float)) + t0 * ldx;
        lay_out(xs, ldx, std::min<int64_t>(kColumns, t_all - t0), k_all, i % tiles, tiles,
                static_cast<float*>(dst->data) + b * tiles * kColumns * k_all);
    }
}

// The same for the layer norm of x (src[0]) with its weight and bias (src[1]
// and src[2], either null) and eps (userdata): the layer norm node's own work
// on a tile's columns, laid out as they are normalised, so that the
// normalised input is never written out whole and read back.
void normed_column_tiles_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    const float eps = *static_cast<const float*>(userdata);
    const int64_t k_all = x->ne[0], t_all = x->ne[1], tiles = dst->ne[1];
    // Items of two tiles: the norm sums its rows eight at a time.
    constexpr int64_t kItemTiles = 2;
    const int64_t pairs = (tiles + kItemTiles - 1) / kItemTiles;
    const LayOut lay_out = kernel_set(dst).lay_out;
    for (int64_t i = ith; i < pairs * x->ne[2]; i += nth) {
        const int64_t b = i / pairs, tile0 = (i % pairs) * kItemTiles;
        const int64_t t0 = tile0 * kColumns, n = std::min(kItemTiles * kColumns, t_all - t0);
        const float* normed = normalised_rows(dst, eps, b * t_all + t0, n);
        for (int64_t u = 0; u < kItemTiles && tile0 + u < tiles; ++u)
            lay_out(normed + u * kColumns * k_all, k_all, std::min<int64_t>(kColumns, n - u * kColumns),
                    k_all, tile0 + u, tiles, static_cast<float*>(dst->data) + b * tiles * kColumns * k_all);
    }
}

// This thread's buffer of at least n floats for partial sums, on a 64-byte
// boundary.
float* partial_sums(int64_t n) {
    static thread_local std::vector<float> buffer;
    if (buffer.size() < static_cast<size_t>(n + 16)) buffer.resize(static_cast<size_t>(n + 16));
    const auto address = reinterpret_cast<uintptr_t>(buffer.data());
    return buffer.data() + ((64 - address % 64) % 64) / sizeof(float);
}

__mmask16 rows_mask(int64_t rows) {
    return rows >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << rows) - 1u);
}

// Where a node's weights and their biases are among its sources: the first
// weight's in the product's own places, the stacked ones' (see
// blocked_f32_products) past the residual's.
constexpr int kMaxStacked = 3;
constexpr std::array<int, kMaxStacked> kWeightSource{0, 5, 7};
constexpr std::array<int, kMaxStacked> kBiasSource{2, 6, 8};

// One weight of a node's rows: its row blocks follow the previous weight's,
// and its output rows too.
struct WeightRows {
    const ggml_tensor* w;
    const float* bias;
    int64_t block0;    // its first row block among the node's
    int64_t out_row0;  // its first row of the output
    Pack pack;
    int64_t ldw;
    bool across;
};

// The cache lines of a weight's rows row0 .. row0 + rows over k0 .. k0 + kc
// (entry wd of its batch), to fetch ahead of their packing: runs of bytes a
// step apart, one for each row (kc values each), or for weights whose rows
// lie side by side one for each k (its rows' values), row_lines lines for
// each run from the line it starts in: the first run's offset into its line
// where the step keeps it, the most any offset takes where it does not. Runs
// that lie close enough for the lines from the first to the last to be no
// more (short rows one after the other) are taken as one run of those lines.
struct SliceLines {
    SliceLines() = default;
    SliceLines(const WeightRows& on, const char* wd, int64_t row0, int64_t rows, int64_t k0, int64_t kc) {
        const auto size = static_cast<int64_t>(ggml_type_size(on.w->type));
        const auto nb0 = static_cast<int64_t>(on.w->nb[0]), nb1 = static_cast<int64_t>(on.w->nb[1]);
        first = on.across ? wd + k0 * nb0 + row0 * size : wd + row0 * nb1 + k0 * size;
        step = on.across ? nb0 : nb1;
        const int64_t runs = on.across ? kc : rows, bytes = (on.across ? rows : kc) * size;
        const auto first_offset = static_cast<int64_t>(reinterpret_cast<uintptr_t>(first) % 64);
        row_lines = ((step % 64 == 0 ? first_offset : 63) + bytes + 63) / 64;
        const int64_t spanned = (first_offset + (runs - 1) * step + bytes + 63) / 64;
        if (spanned <= runs * row_lines) {
            row_lines = spanned;
            step = 0;
        }
        count = step == 0 ? spanned : runs * row_lines;
    }
    const char* at(int64_t line) const {
        const char* start = first + line / row_lines * step;
        return start - reinterpret_cast<uintptr_t>(start) % 64 + 64 * (line % row_lines);
    }
    const char* first = nullptr;  // the first run's first byte
    int64_t step = 0, row_lines = 0, count = 0;
};

void product_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[1];  // the columns in tiles
    const auto* column_bias = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
    const bool relu = dst->op_params[kReluSlot] != 0;
    const bool turned = dst->op_params[kTurnedSlot] == kTurned;
    const bool as_columns = dst->op_params[kTurnedSlot] == kAsColumns;
    const auto* scale = dst->op_params[kScaleSlot] != 0
                            ? reinterpret_cast<const float*>(&dst->op_params[kScaleSlot])
                            : nullptr;
    // The residual has the output's shape and layout (the output not turned).
    const ggml_tensor* residual = dst->src[4];
    const auto activation = static_cast<Activation>(dst->op_params[kActivationSlot]);
    const int64_t k_all = dst->src[0]->ne[0], t_all = column_count(dst), tiles = x->ne[1];
    GGML_ASSERT(k_all > 0);  // see fits
    const KernelSet& kernels = kernel_set(dst);
    std::array<WeightRows, kMaxStacked> weights{};
    int n_weights = 0;
    int64_t blocks = 0, out_rows = 0;
    for (; n_weights < kMaxStacked && dst->src[kWeightSource[n_weights]] != nullptr; ++n_weights) {
        const ggml_tensor* w = dst->src[kWeightSource[n_weights]];
        const ggml_tensor* b = dst->src[kBiasSource[n_weights]];
        const size_t w_size = ggml_type_size(w->type);
        const bool across = w->nb[0] != w_size;
        weights[n_weights] = {w,
                              b != nullptr ? static_cast<const float*>(b->data) : nullptr,
                              blocks,
                              out_rows,
                              across                      ? kernels.across
                              : w->type == GGML_TYPE_BF16 ? kernels.bf16
                              : w->type == GGML_TYPE_F16  ? kernels.f16
                                                          : kernels.f32,
                              static_cast<int64_t>((across ? w->nb[0] : w->nb[1]) / w_size),
                              across};
        blocks += (w->ne[1] + kRows - 1) / kRows;
        out_rows += w->ne[1];
    }
    // A column's sums lie ldc apart, or side by side in a turned output; laid
    // out as columns, a tile's sums of one row are side by side and its rows
    // lie a tile apart.
    const int64_t ldc = static_cast<int64_t>(dst->nb[1] / sizeof(float));
    const int64_t column_step = turned || as_columns ? 1 : ldc;
    const int64_t row_step = turned ? ldc : as_columns ? kColumns : 1;

    // Items: a batch entry's row blocks by runs of at least kMinRunTiles
    // tiles, some eight per thread where the tiles allow. Each thread starts
    // on the item of its index and then takes the next one not yet taken,
    // near the end of its item's last slice so as to fetch the next one's
    // first weights: a thread slowed by other work (or on a core that another
    // guest shares) holds the node up by one small item at most, or by two
    // where it is set aside within that last share of a slice, after it took
    // the next. Every run packs its row
    // block's weights again: products of few row blocks (896 -> 896, 4096 ->
    // 1024) cut into sixteen items for each of six threads took 5-10% more
    // time on one core than in eight. The last nth items are handed out in
    // halves of their runs, all the first halves before the second ones, so
    // that the threads end within half an item of each other for one more
    // packing of those items' rows: on six threads, the encoders' products
    // kept their threads working 98-99.5% of the node's time in place of
    // 96-99%.
    const int64_t batch = x->ne[2];
    const int64_t runs = std::clamp<int64_t>((kItemsPerThread * nth + blocks * batch - 1) / (blocks * batch),
                                             1, std::max<int64_t>(tiles / kMinRunTiles, 1));
    const int64_t run_tiles = (tiles + runs - 1) / runs;
    const int64_t whole = batch * blocks * runs, halved = std::min<int64_t>(whole, nth);
    alignas(64) static thread_local float packed[kRows * kSlice];
    float* partial = partial_sums(k_all > kSlice ? run_tiles * kColumns * kRows : 0);
    // Item `taken` (taken after the first nth as the counter hands them
    // out): item i whole, or the half of it that `half` names.
    struct Item {
        int64_t b, row0, rows, tile0, tile1;
        const WeightRows* on;
        const char* wd;  // the weight's batch entry
    };
    const auto item_at = [&](int64_t taken) {
        const bool in_halves = taken >= whole - halved;
        const int64_t i = in_halves ? whole - halved + (taken - (whole - halved)) % halved : taken;
        const int64_t half = in_halves ? (taken - (whole - halved)) / halved : 0;
        const int64_t b = i / (blocks * runs), item = i % (blocks * runs), block = item / runs;
        int e = n_weights - 1;
        while (weights[e].block0 > block) --e;
        const WeightRows& on = weights[e];
        const int64_t row0 = (block - on.block0) * kRows;
        const int64_t run0 = (item % runs) * run_tiles, run1 = std::min(tiles, run0 + run_tiles);
        const int64_t half_tiles = (run1 - run0 + 1) / 2;
        const int64_t tile0 = !in_halves ? run0 : run0 + half * half_tiles;
        const int64_t tile1 = !in_halves ? run1 : std::min(run1, tile0 + half_tiles);
        return Item{b,
                    row0,
                    std::min(kRows, on.w->ne[1] - row0),
                    tile0,
                    tile1,
                    &on,
                    static_cast<const char*>(on.w->data) + b * static_cast<int64_t>(on.w->nb[2])};
    };
    const int64_t items = whole + halved;
    // Item t into `into` where there is one; t.
    const auto take = [&](int64_t t, Item& into) {
        if (t < items) into = item_at(t);
        return t;
    };
    RunCounter counter(dst, nth);
    // On the helper pool the node's calls outnumber its threads, and a
    // thread runs its later calls only once the counter's items are gone: an
    // item kept for each call would run then, whole, after the halves meant
    // to end the node. There every call claims from the counter, from the
    // first item on.
    const int64_t kept = node_thread(ith, nth).on_pool ? 0 : nth;
    const auto claim = [&] { return counter.next() - (nth - kept); };
    Item it{};
    for (int64_t taken = take(kept != 0 ? ith : claim(), it); taken < items;) {
        if (it.tile0 >= it.tile1) {  // a run of one tile has no second half
            taken = take(claim(), it);
            continue;
        }
        const WeightRows& on = *it.on;
        const float* xd = static_cast<const float*>(x->data) + it.b * tiles * kColumns * k_all;
        float* cd = static_cast<float*>(dst->data) + it.b * static_cast<int64_t>(dst->nb[2] / sizeof(float));
        const float* rd = residual != nullptr
                              ? static_cast<const float*>(residual->data) +
                                    it.b * static_cast<int64_t>(residual->nb[2] / sizeof(float))
                              : nullptr;
        const int64_t out_row0 = on.out_row0 + it.row0;
        const __mmask16 low = rows_mask(it.rows), high = rows_mask(std::max<int64_t>(it.rows - 16, 0));
        // Where the sums of a tile's first column at out_row0 go. A block of
        // rows lies within one slice of the columns it is laid out as.
        const int64_t out_k0 = out_row0 / kSlice * kSlice, out_kc = std::min(kSlice, out_rows - out_k0);
        const auto sums_at = [&](int64_t tile) {
            return as_columns
                       ? cd + slice_of_tile(tile, out_k0, out_kc, tiles) + kColumns * (out_row0 - out_k0)
                       : cd + tile * kColumns * column_step + out_row0 * row_step;
        };
        const int64_t parts = std::min(kernels.parts, (it.rows + 15) / 16);
        const int64_t run = it.tile1 - it.tile0, sweeps = parts * run;
        int64_t next = items;
        Item upcoming{};
        for (int64_t k0 = 0; k0 < k_all; k0 += kSlice) {
            const int64_t kc = std::min(kSlice, k_all - k0);
            const bool last = k0 + kc == k_all;
            const float* last_bias = on.bias != nullptr && last ? on.bias + it.row0 : nullptr;
            on.pack(it.wd + it.row0 * static_cast<int64_t>(on.w->nb[1]), on.ldw, it.rows, k0, kc, packed);
            // The next slice's weights are fetched while this one is swept,
            // a share after each sweep, so that its packing does not wait on
            // memory. On the last slice the thread takes its next item when
            // `lead` sweeps remain, and fetches that item's first slice over
            // the first half of those: soon enough for the fetch, late enough
            // that it seldom holds an item it has not begun while the kernel
            // sets it aside (on six threads the encoders' shapes ran as fast
            // as taking it when the last slice starts). Fetched to the first
            // level: on six threads the encoders' shapes ran 0.5-1% faster
            // than with the lines left in the second.
            SliceLines ahead;
            if (!last)
                ahead = SliceLines(on, it.wd, it.row0, it.rows, k0 + kc, std::min(kSlice, k_all - k0 - kc));
            const int64_t lead =
                std::min(sweeps, std::max((sweeps + kClaimShare - 1) / kClaimShare, (kLeadK + kc - 1) / kc));
            const int64_t claim_at = last ? sweeps - lead : sweeps;
            int64_t per_tile = (ahead.count + sweeps - 1) / sweeps;
            int64_t line = 0;
            // Part by part, all tiles past each, where a part stays in the
            // first-level cache and the run's tiles in the second; tile by
            // tile, each part past it, where the whole packed slice and a tile
            // fit in the first-level cache together, or the run's tiles would
            // otherwise be read from beyond the second once for each part.
            const bool by_part = kc * kRows * static_cast<int64_t>(sizeof(float)) > kFirstLevelBytes / 2 &&
                                 run * kColumns * kc * static_cast<int64_t>(sizeof(float)) <= kRunSliceBytes;
            for (int64_t sweep = 0; sweep < sweeps; ++sweep) {
                if (sweep == claim_at) {
                    next = take(claim(), upcoming);
                    if (next < items && upcoming.tile0 < upcoming.tile1)
                        ahead = SliceLines(*upcoming.on, upcoming.wd, upcoming.row0, upcoming.rows, 0,
                                           std::min(kSlice, k_all));
                    const int64_t over = (lead + 1) / 2;
                    per_tile = (ahead.count + over - 1) / over;
                }
                const int64_t part = by_part ? sweep / run : sweep % parts;
                const int64_t tile = it.tile0 + (by_part ? sweep % run : sweep / parts);
                for (const int64_t end = std::min(ahead.count, line + per_tile); line < end; ++line)
                    _mm_prefetch(ahead.at(line), _MM_HINT_T0);
                const int64_t t = tile * kColumns;
                const auto n = static_cast<size_t>(std::min<int64_t>(kColumns, t_all - t));
                const TileSums sums{partial + (tile - it.tile0) * kColumns * kRows,
                                    k0 == 0,
                                    last,
                                    sums_at(tile),
                                    column_step,
                                    row_step,
                                    low,
                                    high,
                                    it.rows,
                                    last_bias,
                                    column_bias != nullptr ? column_bias + t : nullptr,
                                    relu,
                                    scale,
                                    rd != nullptr ? rd + t * column_step + out_row0 : nullptr,
                                    activation};
                kernels.tiles[n - 1](packed, kc, xd + slice_of_tile(tile, k0, kc, tiles), sums, part);
            }
        }
        taken = next;
        it = upcoming;
    }
}

// Rows of contiguous elements of the type, on whole elements.
bool rows_of(const ggml_tensor* t, ggml_type type) {
    const size_t size = ggml_type_size(type);
    return t->type == type && t->nb[0] == size && t->nb[1] % size == 0 && t->nb[2] % size == 0 &&
           t->ne[3] == 1;
}

// F32 rows lying side by side (a transposed view), one batch entry.
bool rows_across(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && t->nb[1] == sizeof(float) && t->nb[0] % sizeof(float) == 0 &&
           t->nb[0] >= t->ne[1] * sizeof(float) && t->ne[2] == 1 && t->ne[3] == 1;
}

constexpr const char* kColumnTilesName = "f32 product columns";
constexpr const char* kProductName = "f32 product";
constexpr const char* kProductsName = "f32 products";  // of stacked weights, told apart in profiles

// K multiply-adds for each output, turned or not (or laid out as columns,
// padded to whole tiles).
double product_flops(const ggml_tensor* t) {
    const double outputs =
        t->op_params[kTurnedSlot] == kAsColumns
            ? static_cast<double>(t->ne[0] / kColumns * t->op_params[kColumnCountSlot] * t->ne[2])
            : static_cast<double>(ggml_nelements(t));
    return 2.0 * static_cast<double>(t->src[0]->ne[0]) * outputs;
}

constexpr const char* kProductAsColumnsName = "f32 product as columns";

// A product whose output only another product reads writes it as that
// product's columns itself, sparing the layout a pass over the output: x a
// product that blocked_product_then made (one weight, its activation in its
// last pass, neither turned nor with a residual). The new node takes x's
// sources and parameters; x itself then runs only where something else
// reads it. Null when x is no such product.
ggml_tensor* product_as_columns(ggml_context* ctx, ggml_tensor* x, CpuKernels kernels) {
    constexpr int kCopied[] = {kReluSlot, kActivationSlot, kKernelsSlot};
    const auto product = &pooled_node<&product_node>;
    if (custom_op_of(x).fun != product || x->op_params[kTurnedSlot] != 0 ||
        x->op_params[kActivationSlot] == 0 || x->op_params[kKernelsSlot] != static_cast<int32_t>(kernels) ||
        x->src[3] != nullptr || x->src[4] != nullptr || x->src[kWeightSource[1]] != nullptr)
        return nullptr;
    if (ggml_tensor* shared = made_since(ctx, x, [&](const ggml_tensor* t) {
            if (custom_op_of(t).fun != product || t->op_params[kTurnedSlot] != kAsColumns) return false;
            for (int i = 0; i < 3; ++i)
                if (t->src[i] != x->src[i]) return false;
            for (const int slot : kCopied)
                if (t->op_params[slot] != x->op_params[slot]) return false;
            return true;
        }))
        return shared;
    ggml_tensor* args[] = {x->src[0], x->src[1], x->src[2]};
    const int64_t tiles = (x->ne[1] + kColumns - 1) / kColumns;
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, kColumns * x->ne[0], tiles, x->ne[2], 1, args,
                                    x->src[2] != nullptr ? 3 : 2, product, GGML_N_TASKS_MAX, nullptr);
    for (const int slot : kCopied) y->op_params[slot] = x->op_params[slot];
    y->op_params[kTurnedSlot] = kAsColumns;
    y->op_params[kColumnCountSlot] = static_cast<int32_t>(x->ne[1]);
    ggml_set_name(y, kProductAsColumnsName);
    return y;
}

// x's columns laid out in tiles, once for all the products that read the
// same computed x (see made_since). A layer norm's output is laid out from
// the norm's own input, normalised tile by tile; the norm's node then runs
// only where something else reads it.
ggml_tensor* column_tiles(ggml_context* ctx, ggml_tensor* x, CpuKernels kernels) {
    float eps = 0.0f;
    const bool normed = is_fused_layer_norm(x, &eps);
    const ggml_custom_op_t node =
        normed ? &pooled_node<&normed_column_tiles_node> : &pooled_node<&column_tiles_node>;
    const float* kept = normed ? kept_scale(eps) : nullptr;
    if (ggml_tensor* shared = made_since(ctx, x, [&](const ggml_tensor* t) {
            const CustomOp op = custom_op_of(t);
            if (op.fun != node || std::strcmp(t->name, kColumnTilesName) != 0 ||
                t->op_params[kKernelsSlot] != static_cast<int32_t>(kernels))
                return false;
            return normed ? t->src[0] == x->src[0] && t->src[1] == x->src[1] && t->src[2] == x->src[2] &&
                                op.userdata == kept
                          : t->src[0] == x;
        }))
        return shared;
    if (ggml_tensor* written = product_as_columns(ctx, x, kernels)) return written;
    op_profile::declare_custom(node, "product columns", nullptr);
    const int64_t tiles = (x->ne[1] + kColumns - 1) / kColumns;
    ggml_tensor* args[] = {normed ? x->src[0] : x, normed ? x->src[1] : nullptr,
                           normed ? x->src[2] : nullptr};
    ggml_tensor* columns = ggml_custom_4d(ctx, GGML_TYPE_F32, kColumns * x->ne[0], tiles, x->ne[2], 1, args,
                                          normed ? 3 : 1, node, GGML_N_TASKS_MAX, const_cast<float*>(kept));
    columns->op_params[kKernelsSlot] = static_cast<int32_t>(kernels);
    ggml_set_name(columns, kColumnTilesName);
    return columns;
}

}  // namespace

namespace {

// Whether the kernel takes w (with bias, or null) over x. Weights of no K
// ([0, OC]) are left to ggml's own product: a thread takes its next item on
// its item's last slice, which they would not have.
bool fits(const ggml_tensor* w, const ggml_tensor* x, const ggml_tensor* bias) {
    return w->ne[0] > 0 &&
           (rows_of(w, GGML_TYPE_F32) || rows_of(w, GGML_TYPE_BF16) || rows_of(w, GGML_TYPE_F16) ||
            rows_across(w)) &&
           rows_of(x, GGML_TYPE_F32) && x->ne[0] == w->ne[0] && x->ne[1] >= kBlockedProductMinColumns &&
           x->ne[2] == w->ne[2] && fits_row_bias(bias, w->ne[1]);
}

}  // namespace

ggml_tensor* blocked_f32_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                                 ColumnFinish finish) {
    const CpuKernels kernels = cpu_kernels();
    if (kernels == CpuKernels::portable || !fits(w, x, bias) || !fits_row_bias(finish.bias, x->ne[1]))
        return nullptr;
    ggml_tensor* columns = column_tiles(ctx, x, kernels);
    ggml_tensor* args[] = {w, columns, bias, finish.bias};
    const int n_args = finish.bias != nullptr ? 4 : bias != nullptr ? 3 : 2;
    const int64_t ne0 = finish.turned ? x->ne[1] : w->ne[1], ne1 = finish.turned ? w->ne[1] : x->ne[1];
    op_profile::declare_custom(&pooled_node<&product_node>, "product", &product_flops);
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, ne0, ne1, x->ne[2], 1, args, n_args,
                                    &pooled_node<&product_node>, GGML_N_TASKS_MAX, nullptr);
    y->op_params[kReluSlot] = finish.relu ? 1 : 0;
    y->op_params[kTurnedSlot] = finish.turned ? kTurned : 0;
    y->op_params[kKernelsSlot] = static_cast<int32_t>(kernels);
    ggml_set_name(y, kProductName);
    return y;
}

ggml_tensor* blocked_f32_products(ggml_context* ctx, std::span<const WeightAndBias> weights, ggml_tensor* x) {
    const CpuKernels kernels = cpu_kernels();
    if (kernels == CpuKernels::portable || weights.empty() || weights.size() > kMaxStacked) return nullptr;
    ggml_tensor* args[kWeightSource.back() + 2] = {};
    int n_args = 2;  // the columns' layout at least
    int64_t rows = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
        const WeightAndBias& wb = weights[i];
        if (wb.w == nullptr || wb.w->ne[2] != 1 || !fits(wb.w, x, wb.bias)) return nullptr;
        // Where the matrix tiles run, a BF16 weight alone takes them, which
        // round the columns to BF16 first: stacked, it would get other bits.
        if (wb.w->type == GGML_TYPE_BF16 && tile_product_available()) return nullptr;
        args[kWeightSource[i]] = wb.w;
        args[kBiasSource[i]] = wb.bias;
        n_args = std::max(n_args, std::max(kWeightSource[i], kBiasSource[i]) + 1);
        rows += wb.w->ne[1];
    }
    args[1] = column_tiles(ctx, x, kernels);
    op_profile::declare_custom(&pooled_node<&product_node>, "product", &product_flops);
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, rows, x->ne[1], 1, 1, args, n_args,
                                    &pooled_node<&product_node>, GGML_N_TASKS_MAX, nullptr);
    y->op_params[kKernelsSlot] = static_cast<int32_t>(kernels);
    ggml_set_name(y, weights.size() > 1 ? kProductsName : kProductName);
    return y;
}

namespace {

// True for a product node of one weight that blocked_f32_product made, not
// turned, whose last pass takes nothing after its ReLU yet.
bool plain_product(const ggml_tensor* t) {
    return custom_op_of(t).fun == &pooled_node<&product_node> && t->src[kWeightSource[1]] == nullptr &&
           t->op_params[kTurnedSlot] == 0 && t->src[4] == nullptr && t->op_params[kScaleSlot] == 0 &&
           t->op_params[kActivationSlot] == 0;
}

// product's node again, with residual as its fifth source.
ggml_tensor* product_again(ggml_context* ctx, const ggml_tensor* product, ggml_tensor* residual) {
    ggml_tensor* args[] = {product->src[0], product->src[1], product->src[2], product->src[3], residual};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, product->ne[0], product->ne[1], product->ne[2], 1,
                                    args, 5, &pooled_node<&product_node>, GGML_N_TASKS_MAX, nullptr);
    y->op_params[kReluSlot] = product->op_params[kReluSlot];
    y->op_params[kKernelsSlot] = product->op_params[kKernelsSlot];
    ggml_set_name(y, kProductName);
    return y;
}

}  // namespace

ggml_tensor* blocked_product_plus(ggml_context* ctx, ggml_tensor* product, ggml_tensor* residual,
                                  float scale) {
    if (!plain_product(product) || scale == 0.0f) return nullptr;
    if (residual->type != GGML_TYPE_F32 || !ggml_are_same_shape(residual, product) ||
        !ggml_is_contiguous(residual))
        return nullptr;
    ggml_tensor* y = product_again(ctx, product, residual);
    if (scale != 1.0f) std::memcpy(&y->op_params[kScaleSlot], &scale, sizeof scale);
    return y;
}

ggml_tensor* blocked_product_then(ggml_context* ctx, ggml_tensor* product, Activation activation) {
    // A batch of inputs went through one product over all their columns.
    ggml_tensor* p = product->op == GGML_OP_RESHAPE ? product->src[0] : product;
    if (!plain_product(p) || activation == Activation::none) return nullptr;
    ggml_tensor* y = product_again(ctx, p, nullptr);
    y->op_params[kActivationSlot] = static_cast<int32_t>(activation);
    return p == product ? y : ggml_reshape(ctx, y, product);
}

ggml_tensor* blocked_product_over(ggml_context* ctx, ggml_tensor* product, ggml_tensor* columns) {
    ggml_tensor* laid = product->src[1];
    if (custom_op_of(product).fun != &pooled_node<&product_node> || laid == nullptr ||
        columns->type != GGML_TYPE_F32 || columns->ne[0] != laid->ne[0] || columns->ne[1] != laid->ne[1] ||
        columns->ne[2] != laid->ne[2] || columns->ne[3] != 1 ||
        columns->nb[1] != columns->ne[0] * sizeof(float) || columns->nb[2] != columns->ne[1] * columns->nb[1])
        return nullptr;
    int n_args = 0;
    ggml_tensor* args[GGML_MAX_SRC] = {};
    for (int i = 0; i < GGML_MAX_SRC; ++i)
        if ((args[i] = i == 1 ? columns : product->src[i]) != nullptr) n_args = i + 1;
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, product->ne[0], product->ne[1], product->ne[2], 1,
                                    args, n_args, &pooled_node<&product_node>, GGML_N_TASKS_MAX, nullptr);
    // The node's own parameters past ggml's custom-op ones, short of the run
    // counter's slots (zero in a new node).
    for (int slot = kColumnCountSlot; slot <= kReluSlot; ++slot)
        y->op_params[slot] = product->op_params[slot];
    ggml_set_name(y, product->name);
    return y;
}

#else

ggml_tensor* blocked_product_over(ggml_context*, ggml_tensor*, ggml_tensor*) {
    return nullptr;
}

ggml_tensor* blocked_f32_product(ggml_context*, ggml_tensor*, ggml_tensor*, ggml_tensor*, ColumnFinish) {
    return nullptr;
}

ggml_tensor* blocked_product_plus(ggml_context*, ggml_tensor*, ggml_tensor*, float) {
    return nullptr;
}

ggml_tensor* blocked_product_then(ggml_context*, ggml_tensor*, Activation) {
    return nullptr;
}

ggml_tensor* blocked_f32_products(ggml_context*, std::span<const WeightAndBias>, ggml_tensor*) {
    return nullptr;
}

#endif  // KELO_PRODUCT_X86

}  // namespace transcribe
