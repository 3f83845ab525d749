// The Qwen3-ASR encoder and decoder against an independent PyTorch reference
// (tests/reference/qwen3_asr_ref.py): audio embeddings, the logits after the
// prompt and the greedy tokens, with and without fused attention, and the
// batched encoder against the single one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/runtime/weights.h"
#include "engine/models/qwen3_asr/qwen3_asr_decoder.h"
#include "engine/models/qwen3_asr/qwen3_asr_encoder.h"
#include "engine/models/qwen3_asr/tests/support/qwen3_asr_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"
#include "ggml.h"

namespace {

using engine_test::Qwen3Engine;
using transcribe_test::GgufFixture;
using transcribe_test::TempDir;

constexpr int32_t kCompared = 12;  // greedy tokens compared with the reference

struct Reference {
    std::vector<float> enc;
    std::vector<float> logits;
    std::vector<int32_t> tokens;
};

// Runs the reference on the features and prompt of the engine's last run.
Reference reference(const std::string& model, Qwen3Engine& e) {
    auto& s = e.qwen();
    const auto& m = e.qwen_model();
    const int32_t mels = m.hparams.enc_num_mel_bins;
    const int32_t frames = static_cast<int32_t>(s.mel.size()) / mels;
    const int32_t t_enc = static_cast<int32_t>(s.enc_out.size()) / m.hparams.enc_output_dim;
    std::vector<int32_t> ids;
    std::vector<int64_t> placeholders;
    transcribe::qwen3_asr::build_prompt(m.hparams, m.chat_ids, t_enc, nullptr, ids, placeholders);

    GgufFixture c;
    c.set_u32("prefix_len", static_cast<uint32_t>(placeholders.front()));
    c.set_u32("n_gen", kCompared);
    c.set_u32("eos", static_cast<uint32_t>(m.eos_id));
    c.add_f32("mel", {frames, mels}, s.mel);
    c.add_i32("prompt", {static_cast<int64_t>(ids.size())}, ids);
    const std::string in = c.write(engine_test::scratch_path("qwen3_case.gguf"));
    const std::string out = engine_test::scratch_path("qwen3_out.gguf");
    EXPECT_EQ(engine_test::run_python_reference("engine/models/qwen3_asr/tests/reference/qwen3_asr_ref.py",
                                                {model, in, out}),
              0);
    auto t = engine_test::read_gguf_tensors(out);
    Reference r;
    r.enc = t["enc"].data;
    r.logits = t["logits"].data;
    r.tokens = engine_test::token_ids(t["tokens"]);
    return r;
}

TEST(Qwen3AsrReference, EncoderLogitsAndGreedyTokensMatch) {
    TempDir dir;
    const std::string model = engine_test::write_qwen3_fixture(dir, "m.gguf", {});
    Qwen3Engine e(model, 0, 1);  // an F32 cache
    ASSERT_NE(e.session, nullptr);
    // 1.05 s: 105 frames, six full chunks and a last one of 9 frames.
    const std::vector<float> pcm = engine_test::qwen3_test_audio(16800, 3);
    const transcribe_status st = e.run(pcm);
    ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    const std::vector<float> enc = e.qwen().enc_out;
    const std::vector<float> logits = e.qwen().first_logits;
    const std::vector<int32_t> tokens = e.qwen().generated;
    ASSERT_EQ(enc.size(), 14u * 32u);

    const Reference ref = reference(model, e);
    EXPECT_LE(engine_test::max_abs_diff(enc, ref.enc), 1e-3f);
    EXPECT_LE(engine_test::max_abs_diff(logits, ref.logits), 1e-3f);
    ASSERT_FALSE(ref.tokens.empty());
    EXPECT_EQ(engine_test::leading_tokens(tokens, ref.tokens.size()), ref.tokens);

    // Fused attention in the encoder, plain attention in the decoder: the
    // same numbers.
    e.qwen().use_flash_enc = true;
    e.qwen().use_flash_dec = false;
    ASSERT_EQ(e.run(pcm), st);
    EXPECT_LE(engine_test::max_abs_diff(e.qwen().enc_out, enc), 1e-4f);
    EXPECT_LE(engine_test::max_abs_diff(e.qwen().first_logits, logits), 1e-4f);
    EXPECT_EQ(e.qwen().generated, tokens);
}

TEST(Qwen3AsrReference, Q5_1EncoderRunsOnCopies) {
    // Every encoder matrix in Q5_1, which has no batched CPU kernel: the load
    // points them at BF16 or Q8_0 copies, the decoder keeps its F32 weights.
    engine_test::Qwen3FixtureConfig c;
    c.ffn_dim = 64;  // rows of whole blocks for fc2 too
    std::vector<std::string> names = {"enc.conv_out.weight", "enc.proj1.weight", "enc.proj2.weight"};
    for (int32_t i = 0; i < c.enc_layers; ++i) {
        for (const char* part : {"attn.q", "attn.k", "attn.v", "attn.out", "ffn.fc1", "ffn.fc2"})
            names.push_back("enc.blocks." + std::to_string(i) + "." + part + ".weight");
    }
    for (const std::string& name : names) c.type_override[name] = GGML_TYPE_Q5_1;
    TempDir dir;
    const std::string model = engine_test::write_qwen3_fixture(dir, "q5_1.gguf", c);
    Qwen3Engine e(model, 0, 1);
    ASSERT_NE(e.session, nullptr);
    const auto& m = e.qwen_model();
    ASSERT_NE(m.requant_buffer, nullptr);
    auto& w = static_cast<transcribe::qwen3_asr::QwenAsrModel*>(e.model)->weights;
    std::vector<ggml_tensor**> slots = {&w.conv_out_w, &w.proj1_w, &w.proj2_w};
    for (auto& l : w.enc_layers) {
        for (ggml_tensor** slot : {&l.q_w, &l.k_w, &l.v_w, &l.out_w, &l.fc1_w, &l.fc2_w})
            slots.push_back(slot);
    }
    ASSERT_EQ(slots.size(), names.size());
    for (ggml_tensor** slot : slots) {
        EXPECT_EQ((*slot)->type, transcribe::batched_copy_type(0)) << ggml_get_name(*slot);
        EXPECT_EQ(ggml_get_tensor(m.weight_ctx, ggml_get_name(*slot))->type, GGML_TYPE_Q5_1);
    }
    EXPECT_EQ(w.dec_layers[0].q->type, GGML_TYPE_F32);

    const std::vector<float> pcm = engine_test::qwen3_test_audio(16800, 3);
    const transcribe_status st = e.run(pcm);
    ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    const std::vector<float> on_copies = e.qwen().enc_out;
    // The same run on the file's Q5_1 weights.
    for (ggml_tensor** slot : slots) *slot = ggml_get_tensor(m.weight_ctx, ggml_get_name(*slot));
    ASSERT_EQ(e.run(pcm), st);
    const std::vector<float> on_file = e.qwen().enc_out;

    // The reference reads the file's Q5_1 values in float64. Both runs round
    // the products' inputs to 8 bits (Q8_1 for Q5_1; Q8_0 or BF16 for the
    // copies); the copies also round each weight, by at most 1/254 of its
    // block's largest (Q8_0) or 1/256 of itself (BF16), which stays within
    // the error the 8-bit inputs already make.
    const Reference ref = reference(model, e);
    const float by_file = engine_test::max_abs_diff(on_file, ref.enc);
    EXPECT_GT(by_file, 0.0f);
    EXPECT_LE(engine_test::max_abs_diff(on_copies, ref.enc), 2.0f * by_file);
    EXPECT_LE(engine_test::max_abs_diff(on_copies, ref.enc), 5e-2f);
}

TEST(Qwen3AsrReference, BatchedEncoderGivesTheSingleEmbeddings) {
    TempDir dir;
    Qwen3Engine e(engine_test::write_qwen3_fixture(dir, "m.gguf", {}));
    ASSERT_NE(e.session, nullptr);
    auto& s = e.qwen();
    const auto& m = e.qwen_model();
    const std::vector<std::vector<float>> audio = {engine_test::qwen3_test_audio(16800, 1),
                                                   engine_test::qwen3_test_audio(4000, 2),
                                                   {},
                                                   engine_test::qwen3_test_audio(9000, 4)};
    std::vector<std::vector<float>> single(audio.size());
    for (size_t i = 0; i < audio.size(); ++i) {
        if (audio[i].empty()) continue;
        int32_t mels = 0, frames = 0, t_enc = 0;
        ASSERT_EQ(m.frontend->compute(audio[i].data(), audio[i].size(), &s.mel, &mels, &frames, 1), 0);
        ASSERT_EQ(transcribe::qwen3_asr::encode_single(s, mels, frames, &t_enc), TRANSCRIBE_OK);
        single[i] = s.enc_out;
    }
    for (bool flash : {false, true}) {
        s.use_flash_enc = flash;
        std::vector<const float*> pcm;
        std::vector<int32_t> counts;
        for (const auto& a : audio) {
            pcm.push_back(a.empty() ? nullptr : a.data());
            counts.push_back(static_cast<int32_t>(a.size()));
        }
        std::vector<uint8_t> ok;
        std::vector<std::vector<float>> emb;
        std::vector<int32_t> t_enc;
        int64_t fe = 0, enc = 0;
        ASSERT_EQ(transcribe::qwen3_asr::encode_all_batched(s, m, pcm.data(), counts.data(), 4, ok, emb,
                                                            t_enc, fe, enc),
                  TRANSCRIBE_OK);
        EXPECT_EQ(ok, (std::vector<uint8_t>{1, 1, 0, 1}));
        EXPECT_GT(enc, 0);
        for (size_t i = 0; i < audio.size(); ++i) {
            if (audio[i].empty()) {
                EXPECT_TRUE(emb[i].empty());
                continue;
            }
            EXPECT_EQ(static_cast<size_t>(t_enc[i]) * 32u, single[i].size()) << i;
            EXPECT_LE(engine_test::max_abs_diff(emb[i], single[i]), 1e-4f) << i << " flash " << flash;
        }
    }
    // Nothing with features: nothing encoded, no failure.
    const float* none[2] = {nullptr, nullptr};
    const int32_t counts[2] = {0, 0};
    std::vector<uint8_t> ok;
    std::vector<std::vector<float>> emb;
    std::vector<int32_t> t_enc;
    int64_t fe = 0, enc = 0;
    EXPECT_EQ(transcribe::qwen3_asr::encode_all_batched(s, m, none, counts, 2, ok, emb, t_enc, fe, enc),
              TRANSCRIBE_OK);
    EXPECT_EQ(ok, (std::vector<uint8_t>{0, 0}));
}

}  // namespace
