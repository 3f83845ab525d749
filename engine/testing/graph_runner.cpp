/*
 * Puts a GGUF file's tensors into CPU memory and runs ggml graphs over them for a test. For each
 * graph a test calls fresh, builds the graph in the returned context, then calls allocate, fills
 * the inputs, calls compute and reads the results with get_f32. Inputs cannot be filled before
 * allocate, because a metadata-only context gives its tensors no memory. The runner borrows its
 * back end, which must outlive it.
 */
#include "engine/testing/graph_runner.h"

#include <gtest/gtest.h>

#include "engine/core/runtime/weights.h"
#include "ggml-cpu.h"

namespace engine_test {

// open can stop at an assertion with only some members set, so each is tested. The buffer goes
// before the back end it was allocated from.
CpuWeightsFile::~CpuWeightsFile() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (cpu != nullptr) ggml_backend_free(cpu);
    if (ctx != nullptr) ggml_free(ctx);
    if (gguf != nullptr) gguf_free(gguf);
}

void CpuWeightsFile::open(const std::string& file_path,
                          const std::function<void(gguf_context*, ggml_context*)>& bind, const char* who,
                          int n_threads) {
    path = file_path;
    gguf_init_params p{};
    p.no_alloc = true;
    p.ctx = &ctx;
    gguf = gguf_init_from_file(path.c_str(), p);
    ASSERT_NE(gguf, nullptr) << path;
    // Binding needs only the tensor descriptions. The slots point at the same tensor objects that
    // receive their memory and data below, so they need no second pass.
    bind(gguf, ctx);
    cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    if (n_threads > 0) ggml_backend_cpu_set_n_threads(cpu, n_threads);
    // Gives the tensors their memory, which load_tensor_data then fills, so the two cannot be
    // swapped.
    buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(transcribe::load_tensor_data(path, gguf, ctx, who), 0);
}

GraphRunner::GraphRunner(ggml_backend_t backend) : backend_(backend) {
    alloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
}

GraphRunner::~GraphRunner() {
    if (ctx_ != nullptr) ggml_free(ctx_);
    ggml_gallocr_free(alloc_);
}

// Tensors and graphs made in the previous context dangle after this call; read their results
// first.
ggml_context* GraphRunner::fresh() {
    if (ctx_ != nullptr) ggml_free(ctx_);
    ggml_init_params p{};
    p.mem_size = 16u << 20;
    p.no_alloc = true;
    ctx_ = ggml_init(p);
    return ctx_;
}

void GraphRunner::allocate(ggml_cgraph* graph) {
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc_, graph));
}

void GraphRunner::compute(ggml_cgraph* graph) {
    ASSERT_EQ(ggml_backend_graph_compute(backend_, graph), GGML_STATUS_SUCCESS);
}

// ggml_backend_tensor_set copies raw bytes, so values for an F16 tensor are converted in a
// temporary row first.
void set_f32(ggml_tensor* t, const std::vector<float>& v) {
    ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), v.size());
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
}

void set_i32(ggml_tensor* t, const std::vector<int32_t>& v) {
    // No conversion is done here, so another element type would receive wrong bytes.
    ASSERT_EQ(t->type, GGML_TYPE_I32);
    ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), v.size());
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}

void set_i64(ggml_tensor* t, const std::vector<int64_t>& v) {
    ASSERT_EQ(t->type, GGML_TYPE_I64);
    ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), v.size());
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int64_t));
}

std::vector<float> get_f32(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        ggml_fp16_to_fp32_row(h.data(), v.data(), static_cast<int64_t>(v.size()));
    } else {
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    }
    return v;
}

}  // namespace engine_test
