// Loading Granite Speech NAR model files and the family's host tables: the
// exact refusal of every damaged file, the longest audio, and the BPE CTC
// hypothesis, text slots and final collapse.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/granite_speech_nar/nar_decode.h"
#include "engine/models/granite_speech_nar/nar_model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/granite_nar_fixture.h"
#include "engine/testing/load_checks.h"
#include "engine/testing/log_capture.h"

namespace {

using engine_test::GraniteNarFixtureConfig;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Loads a model in the constructor and frees it in the destructor. A failed load is kept in status
// instead of being reported, so a test has to check status before it uses the model. Copying is
// deleted because two copies would free the same model.
struct Loaded {
    transcribe_model* model = nullptr;
    transcribe_status status = TRANSCRIBE_OK;
    explicit Loaded(const std::string& path) {
        status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    }
    ~Loaded() {
        if (model != nullptr) transcribe_model_free(model);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    // Valid only after a successful load of a file of this family, since the downcast is not
    // checked.
    const transcribe::granite_nar::GraniteNarModel& nar() const {
        return *static_cast<const transcribe::granite_nar::GraniteNarModel*>(model);
    }
};

// Loads the default fixture and checks what the loader derives from it, then a second file with
// the optional parts left out.
TEST(GraniteNarLoad, GoodFilesAndTheirDefaults) {
    TempDir dir;
    {
        Loaded m(engine_test::write_granite_nar_fixture(dir, "nar.gguf", {}));
        ASSERT_EQ(m.status, TRANSCRIBE_OK);
        // Compares addresses: the registry has to return this family's own table, not an equal
        // copy.
        EXPECT_EQ(transcribe::find_arch_ops("granite_speech_nar"), &transcribe::families::granite_speech_nar);
        EXPECT_EQ(transcribe::families::granite_speech_nar.run_batch, nullptr);
        EXPECT_EQ(m.nar().variant, "granite-speech-nar");
        EXPECT_EQ(m.nar().hparams.eos_id, engine_test::GraniteNarTokens::kEndOfText);
        EXPECT_EQ(m.nar().hparams.ctc_chars, (std::vector<std::string>{"_", "a", "b"}));
        EXPECT_NE(m.nar().weights.bpe_w, nullptr);
        for (const auto& b : m.nar().weights.enc) EXPECT_NE(b.bn_shift, nullptr);
        transcribe_capabilities caps;
        transcribe_capabilities_init(&caps);
        ASSERT_EQ(transcribe_model_get_capabilities(m.model, &caps), TRANSCRIBE_OK);
        EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
        EXPECT_EQ(caps.translate, 0);
        // Windows of 6 rows give 3 queries: (4096 - 256) / 3 windows of 120 ms.
        EXPECT_EQ(caps.max_audio_ms, int64_t{1280} * 6 * 160 * 2000 / 16000);
        transcribe_session* s = nullptr;
        transcribe_model other;
        // Only arch is set on this bare model, so session_init has to refuse it by its family
        // before relying on anything a loaded model would hold.
        other.arch = &transcribe::families::granite_speech;
        EXPECT_EQ(transcribe::granite_nar::session_init(&other, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARG);
    }
    // No layer list means the last block alone; no BPE head means no BPE tensors.
    GraniteNarFixtureConfig c;
    // An empty list in the config has to load as {-1}, an index counted from the end.
    c.layer_indices = {};
    c.bpe_dim = 0;
    Loaded m(engine_test::write_granite_nar_fixture(dir, "nar.gguf", c));
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_EQ(m.nar().hparams.layer_indices, std::vector<int32_t>{-1});
    EXPECT_EQ(m.nar().weights.bpe_w, nullptr);
}

// Sets only the fields the formula needs. A window of 15 rows lasts 300 ms and gives 15 / 5 = 3
// queries; (4096 - 256) / 3 = 1280 windows, so 384000 ms.
TEST(GraniteNarLoad, LongestAudioFollowsWindowsAndContext) {
    transcribe::granite_nar::Hparams hp;
    hp.prj_block_size = 15;
    hp.prj_downsample_rate = 5;
    hp.fe_hop_length = 160;
    hp.fe_sample_rate = 16000;
    hp.dec_max_positions = 4096;
    EXPECT_EQ(transcribe::granite_nar::max_audio_ms(hp), 384000);
    // 256 positions are held back from the audio, so a context of exactly 256 leaves room for no
    // window.
    hp.dec_max_positions = 256;
    EXPECT_EQ(transcribe::granite_nar::max_audio_ms(hp), 0);
    hp.dec_max_positions = 4096;
    // 15 / 16 rounds down to 0 queries, which must give 0 and not a division by zero.
    hp.prj_downsample_rate = 16;
    EXPECT_EQ(transcribe::granite_nar::max_audio_ms(hp), 0) << "more rows per query than a window holds";
    // A rate of 0 falls back to three queries per window, the same count as 15 / 5 above, so the
    // result is equal.
    hp.prj_downsample_rate = 0;
    EXPECT_EQ(transcribe::granite_nar::max_audio_ms(hp), 384000) << "three queries";
}

using BadFile = engine_test::DamagedFile<GraniteNarFixtureConfig>;

// Each case starts from the good fixture and breaks it in one respect, either through the config
// before the tensors are written or through the finished file. The text must match exactly, so a
// case also pins which check speaks when a change upsets several.
TEST(GraniteNarLoad, EveryCheckRefusesWithItsMessage) {
    const auto u32 = &engine_test::set_u32_key;
    // The lambdas below capture these prefixes by reference, so they have to stay alive until the
    // cases have run.
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.",
                      t = "stt.granite_nar.text.";
    // Several values sit right at an edge. Blank 20 is one past the last of 20 classes. With blank
    // 0 classes shift down by one, so 260 classes reach id 258 while the vocabulary ends at 257.
    // Hidden 0x80000000 is INT32_MAX + 1 and must not pass as a signed size. Input width 30 misses
    // 2 * 16 = 32.
    const std::vector<BadFile> cases = {
        {"layer count", nullptr, u32(p + "num_encoder_layers", 1),
         "granite_nar: prj_num_encoder_layers (1) != len(enc_layer_indices) (2)"},
        {"llm width", nullptr, u32(p + "llm_dim", 16), "granite_nar: dec_hidden (32) != prj_llm_dim (16)"},
        {"layer list type", nullptr, u32(e + "layer_indices", 1),
         "granite_nar: encoder.layer_indices wrong type"},
        {"chars type", nullptr, u32("stt.granite_nar.ctc_chars", 1), "granite_nar: ctc_chars wrong type"},
        {"missing key", nullptr, [&](GgufFixture& f) { f.remove((t + "rope_theta").c_str()); },
         "granite_nar: required KV \"stt.granite_nar.text.rope_theta\" missing or wrong type"},
        {"no blank", nullptr, [&](GgufFixture& f) { f.remove((e + "bpe_blank_id").c_str()); },
         "granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"},
        {"blank as text", nullptr, [&](GgufFixture& f) { f.set_str((e + "bpe_blank_id").c_str(), "0"); },
         "granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"},
        {"blank past the classes", nullptr, u32(e + "bpe_blank_id", 20),
         "granite_nar: bpe_blank_id (20) not below bpe_output_dim (20)"},
        {"classes past the vocabulary", nullptr, u32(e + "bpe_output_dim", 260),
         "granite_nar: BPE classes (260, blank 0) map outside the decoder vocabulary (258)"},
        {"one block", nullptr,
         [&](GgufFixture& f) {
             // The list is rewritten together with the block count and keeps two entries, so it
             // still agrees with the projector's layer count and the block minimum is what gets
             // refused.
             f.set_u32((e + "n_layers").c_str(), 1);
             f.set_i32_array((e + "layer_indices").c_str(), {1, -1});
         },
         "granite_nar: encoder needs at least 2 blocks for its self-conditioning (n_layers=1)"},
        {"size above INT32_MAX", nullptr, u32(e + "hidden", 0x80000000u),
         "granite_nar: encoder hparams must be positive"},
        {"stacked width", nullptr, u32(e + "input_dim", 30),
         "granite_nar: encoder input_dim (30) != 2 * num_mels (16)"},
        {"encoder heads", nullptr, u32(e + "n_heads", 8),
         "granite_nar: encoder n_heads * head_dim (8 * 8) != hidden (32)"},
        {"context", nullptr, u32(e + "context_size", 7), "granite_nar: context_size (7) > max_pos_emb (6)"},
        {"even kernel", nullptr, u32(e + "conv_kernel_size", 4),
         "granite_nar: conv_kernel_size (4) must be odd"},
        {"encoder width", nullptr, u32(p + "encoder_dim", 16),
         "granite_nar: projector encoder_dim (16) != encoder hidden (32)"},
        {"groups", nullptr, u32(p + "downsample_rate", 4),
         "granite_nar: projector block_size (6) not divisible by downsample_rate (4)"},
        {"projector", nullptr, u32(p + "n_heads", 0), "granite_nar: projector hparams must be positive"},
        {"decoder", nullptr, u32(t + "intermediate", 0), "granite_nar: decoder hparams must be positive"},
        {"kv heads", nullptr, u32(t + "n_kv_heads", 3),
         "granite_nar: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"vocabulary", nullptr, u32(t + "vocab_size", 300),
         "granite_nar: tokenizer vocab (258) != dec_vocab_size (300)"},
        {"no eos", nullptr, [](GgufFixture& f) { f.remove("tokenizer.ggml.eos_token_id"); },
         "granite_nar: tokenizer has no eos_token_id"},
        {"missing BPE head", [](GraniteNarFixtureConfig& c) { c.omit.insert("enc.ctc_bpe.bias"); }, nullptr,
         "granite_nar: missing tensor \"enc.ctc_bpe.bias\""},
        {"missing layer norm", [](GraniteNarFixtureConfig& c) { c.omit.insert("prj.layer_norms.1.weight"); },
         nullptr, "granite_nar: missing tensor \"prj.layer_norms.1.weight\""},
    };
    engine_test::expect_each_refused(&engine_test::fill_granite_nar_fixture, cases);
}

// Checks the decoder on hand-made logits: frames are pooled in windows weighted by importance, the
// best class of each window is taken, repeats are merged and blanks removed.
TEST(GraniteNarDecode, BpeCtcHypothesis) {
    using transcribe::granite_nar::bpe_ctc_decode;
    // Four classes; one row per frame with the class to win at 1.
    auto rows = [](std::vector<int32_t> winners) {
        std::vector<float> logits;
        for (int32_t w : winners) {
            for (int32_t j = 0; j < 4; ++j) logits.push_back(j == w ? 1.0f : 0.0f);
        }
        return logits;
    };
    struct Case {
        const char* what;
        std::vector<float> importance;
        std::vector<int32_t> winners;
        int32_t pool, blank;
        std::vector<int32_t> out;
    };
    // With blank 0, class k is written as k - 1: windows won by 3 and 2 give {2, 1}. Equal
    // neighbours merge unless a blank or a window of zero importance lies between them. With
    // another blank the classes keep their numbers, yet class 0 is still dropped. Three frames in
    // pools of 2 leave a last window of one frame. In the last case the 0.9 frame outweighs the
    // 0.1 frame, so class 2 wins and becomes 1.
    const std::vector<Case> cases = {
        {"blank 0 shifts down", {1, 1, 1, 1}, {3, 3, 2, 2}, 2, 0, {2, 1}},
        {"neighbours merge", {1, 1, 1, 1}, {3, 3, 3, 3}, 2, 0, {2}},
        {"blank separates", {1, 1, 1, 1, 1, 1}, {3, 3, 0, 0, 3, 3}, 2, 0, {2, 2}},
        {"silent window separates", {1, 1, 0, 0, 1, 1}, {3, 3, 3, 3, 3, 3}, 2, 0, {2, 2}},
        {"other blank keeps classes", {1, 1, 1, 1}, {1, 1, 2, 2}, 2, 3, {1, 2}},
        {"class 0 counts as blank", {1, 1, 1, 1}, {0, 0, 2, 2}, 2, 3, {2}},
        {"last short window", {1, 1, 1}, {3, 3, 1}, 2, 0, {2, 0}},
        {"weights follow importance", {0.9f, 0.1f}, {2, 1}, 2, 0, {1}},
    };
    for (const Case& c : cases) {
        // Starts with a stale value to show that the decoder replaces the vector and does not
        // append to it.
        std::vector<int32_t> out = {99};
        bpe_ctc_decode(c.importance, rows(c.winners), 4, static_cast<int32_t>(c.winners.size()), c.pool,
                       c.blank, out);
        EXPECT_EQ(out, c.out) << c.what;
    }
    std::vector<int32_t> out = {99};
    LogCapture log;
    // One importance entry for two frames is refused: the output is emptied and an error logged.
    bpe_ctc_decode({1.0f}, rows({1, 1}), 4, 2, 2, 0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.has("granite_nar BPE CTC: importance has 1 entries, need >= 2", 3));
    // With a single class, and that one the blank, the result is empty whatever the logits say.
    bpe_ctc_decode({1, 1}, {5, 5}, 1, 2, 1, 0, out);
    EXPECT_TRUE(out.empty()) << "one class is all blank";
}

TEST(GraniteNarDecode, SlotsAndCollapse) {
    using transcribe::granite_nar::collapse_argmax;
    using transcribe::granite_nar::interleave_slots;
    constexpr int32_t eos = 9;
    std::vector<int32_t> text;
    // n tokens take 2n + 1 slots, an eos on both sides of each, padded with eos to at least 8.
    // Three tokens give 7 and one pad, four give 9 and none, and no tokens give 8. The same vector
    // is reused, so each call must replace its contents.
    interleave_slots({4, 5, 6}, eos, text);
    EXPECT_EQ(text, (std::vector<int32_t>{eos, 4, eos, 5, eos, 6, eos, eos}));
    interleave_slots({1, 2, 3, 4}, eos, text);
    EXPECT_EQ(text, (std::vector<int32_t>{eos, 1, eos, 2, eos, 3, eos, 4, eos}));
    interleave_slots({}, eos, text);
    EXPECT_EQ(text, std::vector<int32_t>(8, eos));

    auto logits = [](std::vector<int32_t> winners, bool tie_at_zero = false) {
        std::vector<float> l;
        for (int32_t w : winners) {
            // The conditional applies to the whole || expression: a class gets 2.0 if it is the
            // winner or, with tie_at_zero, if it is class 0.
            for (int32_t j = 0; j < 10; ++j) l.push_back(j == w || (tie_at_zero && j == 0) ? 2.0f : 0.5f);
        }
        return l;
    };
    std::vector<int32_t> out;
    // Repeats merge before eos is removed, so the eos between the second and third 7 keeps two of
    // them. Removing eos first would leave a single 7.
    collapse_argmax(logits({eos, 7, 7, eos, 7}), 10, 5, eos, out);
    EXPECT_EQ(out, (std::vector<int32_t>{7, 7}));
    collapse_argmax(logits({eos, eos, eos}), 10, 3, eos, out);
    EXPECT_TRUE(out.empty());
    // Ties go to the lowest index: class 0 holds the same value as each winner.
    collapse_argmax(logits({3, 5}, true), 10, 2, eos, out);
    EXPECT_EQ(out, (std::vector<int32_t>{0}));
}

}  // namespace
