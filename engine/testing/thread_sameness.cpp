/*
 * Runs a caller's function under changed conditions and passes its result on as a string, so that
 * two runs can be compared by plain equality. One helper gives it a fresh model and session, one
 * repeats it in three child processes, and one repeats it at four thread counts while a pool
 * setting is switched on.
 */
#include "engine/testing/thread_sameness.h"

#include <gtest/gtest.h>

#include <optional>

#include "engine/core/runtime/thread_governor.h"
#include "engine/testing/child_process.h"

namespace transcribe_test {

std::string on_fresh_session(const std::string& path, int32_t n_threads,
                             const std::function<std::string(transcribe_session*)>& run_and_describe) {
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
    std::string out = run_and_describe(session);
    transcribe_session_free(session);
    transcribe_model_free(model);
    return out;
}

std::vector<std::string> outcomes_in_processes(const std::function<std::string()>& run) {
    std::vector<std::string> processes;
    for (int i = 0; i < 3; ++i) {
        const std::optional<std::string> got = run_in_child(run);
        EXPECT_TRUE(got.has_value()) << "process " << i << " failed";
        // One failed child ends the loop, so check the list's length before indexing it.
        if (!got.has_value()) break;
        processes.push_back(*got);
    }
    return processes;
}

void expect_same_on_thread_counts(const std::function<std::string(int32_t)>& run,
                                  const std::string& expected) {
    transcribe::testing::set_whole_pool(true);
    // Switches the setting off even when run throws; it goes to false, whatever it was before.
    struct Restore {
        ~Restore() { transcribe::testing::set_whole_pool(false); }
    } restore;
    for (int32_t threads : {1, 2, 3, 8}) EXPECT_EQ(run(threads), expected) << threads << " threads";
}

}  // namespace transcribe_test
