// The MOSS run: encoder, adaptor and decoder against an independent PyTorch
// reference (tests/reference/moss_ref.py), both attention forms, chunked
// prefill against the single-shot one, and on rigged models the end token
// first, the generation budget, the context limit and the abort callback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/models/moss/moss_graphs.h"
#include "engine/testing/abort_polls.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/rigged_decoder.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "support/moss_engine.h"

namespace {

using transcribe_test::ScopedEnv;

using engine_test::MossEngine;
using engine_test::MossFixtureConfig;
using engine_test::MossTokens;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Runs the whole MOSS path on small generated models and compares audio embeddings, first logits
// and generated tokens, first with a Python reference and then with the engine itself under other
// settings. The reference receives features, token counts and prompt made by the engine's own
// code, so a mismatch points at the network and not at its inputs. Rigged models make the length
// and ending of a run predictable, which lets the tests check exact budgets, poll counts and log
// lines. Each run overwrites the session's results, so values needed later are copied first.
constexpr int32_t kWindow = 2560;  // samples per window of the fixture

struct Reference {
    std::vector<float> audio, logits;
    std::vector<int32_t> tokens;
};

// Features of every window from the model's own front end, the kept tokens
// per window and the prompt go to the reference.
Reference reference(const std::string& model, MossEngine& e, const std::vector<float>& pcm, int32_t n_gen) {
    const auto& m = e.moss_model();
    const auto& hp = m.hparams;
    std::vector<float> mel, buffer, features;
    std::vector<int32_t> keep;
    int32_t windows = 0, frames = 0, t_enc = 0;
    // Steps by whole windows; 12240 samples give five, the last starting at 10240 with 2000 real
    // samples.
    for (size_t start = 0; start < pcm.size(); start += kWindow, ++windows) {
        const size_t real = std::min<size_t>(pcm.size() - start, kWindow);
        // Refilled with zeros for each window, so a short last one is padded with silence and
        // keeps nothing of the window before it.
        buffer.assign(kWindow, 0.0f);
        std::copy_n(pcm.begin() + static_cast<ptrdiff_t>(start), real, buffer.begin());
        int32_t mels = 0;
        EXPECT_EQ(m.frontend->compute(buffer.data(), buffer.size(), &features, &mels, &frames, 1), 0);
        // compute writes one window into features, so each result is appended before the next
        // call.
        mel.insert(mel.end(), features.begin(), features.end());
        // Counted from the real samples, not the padded length, so tokens that cover just padding
        // are left out: 2000 samples keep 4, a single sample keeps 1.
        keep.push_back(transcribe::moss::audio_token_count(hp, static_cast<int64_t>(real)));
        t_enc += keep.back();
    }
    const transcribe::moss::AudioRun prompt = transcribe::moss::build_prompt(hp, t_enc);
    GgufFixture c;
    c.set_u32("windows", static_cast<uint32_t>(windows));
    c.set_u32("n_gen", static_cast<uint32_t>(n_gen));
    c.set_u32("eos", MossTokens::kEos);
    // Windows are the outermost dimension because their features were appended one after another.
    // One frame count serves them all, as each was padded to the same length.
    c.add_f32("mel", {frames, hp.enc_num_mel_bins, windows}, mel);
    c.add_i32("keep", {windows}, keep);
    c.add_i32("prompt", {static_cast<int64_t>(prompt.ids.size())}, prompt.ids);
    c.add_i32("audio_pos", {static_cast<int64_t>(prompt.positions.size())}, prompt.positions);
    const std::string in = c.write(engine_test::scratch_path("moss_case.gguf"));
    const std::string out = engine_test::scratch_path("moss_out.gguf");
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // Reference cannot do.
    EXPECT_EQ(
        engine_test::run_python_reference("engine/models/moss/tests/reference/moss_ref.py", {model, in, out}),
        0);
    auto t = engine_test::read_gguf_tensors(out);
    Reference r{t["audio"].data, t["logits"].data, {}};
    r.tokens = engine_test::token_ids(t["tokens"]);
    return r;
}

TEST(MossRun, MatchesTheReferenceAcrossWindowsAttentionFormsAndChunks) {
    TempDir dir;
    const std::string model = engine_test::write_moss_fixture(dir, "m.gguf", {});
    MossEngine e(model);
    ASSERT_NE(e.session, nullptr);
    // Four whole windows and 2000 samples: 16 + 4 audio tokens, markers for
    // seconds 1 .. 10 (eleven digit tokens), a prompt of 36 tokens.
    const auto pcm = engine_test::moss_test_audio(4 * kWindow + 2000, 2);
    const transcribe_status st = e.run(pcm);
    // Whether the end token comes within the budget depends on the fixture's weights, so both
    // endings are accepted. The later runs must then repeat this same status.
    ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    // 20 audio tokens of 32 values each.
    ASSERT_EQ(e.moss().audio.size(), 20u * 32u);
    // Copies, because the runs further down overwrite these vectors in the session.
    const std::vector<float> audio = e.moss().audio, logits = e.moss().first_logits;
    const std::vector<int32_t> tokens = e.moss().generated;

    // The reference is asked for 12 tokens while the engine may produce up to 256, so just the
    // leading tokens are compared.
    const Reference ref = reference(model, e, pcm, 12);
    EXPECT_LE(engine_test::max_abs_diff(audio, ref.audio), 1e-3f);
    EXPECT_LE(engine_test::max_abs_diff(logits, ref.logits), 1e-3f);
    // An empty reference would match an empty prefix and prove nothing.
    ASSERT_FALSE(ref.tokens.empty());
    EXPECT_EQ(engine_test::leading_tokens(tokens, ref.tokens.size()), ref.tokens);

    // Both attention forms must agree within 1e-4, a tighter bound than the 1e-3 allowed against
    // the reference.
    e.moss().use_flash_enc = e.moss().use_flash_dec = false;
    ASSERT_EQ(e.run(pcm), st);
    EXPECT_LE(engine_test::max_abs_diff(e.moss().audio, audio), 1e-4f);
    EXPECT_LE(engine_test::max_abs_diff(e.moss().first_logits, logits), 1e-4f);
    EXPECT_EQ(e.moss().generated, tokens);
    // Restored so that the chunked runs differ from the stored baseline in their chunking alone.
    e.moss().use_flash_enc = e.moss().use_flash_dec = true;

    // A limit of 36 just holds the prompt, so no chunking is logged; 35 splits it into 35 + 1, and
    // 16 into 16 + 16 + 4.
    const struct {
        const char* chunk;
        const char* line;
    } chunks[] = {
        {"36", nullptr},
        {"35", "moss prefill: 36 tokens in 2 chunks of 35"},
        {"16", "moss prefill: 36 tokens in 3 chunks of 16"},
    };
    for (const auto& c : chunks) {
        // Set for one pass of the loop, so each limit is tested on its own.
        ScopedEnv chunk("TRANSCRIBE_PREFILL_CHUNK", c.chunk);
        LogCapture log;
        ASSERT_EQ(e.run(pcm), st) << c.chunk;
        EXPECT_LE(engine_test::max_abs_diff(e.moss().first_logits, logits), 1e-4f) << c.chunk;
        EXPECT_EQ(e.moss().generated, tokens) << c.chunk;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line, 4)) << log.joined();
        } else {
            EXPECT_FALSE(log.has("moss prefill:", 4)) << log.joined();
        }
    }
}

// Writes a model whose decoder picks the given token at each step: the end token stops a run at
// once, any other token runs it into the budget.
std::string rigged(const TempDir& dir, int32_t token) {
    return engine_test::write_rigged(dir, &engine_test::write_moss_fixture, token);
}

TEST(MossRun, RiggedDecoderReachesEveryEnding) {
    TempDir dir;
    const auto pcm = engine_test::moss_test_audio(2 * kWindow, 3);  // 320 ms, a 17-token prompt
    {
        MossEngine e(rigged(dir, MossTokens::kEos));
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        // Goes through the public call, unlike the other runs here, so the C accessors below are
        // covered as well.
        ASSERT_EQ(transcribe_run(e.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
        EXPECT_STREQ(transcribe_full_text(e.session), "");
        // A run without text still yields one segment over the whole audio: 5120 samples at 16 kHz
        // are 320 ms.
        ASSERT_EQ(transcribe_n_segments(e.session), 1);
        EXPECT_EQ(e.moss().segments[0].t1_ms, 320);
        ASSERT_EQ(e.run(engine_test::moss_test_audio(1, 1)), TRANSCRIBE_OK);
        EXPECT_EQ(e.moss().audio.size(), 32u) << "one sample is one audio token";
    }
    const int32_t a = engine_test::moss_token("a");
    {
        MossEngine e(rigged(dir, a));
        LogCapture log;
        // The end token never comes, so generation stops at the budget of 256 tokens. The text up
        // to there remains a valid result, marked as truncated.
        ASSERT_EQ(e.run(pcm), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(e.moss().full_text, std::string(256, 'a'));
        EXPECT_TRUE(e.moss().truncated);
        EXPECT_TRUE(e.moss().result_valid);
        EXPECT_TRUE(log.has("moss run: output truncated at 256 tokens", 2)) << log.joined();

        // Polls: the run's start, then one after every step.
        engine_test::AbortAt abort{0, 4};
        transcribe_set_abort_callback(e.session, &engine_test::AbortAt::fn, &abort);
        // The first poll is at the start, so the fourth comes after the third step. Tokens
        // produced by then are not kept in generated.
        EXPECT_EQ(e.run(pcm), TRANSCRIBE_ERR_ABORTED);
        EXPECT_EQ(abort.calls, 4);
        EXPECT_TRUE(e.moss().aborted);
        EXPECT_FALSE(e.moss().result_valid);
        EXPECT_EQ(e.moss().generated.size(), 0u);
        // The callback data is a local that is destroyed before the engine, so the session must
        // not keep a pointer to it.
        transcribe_set_abort_callback(e.session, nullptr, nullptr);
    }
    // 17 prompt tokens + 256 = 273 positions.
    {
        // The exact fit; one position less is refused below.
        MossEngine e(rigged(dir, MossTokens::kEos), 273);
        EXPECT_EQ(e.run(pcm), TRANSCRIBE_OK);
    }
    // The model would stop at its first token, yet the check reserves the full budget: 17 + 256 =
    // 273 exceeds 272.
    MossEngine e(rigged(dir, MossTokens::kEos), 272);
    LogCapture log;
    EXPECT_EQ(e.run(pcm), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(
        log.has("moss run: input too long — 17 prompt + 256 generation exceed the 272-token context.", 3))
        << log.joined();
    EXPECT_TRUE(e.moss().audio.empty()) << "refused before encoding";
}

// Profiling follows the environment variable from run to run on one session: an aborted profiled
// run, a complete one, then one without profiling.
TEST(MossRun, ProfiledRunsReportTheirPhasesAndLeaveNoCallbackBehind) {
    TempDir dir;
    MossEngine e(rigged(dir, engine_test::moss_token("a")));
    ASSERT_NE(e.session, nullptr);
    const auto pcm = engine_test::moss_test_audio(kWindow, 4);
    {
        ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
        // A profiled run that ends in an abort must not leave its callback
        // pointing at tables that are gone.
        engine_test::AbortAt abort{0, 3};
        transcribe_set_abort_callback(e.session, &engine_test::AbortAt::fn, &abort);
        EXPECT_EQ(e.run(pcm), TRANSCRIBE_ERR_ABORTED);
        transcribe_set_abort_callback(e.session, nullptr, nullptr);
        LogCapture log;
        ASSERT_EQ(e.run(pcm), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(log.count_containing("[profile] === MOSS run: mel="), 1) << log.joined();
        EXPECT_EQ(log.count_containing("[profile] decode: prefill="), 1);
        // 255 steps for 256 tokens, because the first token comes from the prefill.
        EXPECT_EQ(log.count_containing("  steps=255  T_prompt="), 1) << log.joined();
        EXPECT_EQ(log.count_containing("[profile] step compute total="), 1);
        EXPECT_EQ(log.count_containing("[profile] ENCODE per-op wall (node-by-node) total="), 1);
        EXPECT_EQ(log.count_containing("[profile] DECODE per-op wall (node-by-node) total="), 1);
        EXPECT_GT(log.count_containing("MUL_MAT"), 0) << "the tables name ggml operations";
    }
    LogCapture log;
    // The variable is gone and the session is the same, so a profiling callback left installed
    // would show up here.
    ASSERT_EQ(e.run(pcm), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(log.count_containing("[profile]"), 0);
    EXPECT_EQ(e.moss().full_text, std::string(256, 'a'));
}

TEST(MossRun, FramesTheEncoderCannotTakeAreRefused) {
    TempDir dir;
    // Opened before either model, so it catches the messages of both refusals.
    LogCapture log;
    // Per-feature normalisation keeps the last frame: 17 frames per window.
    GgufFixture f;
    engine_test::fill_moss_fixture(f, {});
    f.set_str("stt.frontend.normalize", "per_feature");
    MossEngine odd(f.write(dir.file("odd.gguf")));
    ASSERT_NE(odd.session, nullptr);
    EXPECT_EQ(odd.run(engine_test::moss_test_audio(kWindow, 1)), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("moss encoder: invalid n_mel_frames=17", 3)) << log.joined();
    // Windows longer than the position table.
    f.set_str("stt.frontend.normalize", "global");
    // A window now holds 5120 samples and gives 16 encoder positions, twice the 8 that the
    // position table has.
    f.set_u32("stt.frontend.n_samples", 2 * kWindow);
    MossEngine wide(f.write(dir.file("wide.gguf")));
    ASSERT_NE(wide.session, nullptr);
    // The audio is no longer than an ordinary window; it is the padding to the model's window
    // length that makes it too long.
    EXPECT_EQ(wide.run(engine_test::moss_test_audio(kWindow, 1)), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("moss encoder: T_enc=16 exceeds max_source_positions=8", 3)) << log.joined();
}

}  // namespace
