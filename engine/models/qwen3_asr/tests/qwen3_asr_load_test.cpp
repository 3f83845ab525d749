// Loading Qwen3-ASR model files: what a good file gives (capabilities, chat
// pieces, front end, caches, flash switches) and the exact refusal of every
// damaged one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/qwen3_asr/qwen3_asr_model.h"
#include "engine/models/qwen3_asr/tests/support/qwen3_asr_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/load_checks.h"
#include "engine/testing/scoped_env.h"
#include "transcribe.h"

namespace {

using transcribe_test::ScopedEnv;

using engine_test::load_status_of;
using engine_test::Qwen3Engine;
using engine_test::Qwen3FixtureConfig;
using engine_test::Qwen3Tokens;
using transcribe_test::GgufFixture;
using transcribe_test::TempDir;

// Keys are built as kDec + "name", a temporary std::string. Taking c_str() inside the call itself
// is fine, because the temporary lives until the full expression ends; keeping that pointer for a
// later statement would leave it dangling.
const std::string kDec = "stt.qwen3_asr.decoder.";

// Writes a fixture with a change made to its keys after filling.
std::string write_with(const TempDir& dir, const Qwen3FixtureConfig& c,
                       const engine_test::KeyChange& change) {
    return engine_test::write_changed(dir, &engine_test::fill_qwen3_fixture, c, change);
}

// Checks one loaded model from several sides: the fields the loader filled, the public
// capabilities, the session's cache, and the requests the family turns down. The config stays at
// its defaults, so the expected numbers come from the fixture's own constants.
TEST(Qwen3AsrLoad, GoodFileGivesModelAndSession) {
    TempDir dir;
    Qwen3FixtureConfig c;
    // Without the two optional switches the file still loads: both default on.
    const std::string path = write_with(dir, c, [](GgufFixture& f) {
        f.remove((kDec + "tie_word_embeddings").c_str());
        f.remove((kDec + "rope_mrope_interleaved").c_str());
    });
    // The trailing 1 is the KV precision that the cache checks further down rely on. An engine
    // built from the path alone gets an F16 cache, as the next test shows.
    Qwen3Engine e(path, 0, 1);
    // These two checks are ASSERTs because the lines after them read through the model and the
    // session; after a failed load there would be nothing to read.
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    ASSERT_NE(e.session, nullptr);
    const auto& m = e.qwen_model();
    EXPECT_EQ(m.arch, &transcribe::families::qwen3_asr);
    // Addresses are compared, so a lookup by name must give the very object that the loaded model
    // points to, not an equal copy.
    EXPECT_EQ(transcribe::find_arch_ops("qwen3_asr"), &transcribe::families::qwen3_asr);
    EXPECT_EQ(m.variant, "qwen3-asr");
    EXPECT_FALSE(m.backend_name.empty());
    EXPECT_EQ(m.vocab_count, Qwen3Tokens::kVocab);
    EXPECT_EQ(m.eos_id, Qwen3Tokens::kImEnd);
    EXPECT_EQ(m.chat_ids.im_start, Qwen3Tokens::kImStart);
    EXPECT_EQ(m.chat_ids.im_end, Qwen3Tokens::kImEnd);
    // The two bytes are UTF-8 for U+010A, the character that byte-level BPE vocabularies use for
    // the newline byte: 0x0A + 0x100 = 0x10A. A raw "\n" is not how the piece is spelled there.
    EXPECT_EQ(m.chat_ids.newline, engine_test::qwen3_token("\xC4\x8A"));
    EXPECT_EQ(m.chat_ids.assistant, Qwen3Tokens::kAssistant);
    EXPECT_EQ(m.chat_template, "{{ messages }}");
    ASSERT_TRUE(m.frontend.has_value());
    EXPECT_EQ(m.frontend->config().normalize, "global");
    EXPECT_FLOAT_EQ(m.frontend->config().global_log_mel_max, 1.5f);
    EXPECT_EQ(m.hparams.fe_chunk_length, 30u);
    EXPECT_EQ(m.hparams.fe_n_samples, 0u);
    for (const auto& l : m.weights.dec_layers) {
        // The feed-forward gate and up matrices end up in one tensor. ne[0] is the input width,
        // and ne[1] counts the rows of both halves, hence twice the intermediate size. Sharing a
        // tensor is also why the two must have the same type, which the refusal table below
        // checks.
        ASSERT_NE(l.gate_up, nullptr);
        EXPECT_EQ(l.gate_up->ne[0], c.hidden);
        EXPECT_EQ(l.gate_up->ne[1], 2 * c.intermediate);
    }

    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, 0);
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(caps.n_languages, 0);
    // Of the 4096 positions 304 are set aside, and each of the other 3792 stands for 80 ms of
    // audio, giving 303360 ms. The product before the division is 4853760000, too large for 32
    // bits, so the int64_t on the first factor is needed.
    EXPECT_EQ(caps.max_audio_ms, int64_t{160} * (4096 - 304) * 8000 / 16000);

    // KV precision 1 holds an F32 cache of 2048 positions from the start.
    EXPECT_EQ(e.qwen().kv.n_ctx, 2048);
    // The cache tensor must exist before its type can be read on the next line.
    ASSERT_NE(e.qwen().kv.k, nullptr);
    EXPECT_EQ(e.qwen().kv.k->type, GGML_TYPE_F32);
    EXPECT_TRUE(e.qwen().use_flash_enc);
    EXPECT_TRUE(e.qwen().use_flash_dec);

    // The family writes no timestamps, translates nothing and takes no
    // extension record.
    const std::vector<float> pcm = engine_test::qwen3_test_audio(1600, 1);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    EXPECT_EQ(transcribe_run(e.session, pcm.data(), 1600, &p), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
    // Starting again from defaults drops the timestamp request. Without this the translate call
    // would carry both requests, and its refusal could come from the wrong one.
    transcribe_run_params_init(&p);
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    EXPECT_EQ(transcribe_run(e.session, pcm.data(), 1600, &p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    // The size member states the record's true length, 8 + 4 + 4 = 16 bytes, so the record is
    // consistent in itself and is still refused.
    struct {
        uint64_t size;
        uint32_t tag;
        uint32_t pad;
    } ext{16, 0x54534554u, 0};
    transcribe_run_params_init(&p);
    p.ext = &ext;
    EXPECT_EQ(transcribe_run(e.session, pcm.data(), 1600, &p), TRANSCRIBE_ERR_INVALID_ARG);
    // Null run parameters are accepted elsewhere, so these two refusals concern the audio alone:
    // first a null pointer with a positive count, then a real buffer with a count of 0.
    EXPECT_EQ(transcribe_run(e.session, nullptr, 1600, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_run(e.session, pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
}

// Builds several engines from one file, so a difference between their sessions comes from the
// precision or the environment and not from the model.
TEST(Qwen3AsrLoad, SessionsFollowPrecisionAndFlashSwitches) {
    TempDir dir;
    const std::string path = engine_test::write_qwen3_fixture(dir, "m.gguf", {});
    engine_test::expect_sessions_follow_switches<Qwen3Engine>(path);
    {
        // The default precision keeps an F16 cache too.
        Qwen3Engine e(path);
        ASSERT_NE(e.session, nullptr);
        EXPECT_EQ(e.qwen().kv.k->type, GGML_TYPE_F16);
    }
    {
        // Set before the engine is built, since the session picks its flash switches while it is
        // being created. The enclosing braces end the override before the refusal check below.
        ScopedEnv force("TRANSCRIBE_FORCE_FLASH", "1");
        Qwen3Engine e(path);
        EXPECT_TRUE(e.qwen().use_flash_enc);
        EXPECT_TRUE(e.qwen().use_flash_dec);
    }
    // A session of another family's model is refused.
    transcribe_session* s = nullptr;
    // This model is default-built and never went through the loader. init_context is called
    // directly, and on refusal it must leave the session pointer null, so there is nothing to
    // free.
    transcribe::qwen3_asr::QwenAsrModel other;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    EXPECT_EQ(transcribe::qwen3_asr::init_context(&other, &sp, &s), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(s, nullptr);
}

// Pins the edges of the formula used above, 80 ms for each position beyond 304. 305 positions
// leave one, so 80 ms; 304 leave none; 1 position would give -303 * 80 = -24240, and the result
// must be held at 0.
TEST(Qwen3AsrLoad, MaxAudioFollowsThePositionBudget) {
    TempDir dir;
    for (auto [positions, expected] : {std::pair{304, 0}, std::pair{305, 80}, std::pair{1, 0}}) {
        Qwen3FixtureConfig c;
        c.max_positions = positions;
        transcribe_model* model = nullptr;
        // A budget too small for any audio is not a load error: the file must load even with a
        // single position, and only the reported maximum shows the limit.
        ASSERT_EQ(transcribe_model_load_file(engine_test::write_qwen3_fixture(dir, "m.gguf", c).c_str(),
                                             nullptr, &model),
                  TRANSCRIBE_OK);
        transcribe_capabilities caps;
        transcribe_capabilities_init(&caps);
        ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_OK);
        EXPECT_EQ(caps.max_audio_ms, expected) << positions;
        // The handle is a raw pointer, so each turn frees its own model before the next turn
        // writes m.gguf again.
        transcribe_model_free(model);
    }
}

using BadFile = engine_test::DamagedFile<Qwen3FixtureConfig>;

// A case holds a name, an optional change to the config, an optional change to the keys and the
// exact message. The config change shapes what gets filled in; the key change edits the result.
// Because messages are compared, a case must trip its own check before another one, so reordering
// checks in the loader can break cases here.
TEST(Qwen3AsrLoad, EveryCheckRefusesWithItsMessage) {
    // The helper returns a callable that takes the fixture. u32(key, value) can therefore stand in
    // the table as a key change, while u32(key, value)(f) applies it at once, as the sections case
    // does.
    const auto u32 = &engine_test::set_u32_key;
    // Values are written unsigned but reported as signed 32-bit numbers, so large ones wrap:
    // 4000000000 - 4294967296 = -294967296, and 3000000000 becomes -1294967296. Range checks must
    // therefore reject negatives as well. Token ids run from 0 to 39, so 40 is the first one
    // outside.
    const std::vector<BadFile> cases = {
        {"encoder layers", nullptr, u32("stt.qwen3_asr.encoder.n_layers", 0),
         "qwen3_asr: encoder hparams must be positive"},
        {"encoder heads", nullptr, u32("stt.qwen3_asr.encoder.d_model", 30),
         "qwen3_asr: encoder d_model (30) not divisible by n_heads (4)"},
        {"decoder width", nullptr, u32(kDec + "intermediate_size", 0),
         "qwen3_asr: decoder hparams must be positive"},
        {"kv heads", nullptr, u32(kDec + "n_kv_heads", 3),
         "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
        {"hidden act", nullptr, [](GgufFixture& f) { f.set_str((kDec + "hidden_act").c_str(), "gelu"); },
         "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"encoder act", nullptr,
         [](GgufFixture& f) { f.set_str("stt.qwen3_asr.encoder.activation", "relu"); },
         "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
        {"front end", nullptr, [](GgufFixture& f) { f.set_str("stt.frontend.type", "fbank"); },
         "qwen3_asr: unsupported frontend type \"fbank\""},
        {"untied", nullptr, [](GgufFixture& f) { f.set_bool((kDec + "tie_word_embeddings").c_str(), false); },
         "qwen3_asr: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
        {"sections", [](Qwen3FixtureConfig& c) { c.head_dim = 128; },
         [&](GgufFixture& f) {
             // The three sections must add up to half the head width, one entry for each rotated
             // pair. With head_dim 128 that is 64, but 24 + 20 + 16 makes 60. The wide-heads test
             // below uses 20 for the last section and loads.
             u32(kDec + "rope_mrope_section_t", 24)(f);
             u32(kDec + "rope_mrope_section_h", 20)(f);
             u32(kDec + "rope_mrope_section_w", 16)(f);
         },
         "qwen3_asr: mrope_section t+h+w (60) != head_dim/2 (64); single-modality RoPE reduction no longer valid"},
        {"not interleaved", nullptr,
         [](GgufFixture& f) { f.set_bool((kDec + "rope_mrope_interleaved").c_str(), false); },
         "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
         "MRoPE layout"},
        {"output width", nullptr, u32("stt.qwen3_asr.encoder.output_dim", 16),
         "qwen3_asr: enc_output_dim (16) != dec_hidden (32); audio injection requires matching dims"},
        {"chunk length type", nullptr, [](GgufFixture& f) { f.set_i32("stt.frontend.chunk_length", 30); },
         "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
        {"required key", nullptr, [](GgufFixture& f) { f.remove((kDec + "rope_theta").c_str()); },
         "qwen3_asr: required KV \"stt.qwen3_asr.decoder.rope_theta\" missing or wrong type"},
        {"required key type", nullptr, [](GgufFixture& f) { f.set_i32("stt.frontend.hop_length", 160); },
         "qwen3_asr: required KV \"stt.frontend.hop_length\" missing or wrong type"},
        {"optional key type", nullptr, [](GgufFixture& f) { f.set_u32("stt.frontend.pad_mode", 1); },
         "qwen3_asr: optional KV \"stt.frontend.pad_mode\" has wrong type"},
        {"chat piece",
         [](Qwen3FixtureConfig& c) {
             // The whole vocabulary is copied into the config before one entry is renamed. The
             // list keeps its 40 tokens, so the vocabulary size still matches and the lookup of
             // the missing chat piece is what fails.
             c.tokens = engine_test::qwen3_vocabulary();
             c.tokens[Qwen3Tokens::kImEnd] = "<|im_stop|>";
         },
         nullptr, "qwen3_asr: chat-template piece \"<|im_end|>\" not in tokenizer"},
        {"vocabulary", nullptr, u32(kDec + "vocab_size", 41),
         "qwen3_asr: tokenizer vocab (40) != decoder vocab_size (41)"},
        {"no eos", nullptr, [](GgufFixture& f) { f.remove("tokenizer.ggml.eos_token_id"); },
         "qwen3_asr: GGUF tokenizer has no eos_token_id"},
        {"audio id", nullptr, u32("stt.qwen3_asr.audio_token_id", 40),
         "qwen3_asr: audio_token_id=40 is outside the vocabulary of 40 tokens"},
        {"audio start id", nullptr, u32("stt.qwen3_asr.audio_start_token_id", 4000000000u),
         "qwen3_asr: audio_start_token_id=-294967296 is outside the vocabulary of 40 tokens"},
        {"audio end id", nullptr, u32("stt.qwen3_asr.audio_end_token_id", 41),
         "qwen3_asr: audio_end_token_id=41 is outside the vocabulary of 40 tokens"},
        {"odd heads", [](Qwen3FixtureConfig& c) { c.head_dim = 17; }, nullptr,
         "qwen3_asr: decoder head_dim=17 is odd; the rotary embedding turns pairs"},
        {"chunk width", nullptr, u32("stt.qwen3_asr.encoder.n_window", 0),
         "qwen3_asr: encoder n_window=0 is outside 1..4096"},
        {"huge front end", nullptr, u32("stt.frontend.n_fft", 3000000000u),
         "qwen3_asr: front end n_fft -1294967296 is outside 2..8192"},
        {"missing conv", [](Qwen3FixtureConfig& c) { c.omit.insert("enc.conv.1.weight"); }, nullptr,
         "qwen3_asr: missing tensor \"enc.conv.1.weight\""},
        {"missing embeddings", [](Qwen3FixtureConfig& c) { c.omit.insert("dec.token_embd.weight"); }, nullptr,
         "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
        {"embedding width", [](Qwen3FixtureConfig& c) { c.omit.insert("dec.token_embd.weight"); },
         [](GgufFixture& f) {
             // The config leaves the regular tensor out so that this one can take its name.
             // Dimensions are in ggml order, row width first: 31 instead of the hidden size 32.
             f.add_f32("dec.token_embd.weight", {31, 40}, std::vector<float>(31 * 40, 0.0f));
         },
         "qwen3_asr: dec.token_embd.weight ne[0]=31, expected 32"},
        {"embedding rows", [](Qwen3FixtureConfig& c) { c.omit.insert("dec.token_embd.weight"); },
         [](GgufFixture& f) {
             // Here the width is right, so the check moves on to the rows: 39 against a vocabulary
             // of 40.
             f.add_f32("dec.token_embd.weight", {32, 39}, std::vector<float>(32 * 39, 0.0f));
         },
         "qwen3_asr: dec.token_embd.weight ne[1]=39, expected 40"},
        {"embedding of three dimensions",
         [](Qwen3FixtureConfig& c) { c.omit.insert("dec.token_embd.weight"); },
         [](GgufFixture& f) {
             // The first two dimensions are both correct, and F32 passes in the two cases above,
             // so the third dimension is what gets this tensor refused.
             f.add_f32("dec.token_embd.weight", {32, 40, 2}, std::vector<float>(32 * 40 * 2, 0.0f));
         },
         "qwen3_asr: dec.token_embd.weight has unsupported type f32 or rank"},
        {"gate and up types",
         [](Qwen3FixtureConfig& c) { c.type_override["dec.blocks.1.ffn.up.weight"] = GGML_TYPE_F16; },
         nullptr, "qwen3_asr: ffn gate/up dtype mismatch at layer 1 (0 vs 1)"},
    };
    // All cases start from the same fill function, so what differs from a good file is just the
    // listed change. In the last message the numbers are ggml type values, 0 for F32 and 1 for
    // F16.
    engine_test::expect_each_refused(&engine_test::fill_qwen3_fixture, cases);
    TempDir dir;
}

// The accepted counterpart of the sections case: the same head width, with sections that add up.
TEST(Qwen3AsrLoad, WideHeadsWithMatchingSectionsLoad) {
    TempDir dir;
    Qwen3FixtureConfig c;
    c.head_dim = 128;
    // Two heads of 128 make 256 channels, far more than the hidden size of 32, so head_dim must be
    // read from the file and not derived as hidden / heads, which would give 16. One KV head
    // divides the two heads evenly.
    c.dec_heads = 2;
    c.kv_heads = 1;
    const std::string path = write_with(dir, c, [](GgufFixture& f) {
        // 24 + 20 + 20 = 64, exactly half of 128.
        f.set_u32((kDec + "rope_mrope_section_t").c_str(), 24);
        f.set_u32((kDec + "rope_mrope_section_h").c_str(), 20);
        f.set_u32((kDec + "rope_mrope_section_w").c_str(), 20);
    });
    EXPECT_EQ(load_status_of(path), TRANSCRIBE_OK);
}

// The tables are optional in the file, but one that is present has to match the front end. A table
// of the wrong shape or type must fail the load and not be passed over in favour of a computed
// one.
TEST(Qwen3AsrLoad, FrontEndTablesAreCheckedWhenPresent) {
    TempDir dir;
    // A window table of the right size is taken; one of another size or type
    // fails the load.
    const std::string good = write_with(
        dir, {}, [](GgufFixture& f) { f.add_f32("frontend.window", {400}, std::vector<float>(400, 1.0f)); });
    Qwen3Engine e(good);
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    // The table holds only ones, while a tapered window would begin near 0, so this first value
    // shows that the file's table is in use.
    EXPECT_EQ(e.qwen_model().frontend->window()[0], 1.0);
    // Each lambda has its own type, so std::function gives them a common one to sit in a vector.
    // The cases differ from a good table in one respect each: length 399 for 400, F16 for F32, and
    // a filterbank of an unexpected shape.
    for (auto add : std::vector<std::function<void(GgufFixture&)>>{
             [](GgufFixture& f) { f.add_f32("frontend.window", {399}, std::vector<float>(399, 1.0f)); },
             [](GgufFixture& f) { f.add_f16("frontend.window", {400}, std::vector<float>(400, 1.0f)); },
             [](GgufFixture& f) {
                 // The value count agrees with the stated shape, so the tensor is well formed in
                 // itself and is refused for its dimensions.
                 f.add_f32("frontend.mel_filterbank", {201, 127}, std::vector<float>(201 * 127, 0.0f));
             },
         }) {
        EXPECT_EQ(load_status_of(write_with(dir, {}, add)), TRANSCRIBE_ERR_GGUF_LOAD);
    }
}

}  // namespace
