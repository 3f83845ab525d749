// Loaded weights read back as F32 whatever their type, joined in place over
// parts that lie end to end in one buffer, and pointwise convolution weights
// promoted to F32 copies on the CPU.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/weights.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/weights_fixture.h"

namespace {

using engine_test::BackendTensors;
using engine_test::normal_values;
using engine_test::Weights;
using transcribe_test::LogCapture;

// Checks three operations on loaded weights: reading a tensor back as floats, describing adjacent
// tensors as one without copying, and replacing half-precision weights with F32 copies. Promotion
// takes pairs of a slot and its source tensor, points the slot at the copy, and hands the context
// and buffer holding the copies to the caller, who frees them. Sources either come from the
// fixture's file or are added to a BackendTensors and then uploaded, before anything reads them.
// The reader is first checked against ggml's own conversion, and a later test then uses it to say
// what a promoted copy must hold.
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

TEST_F(Weights, ReadsAnyTensorTypeAsF32) {
    BackendTensors bt(backends_.primary);
    // Rows are 64 long because Q8_0 stores blocks of 32 values, so a row has to be a whole number
    // of blocks: here two.
    const std::vector<float> src = normal_values(64 * 3, 7);
    struct Row {
        ggml_type type;
        float close;  // how near the source the stored values stay
    };
    // The bounds follow the precision kept. For a value between 2 and 4, rounding to F16 moves it
    // by at most 2^-10, about 0.001, and to BF16 by at most 2^-7, about 0.008. F32 must come back
    // exactly.
    const Row rows[] = {
        {GGML_TYPE_F32, 0.0f}, {GGML_TYPE_F16, 2e-3f}, {GGML_TYPE_BF16, 2e-2f}, {GGML_TYPE_Q8_0, 3e-2f}};
    std::vector<ggml_tensor*> tensors;
    for (const Row& r : rows) tensors.push_back(bt.add(r.type, 64, 3, src));
    bt.upload();
    for (size_t i = 0; i < tensors.size(); ++i) {
        SCOPED_TRACE(ggml_type_name(rows[i].type));
        // Starts with a stale element, so the equality below also shows that the result replaces
        // what was there and is not appended to it.
        std::vector<float> out{1.0f};
        ASSERT_TRUE(transcribe::read_tensor_f32(tensors[i], out));
        // ggml's own dequantisation of the stored bytes is the expected answer.
        std::vector<unsigned char> bytes(ggml_nbytes(tensors[i]));
        ggml_backend_tensor_get(tensors[i], bytes.data(), 0, bytes.size());
        std::vector<float> expected(src.size());
        if (rows[i].type == GGML_TYPE_F32) {
            std::memcpy(expected.data(), bytes.data(), bytes.size());
        } else {
            ggml_get_type_traits(rows[i].type)
                ->to_float(bytes.data(), expected.data(), static_cast<int64_t>(src.size()));
        }
        // Equality is exact because both sides decode the same stored bytes. The looser comparison
        // with the source catches what that one cannot: wrong bytes that both sides would decode
        // alike.
        EXPECT_EQ(out, expected);
        EXPECT_LE(engine_test::max_abs_diff(out, src), rows[i].close);
    }

    // Host tensors are read from their data; views that are not contiguous,
    // null tensors and dataless descriptions are refused with an empty result.
    ggml_init_params p{};
    // no_alloc stays false, so the 64 KiB arena holds the tensor's data as well as its header, and
    // the data can be written directly with no back-end buffer.
    p.mem_size = 1 << 16;
    ggml_context* host = ggml_init(p);
    ggml_tensor* h = ggml_new_tensor_2d(host, GGML_TYPE_F16, 4, 2);
    // Multiples of 0.25 up to 1.75 are exact in half precision, which lets the result be compared
    // without a tolerance.
    for (int i = 0; i < 8; ++i) static_cast<ggml_fp16_t*>(h->data)[i] = ggml_fp32_to_fp16(0.25f * i);
    std::vector<float> out;
    ASSERT_TRUE(transcribe::read_tensor_f32(h, out));
    EXPECT_EQ(out, (std::vector<float>{0, 0.25f, 0.5f, 0.75f, 1, 1.25f, 1.5f, 1.75f}));
    // Transposing only swaps sizes and strides: the 4 x 2 tensor with strides of 2 and 8 bytes
    // becomes 2 x 4 with strides of 8 and 2, so its elements no longer follow each other in
    // memory.
    EXPECT_FALSE(transcribe::read_tensor_f32(ggml_transpose(host, h), out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(transcribe::read_tensor_f32(nullptr, out));
    ggml_free(host);
    p.no_alloc = true;
    ggml_context* meta = ggml_init(p);
    EXPECT_FALSE(transcribe::read_tensor_f32(ggml_new_tensor_1d(meta, GGML_TYPE_F32, 4), out));
    ggml_free(meta);
}

// Rows of sixteen F32 (64 bytes, the CPU buffers' alignment) lie end to end
// in one buffer, as a load places consecutive tensors.
TEST_F(Weights, JoinsOnlyTensorsThatLieEndToEndInOneBuffer) {
    BackendTensors bt(backends_.primary);
    // Six rows are dealt out in order: a takes rows 0 and 1, b row 2 and c rows 3 to 5. At 64
    // bytes a row, b should start 128 bytes after a, and c 192 bytes after it.
    const std::vector<float> src = normal_values(16 * 6, 5);
    ggml_tensor* a = bt.add(GGML_TYPE_F32, 16, 2, {src.begin(), src.begin() + 32});
    ggml_tensor* b = bt.add(GGML_TYPE_F32, 16, 1, {src.begin() + 32, src.begin() + 48});
    ggml_tensor* c = bt.add(GGML_TYPE_F32, 16, 3, {src.begin() + 48, src.end()});
    // Added straight after c, so that only the row length can rule out joining the two. In the
    // same way half follows wide with the same shape, leaving the type as the only difference.
    ggml_tensor* wide = bt.add(GGML_TYPE_F32, 32, 2, normal_values(64, 6));
    ggml_tensor* half = bt.add(GGML_TYPE_F16, 32, 2, normal_values(64, 7));
    ggml_tensor* u = bt.add(GGML_TYPE_F32, 16, 1, normal_values(16, 8));  // single rows
    ggml_tensor* v = bt.add(GGML_TYPE_F32, 32, 1, normal_values(32, 9));
    ggml_tensor* after_v = bt.add(GGML_TYPE_F32, 32, 2, normal_values(64, 11));
    bt.upload();
    // A second set has a buffer of its own. Its tensor matches c in type and row length, so the
    // buffer is what gets the pair refused.
    BackendTensors other(backends_.primary);
    ggml_tensor* apart = other.add(GGML_TYPE_F32, 16, 1, normal_values(16, 10));
    other.upload();

    ggml_init_params p{};
    p.mem_size = 16 * ggml_tensor_overhead();
    p.no_alloc = true;
    const std::unique_ptr<ggml_context, void (*)(ggml_context*)> owned(ggml_init(p), ggml_free);
    ggml_context* ctx = owned.get();
    struct Row {
        const char* label;
        std::vector<const ggml_tensor*> parts;
        int64_t ne0, ne1;  // 0: refused
    };
    // Parts that are all single rows join along the row: 16 + 32 gives 48 x 1. Otherwise rows are
    // stacked and must be equally long: 2 + 1 + 3 rows of 16 give 16 x 6, and a lone row of 32
    // above two more gives 32 x 3.
    const Row rows[] = {
        {"three matrices", {a, b, c}, 16, 6},
        {"two of them", {b, c}, 16, 4},
        {"two vectors", {u, v}, 48, 1},
        {"one alone", {wide}, 32, 2},
        {"a gap between them", {a, c}, 0, 0},
        {"out of order", {b, a}, 0, 0},
        {"rows of another length", {c, wide}, 0, 0},
        {"another type", {wide, half}, 0, 0},
        {"another buffer", {c, apart}, 0, 0},
        {"a missing part", {a, nullptr}, 0, 0},
        {"a row then a matrix", {v, after_v}, 32, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        ggml_tensor* joined = nullptr;
        // The length of a braced list is fixed where it is written, so each number of parts needs
        // its own call; the default case takes three.
        switch (r.parts.size()) {
            case 1:
                joined = transcribe::joined_in_place(ctx, {r.parts[0]});
                break;
            case 2:
                joined = transcribe::joined_in_place(ctx, {r.parts[0], r.parts[1]});
                break;
            default:
                joined = transcribe::joined_in_place(ctx, {r.parts[0], r.parts[1], r.parts[2]});
                break;
        }
        if (r.ne0 == 0) {
            EXPECT_EQ(joined, nullptr);
            continue;
        }
        ASSERT_NE(joined, nullptr);
        EXPECT_EQ(joined->type, r.parts[0]->type);
        EXPECT_EQ(joined->ne[0], r.ne0);
        EXPECT_EQ(joined->ne[1], r.ne1);
        // Sharing the first part's address and buffer is what shows that nothing was copied.
        EXPECT_EQ(joined->data, r.parts[0]->data);
        EXPECT_EQ(joined->buffer, r.parts[0]->buffer);
        // Read back through the joined tensor: each part's values in turn.
        std::vector<float> want;
        for (const ggml_tensor* t : r.parts) {
            const std::vector<float> part = values(t);
            want.insert(want.end(), part.begin(), part.end());
        }
        EXPECT_EQ(values(joined), want);
    }
    // A context that allocates its tensors cannot make one over others' memory.
    p.no_alloc = false;
    p.mem_size = 1 << 16;
    const std::unique_ptr<ggml_context, void (*)(ggml_context*)> allocating(ggml_init(p), ggml_free);
    // These two parts were joined within the table above, so the allocating context is the only
    // reason left to refuse them.
    EXPECT_EQ(transcribe::joined_in_place(allocating.get(), {a, b}), nullptr);
}

TEST_F(Weights, PromotesBf16AndLeavesEverythingOnAFailedRead) {
    BackendTensors bt(backends_.primary);
    const std::vector<float> src = normal_values(16 * 2, 3);
    ggml_tensor* bf = bt.add(GGML_TYPE_BF16, 16, 2, src);
    ggml_set_name(bf, "pw_bf16");
    ggml_tensor* half = bt.add(GGML_TYPE_F16, 16, 2, src);
    bt.upload();

    ggml_tensor* slot_bf = bf;
    ggml_tensor* slot_half = half;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ASSERT_EQ(transcribe::promote_conv_pw_to_f32(backends_, {{&slot_bf, bf}, {&slot_half, half}}, "toy", &ctx,
                                                 &buf),
              TRANSCRIBE_OK);
    ASSERT_EQ(slot_bf->type, GGML_TYPE_F32);
    EXPECT_STREQ(ggml_get_name(slot_bf), "pw_bf16");
    std::vector<float> expected_bf, expected_half;
    // The sources are read after the promotion, which also shows that they are still readable
    // beside their copies.
    ASSERT_TRUE(transcribe::read_tensor_f32(bf, expected_bf));
    ASSERT_TRUE(transcribe::read_tensor_f32(half, expected_half));
    EXPECT_EQ(values(slot_bf), expected_bf) << "BF16 sources are widened, not read as F16";
    EXPECT_EQ(values(slot_half), expected_half);
    transcribe::safe_buffer_free(buf);
    ggml_free(ctx);

    // A source without data: status 8 and no slot moved.
    ggml_init_params p{};
    p.mem_size = 4 * ggml_tensor_overhead();
    p.no_alloc = true;
    ggml_context* meta = ggml_init(p);
    ggml_tensor* dataless = ggml_new_tensor_1d(meta, GGML_TYPE_F16, 8);
    // The readable source comes first in the list, so an implementation that moved each slot as it
    // went would already have changed this one when the second source fails.
    ggml_tensor* slot_a = half;
    ggml_tensor* slot_b = dataless;
    // Cleared because both still hold the addresses freed above; the null checks below would
    // otherwise mean nothing.
    ctx = nullptr;
    buf = nullptr;
    LogCapture log;
    EXPECT_EQ(transcribe::promote_conv_pw_to_f32(backends_, {{&slot_a, half}, {&slot_b, dataless}}, "toy",
                                                 &ctx, &buf),
              TRANSCRIBE_ERR_BACKEND);
    EXPECT_EQ(slot_a, half);
    EXPECT_EQ(slot_b, dataless);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(log.count_containing("toy: conv_pw f32 promotion cannot read"), 1) << log.joined();
    ggml_free(meta);
}

}  // namespace
