// Loading MOSS model files: what a good file gives and the exact refusal of
// every damaged one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/load_checks.h"
#include "support/moss_engine.h"

namespace {

using engine_test::MossEngine;
using engine_test::MossFixtureConfig;
using engine_test::MossTokens;
using transcribe_test::GgufFixture;
using transcribe_test::TempDir;

// Writes the fixture built from c with one further change to its keys or tensors. A null change
// leaves the file as c describes it.
std::string write_with(const TempDir& dir, const MossFixtureConfig& c, const engine_test::KeyChange& change) {
    return engine_test::write_changed(dir, &engine_test::fill_moss_fixture, c, change);
}

// The reference for the other tests here: the default fixture must load, so a refusal further down
// comes from the one thing that case alters.
TEST(MossLoad, GoodFileGivesModelAndSession) {
    TempDir dir;
    MossEngine e(engine_test::write_moss_fixture(dir, "m.gguf", {}));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    ASSERT_NE(e.session, nullptr);
    const auto& m = e.moss_model();
    EXPECT_EQ(transcribe::find_arch_ops("moss"), &transcribe::families::moss);
    EXPECT_EQ(m.variant, "moss-transcribe-diarize");
    EXPECT_EQ(m.eos_id, MossTokens::kEos);
    EXPECT_EQ(m.hparams.digit_tokens.size(), 10u);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(m.hparams.prompt_prefix, (std::vector<int32_t>{MossTokens::kStart, MossTokens::kUser}));
    EXPECT_EQ(m.hparams.fe_n_samples, 2560);
    EXPECT_EQ(m.hparams.fe_nb_max_frames, 0) << "absent optional keys stay 0";
    EXPECT_TRUE(m.hparams.dec_tie_word_embeddings);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    // Asked through the public call, so the test covers the values a caller gets and not just the
    // fields of the model.
    ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_SEGMENT);
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(caps.streaming, 0);
    EXPECT_TRUE(m.has_feature(TRANSCRIBE_FEATURE_DIARIZATION));
    // 4096 - 5 prompt - 256 reserved = 3835 tokens; markers every 2 audio
    // tokens take up to 10 more, so 3835 x 2 / 12 = 639 audio tokens of 40 ms.
    EXPECT_EQ(caps.max_audio_ms, 639 * 40);
    // The cache of a new session has 2048 positions, fewer than the 4096 that the length limit
    // above is worked out from. The two numbers are independent, so a change to one need not move
    // the other.
    EXPECT_EQ(e.moss().kv.n_ctx, 2048);
    EXPECT_EQ(e.moss().kv.k->type, GGML_TYPE_F32);
    EXPECT_TRUE(e.moss().use_flash_enc);
    EXPECT_TRUE(e.moss().use_flash_dec);
}

// The audio rate is a float from the file: a huge or negative one still
// gives a length limit (with markers at most every INT32_MAX tokens, or
// none), never an out-of-range conversion.
TEST(MossLoad, AnyAudioRateGivesALengthLimit) {
    TempDir dir;
    const std::pair<float, int64_t> cases[] = {
        {2.0f, 639 * 40},
        {1e30f, 3834 * 40},  // 3835 x INT32_MAX / (INT32_MAX + 10)
        {-2.0f, 3835 * 40},
        {0.0f, 3835 * 40},
    };
    // The division rounds down. With the interval held at INT32_MAX, 3835 x 2147483647 /
    // 2147483657 falls just short of 3835 and gives 3834. Rates of 0 and -2 give no markers, so
    // all 3835 tokens are left for audio, or 153400 ms.
    for (const auto& [rate, limit] : cases) {
        // A fresh configuration for each rate, with a null key change, so the rate is the one
        // difference between the files.
        MossFixtureConfig c;
        c.tokens_per_second = rate;
        MossEngine e(write_with(dir, c, nullptr));
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK) << rate;
        EXPECT_EQ(e.model->caps.max_audio_ms, limit) << rate;
    }
}

// The second half loads a file with another variant name and with the activation spelled
// \"swish\", which the loader must take as well as \"silu\".
TEST(MossLoad, SessionsFollowPrecisionAndFlashSwitches) {
    TempDir dir;
    const std::string path = engine_test::write_moss_fixture(dir, "m.gguf", {});
    engine_test::expect_sessions_follow_switches<MossEngine>(path);
    transcribe_test::GgufFixture f;
    // The fixture is filled first and its keys are set afterwards; in the other order the filling
    // could put its own values back.
    engine_test::fill_moss_fixture(f, {});
    f.set_str("stt.variant", "moss-small");
    f.set_str("stt.moss.decoder.hidden_act", "swish");
    MossEngine named(f.write(dir.file("named.gguf")));
    ASSERT_EQ(named.load_status, TRANSCRIBE_OK);
    EXPECT_EQ(named.moss_model().variant, "moss-small");
}

using BadFile = engine_test::DamagedFile<MossFixtureConfig>;

// Each case names a damage to the configuration, a damage to the finished fixture, or both, and
// the message expected. The texts include the offending numbers, so a change to a check's wording
// or to the fixture's sizes has to be carried over here.
TEST(MossLoad, EveryCheckRefusesWithItsMessage) {
    // These helpers take a key and a value and return a function that sets it on a fixture. That
    // is why they can stand directly in the table and can also be called on f inside a larger
    // change.
    const auto u32 = &engine_test::set_u32_key;
    const auto str = &engine_test::set_str_key;
    auto ids = [](std::string key, std::vector<int32_t> v) {
        // Captured by copy, since the returned function runs long after key and v have gone out of
        // scope.
        return [=](GgufFixture& f) { f.set_i32_array(key.c_str(), v); };
    };
    // The digit count is checked before any front-end key is read: a file
    // without front-end type still names the digits.
    auto digits = [](size_t n) {
        return [=](GgufFixture& f) {
            // The same valid digit id is repeated n times, so the entries pass as tokens and the
            // count alone is wrong.
            f.set_i32_array("stt.moss.digit_tokens", std::vector<int32_t>(n, MossTokens::kDigit0));
            f.remove("stt.frontend.type");
        };
    };
    auto dec_layers = [](int32_t n) { return [=](MossFixtureConfig& c) { c.dec_layers = n; }; };
    // The loader stops at the first failed check, so the order of checks matters to these values.
    // Five encoder heads fail because 32 leaves a remainder of 2, and three KV heads because 4
    // leaves 1. A merge size of 0 is caught by the width comparison, 64 against 32 x 0. A
    // vocabulary of 36 makes id 36 the first one out of range.
    const std::vector<BadFile> cases = {
        {"nine digits", nullptr, digits(9), "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
        {"eleven digits", nullptr, digits(11), "moss: stt.moss.digit_tokens must have 10 entries, got 11"},
        {"empty suffix", nullptr, ids("stt.moss.prompt_suffix_tokens", {}),
         "moss: KV stt.moss.prompt_suffix_tokens is an empty array"},
        {"prefix as text", nullptr, str("stt.moss.prompt_prefix_tokens", "1 4"),
         "moss: KV stt.moss.prompt_prefix_tokens has wrong type (want i32 array)"},
        {"no digits", nullptr, [](GgufFixture& f) { f.remove("stt.moss.digit_tokens"); },
         "moss: missing required KV stt.moss.digit_tokens"},
        {"samples as text", nullptr, str("stt.frontend.n_samples", "2560"),
         "moss: \"stt.frontend.n_samples\" has wrong type"},
        {"encoder layers", nullptr, u32("stt.moss.encoder.n_layers", 0),
         "moss: encoder hparams must be positive"},
        {"encoder heads", nullptr, u32("stt.moss.encoder.n_heads", 5),
         "moss: encoder d_model (32) not divisible by n_heads (5)"},
        {"encoder act", nullptr, str("stt.moss.encoder.activation", "relu"),
         "moss: unsupported encoder activation \"relu\" (only gelu)"},
        {"adaptor width", nullptr, u32("stt.moss.adaptor.input_dim", 48),
         "moss: adaptor_input_dim (48) != dec_hidden (32) * merge (2)"},
        {"no merge", nullptr, u32("stt.moss.audio_merge_size", 0),
         "moss: adaptor_input_dim (64) != dec_hidden (32) * merge (0)"},
        {"decoder", nullptr, u32("stt.moss.decoder.head_dim", 0), "moss: decoder hparams must be positive"},
        {"kv heads", nullptr, u32("stt.moss.decoder.n_kv_heads", 3),
         "moss: n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder act", nullptr, str("stt.moss.decoder.hidden_act", "gelu"),
         "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"front end", nullptr, str("stt.frontend.type", "fbank"),
         "moss: unsupported frontend type \"fbank\""},
        {"untied", nullptr, [](GgufFixture& f) { f.set_bool("stt.moss.decoder.tie_word_embeddings", false); },
         "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
        {"encoder narrower", nullptr,
         [&](GgufFixture& f) {
             // Both keys change together: 16 divides by 2 heads, so the divisibility check passes
             // and the comparison with the decoder width is the one that refuses.
             u32("stt.moss.encoder.d_model", 16)(f);
             u32("stt.moss.encoder.n_heads", 2)(f);
         },
         "moss: encoder d_model (16) != decoder hidden_size (32)"},
        {"bands", nullptr, u32("stt.frontend.num_mels", 80),
         "moss: frontend num_mels (80) != encoder num_mel_bins (40)"},
        {"window of an hour", nullptr, u32("stt.frontend.n_samples", 16000 * 3600),
         "moss: stt.frontend.n_samples (57600000) is above ten minutes of audio"},
        {"hop 0", nullptr, u32("stt.frontend.hop_length", 0),
         "moss: front end hop_length 0 is outside 1..400"},
        {"huge size", nullptr, u32("stt.moss.decoder.max_position_embeddings", 0x80000000u),
         "moss: \"stt.moss.decoder.max_position_embeddings\" = 2147483648 is above INT32_MAX"},
        {"vocabulary", nullptr, u32("stt.moss.decoder.vocab_size", 37),
         "moss: tokenizer vocab (36) != decoder vocab_size (37)"},
        {"no eos", nullptr, [](GgufFixture& f) { f.remove("tokenizer.ggml.eos_token_id"); },
         "moss: GGUF tokenizer has no eos_token_id"},
        {"audio id", nullptr, u32("stt.moss.audio_token_id", 36),
         "moss: audio_token_id=36 is outside the vocabulary of 36 tokens"},
        {"prefix id", nullptr, ids("stt.moss.prompt_prefix_tokens", {1, -3}),
         "moss: stt.moss.prompt_prefix_tokens[1]=-3 is outside the vocabulary of 36 tokens"},
        {"digit id", nullptr, ids("stt.moss.digit_tokens", {6, 7, 8, 9, 10, 11, 12, 13, 14, 99}),
         "moss: stt.moss.digit_tokens[9]=99 is outside the vocabulary of 36 tokens"},
        {"missing embedding", [](MossFixtureConfig& c) { c.omit.insert("dec.token_embd.weight"); }, nullptr,
         "moss: missing tensor \"dec.token_embd.weight\""},
        {"embedding shape", [](MossFixtureConfig& c) { c.omit.insert("dec.token_embd.weight"); },
         [](GgufFixture& f) {
             // The two sides are swapped. The tensor has the same 1152 values as the right one, so
             // its size gives nothing away and the refusal has to come from comparing ne[0]. The
             // fixture's own tensor is left out first so that the name is not used twice.
             f.add_f32("dec.token_embd.weight", {36, 32}, std::vector<float>(36 * 32, 0.0f));
         },
         "moss: tensor \"dec.token_embd.weight\" shape mismatch: expected ne[0]=32, got 36"},
        {"gate/up types at layer 3",
         [&](MossFixtureConfig& c) {
             // The fault sits in the last of four layers, so a check that looked at the first
             // layer alone would miss it. The two tensors are omitted here and put back below with
             // types that differ.
             dec_layers(4)(c);
             c.omit.insert("dec.blocks.3.ffn.gate.weight");
             c.omit.insert("dec.blocks.3.ffn.up.weight");
         },
         [](GgufFixture& f) {
             // Q8_0 packs values in blocks of 32, so a row of 32 is one whole block and the shape
             // stays valid. The type is then the sole difference from its partner.
             f.add_tensor("dec.blocks.3.ffn.gate.weight", GGML_TYPE_Q8_0, {32, 48});
             f.add_f16("dec.blocks.3.ffn.up.weight", {32, 48}, std::vector<float>(32 * 48, 0.0f));
         },
         "moss: tensors \"dec.blocks.3.ffn.gate.weight\" and \"dec.blocks.3.ffn.up.weight\" are read by one product but differ in type (q8_0 and f16)"},
    };
    // Runs the whole table against the same fixture builder that the good files use.
    engine_test::expect_each_refused(&engine_test::fill_moss_fixture, cases);
}

}  // namespace
