// Loading Voxtral Realtime model files: what a good file gives, the exact
// refusal of every damaged one, the extension filter and the time
// conditioning computed once per delay.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/load_checks.h"
#include "engine/testing/log_capture.h"
#include "support/realtime_engine.h"
#include "transcribe_voxtral_realtime.h"

namespace {

using engine_test::load_status_of;
using engine_test::RealtimeEngine;
using engine_test::RealtimeFixtureConfig;
using engine_test::RealtimeTokens;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;
namespace vr = transcribe::voxtral_realtime;

// Each test writes small fixture files into a temporary directory and loads them, either through
// RealtimeEngine, when it needs a session, or through load_status_of, when only the outcome
// counts. Damage comes in two forms: a change to the fixture's configuration, which decides what
// is written, and a change to the keys or tensors of the filled fixture. The refusal table pairs
// each damage with the exact log message, so rewording a loader message means changing its row
// here. write_with applies a key change alone and serves the variants that must still load.
std::string write_with(const TempDir& dir, const RealtimeFixtureConfig& c,
                       const engine_test::KeyChange& change) {
    return engine_test::write_changed(dir, &engine_test::fill_realtime_fixture, c, change);
}

TEST(RealtimeLoad, GoodFileGivesModelAndSession) {
    TempDir dir;
    RealtimeEngine e(engine_test::write_realtime_fixture(dir, "m.gguf", {}));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    ASSERT_NE(e.session, nullptr);
    const auto& m = e.rt_model();
    EXPECT_EQ(transcribe::find_arch_ops("voxtral_realtime"), &transcribe::families::voxtral_realtime);
    EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602");
    EXPECT_EQ(m.bos, RealtimeTokens::kBos);
    EXPECT_EQ(m.eos, RealtimeTokens::kEos);
    EXPECT_EQ(m.pad, RealtimeTokens::kPad) << "absent key: 32";
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.streaming, 1);
    EXPECT_EQ(caps.spec_control, 1);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_EQ(e.rt().kv.n_ctx, 2048);
    EXPECT_TRUE(e.rt().use_flash_enc);
    EXPECT_TRUE(e.rt().use_flash_dec);

    const uint32_t vrst = TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TAG;
    // The extension is accepted only when mode and tag both match: the right tag in run mode is
    // refused, and so is another tag in stream mode.
    EXPECT_TRUE(vr::accepts_ext(e.model, transcribe::kExtModeStream, vrst));
    EXPECT_FALSE(vr::accepts_ext(e.model, transcribe::kExtModeRun, vrst));
    EXPECT_FALSE(vr::accepts_ext(e.model, transcribe::kExtModeStream, 0x54534B50u));
}

// Uses the ada_computations counter to tell a reused scale from a recomputed one, as the values
// alone could not show the difference.
TEST(RealtimeLoad, TimeConditioningIsComputedOncePerDelay) {
    TempDir dir;
    RealtimeEngine e(engine_test::write_realtime_fixture(dir, "m.gguf", {}));
    ASSERT_NE(e.session, nullptr);
    auto& s = e.rt();
    ASSERT_EQ(vr::compute_ada_scale(s, e.rt_model(), 4), TRANSCRIBE_OK);
    // Copied to host memory now, because the call with delay 7 below changes what s.ada_scale
    // gives.
    std::vector<float> four(static_cast<size_t>(ggml_nelements(s.ada_scale)));
    ggml_backend_tensor_get(s.ada_scale, four.data(), 0, four.size() * sizeof(float));
    // The same delay again must leave the counter at 1.
    ASSERT_EQ(vr::compute_ada_scale(s, e.rt_model(), 4), TRANSCRIBE_OK);
    EXPECT_EQ(s.ada_computations, 1);
    ASSERT_EQ(vr::compute_ada_scale(s, e.rt_model(), 7), TRANSCRIBE_OK);
    EXPECT_EQ(s.ada_computations, 2);
    std::vector<float> seven(four.size());
    ggml_backend_tensor_get(s.ada_scale, seven.data(), 0, seven.size() * sizeof(float));
    EXPECT_NE(four, seven) << "the delay conditions the scale";
    // The session remembers the delay its scale belongs to, here the last one asked for.
    EXPECT_EQ(s.ada_delay, 7);
}

TEST(RealtimeLoad, SpecTokensFollowTheRunParameters) {
    // Negative requests, whether -1 or -7, give the default of 1; 0 is kept and turns into no
    // guesses; anything above 8 is cut to 8, so 20 gives 8.
    const struct {
        int32_t asked, used;
    } cases[] = {{-1, 1}, {0, 0}, {1, 1}, {2, 2}, {8, 8}, {20, 8}, {-7, 1}};
    for (const auto& c : cases) {
        // A fresh record for each case, since the struct_size set at the end of the loop would
        // otherwise carry into the next one.
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.spec_tokens = c.asked;
        EXPECT_EQ(vr::spec_tokens_of(&p), c.used) << c.asked;
        // With this smaller size the field must not be read at all: even the case that asks for 8
        // has to give 1.
        p.struct_size = 64;
        EXPECT_EQ(vr::spec_tokens_of(&p), 1) << "an older record has no guess count";
    }
}

using BadFile = engine_test::DamagedFile<RealtimeFixtureConfig>;

// Each row holds a name, a configuration change, a change to the filled fixture and the expected
// message; nullptr means that kind of change is not used. A row should break one rule only, or an
// earlier check could answer with a different message.
TEST(RealtimeLoad, EveryCheckRefusesWithItsMessage) {
    // The lambdas in the table capture these strings by reference, so they must live until the
    // table has been run.
    const std::string e = "stt.voxtral_realtime.encoder.", d = "stt.voxtral_realtime.decoder.";
    // Both helpers take a key and a value and return a change to apply to a fixture, which is why
    // they can serve as a table entry or be called on f directly.
    const auto u32 = &engine_test::set_u32_key;
    const auto str = &engine_test::set_str_key;
    // Several rows sit right at a limit. Pad id 40 is the first one outside a vocabulary of 40,
    // whose last id is 39; 0x80000000 is one above INT32_MAX; and 0x90000000 is 2415919104,
    // printed unsigned in the message.
    const std::vector<BadFile> cases = {
        {"no layers key", nullptr, [&](GgufFixture& f) { f.remove((e + "n_layers").c_str()); },
         "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.n_layers\" missing or wrong type"},
        {"pad as text", nullptr, str("stt.voxtral_realtime.streaming_pad_token_id", "32"),
         "voxtral_realtime: streaming_pad_token_id wrong type"},
        {"tie as text", nullptr, str(d + "tie_word_embeddings", "yes"),
         "voxtral_realtime: optional KV \"stt.voxtral_realtime.decoder.tie_word_embeddings\" has wrong type"},
        {"encoder window", nullptr, u32(e + "sliding_window", 0),
         "voxtral_realtime: encoder hparams must be positive"},
        {"encoder kv heads", nullptr, u32(e + "n_kv_heads", 2),
         "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
        {"projector width", nullptr, u32("stt.voxtral_realtime.projector.input_dim", 48),
         "voxtral_realtime: projector input_dim (48) != enc_d_model*downsample (64)"},
        {"decoder", nullptr, u32(d + "head_dim", 0), "voxtral_realtime: decoder hparams must be positive"},
        {"kv heads", nullptr,
         [&](GgufFixture& f) {
             // Both counts are set, so the row does not depend on the fixture's own values: 30
             // leaves a remainder of 6 when divided by 8.
             u32(d + "n_heads", 30)(f);
             u32(d + "n_kv_heads", 8)(f);
         },
         "voxtral_realtime: n_heads (30) not divisible by n_kv_heads (8)"},
        {"untied", nullptr, [&](GgufFixture& f) { f.set_bool((d + "tie_word_embeddings").c_str(), false); },
         "voxtral_realtime: decoder expects tied lm_head"},
        {"decoder act", nullptr, str(d + "hidden_act", "gelu"),
         "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
        {"encoder act", nullptr, str(e + "hidden_act", "relu"),
         "voxtral_realtime: unsupported encoder hidden_act \"relu\""},
        {"projector act", nullptr, str("stt.voxtral_realtime.projector.hidden_act", "silu"),
         "voxtral_realtime: unsupported projector hidden_act \"silu\""},
        {"time width", nullptr, u32("stt.voxtral_realtime.time.embed_dim", 16),
         "voxtral_realtime: time_embed_dim (16) != dec_hidden (32)"},
        {"huge delay", nullptr, u32("stt.voxtral_realtime.time.default_num_delay_tokens", 100000),
         "voxtral_realtime: audio_length_per_tok (4) or default delay (100000) out of range"},
        {"front end", nullptr, str("stt.frontend.type", "fbank"),
         "voxtral_realtime: unsupported frontend type \"fbank\""},
        {"vocabulary", nullptr, u32(d + "vocab_size", 39),
         "voxtral_realtime: tokenizer vocab (40) != decoder vocab_size (39)"},
        {"no bos", nullptr, [](GgufFixture& f) { f.remove("tokenizer.ggml.bos_token_id"); },
         "voxtral_realtime: tokenizer missing bos/eos id"},
        {"pad outside", nullptr, u32("stt.voxtral_realtime.streaming_pad_token_id", 40),
         "voxtral_realtime: streaming_pad token id 40 is outside the vocabulary of 40 tokens"},
        {"huge pad", nullptr, u32("stt.voxtral_realtime.streaming_pad_token_id", 0x80000000u),
         "voxtral_realtime: invalid streaming_pad token id"},
        {"huge size", nullptr, u32(d + "max_position_embeddings", 0x90000000u),
         "voxtral_realtime: \"stt.voxtral_realtime.decoder.max_position_embeddings\" = 2415919104 is above "
         "INT32_MAX"},
        {"missing inv_freq", [](RealtimeFixtureConfig& c) { c.omit.insert("dec.time_embed.inv_freq"); },
         nullptr, "voxtral_realtime: missing tensor \"dec.time_embed.inv_freq\""},
        {"gate/up types", [](RealtimeFixtureConfig& c) { c.omit.insert("enc.blocks.1.ffn.gate.weight"); },
         [](GgufFixture& f) {
             // The configuration change leaves out the gate tensor so that it can be added here as
             // f16 beside an f32 up tensor. Its shape takes 32 * 48 = 1536 values, and zeros will
             // do because only the type is under test.
             f.add_f16("enc.blocks.1.ffn.gate.weight", {32, 48}, std::vector<float>(32 * 48, 0.0f));
         },
         "voxtral_realtime: tensors \"enc.blocks.1.ffn.gate.weight\" and \"enc.blocks.1.ffn.up.weight\" are read by one product but differ in type (f16 and f32)"},
    };
    engine_test::expect_each_refused(&engine_test::fill_realtime_fixture, cases);
    TempDir dir;
    // The fallback guess and the dump padding index the table as well.
    GgufFixture small;
    RealtimeFixtureConfig c;
    engine_test::fill_realtime_fixture(small, c);
    // Pad id 5 lies inside the shortened vocabulary, so the pad check passes and the fallback id
    // 32 is the one refused.
    small.set_u32("stt.voxtral_realtime.streaming_pad_token_id", 5);
    auto tokens = engine_test::realtime_vocabulary();
    // Cuts the 40 tokens to 30, ids 0 to 29. The token types and the decoder's vocab_size shrink
    // with them, otherwise the size mismatch from the table would be a second fault in the file.
    tokens.resize(30);
    small.set_str_array("tokenizer.ggml.tokens", tokens);
    small.set_i32_array("tokenizer.ggml.token_type", std::vector<int32_t>(30, 1));
    small.set_u32("stt.voxtral_realtime.decoder.vocab_size", 30);
    small.remove("tokenizer.ggml.merges");
    {
        // The capture lives in its own block, so it covers this one load and has ended before the
        // loads below.
        LogCapture log;
        EXPECT_EQ(load_status_of(small.write(dir.file("small.gguf"))), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(
            log.has("voxtral_realtime: guess fallback token id 32 is outside the vocabulary of 30 tokens", 3))
            << log.joined();
    }
    // The counterpart to the refused gelu row: swish is an accepted decoder activation.
    EXPECT_EQ(load_status_of(write_with(dir, {}, str(d + "hidden_act", "swish"))), TRANSCRIBE_OK);
    // A pad id other than the default 32 is fine as long as it is inside the vocabulary, and 33 is
    // below 40.
    EXPECT_EQ(load_status_of(write_with(dir, {}, u32("stt.voxtral_realtime.streaming_pad_token_id", 33))),
              TRANSCRIBE_OK);
}

}  // namespace
