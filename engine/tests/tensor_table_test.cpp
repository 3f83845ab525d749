// The check of declared tensors, the table a family declares, and the rules
// between hyper-parameters.
#include "engine/core/runtime/tensor_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/testing/log_capture.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

using transcribe::HParamRules;
using transcribe::kMaxTensorElements;
using transcribe::TableCheck;
using transcribe::TensorRow;
using transcribe::TensorTable;
using transcribe_test::LogCapture;
namespace wt = transcribe::weight_types;

// Tensor descriptions without data, as a file's context holds them before
// anything is allocated.
class Descriptions {
public:
    // Creates eight described tensors that the tests refer to by name. The number matters: the
    // count checks expect a limit of 8, and the list of undeclared tensors names what is left
    // over, in the order added here. A new tensor changes both expectations.
    Descriptions() {
        ggml_init_params p{};
        // Room for 16 descriptors and no data. With no_alloc set, the tensors of 2^40 elements
        // cost no more than their descriptors; without it, creating them would have to find
        // terabytes of memory.
        p.mem_size = 16 * ggml_tensor_overhead();
        p.no_alloc = true;
        ctx_ = ggml_init(p);
        add("w", GGML_TYPE_F16, {4, 3});
        add("q", GGML_TYPE_Q8_0, {32, 2});
        add("bias", GGML_TYPE_F32, {3});
        add("cube", GGML_TYPE_F32, {4, 3, 2});
        add("ids", GGML_TYPE_I32, {5});
        // Each at the ceiling, no more: together past it.
        add("huge", GGML_TYPE_F32, {int64_t{1} << 20, int64_t{1} << 20});
        add("huge2", GGML_TYPE_F32, {int64_t{1} << 20, int64_t{1} << 20});
        // 2^21 * 2^20 = 2^41 elements, twice the ceiling of 2^40 = 1099511627776, so this one
        // fails by itself where the two before it fail just in sum.
        add("past", GGML_TYPE_F32, {int64_t{1} << 21, int64_t{1} << 20});
    }
    ~Descriptions() { ggml_free(ctx_); }
    ggml_context* ctx() const { return ctx_; }

private:
    // The rank is the length of the extent list. The name has to be set here because the checks
    // find tensors by name.
    void add(const char* name, ggml_type type, std::vector<int64_t> ne) {
        ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, name);
    }
    ggml_context* ctx_ = nullptr;
};

// Builds a row as a family would declare it. N comes from the array type, so the count of allowed
// types cannot disagree with the list. The row keeps a pointer to that list and not a copy, so the
// array must outlive the row.
template <size_t N>
TensorRow row(const char* name, const int32_t (&types)[N], std::vector<int64_t> ne, bool optional = false) {
    TensorRow s;
    s.name = name;
    s.types = types;
    s.n_types = N;
    // Records the full length even when it exceeds four, while the loop copies at most four
    // extents. An overlong list thus stays recognisable by its count without writing past the
    // row's array.
    s.n_ne = ne.size();
    for (size_t i = 0; i < ne.size() && i < 4; ++i) s.ne[i] = ne[i];
    s.optional = optional;
    return s;
}

TEST(TensorTable, EachRowIsCheckedForPresenceTypeShapeAndSize) {
    Descriptions d;
    // Whether a row binds and whether it passes are kept apart because they differ in one case: an
    // absent optional tensor passes and still hands out null.
    struct Row {
        const char* what;
        TensorRow row;
        bool bound;           // the check hands out the tensor
        const char* message;  // null when the row passes
    };
    // Each refused row is meant to fail at one check, with the others satisfied where that is
    // possible: "past" has the right type and extents and fails by size alone. Extents that are
    // left out count as 1, so {3} and {3, 1, 1} describe the same vector, whereas the cube
    // declared as {4, 3} fails on its third extent of 2. A negative extent is compared like any
    // other number and is not a wildcard.
    const Row rows[] = {
        {"a matrix", row("w", wt::kMatrix, {4, 3}), true, nullptr},
        {"a quantised matrix", row("q", wt::kMatrix, {32, 2}), true, nullptr},
        {"a vector", row("bias", wt::kVector, {3}), true, nullptr},
        {"trailing extents of one", row("bias", wt::kVector, {3, 1, 1}), true, nullptr},
        {"an absent optional tensor", row("gone", wt::kVector, {3}, true), false, nullptr},
        {"a tensor at the ceiling", row("huge", wt::kVector, {int64_t{1} << 20, int64_t{1} << 20}), true,
         nullptr},
        {"missing", row("gone", wt::kVector, {3}), false, "toy: missing tensor \"gone\""},
        {"a half-precision vector", row("w", wt::kVector, {4, 3}), false,
         "toy: tensor \"w\" type mismatch: expected one of {f32}, got f16"},
        {"a quantised convolution", row("q", wt::kConv, {32, 2}), false,
         "toy: tensor \"q\" type mismatch: expected one of {f32,f16}, got q8_0"},
        {"an integer matrix", row("ids", wt::kMatrix, {5}), false,
         "toy: tensor \"ids\" type mismatch: expected one of "
         "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got i32"},
        {"a present optional tensor of a wrong type", row("w", wt::kVector, {4, 3}, true), false,
         "toy: tensor \"w\" type mismatch: expected one of {f32}, got f16"},
        {"a wrong extent", row("w", wt::kMatrix, {4, 4}), false,
         "toy: tensor \"w\" shape mismatch: expected ne[1]=4, got 3"},
        {"an extent from arithmetic gone wrong", row("bias", wt::kVector, {-3}), false,
         "toy: tensor \"bias\" shape mismatch: expected ne[0]=-3, got 3"},
        {"one rank too many", row("cube", wt::kVector, {4, 3}), false,
         "toy: tensor \"cube\" has unexpected non-1 ne[2]=2 (rank too high)"},
        {"no extents", row("bias", wt::kVector, {}), false, "toy: bad expected_ne size 0 for \"bias\""},
        {"past the ceiling", row("past", wt::kVector, {int64_t{1} << 21, int64_t{1} << 20}), false,
         "toy: tensor \"past\" holds more than 1099511627776 elements"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ggml_tensor* out = reinterpret_cast<ggml_tensor*>(&d);  // must be overwritten
        const TableCheck c = transcribe::check_tensor(d.ctx(), r.row, "toy", &out);
        EXPECT_EQ(c.ok(), r.message == nullptr) << c.message;
        EXPECT_EQ(c.status, r.message == nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD);
        if (r.message != nullptr) {
            EXPECT_EQ(c.message, r.message);
        }
        // A refused row must leave null behind, so that a caller who overlooks the status cannot
        // go on with a stale pointer.
        EXPECT_EQ(out, r.bound ? ggml_get_tensor(d.ctx(), r.row.name.c_str()) : nullptr);
    }
}

// Forty types that all differ from the tensor's own force the longest form of the message. 38
// names with their commas take 38 * 4 + 37 = 189 characters and a 39th would make 194, so the list
// has to end at a whole name and the closing part of the message must still follow.
TEST(TensorTable, ATypeListPastItsBufferDropsTheNamesThatNoLongerFit) {
    Descriptions d;
    int32_t many[40];
    for (int32_t& t : many) t = GGML_TYPE_Q4_K;
    std::string names;
    for (int i = 0; i < 38; ++i) names += std::string(i > 0 ? "," : "") + "q4_K";
    // Passing null for the output is allowed when the caller wants the verdict and not the tensor.
    const TableCheck c = transcribe::check_tensor(d.ctx(), row("ids", many, {5}), "toy", nullptr);
    EXPECT_EQ(c.message, "toy: tensor \"ids\" type mismatch: expected one of {" + names + "}, got i32");
}

TEST(TensorTable, AWholeTableAnswersItsFirstFailureAndItsTotal) {
    Descriptions d;
    EXPECT_TRUE(transcribe::check_tensor_table(
                    d.ctx(), {row("w", wt::kMatrix, {4, 3}), row("bias", wt::kVector, {3})}, "toy")
                    .ok());
    // The third row is wrong as well, since the cube has more than one extent. The message about
    // the second shows that checking stops at the first failure in table order.
    const TableCheck first = transcribe::check_tensor_table(
        d.ctx(),
        {row("w", wt::kMatrix, {4, 3}), row("gone", wt::kVector, {1}), row("cube", wt::kVector, {4})}, "toy");
    EXPECT_EQ(first.message, "toy: missing tensor \"gone\"");
    // Each tensor is exactly at the ceiling and passes its own check; the sum, 2^41, does not. The
    // message names the row at which the running total went over.
    const TableCheck total =
        transcribe::check_tensor_table(d.ctx(),
                                       {row("huge", wt::kVector, {int64_t{1} << 20, int64_t{1} << 20}),
                                        row("huge2", wt::kVector, {int64_t{1} << 20, int64_t{1} << 20})},
                                       "toy");
    EXPECT_EQ(total.message, "toy: the tensors up to \"huge2\" hold more than 1099511627776 elements");
    EXPECT_TRUE(
        transcribe::check_tensor_table(d.ctx(),
                                       {row("huge", wt::kVector, {int64_t{1} << 20, int64_t{1} << 20}),
                                        row("huge", wt::kVector, {int64_t{1} << 20, int64_t{1} << 20})},
                                       "toy")
            .ok())
        << "a tensor two rows name is held once";
}

TEST(TensorTable, DeclaringBindsUntilTheFirstFailureWhichIsLoggedOnce) {
    Descriptions d;
    LogCapture log;
    TensorTable t(d.ctx(), "toy");
    // All start as null, so a pointer that is still null later was not bound.
    ggml_tensor *w = nullptr, *bias = nullptr, *gone = nullptr, *layer = nullptr, *after = nullptr;
    t.bind(w, "w", wt::kMatrix, {4, 3});
    // A missing optional tensor leaves its pointer null without failing the table, so the bind
    // after it still works.
    t.bind_optional(gone, "gone", wt::kVector, {3});
    t.bind(bias, std::string("bias"), wt::kVector, {3});
    ASSERT_FALSE(t.failed()) << log.joined();
    EXPECT_EQ(w, ggml_get_tensor(d.ctx(), "w"));
    EXPECT_EQ(bias, ggml_get_tensor(d.ctx(), "bias"));
    EXPECT_EQ(gone, nullptr);
    // Reads an extent from the file without declaring the tensor; index 2 is the cube's third
    // extent. An absent tensor answers -1, which no real extent can be.
    EXPECT_EQ(t.file_extent("cube", 2), 2);
    EXPECT_EQ(t.file_extent("gone", 0), -1);

    // The layer number fills the placeholder in the name, so the lookup and the message both use
    // "blocks.7.w".
    t.bind_layer(layer, "blocks.%d.w", 7, wt::kMatrix, {4, 3});
    EXPECT_TRUE(t.failed());
    EXPECT_EQ(t.status(), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(t.verdict().message, "toy: missing tensor \"blocks.7.w\"");
    // This declaration is correct in itself and would bind on a fresh table, so the null pointer
    // proves that the earlier failure blocks it. The next one is wrong and must not add a second
    // message.
    t.bind(after, "w", wt::kMatrix, {4, 3});
    t.bind(after, "cube", wt::kVector, {1});
    EXPECT_EQ(after, nullptr) << "declarations after a failure bind nothing";
    // The same question was answered with 2 before the failure. A failed table gives -1, so a
    // family cannot size anything from it.
    EXPECT_EQ(t.file_extent("cube", 2), -1);
    ASSERT_EQ(log.lines().size(), 1u) << log.joined();
    EXPECT_EQ(log.lines()[0].text, "toy: missing tensor \"blocks.7.w\"");
    EXPECT_EQ(log.lines()[0].level, 3);
    // Every declared row stays for the tests, the failed ones too.
    ASSERT_EQ(t.rows().size(), 6u);
    // Rows are kept in the order of declaration: w, gone, bias, blocks.7.w, w, cube.
    EXPECT_EQ(t.rows()[3].name, "blocks.7.w");
    EXPECT_TRUE(t.rows()[1].optional);
}

TEST(TensorTable, TableWideChecks) {
    Descriptions d;
    {
        SCOPED_TRACE("counts");
        TensorTable t(d.ctx(), "toy");
        // A layer count read from a file is held against the number of tensors in it, because each
        // layer needs at least one. That stops an absurd count before a loop or an allocation uses
        // it. Zero is allowed.
        EXPECT_TRUE(t.count_fits(0, "layers"));
        EXPECT_TRUE(t.count_fits(8, "layers")) << "the file holds eight tensors";
        EXPECT_FALSE(t.count_fits(9, "layers"));
        EXPECT_EQ(t.verdict().message, "toy: layers (9) is outside 0..8, the tensors of the file");
        // A table keeps its first failure, so the negative count needs a fresh one to show its own
        // message.
        TensorTable negative(d.ctx(), "toy");
        EXPECT_FALSE(negative.count_fits(-1, "blocks"));
        EXPECT_EQ(negative.verdict().message, "toy: blocks (-1) is outside 0..8, the tensors of the file");
    }
    {
        SCOPED_TRACE("types of a fused pair");
        TensorTable t(d.ctx(), "toy");
        ggml_tensor *w = nullptr, *w_again = nullptr, *q = nullptr;
        t.bind(w, "w", wt::kMatrix, {4, 3});
        t.bind(w_again, "w", wt::kMatrix, {4, 3});
        t.same_type(w, w_again);
        EXPECT_FALSE(t.failed());
        // Either side may be an optional tensor that the file lacks.
        t.same_type(w, nullptr);
        EXPECT_FALSE(t.failed()) << "a pair with an unbound member is not compared";
        t.bind(q, "q", wt::kMatrix, {32, 2});
        t.same_type(w, q);
        EXPECT_EQ(t.verdict().message,
                  "toy: tensors \"w\" and \"q\" are read by one product but differ in type (f16 and q8_0)");
        // The table above has already failed and would keep its message. The tensors bound through
        // it remain usable here because they belong to the context and not to the table.
        TensorTable worded(d.ctx(), "toy");
        // The family's format receives the layer and then both types as numbers: f16 is 1 and q8_0
        // is 8 in ggml's list of types.
        worded.same_type(w, q, "toy: gate/up at layer %d (%d vs %d)", 3);
        EXPECT_EQ(worded.verdict().message, "toy: gate/up at layer 3 (1 vs 8)")
            << "the family's text, filled in";
    }
    {
        SCOPED_TRACE("a look before the row, and another label");
        TensorTable t(d.ctx(), "toy");
        EXPECT_EQ(t.peek("cube"), ggml_get_tensor(d.ctx(), "cube"));
        EXPECT_EQ(t.peek("gone"), nullptr);
        // Changing the label returns the one before, so shared code can put its own name on
        // messages and restore the caller's afterwards. The label in force when the failure
        // happens is the one that appears in the message.
        EXPECT_STREQ(t.set_who("guest"), "toy");
        ggml_tensor* slot = nullptr;
        t.bind(slot, "gone", wt::kVector, {1});
        EXPECT_EQ(t.verdict().message, "guest: missing tensor \"gone\"");
        EXPECT_STREQ(t.set_who("toy"), "guest");
        EXPECT_EQ(t.peek("cube"), nullptr) << "a failed table shows nothing";
    }
    {
        SCOPED_TRACE("the total");
        TensorTable t(d.ctx(), "toy");
        ggml_tensor *a = nullptr, *b = nullptr;
        // Declaring keeps the running total as it goes, so the limit is met at the row that
        // crosses it and not in a later pass. The second bind of the same tensor adds nothing: the
        // total stays at 2^40, which is still allowed, until "huge2" doubles it.
        t.bind(a, "huge", wt::kVector, {int64_t{1} << 20, int64_t{1} << 20});
        t.bind(a, "huge", wt::kVector, {int64_t{1} << 20, int64_t{1} << 20});
        EXPECT_FALSE(t.failed()) << "one tensor named twice is allocated once";
        t.bind(b, "huge2", wt::kVector, {int64_t{1} << 20, int64_t{1} << 20});
        EXPECT_EQ(t.verdict().message,
                  "toy: the tensors up to \"huge2\" hold more than 1099511627776 elements");
    }
    {
        SCOPED_TRACE("what the table leaves out");
        TensorTable t(d.ctx(), "toy");
        ggml_tensor* slot = nullptr;
        // The first bind already fails, as "w" starts with an extent of 4. The others bind
        // nothing, yet their names are recorded as declared, and that is why the undeclared list
        // below holds just the three tensors not named here.
        for (const char* name : {"w", "bias", "cube", "huge", "huge2"}) t.bind(slot, name, wt::kConv, {1});
        t.fail("toy: stop");
        EXPECT_EQ(t.verdict().message, "toy: tensor \"w\" shape mismatch: expected ne[0]=1, got 4")
            << "the first failure wins";
        EXPECT_EQ(t.undeclared(), (std::vector<std::string>{"q", "ids", "past"}));
    }
    // Without a context there is nothing to look up. The table is failed from the start, with an
    // argument error and not a file error, and later binds leave their pointers alone.
    TensorTable none(nullptr, "toy");
    EXPECT_EQ(none.status(), TRANSCRIBE_ERR_INVALID_ARG);
    ggml_tensor* slot = nullptr;
    none.bind(slot, "w", wt::kMatrix, {4, 3});
    EXPECT_EQ(slot, nullptr);
}

TEST(TensorTable, HyperParameterRules) {
    struct Row {
        const char* what;
        void (*rule)(HParamRules&);
        const char* message;  // null when the rule holds
    };
    // The limits are tried on both sides: id 99 is the last valid one in a vocabulary of 100, and
    // 100 is already outside. Zero heads must be refused before any division by them. 36 / 4 = 9
    // is an odd head width, which rotary embeddings cannot split into pairs. 2^31 does not fit in
    // 32 signed bits, so the bounds have to be compared in 64.
    const Row rows[] = {
        {"heads dividing the width", [](HParamRules& r) { r.heads_divide(512, "d_model", 8, "n_heads"); },
         nullptr},
        {"heads not dividing the width", [](HParamRules& r) { r.heads_divide(512, "d_model", 6, "n_heads"); },
         "toy: n_heads (6) does not divide d_model (512) into heads"},
        {"no heads", [](HParamRules& r) { r.heads_divide(512, "d_model", 0, "n_heads"); },
         "toy: n_heads (0) does not divide d_model (512) into heads"},
        {"an even head width", [](HParamRules& r) { r.rope_head_even(64, 4, "encoder"); }, nullptr},
        {"an odd head width", [](HParamRules& r) { r.rope_head_even(36, 4, "encoder"); },
         "toy: encoder head width 9 (36 / 4 heads) must be even for rotary embeddings"},
        {"a token inside", [](HParamRules& r) { r.token_in_vocab(99, 100, "eos"); }, nullptr},
        {"a token at the end", [](HParamRules& r) { r.token_in_vocab(100, 100, "eos"); },
         "toy: eos (100) is outside the vocabulary of 100"},
        {"no token where none is allowed", [](HParamRules& r) { r.token_in_vocab(-1, 100, "pad", true); },
         nullptr},
        {"no token where one is needed", [](HParamRules& r) { r.token_in_vocab(-1, 100, "bos"); },
         "toy: bos (-1) is outside the vocabulary of 100"},
        {"a size within bounds", [](HParamRules& r) { r.within(400, 1, 65536, "n_fft"); }, nullptr},
        {"a size past its bounds", [](HParamRules& r) { r.within(int64_t{1} << 31, 1, 65536, "n_fft"); },
         "toy: n_fft (2147483648) is outside 1..65536"},
        {"a stated relation", [](HParamRules& r) { r.require(false, "window longer than the transform"); },
         "toy: window longer than the transform"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        HParamRules r("toy");
        row.rule(r);
        r.within(0, 1, 2, "later");  // never reported after a failure
        // For a row whose rule holds, the deliberately broken rule above must be the one reported,
        // which shows that the checker was still free of failures when it got there.
        if (row.message == nullptr) {
            EXPECT_EQ(r.verdict().message, "toy: later (0) is outside 1..2");
            continue;
        }
        EXPECT_EQ(r.status(), TRANSCRIBE_ERR_GGUF_LOAD);
        EXPECT_EQ(r.verdict().message, row.message);
        // Two rules failed, but a single line may be logged, the one of the first.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, row.message);
    }
}

// Every type a table may allow has a CPU kernel for the op that reads it:
// matrices and convolution kernels (which im2col turns into products) are
// read by the CPU's dot products and converted to floats by row lookups;
// vectors join F32 activations element-wise.
TEST(TensorTable, EveryAllowedTypeHasACpuKernel) {
    ggml_cpu_init();
    // Tells whether the CPU can multiply by a matrix of this type and turn its rows into floats.
    // F32 is excused from the conversion because its rows are floats already. The null checks come
    // first since a type may lack either table entry.
    auto has_product = [](int32_t type) {
        const ggml_type t = static_cast<ggml_type>(type);
        const ggml_type_traits_cpu* cpu = ggml_get_type_traits_cpu(t);
        const ggml_type_traits* traits = ggml_get_type_traits(t);
        return cpu != nullptr && cpu->vec_dot != nullptr && traits != nullptr &&
               (t == GGML_TYPE_F32 || traits->to_float != nullptr);
    };
    for (int32_t type : wt::kMatrix)
        EXPECT_TRUE(has_product(type)) << ggml_type_name(static_cast<ggml_type>(type));
    for (int32_t type : wt::kConv)
        EXPECT_TRUE(has_product(type)) << ggml_type_name(static_cast<ggml_type>(type));
    // Vectors are limited to F32, the type of the activations they are combined with, so no
    // product or conversion needs to be looked up.
    for (int32_t type : wt::kVector) EXPECT_EQ(type, GGML_TYPE_F32);
    // The check can fail: integers have no product.
    EXPECT_FALSE(has_product(GGML_TYPE_I32));
    EXPECT_FALSE(has_product(GGML_TYPE_I8));
}

}  // namespace
