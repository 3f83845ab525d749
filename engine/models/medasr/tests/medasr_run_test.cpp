// MedASR runs: the encoder against an independent PyTorch reference
// (engine/tests/reference/medasr_ref.py), greedy CTC decoding on host tables
// and rigged projections, the rotary-range notice, short audio, and batches
// against single runs.
#include "engine/models/medasr/medasr_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/core/api/session.h"
#include "engine/models/medasr/medasr_model.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/medasr_fixture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "transcribe.h"

namespace {

using transcribe_test::ScopedEnv;

using engine_test::medasr_samples_for_frames;
using engine_test::MedAsrFixtureConfig;
using T = engine_test::MedAsrTokens;
using transcribe::medasr::MedAsrModel;
using transcribe::medasr::MedAsrSession;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Writes a model file for the given configuration and runs it through the shared fixture engine.
// The lambda holds c by reference, so it may only be called during construction: in Engine e({})
// the configuration is a temporary that ends with that statement.
class Engine : public engine_test::FixtureEngine<MedAsrModel, MedAsrSession> {
public:
    explicit Engine(const MedAsrFixtureConfig& c)
        : FixtureEngine(
              [&](const TempDir& dir) { return engine_test::write_medasr_fixture(dir, "medasr.gguf", c); }) {}
};

// Repeatable noise, long enough for the given number of mel frames. These are frames before
// subsampling, so 100 of them give 24 encoder frames.
std::vector<float> audio_frames(int32_t frames, uint32_t seed) {
    return engine_test::uniform_noise(medasr_samples_for_frames(frames), seed, 0.3f);
}

// Runs two configurations in the engine, then hands the same weights and the engine's own mel
// features to the Python reference. Starting both sides from the same features keeps front-end
// differences out of the comparison, so a mismatch points to the encoder or the projection.
TEST(MedAsrEncoder, LogitsMatchTheReference) {
    // One block with the flash path; then two blocks with weighted residuals
    // and the explicit soft-max path.
    std::vector<std::string> args;
    std::vector<std::vector<float>> engine_logits;
    for (int i = 0; i < 2; ++i) {
        MedAsrFixtureConfig c;
        c.n_layers = 1 + i;
        c.seed = 30 + static_cast<uint32_t>(i);
        if (i == 1) c.conv_residual_w0 = 0.75f;
        // Declared before the engine, so the variable is set when the session chooses its
        // attention path and is restored only after the engine is gone. The pointer makes the
        // setting conditional.
        std::unique_ptr<ScopedEnv> no_flash;
        if (i == 1) no_flash = std::make_unique<ScopedEnv>("TRANSCRIBE_NO_FLASH", "1");
        Engine e(c);
        EXPECT_EQ(e.s().use_flash, i == 0);
        ASSERT_EQ(e.run(audio_frames(100, 8)), TRANSCRIBE_OK);
        ASSERT_EQ(e.s().features.size(), 100u * 8u);
        ASSERT_EQ(e.s().logits.size(), 24u * T::kVocab) << "100 frames give 24 encoder frames";
        const std::string stem = "medasr_" + std::to_string(i);
        const std::string model = engine_test::scratch_path(stem + ".gguf");
        // The engine's file belongs to its own fixture, so the model is written again for the
        // reference. The same configuration, seed included, must fill the same weights.
        transcribe_test::GgufFixture f;
        engine_test::fill_medasr_fixture(f, c);
        f.write(model);
        const std::string feats = engine_test::scratch_path(stem + "_feats.f32");
        engine_test::write_f32(feats, e.s().features);
        // Four arguments per case: model, features, frame count and output path. The outputs are
        // therefore at 3 and 7, which the loop below finds as i * 4 + 3.
        args.insert(args.end(), {model, feats, "100", engine_test::scratch_path(stem + "_out.gguf")});
        engine_logits.push_back(e.s().logits);
    }
    // One Python process handles both cases, so the reference is started only after both engine
    // runs.
    ASSERT_EQ(engine_test::run_python_reference("engine/tests/reference/medasr_ref.py", args), 0);
    for (int i = 0; i < 2; ++i) {
        auto ref = engine_test::read_gguf_tensors(args[static_cast<size_t>(i * 4 + 3)]);
        const std::vector<float>& lg = ref["logits"].data;
        ASSERT_EQ(lg.size(), 24u * T::kVocab);
        EXPECT_LE(engine_test::max_abs_diff(engine_logits[static_cast<size_t>(i)], lg), 1e-3f)
            << "case " << i;
    }
}

// Feeds made-up logits to the decoder and checks both ids and frames. In the fourth case ids 1 and
// 3 are dropped, 4 is emitted at frame 3, its repeat at frame 4 is swallowed, the blank at frame 5
// resets the guard, and 4 is emitted again at frame 6. The third case shows that a dropped mark
// also separates repeats: 5, 2, 5 gives two tokens.
TEST(MedAsrDecode, BlanksResetAndMarksAreNeverEmitted) {
    struct Case {
        std::vector<int32_t> argmax;
        std::vector<int32_t> ids, frames;
    };
    const Case cases[] = {
        {{5, 5, 0, 5}, {5, 5}, {0, 3}},
        {{2, 5, 5}, {5}, {1}},
        {{5, 2, 5}, {5, 5}, {0, 2}},
        {{1, 3, 3, 4, 4, 0, 4}, {4, 4}, {3, 6}},
        {{5, 5, 0, 5, 7, 7}, {5, 5, 7}, {0, 3, 4}},
    };
    for (const Case& c : cases) {
        // Every entry starts at -3 and one per frame is raised to 1, so each frame has a single
        // clear maximum.
        std::vector<float> rows(c.argmax.size() * T::kVocab, -3.0f);
        for (size_t t = 0; t < c.argmax.size(); ++t)
            rows[t * T::kVocab + static_cast<size_t>(c.argmax[t])] = 1.0f;
        // Stale entries on purpose: the decoder must clear its outputs, not append to them.
        std::vector<int32_t> ids{42}, at{42};
        transcribe::medasr::ctc_greedy(rows.data(), T::kVocab, static_cast<int32_t>(c.argmax.size()), 0, ids,
                                       at);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(at, c.frames);
    }
    // Ties go to the first maximum; a one-entry vocabulary reads as blank.
    const std::vector<float> tie = {0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<int32_t> ids, at;
    // Ids 4 and 5 share the maximum, and 4 must win.
    transcribe::medasr::ctc_greedy(tie.data(), T::kVocab, 1, 0, ids, at);
    EXPECT_EQ(ids, std::vector<int32_t>{4});
    // The same numbers read as 12 frames of one entry: each argmax is id 0, the blank. The vectors
    // still hold the last result, so this also needs them cleared.
    transcribe::medasr::ctc_greedy(tie.data(), 1, 12, 0, ids, at);
    EXPECT_TRUE(ids.empty());
}

// The projection is rigged so that one token wins every frame. All 24 encoder frames then collapse
// into a single token, which makes text and times predictable whatever the audio.
TEST(MedAsrRun, RiggedProjectionGivesTimedTokens) {
    MedAsrFixtureConfig c;
    c.rig_token = T::kPa;
    Engine e(c);
    ASSERT_EQ(e.run(audio_frames(100, 2)), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(e.session()), "pa");
    // The raw text keeps the token's leading space; the full text above has it trimmed.
    EXPECT_STREQ(transcribe_raw_text(e.session()), " pa");
    ASSERT_EQ(e.s().tokens.size(), 1u);
    EXPECT_EQ(e.s().tokens[0].id, T::kPa);
    EXPECT_EQ(e.s().tokens[0].t0_ms, 0);
    // The token covers only the frame it was emitted at, 0 to 40 ms, not the whole run of repeats.
    EXPECT_EQ(e.s().tokens[0].t1_ms, 40);
    EXPECT_EQ(e.s().timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_TRUE(e.s().segments.empty());
    EXPECT_TRUE(e.s().result_valid);

    // A marker id as every frame's argmax emits nothing.
    MedAsrFixtureConfig marks;
    marks.rig_token = 2;
    Engine quiet(marks);
    // 40 mel frames give 9 encoder frames, all won by the marker. An empty transcript is still a
    // successful run.
    ASSERT_EQ(quiet.run(audio_frames(40, 2)), TRANSCRIBE_OK);
    EXPECT_TRUE(quiet.s().tokens.empty());
    EXPECT_STREQ(transcribe_full_text(quiet.session()), "");
}

// The range is cut to 100 positions so that about four seconds of audio can cross it. Too little
// audio is refused, audio beyond the range is only warned about, and an abort ends the run with
// its own status.
TEST(MedAsrRun, ShortAudioRotaryNoticeAndAbort) {
    MedAsrFixtureConfig c;
    c.rig_token = T::kThe;
    c.max_pos_emb = 100;
    Engine e(c);
    {
        LogCapture log;
        EXPECT_EQ(e.run(audio_frames(6, 1)), TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_TRUE(log.has(
            "medasr run: audio too short for the subsampling (6 mel frames give no encoder frame)", 3))
            << log.joined();
        // One sample short of the 400-sample window, and the front end does not pad.
        EXPECT_EQ(e.run(std::vector<float>(399, 0.1f)), TRANSCRIBE_ERR_INVALID_ARG)
            << "shorter than one window";
    }
    {
        LogCapture log;
        // 407 mel frames become 203, then 101 encoder frames, one beyond the range.
        ASSERT_EQ(e.run(audio_frames(407, 1)), TRANSCRIBE_OK);
        EXPECT_TRUE(
            log.has("medasr run: audio is 4.0 s (101 encoder frames), beyond the 100-frame RoPE range this "
                    "model was trained on; transcription may be degraded past this point. See "
                    "transcribe_capabilities.max_audio_ms.",
                    2))
            << log.joined();
        // 403 mel frames become 201, then exactly 100 encoder frames. The same capture covers both
        // runs, so a count of 1 means that this one added no notice.
        ASSERT_EQ(e.run(audio_frames(403, 1)), TRANSCRIBE_OK);
        EXPECT_EQ(log.count_containing("RoPE range"), 1) << "100 encoder frames draw no notice";
    }
    // Set last, since the callback asks for an abort whenever it is called and would stop the
    // earlier runs too.
    transcribe_set_abort_callback(
        e.session(), [](void*) { return true; }, nullptr);
    EXPECT_EQ(e.run(audio_frames(40, 1)), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(e.s().aborted);
}

// Batches two utterances of unequal length and repeats each alone. The shorter one is padded in
// the batch, and the padding must not change its logits, text or token times.
TEST(MedAsrBatch, RaggedBatchEqualsSingleRuns) {
    Engine e({});
    const std::vector<float> a = audio_frames(100, 11), b = audio_frames(60, 12);
    ASSERT_EQ(e.run_batch({&a, &b}), TRANSCRIBE_OK);
    // Results and logits are copied out because the single runs below reuse the session.
    const std::vector<transcribe::BatchResult> batch = e.s().batch_results;
    const std::vector<float> logits = e.s().logits;
    ASSERT_EQ(batch.size(), 2u);
    // Each utterance takes as many rows as the longest, 24. The second starts at row 24 but has
    // only 14 rows of its own; the 10 after them are padding and are not compared.
    const size_t stride = 24u * T::kVocab;
    ASSERT_EQ(logits.size(), 2 * stride);
    size_t i = 0;
    for (const auto* pcm : {&a, &b}) {
        ASSERT_EQ(e.run(*pcm), TRANSCRIBE_OK);
        const std::vector<float>& single = e.s().logits;
        EXPECT_EQ(single.size(), (i == 0 ? 24u : 14u) * T::kVocab);
        const std::vector<float> part(logits.begin() + static_cast<ptrdiff_t>(i * stride),
                                      logits.begin() + static_cast<ptrdiff_t>(i * stride + single.size()));
        EXPECT_LE(engine_test::max_abs_diff(single, part), 1e-4f) << "utterance " << i;
        EXPECT_EQ(batch[i].status, TRANSCRIBE_OK);
        EXPECT_EQ(batch[i].raw_text, e.s().raw_text);
        ASSERT_EQ(batch[i].tokens.size(), e.s().tokens.size());
        for (size_t k = 0; k < batch[i].tokens.size(); ++k)
            EXPECT_EQ(batch[i].tokens[k].t0_ms, e.s().tokens[k].t0_ms);
        ++i;
    }
}

// One bad utterance must not fail the others: the call returns OK and each result carries its own
// status. The 5 mel frames leave 2 after the first subsampling layer and none after the second,
// and the third utterance has no samples at all.
TEST(MedAsrBatch, UnusableUtterancesFallBackToSingleRuns) {
    Engine e({});
    const std::vector<float> a = audio_frames(50, 1), tiny = audio_frames(5, 2), empty;
    ASSERT_EQ(e.run_batch({&a, &tiny, &empty}), TRANSCRIBE_OK);
    const std::vector<transcribe::BatchResult> batch = e.s().batch_results;
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(batch[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(batch[2].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(batch[2].tokens.empty());
    ASSERT_EQ(e.run(a), TRANSCRIBE_OK);
    EXPECT_EQ(batch[0].raw_text, e.s().raw_text);
}

}  // namespace
