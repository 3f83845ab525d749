// The granite_speech_nar run: encoder, projector and the bidirectional
// decoder against an independent PyTorch reference
// (tests/reference/granite_nar_ref.py), and on models with a rigged BPE head
// the empty hypothesis, a file without a BPE head, audio shorter than one
// query, the context limit at its edge and the abort callback.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/models/granite_speech_nar/nar_decode.h"
#include "engine/models/granite_speech_nar/nar_model.h"
#include "engine/testing/abort_polls.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/granite_nar_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"

namespace {

using engine_test::GraniteNarFixtureConfig;
using engine_test::GraniteNarTokens;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Loading is expected to succeed: a failed load leaves no session.
struct NarEngine : engine_test::TypedEngine<transcribe::granite_nar::GraniteNarModel,
                                            transcribe::granite_nar::GraniteNarSession> {
    // Uses EXPECT because ASSERT returns from the function and cannot be used in a constructor;
    // tests that need the session check it themselves. An n_ctx of 0 keeps the model's own limit.
    explicit NarEngine(const std::string& path, int32_t n_ctx = 0) : TypedEngine(path, n_ctx) {
        EXPECT_EQ(load_status, TRANSCRIBE_OK);
    }
    transcribe::granite_nar::GraniteNarSession& s() { return typed_session(); }
    transcribe_status run(const std::vector<float>& pcm) { return run_params(pcm, nullptr); }
};

// Samples for t stacked rows: 320 samples per row.
std::vector<float> audio_for_rows(int32_t t, uint32_t seed) {
    // The seed fixes the noise and also sets the pitch of the tone, so clips differ between seeds
    // but repeat for the same one. 50 rows make 16000 samples.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> pcm(static_cast<size_t>(t) * 320);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i) * static_cast<float>(seed)) + noise(rng);
    }
    return pcm;
}

// Runs the engine on both lengths first, saving its results and the inputs for the reference, then
// starts Python once for all cases and compares stage by stage. Stage by stage limits show where a
// difference begins.
TEST(GraniteNarRun, MatchesTheReferenceEndToEnd) {
    TempDir dir;
    const std::string model = engine_test::write_granite_nar_fixture(dir, "nar.gguf", {});
    NarEngine e(model);
    ASSERT_NE(e.session, nullptr);
    const auto* m = static_cast<const transcribe::granite_nar::GraniteNarModel*>(e.model);
    // 13 rows: four attention blocks (the last holding one row) and three
    // projector windows (the last holding one row); 12 rows fill both exactly.
    const std::vector<int32_t> rows = {13, 12};
    // Holds copies, because the next run on the same session overwrites its vectors.
    struct Seen {
        std::vector<float> cat, ctc, importance, bpe, audio, logits;
        int32_t n_audio = 0;
        std::vector<int32_t> text;
        std::string full_text;
    };
    std::vector<Seen> seen;
    // The model path is followed by an input and an output path per case, so the output of case i
    // is args[2 + 2 * i]: index 2 for the first and 4 for the second.
    std::vector<std::string> args = {model};
    for (int32_t t : rows) {
        ASSERT_EQ(e.run(audio_for_rows(t, static_cast<uint32_t>(t))), TRANSCRIBE_OK);
        auto& s = e.s();
        ASSERT_EQ(s.n_frames, t);
        ASSERT_FALSE(s.hypothesis.empty()) << "the random BPE head writes something";
        // Filled by position, so the order must follow the fields of Seen. The empty braces are
        // text, which the next statement fills.
        Seen x{s.cat_out,     s.ctc_logits, s.importance, s.bpe_logits, s.audio,
               s.text_logits, s.n_audio,    {},           s.full_text};
        // Rebuilds the decoder's text slots from the hypothesis. The reference receives these and
        // the engine's own mel, so neither the frontend nor a different hypothesis can shift the
        // comparison.
        transcribe::granite_nar::interleave_slots(s.hypothesis, GraniteNarTokens::kEndOfText, x.text);
        GgufFixture c;
        c.add_f32("mel", {32, t}, s.mel);
        c.add_i32("text", {static_cast<int64_t>(x.text.size())}, x.text);
        args.push_back(c.write(engine_test::scratch_path("nar_case_" + std::to_string(t) + ".gguf")));
        args.push_back(engine_test::scratch_path("nar_out_" + std::to_string(t) + ".gguf"));
        seen.push_back(std::move(x));
    }
    // Stops the test on failure, since the loop below reads the files that the script writes.
    ASSERT_EQ(engine_test::run_python_reference(
                  "engine/models/granite_speech_nar/tests/reference/granite_nar_ref.py", args),
              0);
    for (size_t i = 0; i < rows.size(); ++i) {
        const int32_t t = rows[i];
        SCOPED_TRACE("T=" + std::to_string(t));
        const Seen& x = seen[i];
        auto ref = engine_test::read_gguf_tensors(args[2 + 2 * i]);
        EXPECT_LE(engine_test::max_abs_diff(x.cat, ref["cat"].data), 1e-3f);
        EXPECT_LE(engine_test::max_abs_diff(x.ctc, ref["ctc"].data), 1e-3f);
        EXPECT_LE(engine_test::max_abs_diff(x.importance, ref["importance"].data), 1e-3f);
        EXPECT_LE(engine_test::max_abs_diff(x.bpe, ref["bpe"].data), 1e-3f);
        // 13 rows give 3 windows and 9 queries, cut to 13 / 2 = 6; 12 rows give 2 windows and 6
        // queries, with nothing to cut.
        EXPECT_EQ(x.n_audio, std::min((t + 5) / 6 * 3, t / 2));
        EXPECT_LE(engine_test::max_abs_diff(x.audio, ref["audio"].data), 1e-3f);
        EXPECT_LE(engine_test::max_abs_diff(x.logits, ref["logits"].data), 1e-3f);
        // The expected transcript comes from the reference logits, put through the engine's
        // collapse and the model's vocabulary.
        std::vector<int32_t> ids;
        transcribe::granite_nar::collapse_argmax(ref["logits"].data, GraniteNarTokens::kVocab,
                                                 static_cast<int32_t>(x.text.size()),
                                                 GraniteNarTokens::kEndOfText, ids);
        EXPECT_EQ(x.full_text, m->vocab.decode(ids.data(), static_cast<int32_t>(ids.size())));
    }
}

std::string rigged(const TempDir& dir, int32_t bpe_class, int32_t bpe_dim = 20) {
    GraniteNarFixtureConfig c;
    c.rig_bpe_class = bpe_class;
    c.bpe_dim = bpe_dim;
    return engine_test::write_granite_nar_fixture(dir, "rig.gguf", c);
}

TEST(GraniteNarRun, NothingToSayGivesOneEmptySegment) {
    TempDir dir;
    for (const std::string& model : {rigged(dir, 0), rigged(dir, -1, 0)}) {
        NarEngine e(model);
        ASSERT_NE(e.session, nullptr);
        ASSERT_EQ(e.run(audio_for_rows(50, 3)), TRANSCRIBE_OK);
        EXPECT_STREQ(transcribe_full_text(e.session), "");
        EXPECT_EQ(e.s().n_audio, 0) << "projector and decoder are skipped";
        ASSERT_EQ(transcribe_n_segments(e.session), 1);
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(e.session, 0, &seg), TRANSCRIBE_OK);
        EXPECT_EQ(seg.t0_ms, 0);
        // 50 rows of 320 samples are 16000 samples, so the single segment spans the full second
        // even without text.
        EXPECT_EQ(seg.t1_ms, 1000);
    }
}

// Class 5 wins in every window, which merges to a single token and so always gives 8 text slots.
// Only the row count and the context limit vary.
TEST(GraniteNarRun, AudioAndTextMustFitAndHoldAQuery) {
    TempDir dir;
    const std::string model = rigged(dir, 5);
    {
        // One row is shorter than one query: no audio embeddings.
        NarEngine e(model);
        LogCapture log;
        // 1 / 2 rounds to 0 audio rows. The sum of 0 and 8 passes the context check, so the
        // refusal comes from building the decoder graph.
        EXPECT_EQ(e.run(audio_for_rows(1, 1)), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has("granite_nar decoder: invalid (n_audio=0, n_text=8)", 3)) << log.joined();
    }
    // 12 rows: 6 audio embeddings and one hypothesis token in 8 text slots.
    {
        // 6 + 8 = 14 fills the context exactly, which is still allowed; the 13 further down is one
        // short.
        NarEngine e(model, 14);
        ASSERT_EQ(e.run(audio_for_rows(12, 2)), TRANSCRIBE_OK);
        // The blank is 0, so class 5 is written as token 4.
        EXPECT_EQ(e.s().hypothesis, std::vector<int32_t>{4});
    }
    NarEngine e(model, 13);
    LogCapture log;
    EXPECT_EQ(e.run(audio_for_rows(12, 2)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(
        log.has("granite_nar run: input too long — 6 audio + 8 text tokens exceed the 13-token context. "
                "Shorten audio or see transcribe_capabilities.max_audio_ms.",
                3))
        << log.joined();
}

TEST(GraniteNarRun, ShortAudioAndAbort) {
    TempDir dir;
    NarEngine e(rigged(dir, 5));
    ASSERT_NE(e.session, nullptr);
    {
        LogCapture log;
        // 250 samples are fewer than the 320 of one stacked row. The frontend's status comes back
        // unchanged, and the same session must still work for the runs below.
        EXPECT_EQ(e.run(std::vector<float>(250, 0.1f)), TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_TRUE(log.has("granite_nar run: mel/stack failed (invalid argument)", 3)) << log.joined();
    }
    // Polled before the encoder and before the decoder pass.
    for (int stop_at : {1, 2}) {
        // The callback asks to stop on poll number stop_at. An equal call count afterwards shows
        // that the run ended at that poll and did not ask again.
        engine_test::AbortAt abort{0, stop_at};
        transcribe_set_abort_callback(e.session, &engine_test::AbortAt::fn, &abort);
        EXPECT_EQ(e.run(audio_for_rows(12, 4)), TRANSCRIBE_ERR_ABORTED);
        EXPECT_EQ(abort.calls, stop_at);
    }
    // A stop at poll 100 is not reached: a complete run polls twice.
    engine_test::AbortAt never{0, 100};
    transcribe_set_abort_callback(e.session, &engine_test::AbortAt::fn, &never);
    EXPECT_EQ(e.run(audio_for_rows(12, 4)), TRANSCRIBE_OK);
    EXPECT_EQ(never.calls, 2);
    // The callback data is a local that is destroyed before the engine, so the session must not
    // keep pointing at it.
    transcribe_set_abort_callback(e.session, nullptr, nullptr);
}

}  // namespace
