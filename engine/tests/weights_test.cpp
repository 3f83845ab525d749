// Reading weights from GGUF files into back-end buffers and checking them by
// name, type and shape.
#include "engine/core/runtime/weights.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/testing/log_capture.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "support/weights_fixture.h"

namespace {

using engine_test::Weights;
using transcribe_test::LogCapture;

// Follows weights from a GGUF file to checked tensors, and makes each stage fail in turn.
// load_weights does the whole load into a store, while load_tensor_data only fills tensors that
// were already described and allocated, which lets a test change the file between the two steps.
// require_tensor checks one tensor's name, type and shape; TensorTable does so for a series and
// remembers the first failure. read_f32_tensor goes from the file to host memory with no back end.
// Failures are told apart by their log message as well as by the result.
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
    // With F16 now accepted, the shape check is reached. The two sizes given match, but dimensions
    // left out must be 1 and h has ne[2] = 2. The call before stopped at the type and never
    // reported this.
    EXPECT_EQ(transcribe::require_tensor(store.ctx, "h", both, 2, ne_h, 2, "toy"), nullptr);
    EXPECT_TRUE(log.has("toy: tensor \"h\" has unexpected non-1 ne[2]=2 (rank too high)", 3));
    const int64_t ne_bad[] = {4, 2};
    EXPECT_EQ(transcribe::require_tensor(store.ctx, "w", f32, 1, ne_bad, 2, "toy"), nullptr);
    EXPECT_TRUE(log.has("toy: tensor \"w\" shape mismatch: expected ne[1]=2, got 3", 3));
    // ggml tensors have at most four dimensions. The count must be refused before the sizes are
    // read, since the array holds only two.
    EXPECT_EQ(transcribe::require_tensor(store.ctx, "w", f32, 1, ne_w, 5, "toy"), nullptr);
    EXPECT_TRUE(log.has("toy: bad expected_ne size 5 for \"w\"", 3));
    EXPECT_EQ(transcribe::require_tensor(store.ctx, "nope", f32, 1, ne_w, 2, "toy"), nullptr);
    EXPECT_TRUE(log.has("toy: missing tensor \"nope\"", 3));
    // An empty list of types accepts nothing; it does not mean that any type will do.
    EXPECT_EQ(transcribe::require_tensor(store.ctx, "w", nullptr, 0, ne_w, 2, "toy"), nullptr);
    EXPECT_TRUE(log.has("toy: tensor \"w\" type mismatch: expected one of {}, got f32", 3));
}

TEST_F(Weights, BinderStopsAtTheFirstMiss) {
    transcribe::WeightStore store;
    ASSERT_EQ(transcribe::load_weights(path_, backends_.primary, "toy", store), TRANSCRIBE_OK);
    using transcribe::weight_types::kConv;
    using transcribe::weight_types::kMatrix;
    using transcribe::weight_types::kVector;
    // Capturing starts after the load, so the count of one line below covers the binder's messages
    // alone.
    LogCapture log;
    transcribe::TensorTable b(store.ctx, "toy");
    ggml_tensor *w = nullptr, *h = nullptr, *bias = nullptr, *missing = nullptr, *after = nullptr;
    b.bind(w, "w", kMatrix, {4, 3});
    b.bind(h, std::string("h"), kConv, {4, 3, 2});
    b.bind(bias, "bias", kVector, {3});
    ASSERT_FALSE(b.failed()) << log.joined();
    EXPECT_EQ(values(bias)[2], 3.0f);
    EXPECT_EQ(h->type, GGML_TYPE_F16);

    b.bind_layer(missing, "blocks.%d.w", 7, kMatrix, {4, 3});
    EXPECT_TRUE(b.failed());
    EXPECT_TRUE(log.has("toy: missing tensor \"blocks.7.w\"", 3)) << log.joined();
    // The same name, types and shape were bound successfully above, so a null result can only come
    // from the remembered failure.
    b.bind(after, "w", kMatrix, {4, 3});
    EXPECT_EQ(after, nullptr) << "binds after a miss do nothing";
    EXPECT_EQ(log.lines().size(), 1u);

    // A new table is needed because the first one stays failed. Name and shape are right here,
    // leaving the type as the cause.
    transcribe::TensorTable typed(store.ctx, "toy");
    typed.bind(h, "h", kVector, {4, 3, 2});
    EXPECT_TRUE(typed.failed()) << "a vector must be F32";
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
    // The cut comes after the tensors were described and allocated, so the sizes in memory still
    // promise 12 bytes for bias and only the read can discover the loss.
    truncate_into_bias();
    LogCapture log;
    EXPECT_EQ(transcribe::load_tensor_data(path_, gguf, ctx, "toy"), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("toy: short read for tensor \"bias\" (12 bytes)", 3)) << log.joined();
    transcribe::safe_buffer_free(buf);
    ggml_free(ctx);
    gguf_free(gguf);

    // Opened after the cut: refused before any buffer is allocated.
    transcribe::WeightStore store;
    // The same damage is found earlier here, by comparing where the tensor should end with the
    // size of the file, and the store is left without a context.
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
    // The tensor gets real memory, so that its absence from the file's index is the only thing
    // that can fail.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(other, backends_.primary);
    LogCapture log;
    EXPECT_EQ(transcribe::load_tensor_data(path_, gguf, other, "toy"), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("toy: tensor \"extra\" not in gguf data", 3));
    // The index does describe these tensors, but they have no buffer in this test: the failure to
    // open the file has to come before anything is written to them.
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
    // An expected count of 0 accepts any number of elements. An absent tensor is reported by the
    // result alone, without a log line, and the stale 42 is cleared.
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
    // The index was parsed before the cut and still gives 12 bytes, of which 4 remain. The one
    // float that could be read is not handed over: the output ends up empty.
    EXPECT_EQ(transcribe::read_f32_tensor(gguf, path_, "bias", 0, "toy", out), transcribe::kTensorFileError);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.count_containing("toy: short read for tensor \"bias\" (got 4 of 12 bytes)"), 1)
        << log.joined();
    gguf_free(gguf);
}

}  // namespace
