// Copies of weights for batched CPU products: which types are copied and to
// what, the integer layout a Q5_K matrix gains beside them, what is left
// alone, and a load that keeps each copy in place of its original.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/integer_weights.h"
#include "engine/core/runtime/weights.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/scoped_env.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "support/weights_fixture.h"

namespace {

using engine_test::BackendTensors;
using engine_test::normal_values;
using engine_test::Weights;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;

// Raw bytes of values quantised to type.
std::vector<uint8_t> quantised(ggml_type type, int64_t width, const std::vector<float>& values) {
    const int64_t rows = static_cast<int64_t>(values.size()) / width;
    std::vector<uint8_t> out(ggml_row_size(type, width) * static_cast<size_t>(rows));
    ggml_quantize_chunk(type, values.data(), out.data(), 0, rows, width, nullptr);
    return out;
}

// values quantised to type and read back as floats.
std::vector<float> dequantised_bytes(ggml_type type, const std::vector<float>& values) {
    const std::vector<uint8_t> raw = quantised(type, 256, values);
    std::vector<float> out(values.size());
    ggml_get_type_traits(type)->to_float(raw.data(), out.data(), static_cast<int64_t>(out.size()));
    return out;
}

// The dequantised values of a tensor as ggml's own type traits give them.
std::vector<float> dequantised(const ggml_tensor* t) {
    std::vector<float> out;
    EXPECT_TRUE(transcribe::read_tensor_f32(t, out)) << ggml_get_name(t);
    return out;
}

// How far Q8_0 may move x within its 32-value block: half a step of the block's
// scale amax/127, plus what storing that scale in half precision shifts the
// largest quantised value (127 steps).
std::vector<float> q8_0_bounds(const std::vector<float>& x) {
    std::vector<float> bound(x.size());
    for (size_t b = 0; b < x.size(); b += 32) {
        float amax = 0.0f;
        for (size_t i = b; i < b + 32; ++i) amax = std::max(amax, std::fabs(x[i]));
        const float d = amax / 127.0f;
        const float stored = ggml_fp16_to_fp32(ggml_fp32_to_fp16(d));
        const float limit = 0.5f * d + 127.0f * std::fabs(stored - d) + 1e-6f;
        for (size_t i = b; i < b + 32; ++i) bound[i] = limit;
    }
    return bound;
}

// How far BF16 or F16 may move x: half a unit in the last of their 8 or 11
// significant bits, which rounding to nearest keeps to (F16's last unit is
// 2^-24 below 2^-14).
std::vector<float> wide_bounds(ggml_type type, const std::vector<float>& x) {
    const bool f16 = type == GGML_TYPE_F16;
    std::vector<float> bound(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        bound[i] = std::ldexp(std::fabs(x[i]), f16 ? -11 : -8) + (f16 ? std::ldexp(1.0f, -25) : 1e-30f);
    return bound;
}

TEST_F(Weights, RequantisesTypesWithoutABatchedKernel) {
    // Whether a tensor is copied: never, always, or only to BF16 or F16 (Q8_0,
    // which ggml multiplies more slowly than those but would copy to itself).
    enum class Copy { never, always, only_wide };
    struct Row {
        ggml_type type;
        int64_t rows;
        Copy copy;
    };
    // Beyond 1024 rows of 256 a tensor spans several conversion jobs.
    const Row table[] = {
        {GGML_TYPE_Q4_K, 1100, Copy::always}, {GGML_TYPE_Q5_K, 3, Copy::always},
        {GGML_TYPE_Q6_K, 5, Copy::always},    {GGML_TYPE_Q5_1, 4, Copy::always},
        {GGML_TYPE_Q4_1, 2, Copy::always},    {GGML_TYPE_F32, 3, Copy::never},
        {GGML_TYPE_F16, 3, Copy::never},      {GGML_TYPE_BF16, 3, Copy::never},
        {GGML_TYPE_Q8_0, 3, Copy::only_wide}, {GGML_TYPE_Q4_0, 3, Copy::never},
        {GGML_TYPE_Q5_0, 3, Copy::never},
    };
    BackendTensors bt(backends_.primary);
    std::vector<ggml_tensor*> sources;
    for (size_t i = 0; i < std::size(table); ++i) {
        ggml_tensor* t = bt.add(table[i].type, 256, table[i].rows,
                                normal_values(static_cast<size_t>(256 * table[i].rows), 11 + i, 0.1f, 0.05f));
        ggml_set_name(t, (std::string("m.") + ggml_type_name(table[i].type)).c_str());
        sources.push_back(t);
    }
    bt.upload();

    // Q8_0 copies anywhere, and BF16 or F16 ones where this CPU has the
    // blocked product.
    std::vector<ggml_type> types{GGML_TYPE_Q8_0};
    if (transcribe::batched_copy_type(0) != GGML_TYPE_Q8_0) types.push_back(transcribe::batched_copy_type(0));
    for (const ggml_type type : types) {
        SCOPED_TRACE(ggml_type_name(type));
        transcribe_test::ScopedEnv q8_0("TRANSCRIBE_BATCHED_COPIES_Q8_0", type == GGML_TYPE_Q8_0 ? "1" : "0");
        std::vector<ggml_tensor*> slots = sources;
        ggml_tensor* shared = sources[1];  // a second slot on the Q5_K tensor
        ggml_tensor* empty = nullptr;
        std::vector<ggml_tensor**> pointers;
        for (ggml_tensor*& slot : slots) pointers.push_back(&slot);
        pointers.push_back(&shared);
        pointers.push_back(&empty);
        pointers.push_back(nullptr);

        ggml_context* ctx = nullptr;
        ggml_backend_buffer_t buf = nullptr;
        LogCapture log;
        ASSERT_EQ(transcribe::requantize_for_batched_products(backends_, pointers, "toy", &ctx, &buf),
                  TRANSCRIBE_OK);
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(buf, nullptr);
        const char* counts = type != GGML_TYPE_Q8_0 ? "6 weights (7 slots)" : "5 weights (6 slots)";
        EXPECT_EQ(log.count_containing(std::string("toy: requantised ") + counts + " to " +
                                       ggml_type_name(type) + " for batched CPU products"),
                  1)
            << log.joined();
        EXPECT_EQ(shared, slots[1]) << "slots on one tensor share its copy";
        EXPECT_EQ(empty, nullptr);

        for (size_t i = 0; i < std::size(table); ++i) {
            SCOPED_TRACE(ggml_type_name(table[i].type));
            const ggml_tensor* src = sources[i];
            const ggml_tensor* got = slots[i];
            EXPECT_EQ(transcribe::lacks_batched_cpu_kernel(table[i].type), table[i].copy == Copy::always);
            if (table[i].copy == Copy::never ||
                (table[i].copy == Copy::only_wide && type == GGML_TYPE_Q8_0)) {
                EXPECT_EQ(got, src) << "a type with a batched kernel keeps its tensor";
                continue;
            }
            ASSERT_NE(got, src);
            EXPECT_EQ(got->type, type);
            EXPECT_STREQ(ggml_get_name(got), ggml_get_name(src));
            for (int d = 0; d < GGML_MAX_DIMS; ++d) EXPECT_EQ(got->ne[d], src->ne[d]);
            const std::vector<float> want = dequantised(src);
            const std::vector<float> have = dequantised(got);
            ASSERT_EQ(have.size(), want.size());
            const std::vector<float> bound =
                type == GGML_TYPE_Q8_0 ? q8_0_bounds(want) : wide_bounds(type, want);
            size_t outside = 0;
            for (size_t k = 0; k < want.size(); ++k) outside += std::fabs(have[k] - want[k]) > bound[k];
            EXPECT_EQ(outside, 0u);
            // The rows converted job by job are the whole tensor's conversion.
            std::vector<uint8_t> stored(ggml_nbytes(got));
            ggml_backend_tensor_get(got, stored.data(), 0, stored.size());
            EXPECT_TRUE(stored == quantised(type, src->ne[0], want));
            // The source is still there, unchanged.
            EXPECT_EQ(dequantised(src), want);
        }
        transcribe::safe_buffer_free(buf);
        ggml_free(ctx);
    }
}

// With the AVX2 kernels a Q5_K matrix of whole groups of eight rows keeps
// its tensor and gains the integer layout, made job by job as the whole
// tensor's would be; other rows, other types and a switched-off layout go
// through copies as before.
TEST_F(Weights, LaysOutQ5KMatricesForIntegerProductsBesideTheCopies) {
    const transcribe_test::ScopedEnv held(transcribe::env::kCpuKernels, "avx2");
    if (transcribe::cpu_kernels() != transcribe::CpuKernels::avx2)
        GTEST_SKIP() << "this CPU lacks AVX2 with FMA and F16C (it has " << transcribe::cpu_feature_names()
                     << ")";
    BackendTensors bt(backends_.primary);
    // 1104 rows of 256 span two layout jobs.
    ggml_tensor* laid = bt.add(GGML_TYPE_Q5_K, 256, 1104, normal_values(256 * 1104, 51, 0.0f, 0.1f));
    ggml_tensor* ragged = bt.add(GGML_TYPE_Q5_K, 256, 12, normal_values(256 * 12, 52, 0.0f, 0.1f));
    ggml_tensor* q4_k = bt.add(GGML_TYPE_Q4_K, 256, 8, normal_values(256 * 8, 53, 0.0f, 0.1f));
    bt.upload();
    std::vector<uint8_t> raw(ggml_nbytes(laid));
    ggml_backend_tensor_get(laid, raw.data(), 0, raw.size());
    std::vector<uint8_t> want(transcribe::integer_layout_bytes(laid));
    transcribe::lay_out_integer_rows(laid, raw.data(), 0, 1104, want.data());

    for (const bool switched_off : {false, true}) {
        SCOPED_TRACE(switched_off ? "switched off" : "laid out");
        const transcribe_test::ScopedEnv off(transcribe::env::kNoIntegerProducts, switched_off ? "1" : "0");
        laid->extra = nullptr;
        ggml_tensor *a = laid, *b = ragged, *c = q4_k, *again = laid;
        ggml_context* ctx = nullptr;
        ggml_backend_buffer_t buf = nullptr;
        LogCapture log;
        ASSERT_EQ(
            transcribe::requantize_for_batched_products(backends_, {&a, &b, &c, &again}, "toy", &ctx, &buf),
            TRANSCRIBE_OK);
        EXPECT_NE(b, ragged);
        EXPECT_NE(c, q4_k);
        if (switched_off) {
            EXPECT_NE(a, laid);
            EXPECT_EQ(transcribe::integer_layout_of(laid), nullptr);
            EXPECT_EQ(log.count_containing("laid out"), 0) << log.joined();
        } else {
            EXPECT_EQ(a, laid);
            EXPECT_EQ(again, laid);
            EXPECT_EQ(log.count_containing("toy: laid out 1 Q5_K weights for integer products"), 1)
                << log.joined();
            EXPECT_EQ(log.count_containing("toy: requantised 2 weights (2 slots)"), 1) << log.joined();
            const ggml_tensor* layout = transcribe::integer_layout_of(laid);
            ASSERT_NE(layout, nullptr);
            EXPECT_EQ(layout->buffer, buf);
            std::vector<uint8_t> have(ggml_nbytes(layout));
            ggml_backend_tensor_get(layout, have.data(), 0, have.size());
            EXPECT_TRUE(have == want);
            // Joined, the weight keeps its layout: the whole takes the
            // parts' layouts as its own.
            ggml_init_params p{};
            p.mem_size = 2 * ggml_tensor_overhead();
            p.no_alloc = true;
            ggml_context* meta = ggml_init(p);
            const ggml_tensor* joined = transcribe::joined_in_place(meta, {laid});
            ASSERT_NE(joined, nullptr);
            const ggml_tensor* joined_layout = transcribe::integer_layout_of(joined);
            ASSERT_NE(joined_layout, nullptr);
            EXPECT_EQ(joined_layout->data, layout->data);
            ggml_free(meta);
        }
        laid->extra = nullptr;
        transcribe::safe_buffer_free(buf);
        ggml_free(ctx);
    }

    // A weight of a plain context (its data in host memory, no buffer) is
    // laid out from that memory.
    ggml_init_params p{};
    p.mem_size = ggml_tensor_overhead() + ggml_row_size(GGML_TYPE_Q5_K, 256) * 8 + 256;
    ggml_context* plain = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(plain, GGML_TYPE_Q5_K, 256, 8);
    const std::vector<float> values = normal_values(256 * 8, 54, 0.0f, 0.1f);
    ggml_quantize_chunk(GGML_TYPE_Q5_K, values.data(), w->data, 0, 8, 256, nullptr);
    std::vector<uint8_t> plain_want(transcribe::integer_layout_bytes(w));
    transcribe::lay_out_integer_rows(w, w->data, 0, 8, plain_want.data());
    ggml_tensor* slot = w;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ASSERT_EQ(transcribe::requantize_for_batched_products(backends_, {&slot}, "plain", &ctx, &buf),
              TRANSCRIBE_OK);
    EXPECT_EQ(slot, w);
    const ggml_tensor* layout = transcribe::integer_layout_of(w);
    ASSERT_NE(layout, nullptr);
    std::vector<uint8_t> have(ggml_nbytes(layout));
    ggml_backend_tensor_get(layout, have.data(), 0, have.size());
    EXPECT_TRUE(have == plain_want);
    w->extra = nullptr;
    transcribe::safe_buffer_free(buf);
    ggml_free(ctx);
    ggml_free(plain);
}

TEST_F(Weights, RequantisationLeavesOtherPrimariesAndUnusableTensorsAlone) {
    BackendTensors bt(backends_.primary);
    ggml_tensor* k5 = bt.add(GGML_TYPE_Q5_K, 256, 2, normal_values(512, 5));
    bt.upload();

    // No primary at all, or a primary that is not the CPU.
    transcribe::BackendSet none;
    transcribe::BackendSet gpu;
    gpu.primary = backends_.primary;  // not owned: release() frees only gpu.backends
    gpu.primary_kind = transcribe::kDeviceGpu;
    for (const transcribe::BackendSet* set : {&none, &gpu}) {
        ggml_tensor* slot = k5;
        ggml_context* ctx = nullptr;
        ggml_backend_buffer_t buf = nullptr;
        EXPECT_EQ(transcribe::requantize_for_batched_products(*set, {&slot}, "toy", &ctx, &buf),
                  TRANSCRIBE_OK);
        EXPECT_EQ(slot, k5);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(buf, nullptr);
    }

    // A dataless description and a view that is not contiguous stay as they
    // are, and with nothing to copy nothing is allocated.
    ggml_init_params p{};
    p.mem_size = 4 * ggml_tensor_overhead();
    p.no_alloc = true;
    ggml_context* meta = ggml_init(p);
    ggml_tensor* dataless = ggml_new_tensor_2d(meta, GGML_TYPE_Q6_K, 256, 2);
    ggml_tensor* view = ggml_transpose(meta, k5);
    view->buffer = k5->buffer;
    view->data = k5->data;
    ggml_tensor* slot_a = dataless;
    ggml_tensor* slot_b = view;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    LogCapture log;
    EXPECT_EQ(transcribe::requantize_for_batched_products(backends_, {&slot_a, &slot_b}, "toy", &ctx, &buf),
              TRANSCRIBE_OK);
    EXPECT_EQ(slot_a, dataless);
    EXPECT_EQ(slot_b, view);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(log.count_containing("requantised"), 0) << log.joined();

    EXPECT_EQ(transcribe::requantize_for_batched_products(backends_, {&slot_a}, "toy", nullptr, &buf),
              TRANSCRIBE_ERR_INVALID_ARG);
    ggml_free(meta);
}

// On a CPU whose blocked product has no BF16 instruction the copies are F16;
// a value past F16's range becomes the largest F16 of its sign, not an
// infinity that would turn every sum over it into one.
TEST_F(Weights, F16CopiesHoldValuesPastTheirRangeAtTheLargestF16) {
    const transcribe_test::ScopedEnv held(transcribe::env::kCpuKernels, "avx2");
    if (transcribe::cpu_kernels() != transcribe::CpuKernels::avx2)
        GTEST_SKIP() << "this CPU lacks AVX2 with FMA and F16C (it has " << transcribe::cpu_feature_names()
                     << ")";
    ASSERT_EQ(transcribe::batched_copy_type(0), GGML_TYPE_F16);
    std::vector<float> values = normal_values(256 * 2, 7, 0.0f, 0.1f);
    values[3] = 1.0e5f;
    values[300] = -2.0e5f;
    BackendTensors bt(backends_.primary);
    ggml_tensor* q8 = bt.add(GGML_TYPE_Q8_0, 256, 2, values);
    bt.upload();
    const std::vector<float> want = dequantised(q8);
    ASSERT_GT(want[3], 65504.0f);
    ASSERT_LT(want[300], -65504.0f);

    ggml_tensor* slot = q8;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ASSERT_EQ(transcribe::requantize_for_batched_products(backends_, {&slot}, "toy", &ctx, &buf),
              TRANSCRIBE_OK);
    ASSERT_NE(slot, q8);
    ASSERT_EQ(slot->type, GGML_TYPE_F16);
    const std::vector<float> have = dequantised(slot);
    EXPECT_EQ(have[3], 65504.0f);
    EXPECT_EQ(have[300], -65504.0f);
    const std::vector<float> bound = wide_bounds(GGML_TYPE_F16, want);
    for (size_t i = 0; i < want.size(); ++i)
        if (i != 3 && i != 300) {
            EXPECT_LE(std::fabs(have[i] - want[i]), bound[i]) << i;
        }
    transcribe::safe_buffer_free(buf);
    ggml_free(ctx);
}

// A model file with a matrix that batched products read through a copy, one
// that only single-row products read, and a vector; and its tensors opened
// without data as a loader opens them.
class BatchedCopyLoad : public Weights {
protected:
    void SetUp() override {
        Weights::SetUp();
        enc_values_ = normal_values(256 * 6, 31, 0.0f, 0.1f);
        dec_values_ = normal_values(256 * 4, 32, 0.0f, 0.1f);
        GgufFixture f;
        f.set_str("general.architecture", "toy")
            .add_f32("norm", {4}, {1, 2, 3, 4})
            .add_tensor("enc.w", GGML_TYPE_Q5_K, {256, 6}, quantised(GGML_TYPE_Q5_K, 256, enc_values_))
            .add_tensor("dec.w", GGML_TYPE_Q5_K, {256, 4}, quantised(GGML_TYPE_Q5_K, 256, dec_values_));
        path_ = f.write(dir_.file("batched.gguf"));
        gguf_init_params params{};
        params.no_alloc = true;
        params.ctx = &ctx_;
        gguf_ = gguf_init_from_file(path_.c_str(), params);
        ASSERT_NE(gguf_, nullptr);
        enc_ = ggml_get_tensor(ctx_, "enc.w");
        dec_ = ggml_get_tensor(ctx_, "dec.w");
        norm_ = ggml_get_tensor(ctx_, "norm");
    }
    void TearDown() override {
        transcribe::safe_buffer_free(copy_buf_);
        if (copy_ctx_ != nullptr) ggml_free(copy_ctx_);
        transcribe::safe_buffer_free(weight_buf_);
        if (ctx_ != nullptr) ggml_free(ctx_);
        if (gguf_ != nullptr) gguf_free(gguf_);
    }
    transcribe_status load(const transcribe::BackendSet& backends, ggml_tensor*& slot,
                           const std::function<transcribe_status()>& read) {
        return transcribe::load_with_batched_copies(backends, ctx_, {&slot}, read, "toy", &weight_buf_,
                                                    &copy_ctx_, &copy_buf_);
    }
    transcribe_status read_file() { return transcribe::load_tensor_data(path_, gguf_, ctx_, "toy"); }

    std::vector<float> enc_values_, dec_values_;
    ggml_context* ctx_ = nullptr;
    gguf_context* gguf_ = nullptr;
    ggml_tensor *enc_ = nullptr, *dec_ = nullptr, *norm_ = nullptr;
    ggml_backend_buffer_t weight_buf_ = nullptr;
    ggml_context* copy_ctx_ = nullptr;
    ggml_backend_buffer_t copy_buf_ = nullptr;
};

TEST_F(BatchedCopyLoad, TheModelKeepsTheCopyAndNotTheOriginal) {
    ggml_tensor* slot = enc_;
    ASSERT_EQ(load(backends_, slot, [&] { return read_file(); }), TRANSCRIBE_OK);

    ASSERT_NE(slot, enc_);
    const ggml_type type = transcribe::batched_copy_type(0);
    EXPECT_EQ(slot->type, type);
    // The copy holds the file's matrix as a conversion of its values.
    const std::vector<float> file_values = dequantised_bytes(GGML_TYPE_Q5_K, enc_values_);
    std::vector<uint8_t> want = quantised(type, 256, file_values);
    std::vector<uint8_t> have(ggml_nbytes(slot));
    ggml_backend_tensor_get(slot, have.data(), 0, have.size());
    EXPECT_TRUE(have == want);

    // The original is gone; the weights buffer holds only what stays.
    EXPECT_EQ(enc_->data, nullptr);
    EXPECT_EQ(enc_->buffer, nullptr);
    ASSERT_NE(weight_buf_, nullptr);
    EXPECT_EQ(dec_->buffer, weight_buf_);
    EXPECT_EQ(norm_->buffer, weight_buf_);
    EXPECT_LT(ggml_backend_buffer_get_size(weight_buf_), ggml_nbytes(dec_) + ggml_nbytes(norm_) + 256);
    EXPECT_EQ(dequantised(dec_), dequantised_bytes(GGML_TYPE_Q5_K, dec_values_));
    EXPECT_EQ(values(norm_), (std::vector<float>{1, 2, 3, 4}));
}

// Two F32 tensors with another between them in the file, grouped: the load
// places them side by side, copying the Q5_K one in the group all the same.
TEST_F(BatchedCopyLoad, GroupedTensorsThatStayAreLoadedSideBySide) {
    const std::vector<float> a_values = normal_values(32, 41), x_values = normal_values(16, 42),
                             b_values = normal_values(48, 43);
    GgufFixture f;
    f.set_str("general.architecture", "toy")
        .add_f32("a", {16, 2}, a_values)
        .add_f32("x", {16, 1}, x_values)
        .add_f32("b", {16, 3}, b_values)
        .add_tensor("enc.w", GGML_TYPE_Q5_K, {256, 6}, quantised(GGML_TYPE_Q5_K, 256, enc_values_));
    const std::string path = f.write(dir_.file("grouped.gguf"));
    for (const bool grouped : {false, true}) {
        SCOPED_TRACE(grouped ? "grouped" : "in the file's order");
        ggml_context* ctx = nullptr;
        gguf_init_params params{};
        params.no_alloc = true;
        params.ctx = &ctx;
        gguf_context* gguf = gguf_init_from_file(path.c_str(), params);
        ASSERT_NE(gguf, nullptr);
        ggml_tensor* a = ggml_get_tensor(ctx, "a");
        ggml_tensor* b = ggml_get_tensor(ctx, "b");
        ggml_tensor* enc = ggml_get_tensor(ctx, "enc.w");
        ggml_tensor* slot = enc;
        ggml_backend_buffer_t weight_buf = nullptr, copy_buf = nullptr;
        ggml_context* copy_ctx = nullptr;
        std::vector<std::vector<ggml_tensor*>> groups;
        if (grouped) groups = {{enc, a, b}};
        EXPECT_EQ(
            transcribe::load_with_batched_copies(
                backends_, ctx, {&slot}, [&] { return transcribe::load_tensor_data(path, gguf, ctx, "toy"); },
                "toy", &weight_buf, &copy_ctx, &copy_buf, groups),
            TRANSCRIBE_OK);
        EXPECT_NE(slot, enc);
        EXPECT_EQ(values(a), a_values);
        EXPECT_EQ(values(b), b_values);
        EXPECT_EQ(values(ggml_get_tensor(ctx, "x")), x_values);
        ggml_init_params jp{};
        jp.mem_size = 2 * ggml_tensor_overhead();
        jp.no_alloc = true;
        ggml_context* joined_ctx = ggml_init(jp);
        EXPECT_EQ(transcribe::joined_in_place(joined_ctx, {a, b}) != nullptr, grouped);
        ggml_free(joined_ctx);
        transcribe::safe_buffer_free(copy_buf);
        if (copy_ctx != nullptr) ggml_free(copy_ctx);
        transcribe::safe_buffer_free(weight_buf);
        ggml_free(ctx);
        gguf_free(gguf);
    }
}

TEST_F(BatchedCopyLoad, AnotherPrimaryReadsEveryWeightIntoOneBuffer) {
    // A primary that is not the CPU reads every weight into one buffer.
    transcribe::BackendSet gpu;
    gpu.primary = backends_.primary;  // not owned: release() frees only gpu.backends
    gpu.primary_kind = transcribe::kDeviceGpu;
    ggml_tensor* slot = enc_;
    ASSERT_EQ(load(gpu, slot, [&] { return read_file(); }), TRANSCRIBE_OK);
    EXPECT_EQ(slot, enc_);
    EXPECT_EQ(copy_ctx_, nullptr);
    EXPECT_EQ(enc_->buffer, weight_buf_);
    EXPECT_EQ(dequantised(enc_), dequantised_bytes(GGML_TYPE_Q5_K, enc_values_));
}

TEST_F(BatchedCopyLoad, AFailedReadIsReturnedAndNoSlotMoves) {
    ggml_tensor* slot = enc_;
    int reads = 0;
    EXPECT_EQ(load(backends_, slot,
                   [&] {
                       ++reads;
                       return TRANSCRIBE_ERR_GGUF_LOAD;
                   }),
              TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(slot, enc_);
    EXPECT_EQ(copy_ctx_, nullptr);
    EXPECT_EQ(copy_buf_, nullptr);
}

}  // namespace
