// The whisper batched run gives each utterance the result of its single run:
// through the single run itself on CPU back ends, and through lockstep
// decoding of the batch's rows, which tests drive on the CPU directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/models/whisper/run_batch.h"
#include "engine/models/whisper/tests/support/whisper_rig.h"
#include "engine/models/whisper/whisper_model.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/scoped_env.h"
#include "transcribe.h"
#include "transcribe_whisper.h"

namespace {

using engine_test::WhisperRig;
using transcribe::BatchResult;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;
using T = engine_test::WhisperFixtureTokens;

using transcribe_test::ScopedEnv;

std::vector<float> tone(size_t n, float freq) {
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) pcm[i] = 0.3f * std::sin(freq * static_cast<float>(i));
    return pcm;
}

TEST(WhisperRunBatch, EqualsSingleRuns) {
    WhisperRig rig;
    rig.at(8) = 5.0f;  // "h"
    rig.at(T::kEot) = 4.0f;
    rig.at(WhisperRig::ts(0.0)) = 3.0f;
    rig.at(WhisperRig::ts(15.0)) = 6.0f;
    rig.at(T::kDe) = 1.0f;
    TempDir dir;
    const std::string path = rig.write(dir, "batch.gguf");
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);

    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.compression_ratio_threshold = 100.0f;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    p.ext = &ext;

    // A short one, a 31-second one (two windows) and a one-sample one.
    const std::vector<std::vector<float>> audio = {tone(16000, 0.05f), tone(31 * 16000, 0.02f),
                                                   tone(1, 0.1f)};
    std::vector<transcribe::BatchResult> singles;
    for (const auto& pcm : audio) {
        ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
        singles.push_back(transcribe::snapshot_batch_result(session, TRANSCRIBE_OK));
    }

    const float* pcm[] = {audio[0].data(), nullptr, audio[1].data(), audio[2].data()};
    const int32_t lengths[] = {16000, 100, 31 * 16000, 1};
    session->batch_results.clear();
    {
        // The CPU back end has no lockstep decoding, whose perf line would show.
        ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
        LogCapture log;
        ASSERT_EQ(model->arch->run_batch(session, pcm, lengths, 4, &p), TRANSCRIBE_OK);
        EXPECT_EQ(log.count_containing("whisper run_batch:"), 0);
    }
    const auto& results = session->batch_results;
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[1].status, TRANSCRIBE_ERR_INVALID_ARG) << "a null utterance";
    EXPECT_FALSE(results[1].result_valid);
    const size_t single_of[] = {0, 0, 1, 2};
    for (size_t i : {0u, 2u, 3u}) {
        const auto& want = singles[single_of[i]];
        const auto& got = results[i];
        EXPECT_EQ(got.status, TRANSCRIBE_OK) << i;
        EXPECT_TRUE(got.result_valid) << i;
        EXPECT_EQ(got.full_text, want.full_text) << i;
        EXPECT_EQ(got.raw_text, want.raw_text) << i;
        EXPECT_EQ(got.language, want.language) << i;
        EXPECT_EQ(got.language, "de") << i;
        ASSERT_EQ(got.segments.size(), want.segments.size()) << i;
        for (size_t k = 0; k < got.segments.size(); ++k) {
            EXPECT_EQ(got.segments[k].text, want.segments[k].text);
            EXPECT_EQ(got.segments[k].t0_ms, want.segments[k].t0_ms);
            EXPECT_EQ(got.segments[k].t1_ms, want.segments[k].t1_ms);
        }
    }
    EXPECT_EQ(results[2].segments.size(), 3u) << "31 s: segments at 0, 15 and 30 s";

    // A language the model lacks: every utterance carries the refusal.
    p.language = "fr";
    session->batch_results.clear();
    ASSERT_EQ(model->arch->run_batch(session, pcm, lengths, 4, &p), TRANSCRIBE_OK);
    for (const auto& r : session->batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARG);

    ext.struct_size = 16;
    EXPECT_EQ(model->arch->run_batch(session, pcm, lengths, 4, &p), TRANSCRIBE_ERR_BAD_STRUCT);
    EXPECT_EQ(model->arch->run_batch(session, pcm, lengths, 0, &p), TRANSCRIBE_ERR_INVALID_ARG);

    transcribe_session_free(session);
    transcribe_model_free(model);
}

// Lockstep decoding on the CPU. The models have 2-second windows (200 mel
// frames, 100 encoder positions) so that every utterance encodes quickly;
// anything longer than 32000 samples takes the serial pass.
constexpr int32_t kWindowSamples = 32000;
constexpr uint32_t kDefaultBatchSeed = 1463005566;

// The rig with a window of kWindowSamples.
std::string write_windowed(const TempDir& dir, WhisperRig rig, const char* name) {
    rig.config.max_source_positions = 100;
    transcribe_test::GgufFixture f;
    rig.fill(f);
    f.set_u32("stt.frontend.n_samples", kWindowSamples);
    f.set_u32("stt.frontend.nb_max_frames", 200);
    return f.write(dir.file(name));
}

struct Engine : engine_test::FamilyEngine {
    Engine(const TempDir& dir, WhisperRig rig, const char* name)
        : FamilyEngine(write_windowed(dir, std::move(rig), name)) {
        EXPECT_EQ(load_status, TRANSCRIBE_OK);
    }

    transcribe::whisper::WhisperSession& whisper() {
        return *static_cast<transcribe::whisper::WhisperSession*>(session);
    }
};

// Noisy tones of the given lengths, each its own; -1 gives a null utterance.
struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float*> pcm;
    std::vector<int32_t> lengths;

    explicit Batch(const std::vector<int32_t>& sizes) {
        audio.resize(sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::mt19937 rng(static_cast<uint32_t>(100 + i));
            std::normal_distribution<float> noise(0.0f, 0.05f);
            const float freq = 0.01f + 0.013f * static_cast<float>(i);
            for (int32_t t = 0; t < sizes[i]; ++t) {
                audio[i].push_back(0.3f * std::sin(freq * static_cast<float>(t)) + noise(rng));
            }
            pcm.push_back(sizes[i] < 0 ? nullptr : audio[i].data());
            lengths.push_back(sizes[i] < 0 ? 100 : sizes[i]);
        }
    }
    int32_t n() const { return static_cast<int32_t>(pcm.size()); }
};

// Each utterance alone through the single run, utterance i with seed
// seed_base + i (the seed of row i in a batch); traces gets the first window's
// chunk trace of each.
std::vector<BatchResult> single_runs(Engine& e, const Batch& b, transcribe_run_params p,
                                     transcribe_whisper_run_ext ext, uint32_t seed_base,
                                     std::vector<transcribe_whisper_chunk_trace>* traces = nullptr) {
    std::vector<BatchResult> out;
    p.ext = &ext;
    for (size_t i = 0; i < b.pcm.size(); ++i) {
        ext.seed = seed_base + static_cast<uint32_t>(i);
        e.session->batch_results.clear();
        EXPECT_EQ(transcribe::whisper::run_sequential(e.session, &b.pcm[i], &b.lengths[i], 1, &p),
                  TRANSCRIBE_OK);
        out.push_back(e.session->batch_results.at(0));
        if (traces != nullptr) {
            const auto& t = e.whisper().chunk_traces;
            traces->push_back(b.pcm[i] != nullptr && !t.empty() ? t[0] : transcribe_whisper_chunk_trace{});
        }
    }
    e.session->batch_results.clear();
    return out;
}

std::vector<BatchResult> lockstep(Engine& e, const Batch& b, const transcribe_run_params& p,
                                  transcribe_status want = TRANSCRIBE_OK) {
    e.session->batch_results.clear();
    EXPECT_EQ(transcribe::whisper::run_batch_lockstep(e.session, b.pcm.data(), b.lengths.data(), b.n(), &p),
              want);
    return e.session->batch_results;
}

void expect_same(const std::vector<BatchResult>& got, const std::vector<BatchResult>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("utterance " + std::to_string(i));
        EXPECT_EQ(got[i].status, want[i].status);
        EXPECT_EQ(got[i].result_valid, want[i].result_valid);
        EXPECT_EQ(got[i].full_text, want[i].full_text);
        EXPECT_EQ(got[i].raw_text, want[i].raw_text);
        EXPECT_EQ(got[i].language, want[i].language);
        EXPECT_EQ(got[i].timestamp_kind, want[i].timestamp_kind);
        ASSERT_EQ(got[i].segments.size(), want[i].segments.size());
        for (size_t k = 0; k < got[i].segments.size(); ++k) {
            EXPECT_EQ(got[i].segments[k].text, want[i].segments[k].text) << k;
            EXPECT_EQ(got[i].segments[k].t0_ms, want[i].segments[k].t0_ms) << k;
            EXPECT_EQ(got[i].segments[k].t1_ms, want[i].segments[k].t1_ms) << k;
        }
    }
}

// A steered model: text tokens, end-of-text and timestamps compete, and the
// decoder's input decides, so what each row decodes and when it ends follows
// its audio. pair_logit > 0 lets the 1.00 s timestamp close segments, so that
// some utterances need a further window; no_speech makes the no-speech
// probability of some rows high.
WhisperRig steered(float pair_logit, bool no_speech) {
    WhisperRig rig;
    rig.steer_gain = 1.0f;
    const float steer[] = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 0.2f};
    for (int32_t id = 3; id <= 8; ++id) {  // "c" … "h"
        rig.at(id) = 2.0f;
        rig.steer[static_cast<size_t>(id)] = steer[id - 3];
    }
    rig.at(T::kEot) = 1.0f;
    rig.steer[T::kEot] = 1.8f;
    rig.at(WhisperRig::ts(0.0)) = 2.0f;
    rig.at(WhisperRig::ts(0.3)) = 2.0f;
    rig.steer[static_cast<size_t>(WhisperRig::ts(0.3))] = 0.5f;
    rig.at(WhisperRig::ts(1.0)) = pair_logit;
    rig.steer[static_cast<size_t>(WhisperRig::ts(1.0))] = -2.0f;
    if (no_speech) {
        rig.suppress_tokens.push_back(T::kNoSpeech);
        rig.at(T::kNoSpeech) = 4.0f;
        rig.steer[T::kNoSpeech] = 2.0f;
    }
    return rig;
}

std::string perf_line(const LogCapture& log) {
    for (const auto& line : log.lines()) {
        if (line.text.rfind("whisper run_batch: ", 0) == 0) return line.text;
    }
    return {};
}

TEST(WhisperRunBatchLockstep, RowsEqualTheirSingleRuns) {
    TempDir dir;
    Engine e(dir, steered(2.5f, false), "steered.gguf");
    ASSERT_NE(e.session, nullptr);
    // Ragged lengths, a null utterance, one sample, a full window and one
    // longer than a window.
    const Batch b({8000, -1, 20000, 1, 48000, 32000, 12000, 27000});
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;  // greedy only
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.ext = &ext;
    ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");

    for (int32_t timestamps : {TRANSCRIBE_TIMESTAMPS_SEGMENT, TRANSCRIBE_TIMESTAMPS_NONE}) {
        SCOPED_TRACE("timestamps " + std::to_string(timestamps));
        p.timestamps = timestamps;
        const std::vector<BatchResult> want = single_runs(e, b, p, ext, 1);
        LogCapture log;
        // The second pass reuses the batched cache of the first.
        const std::vector<BatchResult> got = lockstep(e, b, p);
        expect_same(got, want);
        EXPECT_EQ(got[1].status, TRANSCRIBE_ERR_INVALID_ARG);

        // What this batch is made to cover: six rows decoded together, of
        // which one closes a segment early and needs a further window, beside
        // the long one; rows that end at once, later, or at the context's end.
        EXPECT_NE(perf_line(log).find("n=8 batched=6 serial=2 tiers=1"), std::string::npos) << perf_line(log);
        std::set<size_t> lengths;
        for (size_t i : {0u, 2u, 3u, 6u, 7u}) lengths.insert(want[i].full_text.size());
        EXPECT_GE(lengths.size(), 3u);
        EXPECT_LE(*lengths.begin(), 1u);

        if (timestamps == TRANSCRIBE_TIMESTAMPS_NONE) {
            for (const auto& r : got) {
                if (!r.result_valid) continue;
                ASSERT_EQ(r.segments.size(), 1u);
                EXPECT_EQ(r.segments[0].text, r.full_text);
                EXPECT_EQ(r.segments[0].t0_ms, 0);
                EXPECT_EQ(r.segments[0].t1_ms, 0);
            }
        }
    }
}

TEST(WhisperRunBatchLockstep, FallbackAndSeedsFollowEachRow) {
    TempDir dir;
    Engine e(dir, steered(-10.0f, true), "fallback.gguf");
    ASSERT_NE(e.session, nullptr);
    const Batch b({8000, 20000, 32000, 12000, 27000, 16000});
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.no_speech_threshold = 0.75f;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    p.ext = &ext;

    // Row i samples with seed + i, or 1463005566 + i without a seed.
    for (uint32_t seed : {0u, 7u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<transcribe_whisper_chunk_trace> traces;
        const std::vector<BatchResult> want =
            single_runs(e, b, p, ext, seed != 0 ? seed : kDefaultBatchSeed, &traces);
        ext.seed = seed;
        expect_same(lockstep(e, b, p), want);

        // Rows judged silent, rows accepted at once and rows that fall back.
        auto count = [&](auto pred) { return std::count_if(traces.begin(), traces.end(), pred); };
        EXPECT_GE(count([](const auto& t) { return t.no_speech_skipped != 0; }), 1);
        EXPECT_GE(count([](const auto& t) { return t.no_speech_skipped == 0 && t.temperature_index == 0; }),
                  1);
        EXPECT_GE(count([](const auto& t) { return t.temperature_index > 0; }), 1);
    }
}

// Many rows at once, with and without the temperature fallback (an
// increment of 0 leaves one temperature): each equals its single run.
TEST(WhisperRunBatchLockstep, ManyRowsWithoutFallbackEqualTheirSingleRuns) {
    TempDir dir;
    Engine e(dir, steered(-10.0f, true), "many.gguf");
    ASSERT_NE(e.session, nullptr);
    std::vector<int32_t> sizes;
    for (int32_t i = 0; i < 40; ++i) sizes.push_back(i % 7 == 3 ? -1 : 1 + (i * 4111) % 32000);
    const Batch b(sizes);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.no_speech_threshold = 0.75f;
    ext.seed = 3;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    p.ext = &ext;
    for (float inc : {0.0f, 0.2f}) {
        SCOPED_TRACE("temperature_inc " + std::to_string(inc));
        ext.temperature_inc = inc;
        const std::vector<BatchResult> want = single_runs(e, b, p, ext, 3);
        expect_same(lockstep(e, b, p), want);
    }
}

}  // namespace

namespace {

struct AbortAfter {
    int polls = 0;
    int at = 0;  // 0: never
    static bool poll(void* self) {
        auto* a = static_cast<AbortAfter*>(self);
        return ++a->polls == a->at;
    }
};

TEST(WhisperRunBatchLockstep, AbortStopsTheBatchWithoutResults) {
    TempDir dir;
    Engine e(dir, steered(2.5f, false), "abort.gguf");
    ASSERT_NE(e.session, nullptr);
    const Batch b({8000, 20000, 48000});  // the last one through the serial pass
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    p.ext = &ext;
    AbortAfter abort;
    transcribe_set_abort_callback(e.session, &AbortAfter::poll, &abort);
    ASSERT_EQ(lockstep(e, b, p).size(), 3u);
    const int total = abort.polls;

    // Before the first encoding, at the first prefix position, while the rows
    // decode, and inside the serial pass's single run.
    for (int at : {1, 3, total / 3, total}) {
        SCOPED_TRACE("abort at poll " + std::to_string(at) + " of " + std::to_string(total));
        abort = AbortAfter{0, at};
        e.session->aborted = false;
        EXPECT_TRUE(lockstep(e, b, p, TRANSCRIBE_ERR_ABORTED).empty());
        EXPECT_TRUE(e.session->aborted);
    }
}

// What the lockstep path cannot serve goes through the single run, which
// reports its refusals per utterance; a prompt is batched.
TEST(WhisperRunBatchLockstep, RequestsItCannotBatchGoThroughTheSingleRun) {
    TempDir dir;
    Engine e(dir, steered(-10.0f, false), "routes.gguf");
    ASSERT_NE(e.session, nullptr);
    const Batch b({8000, 20000});
    const int32_t prompt_ids[50] = {};
    struct Case {
        const char* label;
        bool batched;
        transcribe_status status;
        void (*setup)(transcribe_run_params&, transcribe_whisper_run_ext&, bool& flash);
    };
    const Case cases[] = {
        {"flash attention off", false, TRANSCRIBE_OK, [](auto&, auto&, bool& flash) { flash = false; }},
        {"word timestamps", false, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS,
         [](auto& p, auto&, bool&) { p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD; }},
        {"all segments without conditioning", false, TRANSCRIBE_ERR_INVALID_ARG,
         [](auto&, auto& x, bool&) { x.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS; }},
        {"a prompt that fills the decoder context", false, TRANSCRIBE_ERR_INVALID_ARG,
         [](auto&, auto& x, bool&) {
             x.max_prompt_tokens = 100;
             x.n_prompt_tokens = 50;
         }},
        {"a conditioning prompt", true, TRANSCRIBE_OK,
         [](auto&, auto& x, bool&) {
             x.initial_prompt = " he";
             x.condition_on_prev_tokens = 1;
         }},
    };
    ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        transcribe_whisper_run_ext ext;
        transcribe_whisper_run_ext_init(&ext);
        ext.temperature_inc = 0.0f;
        ext.prompt_tokens = prompt_ids;
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
        p.ext = &ext;
        bool flash = true;
        c.setup(p, ext, flash);
        e.whisper().flash_decoder = flash;
        const std::vector<BatchResult> want = single_runs(e, b, p, ext, ext.seed);
        LogCapture log;
        const std::vector<BatchResult> got = lockstep(e, b, p);
        expect_same(got, want);
        EXPECT_EQ(got.at(0).status, c.status);
        EXPECT_EQ(log.count_containing("whisper run_batch:"), c.batched ? 1 : 0);
    }
}

}  // namespace

namespace {

// Attempts that never reach end-of-text stop after 256 kept tokens; the
// single run makes one more choice, counted in the average log-probability
// and drawn from the generator, and so must each row, or the next
// temperature samples other tokens.
TEST(WhisperRunBatchLockstep, AttemptsWithoutEndOfTextMatchTheSingleRun) {
    WhisperRig rig;
    rig.config.max_target_positions = 300;
    std::fill(rig.logits.begin(), rig.logits.end(), -30.0f);  // never sampled
    for (int32_t id : {3, 5, 8}) rig.at(id) = 2.0f;           // "c", "e", "h"
    TempDir dir;
    Engine e(dir, rig, "endless.gguf");
    ASSERT_NE(e.session, nullptr);
    const Batch b({8000, 20000});
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature = 0.5f;
    ext.temperature_inc = 0.5f;
    ext.logprob_threshold = 0.0f;  // the first temperature always falls back
    ext.compression_ratio_threshold = 100.0f;
    ext.seed = 11;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    p.ext = &ext;
    const std::vector<BatchResult> want = single_runs(e, b, p, ext, ext.seed);
    ASSERT_EQ(want[0].full_text.size(), 256u);
    expect_same(lockstep(e, b, p), want);
}

}  // namespace
