/*
 * Opens the CPU back ends and writes a three-tensor model file before each test, and builds
 * back-end tensors in two steps. Adding a tensor only records its shape and floats; upload then
 * allocates one buffer for all of them, converts the floats and copies them in. A tensor therefore
 * has no data until upload, and every add must come before it.
 */
#include "weights_fixture.h"

#include <filesystem>
#include <random>

#include "gguf.h"

namespace engine_test {

void Weights::SetUp() {
    ASSERT_EQ(transcribe::init_backends(TRANSCRIBE_BACKEND_CPU, nullptr, "test", backends_), TRANSCRIBE_OK);
    transcribe_test::GgufFixture f;
    f.set_str("general.architecture", "toy")
        .add_f32("w", {4, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})
        .add_f16("h", {4, 3, 2}, std::vector<float>(24, 0.5f))
        .add_f32("bias", {3}, {1, 2, 3});
    path_ = f.write(dir_.file("w.gguf"));
}

void Weights::truncate_into_bias() {
    gguf_init_params params{};
    params.no_alloc = true;
    gguf_context* gguf = gguf_init_from_file(path_.c_str(), params);
    ASSERT_NE(gguf, nullptr);
    // Tensor offsets count from the start of the data section, so both are summed. The 4 bytes
    // keep the first of the three floats and lose the other 8 bytes.
    const size_t end =
        gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, gguf_find_tensor(gguf, "bias")) + 4;
    gguf_free(gguf);
    std::filesystem::resize_file(path_, end);
}

std::vector<float> Weights::values(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

BackendTensors::BackendTensors(ggml_backend_t backend) : backend_(backend) {
    ggml_init_params p{};
    // Room for the headers of 32 tensors; their data goes into the back-end buffer.
    p.mem_size = 32 * ggml_tensor_overhead();
    p.no_alloc = true;
    ctx_ = ggml_init(p);
}

BackendTensors::~BackendTensors() {
    transcribe::safe_buffer_free(buf_);
    ggml_free(ctx_);
}

ggml_tensor* BackendTensors::add(ggml_type type, int64_t ne0, int64_t ne1, std::vector<float> v) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx_, type, ne0, ne1);
    pending_.emplace_back(t, std::move(v));
    return t;
}

void BackendTensors::upload() {
    buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    ASSERT_NE(buf_, nullptr);
    for (auto& [t, v] : pending_) {
        std::vector<unsigned char> bytes(ggml_nbytes(t));
        // The floats are ne1 rows of ne0 values, converted in host memory first because the buffer
        // is written through the back end.
        ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, t->ne[1], t->ne[0], nullptr);
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
}

std::vector<float> normal_values(size_t n, uint32_t seed, float mean, float stddev) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(mean, stddev);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

}  // namespace engine_test
