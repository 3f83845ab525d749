// The conformer's subsampling against an independent PyTorch reference
// (engine/tests/reference/conformer_ref.py): symmetric and causal, im2col and
// direct depthwise, with and without the padding masks, and the frames it
// counts; a flattened width the output weight does not take.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/nn/conformer.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"
#include "support/conformer_fixture.h"

namespace {

using namespace transcribe::conformer;
using engine_test::Case;
using engine_test::expect_close;
using engine_test::kD;
using engine_test::run_reference;

// Subsampling: channels 32, 80 mel bands, output width 64.
struct PreEncodeSetup {
    // Each row's label tags the shape and value checks, so a failure names its setup.
    const char* label;
    int batch;
    int t;
    bool causal;
    bool direct_dw;
    bool masks;
    // Three strides of two: 100 frames become 50, 25, 13 when symmetric (halves rounded up), and
    // 51, 26, 14 when causal (n / 2 + 1 each time); 37 causal frames become 19, 10, 6.
    int expect_t;
    // Expected only in the row that has direct depthwise and no masks.
    bool front;  // the first layer and the next depthwise one in one node
};

// Works in two passes: the first builds every setup's graph, checks its shape and names and writes
// its inputs to a file; then the reference runs once over all the files, and the second pass
// computes each graph and compares. Cases, outputs, files and references share the index i.
TEST(ConformerPreEncode, AgreesWithReferenceAndCountsFrames) {
    const std::vector<PreEncodeSetup> setups = {
        {"symmetric, im2col", 1, 100, false, false, false, 13, false},
        {"symmetric, direct depthwise, batch of 2 with masks", 2, 100, false, true, true, 13, false},
        {"symmetric, direct depthwise, batch of 2", 2, 100, false, true, false, 13, true},
        {"causal, im2col", 1, 100, true, false, false, 14, false},
        {"causal, direct depthwise, masks", 2, 37, true, true, true, 6, false},
    };
    // 32 channels: enough for the blocked product, which takes the pointwise
    // convolutions of a single image straight from its pixels (batches of two
    // go through patches).
    constexpr int64_t kC = 32, kMels = 80;
    // The outputs point into their case's context, so each case has to outlive the first loop.
    std::vector<std::unique_ptr<Case>> cases;
    std::vector<ggml_tensor*> outs;
    std::vector<std::string> files;
    for (size_t i = 0; i < setups.size(); ++i) {
        const PreEncodeSetup& s = setups[i];
        cases.push_back(std::make_unique<Case>(99u + static_cast<uint32_t>(i)));
        Case& c = *cases.back();
        const int64_t f3 = s.causal ? 11 : 10;  // 80 -> 40 -> 20 -> 10, or 41 -> 21 -> 11
        PreEncodeWeights w;
        w.conv0_w = c.rand("conv0_w", GGML_TYPE_F32, {3, 3, 1, kC}, 0.3f);
        w.conv0_b = c.rand("conv0_b", GGML_TYPE_F32, {kC}, 0.1f);
        w.conv2_w = c.rand("conv2_w", GGML_TYPE_F32, {3, 3, 1, kC}, 0.3f);
        w.conv2_b = c.rand("conv2_b", GGML_TYPE_F32, {kC}, 0.1f);
        w.conv3_w = c.rand("conv3_w", GGML_TYPE_F32, {1, 1, kC, kC}, 0.3f);
        w.conv3_b = c.rand("conv3_b", GGML_TYPE_F32, {kC}, 0.1f);
        w.conv5_w = c.rand("conv5_w", GGML_TYPE_F32, {3, 3, 1, kC}, 0.3f);
        w.conv5_b = c.rand("conv5_b", GGML_TYPE_F32, {kC}, 0.1f);
        w.conv6_w = c.rand("conv6_w", GGML_TYPE_F32, {1, 1, kC, kC}, 0.3f);
        w.conv6_b = c.rand("conv6_b", GGML_TYPE_F32, {kC}, 0.1f);
        // The input width is channels times remaining mel bands: 32 * 10 = 320, or 32 * 11 = 352
        // when causal.
        w.out_w = c.rand("out_w", GGML_TYPE_F32, {kC * f3, kD}, 0.05f);
        w.out_b = c.rand("out_b", GGML_TYPE_F32, {kD}, 0.1f);
        ggml_tensor* mel = c.rand("mel", GGML_TYPE_F32, {s.t, kMels, 1, s.batch}, 1.0f);
        ConvFlags flags{
            {1, static_cast<uint8_t>(0), static_cast<uint8_t>(s.direct_dw), static_cast<uint8_t>(s.causal)}};
        // pre_encode fills this with the mask inputs it creates; a null pointer asks for no masks.
        PreEncodeMasks masks;
        ggml_tensor* out = pre_encode(c.ctx(), w, mel, flags, "enc.pre", "test", s.masks ? &masks : nullptr);
        ASSERT_NE(out, nullptr) << s.label;
        EXPECT_EQ(out->ne[0], kD) << s.label;
        EXPECT_EQ(out->ne[1], s.expect_t) << s.label;
        EXPECT_EQ(out->ne[2], s.batch) << s.label;
        EXPECT_STREQ(ggml_get_name(out), "enc.pre.out");
        // The front's node takes both layers' kernels; the portable kernels
        // keep the layers apart.
        ggml_cgraph* graph = ggml_new_graph_custom(c.ctx(), 4096, false);
        // This graph serves only to find the depthwise node by name; the values are computed in
        // the second loop.
        ggml_build_forward_expand(graph, out);
        const ggml_tensor* dw = ggml_graph_get_tensor(graph, "enc.pre.conv2");
        ASSERT_NE(dw, nullptr) << s.label;
        const bool front = dw->src[0] == w.conv0_w && dw->src[2] == w.conv2_w;
        EXPECT_EQ(front, s.front && transcribe::cpu_kernels() != transcribe::CpuKernels::portable) << s.label;
        if (s.masks) {
            // The last frames of the second utterance count as padding.
            for (auto [m, name] :
                 {std::pair{masks.s1, "mask_s1"}, {masks.s2, "mask_s2"}, {masks.s3, "mask_s3"}}) {
                ASSERT_NE(m, nullptr);
                EXPECT_TRUE(m->flags & GGML_TENSOR_FLAG_INPUT);
                std::vector<float> v(static_cast<size_t>(ggml_nelements(m)), 1.0f);
                const int64_t t_s = m->ne[1];
                // Offset t_s skips the first utterance, so the masked rows need a batch of two.
                // For a mask of 50 frames, 50 / 3 = 16, and entries 84 to 99 become zero.
                for (int64_t k = t_s - t_s / 3; k < t_s; ++k) v[static_cast<size_t>(t_s + k)] = 0.0f;
                // The same values go to two places: a named tensor of the case, for the reference,
                // and the input tensor the graph reads.
                c.values(name, GGML_TYPE_F32, {1, t_s, 1, s.batch}, v);
                engine_test::fill_values(m, v);
            }
            EXPECT_STREQ(ggml_get_name(masks.s1), "pre_encode.valid_mask.s1");
            EXPECT_STREQ(ggml_get_name(masks.s3), "pre_encode.valid_mask.s3");
        }
        // Both settings must be in the case before it is written below.
        c.set("case", "pre_encode");
        c.set("causal", static_cast<int32_t>(s.causal));
        outs.push_back(out);
        files.push_back(engine_test::scratch_path("pre_encode_" + std::to_string(i) + ".gguf"));
        c.write(files.back());
    }
    const auto refs = run_reference(files);
    for (size_t i = 0; i < setups.size(); ++i) {
        cases[i]->compute(outs[i]);
        // The reference is another implementation, so values agree within a tolerance, not bit for
        // bit.
        expect_close(refs[i], "out", outs[i], 1e-3f, setups[i].label);
    }
}

// Default flags take 80 bands to 40, 20 and 10, and 10 * 4 channels = 40, one short of the 41 the
// output weight expects. The call has to return null and log both widths, not build a graph.
TEST(ConformerPreEncode, FlattenedWidthMismatchIsNull) {
    Case c(5);
    PreEncodeWeights w;
    // The biases stay null here; only the kernels are given.
    for (ggml_tensor** k : {&w.conv0_w, &w.conv2_w, &w.conv5_w})
        *k = c.rand("k", GGML_TYPE_F32, {3, 3, 1, 4}, 0.3f);
    w.conv3_w = c.rand("p3", GGML_TYPE_F32, {1, 1, 4, 4}, 0.3f);
    w.conv6_w = c.rand("p6", GGML_TYPE_F32, {1, 1, 4, 4}, 0.3f);
    w.out_w = c.rand("out_w", GGML_TYPE_F32, {41, kD}, 0.1f);
    ggml_tensor* mel = c.rand("mel", GGML_TYPE_F32, {20, 80, 1, 1}, 1.0f);
    // Has to exist before the calls whose messages it collects.
    transcribe_test::LogCapture log;
    EXPECT_EQ(pre_encode(c.ctx(), w, mel, ConvFlags{}, nullptr, "canary", nullptr), nullptr);
    EXPECT_TRUE(log.has("canary encoder: pre_encode_in mismatch: F'*C=40 but out_w expects 41", 3))
        << log.joined();
    // Without a tag the message starts with "conformer", so the earlier "canary" line in the same
    // capture can't satisfy this check.
    EXPECT_EQ(pre_encode(c.ctx(), w, mel, ConvFlags{}, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.has("conformer encoder: pre_encode_in mismatch: F'*C=40 but out_w expects 41", 3));
}

}  // namespace
