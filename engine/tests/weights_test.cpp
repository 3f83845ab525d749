// Reading weights from GGUF files into back-end buffers and checking them by
// name, type and shape.
#include "engine/core/runtime/weights.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/core/runtime/backend.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace {

using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

class Weights : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(transcribe::init_backends(1, nullptr, "test", backends_), TRANSCRIBE_OK);
        GgufFixture f;
        f.set_str("general.architecture", "toy")
            .add_f32("w", {4, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})
            .add_f16("h", {4, 3, 2}, std::vector<float>(24, 0.5f))
            .add_f32("bias", {3}, {1, 2, 3});
        path_ = f.write(dir_.file("w.gguf"));
    }
    // Cuts the file 4 bytes into the data of "bias", the last tensor.
    void truncate_into_bias() {
        gguf_init_params params{};
        params.no_alloc = true;
        gguf_context* gguf = gguf_init_from_file(path_.c_str(), params);
        ASSERT_NE(gguf, nullptr);
        const size_t end =
            gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, gguf_find_tensor(gguf, "bias")) + 4;
        gguf_free(gguf);
        std::filesystem::resize_file(path_, end);
    }
    std::vector<float> values(const ggml_tensor* t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }
    TempDir dir_;
    std::string path_;
    transcribe::BackendSet backends_;
};

TEST_F(Weights, LoadAndRequire) {
    transcribe::WeightStore store;
    ASSERT_EQ(transcribe::load_weights(path_, backends_.primary, "toy", store), TRANSCRIBE_OK);
    const int32_t f32[] = {GGML_TYPE_F32};
    const int64_t ne_w[] = {4, 3};
    ggml_tensor* w = transcribe::require_tensor(store.ctx, "w", f32, 1, ne_w, 2, "toy");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(values(w)[7], 7.0f);

    LogCapture log;
    const int64_t ne_h[] = {4, 3};
    EXPECT_EQ(transcribe::require_tensor(store.ctx, "h", f32, 1, ne_h, 2, "toy"), nullptr);
    EXPECT_TRUE(log.has("toy: tensor \"h\" type mismatch: expected one of {f32}, got f16", 3))
        << log.joined();
    const int32_t both[] = {GGML_TYPE_F32, GGML_TYPE_F16};
    EXPECT_EQ(transcribe::require_tensor(store.ctx, "h", both, 2, ne_h, 2, "toy"), nullptr);
    EXPECT_TRUE(log.has("toy: tensor \"h\" has unexpected non-1 ne[2]=2 (rank too high)", 3));
    const int64_t ne_bad[] = {4, 2};
    EXPECT_EQ(transcribe::require_tensor(store.ctx, "w", f32, 1, ne_bad, 2, "toy"), nullptr);
    EXPECT_TRUE(log.has("toy: tensor \"w\" shape mismatch: expected ne[1]=2, got 3", 3));
    EXPECT_EQ(transcribe::require_tensor(store.ctx, "w", f32, 1, ne_w, 5, "toy"), nullptr);
    EXPECT_TRUE(log.has("toy: bad expected_ne size 5 for \"w\"", 3));
    EXPECT_EQ(transcribe::require_tensor(store.ctx, "nope", f32, 1, ne_w, 2, "toy"), nullptr);
    EXPECT_TRUE(log.has("toy: missing tensor \"nope\"", 3));
    EXPECT_EQ(transcribe::require_tensor(store.ctx, "w", nullptr, 0, ne_w, 2, "toy"), nullptr);
    EXPECT_TRUE(log.has("toy: tensor \"w\" type mismatch: expected one of {}, got f32", 3));
}

TEST_F(Weights, TruncatedDataIsRefused) {
    // Described before the file was cut: the read comes up short.
    gguf_init_params params{};
    params.no_alloc = true;
    ggml_context* ctx = nullptr;
    params.ctx = &ctx;
    gguf_context* gguf = gguf_init_from_file(path_.c_str(), params);
    ASSERT_NE(gguf, nullptr);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backends_.primary);
    truncate_into_bias();
    LogCapture log;
    EXPECT_EQ(transcribe::load_tensor_data(path_, gguf, ctx, "toy"), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("toy: short read for tensor \"bias\" (12 bytes)", 3)) << log.joined();
    transcribe::safe_buffer_free(buf);
    ggml_free(ctx);
    gguf_free(gguf);

    // Opened after the cut: refused before any buffer is allocated.
    transcribe::WeightStore store;
    EXPECT_EQ(transcribe::load_weights(path_, backends_.primary, "toy", store), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(store.ctx, nullptr);
    EXPECT_TRUE(log.has("toy: tensor \"bias\" (12 bytes) runs past the end of " + path_, 3)) << log.joined();
}

TEST_F(Weights, TensorDataMissingFromTheFile) {
    gguf_init_params params{};
    params.no_alloc = true;
    ggml_context* ctx = nullptr;
    params.ctx = &ctx;
    gguf_context* gguf = gguf_init_from_file(path_.c_str(), params);
    ASSERT_NE(gguf, nullptr);
    ggml_context* other = nullptr;
    {
        ggml_init_params p{};
        p.mem_size = 4 * ggml_tensor_overhead();
        p.no_alloc = true;
        other = ggml_init(p);
        ggml_set_name(ggml_new_tensor_1d(other, GGML_TYPE_F32, 2), "extra");
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(other, backends_.primary);
    LogCapture log;
    EXPECT_EQ(transcribe::load_tensor_data(path_, gguf, other, "toy"), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("toy: tensor \"extra\" not in gguf data", 3));
    EXPECT_EQ(transcribe::load_tensor_data(dir_.file("gone.gguf"), gguf, ctx, "toy"),
              TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("toy: failed to reopen " + dir_.file("gone.gguf") + " for tensor data", 3));
    transcribe::safe_buffer_free(buf);
    ggml_free(other);
    ggml_free(ctx);
    gguf_free(gguf);
}

TEST_F(Weights, ReadF32ToHost) {
    gguf_init_params params{};
    params.no_alloc = true;
    gguf_context* gguf = gguf_init_from_file(path_.c_str(), params);
    ASSERT_NE(gguf, nullptr);
    LogCapture log;
    std::vector<float> out{42};
    EXPECT_EQ(transcribe::read_f32_tensor(gguf, path_, "absent", 0, "toy", out), transcribe::kTensorAbsent);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(transcribe::read_f32_tensor(gguf, path_, "bias", 0, "toy", out), transcribe::kTensorRead);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(transcribe::read_f32_tensor(gguf, path_, "bias", 4, "toy", out), transcribe::kTensorWrongSize);
    EXPECT_TRUE(log.has("toy: tensor \"bias\" has 3 elements, expected 4", 3));
    EXPECT_EQ(transcribe::read_f32_tensor(gguf, path_, "h", 0, "toy", out), transcribe::kTensorWrongType);
    EXPECT_TRUE(log.has("toy: tensor \"h\" has type 1, expected F32 (0)", 3));
    truncate_into_bias();
    EXPECT_EQ(transcribe::read_f32_tensor(gguf, path_, "bias", 0, "toy", out), transcribe::kTensorFileError);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.count_containing("toy: short read for tensor \"bias\" (got 4 of 12 bytes)"), 1)
        << log.joined();
    gguf_free(gguf);
}

TEST_F(Weights, PromotesF16ConvWeightsOnCpu) {
    transcribe::WeightStore store;
    ASSERT_EQ(transcribe::load_weights(path_, backends_.primary, "toy", store), TRANSCRIBE_OK);
    ggml_tensor* h = ggml_get_tensor(store.ctx, "h");
    ggml_tensor* slot = h;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    LogCapture log;
    ASSERT_EQ(transcribe::promote_conv_pw_to_f32(backends_, {{&slot, h}}, "toy", &ctx, &buf), TRANSCRIBE_OK);
    ASSERT_NE(slot, h);
    EXPECT_EQ(slot->type, GGML_TYPE_F32);
    EXPECT_STREQ(ggml_get_name(slot), "h");
    EXPECT_EQ(slot->ne[2], 2);
    EXPECT_EQ(values(slot), std::vector<float>(24, 0.5f));
    EXPECT_TRUE(log.has("toy: promoted 1 conv pointwise weights from F16 → F32 for CPU backend", 1));
    transcribe::safe_buffer_free(buf);
    ggml_free(ctx);

    transcribe::BackendSet none;
    ggml_tensor* untouched = h;
    EXPECT_EQ(transcribe::promote_conv_pw_to_f32(none, {{&untouched, h}}, "toy", &ctx, &buf), TRANSCRIBE_OK);
    EXPECT_EQ(untouched, h) << "nothing to do without a CPU primary";
}

}  // namespace
