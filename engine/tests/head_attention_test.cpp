// The shared attention of heads against a soft-max written out in double
// precision, on each of its paths, with and without a mask (met before or
// after the scale) and a batch, and with heads padded past the width they keep.
#include "engine/core/nn/head_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ggml-cpu.h"

namespace transcribe {
namespace {

// Runs head attention on small generated tensors and recomputes each output value with plain loops
// over batch, head, query and key. Each case picks a path, a padded width, a batch size and how
// the mask is met; the inputs, the graph and the reference all follow from those fields. The
// reference reads the same input tensors the graph used, so both sides start from identical
// numbers, and all of a case's tensors live in one context freed at its end.
struct Case {
    const char* what;
    HeadAttentionPath path;
    int64_t padded;  // P; the kept width is always kWidth
    int64_t batch;
    bool masked;
    bool f32_scores;
    ScoreMask mask_at = ScoreMask::after_scale;
};

// Heads, queries and keys all differ in number, so swapped dimensions show up as a wrong shape or
// wrong values.
constexpr int64_t kWidth = 8, kHeads = 3, kQueries = 5, kKeys = 7;

float value_at(int64_t i, float rate) {
    return std::sin(static_cast<float>(i) * rate) * 0.8f;
}

// Masks key j for query i where j > i + 2, as a decoder's causal mask would
// with two positions before.
bool hidden(int64_t i, int64_t j) {
    // Query 0 sees keys 0 to 2 and query 4 sees all seven. No query loses all its keys, which
    // would leave the soft-max dividing by zero.
    return j > i + 2;
}

// What the mask holds for the keys it lets in: a bias, so that meeting it
// before the scale or after gives different weights.
double bias(int64_t j) {
    // Cycles through -0.25, 0 and 0.25, which half precision holds exactly, so storing the mask as
    // F16 adds no error.
    return 0.25 * static_cast<double>(j % 3) - 0.25;
}

TEST(HeadAttention, MatchesTheSoftMaxOfEveryHeadOnEveryPath) {
    const Case cases[] = {
        {"plain", HeadAttentionPath::plain, kWidth, 1, false, false},
        {"plain, masked, batched", HeadAttentionPath::plain, kWidth, 2, true, false},
        {"plain, F32 scores", HeadAttentionPath::plain, kWidth, 1, true, true},
        {"plain, padded heads", HeadAttentionPath::plain, 16, 2, true, false},
        {"flash", HeadAttentionPath::flash, kWidth, 1, true, false},
        {"flash, padded heads, batched", HeadAttentionPath::flash, 16, 2, true, false},
        {"tiled", HeadAttentionPath::tiled, kWidth, 2, false, false},
        {"tiled, padded heads", HeadAttentionPath::tiled, 12, 1, true, false},
        {"ggml's flash node, F32", HeadAttentionPath::ggml_flash, kWidth, 2, true, true},
        {"ggml's flash node, padded heads", HeadAttentionPath::ggml_flash, 16, 1, false, false},
        {"plain, mask before the scale", HeadAttentionPath::plain, kWidth, 2, true, false,
         ScoreMask::before_scale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_init_params p{};
        p.mem_size = 16 * 1024 * 1024;
        // no_alloc stays false, so tensor data lives inside the context and can be filled and read
        // directly through the data pointers.
        ggml_context* ctx = ggml_init(p);
        const int64_t pw = c.padded, b = c.batch;
        // Values past the kept width are the zeros a family pads with.
        auto fill = [&](int64_t n, float rate) {
            ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, pw, n, kHeads, b);
            auto* d = static_cast<float*>(t->data);
            // The index runs over the whole tensor, so rows, heads and batches get different
            // values. With a padded width of 16, elements 0 to 7 of each row are filled and 8 to
            // 15 are zero.
            for (int64_t i = 0; i < ggml_nelements(t); ++i) d[i] = i % pw < kWidth ? value_at(i, rate) : 0.0f;
            return t;
        };
        ggml_tensor* q = fill(kQueries, 0.37f);
        ggml_tensor* k = fill(kKeys, 0.53f);
        ggml_tensor* v = fill(kKeys, 0.29f);
        ggml_tensor* mask = nullptr;
        const bool added = c.mask_at == ScoreMask::before_scale;
        if (c.masked) {
            // One mask of keys by queries serves all heads and batches. It is F32 when added
            // before the scale and F16 when added after.
            mask = ggml_new_tensor_2d(ctx, added ? GGML_TYPE_F32 : GGML_TYPE_F16, kKeys, kQueries);
            for (int64_t i = 0; i < kQueries; ++i) {
                for (int64_t j = 0; j < kKeys; ++j) {
                    const float m = hidden(i, j) ? -INFINITY : static_cast<float>(bias(j));
                    if (added)
                        static_cast<float*>(mask->data)[i * kKeys + j] = m;
                    else
                        static_cast<ggml_fp16_t*>(mask->data)[i * kKeys + j] = ggml_fp32_to_fp16(m);
                }
            }
        }
        ggml_tensor* out = head_attention(ctx, q, k, v, mask, kWidth, c.path, c.f32_scores, c.mask_at);
        // The heads come back joined, 3 * 8 = 24 values per query with the padding dropped, and
        // the batches' queries follow one another: 10 rows for a batch of two.
        ASSERT_EQ(out->ne[0], kWidth * kHeads);
        ASSERT_EQ(out->ne[1], kQueries * b);
        ggml_cgraph* g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, out);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, 2), GGML_STATUS_SUCCESS);

        const auto* qs = static_cast<const float*>(q->data);
        const auto* ks = static_cast<const float*>(k->data);
        const auto* vs = static_cast<const float*>(v->data);
        const auto* os = static_cast<const float*>(out->data);
        // The scale comes from the kept width, not the padded one: 1 / sqrt(8) even when the heads
        // are 16 wide.
        const double scale = 1.0 / std::sqrt(static_cast<double>(kWidth));
        for (int64_t bi = 0; bi < b; ++bi) {
            for (int64_t h = 0; h < kHeads; ++h) {
                // Offset of a row in a tensor with n rows per head. For queries padded to 16, row
                // 2 of head 1 in batch 0 starts at (1 * 5 + 2) * 16 = 112.
                auto at = [&](int64_t n, int64_t row) { return ((bi * kHeads + h) * n + row) * pw; };
                for (int64_t i = 0; i < kQueries; ++i) {
                    std::vector<double> w(kKeys, 0.0);
                    double top = -INFINITY, sum = 0.0;
                    for (int64_t j = 0; j < kKeys; ++j) {
                        if (c.masked && hidden(i, j)) continue;
                        double dot = 0.0;
                        for (int64_t e = 0; e < kWidth; ++e)
                            dot += double{qs[at(kQueries, i) + e]} * ks[at(kKeys, j) + e];
                        const double m = c.masked ? bias(j) : 0.0;
                        // The order matters: a bias of 0.25 added before the scale counts for only
                        // about 0.088 afterwards.
                        w[j] = added ? (dot + m) * scale : dot * scale + m;
                        top = std::max(top, w[j]);
                    }
                    for (int64_t j = 0; j < kKeys; ++j) {
                        // Subtracting the largest score keeps each exponential at 1 or below and
                        // cancels out in the division by the sum. Hidden keys need an explicit 0,
                        // since their score was left at 0 and would otherwise gain weight.
                        w[j] = c.masked && hidden(i, j) ? 0.0 : std::exp(w[j] - top);
                        sum += w[j];
                    }
                    for (int64_t e = 0; e < kWidth; ++e) {
                        double want = 0.0;
                        for (int64_t j = 0; j < kKeys; ++j) want += w[j] / sum * vs[at(kKeys, j) + e];
                        // Output rows hold all heads side by side: batch 1, query 2, head 1, value
                        // 3 is at 7 * 24 + 8 + 3 = 179.
                        const float got = os[(bi * kQueries + i) * kWidth * kHeads + h * kWidth + e];
                        ASSERT_NEAR(got, want, 2e-3)
                            << "batch " << bi << ", head " << h << ", query " << i << ", value " << e;
                    }
                }
            }
        }
        ggml_free(ctx);
    }
}

}  // namespace
}  // namespace transcribe
