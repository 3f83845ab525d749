// The SAN-M layers against an independent PyTorch reference
// (engine/tests/reference/san_m_ref.py), their flash and batch equivalences,
// and the sinusoidal position table.
#include "engine/core/nn/san_m.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"
#include "gguf.h"

namespace {

using namespace transcribe::san_m;

// Builds small random SAN-M layers and checks their CPU output against a Python reference, then
// checks the position table against closed-form values. A Case owns one set of weights, one input
// and one set of options, and both run() and reference() work from them. Anything that changes the
// options, such as a mask or a bias, has to be added before reference(), which reads the mirrored
// tensors. Later runs vary only the flash switch or the input, so a difference in output comes
// from those alone.
constexpr int kDin = 48;
constexpr int kD = 32;
// Has to divide kD evenly: 32 over 4 heads gives 8 values per head.
constexpr int kHeads = 4;
constexpr int kFf = 64;
constexpr int kKernel = 11;
constexpr int kT = 13;

// One layer with random weights and its inputs in one context, mirrored into
// a GGUF file for the reference under the same names.
class Case {
public:
    Case(uint32_t seed, bool first, int batch) : m_(seed, 32u << 20), first_(first), batch_(batch) {
        const int64_t d_in = first ? kDin : kD;
        w_.norm1_w = rand("norm1_w", {d_in}, 0.1f, 1.0f);
        if (!first) w_.norm1_b = rand("norm1_b", {d_in}, 0.1f);  // the first layer's bias is left out
        // One projection yields query, key and value together, hence 3 * 32 = 96 outputs. The
        // spread of 1/sqrt(inputs), about 0.144 for 48, keeps the outputs near the scale of the
        // inputs.
        w_.qkv_w = rand("qkv_w", {d_in, 3 * kD}, 1.0f / std::sqrt(static_cast<float>(d_in)));
        w_.qkv_b = rand("qkv_b", {3 * kD}, 0.1f);
        w_.out_w = rand("out_w", {kD, kD}, 1.0f / std::sqrt(static_cast<float>(kD)));
        w_.out_b = rand("out_b", {kD}, 0.1f);
        // The middle 1 makes this a depthwise kernel: one 11-tap filter for each of the 32
        // channels.
        w_.fsmn_w = rand("fsmn_w", {kKernel, 1, kD}, 0.3f);
        w_.norm2_w = rand("norm2_w", {kD}, 0.1f, 1.0f);
        w_.norm2_b = rand("norm2_b", {kD}, 0.1f);
        w_.ff1_w = rand("ff1_w", {kD, kFf}, 1.0f / std::sqrt(static_cast<float>(kD)));
        w_.ff1_b = rand("ff1_b", {kFf}, 0.1f);
        w_.ff2_w = rand("ff2_w", {kFf, kD}, 1.0f / std::sqrt(static_cast<float>(kFf)));
        w_.ff2_b = rand("ff2_b", {kD}, 0.1f);
        x_ = rand("x", {d_in, kT, batch}, 1.0f);
        opt_.n_heads = kHeads;
        opt_.d_model = kD;
        opt_.fsmn_kernel = kKernel;
        gguf_set_val_i32(m_.gguf(), "n_heads", kHeads);
        gguf_set_val_i32(m_.gguf(), "d_model", kD);
        gguf_set_val_i32(m_.gguf(), "kernel", kKernel);
        gguf_set_val_i32(m_.gguf(), "first", first ? 1 : 0);
        gguf_set_val_i32(m_.gguf(), "batch", batch);
        gguf_set_val_i32(m_.gguf(), "frames", kT);
    }

    // Zeroes the memory's input on sequence b's frames from `valid` on.
    void mask_from(int b, int valid) {
        // Starts from ones on each call, so a second call would drop the zeros of the first. With
        // b = 1 and valid = 9, entries 22 to 25 become 0 and sequence 0 stays whole.
        std::vector<float> m(static_cast<size_t>(kT * batch_), 1.0f);
        for (int t = valid; t < kT; ++t) m[static_cast<size_t>(b * kT + t)] = 0.0f;
        ggml_tensor* mask = ggml_new_tensor_3d(m_.ctx(), GGML_TYPE_F32, 1, kT, batch_);
        ggml_set_name(mask, "fsmn_mask");
        engine_test::fill_values(mask, m);
        m_.mirror(mask);
        opt_.fsmn_mask = mask;
    }
    // The axis of 1 shares one bias among the heads, while the last axis gives each sequence its
    // own.
    void random_bias() { opt_.att_bias = rand("att_bias", {kT, kT, 1, batch_}, 1.0f); }

    std::vector<float> reference() const {
        return m_.run_reference("engine/tests/reference/san_m_ref.py", "san_m")["out"].data;
    }

    // The layer over x (or the given input), computed on the CPU.
    std::vector<float> run(bool flash, ggml_tensor* input = nullptr) {
        // Works on a copy, so the flash choice of one run does not carry over to the next.
        AttentionOptions o = opt_;
        o.use_flash = flash;
        ggml_cgraph* gf = ggml_new_graph(m_.ctx());
        ggml_tensor* x = input != nullptr ? input : x_;
        ggml_tensor* y = first_ ? encoder_layer_first(m_.ctx(), x, w_, o) : encoder_layer(m_.ctx(), x, w_, o);
        ggml_build_forward_expand(gf, y);
        engine_test::compute_on_cpu(m_.ctx(), gf);
        return engine_test::tensor_values(y);
    }
    // Sequence b of x alone, as a batch of one.
    ggml_tensor* sequence(int b) {
        const int64_t d_in = x_->ne[0];
        ggml_tensor* one = ggml_new_tensor_3d(m_.ctx(), GGML_TYPE_F32, d_in, kT, 1);
        const std::vector<float> all = engine_test::tensor_values(x_);
        // Sequences lie one after another in memory: at width 32 each takes 32 * 13 = 416 floats,
        // so sequence 1 is 416 to 831.
        engine_test::fill_values(
            one, std::vector<float>(all.begin() + b * d_in * kT, all.begin() + (b + 1) * d_in * kT));
        return one;
    }

private:
    ggml_tensor* rand(const char* name, std::vector<int64_t> ne, float stddev, float mean = 0.0f) {
        return m_.random(name, ne, stddev, mean);
    }

    engine_test::MirroredTensors m_;
    bool first_;
    int batch_;
    LayerWeights w_;
    AttentionOptions opt_;
    ggml_tensor* x_ = nullptr;
};

TEST(SanM, FirstLayerMatchesTheReferenceWithAndWithoutFlash) {
    Case c(1, true, 1);
    const std::vector<float> ref = c.reference();
    ASSERT_EQ(ref.size(), static_cast<size_t>(kD * kT));
    const std::vector<float> plain = c.run(false);
    EXPECT_LE(engine_test::max_abs_diff(plain, ref), 1e-4f);
    EXPECT_LE(engine_test::max_abs_diff(c.run(true), plain), 1e-4f) << "flash equals the soft-max path";
}

TEST(SanM, MaskedBatchWithBiasMatchesTheReferenceAndNeverTakesFlash) {
    Case c(2, false, 2);
    c.mask_from(1, 9);
    c.random_bias();
    const std::vector<float> ref = c.reference();
    ASSERT_EQ(ref.size(), static_cast<size_t>(2 * kD * kT));
    EXPECT_LE(engine_test::max_abs_diff(c.run(false), ref), 1e-4f);
    EXPECT_LE(engine_test::max_abs_diff(c.run(true), ref), 1e-4f) << "a bias keeps the soft-max path";
}

// Sets no mask or bias, since those would be shaped for two sequences and not fit the single runs.
// The batch is held to the reference first, then each half to its own run.
TEST(SanM, BatchOfTwoEqualsTwoSingleRuns) {
    Case c(3, false, 2);
    const std::vector<float> ref = c.reference();
    const std::vector<float> batch = c.run(true);
    EXPECT_LE(engine_test::max_abs_diff(batch, ref), 1e-4f);
    for (int b = 0; b < 2; ++b) {
        const std::vector<float> single = c.run(true, c.sequence(b));
        const std::vector<float> part(batch.begin() + b * kD * kT, batch.begin() + (b + 1) * kD * kT);
        EXPECT_LE(engine_test::max_abs_diff(single, part), 1e-5f) << "sequence " << b;
    }
}

TEST(SinusoidPositions, TableExamples) {
    // The stale 42 shows that the call replaces the contents instead of appending.
    std::vector<float> t{42.0f};
    transcribe::sinusoid_position_table(t, 4, 1);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_NEAR(t[0], std::sin(1.0), 1e-7);
    EXPECT_NEAR(t[1], 1e-4, 1e-10);
    EXPECT_NEAR(t[2], std::cos(1.0), 1e-7);
    EXPECT_NEAR(t[3], 1.0, 1e-7);

    transcribe::sinusoid_position_table(t, 5, 3);
    ASSERT_EQ(t.size(), 15u);
    for (int r = 0; r < 3; ++r) {
        const double p = r + 1;
        const float* row = t.data() + r * 5;
        EXPECT_NEAR(row[0], std::sin(p), 1e-6) << "positions count from 1";
        // Sines come first, then cosines, with rates from 1 down to 1e-4. The bound is tighter
        // here because floats are finer near 0 than near 1.
        EXPECT_NEAR(row[1], std::sin(p * 1e-4), 1e-9);
        EXPECT_NEAR(row[2], std::cos(p), 1e-6);
        EXPECT_NEAR(row[3], std::cos(p * 1e-4), 1e-7);
        EXPECT_EQ(row[4], 0.0f) << "an odd width ends in 0";
    }

    // These widths hold a single sine and cosine pair, with no second rate to span to, and the
    // table is expected to be all zeros.
    for (int dim : {2, 3}) {
        transcribe::sinusoid_position_table(t, dim, 4);
        EXPECT_EQ(t, std::vector<float>(static_cast<size_t>(dim * 4), 0.0f)) << dim;
    }
    // The vector still holds 3 * 4 = 12 values here, so zero positions must clear it.
    transcribe::sinusoid_position_table(t, 8, 0);
    EXPECT_TRUE(t.empty());
}

}  // namespace
