// What a loaded whisper model holds in memory: the process's resident size
// before and after transcribe_model_load_file, for random-weight models of
// whisper-base and whisper-large-v3-turbo geometry with Q5_K matrices, whose
// encoder matrices the CPU multiplies through BF16 or Q8_0 copies. Counters:
// resident_mib (growth of the resident set by the load), weights_mib (the
// buffer of the file's weights the model keeps), copies_mib (the copies).
// Writing the turbo model takes a minute or two before the load.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/benchmarks/resident_memory.h"
#include "engine/benchmarks/whisper_bench_support.h"
#include "engine/models/whisper/whisper_model.h"
#include "ggml-backend.h"

namespace {

using namespace whisper_bench;

void BM_whisper_loaded_memory(benchmark::State& state) {
    const Geometry g = state.range(0) == 0 ? kBase : kTurbo;
    transcribe_test::TempDir dir;
    const std::string path = write_model(dir, g, GGML_TYPE_Q5_K);
    bench_memory::report_loaded_memory(
        state, path,
        [](transcribe_model* model, ggml_backend_buffer_t& weights, ggml_backend_buffer_t& copies) {
            const auto* m = static_cast<const transcribe::whisper::WhisperModel*>(model);
            weights = m->weight_buffer;
            copies = m->requant_buffer;
        });
}

// 0: whisper-base, 1: whisper-large-v3-turbo.
BENCHMARK(BM_whisper_loaded_memory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
