// Loading Voxtral model files: what a good file gives and the exact refusal
// of every damaged one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/voxtral/tests/support/voxtral_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"

namespace {

using engine_test::VoxtralEngine;
using engine_test::VoxtralFixtureConfig;
using engine_test::VoxtralTokens;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

std::string write_with(const TempDir& dir, const VoxtralFixtureConfig& c,
                       const std::function<void(GgufFixture&)>& change) {
    GgufFixture f;
    engine_test::fill_voxtral_fixture(f, c);
    if (change) change(f);
    return f.write(dir.file("model.gguf"));
}

transcribe_status load(const std::string& path) {
    transcribe_model* model = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (model != nullptr) transcribe_model_free(model);
    return st;
}

int64_t max_audio(const std::string& path) {
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) return -1;
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    transcribe_model_get_capabilities(model, &caps);
    transcribe_model_free(model);
    return caps.max_audio_ms;
}

TEST(VoxtralLoad, GoodFileGivesModelAndSession) {
    TempDir dir;
    VoxtralEngine e(engine_test::write_voxtral_fixture(dir, "m.gguf", {}), 0, 1);
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    ASSERT_NE(e.session, nullptr);
    const auto& m = e.vox_model();
    EXPECT_EQ(transcribe::find_arch_ops("voxtral"), &transcribe::families::voxtral);
    EXPECT_EQ(m.variant, "voxtral-mini-3b-2507");
    EXPECT_EQ(m.control.bos, VoxtralTokens::kBos);
    EXPECT_EQ(m.control.inst, VoxtralTokens::kInst);
    EXPECT_EQ(m.control.begin_audio, VoxtralTokens::kBeginAudio);
    EXPECT_EQ(m.control.inst_end, VoxtralTokens::kInstEnd);
    EXPECT_EQ(m.control.transcribe, VoxtralTokens::kTranscribe);
    EXPECT_EQ(m.control.eos, VoxtralTokens::kEos);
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
    EXPECT_EQ(e.vox().kv.n_ctx, 4096);
    EXPECT_EQ(e.vox().kv.k->type, GGML_TYPE_F32);
    EXPECT_TRUE(e.vox().use_flash_enc);
    EXPECT_TRUE(e.vox().use_flash_dec);
}

TEST(VoxtralLoad, SessionsFollowPrecisionAndFlashSwitches) {
    TempDir dir;
    const std::string path = engine_test::write_voxtral_fixture(dir, "m.gguf", {});
    {
        VoxtralEngine e(path, 0, 2);
        EXPECT_EQ(e.vox().kv.k->type, GGML_TYPE_F16);
    }
    setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    {
        VoxtralEngine e(path);
        EXPECT_FALSE(e.vox().use_flash_enc);
        EXPECT_FALSE(e.vox().use_flash_dec);
    }
    setenv("TRANSCRIBE_FORCE_FLASH", "1", 1);
    {
        VoxtralEngine e(path);
        EXPECT_TRUE(e.vox().use_flash_enc);
        EXPECT_TRUE(e.vox().use_flash_dec);
    }
    unsetenv("TRANSCRIBE_NO_FLASH");
    unsetenv("TRANSCRIBE_FORCE_FLASH");
}

TEST(VoxtralLoad, MaxAudioFollowsWindowsAndPositions) {
    TempDir dir;
    for (auto [positions, expected] : {std::pair{464, int64_t{0}}, std::pair{465, int64_t{80}}}) {
        VoxtralFixtureConfig c;
        c.max_positions = positions;
        EXPECT_EQ(max_audio(engine_test::write_voxtral_fixture(dir, "m.gguf", c)), expected) << positions;
    }
    EXPECT_EQ(max_audio(write_with(dir, {}, [](GgufFixture& f) { f.remove("stt.frontend.nb_max_frames"); })),
              0);
}

struct BadFile {
    const char* what;
    std::function<void(VoxtralFixtureConfig&)> config;
    std::function<void(GgufFixture&)> keys;
    std::string message;
};

TEST(VoxtralLoad, EveryCheckRefusesWithItsMessage) {
    auto u32 = [](std::string key, uint32_t v) { return [=](GgufFixture& f) { f.set_u32(key.c_str(), v); }; };
    auto str = [](std::string key, const char* v) {
        return [=](GgufFixture& f) { f.set_str(key.c_str(), v); };
    };
    auto without = [](std::vector<std::string> pieces) {
        return [=](VoxtralFixtureConfig& c) {
            c.tokens = engine_test::voxtral_vocabulary();
            for (const auto& p : pieces)
                c.tokens[static_cast<size_t>(engine_test::voxtral_token(p))] = "x" + p;
        };
    };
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
             f.remove("stt.frontend.n_samples");
             u32("stt.frontend.sample_rate", 0)(f);
         },
         "voxtral: a window of 0 samples and 16 mel frames cannot be encoded"},
        {"missing output", [](VoxtralFixtureConfig& c) { c.omit.insert("dec.output.weight"); }, nullptr,
         "voxtral: missing tensor \"dec.output.weight\""},
    };
    TempDir dir;
    for (const BadFile& bad : cases) {
        VoxtralFixtureConfig c;
        if (bad.config) bad.config(c);
        const std::string path = write_with(dir, c, bad.keys);
        LogCapture log;
        EXPECT_EQ(load(path), TRANSCRIBE_ERR_GGUF_LOAD) << bad.what;
        EXPECT_TRUE(log.has(bad.message, 3)) << bad.what << ":\n" << log.joined();
    }
    // swish is silu by another name.
    EXPECT_EQ(load(write_with(dir, {}, str("stt.voxtral.decoder.hidden_act", "swish"))), TRANSCRIBE_OK);
}

}  // namespace
