// One Qwen3-ASR model and one input give one result: on any thread count, and
// from one process to the next while each graph's thread count is chosen by
// timing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/models/qwen3_asr/qwen3_asr_model.h"
#include "engine/testing/qwen3_asr_fixture.h"
#include "engine/testing/run_outcome.h"
#include "engine/testing/thread_sameness.h"
#include "transcribe.h"

namespace {

// The result of one run on a session of n_threads (0: the default), with the
// generated ids, end token included.
std::string run(const std::string& path, const std::vector<float>& pcm, int32_t n_threads) {
    return transcribe_test::on_fresh_session(path, n_threads, [&](transcribe_session* session) {
        const transcribe_status st =
            transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
        std::string out = transcribe_test::run_outcome(st, session);
        out += "generated";
        for (int32_t id : static_cast<transcribe::qwen3_asr::QwenAsrSession*>(session)->generated)
            out += " " + std::to_string(id);
        return out + "\n";
    });
}

TEST(Qwen3AsrThreads, SameResultOnEveryThreadCountAndInEveryProcess) {
    transcribe_test::TempDir dir;
    const std::string path = engine_test::write_qwen3_fixture(dir, "random.gguf", {});
    // 48 seconds give some 600 audio tokens: the decoder's steps attend over
    // more cached keys than ggml's flash node computes on one thread.
    const std::vector<float> pcm = engine_test::qwen3_test_audio(48 * 16000, 3);

    // Processes first, while this one has no threads of its own.
    const std::vector<std::string> processes =
        transcribe_test::outcomes_in_processes([&] { return run(path, pcm, 0); });
    ASSERT_EQ(processes.size(), 3u);
    // A random decoder may run to its budget (18) instead of its end token.
    const bool ran = processes[0].rfind("status 0\n", 0) == 0 || processes[0].rfind("status 18\n", 0) == 0;
    ASSERT_TRUE(ran) << processes[0];
    for (size_t i = 1; i < processes.size(); ++i)
        EXPECT_EQ(processes[i], processes[0]) << "process " << i << " differs from process 0";
    transcribe_test::expect_same_on_thread_counts([&](int32_t n) { return run(path, pcm, n); }, processes[0]);
}

}  // namespace
