// Loading Canary-Qwen model files: what a good file gives, the weights'
// load-time promotion and packing, and the exact refusal of every damaged file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/canary_qwen/tests/support/canary_qwen_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/load_checks.h"
#include "engine/testing/log_capture.h"

namespace {

using engine_test::CanaryQwenEngine;
using engine_test::CanaryQwenFixtureConfig;
using engine_test::CanaryQwenTokens;
using engine_test::load_status_of;
using engine_test::max_audio_ms_of;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Fills the fixture from c and lets change edit the result before the file is written, so a test
// only has to name the key it removes or replaces. The returned path can go straight to an engine.
std::string write_with(const TempDir& dir, const CanaryQwenFixtureConfig& c,
                       const engine_test::KeyChange& change) {
    return engine_test::write_changed(dir, &engine_test::fill_canary_qwen_fixture, c, change);
}

TEST(CanaryQwenLoad, GoodFileGivesModelPromptAndSession) {
    TempDir dir;
    // After the path come the context size asked for and the cache precision. The last checks of
    // this test see them again as the 2048 positions the cache really gets and as its F32 type.
    CanaryQwenEngine e(engine_test::write_canary_qwen_fixture(dir, "m.gguf", {}), 1000, 1);
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    ASSERT_NE(e.session, nullptr);
    const auto& m = e.cq_model();
    // Compares addresses: looking the family up by name must give the very object the family
    // defines, not an equal copy.
    EXPECT_EQ(transcribe::find_arch_ops("canary_qwen"), &transcribe::families::canary_qwen);
    EXPECT_EQ(m.variant, "canary-qwen-2.5b");
    EXPECT_EQ(m.chat.im_start, CanaryQwenTokens::kImStart);
    EXPECT_EQ(m.chat.im_end, CanaryQwenTokens::kImEnd);
    EXPECT_EQ(m.chat.user, CanaryQwenTokens::kUser);
    EXPECT_EQ(m.chat.assistant, CanaryQwenTokens::kAssistant);
    EXPECT_EQ(m.hparams.eos_id, CanaryQwenTokens::kEndOfText);
    // The template's texts are ordinary text around the two special ids.
    ASSERT_FALSE(m.prompt_prefix.empty());
    EXPECT_EQ(m.prompt_prefix.front(), CanaryQwenTokens::kImStart);
    // The first id is im_start, checked just above, so decoding starts one id later and covers one
    // id less. Comparing decoded text leaves open how the encoder splits it into tokens.
    EXPECT_EQ(m.vocab.decode(m.prompt_prefix.data() + 1, static_cast<int32_t>(m.prompt_prefix.size()) - 1),
              "user\nTranscribe the following: ");
    const std::vector<int32_t>& suf = m.prompt_suffix;
    ASSERT_EQ(suf.front(), CanaryQwenTokens::kImEnd);
    EXPECT_EQ(suf[1], engine_test::canary_qwen_token("\xC4\x8A"));
    EXPECT_EQ(suf[2], CanaryQwenTokens::kImStart);
    // The three ids checked above are skipped, and what is left must spell the assistant header.
    EXPECT_EQ(m.vocab.decode(suf.data() + 3, static_cast<int32_t>(suf.size()) - 3), "assistant\n");
    // The text decoded above contains "assistant", yet the single token of that name must not
    // occur. The encoder therefore has to spell the word from other pieces, although the model
    // also keeps the token's id in chat.assistant.
    EXPECT_EQ(std::count(suf.begin(), suf.end(), CanaryQwenTokens::kAssistant), 0);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, 0);
    EXPECT_EQ(caps.translate, 0);
    // 8 x (4096 - 288) x 160 x 1000 / 16000.
    EXPECT_EQ(caps.max_audio_ms, 304640);
    EXPECT_EQ(m.features & transcribe::kFeatureItn, 0u);
    // A session asking for 1000 positions still starts with 2048.
    EXPECT_EQ(e.cq().kv.n_ctx, 2048);
    EXPECT_EQ(e.cq().kv.k->type, GGML_TYPE_F32);
    // The defaults differ: plain attention in the encoder, flash attention in the decoder. The
    // reference comparison in the run tests starts from this state and then swaps both.
    EXPECT_FALSE(e.cq().use_flash_enc);
    EXPECT_TRUE(e.cq().use_flash_dec);
}

TEST(CanaryQwenLoad, SessionsFollowPrecisionAndFlashSwitches) {
    TempDir dir;
    const std::string path = engine_test::write_canary_qwen_fixture(dir, "m.gguf", {});
    engine_test::expect_sessions_follow_switches<CanaryQwenEngine>(path);
}

TEST(CanaryQwenLoad, OptionalKeysAndTheAudioLimit) {
    TempDir dir;
    // Both sides of the point where audio starts to fit. Each position beyond 288 is worth 8 x 160
    // x 1000 / 16000 = 80 ms, so 288 positions give 0 and 289 give 80.
    for (auto [positions, expected] : {std::pair{288, int64_t{0}}, std::pair{289, int64_t{80}}}) {
        CanaryQwenFixtureConfig c;
        c.max_positions = positions;
        EXPECT_EQ(max_audio_ms_of(engine_test::write_canary_qwen_fixture(dir, "m.gguf", c)), expected)
            << positions;
    }
    // Without output_dim the projector is as wide as the decoder.
    const std::string path =
        write_with(dir, {}, [](GgufFixture& f) { f.remove("stt.canary_qwen.perception.output_dim"); });
    CanaryQwenEngine e(path);
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    // The fixture's decoder is 32 wide, and that width takes the place of the missing key.
    EXPECT_EQ(e.cq_model().hparams.output_dim, 32);
    // The variant is free text as far as loading goes: a name other than the usual one is no
    // reason to refuse the file.
    EXPECT_EQ(load_status_of(write_with(dir, {}, [](GgufFixture& f) { f.set_str("stt.variant", "tiny"); })),
              TRANSCRIBE_OK);
}

TEST(CanaryQwenLoad, WeightsArePreparedAtLoad) {
    TempDir dir;
    CanaryQwenFixtureConfig c;
    // A depthwise and a pointwise convolution get F16; an attention matrix, the embedding and both
    // halves of one feed-forward gate get BF16. Every tensor named here is checked below in the
    // field it is loaded into, the last two as one fused matrix.
    c.type_override = {{"enc.blocks.0.conv.depthwise.weight", GGML_TYPE_F16},
                       {"enc.blocks.1.conv.pointwise1.weight", GGML_TYPE_F16},
                       {"enc.blocks.0.attn.linear_q.weight", GGML_TYPE_BF16},
                       {"dec.token_embd.weight", GGML_TYPE_BF16},
                       {"dec.blocks.1.ffn.gate.weight", GGML_TYPE_BF16},
                       {"dec.blocks.1.ffn.up.weight", GGML_TYPE_BF16}};
    // Has to exist before the engine, because the load happens in the constructor and its messages
    // are printed if the status check fails.
    LogCapture log;
    CanaryQwenEngine e(engine_test::write_canary_qwen_fixture(dir, "m.gguf", c));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK) << log.joined();
    const auto& w = e.cq_model().weights;
    EXPECT_EQ(w.blocks[0].w.dw_w->type, GGML_TYPE_F32);
    EXPECT_EQ(w.blocks[1].w.pw1_w->type, GGML_TYPE_F32);
    EXPECT_EQ(w.blocks[0].w.q_w->type, GGML_TYPE_F32);
    EXPECT_EQ(w.token_embd->type, GGML_TYPE_F32);
    // Packing follows the promotion: the fused matrix is F32 too.
    EXPECT_EQ(w.dec_layers[1].gate_up->type, GGML_TYPE_F32);
    // gate and up have 48 rows each and are joined along ne[1], which makes 96 rows.
    EXPECT_EQ(w.dec_layers[1].gate_up->ne[1], 2 * 48);
}

using BadFile = engine_test::DamagedFile<CanaryQwenFixtureConfig>;

// A case holds a name, an edit of the fixture config, an edit of the filled fixture, and the exact
// message expected. The first edit decides what gets written at all, such as vocabulary pieces,
// tensor types or omitted tensors; the second changes keys or adds tensors afterwards. A nullptr
// means that stage stays as in a good file.
TEST(CanaryQwenLoad, EveryCheckRefusesWithItsMessage) {
    const auto u32 = &engine_test::set_u32_key;
    // Turns a list of pieces into a config edit that leaves them out of the vocabulary, for the
    // cases where the chat template cannot be turned into tokens.
    auto without = [](std::vector<std::string> pieces) {
        return engine_test::without_pieces<CanaryQwenFixtureConfig>(&engine_test::canary_qwen_vocabulary,
                                                                    std::move(pieces));
    };
    const std::string e = "stt.canary_qwen.encoder.", d = "stt.canary_qwen.decoder.";
    // Each case breaks one rule and leaves the other values good, so the numbers in a message are
    // the fixture's own next to the damaged one. With 4 heads and a width of 32, a head_dim of 4
    // gives 4 x 4 = 16 and is refused. Zero key/value heads must get the same message as three,
    // not a division by zero. A d_model of 0x80000000 shows up as -2147483648 because it is held
    // as a signed 32-bit number. The vocabulary has ids 0 to 47, so a locator of 48 is the first
    // one outside.
    const std::vector<BadFile> cases = {
        {"missing key", nullptr, [&](GgufFixture& f) { f.remove((d + "rope_theta").c_str()); },
         "canary_qwen: required KV \"stt.canary_qwen.decoder.rope_theta\" missing or wrong type"},
        {"tie as text", nullptr,
         [&](GgufFixture& f) { f.set_str((d + "tie_word_embeddings").c_str(), "yes"); },
         "canary_qwen: optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong type"},
        {"no locator", nullptr,
         [](GgufFixture& f) { f.remove("stt.canary_qwen.perception.audio_locator_id"); },
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"locator as text", nullptr,
         [](GgufFixture& f) { f.set_str("stt.canary_qwen.perception.audio_locator_id", "3"); },
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"kv heads", nullptr, u32(d + "n_kv_heads", 3),
         "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
        {"no kv heads", nullptr, u32(d + "n_kv_heads", 0),
         "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (0)"},
        {"head width", nullptr, u32(d + "head_dim", 4),
         "canary_qwen: dec.n_heads(4) * dec.head_dim(4) != dec.hidden(32)"},
        {"projector width", nullptr, u32("stt.canary_qwen.perception.output_dim", 16),
         "canary_qwen: perception.output_dim(16) must equal dec.hidden(32) for direct concat into LM embedding "
         "stream"},
        {"negative locator", nullptr,
         [](GgufFixture& f) { f.set_i32("stt.canary_qwen.perception.audio_locator_id", -2); },
         "canary_qwen: audio_locator_id must be >= 0"},
        {"factor 4", nullptr, u32(e + "subsampling_factor", 4),
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
        {"80 mels", nullptr, u32("stt.frontend.num_mels", 80),
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
        {"even kernel", nullptr, u32(e + "conv_kernel", 4),
         "canary_qwen: encoder hparams invalid (n_layers=2 d_model=32 n_heads=4 d_ff=48 conv_kernel=4 channels=4)"},
        {"width above INT32_MAX", nullptr, u32(e + "d_model", 0x80000000u),
         "canary_qwen: encoder hparams invalid (n_layers=2 d_model=-2147483648 n_heads=4 d_ff=48 conv_kernel=5 "
         "channels=4)"},
        {"vocabulary", nullptr, u32(d + "vocab_size", 49),
         "canary_qwen: tokenizer vocab (48) != decoder vocab_size (49)"},
        {"no eos", nullptr, [](GgufFixture& f) { f.remove("tokenizer.ggml.eos_token_id"); },
         "canary_qwen: GGUF tokenizer has no eos_token_id"},
        {"locator outside", nullptr,
         [](GgufFixture& f) { f.set_i32("stt.canary_qwen.perception.audio_locator_id", 48); },
         "canary_qwen: audio_locator_id=48 is outside the vocabulary of 48 tokens"},
        {"chat piece", without({"assistant"}), nullptr,
         "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
        {"no merges", nullptr, [](GgufFixture& f) { f.remove("tokenizer.ggml.merges"); },
         "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time"},
        {"prefix text", without({"f"}), nullptr, "canary_qwen: prefix BPE encode failed"},
        {"F16 position bias",
         [](CanaryQwenFixtureConfig& c) { c.type_override["enc.blocks.1.attn.pos_bias_u"] = GGML_TYPE_F16; },
         nullptr,
         "canary_qwen: tensor \"enc.blocks.1.attn.pos_bias_u\" type mismatch: expected one of {f32}, got f16"},
        {"k as wide as q", [](CanaryQwenFixtureConfig& c) { c.omit.insert("dec.blocks.0.attn.k.weight"); },
         [](GgufFixture& f) {
             // The config edit has already omitted this tensor, so the name occurs once in the
             // file. Here it returns with 32 rows, as q would have, where the loader expects 16
             // for the smaller number of key/value heads.
             f.add_f32("dec.blocks.0.attn.k.weight", {32, 32}, std::vector<float>(32 * 32));
         },
         "canary_qwen: tensor \"dec.blocks.0.attn.k.weight\" shape mismatch: expected ne[1]=16, got 32"},
        {"missing projector", [](CanaryQwenFixtureConfig& c) { c.omit.insert("enc.proj.bias"); }, nullptr,
         "canary_qwen: missing tensor \"enc.proj.bias\""},
    };
    engine_test::expect_each_refused(&engine_test::fill_canary_qwen_fixture, cases);
}

}  // namespace
