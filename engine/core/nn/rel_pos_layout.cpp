// Relative-position attention's layout nodes on the CPU.
#include "engine/core/nn/rel_pos_layout.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"
#include "ggml-cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

char* at(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// dst [d_head, L + 1, H]: row 0 of each head zero, row j + 1 the head's slice
// of p's column j.
void heads_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* p = dst->src[0];
    const int64_t d_head = dst->ne[0], rows = dst->ne[1], heads = dst->ne[2];
    const size_t bytes = static_cast<size_t>(d_head) * sizeof(float);
    for (int64_t item = ith; item < rows * heads; item += nth) {
        const int64_t j = item % rows, h = item / rows;
        char* out = at(dst, j, h, 0);
        if (j == 0)
            std::memset(out, 0, bytes);
        else
            std::memcpy(out, at(p, j - 1, 0, 0) + static_cast<size_t>(h) * bytes, bytes);
    }
}

// dst [d/2, n, 2] from the sine table's first n rows (sine_planes); each
// thread takes a run of rows.
void planes_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* pos = dst->src[0];
    const int64_t half = dst->ne[0], n = dst->ne[1];
    const int64_t per = (n + nth - 1) / nth;
    const int64_t end = std::min(n, per * (ith + 1));
    for (int64_t j = per * ith; j < end; ++j) {
        const auto* row = reinterpret_cast<const float*>(at(pos, j, 0, 0));
        auto* sines = reinterpret_cast<float*>(at(dst, j, 0, 0));
        auto* cosines = reinterpret_cast<float*>(at(dst, j, 1, 0));
        for (int64_t k = 0; k < half; ++k) {
            sines[k] = row[2 * k];
            cosines[k] = row[2 * k + 1];
        }
    }
}

// dst [d, 2c + 1]: column i from column i of both halves up to the centre c,
// from column 2c - i beyond it (positions_from_halves). Each thread takes a
// run of columns.
void halves_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* sines = dst->src[0];
    const ggml_tensor* cosines = dst->src[1];
    const int64_t d = dst->ne[0], length = dst->ne[1], centre = sines->ne[1] - 1;
    const int64_t per = (length + nth - 1) / nth;
    const int64_t end = std::min(length, per * (ith + 1));
    for (int64_t i = per * ith; i < end; ++i) {
        auto* out = reinterpret_cast<float*>(at(dst, i, 0, 0));
        const int64_t j = i <= centre ? i : 2 * centre - i;
        const auto* s = reinterpret_cast<const float*>(at(sines, j, 0, 0));
        const auto* c = reinterpret_cast<const float*>(at(cosines, j, 0, 0));
        if (i <= centre)
            for (int64_t k = 0; k < d; ++k) out[k] = c[k] + s[k];
        else
            for (int64_t k = 0; k < d; ++k) out[k] = c[k] - s[k];
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The first floats of row·scale (a multiple of eight, returned) rounded to
// F16 eight at a time, with the rounding of ggml's own conversion (to
// nearest, ties to even) and no pass through a buffer.
__attribute__((target("avx2,f16c"))) int64_t scaled_halves_avx2(const float* row, float scale,
                                                                ggml_fp16_t* out, int64_t n) {
    const __m256 s = _mm256_set1_ps(scale);
    int64_t c = 0;
    for (; c + 8 <= n; c += 8) {
        const __m128i h =
            _mm256_cvtps_ph(_mm256_mul_ps(_mm256_loadu_ps(row + c), s), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), h);
    }
    return c;
}
#endif

// dst [t_kv, T_q, H, B] F16 from scores [W, T_q, H, B] (or bands of them,
// see ShiftedScores): row r of a head starts T_q - kUnled + r·(W - 1) floats
// into that head's scores, where kUnled is 0 for scores with a zero column
// in front (W = L + 1) and 1 for scores without (W = L). Each thread takes a
// run of rows, which lie one after another in the scores.
template <int64_t kUnled>
void mask_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const float scale = *static_cast<const float*>(userdata);
    const int64_t t_kv = dst->ne[0], t_q = dst->ne[1], heads = dst->ne[2], batch = dst->ne[3];
    const int64_t band_rows = dst->src[0]->ne[1];
    const int64_t rows = t_q * heads * batch;
    const int64_t per = (rows + nth - 1) / nth;
    const int64_t end = std::min(rows, per * (ith + 1));
    const bool vector = cpu_kernels() != CpuKernels::portable;
    for (int64_t item = per * ith; item < end; ++item) {
        const int64_t r = item % t_q, h = (item / t_q) % heads, b = item / (t_q * heads);
        const float* row = shifted_score_row(dst->src[r / band_rows], kUnled, r % band_rows, h, b);
        scaled_halves(row, scale, reinterpret_cast<ggml_fp16_t*>(at(dst, r, h, b)), t_kv, vector);
    }
}

// out[e] = q[e] + bias[e] for e < n, as ggml's addition.
void add_row(const float* q, const float* bias, float* out, int64_t n) {
    for (int64_t e = 0; e < n; ++e) out[e] = q[e] + bias[e];
}

// dst [d_head, T, H, 2B] from q [d_head·H, T, B] and the biases u and v
// [d_head, H]: each thread takes a run of frames and writes every head's row
// of them, u's in the first B entries and v's in the next.
void query_heads_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* q = dst->src[0];
    const auto* u = static_cast<const float*>(dst->src[1]->data);
    const auto* v = static_cast<const float*>(dst->src[2]->data);
    const int64_t d_head = dst->ne[0], t = dst->ne[1], heads = dst->ne[2], batch = q->ne[2];
    const int64_t frames = t * batch;
    const int64_t per = (frames + nth - 1) / nth;
    const int64_t end = std::min(frames, per * (ith + 1));
    for (int64_t f = per * ith; f < end; ++f) {
        const int64_t i = f % t, b = f / t;
        const auto* row = reinterpret_cast<const float*>(at(q, i, b, 0));
        for (int64_t h = 0; h < heads; ++h) {
            const int64_t e = h * d_head;
            add_row(row + e, u + e, reinterpret_cast<float*>(at(dst, i, h, b)), d_head);
            add_row(row + e, v + e, reinterpret_cast<float*>(at(dst, i, h, batch + b)), d_head);
        }
    }
}

// The bands of rel_pos_layout.h's banded queries: where each band's columns
// start past the u half, and their layout (the last band the rest of the rows).
struct QueryBands {
    int64_t d_head, t, heads, band_rows;
    int64_t count() const { return (t + band_rows - 1) / band_rows; }
    ProductColumns layout(int64_t band) const { return {d_head, std::min(band_rows, t - band * band_rows)}; }
    int64_t first(int64_t band) const {  // past the u half
        return band * heads * layout(0).floats();
    }
};

// The node's userdata: the band's rows and the heads' width, 32 bits each.
static_assert(sizeof(uintptr_t) >= sizeof(uint64_t), "the userdata holds both halves");
void* pack_bands(int64_t band_rows, int64_t d_head) {
    const uint64_t packed = static_cast<uint64_t>(band_rows) << 32 | static_cast<uint64_t>(d_head);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(packed));
}

QueryBands query_bands_of(const ggml_tensor* dst, void* userdata) {
    const auto packed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata));
    const auto d_head = static_cast<int64_t>(packed & 0xFFFFFFFFu);
    const ggml_tensor* q = dst->src[0];
    return {d_head, q->ne[1], q->ne[0] / d_head, static_cast<int64_t>(packed >> 32)};
}

// dst: the floats of q + bias_u as [d_head, T, H] (one batch entry), then
// q + bias_v laid out as each band's product columns, band after band, each
// head's columns [12·d_head, tiles] after the other (QueryBands). Each thread
// takes a run of the bands' tiles of twelve frames and writes every head's
// rows of them, the v half k by k as the tile holds them, twelve frames' sums
// side by side: the same sums as query_heads_node.
void banded_query_heads_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* q = dst->src[0];
    const auto* u = static_cast<const float*>(dst->src[1]->data);
    const auto* v = static_cast<const float*>(dst->src[2]->data);
    const QueryBands bands = query_bands_of(dst, userdata);
    const int64_t d_head = bands.d_head, t = bands.t, heads = bands.heads;
    constexpr int64_t kTile = ProductColumns::kTile;
    auto* out = static_cast<float*>(dst->data);
    float* columns = out + d_head * t * heads;
    const int64_t band_tiles = bands.layout(0).tiles();
    const int64_t items = (bands.count() - 1) * band_tiles + bands.layout(bands.count() - 1).tiles();
    const int64_t per = (items + nth - 1) / nth;
    const int64_t end = std::min(items, per * (ith + 1));
    for (int64_t item = per * ith; item < end; ++item) {
        const int64_t band = item / band_tiles, tile = item % band_tiles;
        const ProductColumns layout = bands.layout(band);
        const int64_t i0 = tile * kTile, f0 = band * bands.band_rows + i0;
        const int64_t n = std::min(kTile, layout.t_all - i0);
        const float* rows[kTile];
        for (int64_t j = 0; j < n; ++j) rows[j] = reinterpret_cast<const float*>(at(q, f0 + j, 0, 0));
        for (int64_t h = 0; h < heads; ++h) {
            const int64_t e = h * d_head;
            for (int64_t j = 0; j < n; ++j)
                add_row(rows[j] + e, u + e, out + (h * t + f0 + j) * d_head, d_head);
            float* head = columns + bands.first(band) + h * layout.floats();
            for (int64_t k = 0; k < d_head; ++k) {
                float* sums = head + layout.at(k, i0);  // the tile's twelve frames at k
                const float bias = v[e + k];
                for (int64_t j = 0; j < n; ++j) sums[j] = rows[j][e + k] + bias;
            }
        }
    }
}

}  // namespace

BiasedQueries biased_query_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* bias_u, ggml_tensor* bias_v,
                                 int64_t d_head, int64_t n_heads) {
    const int64_t d = d_head * n_heads;
    if (q->type != GGML_TYPE_F32 || q->nb[0] != sizeof(float) || q->ne[0] != d || q->ne[3] != 1 ||
        !f32_values(bias_u, d) || !f32_values(bias_v, d))
        return {};
    const int64_t t = q->ne[1], batch = q->ne[2];
    ggml_tensor* args[] = {q, bias_u, bias_v};
    op_profile::declare_custom(&pooled_node<&query_heads_node>, "position layout", nullptr);
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, d_head, t, n_heads, 2 * batch, args, 3,
                                    &pooled_node<&query_heads_node>, GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(y, "biased query heads");
    const auto half = [&](int64_t first) {
        return ggml_view_4d(ctx, y, d_head, t, n_heads, batch, y->nb[1], y->nb[2], y->nb[3],
                            static_cast<size_t>(first) * y->nb[3]);
    };
    return {half(0), half(batch)};
}

ggml_tensor* sine_planes(ggml_context* ctx, ggml_tensor* pos, int64_t n) {
    if (pos->type != GGML_TYPE_F32 || pos->nb[0] != sizeof(float) || pos->ne[0] % 2 != 0 || n < 1 ||
        n > pos->ne[1] || pos->ne[2] != 1 || pos->ne[3] != 1)
        return nullptr;
    // Every layer reads the same table: one node for them all, whose layout
    // for the products is then made once too.
    if (ggml_tensor* shared = made_since(ctx, pos, [&](const ggml_tensor* t) {
            return custom_op_of(t).fun == &pooled_node<&planes_node> && t->src[0] == pos && t->ne[1] == n;
        }))
        return shared;
    op_profile::declare_custom(&pooled_node<&planes_node>, "position layout", nullptr);
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, pos->ne[0] / 2, n, 2, 1, &pos, 1,
                                    &pooled_node<&planes_node>, GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(y, "sine planes");
    return y;
}

ggml_tensor* positions_from_halves(ggml_context* ctx, ggml_tensor* sines, ggml_tensor* cosines) {
    const auto fits = [&](const ggml_tensor* t) {
        return t != nullptr && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[2] == 1 &&
               t->ne[3] == 1;
    };
    if (!fits(sines) || !fits(cosines) || !ggml_are_same_shape(sines, cosines)) return nullptr;
    ggml_tensor* args[] = {sines, cosines};
    op_profile::declare_custom(&pooled_node<&halves_node>, "position layout", nullptr);
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, sines->ne[0], 2 * sines->ne[1] - 1, 1, 1, args, 2,
                                    &pooled_node<&halves_node>, GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(y, "positions from halves");
    return y;
}

ggml_tensor* heads_zero_led(ggml_context* ctx, ggml_tensor* p, int64_t d_head, int64_t n_heads) {
    if (p->type != GGML_TYPE_F32 || p->nb[0] != sizeof(float) || p->ne[0] != d_head * n_heads ||
        p->ne[2] != 1 || p->ne[3] != 1)
        return nullptr;
    op_profile::declare_custom(&pooled_node<&heads_node>, "position layout", nullptr);
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, d_head, p->ne[1] + 1, n_heads, 1, &p, 1,
                                    &pooled_node<&heads_node>, GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(y, "position heads");
    return y;
}

ggml_tensor* shifted_scores_mask(ggml_context* ctx, ggml_tensor* scores, int64_t t_kv, float scale) {
    const int64_t l = scores->ne[0] - 1, t_q = scores->ne[1];
    // Every row read must lie inside its head: T_q + (T_q - 1)·L + t_kv <= (L + 1)·T_q.
    if (scores->type != GGML_TYPE_F32 || !ggml_is_contiguous(scores) || t_kv > l) return nullptr;
    op_profile::declare_custom(&pooled_node<&mask_node<0>>, "position layout", nullptr);
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F16, t_kv, t_q, scores->ne[2], scores->ne[3], &scores, 1,
                       &pooled_node<&mask_node<0>>, GGML_N_TASKS_MAX, const_cast<float*>(kept_scale(scale)));
    ggml_format_name(y, "shifted position mask");
    return y;
}

bool shifted_scores_fit(int64_t l, int64_t t_q, int64_t t_kv) {
    return t_q >= 1 && t_kv >= 1 && l >= t_q + t_kv - 1;
}

ggml_tensor* shifted_scores_mask_unled(ggml_context* ctx, ggml_tensor* scores, int64_t t_kv, float scale) {
    if (scores->type != GGML_TYPE_F32 || !ggml_is_contiguous(scores) ||
        !shifted_scores_fit(scores->ne[0], scores->ne[1], t_kv))
        return nullptr;
    op_profile::declare_custom(&pooled_node<&mask_node<1>>, "position layout", nullptr);
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F16, t_kv, scores->ne[1], scores->ne[2], scores->ne[3], &scores, 1,
                       &pooled_node<&mask_node<1>>, GGML_N_TASKS_MAX, const_cast<float*>(kept_scale(scale)));
    ggml_format_name(y, "shifted position mask");
    return y;
}

ggml_tensor* banded_shifted_scores_mask(ggml_context* ctx, ggml_tensor* positions, ggml_tensor* queries,
                                        int64_t t_kv, float scale, int64_t band_rows) {
    const int64_t d = queries->ne[0], t_q = queries->ne[1], heads = queries->ne[2];
    if (band_rows < 1 || !shifted_scores_fit(positions->ne[1], t_q, t_kv) || positions->ne[0] != d ||
        positions->ne[2] != heads || queries->ne[3] != 1 || positions->ne[3] != 1)
        return nullptr;
    const int64_t bands = (t_q + band_rows - 1) / band_rows;
    if (bands > kMaxScoreBands) return nullptr;
    ggml_tensor* scores[kMaxScoreBands] = {};
    for (int64_t i = 0; i < bands; ++i) {
        // Rows r0..r1 (exclusive) reach positions T_q - r1 .. T_q - 1 - r0 + t_kv - 1.
        const int64_t r0 = i * band_rows, r1 = std::min(t_q, r0 + band_rows);
        const int64_t width = t_kv + (r1 - r0) - 1;
        ggml_tensor* band_positions =
            ggml_view_3d(ctx, positions, d, width, heads, positions->nb[1], positions->nb[2],
                         static_cast<size_t>(t_q - r1) * positions->nb[1]);
        ggml_tensor* band_queries = ggml_view_3d(ctx, queries, d, r1 - r0, heads, queries->nb[1],
                                                 queries->nb[2], static_cast<size_t>(r0) * queries->nb[1]);
        scores[i] = blocked_f32_product(ctx, band_positions, band_queries);  // [width, rows, H]
        if (scores[i] == nullptr) return nullptr;
    }
    op_profile::declare_custom(&pooled_node<&mask_node<1>>, "position layout", nullptr);
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F16, t_kv, t_q, heads, 1, scores, static_cast<int>(bands),
                       &pooled_node<&mask_node<1>>, GGML_N_TASKS_MAX, const_cast<float*>(kept_scale(scale)));
    ggml_format_name(y, "shifted position mask");
    return y;
}

namespace {

// The v half of a biased_query_heads node over one batch entry, or null.
ggml_tensor* biased_queries_of(ggml_tensor* queries) {
    ggml_tensor* node = queries->view_src;
    if (node == nullptr || custom_op_of(node).fun != &pooled_node<&query_heads_node> || node->ne[3] != 2 ||
        queries->view_offs != node->nb[3] || queries->ne[0] != node->ne[0] || queries->ne[1] != node->ne[1] ||
        queries->ne[2] != node->ne[2] || queries->ne[3] != 1 || node->ne[0] >= (int64_t{1} << 31))
        return nullptr;
    return node;
}

}  // namespace

ggml_tensor* banded_shifted_scores_mask(ggml_context* ctx, ggml_tensor* positions, ggml_tensor* queries,
                                        int64_t t_kv, float scale, int64_t band_rows,
                                        ggml_tensor** queries_u) {
    ggml_tensor* mask = banded_shifted_scores_mask(ctx, positions, queries, t_kv, scale, band_rows);
    ggml_tensor* biased = mask != nullptr && queries_u != nullptr ? biased_queries_of(queries) : nullptr;
    if (biased == nullptr) return mask;
    const int64_t d_head = biased->ne[0], t = biased->ne[1], heads = biased->ne[2];
    const QueryBands bands{d_head, t, heads, band_rows};
    const int64_t u_floats = d_head * t * heads;
    ggml_tensor* args[] = {biased->src[0], biased->src[1], biased->src[2]};
    op_profile::declare_custom(&pooled_node<&banded_query_heads_node>, "position layout", nullptr);
    ggml_tensor* made = ggml_custom_4d(ctx, GGML_TYPE_F32, u_floats + bands.first(bands.count()), 1, 1, 1,
                                       args, 3, &pooled_node<&banded_query_heads_node>, GGML_N_TASKS_MAX,
                                       pack_bands(band_rows, d_head));
    ggml_format_name(made, "biased query heads");
    // The mask again, each band's product reading the columns made.
    ggml_tensor* scores[kMaxScoreBands] = {};
    for (int64_t i = 0; i < bands.count(); ++i) {
        const ProductColumns layout = bands.layout(i);
        ggml_tensor* columns =
            ggml_view_3d(ctx, made, ProductColumns::kTile * d_head, layout.tiles(), heads,
                         static_cast<size_t>(ProductColumns::kTile * d_head) * sizeof(float),
                         static_cast<size_t>(layout.floats()) * sizeof(float),
                         static_cast<size_t>(u_floats + bands.first(i)) * sizeof(float));
        scores[i] = blocked_product_over(ctx, mask->src[i], columns);
        if (scores[i] == nullptr) return mask;
    }
    ggml_tensor* again =
        ggml_custom_4d(ctx, GGML_TYPE_F16, mask->ne[0], mask->ne[1], mask->ne[2], mask->ne[3], scores,
                       static_cast<int>(bands.count()), &pooled_node<&mask_node<1>>, GGML_N_TASKS_MAX,
                       custom_op_of(mask).userdata);
    ggml_format_name(again, "shifted position mask");
    *queries_u = ggml_view_4d(ctx, made, d_head, t, heads, 1, static_cast<size_t>(d_head) * sizeof(float),
                              static_cast<size_t>(d_head * t) * sizeof(float),
                              static_cast<size_t>(u_floats) * sizeof(float), 0);
    return again;
}

ShiftedScores shifted_scores_of(const ggml_tensor* mask) {
    const CustomOp op = custom_op_of(mask);
    const bool led = op.fun == &pooled_node<&mask_node<0>>;
    if (!led && op.fun != &pooled_node<&mask_node<1>>) return {};
    ShiftedScores s;
    while (s.bands < kMaxScoreBands && mask->src[s.bands] != nullptr) {
        s.band[s.bands] = mask->src[s.bands];
        ++s.bands;
    }
    s.band_rows = mask->src[0]->ne[1];
    s.lead = led ? 0 : 1;
    s.scale = *static_cast<const float*>(op.userdata);
    return s;
}

const float* shifted_score_row(const ggml_tensor* band, int64_t lead, int64_t i, int64_t h, int64_t b) {
    return reinterpret_cast<const float*>(at(band, 0, h, b)) + band->ne[1] - lead + i * (band->ne[0] - 1);
}

void scaled_halves(const float* row, float scale, ggml_fp16_t* out, int64_t n, bool vector) {
    int64_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (vector) done = scaled_halves_avx2(row, scale, out, n);
#else
    (void)vector;
#endif
    // ggml's own conversion, so the rest rounds as its cast node would.
    constexpr int64_t kPart = 64;
    float part[kPart];
    for (int64_t c = done; c < n; c += kPart) {
        const int64_t m = std::min(kPart, n - c);
        for (int64_t e = 0; e < m; ++e) part[e] = row[c + e] * scale;
        ggml_cpu_fp32_to_fp16(part, out + c, m);
    }
}

}  // namespace transcribe
