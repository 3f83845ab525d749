// Loading Voxtral model files: what a good file gives and the exact refusal
// of every damaged one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/voxtral/tests/support/voxtral_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/load_checks.h"

namespace {

using engine_test::load_status_of;
using engine_test::max_audio_ms_of;
using engine_test::VoxtralEngine;
using engine_test::VoxtralFixtureConfig;
using engine_test::VoxtralTokens;
using transcribe_test::GgufFixture;
using transcribe_test::TempDir;

// Writes small Voxtral files, sound or with one thing broken, loads them and compares the status,
// limits or message with what is expected. A change is applied either to the fixture configuration
// before the file is filled in or to its keys afterwards, and this helper covers the second kind.
// Good files are followed through to the model, its capabilities and the session, while damaged
// ones go through a table of cases handed to a shared check.
std::string write_with(const TempDir& dir, const VoxtralFixtureConfig& c,
                       const engine_test::KeyChange& change) {
    return engine_test::write_changed(dir, &engine_test::fill_voxtral_fixture, c, change);
}

TEST(VoxtralLoad, GoodFileGivesModelAndSession) {
    TempDir dir;
    VoxtralEngine e(engine_test::write_voxtral_fixture(dir, "m.gguf", {}), 0, 1);
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    // This has to stop the test on failure, because the accessors below dereference the model and
    // session pointers.
    ASSERT_NE(e.session, nullptr);
    const auto& m = e.vox_model();
    // The addresses are compared, so the registry must hand back the family's own operations
    // object and not an equal copy.
    EXPECT_EQ(transcribe::find_arch_ops("voxtral"), &transcribe::families::voxtral);
    EXPECT_EQ(m.variant, "voxtral-mini-3b-2507");
    EXPECT_EQ(m.control.bos, VoxtralTokens::kBos);
    EXPECT_EQ(m.control.inst, VoxtralTokens::kInst);
    EXPECT_EQ(m.control.begin_audio, VoxtralTokens::kBeginAudio);
    EXPECT_EQ(m.control.inst_end, VoxtralTokens::kInstEnd);
    EXPECT_EQ(m.control.transcribe, VoxtralTokens::kTranscribe);
    EXPECT_EQ(m.control.eos, VoxtralTokens::kEos);
    // The fixture's numbers follow from each other: 16 mel frames over 2560 samples are 160
    // samples a frame, two frames make one of 8 encoder positions, and a downsample factor of 4
    // leaves 2 audio tokens.
    const auto g = transcribe::voxtral::window_geometry(m.hparams);
    EXPECT_EQ(g.samples, 2560);
    EXPECT_EQ(g.frames, 16);
    EXPECT_EQ(g.tokens, 2);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.translate, 1);
    EXPECT_EQ(caps.timestamps, 0);
    // 160 ms windows of 2 tokens: (4096 - 464) x 80 ms.
    EXPECT_EQ(caps.max_audio_ms, (4096 - 464) * 80);
    // The engine was opened with a context of 0 and precision 1. The cache is expected to take
    // 4096 positions, the number the audio limit above starts from, and to hold 32-bit floats.
    EXPECT_EQ(e.vox().kv.n_ctx, 4096);
    EXPECT_EQ(e.vox().kv.k->type, GGML_TYPE_F32);
    EXPECT_TRUE(e.vox().use_flash_enc);
    EXPECT_TRUE(e.vox().use_flash_dec);
}

TEST(VoxtralLoad, SessionsFollowPrecisionAndFlashSwitches) {
    TempDir dir;
    // One file serves the whole check, so a difference between sessions comes from the switches or
    // the precision and not from other weights.
    const std::string path = engine_test::write_voxtral_fixture(dir, "m.gguf", {});
    engine_test::expect_sessions_follow_switches<VoxtralEngine>(path);
}

TEST(VoxtralLoad, MaxAudioFollowsWindowsAndPositions) {
    TempDir dir;
    // These are the two sides of the limit. With 464 positions nothing is left for audio, so the
    // answer is 0; one more position leaves room for one token, which is worth 80 ms.
    for (auto [positions, expected] : {std::pair{464, int64_t{0}}, std::pair{465, int64_t{80}}}) {
        VoxtralFixtureConfig c;
        c.max_positions = positions;
        EXPECT_EQ(max_audio_ms_of(engine_test::write_voxtral_fixture(dir, "m.gguf", c)), expected)
            << positions;
    }
    EXPECT_EQ(
        max_audio_ms_of(write_with(dir, {}, [](GgufFixture& f) { f.remove("stt.frontend.nb_max_frames"); })),
        0);
}

using BadFile = engine_test::DamagedFile<VoxtralFixtureConfig>;

TEST(VoxtralLoad, EveryCheckRefusesWithItsMessage) {
    const auto u32 = &engine_test::set_u32_key;
    const auto str = &engine_test::set_str_key;
    // Makes a configuration change that drops the given pieces from the vocabulary. With both
    // [TRANSCRIBE] and [INST] gone, the expected message names [INST], so the cases also pin which
    // missing token is reported first.
    auto without = [](std::vector<std::string> pieces) {
        return engine_test::without_pieces<VoxtralFixtureConfig>(&engine_test::voxtral_vocabulary,
                                                                 std::move(pieces));
    };
    // Each row holds a label, a change to the configuration, a change to the keys and the full
    // message; one of the two changes is null. The texts are part of the contract: a file without
    // an end token and one without a start token are refused in different words, and a reworded
    // message in the loader needs its row here updated.
    const std::vector<BadFile> cases = {
        {"encoder layers", nullptr, u32("stt.voxtral.encoder.n_layers", 0),
         "voxtral: encoder hparams must be positive"},
        {"encoder heads", nullptr, u32("stt.voxtral.encoder.n_heads", 5),
         "voxtral: encoder d_model (32) not divisible by n_heads (5)"},
        {"head width", nullptr, u32("stt.voxtral.encoder.head_dim", 16),
         "voxtral: encoder head_dim (16) != d_model/n_heads (8)"},
        {"projector", nullptr, u32("stt.voxtral.projector.downsample_factor", 0),
         "voxtral: projector hparams must be positive"},
        {"projector width", nullptr, u32("stt.voxtral.projector.input_dim", 96),
         "voxtral: projector input_dim (96) != enc_d_model*downsample (128)"},
        {"positions", nullptr,
         [&](GgufFixture& f) {
             // Both keys change together so that the width rule still holds: 32 x 3 = 96 equals
             // input_dim. That leaves the 8 positions, which 3 does not divide, as the broken
             // rule.
             u32("stt.voxtral.projector.downsample_factor", 3)(f);
             u32("stt.voxtral.projector.input_dim", 96)(f);
         },
         "voxtral: max_source_positions (8) not divisible by downsample (3)"},
        {"decoder", nullptr, u32("stt.voxtral.decoder.head_dim", 0),
         "voxtral: decoder hparams must be positive"},
        {"forged layer count", nullptr, u32("stt.voxtral.encoder.n_layers", 2000000000u),
         "voxtral: 2000000000 encoder and 2 decoder layers; at most 1024 each are supported"},
        {"kv heads", nullptr, u32("stt.voxtral.decoder.n_kv_heads", 3),
         "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder act", nullptr, str("stt.voxtral.decoder.hidden_act", "relu"),
         "voxtral: unsupported decoder hidden_act \"relu\" (only silu/swish)"},
        {"encoder act", nullptr, str("stt.voxtral.encoder.activation", "silu"),
         "voxtral: unsupported encoder activation \"silu\" (only gelu)"},
        {"projector act", nullptr, str("stt.voxtral.projector.hidden_act", "relu"),
         "voxtral: unsupported projector hidden_act \"relu\" (only gelu)"},
        {"front end", nullptr, str("stt.frontend.type", "fbank"),
         "voxtral: unsupported frontend type \"fbank\""},
        {"frames as text", nullptr, str("stt.frontend.nb_max_frames", "3000"),
         "voxtral: \"stt.frontend.nb_max_frames\" has wrong type"},
        {"vocabulary", nullptr, u32("stt.voxtral.decoder.vocab_size", 33),
         "voxtral: tokenizer vocab (32) != decoder vocab_size (33)"},
        {"no eos", nullptr, [](GgufFixture& f) { f.remove("tokenizer.ggml.eos_token_id"); },
         "voxtral: GGUF tokenizer has no eos_token_id"},
        {"transcribe token", without({"[TRANSCRIBE]"}), nullptr,
         "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
        {"two control tokens", without({"[TRANSCRIBE]", "[INST]"}), nullptr,
         "voxtral: control token \"[INST]\" not in tokenizer"},
        {"no bos", nullptr, [](GgufFixture& f) { f.remove("tokenizer.ggml.bos_token_id"); },
         "voxtral: tokenizer missing bos/eos id"},
        {"audio id", nullptr, u32("stt.voxtral.audio_token_id", 32),
         "voxtral: audio_token_id=32 is outside the vocabulary of 32 tokens"},
        {"no samples", nullptr,
         [&](GgufFixture& f) {
             // Without an explicit sample count a rate of 0 leaves a window of 0 samples. The 16
             // mel frames are still in the file, which is why the message shows both numbers.
             f.remove("stt.frontend.n_samples");
             u32("stt.frontend.sample_rate", 0)(f);
         },
         "voxtral: a window of 0 samples and 16 mel frames cannot be encoded"},
        {"missing output", [](VoxtralFixtureConfig& c) { c.omit.insert("dec.output.weight"); }, nullptr,
         "voxtral: missing tensor \"dec.output.weight\""},
    };
    // The helper gets the fill function and not a finished file, since each row needs a fixture of
    // its own with its change applied.
    engine_test::expect_each_refused(&engine_test::fill_voxtral_fixture, cases);
    TempDir dir;
    // swish is silu by another name.
    EXPECT_EQ(load_status_of(write_with(dir, {}, str("stt.voxtral.decoder.hidden_act", "swish"))),
              TRANSCRIBE_OK);
}

}  // namespace
