// Sessions of one whisper model running at once on several threads: each
// result must equal the same run made alone, whatever runs beside it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/runtime/thread_governor.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/whisper/whisper_model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/whisper_fixture.h"
#include "transcribe.h"
#include "transcribe_whisper.h"

namespace {

// What a run gives, compared exactly: same weights, same input and the same
// thread count make the same arithmetic. The windows' mean log-probabilities
// carry every bit of the decoder's sums, so a run disturbed by its neighbours
// shows there even where the text stays.
struct Outcome {
    transcribe_status status = TRANSCRIBE_OK;
    std::string text;
    std::vector<float> avg_logprobs;
    bool operator==(const Outcome&) const = default;
};

struct ModelGuard {
    transcribe_model* model = nullptr;
    ~ModelGuard() { transcribe_model_free(model); }
};

std::vector<float> chirp(size_t n, float rate) {
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i);
        pcm[i] = 0.3f * std::sin(rate * t + 1e-6f * t * t) + 0.05f * std::sin(0.9f * t);
    }
    return pcm;
}

Outcome run_once(transcribe_session* session, const std::vector<float>& pcm) {
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;  // one greedy pass per window
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "en";
    p.ext = &ext;
    Outcome out;
    out.status = transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
    out.text = transcribe_full_text(session);
    for (const auto& trace : static_cast<transcribe::whisper::WhisperSession*>(session)->chunk_traces)
        out.avg_logprobs.push_back(trace.avg_logprob);
    return out;
}

std::string write_random_model(const transcribe_test::TempDir& dir) {
    transcribe_test::GgufFixture f;
    engine_test::WhisperFixtureConfig config;
    config.max_source_positions = 1500;  // one 30-second window
    engine_test::fill_whisper_fixture(f, config);
    return f.write(dir.file("random.gguf"));
}

transcribe_session* new_session(transcribe_model* model, int32_t n_threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n_threads;
    transcribe_session* s = nullptr;
    EXPECT_EQ(transcribe_session_init(model, &sp, &s), TRANSCRIBE_OK);
    return s;
}

TEST(WhisperSessions, OneModelManyThreadsSameResultsAsAlone) {
    transcribe_test::TempDir dir;
    ModelGuard guard;
    ASSERT_EQ(transcribe_model_load_file(write_random_model(dir).c_str(), nullptr, &guard.model),
              TRANSCRIBE_OK);
    transcribe_model* model = guard.model;
    // The comparison is bit for bit, so each session keeps its thread count.
    transcribe::testing::set_whole_pool(true);
    struct Restore {
        ~Restore() { transcribe::testing::set_whole_pool(false); }
    } restore;

    // Inputs of different lengths and content, so neighbours run graphs of
    // other shapes (the faults showed up as shape checks failing).
    const std::vector<std::vector<float>> inputs = {chirp(16000, 0.02f), chirp(48000, 0.11f),
                                                    chirp(8000, 0.31f), chirp(32000, 0.05f)};
    // Each caller's session has 1 or 2 threads: both ways of computing (on
    // the calling thread alone, or with a pool) meet their neighbours.
    auto session_threads = [](int caller) { return 1 + caller % 2; };
    std::vector<Outcome> alone[2];
    for (int32_t threads : {1, 2}) {
        transcribe_session* s = new_session(model, threads);
        ASSERT_NE(s, nullptr);
        for (const auto& pcm : inputs) alone[threads - 1].push_back(run_once(s, pcm));
        transcribe_session_free(s);
        for (const Outcome& o : alone[threads - 1]) ASSERT_EQ(o.status, TRANSCRIBE_OK);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(alone[0][i].text, alone[1][i].text)
            << "the thread count changed the transcript of input " << i;
    }
    for (size_t i = 1; i < inputs.size(); ++i)
        ASSERT_NE(alone[0][0], alone[0][i])
            << "inputs must give different results, or a mix-up would go unseen";

    for (const int n_callers : {2, 4}) {
        constexpr int kRounds = 3;
        std::vector<transcribe_session*> sessions;
        for (int c = 0; c < n_callers; ++c) sessions.push_back(new_session(model, session_threads(c)));
        std::vector<std::vector<Outcome>> got(static_cast<size_t>(n_callers));
        std::vector<std::thread> callers;
        for (int c = 0; c < n_callers; ++c) {
            callers.emplace_back([&, c] {
                for (int r = 0; r < kRounds; ++r) {
                    const size_t input = static_cast<size_t>(c + r) % inputs.size();
                    got[static_cast<size_t>(c)].push_back(
                        run_once(sessions[static_cast<size_t>(c)], inputs[input]));
                }
            });
        }
        for (std::thread& t : callers) t.join();
        for (int c = 0; c < n_callers; ++c) {
            for (int r = 0; r < kRounds; ++r) {
                const size_t input = static_cast<size_t>(c + r) % inputs.size();
                EXPECT_EQ(got[static_cast<size_t>(c)][static_cast<size_t>(r)],
                          alone[session_threads(c) - 1][input])
                    << n_callers << " callers, caller " << c << ", round " << r;
            }
            transcribe_session_free(sessions[static_cast<size_t>(c)]);
        }
    }
}

// Threads split the sums differently, so probabilities may move in their
// last bits; the tokens chosen and the text may not. More threads than the
// machine has are cut to its count with one line for the session.
TEST(WhisperSessions, TranscriptIndependentOfTheThreadCount) {
    transcribe_test::TempDir dir;
    ModelGuard guard;
    ASSERT_EQ(transcribe_model_load_file(write_random_model(dir).c_str(), nullptr, &guard.model),
              TRANSCRIBE_OK);
    transcribe_model* model = guard.model;
    transcribe::testing::set_hardware_concurrency(3);  // the test must not depend on the machine
    const std::vector<float> pcm = chirp(40000, 0.07f);
    std::vector<Outcome> got;
    for (const int32_t threads : {1, 2, 3, 4096}) {  // 4096: cut to 3
        transcribe_test::LogCapture log;
        transcribe_session* s = new_session(model, threads);
        ASSERT_NE(s, nullptr);
        got.push_back(run_once(s, pcm));
        if (threads == 4096) got.push_back(run_once(s, pcm));  // still one line
        transcribe_session_free(s);
        EXPECT_EQ(log.count_containing("threads requested"), threads == 4096 ? 1 : 0) << threads;
    }
    transcribe::testing::set_hardware_concurrency(-1);
    ASSERT_EQ(got[0].status, TRANSCRIBE_OK);
    ASSERT_FALSE(got[0].text.empty());
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].status, got[0].status) << i;
        EXPECT_EQ(got[i].text, got[0].text) << i;
        ASSERT_EQ(got[i].avg_logprobs.size(), got[0].avg_logprobs.size()) << i;
        for (size_t k = 0; k < got[i].avg_logprobs.size(); ++k)
            EXPECT_NEAR(got[i].avg_logprobs[k], got[0].avg_logprobs[k], 1e-4f) << i << " window " << k;
    }
}

}  // namespace
