// Tiled attention with an online soft-max on the CPU.
//
// A first node packs each head's keys transposed, a block at a time, so that a
// vector holds 16 keys, and beside each block of keys its values, row after
// row. The attention node then deals out (batch, head, block of query rows)
// items one at a time. For an item a thread keeps the block's
// scaled queries, running maxima and sums and an output accumulator in its
// scratch, and walks the keys a block at a time: scores S = Q·Kᵀ with the
// mask added while they are still in registers, the soft-max update (scores
// in base 2, the queries carrying scale·log2 e, the mask multiplied by
// log2 e), then O = O·α + P·V (a vector holds 16 output dimensions). The
// inner loops, a table of them for each instruction set, have files of their
// own (attention_kernels.h); this one holds the two nodes, their planning and
// their builders.
#include "engine/core/nn/attention.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "engine/core/nn/attention_kernels.h"
#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/rel_pos_layout.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"
#include "ggml-cpu.h"

namespace transcribe {

using namespace tiled_attention;

namespace {

constexpr float kHeadroom = 32.0f;  // see attention_node

const Kernels* best_kernels() {
#ifdef KELO_ATTENTION_X86
    switch (cpu_kernels()) {
        case CpuKernels::avx512:
            return &kAvx512;
        case CpuKernels::avx2:
            return &kAvx2;
        case CpuKernels::portable:
            break;
    }
#endif
    return &kPortable;
}

struct NodeParams {
    const Kernels* kernels;
    float scale;
    int64_t block_rows;  // query rows per item of the attention node (rows_per_item)
    // Where the node reads a shifted position mask from its scores (F32
    // sources from the fourth on, its bands): ShiftedScores' band_rows, lead
    // and scale.
    int64_t band_rows;
    int64_t lead;
    float mask_scale;
};

// A node's userdata must outlive its graph: the few parameter sets in use
// are kept for the process.
const NodeParams* node_params(const NodeParams& wanted) {
    static std::mutex mutex;
    static std::deque<NodeParams> all;
    std::lock_guard<std::mutex> lock(mutex);
    for (const NodeParams& p : all)
        if (p.kernels == wanted.kernels && std::memcmp(&p.scale, &wanted.scale, sizeof p.scale) == 0 &&
            p.block_rows == wanted.block_rows && p.band_rows == wanted.band_rows && p.lead == wanted.lead &&
            std::memcmp(&p.mask_scale, &wanted.mask_scale, sizeof p.mask_scale) == 0)
            return &p;
    all.push_back(wanted);
    return &all.back();
}

// A block's rows of a shifted position mask from its scores (`rows` rows,
// `cols` entries each from row[r] + j0) as halves, kCols apart in out, each
// entry times scale and rounded as the mask's node rounds it.
void block_halves_of(const float* const* score_rows, int64_t j0, int rows, int cols, float scale, bool vector,
                     ggml_fp16_t* out) {
    for (int r = 0; r < rows; ++r)
        scaled_halves(score_rows[r] + j0, scale, out + static_cast<int64_t>(r) * kCols, cols, vector);
}

// Per-thread scratch, grown when a larger node comes and kept for the next.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { std::free(data_); }

    float* floats(size_t n) {
        if (n > size_) {
            std::free(data_);
            const size_t bytes = (n * sizeof(float) + 63) / 64 * 64;
            data_ = static_cast<float*>(std::aligned_alloc(64, bytes));
            size_ = data_ != nullptr ? n : 0;
        }
        return data_;
    }

private:
    float* data_ = nullptr;
    size_t size_ = 0;
};

size_t round_up(size_t n, size_t m) {
    return (n + m - 1) / m * m;
}

const char* at(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Keys per block: n_k shared out evenly among as few blocks of at most kCols
// as hold them, in whole vectors of 16, so that no block is left with a few
// keys and the whole cost of a block (qwen3-asr's 390 frames take 208 and 182).
// The blocks depend on n_k alone, and so the sums' order.
int64_t keys_per_block(int64_t n_k) {
    const int64_t blocks = (n_k + kCols - 1) / kCols;
    return std::min<int64_t>(kCols, (n_k + blocks - 1) / blocks + 15) / 16 * 16;
}

// A packed block's values: kCols rows of packed_value_width(dv) floats.
int64_t packed_value_width(int64_t dv) {
    return static_cast<int64_t>(round_up(static_cast<size_t>(dv), 16));
}

// Keys per item of the packing node: whole AVX2 panels, few enough that the
// items of a short run of keys still share out evenly among the threads.
constexpr int64_t kPackKeys = 32;

// dst [kCols·(dk + packed_value_width(dv)), key blocks, H_kv, B] from k and v:
// for each block of keys_per_block(n_k) keys of a head, first the keys transposed,
// kt[d][j] for the block's keys j, so that a vector holds 16 keys, in panels
// where the kernels read them so (Kernels::panel), then the block's value
// rows side by side. The kernels read no further than the block's last key
// (panels: its panel; without: its tile of 64 keys), the keys missing there
// and each value row's padding being 0; beyond, the block is left unwritten.
// An item is a run of kPackKeys keys of a block.
void pack_keys_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const Kernels& kernels = *static_cast<const NodeParams*>(userdata)->kernels;
    const int64_t panel = kernels.panel;
    const ggml_tensor* k = dst->src[0];
    const ggml_tensor* v = dst->src[1];
    const int64_t dk = k->ne[0], n_k = k->ne[1], dv = v->ne[0], ldv = packed_value_width(dv);
    const int64_t block_keys = keys_per_block(n_k);
    constexpr int64_t runs = kCols / kPackKeys;
    const int64_t blocks = dst->ne[1], items = runs * blocks * dst->ne[2] * dst->ne[3];
    for (int64_t item = ith; item < items; item += nth) {
        const int64_t run = item % runs, block = item / runs % blocks,
                      kh = item / (runs * blocks) % dst->ne[2], b = item / (runs * blocks * dst->ne[2]);
        const int64_t j0 = block * block_keys, used = std::min<int64_t>(block_keys, n_k - j0);
        const int64_t first = run * kPackKeys, last = std::min(used, first + kPackKeys);
        if (first >= used) continue;
        float* kt = reinterpret_cast<float*>(static_cast<char*>(dst->data) + block * dst->nb[1] +
                                             kh * dst->nb[2] + b * dst->nb[3]);
        float* vt = kt + kCols * dk;
        for (int64_t j = first; j < last; ++j) {
            const auto* src = reinterpret_cast<const float*>(at(v, j0 + j, kh, b));
            if (panel == 0) {
                float* out = vt + j * ldv;
                std::memcpy(out, src, static_cast<size_t>(dv) * sizeof(float));
                std::fill(out + dv, out + ldv, 0.0f);
                continue;
            }
            for (int64_t d0 = 0; d0 < ldv; d0 += panel) {
                float* out = vt + d0 * kCols + j * panel;
                const int64_t n = std::clamp<int64_t>(dv - d0, 0, panel);
                // A whole slice of the AVX2 kernels' panels as a copy of fixed size.
                if (n == 16 && panel == 16) {
                    std::memcpy(out, src + d0, 16 * sizeof(float));
                    continue;
                }
                std::memcpy(out, src + d0, static_cast<size_t>(n) * sizeof(float));
                std::fill(out + n, out + panel, 0.0f);
            }
        }
        if (panel == 0) {
            for (int64_t j = first; j < last; ++j) {
                const auto* src = reinterpret_cast<const float*>(at(k, j0 + j, kh, b));
                for (int64_t d = 0; d < dk; ++d) kt[d * kCols + j] = src[d];
            }
            if (last == used && used < kCols)
                for (int64_t d = 0; d < dk; ++d) std::fill(kt + d * kCols + used, kt + (d + 1) * kCols, 0.0f);
            continue;
        }
        const float* rows[16];  // a panel's key rows: the AVX2 kernels' panels are 16 keys wide
        for (int64_t p0 = first; p0 < last; p0 += panel) {
            const int valid = static_cast<int>(std::min<int64_t>(last - p0, panel));
            for (int j = 0; j < valid; ++j)
                rows[j] = reinterpret_cast<const float*>(at(k, j0 + p0 + j, kh, b));
            kernels.pack_panel(rows, valid, dk, kt + p0 * dk);
        }
    }
}

// How evenly the items of `slices` runs of row blocks (`blocks` a run, of
// `rows` rows but the last, of `last`) share out among `threads` threads that
// take them in order, each thread the next item when it is free: the time
// were they shared exactly over the last thread's finish, an item costing its
// rows and a register tile more for what it sets up.
double share(int64_t slices, int64_t blocks, int64_t rows, int64_t last, int threads) {
    double finish[8] = {};
    double total = 0.0;
    for (int64_t s = 0; s < slices; ++s)
        for (int64_t blk = 0; blk < blocks; ++blk) {
            const double cost = static_cast<double>((blk + 1 < blocks ? rows : last) + kTileRows);
            *std::min_element(finish, finish + threads) += cost;
            total += cost;
        }
    return total / threads / *std::max_element(finish, finish + threads);
}

// Query rows per item over n_q rows of `slices` (heads times batch), whole
// register tiles up to kRows. For a count of row blocks their rows are shared
// out evenly, so that the last block is not left a few rows; of the counts
// from the fewest kRows allows, the first whose items share out clearly
// better among 4, 6 and 8 threads than those of fewer blocks is taken
// (parakeet's 376 frames over 8 heads take nine blocks of 42, 72 items, where
// seven of 54 gave 56, which kept two of six threads busy through a last
// round). The count depends on the shape alone: the rows of an item are
// taken again in two passes together when one of them needs it, so rows
// grouped by the thread count would give other bits.
int64_t rows_per_item(int64_t n_q, int64_t slices) {
    constexpr int64_t kFewestRows = 6 * kTileRows;  // smaller items read the keys too often
    constexpr double kClearly = 0.02;
    int64_t best_rows = 0, tried = 0;
    double best = 0.0;
    for (int64_t blocks = (n_q + kRows - 1) / kRows;; ++blocks) {
        const int64_t even = (n_q + blocks - 1) / blocks;
        const int64_t rows = std::min<int64_t>(kRows, (even + kTileRows - 1) / kTileRows * kTileRows);
        if (best_rows != 0 && rows < kFewestRows) break;
        if (rows == tried) continue;
        tried = rows;
        const int64_t used = (n_q + rows - 1) / rows;
        // Many items share out well whatever their size.
        if (slices * used > 1024) {
            if (best_rows == 0) best_rows = rows;
            break;
        }
        const int64_t last = n_q - (used - 1) * rows;
        double worst = 1.0;
        for (int threads : {4, 6, 8}) worst = std::min(worst, share(slices, used, rows, last, threads));
        if (best_rows == 0 || worst > best + kClearly) {
            best_rows = rows;
            best = worst;
        }
    }
    return best_rows;
}

// src: q, the keys and values packed by pack_keys_node, v and the mask (or none).
// With kAsColumns, dst is [12·H·D, tiles, 1] instead of [D, H, n_q, B]: the
// output laid out as the columns of a blocked product over it (ProductColumns
// of H·D by n_q·B, query row i of batch entry b its column b·n_q + i).
template <bool kAsColumns>
void attention_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const NodeParams& params = *static_cast<const NodeParams*>(userdata);
    const Kernels& kern = *params.kernels;
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* kt = dst->src[1];
    const ggml_tensor* v = dst->src[2];
    const ggml_tensor* mask = dst->src[3];
    const int dk = static_cast<int>(q->ne[0]);
    const int dv = static_cast<int>(v->ne[0]);
    const int64_t n_q = q->ne[1], heads = q->ne[2], batch = q->ne[3];
    const int64_t n_k = v->ne[1];
    const int64_t block_keys = keys_per_block(n_k);
    const int64_t heads_per_kv = heads / v->ne[2];

    const int64_t block_rows = params.block_rows;
    const int64_t row_blocks = (n_q + block_rows - 1) / block_rows;
    const int64_t items = batch * heads * row_blocks;
    // Items go one at a time to whichever thread asks next, so a thread the
    // system holds back delays the node by one item at most. Each thread
    // first takes the item of its index; the node's counter is reset by the
    // last thread to leave.
    RunCounter counter(dst, nth);
    // On the helper pool the node's calls outnumber its threads, and a
    // thread runs its later calls only once the counter's items are gone: an
    // item kept for each call would wait for them. There every call claims
    // from the counter, from the first item on.
    const int64_t kept = node_thread(ith, nth).on_pool ? 0 : nth;
    const auto claim = [&] { return counter.next() - (nth - kept); };
    const int64_t first = kept != 0 ? ith : claim();
    if (first >= items) return;

    // A mask of F32 is the scores of a shifted position mask (ShiftedScores):
    // each block's rows are rounded to halves in the thread's scratch as the
    // mask's node would have stored them, and read from there.
    const bool scored = mask != nullptr && mask->type == GGML_TYPE_F32;

    // Scratch: the block's queries, scores (then weights), mask, output sums,
    // the per-row m, l, alpha, block maxima and block sums, and for a mask
    // read from its scores the block's halves.
    const size_t ldo = round_up(static_cast<size_t>(dv), 16);
    const size_t qs_size = round_up(static_cast<size_t>(kRows) * dk, 16);
    const size_t s_size = static_cast<size_t>(kRows) * kCols;
    const size_t mask_size = mask != nullptr && !kern.half_mask ? s_size : 0;
    const size_t o_size = kRows * ldo;
    const size_t row_size = round_up(kRows, 16);
    const size_t halves_size = scored ? round_up(s_size * sizeof(ggml_fp16_t), 64) / sizeof(float) : 0;
    thread_local Scratch scratch;
    float* qs = scratch.floats(qs_size + s_size + mask_size + o_size + 5 * row_size + halves_size);
    if (qs == nullptr) return;
    float* s = qs + qs_size;
    float* mk = s + s_size;
    float* o = mk + mask_size;
    float* m = o + o_size;
    float* l = m + row_size;
    float* alpha = l + row_size;
    float* top = alpha + row_size;
    float* sums = top + row_size;
    auto* block_halves = reinterpret_cast<ggml_fp16_t*>(sums + row_size);

    const float q_scale = params.scale * kLog2e;
    const int64_t ldv = packed_value_width(dv);
    const int64_t ldm =
        mask != nullptr && !scored ? static_cast<int64_t>(mask->nb[1] / sizeof(ggml_fp16_t)) : 0;
    const float* score_rows[kRows];
    const bool vector_halves = cpu_kernels() != CpuKernels::portable;
    for (int64_t item = first; item < items; item = claim()) {
        const int64_t b = item / (heads * row_blocks);
        const int64_t h = item / row_blocks % heads;
        const int64_t q0 = item % row_blocks * block_rows;
        const int rows = static_cast<int>(std::min<int64_t>(block_rows, n_q - q0));
        const int64_t kh = h / heads_per_kv;
        const auto* kth = reinterpret_cast<const float*>(at(kt, 0, kh, b));

        for (int r = 0; r < rows; ++r) {
            const auto* src = reinterpret_cast<const float*>(at(q, q0 + r, h, b));
            float* row = qs + static_cast<int64_t>(r) * dk;
            for (int d = 0; d < dk; ++d) row[d] = src[d] * q_scale;
        }
        std::fill(m, m + rows, -std::numeric_limits<float>::infinity());
        std::fill(l, l + rows, 0.0f);
        std::fill(o, o + o_size, 0.0f);

        const auto* mask_rows =
            mask != nullptr && !scored
                ? reinterpret_cast<const ggml_fp16_t*>(at(mask, q0, h % mask->ne[2], b % mask->ne[3]))
                : nullptr;
        // Row r of the mask: local row i of its band (ShiftedScores).
        for (int r = 0; scored && r < rows; ++r) {
            const int64_t band = (q0 + r) / params.band_rows, i = (q0 + r) % params.band_rows;
            const ggml_tensor* s = dst->src[3 + band];
            score_rows[r] = shifted_score_row(s, params.lead, i, h % s->ne[2], b % s->ne[3]);
        }
        for (int64_t j0 = 0, blk = 0; j0 < n_k; j0 += block_keys, ++blk) {
            const int cols = static_cast<int>(std::min<int64_t>(block_keys, n_k - j0));
            const float* block = kth + blk * kCols * (dk + ldv);
            MaskRows block_mask;
            const ggml_fp16_t* halves = mask_rows != nullptr ? mask_rows + j0 : nullptr;
            int64_t ldh = ldm;
            if (scored) {
                block_halves_of(score_rows, j0, rows, cols, params.mask_scale, vector_halves, block_halves);
                halves = block_halves;
                ldh = kCols;
            }
            if (halves != nullptr && kern.half_mask) {
                block_mask = {nullptr, halves, ldh};
            } else if (halves != nullptr) {
                // The CPU back end's vector conversion: ggml's own row
                // conversion takes one half at a time.
                for (int r = 0; r < rows; ++r)
                    ggml_cpu_fp16_to_fp32(halves + r * ldh, mk + static_cast<int64_t>(r) * kCols, cols);
                block_mask = {mk, nullptr, kCols};
            }
            // Once each row has a maximum from the blocks before, the
            // weights come with the scores, taken against that maximum,
            // which is kept while the block's scores stay within kHeadroom
            // above it (the weights then reach 2^kHeadroom at most): the
            // block's sums join the row's as they are. A block that rises
            // further, or a row with no maximum yet (all its keys so far
            // masked out), is taken again in two passes; a block with such a
            // row (a padded query row stays so to the end) goes to them at once.
            bool maxima = kern.weights != nullptr && j0 > 0;
            for (int r = 0; maxima && r < rows; ++r) maxima = m[r] > -std::numeric_limits<float>::infinity();
            if (maxima) {
                kern.weights(qs, dk, block, s, kCols, rows, cols, dk, block_mask, m, sums, top);
                bool kept = true;
                for (int r = 0; r < rows; ++r) kept = kept && top[r] - m[r] <= kHeadroom;
                if (kept) {
                    for (int r = 0; r < rows; ++r) l[r] += sums[r];
                    std::fill(alpha, alpha + rows, 1.0f);
                    kern.accumulate(s, kCols, block + kCols * dk, ldv, o, static_cast<int>(ldo), alpha, rows,
                                    cols, dv);
                    continue;
                }
            }
            kern.scores(qs, dk, block, kCols, s, kCols, rows, cols, dk, block_mask, top);
            kern.softmax(s, kCols, top, rows, cols, m, l, alpha);
            kern.accumulate(s, kCols, block + kCols * dk, ldv, o, static_cast<int>(ldo), alpha, rows, cols,
                            dv);
        }

        for (int r = 0; r < rows; ++r) {
            // A row whose keys were all masked out gives zeros, as ggml's node does.
            const float inv = l[r] > 0.0f ? 1.0f / l[r] : 0.0f;
            const float* acc = o + static_cast<int64_t>(r) * ldo;
            if constexpr (kAsColumns) {
                // A head's values lie in one slice of the layout where the
                // slice holds whole heads, twelve floats apart; the tile's
                // other rows sit beside them.
                const ProductColumns layout{heads * dv, n_q * batch};
                const int64_t column = b * n_q + q0 + r, k0 = h * dv;
                auto* out = static_cast<float*>(dst->data);
                if (ProductColumns::kSlice % dv == 0) {
                    float* first = out + layout.at(k0, column);
                    for (int d = 0; d < dv; ++d) first[ProductColumns::kTile * d] = acc[d] * inv;
                } else {
                    for (int d = 0; d < dv; ++d) out[layout.at(k0 + d, column)] = acc[d] * inv;
                }
            } else {
                float* out = static_cast<float*>(dst->data) + ((b * n_q + q0 + r) * heads + h) * dv;
                for (int d = 0; d < dv; ++d) out[d] = acc[d] * inv;
            }
        }
    }
}

bool rows_contiguous_f32(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0 &&
           t->nb[2] % sizeof(float) == 0 && t->nb[3] % sizeof(float) == 0;
}

bool custom_node_applies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                         const ggml_tensor* mask) {
    if (!rows_contiguous_f32(q) || !rows_contiguous_f32(k) || !rows_contiguous_f32(v)) return false;
    if (k->ne[0] != q->ne[0] || k->ne[1] < 1 || v->ne[1] != k->ne[1] || v->ne[2] != k->ne[2] ||
        v->ne[3] != k->ne[3])
        return false;
    if (q->ne[2] % k->ne[2] != 0 || q->ne[3] != k->ne[3]) return false;
    if (mask == nullptr) return true;
    return mask->type == GGML_TYPE_F16 && mask->nb[0] == sizeof(ggml_fp16_t) && mask->ne[0] >= k->ne[1] &&
           mask->ne[1] >= q->ne[1] && q->ne[2] % mask->ne[2] == 0 && q->ne[3] % mask->ne[3] == 0;
}

// Scores and weighted values: (d_q + d_v) multiply-adds for each query row
// and key.
double attention_flops(const ggml_tensor* t) {
    const ggml_tensor* q = t->src[0];
    const ggml_tensor* v = t->src[2];
    return 2.0 * static_cast<double>(q->ne[0] + v->ne[0]) * static_cast<double>(v->ne[1]) *
           static_cast<double>(ggml_nrows(q));
}

}  // namespace

ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                               ggml_tensor* mask, float scale, AttentionKernel kernel) {
    // Without the vector kernels ggml's node is the quicker of the two.
    const Kernels* kernels = kernel == AttentionKernel::portable ? &kPortable : best_kernels();
    if (!custom_node_applies(q, k, v, mask) || (kernel == AttentionKernel::best && kernels == &kPortable))
        return flash_attention(ctx, q, k, v, mask, scale);
    op_profile::declare_custom(&pooled_node<&pack_keys_node>, "attention keys and values", nullptr);
    op_profile::declare_custom(&pooled_node<&attention_node<false>>, "attention", &attention_flops);
    const int64_t key_blocks = (k->ne[1] + keys_per_block(k->ne[1]) - 1) / keys_per_block(k->ne[1]);
    // A shifted position mask is read from its scores as the attention goes:
    // its own node, a pass over them that wrote the halves for this node to
    // read back, then runs only where something else reads it.
    const ShiftedScores shifted = mask != nullptr ? shifted_scores_of(mask) : ShiftedScores{};
    auto* params =
        const_cast<NodeParams*>(node_params({kernels, scale, rows_per_item(q->ne[1], q->ne[2] * q->ne[3]),
                                             shifted.band_rows, shifted.lead, shifted.scale}));
    ggml_tensor* kv[2] = {k, v};
    ggml_tensor* kt =
        ggml_custom_4d(ctx, GGML_TYPE_F32, kCols * (k->ne[0] + packed_value_width(v->ne[0])), key_blocks,
                       k->ne[2], k->ne[3], kv, 2, &pooled_node<&pack_keys_node>, GGML_N_TASKS_MAX, params);
    ggml_format_name(kt, "attention.keys");
    // ggml's custom node takes fewer than GGML_MAX_SRC sources.
    static_assert(3 + kMaxScoreBands < GGML_MAX_SRC);
    ggml_tensor* args[3 + kMaxScoreBands] = {q, kt, v, mask};
    int n_args = mask != nullptr ? 4 : 3;
    for (int i = 0; i < shifted.bands; ++i) args[3 + i] = shifted.band[i];
    if (shifted.bands > 0) n_args = 3 + shifted.bands;
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3], args,
                                      n_args, &pooled_node<&attention_node<false>>, GGML_N_TASKS_MAX, params);
    ggml_format_name(out, "attention");
    return out;
}

ggml_tensor* encoder_attention_columns(ggml_context* ctx, ggml_tensor* attention) {
    const CustomOp op = custom_op_of(attention);
    if (op.fun != &pooled_node<&attention_node<false>>) return nullptr;
    const ProductColumns layout{attention->ne[0] * attention->ne[1], attention->ne[2] * attention->ne[3]};
    ggml_tensor* args[GGML_MAX_SRC] = {};
    int n_args = 0;
    for (int i = 0; i < GGML_MAX_SRC; ++i)
        if ((args[i] = attention->src[i]) != nullptr) n_args = i + 1;
    op_profile::declare_custom(&pooled_node<&attention_node<true>>, "attention", &attention_flops);
    ggml_tensor* out =
        ggml_custom_4d(ctx, GGML_TYPE_F32, ProductColumns::kTile * layout.k_all, layout.tiles(), 1, 1, args,
                       n_args, &pooled_node<&attention_node<true>>, GGML_N_TASKS_MAX, op.userdata);
    ggml_format_name(out, "attention as columns");
    return out;
}

}  // namespace transcribe
