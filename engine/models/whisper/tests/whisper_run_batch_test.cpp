// The whisper batched run gives each utterance the result of its single run.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/models/whisper/tests/support/whisper_rig.h"
#include "transcribe.h"
#include "transcribe_whisper.h"

namespace {

using engine_test::WhisperRig;
using T = engine_test::WhisperFixtureTokens;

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
    transcribe_test::TempDir dir;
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
    const std::vector<std::vector<float>> audio = {tone(16000, 0.05f), tone(31 * 16000, 0.02f), tone(1, 0.1f)};
    std::vector<transcribe::BatchResult> singles;
    for (const auto& pcm : audio) {
        ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
        singles.push_back(transcribe::snapshot_batch_result(session, TRANSCRIBE_OK));
    }

    const float* pcm[] = {audio[0].data(), nullptr, audio[1].data(), audio[2].data()};
    const int32_t lengths[] = {16000, 100, 31 * 16000, 1};
    session->batch_results.clear();
    ASSERT_EQ(model->arch->run_batch(session, pcm, lengths, 4, &p), TRANSCRIBE_OK);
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

}  // namespace
