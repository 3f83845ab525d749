// Parakeet runs end to end: the result writer (times, words, granularity,
// special tokens, spaces), abort, the language prompt, and batched runs
// against offline runs of the same utterances.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "engine/models/parakeet/run.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "support/parakeet_fixture.h"
#include "transcribe.h"

namespace {

using engine_test::ParakeetEngine;
using engine_test::ParakeetFixture;
using engine_test::ParakeetTokens;
using transcribe::parakeet::DecodedToken;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;
using Tk = ParakeetTokens;

// Init has to come first, since it fills the whole struct and would otherwise undo the fields set
// here.
transcribe_run_params params(int32_t timestamps, bool keep_special = false) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.keep_special_tokens = keep_special ? 1 : 0;
    return p;
}

// Writes decoded into the session's result as a run would.
void write(ParakeetEngine& e, const std::vector<DecodedToken>& decoded, const transcribe_run_params& p) {
    // Tests write several results into one engine, so the old one is cleared first. decoded is set
    // after the reset and is what write_result reads, so no audio or encoder run is needed and a
    // test can choose exact ids, probabilities and frames.
    e.s().reset_results();
    e.s().decoded = decoded;
    ASSERT_EQ(transcribe::parakeet::write_result(e.s(), e.m(), &p), TRANSCRIBE_OK);
}

// Reads through the public C interface instead of the session's own vectors, so the exported
// values are what gets tested. EXPECT is used because ASSERT cannot appear in a function that
// returns a value; after a failed call the struct is still returned.
transcribe_token token(const ParakeetEngine& e, int32_t i) {
    transcribe_token t;
    transcribe_token_init(&t);
    EXPECT_EQ(transcribe_get_token(e.session, i, &t), TRANSCRIBE_OK);
    return t;
}

transcribe_word word(const ParakeetEngine& e, int32_t i) {
    transcribe_word w;
    transcribe_word_init(&w);
    EXPECT_EQ(transcribe_get_word(e.session, i, &w), TRANSCRIBE_OK);
    return w;
}

// Reads segment 0 only, so the result must have at least one segment. A result whose tokens were
// all dropped has none.
transcribe_segment segment(const ParakeetEngine& e) {
    transcribe_segment s;
    transcribe_segment_init(&s);
    EXPECT_EQ(transcribe_get_segment(e.session, 0, &s), TRANSCRIBE_OK);
    return s;
}

// Each entry is a token id, its probability, its first encoder frame and its length in frames. The
// pieces join to "hello" over frames 0 and 1 and "world" over frames 3 to 5, with frame 2 left
// empty.
const std::vector<DecodedToken> kHelloWorld = {
    {Tk::kHel, 0.9f, 0, 1}, {Tk::kLo, 0.8f, 1, 1}, {Tk::kWor, 0.7f, 3, 2}, {Tk::kLd, 0.6f, 5, 1}};

TEST(ParakeetRun, ResultCarriesTokensWordsAndOneSegment) {
    TempDir dir;
    ParakeetFixture fx;
    ParakeetEngine e(fx.write(dir, "w.gguf"));
    write(e, kHelloWorld, params(TRANSCRIBE_TIMESTAMPS_DEFAULT));
    EXPECT_STREQ(transcribe_full_text(e.session), "hello world");
    EXPECT_EQ(transcribe_returned_timestamp_kind(e.session), 4);
    ASSERT_EQ(transcribe_n_tokens(e.session), 4);
    ASSERT_EQ(transcribe_n_words(e.session), 2);
    EXPECT_STREQ(word(e, 0).text, "hello");
    EXPECT_STREQ(word(e, 1).text, "world");
    EXPECT_EQ(word(e, 1).first_token, 2);
    EXPECT_EQ(word(e, 1).n_tokens, 2);
    // At 80 ms per frame, "world" starts with its first token at 3 * 80 = 240 and ends with its
    // last at (5 + 1) * 80 = 480. The empty frame 2 therefore falls between the words.
    EXPECT_EQ(word(e, 1).t0_ms, 240);
    EXPECT_EQ(word(e, 1).t1_ms, 480);
    EXPECT_EQ(token(e, 3).word, 1);
    EXPECT_FLOAT_EQ(token(e, 2).p, 0.7f);
    const transcribe_segment s = segment(e);
    EXPECT_STREQ(s.text, "hello world");
    EXPECT_EQ(s.t0_ms, 0);
    EXPECT_EQ(s.t1_ms, 480);
    EXPECT_EQ(s.n_words, 2);
    EXPECT_EQ(s.n_tokens, 4);

    // 80 ms per frame: frame 12 for 2 frames is 960 .. 1120.
    write(e, {{Tk::kA, 1.0f, 12, 2}}, params(4));
    EXPECT_EQ(token(e, 0).t0_ms, 960);
    EXPECT_EQ(token(e, 0).t1_ms, 1120);
}

TEST(ParakeetRun, HalfMillisecondsRoundAwayFromZero) {
    TempDir dir;
    ParakeetFixture fx;
    GgufFixture f;
    fx.fill(f);
    f.set_u32("stt.frontend.hop_length", 125);  // 62.5 ms per encoder frame
    ParakeetEngine e(f.write(dir.file("hop.gguf")));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    write(e, {{Tk::kA, 1.0f, 1, 1}}, params(4));
    // Frame 1 starts at 62.5 ms, which becomes 63; rounding halves to even would give 62. The end,
    // 2 * 62.5 = 125, needs no rounding.
    EXPECT_EQ(token(e, 0).t0_ms, 63);
    EXPECT_EQ(token(e, 0).t1_ms, 125);
}

TEST(ParakeetRun, GranularityDecidesWhatIsKept) {
    // kind is what the session reports back for asked. The word and token counts inside segments
    // and words must drop to 0 along with the lists they refer to, or a reader would follow links
    // into empty lists.
    struct Case {
        int32_t asked, kind, tokens, words, seg_t1, seg_words, word_tokens;
    };
    const Case cases[] = {
        {TRANSCRIBE_TIMESTAMPS_NONE, 0, 0, 0, 0, 0, 0},
        {TRANSCRIBE_TIMESTAMPS_DEFAULT, 4, 4, 2, 480, 2, 2},
        {TRANSCRIBE_TIMESTAMPS_SEGMENT, 2, 0, 0, 480, 0, 0},
        {TRANSCRIBE_TIMESTAMPS_WORD, 3, 0, 2, 480, 2, 0},
        {TRANSCRIBE_TIMESTAMPS_TOKEN, 4, 4, 2, 480, 2, 2},
    };
    TempDir dir;
    ParakeetFixture fx;
    ParakeetEngine e(fx.write(dir, "g.gguf"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        write(e, kHelloWorld, params(c.asked));
        EXPECT_EQ(transcribe_returned_timestamp_kind(e.session), c.kind);
        EXPECT_EQ(transcribe_n_tokens(e.session), c.tokens);
        EXPECT_EQ(transcribe_n_words(e.session), c.words);
        // Even with no timestamps asked for, one segment remains to carry the text; only its end
        // time and counts are 0.
        ASSERT_EQ(transcribe_n_segments(e.session), 1);
        EXPECT_EQ(segment(e).t1_ms, c.seg_t1);
        EXPECT_EQ(segment(e).n_words, c.seg_words);
        // Without words there is no word 1 to read, and the helper itself would report a failure.
        if (c.words > 0) {
            EXPECT_EQ(word(e, 1).n_tokens, c.word_tokens);
        }
        EXPECT_STREQ(transcribe_full_text(e.session), "hello world");
    }
}

TEST(ParakeetRun, SpecialTokensAreDroppedUnlessKept) {
    TempDir dir;
    ParakeetFixture fx;
    ParakeetEngine e(fx.write(dir, "sp.gguf"));
    const std::vector<DecodedToken> only_special = {{Tk::kEnUs, 1.0f, 0, 1}, {Tk::kNoSpeech, 1.0f, 1, 1}};
    write(e, only_special, params(4));
    EXPECT_STREQ(transcribe_full_text(e.session), "");
    EXPECT_EQ(transcribe_n_segments(e.session), 0);
    // Kind 4 was asked for, but with every token dropped there is nothing to time, so the result
    // reports 0.
    EXPECT_EQ(transcribe_returned_timestamp_kind(e.session), 0);
    write(e, only_special, params(4, true));
    EXPECT_EQ(transcribe_n_tokens(e.session), 2);

    write(e, {{Tk::kEnUs, 1.0f, 0, 1}, {Tk::kA, 1.0f, 1, 1}}, params(4));
    EXPECT_STREQ(transcribe_full_text(e.session), "a");
    // Dropping a special token affects the full text only; the raw text keeps its piece.
    EXPECT_STREQ(transcribe_raw_text(e.session), "<en-US> a");

    transcribe::Tokenizer tok;
    ASSERT_EQ(
        tok.load_raw_vocab({"<en-US>", "<EN-US>", "<e-US>", "<en-United>", "<en>", "<de-de>", "<fra-CAN>"},
                           -1, -1, -1, -1),
        0);
    // The pieces are judged by shape. The part before the hyphen must be lower case, and two or
    // three letters pass while one does not. The part after it may be in either case, and two or
    // three letters pass while the six of "United" do not. "<en>" fails because it has no hyphen.
    const bool expected[] = {true, false, false, false, false, true, true};
    for (int32_t id = 0; id < 7; ++id) {
        EXPECT_EQ(transcribe::parakeet::is_special_token(tok, id), expected[id]) << tok.piece(id);
    }
}

TEST(ParakeetRun, SpacesAreNormalised) {
    // Runs of spaces shrink to one and spaces at the ends go, but a tab is not a space: in the
    // last case the space before the tab stays and the two after it become one.
    const std::pair<std::string, std::string> cases[] = {
        {"  a   b  ", "a b"}, {"a\tb", "a\tb"}, {"   ", ""}, {"", ""}, {"a \t  b", "a \t b"},
    };
    for (const auto& [in, out] : cases) {
        // The function edits its argument in place, and the case's own string is const, so it
        // works on a copy.
        std::string text = in;
        transcribe::parakeet::normalize_spaces(text);
        EXPECT_EQ(text, out) << "[" << in << "]";
    }
}

// Asks for an abort each time it is called, so the run must stop at its first check.
bool stop(void*) {
    return true;
}

TEST(ParakeetRun, AbortStopsBeforeTheFrontEnd) {
    TempDir dir;
    ParakeetFixture fx;
    ParakeetEngine e(fx.write(dir, "abort.gguf"));
    transcribe_set_abort_callback(e.session, &stop, nullptr);
    EXPECT_EQ(e.run(engine_test::test_audio(16000)), TRANSCRIBE_ERR_ABORTED);
    // An empty mel shows that the check comes before the features are computed and not just before
    // the encoder.
    EXPECT_TRUE(e.s().mel.empty());
    EXPECT_STREQ(transcribe_full_text(e.session), "");
}

TEST(ParakeetRun, PromptFollowsTheRunLanguage) {
    TempDir dir;
    ParakeetFixture fx;
    fx.num_prompts = 3;
    ParakeetEngine e(fx.write(dir, "prompt.gguf"));
    const std::vector<float> audio = engine_test::test_audio(16000);
    ASSERT_EQ(e.run(audio, 4, nullptr), TRANSCRIBE_OK);
    // Copied because the next run overwrites enc_out in the same session.
    const std::vector<float> unnamed = e.s().enc_out;
    ASSERT_EQ(e.run(audio, 4, "en-US"), TRANSCRIBE_OK);
    // Naming no language gives the same output as naming en-US. Exact comparison works because the
    // same model sees the same input twice.
    EXPECT_EQ(e.s().enc_out, unnamed);
    ASSERT_EQ(e.run(audio, 4, "de-DE"), TRANSCRIBE_OK);
    EXPECT_NE(e.s().enc_out, unnamed);

    LogCapture log;
    EXPECT_EQ(e.run(audio, 4, "xx-XX"), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has("parakeet run: language \"xx-XX\" not in prompt dictionary", 3)) << log.joined();
}

TEST(ParakeetRun, MelCountsTheSubsamplingCannotSplitFailCleanly) {
    TempDir dir;
    ParakeetFixture fx;
    fx.n_mels = 12;  // binds (the flattened width is computed from it) but cannot run
    ParakeetEngine e(fx.write(dir, "m12.gguf"));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    LogCapture log;
    // 12 leaves a remainder of 4 when divided by 8. The load has already succeeded, so the load
    // error status is returned by the run itself.
    EXPECT_EQ(e.run(engine_test::test_audio(16000)), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("parakeet encoder: n_mels=12 not divisible by subsampling_factor=8", 3));
}

// ---- batched runs -----------------------------------------------------------

struct Batch {
    // audio owns the samples and pcm only points into them, so a sealed batch must outlive the
    // run. lengths grows together with audio, and one index names the same utterance in all three.
    std::vector<std::vector<float>> audio;
    std::vector<const float*> pcm;
    std::vector<int32_t> lengths;
    void add(std::vector<float> samples) {
        // The length is read before the move, which would leave samples empty.
        lengths.push_back(static_cast<int32_t>(samples.size()));
        audio.push_back(std::move(samples));
    }
    void add_null() {
        audio.emplace_back();
        lengths.push_back(0);
    }
    // Call it after the last add: an utterance added later would have a length but no pointer. An
    // empty utterance becomes a null pointer, and clearing first allows a second call.
    void seal() {
        pcm.clear();
        for (const auto& a : audio) pcm.push_back(a.empty() ? nullptr : a.data());
    }
};

TEST(ParakeetRun, BatchedRunsEqualOfflineRuns) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<size_t> samples;  // 0: a null utterance
        bool ctc;
    };
    // 15840 and 12640 samples are 100 and 80 mel frames: encoder lengths 13 and 10.
    const Case cases[] = {
        {"equal lengths", {16000, 16000}, false},
        {"ragged", {15840, 12640, 15840}, false},
        {"ragged ctc", {15840, 12640, 15840}, true},
        {"a null utterance", {16000, 0, 12640}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParakeetFixture fx;
        if (c.ctc) fx.head = "ctc";
        ParakeetEngine e(fx.write(dir, "batch.gguf"));
        Batch b;
        // The seed i + 1 gives each utterance different audio, so two rows of equal length swapped
        // by the batch would not go unnoticed.
        for (size_t i = 0; i < c.samples.size(); ++i) {
            if (c.samples[i] == 0)
                b.add_null();
            else
                b.add(engine_test::test_audio(c.samples[i], static_cast<uint32_t>(i + 1)));
        }
        b.seal();
        transcribe_run_params p = params(4);
        ASSERT_EQ(e.m().arch->run_batch(e.session, b.pcm.data(), b.lengths.data(),
                                        static_cast<int32_t>(b.pcm.size()), &p),
                  TRANSCRIBE_OK);
        // Copied before the offline runs below, which reuse the same session and write their
        // results into it.
        const std::vector<transcribe::BatchResult> batch = e.s().batch_results;
        ASSERT_EQ(batch.size(), c.samples.size());
        for (size_t i = 0; i < c.samples.size(); ++i) {
            SCOPED_TRACE(i);
            // The null utterance gets its own error status while run_batch as a whole succeeds and
            // its neighbours are still transcribed.
            if (c.samples[i] == 0) {
                EXPECT_EQ(batch[i].status, TRANSCRIBE_ERR_INVALID_ARG);
                EXPECT_TRUE(batch[i].full_text.empty());
                continue;
            }
            ASSERT_EQ(e.run(b.audio[i]), TRANSCRIBE_OK);
            EXPECT_EQ(batch[i].status, TRANSCRIBE_OK);
            ASSERT_EQ(batch[i].tokens.size(), e.s().tokens.size());
            for (size_t k = 0; k < batch[i].tokens.size(); ++k) {
                EXPECT_EQ(batch[i].tokens[k].id, e.s().tokens[k].id);
                EXPECT_EQ(batch[i].tokens[k].t0_ms, e.s().tokens[k].t0_ms);
                // Ids and times must match exactly, but batching and padding may change the order
                // of floating point sums, so probabilities get a small tolerance.
                EXPECT_NEAR(batch[i].tokens[k].p, e.s().tokens[k].p, 1e-3);
            }
            EXPECT_EQ(batch[i].full_text, e.s().full_text);
            // Two empty results would pass the comparisons above, so this makes sure that
            // something was decoded.
            EXPECT_FALSE(batch[i].tokens.empty());
        }
    }
}

TEST(ParakeetRun, RaggedBatchMasksFollowTheEncoderLengths) {
    TempDir dir;
    ParakeetFixture fx;
    ParakeetEngine e(fx.write(dir, "len.gguf"));
    Batch b;
    for (size_t n : {15840u, 12640u, 15840u}) b.add(engine_test::test_audio(n));
    b.seal();
    transcribe_run_params p = params(4);
    ASSERT_EQ(e.m().arch->run_batch(e.session, b.pcm.data(), b.lengths.data(), 3, &p), TRANSCRIBE_OK);
    // Frames past the second utterance's 10 encoder frames are not decoded.
    ASSERT_EQ(e.s().enc_out.size(), 3u * 13u * 32u);
    const auto& results = e.s().batch_results;
    ASSERT_FALSE(results[1].tokens.empty());
    // The last valid frame of the second utterance is 9, which starts at 720 ms. A start of 800 or
    // more would come from padding.
    for (const auto& t : results[1].tokens) EXPECT_LT(t.t0_ms, 10 * 80);
    // Each utterance carries an equal share of the batch's front end and encoder.
    EXPECT_EQ(results[1].frontend_us, results[0].frontend_us);
    EXPECT_EQ(results[2].encoder_us, results[0].encoder_us);
}

TEST(ParakeetRun, BatchWithUnknownLanguageFailsWhole) {
    TempDir dir;
    ParakeetFixture fx;
    fx.num_prompts = 2;
    ParakeetEngine e(fx.write(dir, "bl.gguf"));
    Batch b;
    b.add(engine_test::test_audio(16000));
    b.add(engine_test::test_audio(16000, 2));
    b.seal();
    transcribe_run_params p = params(4);
    // One language applies to the whole batch, so an unknown one fails the call itself and leaves
    // no results for single utterances.
    p.language = "xx-XX";
    LogCapture log;
    EXPECT_EQ(e.m().arch->run_batch(e.session, b.pcm.data(), b.lengths.data(), 2, &p),
              TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(e.s().batch_results.empty());
    EXPECT_TRUE(log.has("parakeet run_batch: language \"xx-XX\" not in prompt dictionary", 3));
}

}  // namespace

namespace {

TEST(ParakeetRun, PromptIndexAndOneHotRows) {
    transcribe::parakeet::ParakeetHParams hp;
    // Without prompt support the answer is -1 whatever the language.
    EXPECT_EQ(transcribe::parakeet::prompt_id_for_language(hp, "en-US"), -1);
    hp.has_prompt = true;
    hp.num_prompts = 4;
    hp.prompt_locales = {"en-US", "de-DE"};
    // Runs parallel to prompt_locales: en-US has index 3 and de-DE has index 1.
    hp.prompt_indices = {3, 1};
    EXPECT_EQ(transcribe::parakeet::prompt_id_for_language(hp, nullptr), 3);
    EXPECT_EQ(transcribe::parakeet::prompt_id_for_language(hp, ""), 3);
    EXPECT_EQ(transcribe::parakeet::prompt_id_for_language(hp, "de-DE"), 1);
    // Names must match in full and in case: neither "DE-de" nor the bare "de" finds de-DE.
    EXPECT_EQ(transcribe::parakeet::prompt_id_for_language(hp, "DE-de"), -1);
    EXPECT_EQ(transcribe::parakeet::prompt_id_for_language(hp, "de"), -1);
    // Once an automatic prompt is set, it replaces en-US's index 3 as the answer for a missing
    // language.
    hp.prompt_auto_id = 2;
    EXPECT_EQ(transcribe::parakeet::prompt_id_for_language(hp, nullptr), 2);

    std::vector<float> rows;
    // The arguments are 3 prompts, 2 frames and 2 utterances, which gives 4 rows of 3 values. A
    // single id serves both utterances, so each row has its 1 at position 1.
    ASSERT_TRUE(transcribe::parakeet::fill_prompt_one_hot(rows, 3, 2, 2, {1}));
    EXPECT_EQ(rows, (std::vector<float>{0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0}));
    // With one id per utterance, the first row is hot at 2 and the second at 0. The 12 values of
    // the call before are replaced, not extended.
    ASSERT_TRUE(transcribe::parakeet::fill_prompt_one_hot(rows, 3, 1, 2, {2, 0}));
    EXPECT_EQ(rows, (std::vector<float>{0, 0, 1, 1, 0, 0}));
    EXPECT_FALSE(transcribe::parakeet::fill_prompt_one_hot(rows, 3, 2, 1, {}));
    // Valid ids run from 0 to 2 for 3 prompts, so 3 is refused.
    EXPECT_FALSE(transcribe::parakeet::fill_prompt_one_hot(rows, 3, 2, 1, {3}));
    // Ids are checked even when there are no frames to fill: -1 fails here, while the valid id 2
    // succeeds below.
    EXPECT_FALSE(transcribe::parakeet::fill_prompt_one_hot(rows, 3, 0, 1, {-1}));
    EXPECT_TRUE(transcribe::parakeet::fill_prompt_one_hot(rows, 3, 0, 1, {2}));
}

}  // namespace
