// One Qwen3-ASR model and one input give one result: on any thread count, and
// from one process to the next while each graph's thread count is chosen by
// timing.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/runtime/thread_governor.h"
#include "engine/models/qwen3_asr/qwen3_asr_model.h"
#include "engine/testing/child_process.h"
#include "engine/testing/qwen3_asr_fixture.h"
#include "engine/testing/run_outcome.h"
#include "transcribe.h"

namespace {

// The result of one run on a session of n_threads (0: the default), with the
// generated ids, end token included.
std::string run(const std::string& path, const std::vector<float>& pcm, int32_t n_threads) {
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) return "load failed";
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n_threads;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) {
        transcribe_model_free(model);
        return "session failed";
    }
    const transcribe_status st =
        transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    std::string out = transcribe_test::run_outcome(st, session);
    out += "generated";
    for (int32_t id : static_cast<transcribe::qwen3_asr::QwenAsrSession*>(session)->generated)
        out += " " + std::to_string(id);
    out += "\n";
    transcribe_session_free(session);
    transcribe_model_free(model);
    return out;
}

TEST(Qwen3AsrThreads, SameResultOnEveryThreadCountAndInEveryProcess) {
    transcribe_test::TempDir dir;
    const std::string path = engine_test::write_qwen3_fixture(dir, "random.gguf", {});
    // 48 seconds give some 600 audio tokens: the decoder's steps attend over
    // more cached keys than ggml's flash node computes on one thread.
    const std::vector<float> pcm = engine_test::qwen3_test_audio(48 * 16000, 3);

    // Processes first, while this one has no threads of its own.
    std::vector<std::string> processes;
    for (int i = 0; i < 3; ++i) {
        const std::optional<std::string> got =
            transcribe_test::run_in_child([&] { return run(path, pcm, 0); });
        ASSERT_TRUE(got.has_value()) << "process " << i << " failed";
        processes.push_back(*got);
    }
    // A random decoder may run to its budget (18) instead of its end token.
    const bool ran = processes[0].rfind("status 0\n", 0) == 0 || processes[0].rfind("status 18\n", 0) == 0;
    ASSERT_TRUE(ran) << processes[0];
    for (size_t i = 1; i < processes.size(); ++i)
        EXPECT_EQ(processes[i], processes[0]) << "process " << i << " differs from process 0";

    // Every graph gets the session's whole pool: each count below computes.
    transcribe::testing::set_whole_pool(true);
    struct Restore {
        ~Restore() { transcribe::testing::set_whole_pool(false); }
    } restore;
    for (int32_t threads : {1, 2, 3, 8})
        EXPECT_EQ(run(path, pcm, threads), processes[0]) << threads << " threads";
}

}  // namespace
