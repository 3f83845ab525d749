// The moonshine runs: what a rigged model decodes for given audio on both
// decoding paths, truncation at the position cap, bad input, aborts, and the
// batched run through the single run (CPU back ends) and through batched
// decoding of all rows, which tests drive on the CPU directly.
#include "engine/models/moonshine/moonshine_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/core/api/session.h"
#include "engine/core/runtime/debug.h"
#include "engine/models/moonshine/moonshine_model.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/moonshine_fixture.h"
#include "engine/testing/scoped_env.h"
#include "transcribe.h"

namespace {

using engine_test::MoonshineRig;
using engine_test::MoonshineTokens;
using transcribe::BatchResult;
using transcribe::moonshine::DecodePath;
using transcribe::moonshine::MoonshineSession;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Runs small rigged or random models on the CPU and checks texts, statuses and cache state. Engine
// loads a model with its session and calls the family's run with a chosen decoding path, past the
// public entry point. For the rig the sign of the audio level decides the output: negative audio
// reads "hi", positive audio repeats one token fixed when the file is written. The batch tests
// send several utterances through both batch routes and hold them to the same expectations. A
// session is reused within a test, so caches, flags and results carry over from one block to the
// next unless they are reset.
struct Engine : engine_test::FamilyEngine {
    explicit Engine(const std::string& path) : FamilyEngine(path, 0, 0, 1) {
        EXPECT_EQ(load_status, TRANSCRIBE_OK);
    }

    // The fixtures write moonshine models, so the session behind the base pointer is a
    // MoonshineSession.
    MoonshineSession& s() { return *static_cast<MoonshineSession*>(session); }
    // Clears the truncation flag first; otherwise a flag left by an earlier run on the same
    // session could reach the checks of this one.
    transcribe_status run(const std::vector<float>& pcm, DecodePath path = DecodePath::kAuto) {
        s().truncated = false;
        return transcribe::moonshine::run_with_path(session, pcm.data(), static_cast<int32_t>(pcm.size()),
                                                    path);
    }
};

// positive_token is what the model answers to audio above zero: kH gives " h" up to the position
// cap, kEos ends the text before it starts.
std::string rig_path(const TempDir& dir, int32_t positive_token, const char* name) {
    MoonshineRig rig;
    rig.positive_token = positive_token;
    return rig.write(dir, name);
}

std::string repeated(const std::string& piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

// Compared as a whole line. The first 40 counts the tokens produced and the second is the cap;
// they agree because a run that never meets the end token yields one token per position.
const std::string kTruncationWarning =
    "moonshine run: output truncated at 40 tokens — decode reached the position cap (40) before end-of-stream; the "
    "transcript may be incomplete. This model is intended for short utterances. See "
    "transcribe_capabilities.max_audio_ms.";

// Both decoding paths have to give the same text, status and cache position for the same audio.
TEST(MoonshineRun, RiggedModelDecodesOnBothPaths) {
    TempDir dir;
    // The answer to positive audio is part of the file, so two answers need two models.
    Engine letters(rig_path(dir, MoonshineTokens::kH, "letters.gguf"));
    Engine silent(rig_path(dir, MoonshineTokens::kEos, "silent.gguf"));
    // The engines live outside the loop, so the step graph starts with the cache and results that
    // the per-token path left behind.
    for (DecodePath path : {DecodePath::kPerToken, DecodePath::kStepGraph}) {
        SCOPED_TRACE(path == DecodePath::kPerToken ? "per token" : "step graph");
        {
            SCOPED_TRACE("start, \"▁h\", \"i\", end");
            ASSERT_EQ(letters.run(engine_test::level_audio(-0.5f, 1600), path), TRANSCRIBE_OK);
            const MoonshineSession& s = letters.s();
            // The word mark in "▁h" becomes a leading space; the raw text keeps it, the full text
            // and the segment do not.
            EXPECT_EQ(s.raw_text, " hi");
            EXPECT_EQ(s.full_text, "hi");
            ASSERT_EQ(s.segments.size(), 1u);
            EXPECT_EQ(s.segments[0].text, "hi");
            // The family offers no timestamps, so the single segment's end stays at 0.
            EXPECT_EQ(s.segments[0].t1_ms, 0);
            EXPECT_TRUE(s.result_valid);
            EXPECT_FALSE(s.truncated);
            EXPECT_GT(s.encoder_us, 0);
            EXPECT_GT(s.decoder_us, 0);
            // The end token is chosen but not fed back: one start token and two letters make 3
            // written positions.
            EXPECT_EQ(s.kv.n_past, 3) << "start, \"▁h\" and \"i\" were written";
        }
        {
            SCOPED_TRACE("\"▁h\" until the cap");
            LogCapture log;
            // An error status, yet the result below stays valid: a truncated text is reported and
            // kept.
            ASSERT_EQ(letters.run(engine_test::level_audio(0.5f, 2000), path),
                      TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
            const MoonshineSession& s = letters.s();
            // The start token and the first 39 letters fill the 40 positions, and each position
            // yields one letter, hence 40 pieces. Trimming the leading space leaves "h" and 39
            // times " h".
            EXPECT_EQ(s.raw_text, repeated(" h", 40));
            EXPECT_EQ(s.full_text, "h" + repeated(" h", 39));
            EXPECT_TRUE(s.result_valid);
            EXPECT_TRUE(s.truncated);
            EXPECT_TRUE(log.has(kTruncationWarning, 2)) << log.joined();
        }
        {
            SCOPED_TRACE("end first");
            // An utterance without text is a success by status; result_valid is false all the
            // same, so the two have to be read separately.
            ASSERT_EQ(silent.run(engine_test::level_audio(0.5f, 1600), path), TRANSCRIBE_OK);
            const MoonshineSession& s = silent.s();
            EXPECT_TRUE(s.raw_text.empty());
            EXPECT_TRUE(s.segments.empty());
            EXPECT_FALSE(s.result_valid);
        }
    }
}

// Goes through the family's table directly, so it is the family's own argument checks that answer.
TEST(MoonshineRun, BadInputAndAborts) {
    TempDir dir;
    Engine e(rig_path(dir, MoonshineTokens::kH, "rig.gguf"));
    const auto& ops = *e.model->arch;
    {
        LogCapture log;
        const std::vector<float> tiny(14, 0.1f);
        // The single run gives this status for audio too short for one encoder frame, whereas the
        // batched route below marks such an utterance as an invalid argument.
        EXPECT_EQ(ops.run(e.session, tiny.data(), 14, nullptr), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.has("moonshine encoder: input too short (n_samples=14 produces T_enc<=0)", 3));
        EXPECT_FALSE(e.s().result_valid);
    }
    const std::vector<float> pcm = engine_test::level_audio(-0.5f, 1600);
    // Three calls with one bad argument each: no samples, a count of 0, no session.
    EXPECT_EQ(ops.run(e.session, nullptr, 1600, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(ops.run(e.session, pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(ops.run(nullptr, pcm.data(), 1600, nullptr), TRANSCRIBE_ERR_INVALID_ARG);

    // Aborted before the encoder, and between decoding steps: nothing of the
    // utterance is kept.
    for (int allowed : {0, 2}) {
        SCOPED_TRACE("polls answered before the abort: " + std::to_string(allowed));
        int polls = 0;
        // The callback is a plain function pointer and cannot capture, so its count and limit
        // travel through the user pointer.
        struct Counter {
            int* polls;
            int allowed;
        } counter{&polls, allowed};
        e.s().abort_callback = [](void* user) {
            auto* c = static_cast<Counter*>(user);
            // The old count is compared, then raised. With allowed = 2 the polls see 0 and 1 and
            // go on, and the third sees 2 and stops, leaving polls at 3.
            return (*c->polls)++ >= c->allowed;
        };
        e.s().abort_user_data = &counter;
        // Reset per round, or the flag from the first abort would satisfy the second round's
        // check.
        e.s().aborted = false;
        // Positive audio would run on to the cap, so decoding is still under way when the third
        // poll asks to stop.
        EXPECT_EQ(e.run(engine_test::level_audio(0.5f, 1600), DecodePath::kPerToken), TRANSCRIBE_ERR_ABORTED);
        EXPECT_TRUE(e.s().aborted);
        EXPECT_FALSE(e.s().result_valid);
        // One poll beyond the allowed number and no more: after the abort the callback is not
        // asked again.
        EXPECT_EQ(polls, allowed + 1);
    }
    // counter went out of scope with the loop body; a later poll would read it through a dangling
    // pointer.
    e.s().abort_callback = nullptr;
}

// The rig's batch: an utterance that reads "hi", a null one, one that runs to
// the cap, an empty one, and a longer one that reads "hi".
struct RigBatch {
    // Declared before pcm, whose initialiser takes pointers into these vectors; members are
    // initialised in order of declaration. A copy of the struct would still point into the
    // original's audio.
    std::vector<std::vector<float>> audio = {engine_test::level_audio(-0.5f, 1600),
                                             {},
                                             engine_test::level_audio(0.5f, 2400),
                                             {},
                                             engine_test::level_audio(-0.3f, 3000)};
    // Entry 1 is null with a count of 1600 and entry 3 has a count of 0, so the two bad utterances
    // fail for different reasons.
    std::vector<const float*> pcm = {audio[0].data(), nullptr, audio[2].data(), audio[3].data(),
                                     audio[4].data()};
    std::vector<int32_t> counts = {1600, 1600, 2400, 0, 3000};
};

// Shared by both batch routes, which must agree row by row. A failed assert in here leaves this
// helper but not the calling test.
void expect_rig_batch_results(const std::vector<BatchResult>& r) {
    ASSERT_EQ(r.size(), 5u);
    const int32_t want[] = {TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARG, TRANSCRIBE_ERR_OUTPUT_TRUNCATED,
                            TRANSCRIBE_ERR_INVALID_ARG, TRANSCRIBE_OK};
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].status, want[i]) << i;
    EXPECT_EQ(r[0].full_text, "hi");
    EXPECT_EQ(r[0].raw_text, " hi");
    EXPECT_EQ(r[4].full_text, "hi");
    ASSERT_EQ(r[4].segments.size(), 1u);
    EXPECT_EQ(r[4].segments[0].text, "hi");
    EXPECT_EQ(r[2].raw_text, repeated(" h", 40)) << "a truncated utterance keeps its text";
    EXPECT_TRUE(r[2].result_valid);
    // Refused utterances keep their place with an empty result, so results stay aligned with the
    // inputs.
    for (size_t i : {1u, 3u}) {
        EXPECT_FALSE(r[i].result_valid) << i;
        EXPECT_TRUE(r[i].full_text.empty()) << i;
    }
}

// The blocks share one session and their order matters: the single runs in the third block start
// from the cache the batched block leaves.
TEST(MoonshineRunBatch, SerialAndBatchedPathsGiveEachUtteranceItsResult) {
    TempDir dir;
    Engine e(rig_path(dir, MoonshineTokens::kH, "rig.gguf"));
    RigBatch b;
    {
        SCOPED_TRACE("serial (CPU back end)");
        // Emptied by hand because the call below goes straight to the family; the check for five
        // rows needs a clean start.
        e.s().batch_results.clear();
        // The call itself succeeds although three of the five utterances do not; their statuses
        // are in the results.
        ASSERT_EQ(e.model->arch->run_batch(e.session, b.pcm.data(), b.counts.data(), 5, nullptr),
                  TRANSCRIBE_OK);
        expect_rig_batch_results(e.s().batch_results);
        EXPECT_EQ(e.s().kv.n_batch, 1) << "the serial path keeps the single cache";
    }
    {
        SCOPED_TRACE("batched");
        e.s().batch_results.clear();
        LogCapture log;
        ASSERT_EQ(transcribe::moonshine::run_batch_batched(e.s(), b.pcm.data(), b.counts.data(), 5),
                  TRANSCRIBE_OK);
        expect_rig_batch_results(e.s().batch_results);
        EXPECT_TRUE(
            log.has("moonshine run_batch: 1 of 5 utterances truncated — decode reached the position cap "
                    "(40) before end-of-stream; those transcripts may be incomplete. This model is intended "
                    "for short utterances. See transcribe_capabilities.max_audio_ms.",
                    2))
            << log.joined();
        EXPECT_TRUE(e.s().truncated);
        // The cache has a row for each of the five inputs, the two refused ones included. Its 64
        // slots per row are the cap of 40 after batched_step_capacity.
        EXPECT_EQ(e.s().kv.n_batch, 5);
        EXPECT_EQ(e.s().kv.n_ctx, 64) << "a cap of 40 positions";
        for (const BatchResult& r : e.s().batch_results) {
            // Refused utterances do not reach the decoder, so no decoding time is asked of them.
            if (r.status == TRANSCRIBE_ERR_INVALID_ARG) continue;
            EXPECT_GT(r.decoder_us, 0);
        }
    }
    {
        // The longest utterance alone has the batch cache's frame count: the
        // single run decodes inside that cache (64 positions a row).
        SCOPED_TRACE("single run in the batch's cache");
        // Read before the run, which may replace the cache.
        const int32_t t_max = e.s().kv.t_enc;
        ASSERT_EQ(e.run(b.audio[4], DecodePath::kStepGraph), TRANSCRIBE_OK);
        EXPECT_EQ(e.s().t_enc, t_max);
        // Still five rows: the single run took over the batch's cache and did not make a new one.
        EXPECT_EQ(e.s().kv.n_batch, 5);
        EXPECT_EQ(e.s().full_text, "hi");
        ASSERT_EQ(e.run(b.audio[2], DecodePath::kStepGraph), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(e.s().kv.n_batch, 1) << "another frame count makes a cache of its own";
        EXPECT_EQ(e.s().raw_text, repeated(" h", 40));
    }
    {
        SCOPED_TRACE("nothing encodes");
        e.s().batch_results.clear();
        // A null utterance and one too short for a frame leave no row to decode. The call must
        // still return success with a status for both.
        const std::vector<float> tiny(10, 0.2f);
        const float* pcm[] = {nullptr, tiny.data()};
        const int32_t counts[] = {100, 10};
        ASSERT_EQ(transcribe::moonshine::run_batch_batched(e.s(), pcm, counts, 2), TRANSCRIBE_OK);
        ASSERT_EQ(e.s().batch_results.size(), 2u);
        for (const BatchResult& r : e.s().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARG);
    }
    // A count of 0 or a missing sample array fails the call as a whole, unlike a bad utterance
    // inside a batch.
    EXPECT_EQ(e.model->arch->run_batch(e.session, b.pcm.data(), b.counts.data(), 0, nullptr),
              TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(e.model->arch->run_batch(e.session, nullptr, b.counts.data(), 2, nullptr),
              TRANSCRIBE_ERR_INVALID_ARG);
}

// The same seed gives the same samples within one build, but the normal distribution's output
// differs between standard libraries. So the tests compare runs with each other and not with a
// fixed text.
std::vector<float> noise(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.3f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = dist(rng);
    return v;
}

// On random weights every utterance decodes to its own text; the batched rows
// (of different lengths, so with masked frames) must match the single runs.
TEST(MoonshineRunBatch, BatchedRowsMatchSingleRunsOnRandomWeights) {
    TempDir dir;
    transcribe_test::GgufFixture f;
    engine_test::MoonshineFixtureConfig config;
    config.seed = 11;
    engine_test::fill_moonshine_fixture(f, config);
    Engine e(f.write(dir.file("random.gguf")));
    // The first utterance is the longest, so the other two rows carry padding that the attention
    // must mask.
    const std::vector<std::vector<float>> audio = {noise(2600, 1), noise(1500, 2), noise(2000, 3)};
    std::vector<BatchResult> singles;
    for (const auto& pcm : audio) {
        const transcribe_status st = e.run(pcm, DecodePath::kPerToken);
        // Taken right after each run, before the next one overwrites the session's result. The
        // status is stored and not asserted, since random weights may end early or run to the cap.
        singles.push_back(transcribe::snapshot_batch_result(e.session, st));
    }
    EXPECT_NE(singles[0].raw_text, singles[1].raw_text) << "the audio decides the text";

    // Soft-max attention reads the same on the reusable step graph.
    e.s().flash_decoder = e.s().flash_encoder = false;
    // Changes two things at once against singles[1], the decoding path and the attention form, and
    // still expects the same text.
    const transcribe_status st = e.run(audio[1], DecodePath::kStepGraph);
    EXPECT_EQ(st, singles[1].status);
    EXPECT_EQ(e.s().raw_text, singles[1].raw_text);
    // Switched back on so that the batch below uses the attention the single runs used.
    e.s().flash_decoder = e.s().flash_encoder = true;

    const float* pcm[] = {audio[0].data(), audio[1].data(), audio[2].data()};
    const int32_t counts[] = {2600, 1500, 2000};
    e.s().batch_results.clear();
    ASSERT_EQ(transcribe::moonshine::run_batch_batched(e.s(), pcm, counts, 3), TRANSCRIBE_OK);
    ASSERT_EQ(e.s().batch_results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(e.s().batch_results[i].status, singles[i].status) << i;
        EXPECT_EQ(e.s().batch_results[i].raw_text, singles[i].raw_text) << i;
        EXPECT_EQ(e.s().batch_results[i].full_text, singles[i].full_text) << i;
    }
}

TEST(MoonshineRun, StepGraphCapacities) {
    using transcribe::moonshine::batched_step_capacity;
    using transcribe::moonshine::step_graph_capacity;
    // Arguments are the position cap and the cache's positions per row. The graph takes the
    // cache's size, so a single run also fits a cache that a batch made larger.
    EXPECT_EQ(step_graph_capacity(448, 448), 448) << "a cache made by a single run";
    EXPECT_EQ(step_graph_capacity(448, 512), 512) << "a cache left by a batch";
    EXPECT_EQ(step_graph_capacity(40, 40), 40);
    // 448 is already a multiple of 64 and still becomes 512, so this is no rounding to steps of
    // 64. The four values fit the next power of two, and 64 itself stays as it is.
    EXPECT_EQ(batched_step_capacity(448), 512);
    EXPECT_EQ(batched_step_capacity(40), 64);
    EXPECT_EQ(batched_step_capacity(64), 64);
    EXPECT_EQ(batched_step_capacity(65), 128);
}

// With dumps on, the encoder taps, the first decoder pass and the raw logits
// of position 20 are written once.
TEST(MoonshineRun, DumpsWriteTheTaps) {
    TempDir dir, dumps;
    Engine e(rig_path(dir, MoonshineTokens::kH, "rig.gguf"));
    // The dump state outlasts a single test, so it is reset before the directory is set and again
    // once the variable is gone; otherwise one test's setting could carry into another.
    transcribe::debug::testing::reset_dump_state();
    transcribe_status st = TRANSCRIBE_OK;
    {
        transcribe_test::ScopedEnv dump_dir("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
        testing::internal::CaptureStderr();
        // Positive audio is needed here: it decodes to the cap of 40 and so passes position 20,
        // while "hi" would end after three positions.
        st = transcribe_run(e.session, engine_test::level_audio(0.5f, 1600).data(), 1600, nullptr);
        testing::internal::GetCapturedStderr();
    }
    transcribe::debug::testing::reset_dump_state();
    EXPECT_EQ(st, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    for (const char* name : {"enc.audio.in", "enc.conv1.out", "enc.groupnorm.out", "enc.conv3.out",
                             "enc.block.0.out", "enc.final", "dec.token_emb", "dec.block.1.out",
                             "dec.logits_raw", "dec.logits", "dec.logits_raw.gen20"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps.file(std::string(name) + ".f32"))) << name;
    }
    // Counts the files whose name marks a generation step, so dumps from positions other than 20
    // would raise the number above two.
    int gen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dumps.path()))
        gen += entry.path().filename().string().find(".gen") != std::string::npos ? 1 : 0;
    EXPECT_EQ(gen, 2) << "one tensor file and its description";
}

}  // namespace
