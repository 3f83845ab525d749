// The Shaw block attention against an independent PyTorch reference
// (engine/tests/reference/conformer_ref.py), its last block padded, and its
// refusal of a padding it is not given.
#include "engine/core/nn/shaw_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"
#include "support/conformer_fixture.h"

namespace {

using engine_test::Case;
using engine_test::expect_close;
using engine_test::kD;
using engine_test::kHeads;
using engine_test::run_reference;

TEST(ShawBlockAttention, AgreesWithReferenceWithPadding) {
    // Ten frames in blocks of 4 need 3 blocks, 12 frames, so each utterance gets 2 frames of
    // padding. Offsets within a block run from -3 to 3, which makes kRel 7.
    constexpr int kBlock = 4, kBlocks = 3, kTEnc = 10, kB = 2, kDh = 16, kRel = 2 * kBlock - 1;
    constexpr int64_t kH = kHeads * kDh;
    Case c(31);
    granite_conformer::ShawAttnWeights w;
    w.norm_w = c.rand("norm_w", GGML_TYPE_F32, {kD}, 0.1f, 1.0f);
    w.norm_b = c.rand("norm_b", GGML_TYPE_F32, {kD}, 0.1f);
    w.q_w = c.rand("q_w", GGML_TYPE_F32, {kD, kH}, 0.125f);
    w.kv_w = c.rand("kv_w", GGML_TYPE_F32, {kD, 2 * kH}, 0.125f);
    w.rel_emb = c.rand("rel_emb", GGML_TYPE_F32, {kDh, kRel}, 0.5f);
    w.out_w = c.rand("out_w", GGML_TYPE_F32, {kH, kD}, 0.125f);
    w.out_b = c.rand("out_b", GGML_TYPE_F32, {kD}, 0.1f);
    std::vector<float> idx;
    // The offset i - j is shifted by kBlock - 1 so that it indexes rel_emb from 0: query 0 with
    // key 3 gives 0, query 3 with key 0 gives 6.
    for (int i = 0; i < kBlock; ++i)
        for (int j = 0; j < kBlock; ++j) idx.push_back(static_cast<float>(i - j + kBlock - 1));
    ggml_tensor* rel_idx = c.values("rel_idx", GGML_TYPE_I32, {kBlock * kBlock}, idx);
    // Padded keys of the last block are masked out.
    std::vector<float> mask(static_cast<size_t>(kBlock * kBlock * kBlocks * kB), 0.0f);
    // Blocks of both utterances are numbered in one run, so the last ones are n = 2 and n = 5.
    // There j starts at 10 - 8 = 2, which masks keys 2 and 3 for each of the 4 queries.
    for (int n = 0; n < kBlocks * kB; ++n)
        if (n % kBlocks == kBlocks - 1)
            for (int i = 0; i < kBlock; ++i)
                for (int j = kTEnc - kBlock * (kBlocks - 1); j < kBlock; ++j)
                    mask[static_cast<size_t>((n * kBlock + i) * kBlock + j)] = -INFINITY;
    ggml_tensor* block_mask = c.values("block_mask", GGML_TYPE_F32, {kBlock, kBlock, kBlocks * kB}, mask);
    ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {kD, kTEnc, kB}, 1.0f);
    // Made with output, so the reference file does not carry it. It starts as NaN and has to be
    // zeroed before the graph reads it as padding.
    ggml_tensor* zero = c.output("zero_pad", {kD, kBlock * kBlocks - kTEnc, kB});
    engine_test::fill_values(zero, std::vector<float>(static_cast<size_t>(ggml_nelements(zero)), 0.0f));

    transcribe_test::LogCapture log;
    EXPECT_EQ(granite_conformer::shaw_block_attn(c.ctx(), x, nullptr, rel_idx, block_mask, w, kHeads, kDh,
                                                 1e-5f, kBlock, kBlocks, kTEnc),
              nullptr);
    EXPECT_TRUE(log.has("granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc", 3));

    ggml_tensor* out = granite_conformer::shaw_block_attn(c.ctx(), x, zero, rel_idx, block_mask, w, kHeads,
                                                          kDh, 1e-5f, kBlock, kBlocks, kTEnc);
    ASSERT_NE(out, nullptr);
    // The 2 padding frames are cut off again, so the result has the input's length.
    EXPECT_EQ(out->ne[1], kTEnc);
    // The reference learns the sizes from these keys alone, so they must equal the arguments above
    // and be set before the file is written.
    c.set("case", "shaw");
    c.set("n_heads", kHeads);
    c.set("d_head", kDh);
    c.set("block", kBlock);
    c.set("n_blocks", kBlocks);
    c.set("eps", 1e-5f);
    const std::string file = engine_test::scratch_path("shaw.gguf");
    c.write(file);
    const auto refs = run_reference({file});
    c.compute(out);
    expect_close(refs[0], "out", out, 1e-3f, "shaw");
}

}  // namespace
