// The Voxtral Realtime run: encoder, time conditioning and decoder against
// an independent PyTorch reference (tests/reference/voxtral_realtime_ref.py),
// the chunked encoder against the whole-clip one, speculative decoding
// against single steps, and on rigged models the end token first, a clip no
// longer than its prompt, the abort callback and the cache growth.
#include "engine/models/voxtral_realtime/voxtral_realtime_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/models/voxtral_realtime/voxtral_realtime_decoder.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_encoder.h"
#include "engine/testing/abort_polls.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/rigged_decoder.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-backend.h"
#include "support/realtime_engine.h"

namespace {

using engine_test::RealtimeEngine;
using engine_test::RealtimeFixtureConfig;
using engine_test::RealtimeTokens;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;
namespace vr = transcribe::voxtral_realtime;

struct Reference {
    std::vector<float> audio, ada, logits;
    std::vector<int32_t> tokens;
};

// The session's mel of the last run goes to the reference frame-major.
Reference reference(const std::string& model, RealtimeEngine& e, int32_t n_gen) {
    auto& s = e.rt();
    const auto& m = e.rt_model();
    const size_t M = static_cast<size_t>(m.hparams.enc_num_mel_bins), n = s.mel.size() / M;
    std::vector<float> frames(s.mel.size());
    for (size_t f = 0; f < n; ++f) {
        for (size_t b = 0; b < M; ++b) frames[f * M + b] = s.mel[b * n + f];
    }
    const std::vector<int32_t> prompt = vr::build_prompt(m, m.hparams.default_delay);
    GgufFixture c;
    c.set_u32("delay", static_cast<uint32_t>(m.hparams.default_delay));
    c.set_u32("n_gen", static_cast<uint32_t>(n_gen));
    c.add_f32("mel", {static_cast<int64_t>(M), static_cast<int64_t>(n)}, frames);
    c.add_i32("prompt", {static_cast<int64_t>(prompt.size())}, prompt);
    const std::string in = c.write(engine_test::scratch_path("vr_case.gguf"));
    const std::string out = engine_test::scratch_path("vr_out.gguf");
    EXPECT_EQ(engine_test::run_python_reference(
                  "engine/models/voxtral_realtime/tests/reference/voxtral_realtime_ref.py", {model, in, out}),
              0);
    auto t = engine_test::read_gguf_tensors(out);
    Reference r{t["audio"].data, t["ada"].data, t["logits"].data, {}};
    r.tokens = engine_test::token_ids(t["tokens"]);
    if (r.tokens.size() > 1 && r.tokens.back() == RealtimeTokens::kEos) r.tokens.pop_back();
    return r;
}

TEST(RealtimeRun, MatchesTheReferenceInEveryDecodingForm) {
    TempDir dir;
    const std::string model = engine_test::write_realtime_fixture(dir, "m.gguf", {});
    RealtimeEngine e(model);
    ASSERT_NE(e.session, nullptr);
    // 0.6 s: 15 audio tokens of clip, 32 + 3 + 11 of silence around it.
    const auto pcm = engine_test::realtime_test_audio(9600, 2);
    ASSERT_EQ(e.run(pcm, 0), TRANSCRIBE_OK);
    EXPECT_EQ(e.rt().audio.size(), 61u * 32u);
    const std::vector<float> audio = e.rt().audio, logits = e.rt().first_logits;
    const std::vector<int32_t> tokens = e.rt().generated;
    std::vector<float> ada(static_cast<size_t>(ggml_nelements(e.rt().ada_scale)));
    ggml_backend_tensor_get(e.rt().ada_scale, ada.data(), 0, ada.size() * sizeof(float));

    const Reference ref = reference(model, e, 64);
    EXPECT_LE(engine_test::max_abs_diff(audio, ref.audio), 1e-3f);
    EXPECT_LE(engine_test::max_abs_diff(ada, ref.ada), 1e-4f);
    EXPECT_LE(engine_test::max_abs_diff(logits, ref.logits), 1e-3f);
    ASSERT_GT(ref.tokens.size(), 3u);
    EXPECT_EQ(tokens, ref.tokens);
    const int32_t single_graphs = e.rt().decoder_graphs;

    // Guesses change how many graphs run, never the tokens.
    for (int32_t guesses : {-1, 1, 2, 3, 4, 5, 6, 7, 8}) {
        ASSERT_EQ(e.run(pcm, guesses), TRANSCRIBE_OK) << guesses;
        EXPECT_EQ(e.rt().generated, tokens) << guesses;
        EXPECT_LE(e.rt().decoder_graphs, single_graphs) << guesses;
    }
    // The output repeats itself, so eight guesses from the history are
    // accepted often enough to save graphs.
    ASSERT_EQ(e.run(pcm, 8), TRANSCRIBE_OK);
    EXPECT_LT(e.rt().decoder_graphs, single_graphs) << vr::tokens_to_text(e.rt_model(), tokens);
    e.rt().use_flash_enc = e.rt().use_flash_dec = false;
    ASSERT_EQ(e.run(pcm, 0), TRANSCRIBE_OK);
    EXPECT_LE(engine_test::max_abs_diff(e.rt().audio, audio), 1e-4f);
    EXPECT_EQ(e.rt().generated, tokens);
    EXPECT_EQ(std::string(transcribe_full_text(e.session)), vr::tokens_to_text(e.rt_model(), tokens));
}

// Runs the whole-clip encoder graph over frame-major mel frames.
std::vector<float> whole_clip(RealtimeEngine& e, const std::vector<float>& frames, int32_t n) {
    auto& s = e.rt();
    const auto& m = e.rt_model();
    EXPECT_EQ(vr::ensure_scheduler(s, m), TRANSCRIBE_OK);
    EXPECT_EQ(vr::new_compute_ctx(s, 256), TRANSCRIBE_OK);
    const vr::EncoderGraph g = vr::build_encoder(s.batch_ctx, m.weights, m.hparams, n, true);
    EXPECT_NE(g.graph, nullptr);
    ggml_backend_sched_reset(s.batch_sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.batch_sched, g.graph));
    std::vector<int32_t> pos(static_cast<size_t>(g.t_enc));
    for (int32_t i = 0; i < g.t_enc; ++i) pos[static_cast<size_t>(i)] = i;
    const auto mask = vr::sliding_mask(g.t_enc, m.hparams.enc_sliding_window);
    ggml_backend_tensor_set(g.mel_in, frames.data(), 0, frames.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    EXPECT_EQ(s.backends.compute(s.batch_sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.proj_out, out.data(), 0, out.size() * sizeof(float));
    return out;
}

TEST(RealtimeRun, ChunkedEncoderEqualsTheWholeClip) {
    TempDir dir;
    RealtimeEngine e(engine_test::write_realtime_fixture(dir, "m.gguf", {}));
    ASSERT_NE(e.session, nullptr);
    const size_t M = 40;
    // Embedder chunks of 8 + 8 frames against 16 in one graph, and 3300
    // frames (1650 encoder frames) in chunks that move the cache's ring past
    // slot 1535.
    for (const std::vector<int32_t>& chunks :
         {std::vector<int32_t>{8, 8}, std::vector<int32_t>{1200, 2000, 100}}) {
        int32_t n = 0;
        for (int32_t c : chunks) n += c;
        const std::vector<float> frames = engine_test::uniform_noise(static_cast<size_t>(n) * M, 7, 1.0f);
        const std::vector<float> whole = whole_clip(e, frames, n);
        vr::ChunkState state;
        vr::ChunkEncoder enc(e.rt(), e.rt_model(), state);
        ASSERT_EQ(enc.reset(), TRANSCRIBE_OK);
        std::vector<float> chunked;
        int32_t at = 0;
        for (int32_t c : chunks) {
            ASSERT_EQ(enc.push(frames.data() + static_cast<size_t>(at) * M, c, chunked), TRANSCRIBE_OK);
            at += c;
        }
        ASSERT_EQ(chunked.size(), whole.size()) << n;
        EXPECT_LE(engine_test::max_abs_diff(chunked, whole), 1e-4f) << n;
        if (n > 3072) {
            EXPECT_GT(state.slot0_frame, 0) << "the ring moved";
        }
        transcribe::causal_lm::kv_free(state.kv);
    }
    LogCapture log;
    vr::ChunkState state;
    vr::ChunkEncoder enc(e.rt(), e.rt_model(), state);
    ASSERT_EQ(enc.reset(), TRANSCRIBE_OK);
    std::vector<float> out, three(3 * M, 0.0f);
    EXPECT_EQ(enc.push(three.data(), 3, out), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("voxtral_realtime embedder chunk: invalid n_new_mel=3", 3));
    transcribe::causal_lm::kv_free(state.kv);
}

std::string rigged(const TempDir& dir, int32_t token, int32_t length_per_tok = 4) {
    RealtimeFixtureConfig c;
    c.length_per_tok = length_per_tok;
    return engine_test::write_rigged(dir, &engine_test::write_realtime_fixture, token, "rig.gguf", c);
}

TEST(RealtimeRun, RiggedDecoderReachesEveryEnding) {
    TempDir dir;
    const auto pcm = engine_test::realtime_test_audio(8000, 3);
    {
        RealtimeEngine e(rigged(dir, RealtimeTokens::kEos));
        for (int32_t guesses : {0, 2}) {
            ASSERT_EQ(e.run(pcm, guesses), TRANSCRIBE_OK);
            EXPECT_STREQ(transcribe_full_text(e.session), "");
            ASSERT_EQ(e.rt().segments.size(), 1u);
            EXPECT_EQ(e.rt().segments[0].t1_ms, 500);
        }
        // More than 2047 audio tokens: the cache grows to 4096 positions.
        EXPECT_EQ(e.rt().kv.n_ctx, 2048);
        ASSERT_EQ(e.run(engine_test::realtime_test_audio(640 * 2010, 1), 1), TRANSCRIBE_OK);
        // 2056 audio tokens and the zero row the one guess reads past the end.
        EXPECT_EQ(e.rt().audio.size() / 32, 2010u + 46u + 1u);
        EXPECT_EQ(e.rt().kv.n_ctx, 4096);
    }
    const int32_t a = 3;  // "a"
    {
        RealtimeEngine e(rigged(dir, a));
        ASSERT_EQ(e.run(pcm, 0), TRANSCRIBE_OK);
        // One token per audio token from the prompt's last on: 59 - 36 + 1.
        EXPECT_EQ(std::string(transcribe_full_text(e.session)), std::string(24, 'a'));
        engine_test::AbortAt abort{0, 4};
        transcribe_set_abort_callback(e.session, &engine_test::AbortAt::fn, &abort);
        EXPECT_EQ(e.run(pcm, 0), TRANSCRIBE_ERR_ABORTED);
        EXPECT_EQ(abort.calls, 4);
        EXPECT_TRUE(e.rt().aborted);
        EXPECT_FALSE(e.rt().result_valid);
        transcribe_set_abort_callback(e.session, nullptr, nullptr);
    }
    // The clip's 59 audio tokens fit a decoder of 60 positions, not one of 59.
    for (const auto& [positions, expected] :
         {std::pair{60, TRANSCRIBE_OK}, std::pair{59, TRANSCRIBE_ERR_AUDIO_TOO_LONG}}) {
        RealtimeFixtureConfig c;
        c.rigged = true;
        c.rig_token = a;
        c.max_positions = positions;
        RealtimeEngine e(engine_test::write_realtime_fixture(dir, "edge.gguf", c));
        LogCapture log;
        EXPECT_EQ(e.run(pcm, 0), expected) << positions;
        if (expected == TRANSCRIBE_OK) {
            EXPECT_EQ(std::string(transcribe_full_text(e.session)), std::string(24, 'a'));
        } else {
            EXPECT_EQ(log.count_containing("voxtral_realtime run: clip needs 60 positions > model max 59 "),
                      1)
                << log.joined();
        }
    }
    // Tokens of 320 samples but 4 mel frames each: half the audio tokens the
    // padding was made for, no more than the prompt.
    RealtimeEngine e(rigged(dir, a, 2));
    LogCapture log;
    EXPECT_EQ(e.run(engine_test::realtime_test_audio(640, 1), 0), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.has("voxtral_realtime run: prompt 36 >= n_audio 24 (clip too short)", 3)) << log.joined();
}

}  // namespace
