// Batch norms folded into a per-channel scale and shift, against numpy's
// fold, and the statistics a fold refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/runtime/weights.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/weights_fixture.h"

namespace {

using engine_test::BackendTensors;
using engine_test::normal_values;
using engine_test::Weights;
using transcribe_test::LogCapture;

// Runs one batch-norm fold twice in a single call, once with an F32 gamma and once with the same
// gamma in F16, and checks both against a Python reference computed from the same inputs. The
// inputs reach the fold as backend tensors and the script as a GGUF file, so the script must
// finish before its output is read back. The folded tensors belong to the returned context and
// buffer, which are released before the refusal cases begin. Those cases reuse the uploaded
// statistics and check that a refused call leaves its output pointers null.
TEST_F(Weights, FoldsBatchNormsLikeNumpy) {
    constexpr int64_t kC = 24;
    constexpr float kEps = 1e-5f;
    BackendTensors bt(backends_.primary);
    const std::vector<float> gamma = normal_values(kC, 1, 1.0f, 0.2f);
    const std::vector<float> beta = normal_values(kC, 2, 0.0f, 0.5f);
    const std::vector<float> mean = normal_values(kC, 3, 0.0f, 2.0f);
    std::vector<float> var = normal_values(kC, 4, 0.0f, 1.0f);
    // Squaring makes each draw non-negative and the added 1e-6 keeps it above zero, as a variance
    // must be. A draw of 0 gives 1e-6, below kEps, so such a channel depends mostly on epsilon.
    for (float& v : var) v = v * v + 1e-6f;
    // The statistics may come in F16 from a file; the fold reads them as F32.
    ggml_tensor* g = bt.add(GGML_TYPE_F32, kC, 1, gamma);
    ggml_tensor* b = bt.add(GGML_TYPE_F32, kC, 1, beta);
    ggml_tensor* m = bt.add(GGML_TYPE_F32, kC, 1, mean);
    ggml_tensor* v = bt.add(GGML_TYPE_F32, kC, 1, var);
    ggml_tensor* g16 = bt.add(GGML_TYPE_F16, kC, 1, gamma);
    bt.upload();

    transcribe_test::GgufFixture f;
    f.set_f32("eps", kEps)
        .add_f32("gamma", {kC}, gamma)
        .add_f32("beta", {kC}, beta)
        .add_f32("mean", {kC}, mean)
        .add_f32("var", {kC}, var);
    const std::string in = f.write(engine_test::scratch_path("bn_in.gguf"));
    const std::string out = engine_test::scratch_path("bn_out.gguf");
    ASSERT_EQ(engine_test::run_python_reference("engine/tests/reference/batch_norm_ref.py", {in, out}), 0);
    auto ref = engine_test::read_gguf_tensors(out);
    // Asserted because indexing a missing name further down would add an empty entry instead of
    // failing here.
    ASSERT_EQ(ref.count("scale"), 1u);

    // Index 0 receives the fold of the F32 gamma, index 1 that of the F16 one.
    ggml_tensor* scale[2] = {};
    ggml_tensor* shift[2] = {};
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    // The folded pair lives on the CPU back end, the last of the set.
    ASSERT_EQ(transcribe::fold_batch_norms(
                  backends_.backends.back(),
                  {{g, b, m, v, &scale[0], &shift[0]}, {g16, b, m, v, &scale[1], &shift[1]}}, kEps, "toy",
                  &ctx, &buf),
              TRANSCRIBE_OK);
    ASSERT_NE(scale[0], nullptr);
    EXPECT_EQ(scale[0]->type, GGML_TYPE_F32);
    EXPECT_EQ(ggml_nelements(scale[0]), kC);
    EXPECT_LE(engine_test::max_abs_diff(values(scale[0]), ref["scale"].data), 1e-6f);
    EXPECT_LE(engine_test::max_abs_diff(values(shift[0]), ref["shift"].data), 1e-5f);
    const std::vector<float> from_half = values(scale[1]);
    // The bound is relative because scale is proportional to gamma: rounding to F16's 11
    // significant bits moves gamma by up to 2^-11, about 0.0005 of its value, which fits within
    // 0.001.
    for (size_t c = 0; c < from_half.size(); ++c) {
        EXPECT_NEAR(from_half[c], ref["scale"].data[c], 1e-3f * std::abs(ref["scale"].data[c])) << c;
    }
    transcribe::safe_buffer_free(buf);
    ggml_free(ctx);

    // Unequal lengths, a missing member and no back end are refused before
    // anything is made.
    BackendTensors other(backends_.primary);
    // 23 variances against 24 of everything else.
    ggml_tensor* short_var = other.add(GGML_TYPE_F32, kC - 1, 1, std::vector<float>(kC - 1, 1.0f));
    other.upload();
    ggml_tensor* untouched = nullptr;
    LogCapture log;
    // Cleared because it still holds the freed context, which would make the closing null check
    // fail.
    ctx = nullptr;
    EXPECT_EQ(transcribe::fold_batch_norms(backends_.primary, {{g, b, m, short_var, &untouched, &untouched}},
                                           kEps, "toy", &ctx, &buf),
              TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.has("toy: batch-norm fold 0 has statistics of unequal lengths", 3)) << log.joined();
    EXPECT_EQ(transcribe::fold_batch_norms(backends_.primary, {{g, nullptr, m, v, &untouched, &untouched}},
                                           kEps, "toy", &ctx, &buf),
              TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe::fold_batch_norms(nullptr, {{g, b, m, v, &untouched, &untouched}}, kEps, "toy", &ctx,
                                           &buf),
              TRANSCRIBE_ERR_INVALID_ARG);
    // One pointer served as both scale and shift in all three calls, so a write to either would
    // show here.
    EXPECT_EQ(untouched, nullptr);
    EXPECT_EQ(ctx, nullptr);
}

}  // namespace
