// What the memory benchmarks read: the process's resident set and the size
// of a back-end buffer, both in MiB, around a model's load.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ggml-backend.h"
#include "transcribe.h"

namespace bench_memory {

// The process's resident set in MiB, after handing freed heap back; -1 when
// /proc cannot be read.
inline double resident_mib() {
    malloc_trim(0);
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (f == nullptr) return -1;
    const int read = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return read == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20)
                     : -1;
}

inline double buffer_mib(ggml_backend_buffer_t buf) {
    return buf != nullptr ? static_cast<double>(ggml_backend_buffer_get_size(buf)) / (1 << 20) : 0.0;
}

// Loads path once per iteration and reports resident_mib (the growth of the
// resident set by the load), weights_mib and copies_mib (the model's weight
// buffer and its buffer of copies for batched products, as buffers(model,
// weights, copies) names them).
template <class Buffers>
void report_loaded_memory(benchmark::State& state, const std::string& path, Buffers buffers) {
    for (auto _ : state) {
        const double before = resident_mib();
        transcribe_model* model = nullptr;
        if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
            state.SkipWithError("model did not load");
            return;
        }
        const double after = resident_mib();
        ggml_backend_buffer_t weights = nullptr, copies = nullptr;
        buffers(model, weights, copies);
        state.counters["resident_mib"] = after - before;
        state.counters["weights_mib"] = buffer_mib(weights);
        state.counters["copies_mib"] = buffer_mib(copies);
        transcribe_model_free(model);
    }
}

}  // namespace bench_memory
