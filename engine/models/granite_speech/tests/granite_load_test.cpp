// Loading Granite Speech model files: what a good file gives, what its
// optional keys change, and the exact refusal of every damaged one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/granite_speech/granite_model.h"
#include "engine/models/granite_speech/tests/support/granite_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/load_checks.h"

namespace {

using engine_test::GraniteEngine;
using engine_test::GraniteFixtureConfig;
using engine_test::GraniteTokens;
using engine_test::load_status_of;
using engine_test::max_audio_ms_of;
using transcribe_test::GgufFixture;
using transcribe_test::TempDir;

// Writes small model files, loads them through the engine and compares the model, its capabilities
// and its session, or the refusal, with what the file should give. Each test starts from the
// fixture's default configuration and reaches the file in one of two ways: fields of
// GraniteFixtureConfig shape it while it is built, and a KeyChange edits the finished keys. The
// good-file tests look inside the model through GraniteEngine, while the table of damaged files
// needs only the log message. Each test has its own temporary directory, and files written under
// the same name replace each other there.
std::string write_with(const TempDir& dir, const GraniteFixtureConfig& c,
                       const engine_test::KeyChange& change) {
    return engine_test::write_changed(dir, &engine_test::fill_granite_fixture, c, change);
}

// Uses EXPECT and not ASSERT because ASSERT cannot leave a function that returns a value. A failed
// query is reported and the caller goes on with the initialised struct.
transcribe_capabilities caps_of(transcribe_model* model) {
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    EXPECT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_OK);
    return caps;
}

// Pins the defaults of the fixture that the other tests change one at a time: an untied head, word
// timestamps, diarization and one concatenated encoder block.
TEST(GraniteLoad, GoodFileGivesModelAndSession) {
    TempDir dir;
    GraniteEngine e(engine_test::write_granite_fixture(dir, "m.gguf", {}));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    ASSERT_NE(e.session, nullptr);
    // Compares addresses, so the registry must hand out the family's own table and not a copy of
    // it.
    EXPECT_EQ(transcribe::find_arch_ops("granite_speech"), &transcribe::families::granite_speech);
    const auto& m = e.gm();
    EXPECT_EQ(m.variant, "granite-speech");
    EXPECT_EQ(m.special.audio, GraniteTokens::kAudio);
    EXPECT_EQ(m.special.end_of_text, GraniteTokens::kEndOfText);
    EXPECT_EQ(m.special.pad, GraniteTokens::kPad);
    EXPECT_EQ(m.special.start_of_role, GraniteTokens::kStartOfRole);
    EXPECT_EQ(m.special.end_of_role, GraniteTokens::kEndOfRole);
    // The end id comes from its own tokenizer key, while the special ids above are looked up by
    // piece; in this file both name the same token.
    EXPECT_EQ(m.hparams.eos_id, GraniteTokens::kEndOfText);
    EXPECT_EQ(m.hparams.cat_hidden_layers, std::vector<int32_t>{1});
    EXPECT_NE(m.weights.output, m.weights.token_embd) << "an untied head by default";
    for (const auto& b : m.weights.enc) {
        // An ASSERT, because the next line reads through the pointer.
        ASSERT_NE(b.bn_scale, nullptr);
        // Twice the encoder's hidden size of 32.
        EXPECT_EQ(b.bn_scale->ne[0], 64);
    }
    for (const auto& b : m.weights.dec) ASSERT_NE(b.gate_up, nullptr);
    const transcribe_capabilities caps = caps_of(e.model);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_WORD);
    EXPECT_EQ(caps.translate, 1);
    EXPECT_TRUE(m.has_feature(transcribe::kFeatureDiarization));
    // (4096 - 320) / 3 windows of 6 stacked rows, 2 x 160 samples each.
    EXPECT_EQ(caps.max_audio_ms, int64_t{1258} * 6 * 160 * 2000 / 16000);
    // Flash attention is on unless the environment switches it off, which a later test does.
    EXPECT_TRUE(e.gs().use_flash_dec);
    EXPECT_EQ(e.gs().kv.k, nullptr) << "the first run makes the cache";
}

// Turns each optional part off or to its other value and checks that the model follows. None of
// these choices may stop the file from loading.
TEST(GraniteLoad, OptionalKeysShapeTheModel) {
    TempDir dir;
    {
        GraniteFixtureConfig c;
        c.word_timestamps = false;
        c.diarization = false;
        c.tie_embeddings = true;
        // With no concatenated blocks the projector input is the hidden size alone, 32 * (1 + 0) =
        // 32 instead of the default 64.
        c.cat_layers = {};
        c.variant = "granite-speech-4.1-2b";
        GraniteEngine e(engine_test::write_granite_fixture(dir, "m.gguf", c));
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        EXPECT_EQ(caps_of(e.model).timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
        EXPECT_FALSE(e.gm().has_feature(transcribe::kFeatureDiarization));
        // Tying means one shared tensor: the output head points at the token embedding and is not
        // a second copy.
        EXPECT_EQ(e.gm().weights.output, e.gm().weights.token_embd);
        EXPECT_TRUE(e.gm().hparams.cat_hidden_layers.empty());
        EXPECT_EQ(e.gm().variant, "granite-speech-4.1-2b");
    }
    // A vocabulary without the role pieces still loads.
    GraniteFixtureConfig c;
    c.tokens = engine_test::granite_vocabulary();
    // The two pieces are renamed and not removed, so the vocabulary keeps its size and the other
    // ids keep their places. A shorter list would fail the vocab_size check instead.
    c.tokens[GraniteTokens::kStartOfRole] = "<|x|>";
    c.tokens[GraniteTokens::kEndOfRole] = "<|y|>";
    GraniteEngine e(engine_test::write_granite_fixture(dir, "m.gguf", c));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    // A role piece that is not found becomes -1, unlike the audio piece, whose absence refuses the
    // file.
    EXPECT_EQ(e.gm().special.start_of_role, -1);
    EXPECT_EQ(e.gm().special.end_of_role, -1);
}

// The limit is the number of whole windows of 3 audio tokens that fit after 320 positions are set
// aside, turned into milliseconds. Division rounds down, so positions that do not fill a window
// add nothing.
TEST(GraniteLoad, MaxAudioFollowsContextAndWindows) {
    TempDir dir;
    const auto u32 = &engine_test::set_u32_key;
    // The context is used up by the 320 positions set aside, which leaves no window and a limit of
    // 0.
    EXPECT_EQ(max_audio_ms_of(write_with(dir, {}, u32("stt.granite.decoder.max_position_embeddings", 320))),
              0);
    // Three positions more make room for one window: 6 rows of 2 * 160 samples are 1920 samples,
    // or 120 ms at 16 kHz.
    EXPECT_EQ(max_audio_ms_of(write_with(dir, {}, u32("stt.granite.decoder.max_position_embeddings", 323))),
              120);
    // 15-row windows of 3 queries at 160 samples: the published models' 4096 positions.
    EXPECT_EQ(max_audio_ms_of(write_with(dir, {},
                                         [](GgufFixture& f) {
                                             // Both keys change together because 15 / 5 must still
                                             // give 3 queries per window, or the loader refuses
                                             // the file. The limit becomes 1258 * 15 * 20 = 377400
                                             // ms.
                                             f.set_u32("stt.granite.window_size", 15);
                                             f.set_u32("stt.granite.downsample_rate", 5);
                                         })),
              int64_t{1258} * 15 * 160 * 2000 / 16000);
}

TEST(GraniteLoad, SessionsFollowTheFlashSwitchAndRefuseOtherFamilies) {
    TempDir dir;
    const std::string path = engine_test::write_granite_fixture(dir, "m.gguf", {});
    // Must be set before the engine is built, since the session takes the switch when it is
    // created. The inner scope destroys that engine before the variable is cleared.
    setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    {
        GraniteEngine e(path);
        EXPECT_FALSE(e.gs().use_flash_dec);
    }
    // The environment belongs to the whole process, so a variable left set would change the
    // sessions of later tests. The check above is an EXPECT, which lets a failure still reach this
    // line.
    unsetenv("TRANSCRIBE_NO_FLASH");
    // Has nothing but the other family's table, so the refusal has to come from the family check.
    // The out pointer must stay null.
    transcribe_model other;
    other.arch = &transcribe::families::voxtral;
    transcribe_session* s = nullptr;
    EXPECT_EQ(transcribe::granite::session_init(&other, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(s, nullptr);
}

using BadFile = engine_test::DamagedFile<GraniteFixtureConfig>;

// Each row breaks one thing in a good file and expects one exact message, so the wording and the
// numbers in it are part of what is tested.
TEST(GraniteLoad, EveryCheckRefusesWithItsMessage) {
    const auto u32 = &engine_test::set_u32_key;
    // These helpers return functions that run later, when the file is written. They capture by
    // value because their parameters are gone by then.
    auto f32 = [](std::string key, float v) { return [=](GgufFixture& f) { f.set_f32(key.c_str(), v); }; };
    const auto str = &engine_test::set_str_key;
    // Gives each dropped piece a new name with its id in it, so the vocabulary keeps its size and
    // gains no duplicates, and only the lookup of the piece fails.
    auto without = [](std::vector<int32_t> ids) {
        return [=](GraniteFixtureConfig& c) {
            c.tokens = engine_test::granite_vocabulary();
            for (int32_t id : ids) c.tokens[static_cast<size_t>(id)] = "<|gone" + std::to_string(id) + "|>";
        };
    };
    // The list must be sorted out against blocks numbered from 1: 0 and 3 are refused in a model
    // with 2 encoder blocks.
    auto cat = [](std::vector<int32_t> layers) {
        return [=](GgufFixture& f) { f.set_i32_array("stt.granite.encoder.cat_hidden_layers", layers); };
    };
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
    // A row holds a name, a change to the configuration, a change to the finished keys, and the
    // message; one of the two changes is null. Numbers in a message mix the changed value with the
    // fixture's defaults: 8 heads of the default width 8 give 64, not the hidden size 32, and a
    // window of 8 rows at rate 2 gives 4 queries, not 3. 0x80000000 is one above the largest
    // int32_t. The row with two missing pieces also fixes which of them is named.
    const std::vector<BadFile> cases = {
        {"encoder size", nullptr, u32(e + "conv_expansion", 0), "granite: encoder hparams must be positive"},
        {"encoder size above INT32_MAX", nullptr, u32(e + "hidden", 0x80000000u),
         "granite: encoder hparams must be positive"},
        {"encoder heads", nullptr, u32(e + "n_heads", 8),
         "granite: encoder n_heads * head_dim (8 * 8) != hidden (32)"},
        {"context", nullptr, u32(e + "context_size", 7), "granite: context_size (7) > max_pos_emb (6)"},
        {"projector input", nullptr, u32(p + "encoder_hidden_size", 32),
         "granite: prj.encoder_hidden_size (32) does not match hidden*(1+|cat_hidden_layers|) = 32 * (1 + 1) = 64"},
        {"block 0", nullptr, cat({0}), "granite: cat_hidden_layers entry 0 out of range [1, 2]"},
        {"block past the last", nullptr, cat({3}), "granite: cat_hidden_layers entry 3 out of range [1, 2]"},
        {"block list type", nullptr,
         [](GgufFixture& f) { f.set_u32("stt.granite.encoder.cat_hidden_layers", 1); },
         "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        {"projector size", nullptr, u32(p + "intermediate", 0),
         "granite: projector hparams must be positive"},
        {"projector heads", nullptr, u32(p + "n_heads", 3),
         "granite: projector hidden (16) not divisible by n_heads (3)"},
        {"projector act", nullptr, str(p + "hidden_act", "relu"),
         "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
        {"projector positions", nullptr, str(p + "position_embedding_type", "rotary"),
         "granite: unsupported projector position_embedding_type \"rotary\" (only absolute)"},
        {"decoder size", nullptr, u32(d + "intermediate_size", 0),
         "granite: decoder hparams must be positive"},
        {"kv heads", nullptr, u32(d + "n_kv_heads", 3),
         "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder heads", nullptr, u32(d + "head_dim", 4),
         "granite: dec n_heads * head_dim (4 * 4) != hidden (32)"},
        {"decoder act", nullptr, str(d + "hidden_act", "gelu"),
         "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"multiplier", nullptr, f32(d + "residual_multiplier", 0.0f),
         "granite: decoder multipliers must be > 0 (emb=1.5, logits=2, attn=0.25, residual=0)"},
        {"front end", nullptr, str("stt.frontend.type", "fbank"),
         "granite: unsupported frontend type \"fbank\""},
        {"normalisation", nullptr, str("stt.frontend.normalize", "global"),
         "granite: unsupported frontend normalize \"global\" (only \"per_utterance\")"},
        {"mel norm", nullptr, str("stt.frontend.mel_norm", "slaney"),
         "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"stacked width", nullptr, u32(e + "input_dim", 30),
         "granite: encoder input_dim (30) != 2 * num_mels (16)"},
        {"queries", nullptr, u32("stt.granite.window_size", 8),
         "granite: window_size / downsample_rate (8 / 2) must give 3 queries per window"},
        {"no downsampling", nullptr, u32("stt.granite.downsample_rate", 0),
         "granite: window_size / downsample_rate (6 / 0) must give 3 queries per window"},
        {"even kernel", nullptr, u32(e + "conv_kernel_size", 4), "granite: conv_kernel_size (4) must be odd"},
        {"odd head", nullptr,
         [](GgufFixture& f) {
             // Three keys change so that only the parity rule is broken: 32 heads of width 1 still
             // make the hidden size 32, and 32 is still divisible by 16 key-value heads.
             f.set_u32("stt.granite.decoder.n_heads", 32);
             f.set_u32("stt.granite.decoder.n_kv_heads", 16);
             f.set_u32("stt.granite.decoder.head_dim", 1);
         },
         "granite: decoder head_dim (1) must be even"},
        {"huge widths", nullptr, u32(e + "feedforward_mult", 0x7fffffffu),
         "granite: encoder or decoder widths exceed the supported size"},
        {"missing key", nullptr, [&](GgufFixture& f) { f.remove((d + "rope_theta").c_str()); },
         "granite: required KV \"stt.granite.decoder.rope_theta\" missing or wrong type"},
        {"mistyped key", nullptr, str(e + "n_layers", "2"),
         "granite: required KV \"stt.granite.encoder.n_layers\" missing or wrong type"},
        {"mistyped optional", nullptr, u32(d + "tie_word_embeddings", 1),
         "granite: optional KV \"stt.granite.decoder.tie_word_embeddings\" has wrong type"},
        {"audio piece", without({GraniteTokens::kAudio}), nullptr,
         "granite: tokenizer missing required piece \"<|audio|>\""},
        {"two pieces", without({GraniteTokens::kPad, GraniteTokens::kEndOfText}), nullptr,
         "granite: tokenizer missing required piece \"<|end_of_text|>\""},
        {"vocabulary", nullptr, u32(d + "vocab_size", 300),
         "granite: tokenizer vocab (262) != decoder vocab_size (300)"},
        {"no eos", nullptr, [](GgufFixture& f) { f.remove("tokenizer.ggml.eos_token_id"); },
         "granite: tokenizer has no eos_token_id"},
        {"gate and up of two types",
         [](GraniteFixtureConfig& c) { c.f16.insert("dec.blocks.1.ffn.up.weight"); }, nullptr,
         "granite: tensors \"dec.blocks.1.ffn.gate.weight\" and \"dec.blocks.1.ffn.up.weight\" are read by one product but differ in type (f32 and f16)"},
        {"missing head", [](GraniteFixtureConfig& c) { c.omit.insert("dec.output.weight"); }, nullptr,
         "granite: missing tensor \"dec.output.weight\""},
        {"missing block tensor",
         [](GraniteFixtureConfig& c) { c.omit.insert("enc.blocks.1.conv.bn.running_var"); }, nullptr,
         "granite: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
    };
    engine_test::expect_each_refused(&engine_test::fill_granite_fixture, cases);
    // Block 2 is the top of the range whose neighbour 3 was refused above. The list still has one
    // entry, so the projector input stays 64 and no other check fails.
    TempDir dir;
    // The last block is a valid choice, and swish is silu by another name.
    EXPECT_EQ(load_status_of(write_with(dir, {}, cat({2}))), TRANSCRIBE_OK);
    EXPECT_EQ(load_status_of(write_with(dir, {}, str(d + "hidden_act", "swish"))), TRANSCRIBE_OK);
}

}  // namespace
