// What a loaded parakeet model holds in memory: the process's resident size
// before and after transcribe_model_load_file, for a random-weight model of
// parakeet-tdt-0.6b geometry whose encoder matrices are Q5_K, which the CPU
// multiplies through BF16 or Q8_0 copies. Arg 0 loads it as the engine does
// (the copied originals freed); arg 1 with TRANSCRIBE_NO_BATCHED_COPIES=1, the
// file's weights alone. Counters: resident_mib (growth of the resident set by
// the load), weights_mib (the buffer of the file's weights the model keeps),
// copies_mib (the copies). A load that kept the originals beside the
// copies would hold weights_mib of arg 1 plus copies_mib of arg 0 (measured
// once: resident +1491 MiB against +973 MiB with the originals freed, under
// the sanitizer build). KELO_BENCH_PARAKEET_LAYERS shrinks the stack.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/benchmarks/parakeet_bench_support.h"
#include "engine/benchmarks/resident_memory.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "engine/testing/scoped_env.h"
#include "ggml-backend.h"
#include "transcribe.h"

namespace {

using namespace parakeet_bench;

void BM_parakeet_loaded_memory(benchmark::State& state) {
    const bool copies = state.range(0) == 0;
    const Geometry g = geometry();
    transcribe_test::TempDir dir;
    const std::string path = write_model(dir, g, GGML_TYPE_Q5_K);
    transcribe_test::ScopedEnv switch_off("TRANSCRIBE_NO_BATCHED_COPIES", copies ? nullptr : "1");
    bench_memory::report_loaded_memory(
        state, path,
        [](transcribe_model* model, ggml_backend_buffer_t& weights, ggml_backend_buffer_t& copies) {
            const auto* m = static_cast<const transcribe::parakeet::ParakeetModel*>(model);
            weights = m->weight_buffer;
            copies = m->requant_buffer;
        });
}

// 0: with the copies, 1: the file's weights alone.
BENCHMARK(BM_parakeet_loaded_memory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
