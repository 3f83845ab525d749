// Loading Fun-ASR-Nano model files: what a good file gives, the front end it
// builds, and the exact refusal of every damaged file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/funasr_nano/tests/support/funasr_nano_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/load_checks.h"
#include "engine/testing/log_capture.h"

namespace {

using engine_test::FunAsrEngine;
using engine_test::FunAsrFixtureConfig;
using engine_test::FunAsrTokens;
using engine_test::load_status_of;
using engine_test::max_audio_ms_of;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Writes small model files and loads them, checking what a plain fixture produces, how optional
// keys and the position count change the outcome, and which message a damaged file draws. A test
// starts from a FunAsrFixtureConfig, which shapes the fixture, and may add a KeyChange, which
// edits the GGUF contents. This helper applies one such edit where a test looks at the load result
// itself; the damaged files go as a table to expect_each_refused instead. Each test owns its
// TempDir, so the files of one test cannot reach another.
std::string write_with(const TempDir& dir, const FunAsrFixtureConfig& c,
                       const engine_test::KeyChange& change) {
    return engine_test::write_changed(dir, &engine_test::fill_funasr_fixture, c, change);
}

TEST(FunAsrNanoLoad, GoodFileGivesModelAndSession) {
    TempDir dir;
    FunAsrEngine e(engine_test::write_funasr_fixture(dir, "m.gguf", {}), 0, 1);
    // Both assertions stop the test here, because everything below dereferences the model or the
    // session.
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    ASSERT_NE(e.session, nullptr);
    const auto& m = e.fa_model();
    // Compares addresses: the lookup by name has to return the family's own ops object, not an
    // equal copy.
    EXPECT_EQ(transcribe::find_arch_ops("funasr_nano"), &transcribe::families::funasr_nano);
    EXPECT_EQ(m.variant, "fun-asr-nano-2512");
    // The piece ids are found by looking up token text in the file's vocabulary, so they must land
    // on the slots where the fixture put those tokens.
    EXPECT_EQ(m.pieces.im_start, FunAsrTokens::kImStart);
    EXPECT_EQ(m.pieces.im_end, FunAsrTokens::kImEnd);
    EXPECT_EQ(m.pieces.newline, FunAsrTokens::kNewline);
    EXPECT_EQ(m.pieces.system, FunAsrTokens::kSystem);
    EXPECT_EQ(m.pieces.user, FunAsrTokens::kUser);
    EXPECT_EQ(m.pieces.assistant, FunAsrTokens::kAssistant);
    EXPECT_EQ(m.chat_template, "{{ messages }}");
    EXPECT_TRUE(m.has_feature(TRANSCRIBE_FEATURE_ITN));
    const auto& fe = m.frontend->config();
    EXPECT_EQ(fe.num_mels, 8);
    EXPECT_EQ(fe.lfr_m, 7);
    EXPECT_EQ(fe.lfr_n, 6);
    // One stacked row is lfr_m frames of num_mels values, 7 x 8 = 56. This must equal the
    // encoder's d_input, and changing either factor alone makes the file fail to load. Rows
    // advance by lfr_n = 6 frames, so neighbours share one frame.
    EXPECT_EQ(fe.feature_dim, 56);
    EXPECT_TRUE(fe.upscale_samples);
    EXPECT_FALSE(fe.apply_cmvn);
    // The analysis window is 400 samples, 25 ms at 16 kHz, and the transform takes the next power
    // of two.
    EXPECT_EQ(m.frontend->fft_size(), 512);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, 0);
    EXPECT_EQ(caps.translate, 0);
    // (2048 - 304) x 8 tokens of 6 hops of 10 ms.
    EXPECT_EQ(caps.max_audio_ms, (2048 - 304) * 8 * 60);
    // The cache for single runs spans all 2048 positions from which the audio limit above is
    // computed, 1744 x 480 = 837120 ms.
    EXPECT_EQ(e.fa().kv.n_ctx, 2048);
    EXPECT_EQ(e.fa().kv.k->type, GGML_TYPE_F32);
    EXPECT_TRUE(e.fa().use_flash_enc);
    EXPECT_TRUE(e.fa().use_flash_dec);
}

TEST(FunAsrNanoLoad, OptionalKeysAndTheAudioLimit) {
    TempDir dir;
    // 720 x 8 x 960 x 1000 / 16000.
    FunAsrFixtureConfig c;
    // 1024 - 304 leaves 720 positions for audio, and 720 x 480 ms is 345600 ms.
    c.max_positions = 1024;
    EXPECT_EQ(max_audio_ms_of(engine_test::write_funasr_fixture(dir, "m.gguf", c)), 345600);
    // With exactly 304 positions nothing is left for audio. The file still has to load and report
    // a limit of 0.
    c.max_positions = 304;
    EXPECT_EQ(max_audio_ms_of(engine_test::write_funasr_fixture(dir, "m.gguf", c)), 0);
    // One position is left over. Without the low frame rate a token covers one stacked frame
    // instead of eight, so the limit is 6 hops of 10 ms, 60 ms.
    c.max_positions = 305;
    c.low_frame_rate = false;
    EXPECT_EQ(max_audio_ms_of(engine_test::write_funasr_fixture(dir, "m.gguf", c)), 60);
    // tp_blocks 0 and no adaptor blocks load; swish is silu by another name.
    FunAsrFixtureConfig bare;
    bare.tp_blocks = 0;
    bare.adaptor_blocks = 0;
    EXPECT_EQ(load_status_of(engine_test::write_funasr_fixture(dir, "m.gguf", bare)), TRANSCRIBE_OK);
    EXPECT_EQ(load_status_of(write_with(
                  dir, {}, [](GgufFixture& f) { f.set_str("stt.funasr_nano.decoder.activation", "swish"); })),
              TRANSCRIBE_OK);
    // 11 is positive and odd, so it gets past the hyperparameter check that refuses 10 in the
    // table below. The refusal comes later, when the tensors are matched, hence the status is
    // checked rather than a message about the kernel.
    EXPECT_EQ(load_status_of(write_with(
                  dir, {}, [](GgufFixture& f) { f.set_u32("stt.funasr_nano.encoder.kernel_size", 11); })),
              TRANSCRIBE_ERR_GGUF_LOAD)
        << "an 11-tap kernel loads but the file's 5-tap weights do not fit it";
    // A file asking for CMVN without tables gets plain features and a warning.
    LogCapture log;
    // The capture above must already exist at this point, since the warning is logged while the
    // file loads.
    FunAsrEngine cmvn(
        write_with(dir, {}, [](GgufFixture& f) { f.set_bool("stt.frontend.apply_cmvn", true); }));
    ASSERT_EQ(cmvn.load_status, TRANSCRIBE_OK);
    EXPECT_EQ(
        log.count_containing("funasr_nano: stt.frontend.apply_cmvn is set but the file holds no CMVN tables"),
        1);
    // The flag stays set in the configuration even though no tables back it, so the flag alone
    // does not tell whether features are normalised. The comparison below settles that.
    EXPECT_TRUE(cmvn.fa_model().frontend->config().apply_cmvn);
    FunAsrEngine plain(engine_test::write_funasr_fixture(dir, "plain.gguf", {}));
    const auto pcm = engine_test::funasr_test_audio(4000, 1);
    std::vector<float> a, b;
    // Asserting a positive row count keeps the final comparison from passing on two empty vectors.
    // 4000 samples give 23 frames of 400 samples at a hop of 160, which stack into 4 rows of 56
    // values.
    ASSERT_GT(cmvn.fa_model().frontend->compute(pcm.data(), pcm.size(), &a), 0);
    ASSERT_GT(plain.fa_model().frontend->compute(pcm.data(), pcm.size(), &b), 0);
    // Exact equality is right here: both front ends do the same arithmetic on the same samples, so
    // a skipped normalisation leaves no rounding difference.
    EXPECT_EQ(a, b);
}

using BadFile = engine_test::DamagedFile<FunAsrFixtureConfig>;

// Each entry holds a name, an optional change to the fixture config, an optional change to the
// GGUF and the expected message. Because the messages are exact, an entry must break one rule and
// still satisfy the checks that run before it. An entry that trips an earlier check draws the
// wrong message and fails.
TEST(FunAsrNanoLoad, EveryCheckRefusesWithItsMessage) {
    // These helpers do not edit anything themselves: u32(key, value) returns a change that is
    // applied to a fixture later.
    const auto u32 = &engine_test::set_u32_key;
    const auto str = &engine_test::set_str_key;
    // Some table entries capture these prefixes by reference, so they must live until
    // expect_each_refused returns.
    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.",
                      d = "stt.funasr_nano.decoder.";
    // The width 0x80000000 is 2147483648, one above INT32_MAX. Held as int32_t it becomes
    // -2147483648, which is why the message shows a negative d_model and the check for positive
    // values catches it. Setting lfr_m to 5 leaves d_input at 56 while the front end would deliver
    // 8 x 5 = 40.
    const std::vector<BadFile> cases = {
        {"missing key", nullptr, [&](GgufFixture& f) { f.remove((a + "pre_ffn_dim").c_str()); },
         "funasr_nano: required KV \"stt.funasr_nano.adaptor.pre_ffn_dim\" missing or wrong type"},
        {"bool as text", nullptr, str("stt.frontend.upscale_samples", "yes"),
         "funasr_nano: optional KV \"stt.frontend.upscale_samples\" has wrong type"},
        {"one block", nullptr, u32(e + "n_blocks", 1),
         "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=1 d_model=32 d_input=56 n_heads=4 d_ff=48 "
         "kernel=5 — kernel must be positive and odd)"},
        {"even kernel", nullptr, u32(e + "kernel_size", 10),
         "funasr_nano: encoder hparams invalid (n_blocks=2 tp_blocks=1 d_model=32 d_input=56 n_heads=4 d_ff=48 "
         "kernel=10 — kernel must be positive and odd)"},
        {"width above INT32_MAX", nullptr, u32(e + "d_model", 0x80000000u),
         "funasr_nano: encoder hparams invalid (n_blocks=2 tp_blocks=1 d_model=-2147483648 d_input=56 n_heads=4 "
         "d_ff=48 kernel=5 — kernel must be positive and odd)"},
        {"heads", nullptr, u32(e + "n_heads", 5),
         "funasr_nano: encoder d_model (32) not divisible by n_heads (5)"},
        {"input width", nullptr, u32("stt.frontend.lfr_m", 5),
         "funasr_nano: encoder d_input (56) must equal num_mels (8) × lfr_m (5) = 40"},
        {"attention", nullptr, str(e + "attention_type", "rel_pos"),
         "funasr_nano: unsupported encoder attention type \"rel_pos\""},
        {"adaptor heads", nullptr, u32(a + "d_head", 4),
         "funasr_nano: adaptor llm_dim (32) != n_heads (4) * d_head (4)"},
        {"adaptor act", nullptr, str(a + "activation", "gelu"),
         "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
        {"decoder", nullptr, u32(d + "n_layers", 0), "funasr_nano: decoder hparams must be positive"},
        {"kv heads", nullptr, u32(d + "n_kv_heads", 3),
         "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder act", nullptr, str(d + "activation", "gelu"),
         "funasr_nano: unsupported decoder activation \"gelu\""},
        {"untied", nullptr, [&](GgufFixture& f) { f.set_bool((d + "tie_word_embeddings").c_str(), false); },
         "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as "
         "the lm_head)"},
        {"llm width", nullptr,
         [&](GgufFixture& f) {
             // Both keys change together so that the adaptor's own rule still holds, 4 heads x 16
             // = 64. With llm_dim alone the file would be refused for its heads before its width
             // is compared with the decoder's 32.
             u32(a + "llm_dim", 64)(f);
             u32(a + "d_head", 16)(f);
         },
         "funasr_nano: adaptor.llm_dim (64) != decoder.hidden_size (32)"},
        {"encoder width", nullptr, u32(a + "encoder_dim", 48),
         "funasr_nano: adaptor.encoder_dim (48) != encoder d_model (32)"},
        {"front end", nullptr, str("stt.frontend.type", "mel"),
         "funasr_nano: unsupported frontend type \"mel\""},
        {"window", nullptr, str("stt.frontend.window", "hann"),
         "funasr_nano: unsupported frontend window \"hann\""},
        {"normalize", nullptr, str("stt.frontend.normalize", "global_cmvn"),
         "funasr_nano: unsupported frontend normalize \"global_cmvn\" (only \"none\" is implemented; CMVN was "
         "dropped at convert)"},
        {"fbank style", nullptr, str("stt.frontend.fbank_style", "librosa"),
         "funasr_nano: unsupported fbank_style \"librosa\""},
        {"newline piece",
         [](FunAsrFixtureConfig& c) {
             c.tokens = engine_test::funasr_vocabulary();
             // Renames the token in place instead of removing it, so the vocabulary keeps its 52
             // entries and the other ids do not shift.
             c.tokens[FunAsrTokens::kNewline] = "xnl";
         },
         nullptr, "funasr_nano: chat-template piece \"\xC4\x8A\" not in tokenizer"},
        {"vocabulary", nullptr, u32(d + "vocab_size", 99),
         "funasr_nano: tokenizer vocab (52) != decoder vocab_size (99)"},
        {"no eos", nullptr, [](GgufFixture& f) { f.remove("tokenizer.ggml.eos_token_id"); },
         "funasr_nano: GGUF tokenizer has no eos_token_id"},
        {"no embedding", [](FunAsrFixtureConfig& c) { c.omit.insert("dec.token_embd.weight"); }, nullptr,
         "funasr_nano: missing tensor \"dec.token_embd.weight\""},
        {"narrow embedding", [](FunAsrFixtureConfig& c) { c.omit.insert("dec.token_embd.weight"); },
         [](GgufFixture& f) {
             // The regular tensor is omitted through the config and this one takes its name. ggml
             // lists the row width first, so 16 is the wrong width and 52 the right number of
             // rows.
             f.add_f32("dec.token_embd.weight", {16, 52}, std::vector<float>(16 * 52));
         },
         "funasr_nano: dec.token_embd.weight ne[0]=16, expected 32"},
        {"short embedding", [](FunAsrFixtureConfig& c) { c.omit.insert("dec.token_embd.weight"); },
         [](GgufFixture& f) {
             // The width is right this time, but 50 rows cannot cover a vocabulary of 52.
             f.add_f32("dec.token_embd.weight", {32, 50}, std::vector<float>(32 * 50));
         },
         "funasr_nano: dec.token_embd.weight ne[1]=50, expected 52"},
        {"embedding of three dimensions",
         [](FunAsrFixtureConfig& c) { c.omit.insert("dec.token_embd.weight"); },
         [](GgufFixture& f) {
             // The first two extents are the expected 32 and 52, so neither size check can explain
             // the refusal. It has to come from the third dimension.
             f.add_f32("dec.token_embd.weight", {32, 52, 2}, std::vector<float>(32 * 52 * 2));
         },
         "funasr_nano: dec.token_embd.weight has type f32 or rank it cannot be used with"},
        {"missing layer", [](FunAsrFixtureConfig& c) { c.omit.insert("dec.layers.1.attn.k_norm.weight"); },
         nullptr, "funasr_nano: missing tensor \"dec.layers.1.attn.k_norm.weight\""},
    };
    engine_test::expect_each_refused(&engine_test::fill_funasr_fixture, cases);
}

}  // namespace
