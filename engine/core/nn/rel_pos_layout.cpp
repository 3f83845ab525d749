// Relative-position attention's layout nodes on the CPU.
#include "engine/core/nn/rel_pos_layout.h"

#include <algorithm>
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
