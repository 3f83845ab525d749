// The model and sessions a run benchmark times, opened through the engine's
// C interface as a program would.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "transcribe.h"

namespace bench_sessions {

// The model at path, or null after marking the benchmark skipped.
inline transcribe_model* load_or_skip(benchmark::State& state, const std::string& path) {
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        state.SkipWithError("model did not load");
        return nullptr;
    }
    return model;
}

// A session of model on n_threads threads (0: the engine's choice), or null.
inline transcribe_session* new_session(transcribe_model* model, int32_t n_threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n_threads;
    transcribe_session* session = nullptr;
    transcribe_session_init(model, &sp, &session);
    return session;
}

}  // namespace bench_sessions
