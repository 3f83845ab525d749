// The diariser against an independent reference: the network's probabilities
// against PyTorch over the run's own features, and the streaming state update
// with speaker-cache compression against numpy on random chunks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/models/parakeet/diarizer_stream.h"
#include "engine/models/sortformer/sortformer_model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/sortformer_fixture.h"
#include "engine/testing/tensor_compare.h"
#include "transcribe.h"

namespace {

using engine_test::SortformerFixture;
using transcribe_test::GgufFixture;
using transcribe_test::TempDir;

// A recording shorter than one chunk is one evaluation of the network over
// the whole utterance, which the reference computes in float64.
TEST(SortformerReference, NetworkMatchesPyTorch) {
    // Set before the load and taken away only after the model is freed, so loading and running see
    // the same setting.
    setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    TempDir dir;
    SortformerFixture fx;
    const std::string model = fx.write(dir, "sf.gguf");
    transcribe_model* m = nullptr;
    ASSERT_EQ(transcribe_model_load_file(model.c_str(), nullptr, &m), TRANSCRIBE_OK);
    transcribe_session* s = nullptr;
    ASSERT_EQ(transcribe_session_init(m, nullptr, &s), TRANSCRIBE_OK);
    const std::vector<float> audio = engine_test::uniform_noise(12000, 5, 0.3f);
    ASSERT_EQ(transcribe_run(s, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
    auto& ss = *static_cast<transcribe::sortformer::SortformerSession*>(s);
    // The features are n_mels rows of n_frames values, so dividing the size by the row count gives
    // the number of frames.
    const int32_t n_frames = static_cast<int32_t>(ss.features.size()) / fx.n_mels;
    // A copy, not a reference: the session that owns the output is freed before the comparison.
    const std::vector<float> probs = ss.workspace.state.output;
    // One row for every 8 mel frames, rounded up: 75 frames would give (75 + 7) / 8 = 10.
    ASSERT_EQ(ss.workspace.state.n_output, (n_frames + 7) / 8);

    GgufFixture cf;
    cf.set_str("case", "network").set_str("model", model.c_str());
    // GGUF shapes name the fastest dimension first, so frames come before mels for features stored
    // as mel rows. The features must be added while the session is alive, as ss refers into it.
    cf.add_f32("mel", {n_frames, fx.n_mels}, ss.features);
    const std::string case_path = cf.write(dir.file("case.gguf"));
    const std::string out_path = dir.file("out.gguf");
    transcribe_session_free(s);
    transcribe_model_free(m);
    unsetenv("TRANSCRIBE_NO_FLASH");

    // Stops the test when the script fails, since there would be no output file to read.
    ASSERT_EQ(
        engine_test::run_python_reference("engine/tests/reference/sortformer_ref.py", {case_path, out_path}),
        0);
    auto ref = engine_test::read_gguf_tensors(out_path);
    ASSERT_EQ(ref["probs"].data.size(), probs.size());
    // Allows for the gap between the engine's arithmetic and the float64 reference.
    EXPECT_LE(engine_test::max_abs_diff(ref["probs"].data, probs), 1e-3f);
}

// Lengths are in frames, and chunk excludes the contexts: lc and rc frames are added on either
// side of it.
struct StreamingCase {
    const char* name;
    int32_t fifo_len, spkcache_len, update_period, steps, chunk;
    int32_t lc, rc;
};

// Random chunks through the state update: FIFO pops, the silence profile,
// the first compression and later ones, against numpy.
TEST(SortformerReference, StreamingUpdateAndCompressionMatchNumpy) {
    // Each case feeds more frames than the FIFO and the cache hold together, which forces
    // compression: 5 x 20 = 100 against 24, 8 x 9 = 72 against 34, and 12 x 7 = 84 against 24.
    const StreamingCase cases[] = {
        {"no FIFO, full chunks", 0, 24, 20, 5, 20, 0, 0},
        {"FIFO with contexts", 10, 24, 6, 8, 9, 1, 2},
        {"small cache, many pops", 4, 20, 3, 12, 7, 2, 1},
    };
    constexpr int32_t S = 4, D = 8;
    TempDir dir;
    // Input and output paths alternate, so one call of the script covers all cases, and the output
    // of case ci is at 2 * ci + 1.
    std::vector<std::string> args;
    std::vector<transcribe::sortformer::StreamingState> states;
    for (size_t ci = 0; ci < std::size(cases); ++ci) {
        const StreamingCase& c = cases[ci];
        transcribe::sortformer::StreamConfig cfg;
        cfg.fifo_len = c.fifo_len;
        cfg.spkcache_len = c.spkcache_len;
        cfg.update_period = c.update_period;
        transcribe::sortformer::StreamingState st;
        st.reset(D);
        // A fixed seed per case gives the same draws on every run with the same standard library.
        std::mt19937 rng(static_cast<uint32_t>(100 + ci));
        std::normal_distribution<float> emb(0.0f, 1.0f), logit(0.0f, 3.0f);
        std::bernoulli_distribution silent(0.3);
        GgufFixture cf;
        cf.set_str("case", "streaming")
            .set_i32("speakers", S)
            .set_i32("d_model", D)
            .set_i32("fifo_len", c.fifo_len)
            .set_i32("spkcache_len", c.spkcache_len)
            .set_i32("update_period", c.update_period)
            .set_i32("steps", c.steps);
        for (int32_t step = 0; step < c.steps; ++step) {
            const int32_t T = c.chunk + c.lc + c.rc;
            // A fixed number of probability rows that leaves room for a full cache, a full FIFO,
            // the chunk and one more update period. In the second case that is 24 + 10 + 12 + 6 =
            // 52.
            const int32_t rows = c.spkcache_len + c.fifo_len + T + c.update_period;
            std::vector<float> e(static_cast<size_t>(T * D)), p(static_cast<size_t>(rows * S));
            for (float& v : e) v = emb(rng);
            for (int32_t r = 0; r < rows; ++r) {
                const bool quiet = silent(rng);
                for (int32_t k = 0; k < S; ++k) {
                    // In a quiet frame every speaker gets the sigmoid of -6, about 0.0025. Such
                    // frames give the silence profile something to average.
                    const float z = quiet ? -6.0f : logit(rng);
                    p[static_cast<size_t>(r * S + k)] = 1.0f / (1.0f + std::exp(-z));
                }
            }
            // Taken before the update, which changes both lengths. Only the first f rows are meant
            // for this step. The file stores all rows and not f, so the reference has to keep
            // track of the lengths itself.
            const int32_t f = st.spkcache_len + st.fifo_len + T;
            transcribe::sortformer::streaming_update(st, cfg, S, D, e.data(), T, p.data(), f, c.lc, c.rc);
            const std::string n = std::to_string(step);
            cf.add_f32(("emb." + n).c_str(), {D, T}, e);
            cf.add_f32(("probs." + n).c_str(), {S, rows}, p);
            cf.set_i32(("lc." + n).c_str(), c.lc).set_i32(("rc." + n).c_str(), c.rc);
        }
        // Without a compression the later comparison would pass without having tested it.
        EXPECT_GE(st.compressions, 1) << c.name;
        args.push_back(cf.write(dir.file("case" + std::to_string(ci) + ".gguf")));
        args.push_back(dir.file("out" + std::to_string(ci) + ".gguf"));
        states.push_back(st);
    }
    ASSERT_EQ(engine_test::run_python_reference("engine/tests/reference/sortformer_ref.py", args), 0);
    // The reference stands in a single zero for an empty array, so an empty engine vector, such as
    // the FIFO of the first case, is turned into the same before sizes are compared.
    const auto or_zero = [](const std::vector<float>& v) { return v.empty() ? std::vector<float>{0.0f} : v; };
    for (size_t ci = 0; ci < std::size(cases); ++ci) {
        SCOPED_TRACE(cases[ci].name);
        auto ref = engine_test::read_gguf_tensors(args[2 * ci + 1]);
        const auto& st = states[ci];
        const std::vector<float> counts = {
            static_cast<float>(st.spkcache_len), static_cast<float>(st.fifo_len),
            static_cast<float>(st.compressions), st.spkcache_preds_valid ? 1.0f : 0.0f};
        // Compared exactly, which works because small whole numbers and flags are exact in float.
        // The order of the four must match the reference's.
        EXPECT_EQ(ref["counts"].data, counts);
        const std::pair<const char*, const std::vector<float>*> fields[] = {
            {"cache", &st.spkcache},        {"cache_preds", &st.spkcache_preds}, {"fifo", &st.fifo},
            {"fifo_preds", &st.fifo_preds}, {"mean_sil", &st.mean_silence},      {"output", &st.output},
        };
        for (const auto& [name, values] : fields) {
            SCOPED_TRACE(name);
            // Sizes first, so that a buffer of the wrong length is reported as such and not as a
            // numeric difference.
            ASSERT_EQ(ref[name].data.size(), or_zero(*values).size());
            EXPECT_LE(engine_test::max_abs_diff(ref[name].data, or_zero(*values)), 1e-5f);
        }
    }
}

// Predictions at or below 0.5 leave nothing to keep: every place holds the
// silence profile with zero predictions.
TEST(SortformerReference, CompressionOfSilenceKeepsOnlyTheSilenceProfile) {
    // 10 cached frames have to shrink to a cache of 8.
    constexpr int32_t S = 2, D = 3, n = 10;
    transcribe::sortformer::StreamConfig cfg;
    cfg.spkcache_len = 8;
    transcribe::sortformer::StreamingState st;
    st.reset(D);
    st.mean_silence = {0.5f, -1.0f, 2.0f};
    // 9 occurs nowhere in the silence profile, so an old frame that survived would show up.
    st.spkcache.assign(static_cast<size_t>(n * D), 9.0f);
    st.spkcache_preds.assign(static_cast<size_t>(n * S), 0.5f);
    st.spkcache_len = n;
    // Cache, predictions, length and this flag are set by hand because no update has run to fill
    // them.
    st.spkcache_preds_valid = true;
    transcribe::sortformer::compress_spkcache(st, cfg, S, D);
    EXPECT_EQ(st.spkcache_len, 8);
    EXPECT_EQ(st.compressions, 1);
    for (int32_t k = 0; k < 8; ++k) {
        // The third component of the silence profile, 2.0, has to appear in each of the 8 places.
        EXPECT_EQ(st.spkcache[static_cast<size_t>(k * D + 2)], 2.0f) << k;
        EXPECT_EQ(st.spkcache_preds[static_cast<size_t>(k * S)], 0.0f) << k;
    }
    // Ties among the best scores go to the lower frame.
    std::vector<float> scores = {1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f};  // 3 frames, 2 speakers
    // Two places per speaker are boosted. The first speaker has 1.0 in all three frames (indices
    // 0, 2 and 4), so frames 0 and 1 win and index 4 stays at 1.0. The second has only zeros
    // (indices 1, 3 and 5), and index 5 is left alone in the same way.
    transcribe::sortformer::boost_topk_scores(scores, 3, 2, 2, 1.0f);
    EXPECT_GT(scores[0], 1.5f);
    EXPECT_GT(scores[2], 1.5f);
    EXPECT_EQ(scores[4], 1.0f);
    EXPECT_GT(scores[1], 0.5f);
    EXPECT_EQ(scores[5], 0.0f);
}

}  // namespace
