// GigaAM runs: the front end against numpy's rfft, the encoder against an
// independent PyTorch reference and the host head against numpy
// (engine/tests/reference/gigaam_ref.py); greedy decoding on rigged heads and
// host tables, the long-audio notice, and batches against single runs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/core/api/session.h"
#include "engine/models/gigaam/gigaam_decode.h"
#include "engine/models/gigaam/gigaam_frontend.h"
#include "engine/models/gigaam/gigaam_model.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/gigaam_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"
#include "transcribe.h"

namespace {

using engine_test::gigaam_samples_for_frames;
using engine_test::GigaamFixtureConfig;
using T = engine_test::GigaamTokens;
using transcribe::gigaam::GigaamModel;
using transcribe::gigaam::GigaamSession;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Ties the shared fixture engine to this family's model and session types. The lambda holds c by
// reference, and a caller may pass a temporary, so it must be called before the constructor
// returns.
class Engine : public engine_test::FixtureEngine<GigaamModel, GigaamSession> {
public:
    explicit Engine(const GigaamFixtureConfig& c)
        : FixtureEngine(
              [&](const TempDir& dir) { return engine_test::write_gigaam_fixture(dir, "gigaam.gguf", c); }) {}
};

// Noise long enough for the given number of mel frames, so that the tests can state lengths in
// frames. With a window of 400 and a hop of 160, for example, 16240 samples give (16240 - 400) /
// 160 + 1 = 100 frames.
std::vector<float> audio_frames(int32_t frames, uint32_t seed) {
    return engine_test::uniform_noise(gigaam_samples_for_frames(frames), seed, 0.3f);
}

// Computes features for three transform sizes, writes the inputs to scratch files, and lets one
// Python call produce all the reference outputs. The comparison therefore waits until the loop has
// collected every case.
TEST(GigaamFrontend, MatchesNumpyForEvenAndOddTransforms) {
    const std::vector<float> samples = engine_test::uniform_noise(16000, 3, 0.5f);
    const std::string wav = engine_test::scratch_path("gigaam_samples.f32");
    engine_test::write_f32(wav, samples);
    struct Case {
        int32_t n_fft;
        int32_t win;
    };
    // A window shorter than the transform, one of equal length, and an odd transform. The bins are
    // 257, 201 and 201, since 401 / 2 + 1 rounds down to 201.
    const Case cases[] = {{512, 400}, {400, 400}, {401, 320}};
    std::vector<std::string> args;
    std::vector<std::vector<float>> engine;
    for (size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        const int32_t bins = c.n_fft / 2 + 1;
        // Noise instead of a smooth window: it has no symmetry, so a table that is shifted or read
        // backwards changes the result.
        std::vector<float> window = engine_test::uniform_noise(static_cast<size_t>(c.win), 10 + i, 1.0f);
        std::vector<float> fb = engine_test::uniform_noise(static_cast<size_t>(6 * bins), 20 + i, 0.01f);
        // Negative weights could push a band's energy below the floor of the logarithm, where the
        // clamp would hide differences.
        for (float& v : fb) v = std::abs(v);
        const std::string stem = "gigaam_fe" + std::to_string(i);
        engine_test::write_f32(engine_test::scratch_path(stem + "_win.f32"), window);
        engine_test::write_f32(engine_test::scratch_path(stem + "_fb.f32"), fb);
        const transcribe::MelFrontend fe(
            transcribe::gigaam::frontend_config(6, 16000, c.n_fft, c.win, 160, window, fb));
        std::vector<float> one, many;
        int32_t frames = 0, frames16 = 0;
        ASSERT_EQ(transcribe::gigaam::compute_log_mel(fe, samples.data(), samples.size(), one, &frames, 1),
                  TRANSCRIBE_OK);
        ASSERT_EQ(
            transcribe::gigaam::compute_log_mel(fe, samples.data(), samples.size(), many, &frames16, 16),
            TRANSCRIBE_OK);
        // No padding at the edges, so just whole windows count: a window of 400 gives 15600 / 160
        // = 97 rounded down, plus 1 = 98 frames, and a window of 320 gives 98 + 1 = 99.
        EXPECT_EQ(frames, (16000 - c.win) / 160 + 1);
        EXPECT_EQ(one, many) << "1 and 16 threads give identical features";
        engine.push_back(one);
        // Eight arguments per case with the output path last, which is why the loop below finds it
        // at i * 8 + 7. Adding an argument means changing that index.
        args.insert(args.end(), {"frontend", wav, engine_test::scratch_path(stem + "_win.f32"),
                                 engine_test::scratch_path(stem + "_fb.f32"), std::to_string(c.n_fft), "160",
                                 "6", engine_test::scratch_path(stem + "_out.gguf")});
    }
    EXPECT_EQ(engine[0].size(), 6u * 98u) << "16000 samples give 98 frames";
    ASSERT_EQ(engine_test::run_python_reference("engine/tests/reference/gigaam_ref.py", args), 0);
    for (size_t i = 0; i < 3; ++i) {
        auto ref = engine_test::read_gguf_tensors(args[i * 8 + 7]);
        EXPECT_LE(engine_test::max_abs_diff(engine[i], ref["features"].data), 1e-3f)
            << "n_fft " << cases[i].n_fft;
    }
}

// A window and a single band of ones make the energy easy to work out, so both ends of the clamp
// can be reached on purpose.
TEST(GigaamFrontend, ClampsWindowsAndShortAudio) {
    const std::vector<float> window(400, 1.0f), fb(257, 1.0f);
    const transcribe::MelFrontend fe(
        transcribe::gigaam::frontend_config(1, 16000, 512, 400, 160, window, fb));
    std::vector<float> out;
    int32_t frames = 0;
    // Silence has energy 0 and is raised to 1e-9. The loud signal has 400 x 1000 = 4e5 in the
    // zero-frequency bin, whose square of 1.6e11 is already above the upper limit of 1e9.
    const std::vector<float> silence(400, 0.0f), loud(400, 1000.0f);
    ASSERT_EQ(transcribe::gigaam::compute_log_mel(fe, silence.data(), 400, out, &frames, 1), TRANSCRIBE_OK);
    EXPECT_EQ(frames, 1) << "one window gives one frame";
    EXPECT_NEAR(out.at(0), std::log(1e-9f), 1e-4f);
    ASSERT_EQ(transcribe::gigaam::compute_log_mel(fe, loud.data(), 400, out, &frames, 1), TRANSCRIBE_OK);
    EXPECT_NEAR(out.at(0), std::log(1e9f), 1e-4f);
    // One sample short of a window is refused instead of being padded, and so is a null pointer.
    EXPECT_EQ(transcribe::gigaam::compute_log_mel(fe, loud.data(), 399, out, &frames, 1),
              TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe::gigaam::compute_log_mel(fe, nullptr, 400, out, &frames, 1),
              TRANSCRIBE_ERR_INVALID_ARG);
}

// Checks three stages against the reference separately: the encoder, one LSTM step, and the whole
// greedy RNNT decode. Each stage gets the same input on both sides, so an error in one does not
// spread to the next.
TEST(GigaamEncoder, EncodedFramesAndHeadMatchTheReferences) {
    GigaamFixtureConfig c;
    c.pred_layers = 2;
    Engine e(c);
    ASSERT_EQ(e.run(audio_frames(100, 4)), TRANSCRIBE_OK);
    const int32_t d = 16, t_enc = 25;  // 100 frames -> 50 -> 25
    ASSERT_EQ(e.s().enc_out.size(), static_cast<size_t>(d * t_enc));
    const std::string feats = engine_test::scratch_path("gigaam_feats.f32");
    const std::string enc = engine_test::scratch_path("gigaam_enc.f32");
    const std::string state = engine_test::scratch_path("gigaam_state.f32");
    // The reference encoder starts from the engine's own features, which keeps front end rounding
    // out of this comparison.
    engine_test::write_f32(feats, e.s().features);
    // The head runs on an encoder output scaled up so that it emits tokens.
    std::vector<float> loud = e.s().enc_out;
    // The scaled copy goes both to the file and to decode_rnnt below; both sides must see the same
    // values.
    for (float& v : loud) v *= 4.0f;
    engine_test::write_f32(enc, loud);
    // Three vectors of width 8 in one buffer: the input at 0, the hidden state at 8 and the cell
    // state at 16, as the lstm_step call below reads them.
    const std::vector<float> xhc = engine_test::uniform_noise(3 * 8, 5, 1.0f);
    engine_test::write_f32(state, xhc);
    const std::string enc_out = engine_test::scratch_path("gigaam_enc_out.gguf");
    const std::string head_out = engine_test::scratch_path("gigaam_head_out.gguf");
    ASSERT_EQ(engine_test::run_python_reference("engine/tests/reference/gigaam_ref.py",
                                                {"encoder", e.path(), feats, "100", enc_out, "head", e.path(),
                                                 enc, std::to_string(t_enc), state, head_out}),
              0);
    auto ref = engine_test::read_gguf_tensors(enc_out);
    EXPECT_LE(engine_test::max_abs_diff(e.s().enc_out, ref["encoded"].data), 1e-3f);

    auto head = engine_test::read_gguf_tensors(head_out);
    const auto& hh = e.m().head;
    std::vector<float> h(8), cc(8), gates;
    // Tests the first layer alone; the second one is covered by the full decode further down.
    transcribe::gigaam::lstm_step(xhc.data(), xhc.data() + 8, xhc.data() + 16, hh.lstm_wx[0].data(),
                                  hh.lstm_wh[0].data(), hh.lstm_bias[0].data(), 8, h.data(), cc.data(),
                                  gates);
    EXPECT_LE(engine_test::max_abs_diff(h, head["h"].data), 1e-5f);
    EXPECT_LE(engine_test::max_abs_diff(cc, head["c"].data), 1e-5f);

    std::vector<int32_t> ids, at;
    ASSERT_EQ(transcribe::gigaam::decode_rnnt(hh, e.m().hparams, loud.data(), t_enc, 10, ids, at),
              TRANSCRIBE_OK);
    // The reference stores its lists as floats closed by -1, so the engine's lists get the same
    // ending. Small integers are exact in a float, which allows an exact comparison.
    std::vector<float> got_ids(ids.begin(), ids.end()), got_at(at.begin(), at.end());
    got_ids.push_back(-1.0f);
    got_at.push_back(-1.0f);
    EXPECT_EQ(got_ids, head["ids"].data);
    EXPECT_EQ(got_at, head["frames"].data);
    EXPECT_GT(ids.size(), 0u) << "the case must emit something to test the joint";
}

// Calls decode_ctc without a model file, on a hand-made head whose best class per frame is known.
TEST(GigaamDecode, CtcCollapseOnHostTables) {
    // d = N: an identity head makes each encoder row its own logits.
    transcribe::gigaam::HParams hp;
    hp.head_kind = transcribe::gigaam::kHeadCtc;
    hp.d_model = hp.head_num_classes = 10;
    transcribe::gigaam::HostHead head;
    head.ctc_w.assign(100, 0.0f);
    // Entry i * 11 = i * 10 + i is the diagonal of the 10 x 10 matrix.
    for (int i = 0; i < 10; ++i) head.ctc_w[static_cast<size_t>(i * 11)] = 1.0f;
    head.ctc_b.assign(10, 0.0f);
    // One row of ten logits per frame, with 5 at the wanted class and 0 elsewhere.
    auto rows = [](std::vector<int32_t> argmax) {
        std::vector<float> r(argmax.size() * 10, 0.0f);
        for (size_t t = 0; t < argmax.size(); ++t) r[t * 10 + static_cast<size_t>(argmax[t])] = 5.0f;
        return r;
    };
    std::vector<int32_t> ids, at;
    // Class 9, the last, is the blank. Frames 0 and 1 collapse into one token at frame 0, and the
    // blank separates them from the 5 at frame 3, which counts as a new token.
    auto enc = rows({5, 5, 9, 5});
    ASSERT_EQ(transcribe::gigaam::decode_ctc(head, hp, enc.data(), 4, ids, at), TRANSCRIBE_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{5, 5}));
    EXPECT_EQ(at, (std::vector<int32_t>{0, 3}));
    // The output vectors are reused on purpose: a decoder that appended without clearing would
    // return three tokens here.
    enc = rows({5, 5, 5});
    ASSERT_EQ(transcribe::gigaam::decode_ctc(head, hp, enc.data(), 3, ids, at), TRANSCRIBE_OK);
    EXPECT_EQ(ids, std::vector<int32_t>{5});

    LogCapture log;
    // With a bias of 9 entries for 10 classes the decoder has to refuse before it reads past the
    // end.
    head.ctc_b.pop_back();
    EXPECT_EQ(transcribe::gigaam::decode_ctc(head, hp, enc.data(), 3, ids, at), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.has(
        "gigaam decoder (ctc): host head shape mismatch (ctc_w=100 expected=100, ctc_b=9 expected=10)", 3));
    // One class emits nothing.
    hp.head_num_classes = 1;
    // The tables are resized to 10 x 1 and 1 so that the shape check passes; the sole class is
    // then the blank.
    head.ctc_w.assign(10, 1.0f);
    head.ctc_b.assign(1, 0.0f);
    ASSERT_EQ(transcribe::gigaam::decode_ctc(head, hp, enc.data(), 3, ids, at), TRANSCRIBE_OK);
    EXPECT_TRUE(ids.empty());
}

// The fixture can rig the joint to favour one class whatever the input, which reaches the two
// extremes of the greedy loop: no symbol in any frame, and the symbol limit in each frame.
TEST(GigaamDecode, RiggedJointBlankAlwaysAndNeverBlank) {
    GigaamFixtureConfig c;
    c.rig_class = T::kBlank;
    Engine blank(c);
    const std::vector<float> enc(16 * 40, 0.5f);
    std::vector<int32_t> ids, at;
    ASSERT_EQ(transcribe::gigaam::decode_rnnt(blank.m().head, blank.m().hparams, enc.data(), 40, 10, ids, at),
              TRANSCRIBE_OK);
    EXPECT_TRUE(ids.empty());
    // The predictor runs once for the start state, and its output serves all 40 frames because
    // just an emitted token changes it.
    EXPECT_EQ(transcribe::gigaam::lstm_steps_on_this_thread(), 1) << "blanks never step the predictor again";

    c.rig_class = T::kBe;
    Engine never(c);
    // Two frames with a limit of 10 symbols each give 20 tokens. Without the limit a joint that
    // does not choose the blank would hold the loop at frame 0.
    ASSERT_EQ(transcribe::gigaam::decode_rnnt(never.m().head, never.m().hparams, enc.data(), 2, 10, ids, at),
              TRANSCRIBE_OK);
    ASSERT_EQ(ids.size(), 20u) << "ten symbols per frame, then the next frame";
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(at[i], i < 10 ? 0 : 1);

    // Through the run: ten tokens at frame 0 at 0-40 ms, the next at 40-80 ms.
    ASSERT_EQ(never.run(audio_frames(20, 1)), TRANSCRIBE_OK);
    ASSERT_EQ(never.s().tokens.size(), 50u);  // 20 frames -> 10 -> 5 encoder frames
    // Token 9 is the last of frame 0. An encoder frame spans four hops of 10 ms, hence 40 ms.
    EXPECT_EQ(never.s().tokens[9].t1_ms, 40);
    EXPECT_EQ(never.s().tokens[10].t0_ms, 40);
    EXPECT_EQ(never.s().tokens[10].text, "be");
    EXPECT_EQ(never.s().timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
}

// Follows a CTC run through to text and times, then tries the length notice, audio that is too
// short, an abort, and a model without encoder blocks.
TEST(GigaamRun, CtcTextLongAudioAndRefusals) {
    GigaamFixtureConfig c;
    c.ctc = true;
    // Each of the 10 encoder frames picks the same class, so the collapse leaves one token, timed
    // to the first frame alone.
    c.rig_class = T::kA;
    Engine e(c);
    ASSERT_EQ(e.run(audio_frames(40, 2)), TRANSCRIBE_OK);
    // The raw text keeps the leading space of the token; the full text drops it.
    EXPECT_STREQ(transcribe_raw_text(e.session()), " a");
    EXPECT_STREQ(transcribe_full_text(e.session()), "a");
    ASSERT_EQ(e.s().tokens.size(), 1u);
    EXPECT_EQ(e.s().tokens[0].t0_ms, 0);
    EXPECT_EQ(e.s().tokens[0].t1_ms, 40);
    {
        LogCapture log;
        ASSERT_EQ(e.run(std::vector<float>(400000, 0.01f)), TRANSCRIBE_OK);
        EXPECT_EQ(log.count_containing("beyond the ~25 s window"), 0) << "exactly 25 s";
        // 480000 / 16000 = 30 s. The notice is a warning, and the run still leaves a valid result.
        ASSERT_EQ(e.run(std::vector<float>(480000, 0.01f)), TRANSCRIBE_OK);
        EXPECT_TRUE(
            log.has("gigaam run: audio is 30.0 s, beyond the ~25 s window this model was trained on; "
                    "transcription may be degraded. Split long audio into <=25 s segments. See "
                    "transcribe_capabilities.max_audio_ms.",
                    2))
            << log.joined();
        EXPECT_TRUE(e.s().result_valid);
    }
    EXPECT_EQ(e.run(std::vector<float>(399, 0.1f)), TRANSCRIBE_ERR_INVALID_ARG) << "shorter than one window";
    // The callback stays set on this session, so later runs on it would abort too; the next check
    // builds its own engine.
    transcribe_set_abort_callback(
        e.session(), [](void*) { return true; }, nullptr);
    EXPECT_EQ(e.run(audio_frames(40, 2)), TRANSCRIBE_ERR_ABORTED);

    GigaamFixtureConfig empty;
    // A file without encoder blocks still loads, and the error appears when the run looks for the
    // encoder output.
    empty.n_layers = 0;
    Engine none(empty);
    LogCapture log;
    EXPECT_EQ(none.run(audio_frames(40, 2)), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("gigaam: rnnt.encoded missing", 3));
}

// Encodes 100 and 60 frames in one padded batch, then each alone, and expects matching encoder
// rows, text and token counts for both heads.
TEST(GigaamBatch, RaggedBatchEqualsSingleRuns) {
    for (bool ctc : {false, true}) {
        GigaamFixtureConfig c;
        c.ctc = ctc;
        Engine e(c);
        const std::vector<float> a = audio_frames(100, 21), b = audio_frames(60, 22);
        ASSERT_EQ(e.run_batch({&a, &b}), TRANSCRIBE_OK);
        // Copies, not references, because the single runs below overwrite the session's results.
        const std::vector<transcribe::BatchResult> batch = e.s().batch_results;
        const std::vector<float> enc = e.s().enc_out;
        ASSERT_EQ(batch.size(), 2u);
        // Each utterance takes the room of the longest one: 25 encoder frames of width 16.
        const size_t stride = 25u * 16u;
        ASSERT_EQ(enc.size(), 2 * stride);
        size_t i = 0;
        for (const auto* pcm : {&a, &b}) {
            ASSERT_EQ(e.run(*pcm), TRANSCRIBE_OK);
            const std::vector<float>& single = e.s().enc_out;
            EXPECT_EQ(single.size(), (i == 0 ? 25u : 15u) * 16u);
            // The shorter utterance fills 15 x 16 = 240 of its 400 values; the rest is padding and
            // is left out.
            const std::vector<float> part(enc.begin() + static_cast<ptrdiff_t>(i * stride),
                                          enc.begin() + static_cast<ptrdiff_t>(i * stride + single.size()));
            EXPECT_LE(engine_test::max_abs_diff(single, part), 1e-4f) << "utterance " << i << " ctc " << ctc;
            EXPECT_EQ(batch[i].status, TRANSCRIBE_OK);
            EXPECT_EQ(batch[i].raw_text, e.s().raw_text);
            EXPECT_EQ(batch[i].tokens.size(), e.s().tokens.size());
            ++i;
        }
    }
}

TEST(GigaamBatch, NullUtteranceAndEvenKernelRunAlone) {
    Engine e({});
    const std::vector<float> a = audio_frames(50, 1);
    // A null utterance fails in its own status while the batch as a whole and its neighbour
    // succeed.
    ASSERT_EQ(e.run_batch({&a, nullptr}), TRANSCRIBE_OK);
    ASSERT_EQ(e.s().batch_results.size(), 2u);
    EXPECT_EQ(e.s().batch_results[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(e.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    // Saved before the single run replaces the session's state.
    const std::string first = e.s().batch_results[0].raw_text;
    ASSERT_EQ(e.run(a), TRANSCRIBE_OK);
    EXPECT_EQ(first, e.s().raw_text);

    // An even pre-encode kernel: a ragged batch gives exactly the single runs.
    GigaamFixtureConfig even;
    even.subs_kernel = 4;
    Engine e4(even);
    const std::vector<float> b = audio_frames(100, 2), c = audio_frames(61, 3);
    ASSERT_EQ(e4.run_batch({&b, &c}), TRANSCRIBE_OK);
    const std::vector<transcribe::BatchResult> batch = e4.s().batch_results;
    ASSERT_EQ(batch.size(), 2u);
    // The shorter utterance is the one that padding could disturb, so it is the one run again.
    ASSERT_EQ(e4.run(c), TRANSCRIBE_OK);
    EXPECT_EQ(batch[1].raw_text, e4.s().raw_text);
    EXPECT_EQ(batch[1].tokens.size(), e4.s().tokens.size());
}

}  // namespace
