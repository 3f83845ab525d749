// Run parameters and audio of any size end in a status for every family:
// thread counts beyond the machine are cut to its cores before a family
// sizes anything from them, audio far longer than a model's window runs or is
// refused with the too-long status and the model's limit, and a
// batch of many utterances runs or is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/runtime/threads.h"
#include "engine/testing/family_seeds.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "transcribe.h"

namespace {

// A rising tone over a little noise.
std::vector<float> tone(size_t n) {
    std::vector<float> out(n);
    uint32_t state = 17;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const float t = static_cast<float>(i % 160000) / 16000.0f;
        out[i] = 0.3f * std::sin(2.0f * 3.14159265f * (200.0f + 30.0f * t) * t) +
                 0.02f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
    }
    return out;
}

struct Loaded {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;

    Loaded(const std::string& path, int32_t n_threads) {
        if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) return;
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = n_threads;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) session = nullptr;
    }
    ~Loaded() {
        if (session != nullptr) transcribe_session_free(session);
        if (model != nullptr) transcribe_model_free(model);
    }
};

std::string write_seed(const transcribe_test::TempDir& dir, const engine_test::FamilySeed& seed) {
    transcribe_test::GgufFixture f;
    seed.fill(f);
    return f.write(dir.file(std::string(seed.name) + ".gguf"));
}

TEST(RunBounds, ThreadCountsBeyondTheCoresAreCutToThem) {
    transcribe_test::TempDir dir;
    const std::vector<float> pcm = tone(4000);
    for (const engine_test::FamilySeed& seed : engine_test::family_seeds()) {
        SCOPED_TRACE(seed.name);
        transcribe_test::LogCapture log;
        Loaded e(write_seed(dir, seed), INT32_MAX);
        ASSERT_NE(e.session, nullptr);
        EXPECT_GE(e.session->n_threads, 1);
        EXPECT_LE(e.session->n_threads, transcribe::hardware_threads());
        const transcribe_status st =
            transcribe_run(e.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
        EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED)
            << transcribe_status_string(st) << "\n"
            << log.joined();
    }
}

// Past the window a model was trained on, a family runs the audio in windows
// (a decoder that reaches its length cap says so with status 18) or refuses
// it with status 17, whether it overflows a decoder's context or passes a
// positional table, with a line that gives the model's limit in
// milliseconds.
TEST(RunBounds, LongAudioRunsOrIsRefusedWithTheLimit) {
    transcribe_test::TempDir dir;
    const std::vector<float> pcm = tone(16000 * 300);
    for (const engine_test::FamilySeed& seed : engine_test::family_seeds()) {
        Loaded e(write_seed(dir, seed), 2);
        ASSERT_NE(e.session, nullptr) << seed.name;
        transcribe_capabilities caps;
        transcribe_capabilities_init(&caps);
        transcribe_model_get_capabilities(e.model, &caps);
        for (int32_t seconds : {61, 300}) {
            SCOPED_TRACE(std::string(seed.name) + ", " + std::to_string(seconds) + " s");
            transcribe_test::LogCapture log;
            const transcribe_status st = transcribe_run(e.session, pcm.data(), seconds * 16000, nullptr);
            if (st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) continue;
            EXPECT_EQ(st, TRANSCRIBE_ERR_AUDIO_TOO_LONG) << transcribe_status_string(st) << "\n"
                                                         << log.joined();
            EXPECT_GE(log.count_containing("beyond the model's limit of " +
                                           std::to_string(caps.max_audio_ms) + " ms"),
                      1)
                << "the refusal names the limit of " << caps.max_audio_ms << " ms:\n"
                << log.joined();
        }
    }
}

TEST(RunBounds, BatchesOfAnyCountRunOrAreRefused) {
    transcribe_test::TempDir dir;
    transcribe_test::LogCapture quiet;
    const std::vector<float> pcm = tone(3200);
    for (const engine_test::FamilySeed& seed : engine_test::family_seeds()) {
        Loaded e(write_seed(dir, seed), 2);
        ASSERT_NE(e.session, nullptr) << seed.name;
        const transcribe::ArchOps* ops = e.model->arch;
        if (ops->run_batch == nullptr) continue;
        for (int32_t n : {1, 2, 40}) {
            SCOPED_TRACE(std::string(seed.name) + ", " + std::to_string(n) + " utterances");
            std::vector<const float*> ptrs(static_cast<size_t>(n), pcm.data());
            std::vector<int32_t> counts(static_cast<size_t>(n));
            for (int32_t i = 0; i < n; ++i) counts[static_cast<size_t>(i)] = 400 + 700 * (i % 4);
            const transcribe_status st = ops->run_batch(e.session, ptrs.data(), counts.data(), n, nullptr);
            EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_INVALID_ARG)
                << transcribe_status_string(st);
        }
    }
}

}  // namespace
