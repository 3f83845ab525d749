// The tiled attention node against an independent numpy reference
// (engine/tests/reference/attention_ref.py) and against ggml's flash node, for
// both kernel flavours over a table of shapes, and the shapes it leaves to
// ggml's node.
#include "engine/core/nn/attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/rel_pos_layout.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/work_pool.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "gguf.h"

namespace {

using transcribe::AttentionKernel;
using transcribe::encoder_attention;

enum class Mask { none, per_batch, per_head };

struct Shape {
    const char* name;
    int d, dv, n_q, n_k, heads, kv_heads, batch;
    Mask mask;
    float amplitude;  // of queries and keys: 8 gives scores in the tens
    int threads;
};

// Widths on and off the vector size, row and key counts on and off the
// blocks (1, 7, 61, 130, 1500), grouped heads, batches, masks broadcast
// over heads or batches with fully masked rows, a mask read over several
// blocks of keys (parakeet's 128-wide heads), and scores far beyond exp's
// range.
const Shape kShapes[] = {
    {"whisper", 64, 64, 1500, 1500, 8, 8, 1, Mask::none, 1.0f, 8},
    {"odd_width", 52, 52, 7, 300, 3, 3, 1, Mask::none, 1.0f, 3},
    {"wide", 80, 80, 130, 61, 2, 2, 1, Mask::none, 1.0f, 2},
    {"one_row", 64, 64, 1, 200, 4, 4, 1, Mask::none, 1.0f, 3},
    {"one_key", 64, 64, 33, 1, 2, 2, 1, Mask::none, 1.0f, 2},
    {"batch", 64, 64, 61, 129, 2, 2, 2, Mask::none, 1.0f, 4},
    {"grouped", 32, 32, 20, 77, 4, 2, 2, Mask::none, 1.0f, 3},
    {"value_width", 64, 40, 30, 90, 2, 2, 1, Mask::none, 1.0f, 2},
    {"masked", 64, 64, 50, 200, 2, 2, 2, Mask::per_batch, 1.0f, 3},
    {"masked_heads", 48, 48, 13, 170, 4, 4, 1, Mask::per_head, 1.0f, 2},
    {"masked_blocks", 128, 128, 70, 390, 2, 2, 1, Mask::per_head, 1.0f, 3},
    {"large_scores", 64, 64, 100, 300, 2, 2, 1, Mask::none, 8.0f, 3},
};

constexpr float kInf = std::numeric_limits<float>::infinity();

// The node's kernels: the best set held by the switch to one the CPU has
// (none: ggml's node takes the best kernel's place), or the plain loops.
struct Flavour {
    const char* name;
    AttentionKernel kernel;
    const char* held;              // the switch's value, or null for the CPU's widest set
    transcribe::CpuKernels needs;  // the set the CPU must have
};
constexpr Flavour kFlavours[] = {
    {"avx512", AttentionKernel::best, nullptr, transcribe::CpuKernels::avx512},
    {"avx2", AttentionKernel::best, "avx2", transcribe::CpuKernels::avx2},
    {"none", AttentionKernel::best, "portable", transcribe::CpuKernels::portable},
    {"portable", AttentionKernel::portable, nullptr, transcribe::CpuKernels::portable},
};

// True, with a note, where this CPU lacks the flavour's set.
bool lacks(const Flavour& f) {
    if (transcribe::cpu_kernels() >= f.needs) return false;
    std::printf("this CPU lacks the %s kernels (it has %s)\n", f.name, transcribe::cpu_feature_names());
    return true;
}

float max_abs(const std::vector<float>& v) {
    float m = 0.0f;
    for (float x : v) m = std::max(m, std::fabs(x));
    return m;
}

// An F16 mask wider and taller than needed: normal values with scattered
// -inf, and on the first mask row of every other slice all keys masked out.
ggml_tensor* make_mask(engine_test::MirroredTensors& m, const Shape& s, const std::string& name) {
    const int64_t heads = s.mask == Mask::per_head ? s.heads : 1;
    const int64_t batch = s.mask == Mask::per_batch ? s.batch : 1;
    ggml_tensor* t = ggml_new_tensor_4d(m.ctx(), GGML_TYPE_F16, s.n_k + 3, s.n_q + 2, heads, batch);
    ggml_set_name(t, name.c_str());
    std::normal_distribution<float> dist(0.0f, 2.0f);
    std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
    size_t i = 0;
    for (int64_t slice = 0; slice < heads * batch; ++slice)
        for (int64_t row = 0; row < s.n_q + 2; ++row)
            for (int64_t key = 0; key < s.n_k + 3; ++key, ++i) {
                const bool masked = (row * 7 + key * 3) % 11 == 0 || (slice % 2 == 1 && row == 0);
                values[i] = masked ? -kInf : dist(m.rng());
            }
    engine_test::fill_values(t, values);
    m.mirror(t);
    return t;
}

struct Inputs {
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *mask = nullptr;
    float scale = 0.0f;
};

std::vector<float> run(ggml_context* ctx, ggml_tensor* out, int threads) {
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    engine_test::compute_on_cpu(ctx, g, threads);
    return engine_test::tensor_values(out);
}

TEST(EncoderAttention, MatchesTheReferenceAndGgmlsFlashNodeForEveryShapeAndKernel) {
    engine_test::MirroredTensors m(7, size_t{512} << 20);
    std::map<std::string, Inputs> inputs;
    std::string names;
    for (const Shape& s : kShapes) {
        const std::string n = s.name;
        Inputs& in = inputs[n];
        in.q = m.random(n + ".q", {s.d, s.n_q, s.heads, s.batch}, s.amplitude);
        in.k = m.random(n + ".k", {s.d, s.n_k, s.kv_heads, s.batch}, s.amplitude);
        in.v = m.random(n + ".v", {s.dv, s.n_k, s.kv_heads, s.batch}, 1.0f);
        if (s.mask != Mask::none) in.mask = make_mask(m, s, n + ".mask");
        in.scale = 1.0f / std::sqrt(static_cast<float>(s.d));
        gguf_set_val_f32(m.gguf(), (n + ".scale").c_str(), in.scale);
        names += (names.empty() ? "" : ",") + n;
    }
    gguf_set_val_str(m.gguf(), "cases", names.c_str());
    const auto ref = m.run_reference("engine/tests/reference/attention_ref.py", "attention");

    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.name);
        const Inputs& in = inputs[s.name];
        const auto it = ref.find(std::string(s.name) + ".out");
        ASSERT_NE(it, ref.end());
        const std::vector<float>& want = it->second.data;
        ASSERT_EQ(want.size(), static_cast<size_t>(s.dv) * s.heads * s.n_q * s.batch);
        const float tol = 1e-4f * max_abs(want);

        ggml_tensor* flash = ggml_flash_attn_ext(m.ctx(), in.q, in.k, in.v, in.mask, in.scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(flash, GGML_PREC_F32);
        const std::vector<float> ggml_out = run(m.ctx(), flash, s.threads);

        for (const Flavour& f : kFlavours) {
            SCOPED_TRACE(f.name);
            if (lacks(f)) continue;
            const transcribe_test::ScopedEnv held(transcribe::env::kCpuKernels, f.held);
            ggml_tensor* out = encoder_attention(m.ctx(), in.q, in.k, in.v, in.mask, in.scale, f.kernel);
            // Without vector kernels the best is ggml's node, except for one
            // query row of one batch, which leaves ggml's node whatever the
            // kernel.
            const bool custom = std::string(f.name) != "none" || (s.n_q == 1 && s.batch == 1);
            EXPECT_EQ(out->op, custom ? GGML_OP_CUSTOM : GGML_OP_FLASH_ATTN_EXT);
            ASSERT_TRUE(ggml_are_same_shape(out, flash));
            const std::vector<float> got = run(m.ctx(), out, s.threads);
            EXPECT_LE(engine_test::max_abs_diff(got, want), tol);
            EXPECT_LE(engine_test::max_abs_diff(got, ggml_out), tol);
        }
    }
}

TEST(EncoderAttention, OneGraphComputedAgainOnAnyThreadCountGivesTheSameResult) {
    for (const Flavour& f : kFlavours)
        for (const bool masked : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (masked ? " masked" : ""));
            if (lacks(f) || std::string(f.name) == "none") continue;
            const transcribe_test::ScopedEnv held(transcribe::env::kCpuKernels, f.held);
            engine_test::MirroredTensors m(11, size_t{64} << 20);
            ggml_tensor* q = m.random("q", {64, 700, 4, 1}, 1.0f);
            // Three blocks of keys: after the first, the weights come with the scores.
            ggml_tensor* k = m.random("k", {64, 600, 4, 1}, 1.0f);
            ggml_tensor* v = m.random("v", {64, 600, 4, 1}, 1.0f);
            // A key of the third block that query row 100 of the first head
            // scores far above its maximum so far: that row's item is taken
            // again in two passes, whichever rows share it.
            const auto* qd = static_cast<const float*>(q->data);
            auto* kd = static_cast<float*>(k->data);
            for (int d = 0; d < 64; ++d) kd[450 * 64 + d] = 6.0f * qd[100 * 64 + d];
            // With a mask the same through the mask: a key of the second block
            // raised far above row 300's maximum, and row 500 with all the
            // first block's keys masked out, which has no maximum to take the
            // second's weights against.
            ggml_tensor* mask = nullptr;
            if (masked) {
                mask = ggml_new_tensor_4d(m.ctx(), GGML_TYPE_F16, 600, 700, 1, 1);
                std::vector<float> values(600 * 700, 0.0f);
                values[300 * 600 + 333] = 60.0f;
                std::fill_n(values.begin() + 500 * 600, 300, -kInf);
                engine_test::fill_values(mask, values);
            }
            ggml_tensor* out = encoder_attention(m.ctx(), q, k, v, mask, 0.125f, f.kernel);
            EXPECT_EQ(out->op, GGML_OP_CUSTOM);
            ggml_cgraph* g = ggml_new_graph(m.ctx());
            ggml_build_forward_expand(g, out);
            const auto compute = [&](int threads) {
                // Every row must be written again: stale values would hide skipped work.
                auto* o = static_cast<float*>(out->data);
                std::fill(o, o + ggml_nelements(out), std::numeric_limits<float>::quiet_NaN());
                engine_test::compute_on_cpu(m.ctx(), g, threads);
                return engine_test::tensor_values(out);
            };
            const std::vector<float> one = compute(1);
            // The rows taken again are right, not only the same each time.
            ggml_tensor* flash = ggml_flash_attn_ext(m.ctx(), q, k, v, mask, 0.125f, 0.0f, 0.0f);
            ggml_flash_attn_ext_set_prec(flash, GGML_PREC_F32);
            const std::vector<float> want = run(m.ctx(), flash, 4);
            EXPECT_LE(engine_test::max_abs_diff(one, want), 1e-4f * max_abs(want));
            // Few threads share the items of row blocks; more threads than items
            // leave some without work.
            for (int threads : {2, 5, 8, 3, 64, 8}) {
                EXPECT_EQ(engine_test::max_abs_diff(compute(threads), one), 0.0f) << threads << " threads";
            }
            // On the helper pool: more calls than threads, each claiming items
            // as its thread gets to it.
            for (const int workers : {3, 7}) {
                transcribe::WorkPool pool(workers);
                const transcribe::WorkPoolScope scope(&pool);
                EXPECT_EQ(engine_test::max_abs_diff(compute(1), one), 0.0f) << workers + 1 << " pool threads";
            }
        }
}

// A shifted position mask (a conformer's relative positions) read from its
// scores as the attention takes them gives the bits of the same mask made as
// halves first, on any thread count: one block of keys ending in a tile short
// of a vector and two blocks, heads and a batch, scores with and without the
// zero column, some beyond a half's range and some far above a row's maximum
// so far.
TEST(EncoderAttention, AShiftedPositionMaskReadFromItsScoresGivesTheBitsOfItsHalves) {
    constexpr int64_t kD = 128, kHeadCount = 2, kBatch = 2;
    const float scale = 1.0f / std::sqrt(static_cast<float>(kD));
    // The plain loops also with the plain conversion to halves.
    std::vector<Flavour> flavours(std::begin(kFlavours), std::end(kFlavours));
    flavours.push_back(
        {"portable, plain halves", AttentionKernel::portable, "portable", transcribe::CpuKernels::portable});
    for (const Flavour& f : flavours) {
        if (lacks(f)) continue;
        const transcribe_test::ScopedEnv held(transcribe::env::kCpuKernels, f.held);
        for (const int64_t n : {37, 300})
            for (const bool led : {false, true}) {
                SCOPED_TRACE(testing::Message() << f.name << ", " << n << " frames, "
                                                << (led ? "zero-led" : "unled") << " scores");
                engine_test::MirroredTensors m(19, size_t{128} << 20);
                ggml_tensor* q = m.random("q", {kD, n, kHeadCount, kBatch}, 1.0f);
                ggml_tensor* k = m.random("k", {kD, n, kHeadCount, kBatch}, 1.0f);
                ggml_tensor* v = m.random("v", {kD, n, kHeadCount, kBatch}, 1.0f);
                ggml_tensor* scores =
                    m.random("scores", {2 * n - 1 + (led ? 1 : 0), n, kHeadCount, kBatch}, 3.0f);
                auto* sd = static_cast<float*>(scores->data);
                for (int64_t i = 0; i < ggml_nelements(scores); i += 13) sd[i] = -1e6f;
                for (int64_t i = 5; i < ggml_nelements(scores); i += 29) sd[i] = 700.0f;
                ggml_tensor* mask = led ? transcribe::shifted_scores_mask(m.ctx(), scores, n, scale)
                                        : transcribe::shifted_scores_mask_unled(m.ctx(), scores, n, scale);
                ASSERT_NE(mask, nullptr);
                ggml_tensor* read = encoder_attention(m.ctx(), q, k, v, mask, scale, f.kernel);
                ggml_tensor* halves =
                    encoder_attention(m.ctx(), q, k, v, ggml_cont(m.ctx(), mask), scale, f.kernel);
                if (std::string(f.name) != "none") {
                    EXPECT_EQ(read->src[3], scores) << "the mask's own node should not run";
                }
                const std::vector<float> want = run(m.ctx(), halves, 3);
                ASSERT_GT(max_abs(want), 0.0f);
                for (int threads : {1, 3, 8})
                    EXPECT_EQ(run(m.ctx(), read, threads), want) << threads << " threads";
            }
    }
}

// The node writing its output as a blocked product's columns puts each of the
// plain node's values at its place in the layout, on any thread count: heads
// whole in a slice of the layout (parakeet's 128 wide), heads of widths that
// do not divide a slice (some across a slice's end), a batch's frames as one
// run of columns ending in a short tile.
TEST(EncoderAttention, OutputWrittenAsAProductsColumnsPutsEveryValueInItsPlace) {
    struct Case {
        int64_t dv, n_q, heads, batch;
    };
    for (const Flavour& f : kFlavours) {
        if (lacks(f) || std::string(f.name) == "none") continue;
        const transcribe_test::ScopedEnv held(transcribe::env::kCpuKernels, f.held);
        for (const Case c : {Case{128, 50, 4, 1}, Case{96, 37, 4, 2}, Case{40, 13, 3, 1}}) {
            SCOPED_TRACE(testing::Message() << f.name << ", D " << c.dv << ", " << c.n_q << " rows, H "
                                            << c.heads << ", B " << c.batch);
            engine_test::MirroredTensors m(23, size_t{64} << 20);
            ggml_tensor* q = m.random("q", {c.dv, c.n_q, c.heads, c.batch}, 1.0f);
            ggml_tensor* k = m.random("k", {c.dv, 70, c.heads, c.batch}, 1.0f);
            ggml_tensor* v = m.random("v", {c.dv, 70, c.heads, c.batch}, 1.0f);
            ggml_tensor* plain = encoder_attention(m.ctx(), q, k, v, nullptr, 0.125f, f.kernel);
            ggml_tensor* columns = transcribe::encoder_attention_columns(m.ctx(), plain);
            ASSERT_NE(columns, nullptr);
            const std::vector<float> want = run(m.ctx(), plain, 3);
            const transcribe::ProductColumns layout{c.heads * c.dv, c.n_q * c.batch};
            ASSERT_EQ(ggml_nelements(columns), layout.floats());
            ggml_cgraph* g = ggml_new_graph(m.ctx());
            ggml_build_forward_expand(g, columns);
            for (const int threads : {1, 3, 8}) {
                auto* laid = static_cast<float*>(columns->data);
                std::fill(laid, laid + layout.floats(), std::numeric_limits<float>::quiet_NaN());
                engine_test::compute_on_cpu(m.ctx(), g, threads);
                int64_t wrong = 0;
                for (int64_t t = 0; t < layout.t_all; ++t)
                    for (int64_t i = 0; i < layout.k_all; ++i)
                        wrong += laid[layout.at(i, t)] != want[static_cast<size_t>(t * layout.k_all + i)];
                EXPECT_EQ(wrong, 0) << threads << " threads";
            }
        }
    }
    engine_test::MirroredTensors m(29, size_t{16} << 20);
    ggml_tensor* q = m.random("q", {64, 20, 2, 1}, 1.0f);
    EXPECT_EQ(transcribe::encoder_attention_columns(m.ctx(), ggml_cont(m.ctx(), q)), nullptr)
        << "not the attention's node";
}

TEST(EncoderAttention, HeadsReadThroughAProjectionsStridesGiveTheLaidOutResult) {
    // q, k and v as the heads of [d, H, n] projections, permuted to
    // [d, n, H] without a copy, against the same heads laid out.
    engine_test::MirroredTensors m(17, size_t{64} << 20);
    ggml_tensor* projections[3];
    const char* names[3] = {"strided.q", "strided.k", "strided.v"};
    for (int i = 0; i < 3; ++i) projections[i] = m.random(names[i], {64, 4, i == 0 ? 150 : 120, 1}, 1.0f);
    ggml_tensor* strided[3];
    ggml_tensor* laid_out[3];
    for (int i = 0; i < 3; ++i) {
        strided[i] = ggml_permute(m.ctx(), projections[i], 0, 2, 1, 3);
        laid_out[i] = ggml_cont(m.ctx(), strided[i]);
    }
    ggml_tensor* through_strides =
        encoder_attention(m.ctx(), strided[0], strided[1], strided[2], nullptr, 0.125f);
    ggml_tensor* from_copies =
        encoder_attention(m.ctx(), laid_out[0], laid_out[1], laid_out[2], nullptr, 0.125f);
    const std::vector<float> want = run(m.ctx(), from_copies, 3);
    EXPECT_EQ(run(m.ctx(), through_strides, 3), want);
    // ggml's node, which takes these where the CPU lacks the vector kernels.
    ggml_tensor* flash_strided =
        transcribe::flash_attention(m.ctx(), strided[0], strided[1], strided[2], nullptr, 0.125f);
    ggml_tensor* flash_copies =
        transcribe::flash_attention(m.ctx(), laid_out[0], laid_out[1], laid_out[2], nullptr, 0.125f);
    EXPECT_EQ(run(m.ctx(), flash_strided, 3), run(m.ctx(), flash_copies, 3));
}

TEST(EncoderAttention, HalfPrecisionKeysTakeGgmlsFlashNode) {
    engine_test::MirroredTensors m(13, size_t{64} << 20);
    ggml_tensor* q = m.random("half.q", {64, 40, 2, 1}, 1.0f);
    ggml_tensor* k = ggml_new_tensor_4d(m.ctx(), GGML_TYPE_F16, 64, 90, 2, 1);
    ggml_tensor* v = ggml_new_tensor_4d(m.ctx(), GGML_TYPE_F16, 64, 90, 2, 1);
    ggml_set_name(k, "half.k");
    ggml_set_name(v, "half.v");
    engine_test::fill_normal(k, m.rng(), 1.0f);
    engine_test::fill_normal(v, m.rng(), 1.0f);
    m.mirror(k);
    m.mirror(v);
    gguf_set_val_f32(m.gguf(), "half.scale", 0.125f);
    gguf_set_val_str(m.gguf(), "cases", "half");
    const auto ref = m.run_reference("engine/tests/reference/attention_ref.py", "attention_half");
    const auto it = ref.find("half.out");
    ASSERT_NE(it, ref.end());

    ggml_tensor* out = encoder_attention(m.ctx(), q, k, v, nullptr, 0.125f);
    EXPECT_EQ(out->op, GGML_OP_FLASH_ATTN_EXT);
    EXPECT_EQ(ggml_flash_attn_ext_get_prec(out), GGML_PREC_F32);
    // ggml's node may round the queries to half precision for the products.
    EXPECT_LE(engine_test::max_abs_diff(run(m.ctx(), out, 2), it->second.data),
              3e-3f * max_abs(it->second.data));
}

}  // namespace
