// The twins' encoder, projection and prompt pass against an independent
// PyTorch reference computed from the same model file and the run's own
// features; the prompt pass against token-by-token decoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/models/canary/canary_graphs.h"
#include "engine/models/canary/canary_run.h"
#include "engine/testing/canary_fixture.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-backend.h"
#include "support/canary_engine.h"

namespace {

using engine_test::CanaryEngine;
using engine_test::CanaryFixture;
using transcribe_test::GgufFixture;
using transcribe_test::TempDir;

// Sessions made while it lives use the plain attention path.
class NoFlash {
public:
    // With on false the object does nothing, so a test can declare it unconditionally and let the
    // case decide.
    explicit NoFlash(bool on) : on_(on) {
        if (on_) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    }
    ~NoFlash() {
        if (on_) unsetenv("TRANSCRIBE_NO_FLASH");
    }
    // A copy would unset the variable in its own destructor while the first object still counts on
    // it.
    NoFlash(const NoFlash&) = delete;
    NoFlash& operator=(const NoFlash&) = delete;

private:
    // Remembered so that the destructor only removes a variable that this object has set.
    bool on_;
};

// Log-probabilities [V, W] of W tokens fed at n_past on the session's cache
// (whose cross entries the last run filled). Token by token when stepwise.
std::vector<float> decoder_logits(CanaryEngine& e, const std::vector<int32_t>& ids, bool stepwise) {
    auto& s = e.s();
    const auto& m = e.m();
    std::vector<float> out;
    const auto total = static_cast<int32_t>(ids.size());
    // Five ids make one graph of 5 tokens at position 0, or stepwise five graphs of one token at
    // positions 0 to 4. Each stepwise graph relies on the cache entries written by those before
    // it.
    const int32_t chunk = stepwise ? 1 : total;
    for (int32_t start = 0; start < total; start += chunk) {
        ggml_init_params p{};
        p.mem_size = size_t{16} << 20;
        // The context holds only tensor headers and the graph; the scheduler provides the memory
        // for the data.
        p.no_alloc = true;
        ggml_context* ctx = ggml_init(p);
        const auto g = transcribe::canary::build_decoder_graph_kv(ctx, m.weights, m.hparams, s.kv, chunk,
                                                                  start, s.kv.t_enc, false, s.flash_decoder);
        EXPECT_NE(g.graph, nullptr);
        // The function returns a value, so gtest's ASSERT macros cannot be used in it. It leaves
        // by hand, and the empty result then fails the caller's comparisons.
        if (g.graph == nullptr) {
            ggml_free(ctx);
            return {};
        }
        // The scheduler still holds the allocation of the previous graph and has to be reset
        // before it takes another.
        ggml_backend_sched_reset(s.batch_sched);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(s.batch_sched, g.graph));
        // Inputs can only be written after the allocation above; before it the tensors have no
        // memory.
        ggml_backend_tensor_set(g.token_ids, ids.data() + start, 0,
                                sizeof(int32_t) * static_cast<size_t>(chunk));
        std::vector<int32_t> pos(static_cast<size_t>(chunk));
        // Positions count from the start of the sequence, not of the chunk, so both ways of
        // feeding give a token the same position.
        for (int32_t i = 0; i < chunk; ++i) pos[static_cast<size_t>(i)] = start + i;
        ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, sizeof(int32_t) * pos.size());
        // A single token has nothing after it to hide, so its graph comes without a mask.
        if (g.causal_mask != nullptr) {
            // Row q hides the columns after it: with 3 tokens the entries 1, 2 and 5 become -1e9.
            // The mask has no columns for earlier tokens, which suffices because a chunk of
            // several tokens starts at 0 here.
            std::vector<float> mask(static_cast<size_t>(chunk * chunk), 0.0f);
            for (int32_t q = 0; q < chunk; ++q)
                for (int32_t c = q + 1; c < chunk; ++c) mask[static_cast<size_t>(q * chunk + c)] = -1e9f;
            ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        EXPECT_EQ(ggml_backend_sched_graph_compute(s.batch_sched, g.graph), GGML_STATUS_SUCCESS);
        std::vector<float> part(static_cast<size_t>(ggml_nelements(g.logits)));
        ggml_backend_tensor_get(g.logits, part.data(), 0, part.size() * sizeof(float));
        // Appended in token order, so both ways of feeding return the same layout and can be
        // compared value by value.
        out.insert(out.end(), part.begin(), part.end());
        ggml_free(ctx);
    }
    return out;
}

// One model variant to compare. The last two fields have defaults, so only the flash case needs to
// give them.
struct Case {
    const char* name;
    bool cohere;
    bool projection;
    int32_t dec_d_model;
    const char* language;
    bool flash = false;
    float bound = 1e-3f;
};

// The first loop runs the engine on each case and writes its features and prompt to a file, one
// Python process then computes all references, and the last loop compares. The engine's outputs
// are kept in enc and logits meanwhile, because each engine ends with its iteration.
TEST(CanaryReference, EncoderAndPromptMatchTheReference) {
    const std::vector<Case> cases = {
        {"canary with projection", false, true, 48, "de"},
        {"canary without projection", false, false, 32, "en"},
        // The engine adds cohere's query bias through the position biases;
        // the reference adds it to the queries, as the file stores it.
        {"cohere", true, true, 32, "en"},
        // Flash attention takes the encoder's positional scores as an F16 mask.
        {"canary, flash attention", false, true, 32, "fr", true, 5e-3f},
    };
    TempDir dir;
    const std::vector<float> audio = engine_test::speech_like(16000);
    std::vector<std::string> args;
    std::vector<std::vector<float>> enc, logits;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        CanaryFixture fx;
        fx.cohere = c.cohere;
        fx.projection = c.projection;
        fx.dec_d_model = c.dec_d_model;
        const std::string model = fx.write(dir, "m" + std::to_string(i) + ".gguf");
        // Has to be declared before the engine, whose session is created while the variable is
        // set.
        NoFlash no_flash(!c.flash);
        CanaryEngine e(model, 12);
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        transcribe_run_params rp;
        transcribe_run_params_init(&rp);
        rp.language = c.language;
        // This run leaves in the session what the rest of the case reads: the features, the
        // encoder output and the cross entries of the cache.
        const transcribe_status st =
            transcribe_run(e.session, audio.data(), static_cast<int32_t>(audio.size()), &rp);
        ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
        std::vector<int32_t> prompt;
        // Built from the same parameters as the run, so the language token agrees with the case.
        ASSERT_EQ(transcribe::canary::build_prompt(e.m(), &rp, true, prompt), TRANSCRIBE_OK);
        // The features have 128 mel bins per frame, so the size divided by 128 is the number of
        // frames.
        const auto n_frames = static_cast<int32_t>(e.s().mel.size() / 128);
        enc.push_back(e.s().enc_out);
        // Starts at position 0 and so writes over the self-attention entries that the run's own
        // decoding left; the cross entries are only read.
        logits.push_back(decoder_logits(e, prompt, false));
        // The prompt in one pass equals feeding it token by token.
        const std::vector<float> stepwise = decoder_logits(e, prompt, true);
        ASSERT_EQ(stepwise.size(), logits.back().size());
        EXPECT_LE(engine_test::max_abs_diff(stepwise, logits.back()), 1e-4f);

        GgufFixture cf;
        cf.set_str("case", "encdec_prompt").set_str("model", model.c_str());
        // The reference gets the engine's own features, so a difference in the results cannot come
        // from the audio front end.
        cf.add_f32("mel", {n_frames, 128}, e.s().mel);
        cf.add_i32("prompt", {static_cast<int64_t>(prompt.size())}, prompt);
        // The arguments alternate between a case's input and its output, which is why the output
        // of case i is read from args[2 * i + 1].
        args.push_back(cf.write(dir.file("case" + std::to_string(i) + ".gguf")));
        args.push_back(dir.file("out" + std::to_string(i) + ".gguf"));
    }
    ASSERT_EQ(engine_test::run_python_reference("engine/tests/reference/conformer_ref.py", args), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto ref = engine_test::read_gguf_tensors(args[2 * i + 1]);
        ASSERT_EQ(ref.count("enc"), 1u);
        ASSERT_EQ(ref.count("logits"), 1u);
        // The width is the decoder's, 48 in the first case, so the output compared is the one
        // after the projection.
        EXPECT_EQ(ref["enc"].ne[0], cases[i].dec_d_model);
        ASSERT_EQ(ref["enc"].data.size(), enc[i].size());
        EXPECT_LE(engine_test::max_abs_diff(ref["enc"].data, enc[i]), cases[i].bound);
        ASSERT_EQ(ref["logits"].data.size(), logits[i].size());
        EXPECT_LE(engine_test::max_abs_diff(ref["logits"].data, logits[i]), cases[i].bound);
    }
}

// Graphs are built but never computed, so the shapes and refusals can be checked without
// allocating their tensors.
TEST(CanaryGraphs, EncoderGeometryAndStepWindowAreChecked) {
    TempDir dir;
    CanaryFixture fx;
    CanaryEngine e(fx.write(dir, "g.gguf"), 16);
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    ggml_init_params p{};
    p.mem_size = size_t{16} << 20;
    p.no_alloc = true;
    ggml_context* ctx = ggml_init(p);
    // A copy, so that the subsampling factor can be changed below without touching the loaded
    // model.
    auto hp = e.m().hparams;
    const auto& w = e.m().weights;
    transcribe_test::LogCapture log;
    auto g = transcribe::canary::build_encoder_graph(ctx, w, hp, 100, 0, false, "CPU");
    ASSERT_NE(g.graph, nullptr);
    // 100 feature frames divided by 8 round up to 13 encoder frames. Relative positions run from
    // -12 to 12, which gives the 25 rows checked next.
    EXPECT_EQ(g.out->ne[1], 13);
    EXPECT_EQ(g.pos_emb_in->ne[1], 25);
    EXPECT_EQ(g.mid_index, 1);
    // Zero feature frames are refused with a null graph and a logged line, not with an empty
    // graph.
    g = transcribe::canary::build_encoder_graph(ctx, w, hp, 0, 0, false, "CPU");
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_EQ(log.count_containing("canary encoder: invalid arg (ctx="), 1);
    hp.subsampling_factor = 4;
    g = transcribe::canary::build_encoder_graph(ctx, w, hp, 100, 0, false, "CPU");
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(log.has(
        "canary encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)",
        3));

    transcribe::canary::EncDecKvCache kv;
    // Made for 16 decoder positions and 13 encoder frames, the sizes that the step graphs below
    // are checked against.
    ASSERT_TRUE(transcribe::canary::kv_cache_init(kv, transcribe::canary::Twin::kCanary,
                                                  e.m().backends.primary, 16, 13, 32, 2, 0));
    // Taken afresh from the model, since hp now has the altered subsampling factor.
    const auto& h = e.m().hparams;
    // A window of exactly the cache's 16 positions is allowed and one of 17 is refused, as it
    // would reach past the cache.
    EXPECT_NE(transcribe::canary::build_step_graph(ctx, w, h, kv, 16, 13, true).graph, nullptr);
    EXPECT_EQ(transcribe::canary::build_step_graph(ctx, w, h, kv, 17, 13, true).graph, nullptr);
    EXPECT_TRUE(log.has("canary step: max_n_kv=17 exceeds kv_cache.n_ctx=16", 3));
    // The last argument turns flash attention off, and the batched step has no plain path to fall
    // back on.
    EXPECT_EQ(transcribe::canary::build_step_graph_batched(ctx, w, h, kv, 16, 13, 1, false).graph, nullptr);
    EXPECT_TRUE(log.has("canary step(batched): requires flash path", 3));
    auto d1 = transcribe::canary::build_decoder_graph_kv(ctx, w, h, kv, 1, 0, 13, true, false);
    EXPECT_EQ(d1.causal_mask, nullptr);
    // Several tokens in one pass do need a mask, with one row and one column for each of the 3
    // tokens.
    auto d3 = transcribe::canary::build_decoder_graph_kv(ctx, w, h, kv, 3, 0, 13, true, false);
    ASSERT_NE(d3.causal_mask, nullptr);
    EXPECT_EQ(d3.causal_mask->ne[0], 3);
    EXPECT_EQ(d3.causal_mask->ne[1], 3);
    transcribe::canary::kv_cache_free(kv);
    ggml_free(ctx);
}

}  // namespace
