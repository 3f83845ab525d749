// What a loaded qwen3_asr model holds in memory: the process's resident size
// before and after transcribe_model_load_file, for a random-weight model
// whose audio encoder (6 layers of width 768, feed-forward 3072) has Q5_K
// matrices, which the CPU multiplies through BF16 or Q8_0 copies. Counters:
// resident_mib (growth of the resident set by the load), weights_mib (the
// buffer of the file's weights the model keeps), copies_mib (the copies),
// originals_mib (the Q5_K data the copies replace: held beside them
// unless the load frees it). A second model has four decoder layers of the
// 0.6b model's width (hidden 1024, intermediate 3072) in F32, whose gate and
// up matrices the decoder multiplies as one: gate_up_mib is what the load
// holds for them beyond the file's weights (0 where the packed matrices are
// the loaded ones), gate_up_file_mib what they take in the file.
#include <string>

#include "engine/benchmarks/resident_memory.h"
#include "engine/models/qwen3_asr/qwen3_asr_model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/qwen3_asr_fixture.h"

namespace {

std::string write_model(const transcribe_test::TempDir& dir) {
    engine_test::Qwen3FixtureConfig c;
    c.enc_layers = 6;
    c.d_model = 768;
    c.enc_heads = 12;
    c.ffn_dim = 3072;
    for (int32_t l = 0; l < c.enc_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        for (const char* m : {"attn.q", "attn.k", "attn.v", "attn.out", "ffn.fc1", "ffn.fc2"})
            c.type_override[p + m + ".weight"] = GGML_TYPE_Q5_K;
    }
    return engine_test::write_qwen3_fixture(dir, "qwen3-asr-q5k.gguf", c);
}

void BM_qwen3_asr_loaded_memory(benchmark::State& state) {
    transcribe_test::TempDir dir;
    const std::string path = write_model(dir);
    const size_t q5k_layer =
        2 * ggml_row_size(GGML_TYPE_Q5_K, 768) * 3072 + 4 * ggml_row_size(GGML_TYPE_Q5_K, 768) * 768;
    state.counters["originals_mib"] = static_cast<double>(6 * q5k_layer) / (1 << 20);
    bench_memory::report_loaded_memory(
        state, path,
        [](transcribe_model* model, ggml_backend_buffer_t& weights, ggml_backend_buffer_t& copies) {
            const auto* m = static_cast<const transcribe::qwen3_asr::QwenAsrModel*>(model);
            weights = m->weight_buffer;
            copies = m->requant_buffer;
        });
}

BENCHMARK(BM_qwen3_asr_loaded_memory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_qwen3_asr_decoder_memory(benchmark::State& state) {
    transcribe_test::TempDir dir;
    engine_test::Qwen3FixtureConfig c;
    c.dec_layers = 4;
    c.hidden = 1024;
    c.intermediate = 3072;
    c.dec_heads = 16;
    c.kv_heads = 8;
    c.head_dim = 128;
    const std::string path = engine_test::write_qwen3_fixture(dir, "qwen3-asr-decoder.gguf", c);
    state.counters["gate_up_file_mib"] = 4.0 * 2 * 1024 * 3072 * sizeof(float) / (1 << 20);
    bench_memory::report_loaded_memory(
        state, path,
        [&](transcribe_model* model, ggml_backend_buffer_t& weights, ggml_backend_buffer_t& copies) {
            const auto* m = static_cast<const transcribe::qwen3_asr::QwenAsrModel*>(model);
            weights = m->weight_buffer;
            copies = m->requant_buffer;
            state.counters["gate_up_mib"] = bench_memory::buffer_mib(m->gate_up_pack.buffer);
        });
}

BENCHMARK(BM_qwen3_asr_decoder_memory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
