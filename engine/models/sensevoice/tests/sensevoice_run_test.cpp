// SenseVoice runs: the encoder against an independent PyTorch reference
// (engine/tests/reference/sensevoice_ref.py), greedy CTC decoding on host
// tables and rigged heads, language detection, the long-audio notice, and
// batches against single runs.
#include "engine/models/sensevoice/sensevoice_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/core/api/session.h"
#include "engine/models/sensevoice/sensevoice_encoder.h"
#include "engine/models/sensevoice/sensevoice_model.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/sensevoice_fixture.h"
#include "engine/testing/tensor_compare.h"
#include "ggml.h"
#include "transcribe.h"

namespace {

using engine_test::SenseVoiceFixtureConfig;
using T = engine_test::SenseVoiceTokens;
using transcribe::sensevoice::SenseVoiceModel;
using transcribe::sensevoice::SenseVoiceSession;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// A loaded fixture model with one session on it.
class Engine : public engine_test::FixtureEngine<SenseVoiceModel, SenseVoiceSession> {
public:
    // Hands the base class a function that writes the model file into the directory it is given.
    // The lambda captures c by reference, and tests pass temporaries such as Engine e({}), so the
    // base must call it during construction and must not keep it for later.
    explicit Engine(const SenseVoiceFixtureConfig& c)
        : FixtureEngine([&](const TempDir& dir) {
              return engine_test::write_sensevoice_fixture(dir, "sensevoice.gguf", c);
          }) {}
};

// Fills the struct with the library's defaults first, so fields not named here hold valid values,
// then sets the three choices the tests vary. Only the language pointer is stored, so the string
// must outlive the returned struct.
transcribe_run_params params(const char* language = nullptr, int32_t itn = 0, bool keep_special = false) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    p.itn = itn;
    p.keep_special_tokens = keep_special ? 1 : 0;
    return p;
}

std::vector<float> audio(size_t n, uint32_t seed) {
    return engine_test::uniform_noise(n, seed, 0.3f);
}

// Log-probability rows whose argmaxes are the given ids.
std::vector<float> table_of(const std::vector<int32_t>& argmax) {
    // Greedy decoding looks only at which entry of a row is largest, so a flat -5 with one entry
    // raised to -0.1 is enough, and the rows need not be true distributions.
    std::vector<float> rows(argmax.size() * T::kVocab, -5.0f);
    // Row t starts at t * kVocab, the layout ctc_greedy_decode reads. Each id must be below
    // kVocab, or the write lands in the next row or past the end.
    for (size_t t = 0; t < argmax.size(); ++t) rows[t * T::kVocab + static_cast<size_t>(argmax[t])] = -0.1f;
    return rows;
}

// For each case the engine runs first; its features, an identical model file and the query ids
// then go to the reference, which computes log-probabilities from the same features. A difference
// therefore comes from the encoder or the head, not from the front end.
TEST(SenseVoiceEncoder, LogProbabilitiesMatchTheReference) {
    // lid and textnorm are the query ids the engine should derive from language and itn. The
    // reference gets them as plain numbers, so a wrong choice in the engine shows up as differing
    // log-probabilities.
    struct Case {
        int32_t tp_blocks;
        const char* language;
        int32_t itn;
        int32_t lid;
        int32_t textnorm;
    };
    // An explicit language and normalisation on; then no run choices (the
    // "auto" and "woitn" queries) and no second stack. Both cases go to one
    // interpreter start.
    const Case cases[] = {{1, "en", TRANSCRIBE_SWITCH_ON, T::kEn, T::kWithItn},
                          {0, nullptr, TRANSCRIBE_SWITCH_OFF, 0, T::kWoItn}};
    std::vector<std::string> args;
    std::vector<std::vector<float>> engine_lp;
    for (int i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        SenseVoiceFixtureConfig config;
        config.tp_blocks = c.tp_blocks;
        config.seed = 20 + static_cast<uint32_t>(i);
        Engine e(config);
        const transcribe_run_params p = params(c.language, c.itn);
        ASSERT_EQ(e.run(audio(8000, 3), &p), TRANSCRIBE_OK);
        // Features are stored as one flat array, 24 values to each stacked frame.
        const int32_t frames = static_cast<int32_t>(e.s().features.size() / 24);
        // With a 400-sample window and a hop of 160, 8000 samples give 1 + (8000 - 400) / 160 = 48
        // frames, rounded down, and stacking with a step of 2 leaves 24.
        ASSERT_EQ(frames, 24);  // 48 frames of 10 ms, two per stacked frame
        const std::string stem = "sensevoice_" + std::to_string(i);
        const std::string model = engine_test::scratch_path(stem + ".gguf");
        const std::string feats = engine_test::scratch_path(stem + "_feats.f32");
        transcribe_test::GgufFixture f;
        // The reference gets its own file, filled again from the same config. The comparison holds
        // only as long as the same config and seed give the same weights both times.
        engine_test::fill_sensevoice_fixture(f, config);
        f.write(model);
        engine_test::write_f32(feats, e.s().features);
        // Six arguments per case, the output path last. The lookup after the reference run depends
        // on this count and order.
        args.insert(args.end(), {model, feats, std::to_string(frames), std::to_string(c.lid),
                                 std::to_string(c.textnorm), engine_test::scratch_path(stem + "_out.gguf")});
        // Copied out because the engine and its session are destroyed at the end of this
        // iteration, before the reference has run.
        engine_lp.push_back(e.s().log_probs);
    }
    ASSERT_EQ(engine_test::run_python_reference("engine/tests/reference/sensevoice_ref.py", args), 0);
    for (int i = 0; i < 2; ++i) {
        // With six arguments per case, the output path of case 0 is at index 5 and that of case 1
        // at 11.
        auto ref = engine_test::read_gguf_tensors(args[static_cast<size_t>(i * 6 + 5)]);
        const std::vector<float>& lp = ref["log_probs"].data;
        // Four query rows are put in front of the audio, so 24 stacked frames give 28 rows of
        // log-probabilities.
        ASSERT_EQ(lp.size(), static_cast<size_t>(24 + 4) * T::kVocab);
        EXPECT_LE(engine_test::max_abs_diff(engine_lp[static_cast<size_t>(i)], lp), 1e-3f) << "case " << i;
    }
}

// Builds graphs without computing them: the shapes of inputs and outputs are settled at build
// time, so no tensor data is needed.
TEST(SenseVoiceEncoder, GraphInputsAndMasks) {
    Engine e({});
    ggml_init_params ip{};
    // Every graph of this test is built in this one context and stays there until ggml_free, so
    // the 8 MiB must hold the metadata of all of them together.
    ip.mem_size = size_t{8} << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    using transcribe::sensevoice::build_encoder_graph;
    const auto& w = e.m().weights;
    const auto& hp = e.m().hparams;

    auto g = build_encoder_graph(ctx, w, hp, 5, 1, true);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.attn_mask, nullptr) << "one utterance never has masks";
    EXPECT_EQ(g.log_probs->ne[0], T::kVocab);
    // Five stacked frames plus the four query rows make nine positions.
    EXPECT_EQ(g.log_probs->ne[1], 9);
    EXPECT_EQ(g.positions->ne[1], 9);
    // The normalised output of the time-pooling stack has the model width, d_model 16, and not yet
    // the vocabulary's.
    EXPECT_EQ(g.tp_norm->ne[0], 16);

    g = build_encoder_graph(ctx, w, hp, 5, 3, true);
    ASSERT_NE(g.attn_mask, nullptr);
    // Nine positions in the first dimension, three utterances in the last. A batch needs masks
    // because shorter utterances are padded to the longest.
    EXPECT_EQ(g.attn_mask->ne[0], 9);
    EXPECT_EQ(g.attn_mask->ne[3], 3);
    EXPECT_EQ(g.conv_mask->ne[1], 9);
    EXPECT_EQ(g.with_prefix->ne[2], 3);
    // With the last argument false, even a batch of three gets no convolution mask, so callers
    // must test the pointer before filling it.
    EXPECT_EQ(build_encoder_graph(ctx, w, hp, 5, 3, false).conv_mask, nullptr);

    LogCapture log;
    // Zero frames and a null context are both refused by a null graph in the result, which is what
    // a caller has to check.
    EXPECT_EQ(build_encoder_graph(ctx, w, hp, 0, 1, false).graph, nullptr);
    EXPECT_EQ(build_encoder_graph(nullptr, w, hp, 4, 1, false).graph, nullptr);
    // Each refusal logs once, which makes two; only the first was asked for zero frames, so the
    // more specific count below is one.
    EXPECT_EQ(log.count_containing("sensevoice encoder: invalid arg (ctx="), 2);
    EXPECT_EQ(log.count_containing("n_lfr_frames=0, n_batch=1)"), 1);
    ggml_free(ctx);
}

TEST(SenseVoiceDecode, RepeatsCollapseAndBlanksSeparate) {
    Engine e({});
    // The blank is id 0. The run 5, 5 gives one token, the blank ends it so that the next 5 counts
    // again, and 7, 7 gives one more: 5, 5, 7.
    const std::vector<float> rows = table_of({5, 5, 0, 5, 7, 7});
    transcribe::sensevoice::ctc_greedy_decode(e.s(), e.m(), nullptr, rows.data(), 6, T::kVocab, nullptr,
                                              16000);
    EXPECT_EQ(e.s().emitted, (std::vector<int32_t>{5, 5, 7}));
    ASSERT_EQ(e.s().tokens.size(), 3u);
    EXPECT_EQ(e.s().tokens[2].text, "<|yue|>");
    // Only the first emitted token can name the language. Here that is <|Speech|>, and the <|yue|>
    // further on is ignored.
    EXPECT_EQ(e.s().language, "") << "the first tag is no language";
    // Tags are left out of the full text but kept in the raw text, so a result made of tags alone
    // has an empty text and is still a result.
    EXPECT_EQ(e.s().full_text, "");
    EXPECT_EQ(e.s().raw_text, "<|Speech|><|Speech|><|yue|>");

    // A vocabulary of one entry emits nothing.
    e.s().reset_results();
    // With a width of one, the only possible argmax is 0, the blank. The buffer is far larger than
    // the six floats read.
    transcribe::sensevoice::ctc_greedy_decode(e.s(), e.m(), nullptr, rows.data(), 6, 1, nullptr, 16000);
    EXPECT_TRUE(e.s().emitted.empty());
    EXPECT_FALSE(e.s().result_valid);
}

TEST(SenseVoiceDecode, LanguageDetectionTextAndSegment) {
    struct Case {
        std::vector<int32_t> argmax;
        const char* language;
        bool keep_special;
        std::string detected, text, raw;
    };
    // A detection needs a null, empty or "auto" language and a language tag as the first token;
    // <|nospeech|> does not count. "de" has no query of its own but is still an explicit choice,
    // so nothing is detected. The text loses one leading space only: the raw "  hello" becomes "
    // hello". Keeping special tokens makes the text equal to the raw text here, which starts with
    // a tag and not a space.
    const std::vector<Case> cases = {
        {{T::kEn, T::kHello, 0, T::kWorld}, nullptr, false, "en", "hello world", "<|en|> hello world"},
        {{T::kEn, T::kHello}, "auto", false, "en", "hello", "<|en|> hello"},
        {{T::kZh, T::kHello}, "", false, "zh", "hello", "<|zh|> hello"},
        {{T::kNospeech, T::kHello}, nullptr, false, "", "hello", "<|nospeech|> hello"},
        {{T::kHappy, T::kEn, T::kHello}, nullptr, false, "", "hello", "<|HAPPY|><|en|> hello"},
        {{T::kHello, T::kEn}, nullptr, false, "", "hello", " hello<|en|>"},
        {{T::kEn, T::kHello}, "ja", false, "", "hello", "<|en|> hello"},
        {{T::kEn, T::kHello}, "de", false, "", "hello", "<|en|> hello"},
        {{T::kEn, T::kHello, T::kWorld}, nullptr, true, "en", "<|en|> hello world", "<|en|> hello world"},
        {{T::kSpace, T::kHello}, nullptr, false, "", " hello", "  hello"},
    };
    Engine e({});
    for (const Case& c : cases) {
        // One session serves every case, so the previous language, text and segment must be
        // cleared first.
        e.s().reset_results();
        const std::vector<float> rows = table_of(c.argmax);
        const transcribe_run_params p = params(c.language, 0, c.keep_special);
        transcribe::sensevoice::ctc_greedy_decode(e.s(), e.m(), &p, rows.data(),
                                                  static_cast<int32_t>(c.argmax.size()), T::kVocab,
                                                  c.language, 8008);
        EXPECT_EQ(e.s().language, c.detected) << c.raw;
        EXPECT_EQ(e.s().full_text, c.text) << c.raw;
        EXPECT_EQ(e.s().raw_text, c.raw);
        ASSERT_EQ(e.s().segments.size(), 1u);
        EXPECT_EQ(e.s().segments[0].t0_ms, 0);
        // At 16 samples per millisecond, 8008 / 16 = 500.5, a value chosen to sit exactly on the
        // rounding edge.
        EXPECT_EQ(e.s().segments[0].t1_ms, 501) << "500.5 ms rounds away from zero";
        EXPECT_EQ(e.s().segments[0].text, c.text);
        // Tags count as tokens: in the first case <|en|>, hello and world make three, although the
        // text shows two words.
        EXPECT_EQ(e.s().segments[0].n_tokens, static_cast<int32_t>(e.s().tokens.size()));
        EXPECT_TRUE(e.s().result_valid);
    }
}

TEST(SenseVoiceRun, RiggedHeadDetectsTheLanguageThroughTheEntryPoint) {
    SenseVoiceFixtureConfig c;
    // The rigged head picks the same id in every frame whatever the audio, so the whole run
    // collapses to a single token.
    c.rig_token = T::kEn;
    Engine e(c);
    ASSERT_EQ(e.run(audio(16000, 5)), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_detected_language(e.session()), "en");
    EXPECT_STREQ(transcribe_raw_text(e.session()), "<|en|>");
    EXPECT_STREQ(transcribe_full_text(e.session()), "");
    EXPECT_EQ(e.s().tokens.size(), 1u);
    EXPECT_EQ(e.s().segments.at(0).t1_ms, 1000);
    // The sum is tested because one stage alone could take less than a microsecond and be recorded
    // as 0.
    EXPECT_GT(e.s().frontend_us + e.s().encoder_us, 0);

    // An explicit language is a query, not a detection.
    const transcribe_run_params p = params("ja");
    // The head still emits <|en|>, so an empty answer shows both that no detection was made and
    // that the "en" of the run before was cleared.
    ASSERT_EQ(e.run(audio(16000, 5), &p), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_detected_language(e.session()), "");
}

// A run that emits only blanks succeeds but leaves result_valid false and makes no segment.
// Callers must look at both to tell "nothing heard" from a failure.
TEST(SenseVoiceRun, SilenceGivesAnUnreadyResult) {
    SenseVoiceFixtureConfig c;
    c.rig_token = T::kBlank;
    Engine e(c);
    ASSERT_EQ(e.run(std::vector<float>(8000, 0.0f)), TRANSCRIBE_OK);
    EXPECT_FALSE(e.s().result_valid);
    EXPECT_TRUE(e.s().segments.empty());
    EXPECT_TRUE(e.s().tokens.empty());
    EXPECT_EQ(e.s().full_text, "");
}

TEST(SenseVoiceRun, RefusalsAndAbort) {
    SenseVoiceFixtureConfig c;
    c.rig_token = T::kEn;
    Engine e(c);
    {
        LogCapture log;
        // One sample short of the 400-sample window, so not a single frame fits and the stacked
        // count is 0.
        EXPECT_EQ(e.run(audio(399, 1)), TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_TRUE(log.has("sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)", 3));
    }
    EXPECT_EQ(transcribe::sensevoice::run(e.session(), nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe::sensevoice::run(nullptr, nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    // The callback stays set on the session and would stop later runs too, so this check comes
    // last.
    transcribe_set_abort_callback(
        e.session(), [](void*) { return true; }, nullptr);
    EXPECT_EQ(e.run(audio(4000, 1)), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(e.s().aborted);
}

TEST(SenseVoiceRun, LongAudioDrawsANoticeOnlyPastThirtySeconds) {
    SenseVoiceFixtureConfig c;
    c.rig_token = T::kEn;
    // 30 s give 2998 frames; a step of 8 leaves about 375 stacked frames instead of the 1499 a
    // step of 2 would. Attention cost grows with the square of that count.
    c.lfr_n = 8;  // keeps 30 s of audio at a few hundred encoder frames
    Engine e(c);
    const std::string notice =
        "sensevoice run: audio is 30.0 s, beyond the ~30 s window this model was trained on; accuracy may "
        "degrade and memory use grows quadratically. Split long audio into <=30 s segments (e.g. with VAD). "
        "See transcribe_capabilities.max_audio_ms.";
    {
        LogCapture log;
        // 480000 samples at 16 kHz are exactly 30 s, and the limit itself must draw no notice.
        ASSERT_EQ(e.run(std::vector<float>(480000, 0.01f)), TRANSCRIBE_OK);
        EXPECT_EQ(log.count_containing("beyond the ~30 s window"), 0);
    }
    LogCapture log;
    // Sixteen samples more are 1 ms past the limit: enough for the notice, yet still printed as
    // 30.0 s.
    ASSERT_EQ(e.run(std::vector<float>(480016, 0.01f)), TRANSCRIBE_OK);
    EXPECT_TRUE(log.has(notice, 2)) << log.joined();
    EXPECT_TRUE(e.s().result_valid) << "long audio is never refused";
}

TEST(SenseVoiceBatch, RaggedBatchEqualsSingleRuns) {
    Engine e({});
    // Three different lengths, giving 98, 58 and 23 frames, so two of the utterances are padded in
    // the shared graph and the masks have work to do.
    const std::vector<float> a = audio(16000, 1), b = audio(9600, 2), c = audio(4000, 3);
    const transcribe_run_params p = params(nullptr, TRANSCRIBE_SWITCH_ON);
    ASSERT_EQ(e.run_batch({&a, &b, &c}, &p), TRANSCRIBE_OK);
    // Results and log-probabilities are copied because the single runs below use the same session
    // and overwrite them.
    const std::vector<transcribe::BatchResult> batch = e.s().batch_results;
    const std::vector<float> batch_lp = e.s().log_probs;
    ASSERT_EQ(batch.size(), 3u);
    // Each utterance takes a block as long as the longest one's, so utterance i starts at i *
    // stride whatever its own length.
    const size_t stride = static_cast<size_t>(49 + 4) * T::kVocab;  // 98 frames -> 49 stacked
    ASSERT_EQ(batch_lp.size(), 3 * stride);

    size_t i = 0;
    for (const auto* pcm : {&a, &b, &c}) {
        ASSERT_EQ(e.run(*pcm, &p), TRANSCRIBE_OK);
        const std::vector<float>& single = e.s().log_probs;
        // Takes only as many values as the single run produced; the rest of a shorter utterance's
        // block is padding and is not compared.
        const std::vector<float> part(batch_lp.begin() + static_cast<ptrdiff_t>(i * stride),
                                      batch_lp.begin() + static_cast<ptrdiff_t>(i * stride + single.size()));
        // Padding and batching may change the order of floating-point sums, so a small difference
        // is allowed. The limit is ten times tighter than against the reference because both sides
        // are the same engine.
        EXPECT_LE(engine_test::max_abs_diff(single, part), 1e-4f) << "utterance " << i;
        EXPECT_EQ(batch[i].status, TRANSCRIBE_OK);
        EXPECT_EQ(batch[i].raw_text, e.s().raw_text) << "utterance " << i;
        EXPECT_EQ(batch[i].tokens.size(), e.s().tokens.size());
        EXPECT_EQ(batch[i].segments.at(0).t1_ms, e.s().segments.at(0).t1_ms);
        ++i;
    }
    // 9600 / 16 = 600 ms: the segment ends with the utterance's own audio, not at the batch's
    // padded length of 1000 ms.
    EXPECT_EQ(batch[1].segments.at(0).t1_ms, 600);
}

// One bad utterance must not cost the others their results: the call as a whole returns OK, and
// each entry of batch_results carries its own status in input order.
TEST(SenseVoiceBatch, AnEmptyUtteranceFallsBackToSingleRuns) {
    Engine e({});
    const std::vector<float> a = audio(8000, 4), empty, c = audio(6400, 6);
    ASSERT_EQ(e.run_batch({&a, &empty, &c}), TRANSCRIBE_OK);
    const std::vector<transcribe::BatchResult> batch = e.s().batch_results;
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(batch[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(batch[1].tokens.empty());
    EXPECT_EQ(batch[2].status, TRANSCRIBE_OK);
    ASSERT_EQ(e.run(c), TRANSCRIBE_OK);
    // The utterance after the failed one must match a run on its own, which shows that nothing of
    // the failure is carried over.
    EXPECT_EQ(batch[2].raw_text, e.s().raw_text);

    // Audio shorter than one window also falls back, with its own status.
    const std::vector<float> tiny = audio(100, 7);
    // 100 samples are not empty but are less than the 400 of one window, so no frame comes out and
    // this entry fails alone.
    ASSERT_EQ(e.run_batch({&a, &tiny}), TRANSCRIBE_OK);
    ASSERT_EQ(e.s().batch_results.size(), 2u);
    EXPECT_EQ(e.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    // batch still holds the copy from the first call, so the same audio must give the same text in
    // batches of different make-up.
    EXPECT_EQ(e.s().batch_results[0].raw_text, batch[0].raw_text);
}

}  // namespace
