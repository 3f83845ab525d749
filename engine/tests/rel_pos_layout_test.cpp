// The relative-position layout nodes against their definitions: the position
// heads with a zero row in front, and the shifted scores as a scaled F16
// mask (result[c, r] = x[T - 1 + c - r, r] over the unpadded scores x).
#include "engine/core/nn/rel_pos_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/testing/tensor_compare.h"

namespace transcribe {
namespace {

float value(int64_t i) {
    return std::sin(static_cast<float>(i) * 0.731f) * 9.0f;
}

TEST(RelPosLayout, PositionHeadsCarryAZeroRowInFront) {
    const int64_t d_head = 16, heads = 3, l = 9;
    for (int threads : {1, 4}) {
        engine_test::HostContext g(64u << 20);
        ggml_tensor* p = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, d_head * heads, l);
        auto* ps = static_cast<float*>(p->data);
        for (int64_t i = 0; i < ggml_nelements(p); ++i) ps[i] = value(i);
        ggml_tensor* out = heads_zero_led(g.get(), p, d_head, heads);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->ne[0], d_head);
        ASSERT_EQ(out->ne[1], l + 1);
        ASSERT_EQ(out->ne[2], heads);
        g.compute(out, threads);
        const auto* os = static_cast<const float*>(out->data);
        for (int64_t h = 0; h < heads; ++h)
            for (int64_t j = 0; j <= l; ++j)
                for (int64_t e = 0; e < d_head; ++e) {
                    const float want = j == 0 ? 0.0f : ps[(j - 1) * d_head * heads + h * d_head + e];
                    ASSERT_EQ(os[(h * (l + 1) + j) * d_head + e], want) << h << " " << j << " " << e;
                }
    }
    engine_test::HostContext g(64u << 20);
    EXPECT_EQ(heads_zero_led(g.get(), ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, 40, 5), 16, 3), nullptr)
        << "rows that are not the heads' width";
}

TEST(RelPosLayout, ShiftedScoresAreTheRelativeShiftScaledToHalves) {
    // T queries over 2T - 1 relative positions, with heads and a batch; the
    // values reach past F16's range so the rounding of overflow shows too.
    const float scale = 0.125f;
    for (int64_t t : {1, 5, 37}) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "T " << t << ", " << threads << " threads");
            const int64_t l = 2 * t - 1, heads = 2, batch = 2;
            engine_test::HostContext g(64u << 20);
            ggml_tensor* s = ggml_new_tensor_4d(g.get(), GGML_TYPE_F32, l + 1, t, heads, batch);
            auto* ss = static_cast<float*>(s->data);
            for (int64_t i = 0; i < ggml_nelements(s); ++i) ss[i] = value(i) * (i % 11 == 0 ? 1e5f : 1.0f);
            for (int64_t row = 0; row < t * heads * batch; ++row)
                ss[row * (l + 1)] = 0.0f;  // the zero column
            ggml_tensor* out = shifted_scores_mask(g.get(), s, t, scale);
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(out->type, GGML_TYPE_F16);
            g.compute(out, threads);
            const auto* os = static_cast<const ggml_fp16_t*>(out->data);
            for (int64_t b = 0; b < batch; ++b)
                for (int64_t h = 0; h < heads; ++h)
                    for (int64_t r = 0; r < t; ++r)
                        for (int64_t c = 0; c < t; ++c) {
                            // x[j, r] is the padded row's entry j + 1.
                            const int64_t j = t - 1 + c - r;
                            const float x = ss[((b * heads + h) * t + r) * (l + 1) + j + 1];
                            const uint16_t want = ggml_fp32_to_fp16(x * scale);
                            const uint16_t got = os[((b * heads + h) * t + r) * t + c];
                            ASSERT_EQ(got, want) << b << " " << h << " " << r << " " << c;
                        }
        }
    }
    engine_test::HostContext g(64u << 20);
    EXPECT_EQ(shifted_scores_mask(g.get(), ggml_new_tensor_4d(g.get(), GGML_TYPE_F32, 4, 3, 1, 1), 4, scale),
              nullptr)
        << "more keys than relative positions";
}

}  // namespace
}  // namespace transcribe
