// The twins' prompts and single runs on rigged models whose decoder gives the
// same logits at every step, so the tokens a run emits are known in advance;
// and both decoding paths on a random model.
#include "engine/models/canary/canary_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/testing/canary_fixture.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "support/canary_engine.h"

namespace {

using engine_test::CanaryEngine;
using engine_test::CanaryFixture;
using T = engine_test::CanaryTokens;
using transcribe::canary::DecodePath;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Half a second at the 16 kHz that speech_like assumes. The buffer is static, so it is built once,
// and the references and data pointers the tests take from it stay valid for the whole program.
const std::vector<float>& audio() {
    static const std::vector<float> a = engine_test::speech_like(8000);
    return a;
}

// A null p runs with the engine's defaults. The status comes back unchecked because most callers
// expect something other than TRANSCRIBE_OK.
transcribe_status run(CanaryEngine& e, const transcribe_run_params* p = nullptr,
                      const std::vector<float>& pcm = audio()) {
    return transcribe_run(e.session, pcm.data(), static_cast<int32_t>(pcm.size()), p);
}

// The init call has to come first: it fills the fields not set here, such as pnc and
// keep_special_tokens, which would otherwise be uninitialised. The strings are stored as bare
// pointers, so callers pass literals.
transcribe_run_params params(const char* language, int32_t task = TRANSCRIBE_TASK_TRANSCRIBE,
                             const char* target = nullptr) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    p.task = task;
    p.target_language = target;
    return p;
}

// One row of the prompt table. setup changes the fixture before the model file is written. When
// with_params is false the builder gets a null pointer and params is ignored, which is how the
// defaults are tested.
struct PromptCase {
    const char* name;
    std::function<void(CanaryFixture&)> setup;
    transcribe_run_params params;
    bool with_params;
    std::vector<int32_t> expected;
    transcribe_status status;
};

// The plain format has five ids: start, source, task, target, punctuation. The canary2 layout has
// nine and no task id, so a translation shows only as a source that differs from the target; the
// space piece makes it ten, the same layout as cohere. An unknown language is
// TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE for canary but TRANSCRIBE_ERR_INVALID_ARG for cohere.
TEST(CanaryPrompt, EachFormatBuildsItsIds) {
    auto none = [](CanaryFixture&) {};
    auto canary2 = [](CanaryFixture& c) { c.prompt_format = "canary2"; };
    auto nopnc = params("en");
    nopnc.pnc = TRANSCRIBE_SWITCH_OFF;
    const std::vector<PromptCase> cases = {
        {"no params: en to en with punctuation",
         none,
         {},
         false,
         {T::kStartOfTranscript, T::kEn, T::kTranscribe, T::kEn, T::kPnc},
         TRANSCRIBE_OK},
        {"translate en to de",
         none,
         params("en", TRANSCRIBE_TASK_TRANSLATE, "de"),
         true,
         {T::kStartOfTranscript, T::kEn, T::kTranslate, T::kDe, T::kPnc},
         TRANSCRIBE_OK},
        {"translate without target: same language, translate id",
         none,
         params("de", TRANSCRIBE_TASK_TRANSLATE),
         true,
         {T::kStartOfTranscript, T::kDe, T::kTranslate, T::kDe, T::kPnc},
         TRANSCRIBE_OK},
        {"punctuation off",
         none,
         nopnc,
         true,
         {T::kStartOfTranscript, T::kEn, T::kTranscribe, T::kEn, T::kNoPnc},
         TRANSCRIBE_OK},
        {"canary2",
         canary2,
         params("fr"),
         true,
         {T::kStartOfContext, T::kStartOfTranscript, T::kEmoUndefined, T::kFr, T::kFr, T::kPnc, T::kNoItn,
          T::kNoTimestamp, T::kNoDiarize},
         TRANSCRIBE_OK},
        {"canary2 with the space piece",
         [](CanaryFixture& c) {
             // Both settings are needed: the format picks the nine-id layout and single_sp puts
             // the space piece in front of it.
             c.prompt_format = "canary2";
             c.single_sp = true;
         },
         params("en", TRANSCRIBE_TASK_TRANSLATE, "de"),
         true,
         {T::kSpace, T::kStartOfContext, T::kStartOfTranscript, T::kEmoUndefined, T::kEn, T::kDe, T::kPnc,
          T::kNoItn, T::kNoTimestamp, T::kNoDiarize},
         TRANSCRIBE_OK},
        {"cohere",
         [](CanaryFixture& c) { c.cohere = true; },
         params("de"),
         true,
         {T::kSpace, T::kStartOfContext, T::kStartOfTranscript, T::kEmoUndefined, T::kDe, T::kDe, T::kPnc,
          T::kNoItn, T::kNoTimestamp, T::kNoDiarize},
         TRANSCRIBE_OK},
        {"unknown language", none, params("xx"), true, {}, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
        {"unknown target",
         none,
         params("en", TRANSCRIBE_TASK_TRANSLATE, "xx"),
         true,
         {},
         TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
        {"pair not advertised",
         [](CanaryFixture& c) { c.translation_pairs = {"en>de"}; },
         params("de", TRANSCRIBE_TASK_TRANSLATE, "en"),
         true,
         {},
         TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
        {"cohere unknown language",
         [](CanaryFixture& c) { c.cohere = true; },
         params("xx"),
         true,
         {},
         TRANSCRIBE_ERR_INVALID_ARG},
    };
    TempDir dir;
    // Each case writes its own file, p0.gguf, p1.gguf and so on, because the prompt depends on
    // metadata fixed at load time. The setup must therefore run before fx.write.
    for (size_t i = 0; i < cases.size(); ++i) {
        const PromptCase& c = cases[i];
        SCOPED_TRACE(c.name);
        CanaryFixture fx;
        c.setup(fx);
        CanaryEngine e(fx.write(dir, "p" + std::to_string(i) + ".gguf"));
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        // Starts empty for each case, so the refused rows, whose expected list is empty, also
        // check that a failed build leaves no partial prompt behind.
        std::vector<int32_t> ids;
        EXPECT_EQ(transcribe::canary::build_prompt(e.m(), c.with_params ? &c.params : nullptr, true, ids),
                  c.status);
        EXPECT_EQ(ids, c.expected);
    }
}

TEST(CanaryPrompt, MissingIdsEmptyThePrompt) {
    TempDir dir;
    CanaryFixture fx;
    fx.prompt_format = "canary2";
    transcribe_test::GgufFixture f;
    fx.fill(f);
    // The two missing keys have different effects: without the nodiarize id the canary2 prompt
    // cannot be built at all, while the translate id has a fallback in the plain format. Loading
    // still succeeds, so the gap shows up only when a prompt is built.
    f.remove("stt.canary.special.nodiarize_id");
    f.remove("stt.canary.special.translate_id");
    CanaryEngine e(f.write(dir.file("m.gguf")));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    const auto& hp = e.m().hparams;
    EXPECT_TRUE(transcribe::canary::build_canary2_prompt(e.m(), hp, T::kEn, T::kEn, true).empty());
    // Without a translate id the transcribe id stands in.
    EXPECT_EQ(transcribe::canary::build_canary_prompt(hp, T::kEn, T::kDe, "asr", true),
              (std::vector<int32_t>{T::kStartOfTranscript, T::kEn, T::kTranscribe, T::kDe, T::kPnc}));
    LogCapture log;
    // With a valid language the missing id makes the run fail as an invalid argument. The later
    // run with 'xx' on the same model gets the language error instead, so the language is looked
    // up before the prompt is put together.
    EXPECT_EQ(run(e), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.has("canary run: failed to build prompt for format='canary2'", 3)) << log.joined();
    auto p = params("xx");
    EXPECT_EQ(run(e, &p), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has("canary run: source language 'xx' has no token id (model supports 3 langs)", 3));
}

// Three ways for a run to end, each for both twins: the end token, the cap of 512 emitted tokens,
// and a full context. Only the first counts as success; the other two return
// TRANSCRIBE_ERR_OUTPUT_TRUNCATED and still keep their text.
TEST(CanaryRun, RiggedTokensEndAsTheRulesSay) {
    TempDir dir;
    for (bool cohere : {false, true}) {
        SCOPED_TRACE(cohere ? "cohere" : "canary");
        const char* who = cohere ? "cohere" : "canary";
        // The end token first: nothing emitted, status 0, no result.
        {
            CanaryFixture fx;
            fx.cohere = cohere;
            fx.rig_token = T::kEndOfText;
            CanaryEngine e(fx.write(dir, "eos.gguf"));
            ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
            EXPECT_EQ(run(e), TRANSCRIBE_OK);
            EXPECT_FALSE(e.s().result_valid);
            EXPECT_EQ(transcribe_n_segments(e.session), 0);
            // The decoder time shows that the empty result came from a decoder that really ran,
            // not from an early return.
            EXPECT_GT(e.s().decoder_us, 0);
        }
        // A piece that never ends: 512 of them, then 18 and the warning.
        {
            CanaryFixture fx;
            fx.cohere = cohere;
            fx.rig_token = T::kLo;
            // Leaves the 512-token cap as the only limit that can be reached: the longer prompt
            // has 10 ids, and 10 + 512 = 522 still fits in 600 positions.
            fx.max_position = 600;
            CanaryEngine e(fx.write(dir, "long.gguf"));
            ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
            LogCapture log;
            EXPECT_EQ(run(e), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
            std::string expected;
            for (int i = 0; i < 512; ++i) expected += "lo";
            EXPECT_EQ(e.text(), expected);
            EXPECT_TRUE(e.s().truncated);
            // Exactly one warning is expected, so a message repeated at each step would fail here.
            EXPECT_EQ(log.count_containing(std::string(who) + " run: output truncated at 512 tokens"), 1)
                << log.joined();
        }
        // A context of one more than the prompt: one piece, then 18.
        {
            CanaryFixture fx;
            fx.cohere = cohere;
            fx.rig_token = T::kHel;
            // The default prompt lengths of the two formats, as listed in EachFormatBuildsItsIds.
            // With w + 1 the context is 11 for cohere and 6 for canary.
            const int32_t w = cohere ? 10 : 5;
            CanaryEngine e(fx.write(dir, "short.gguf"), w + 1);
            ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
            EXPECT_EQ(run(e), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
            EXPECT_EQ(e.text(), "hel");
            // The raw text keeps the leading space of the piece, which the full text drops.
            EXPECT_EQ(std::string(transcribe_raw_text(e.session)), " hel");
            // The cache holds just the prompt: the one emitted piece was never fed back, because
            // there was no room for another after it.
            EXPECT_EQ(e.s().kv.n_past, w);
        }
    }
}

// A context of 8 less the 5 prompt ids leaves room for three tokens, hence three markers. By
// default they are stripped from the full text and stay in the raw text; keep_special_tokens lets
// them through to both.
TEST(CanaryRun, ControlTokensStayOnlyWhenAskedFor) {
    TempDir dir;
    CanaryFixture fx;
    fx.rig_token = T::kNoSpeech;
    CanaryEngine e(fx.write(dir, "ctl.gguf"), 8);
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    EXPECT_EQ(run(e), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(e.text(), "");
    EXPECT_EQ(std::string(transcribe_raw_text(e.session)), "<|nospeech|><|nospeech|><|nospeech|>");
    auto keep = params("en");
    keep.keep_special_tokens = 1;
    EXPECT_EQ(run(e, &keep), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(e.text(), "<|nospeech|><|nospeech|><|nospeech|>");
}

TEST(CanaryRun, RefusesBadInputAndTooLongAudioBeforeTheEncoder) {
    TempDir dir;
    CanaryFixture fx;
    fx.rig_token = T::kHel;
    fx.pos_emb_max_len = 4;  // 4 encoder frames: 0.32 s
    CanaryEngine e(fx.write(dir, "limit.gguf"), 8);
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    // The two bad inputs are tried apart: a valid pointer with no samples, then a null pointer
    // with a non-zero count. Either one alone must be refused.
    EXPECT_EQ(transcribe_run(e.session, audio().data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_run(e.session, nullptr, 100, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    LogCapture log;
    // At 80 ms per encoder frame, 8000 samples are 0.5 s, or 6.25 frames, rounded up to 7 and so
    // over the limit of 4. The message gives the maximum in whole seconds, which turns 0.32 s into
    // 0.
    EXPECT_EQ(run(e), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(
        log.has("canary run: input too long — 7 encoder frames exceed the 4 the model supports (~0 s max). "
                "See transcribe_capabilities.max_audio_ms.",
                3))
        << log.joined();
    // Encoder output would be left in the session had the encoder run, so an empty buffer shows
    // that the length check came first.
    EXPECT_TRUE(e.s().enc_out.empty());
    const std::vector<float> short_audio(4000, 0.1f);
    // 4000 samples are 0.25 s, which gives exactly the 4 frames allowed, so the limit itself is
    // accepted. The session also still works after three refused runs. Three pieces fill the
    // context: 8 - 5 = 3.
    EXPECT_EQ(run(e, nullptr, engine_test::speech_like(4000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(e.text(), "hel hel hel");
}

// A context the caller set shorter than the prompt is a setting that cannot
// work, not a damaged file: single and batched runs answer 1 and name the
// setting; one token of room is enough to run.
TEST(CanaryRun, AContextThatCannotHoldThePromptIsTheCallersSetting) {
    TempDir dir;
    for (bool cohere : {false, true}) {
        SCOPED_TRACE(cohere ? "cohere" : "canary");
        CanaryFixture fx;
        fx.cohere = cohere;
        fx.rig_token = T::kHel;
        const std::string path = fx.write(dir, "ctx.gguf");
        std::vector<int32_t> prompt;
        {
            // A throwaway engine measures the prompt, so this test does not depend on a fixed
            // length. The scope closes it before the same file is opened again with other context
            // sizes.
            CanaryEngine probe(path);
            ASSERT_EQ(probe.load_status, TRANSCRIBE_OK);
            ASSERT_EQ(transcribe::canary::build_prompt(probe.m(), nullptr, true, prompt), TRANSCRIBE_OK);
        }
        const auto w = static_cast<int32_t>(prompt.size());
        // The three sizes are far too small, one short, and exactly the prompt. The last one fails
        // too, since it leaves no position for an emitted token; for the five-id prompt these are
        // 1, 4 and 5.
        for (int32_t n_ctx : {1, w - 1, w}) {
            SCOPED_TRACE("n_ctx " + std::to_string(n_ctx));
            CanaryEngine e(path, n_ctx);
            // Opening the session succeeds even with an impossible n_ctx, as the prompt length is
            // not compared with it until a run.
            ASSERT_NE(e.session, nullptr);
            LogCapture log;
            EXPECT_EQ(run(e), TRANSCRIBE_ERR_INVALID_ARG);
            EXPECT_EQ(log.count_containing("transcribe_session_params.n_ctx (" + std::to_string(n_ctx) + ")"),
                      1)
                << log.joined();
            // The batch call takes an array of buffers and an array of lengths, so the address of
            // a single pointer and of a single count makes a batch of one.
            const float* one = audio().data();
            const auto count = static_cast<int32_t>(audio().size());
            EXPECT_EQ(transcribe::canary::run_batch_batched(e.session, &one, &count, 1, nullptr),
                      TRANSCRIBE_ERR_INVALID_ARG);
        }
        // One position more than the prompt is the smallest context that runs. It ends as
        // truncated after its first piece, and the log must not blame the setting.
        CanaryEngine roomy(path, w + 1);
        LogCapture log;
        EXPECT_EQ(run(roomy), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(log.count_containing("transcribe_session_params.n_ctx"), 0) << log.joined();
    }
}

// The cache is sized by encoder length. Two runs on the same audio share one allocation; 16000
// samples are 1 s, or 12.5 frames rounded up to 13, and that change of length forces a second one.
TEST(CanaryRun, ReusesTheCacheForTheSameEncoderLength) {
    TempDir dir;
    CanaryFixture fx;
    fx.rig_token = T::kHel;
    CanaryEngine e(fx.write(dir, "reuse.gguf"), 8);
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    LogCapture log;
    EXPECT_EQ(run(e), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(run(e), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(log.count_containing("canary kv_cache: allocated"), 1) << log.joined();
    EXPECT_EQ(run(e, nullptr, engine_test::speech_like(16000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(log.count_containing("canary kv_cache: allocated"), 2);
    EXPECT_EQ(e.s().kv.t_enc, 13);
}

// Counts the calls of abort_after. The user pointer already carries the limit, so the count is
// global and has to be set back to zero before each run.
int g_polls = 0;
bool abort_after(void* user) {
    // Lets the first *user polls pass and aborts on the next: a limit of 0 stops at the first
    // poll, a limit of 3 at the fourth.
    return ++g_polls > *static_cast<int*>(user);
}

TEST(CanaryRun, AbortStopsWithTheTextSoFar) {
    TempDir dir;
    CanaryFixture fx;
    fx.rig_token = T::kHel;
    // With a 5-id prompt, 32 positions leave room for 27 pieces, so the abort ends the second run
    // well before the context could.
    CanaryEngine e(fx.write(dir, "abort.gguf"), 32);
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    int allowed = 0;
    g_polls = 0;
    // The callback keeps the address of allowed, so raising the limit below takes effect without
    // registering it again. The variable has to outlive both runs.
    transcribe_set_abort_callback(e.session, &abort_after, &allowed);
    EXPECT_EQ(run(e), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(e.s().aborted);
    EXPECT_TRUE(e.s().enc_out.empty());  // nothing computed
    allowed = 3;                         // the first poll, then two decoding steps
    g_polls = 0;
    EXPECT_EQ(run(e), TRANSCRIBE_ERR_ABORTED);
    // Three pieces from two allowed steps: the first comes from the pass over the prompt, the
    // others from one step each. An aborted run keeps what it had.
    EXPECT_EQ(e.text(), "hel hel hel");
}

// Both decoding paths give the same tokens on a random model, with F32 and
// F16 caches and quantised matrices.
TEST(CanaryRun, StepGraphAndRebuiltGraphsAgree) {
    TempDir dir;
    struct Case {
        bool cohere;
        int32_t kv;
        ggml_type matrices;
    };
    for (const Case& c :
         {Case{false, TRANSCRIBE_KV_F32, GGML_TYPE_F32}, Case{true, TRANSCRIBE_KV_F32, GGML_TYPE_F32},
          Case{false, TRANSCRIBE_KV_F16, GGML_TYPE_Q8_0}}) {
        SCOPED_TRACE(c.cohere ? "cohere" : "canary");
        SCOPED_TRACE(c.kv);
        CanaryFixture fx;
        fx.cohere = c.cohere;
        fx.matrix_type = c.matrices;
        // With 24 positions a random model that never picks the end token still stops soon, by
        // truncation.
        CanaryEngine e(fx.write(dir, "paths.gguf"), 24, c.kv);
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        const auto& pcm = audio();
        const auto n = static_cast<int32_t>(pcm.size());
        const transcribe_status a =
            transcribe::canary::run_with_path(e.session, pcm.data(), n, nullptr, DecodePath::kRebuilt);
        // Copied because the second run on the same session overwrites raw_text.
        const std::string rebuilt = e.s().raw_text;
        const transcribe_status b =
            transcribe::canary::run_with_path(e.session, pcm.data(), n, nullptr, DecodePath::kStepGraph);
        // The statuses are compared with each other and not with a fixed value, because random
        // weights may end on the end token or on a full context.
        EXPECT_EQ(a, b);
        // Without this check two runs that emitted nothing would count as agreeing.
        EXPECT_FALSE(rebuilt.empty());
        EXPECT_EQ(e.s().raw_text, rebuilt);
    }
}

}  // namespace
