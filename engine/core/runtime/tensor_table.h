// The tensors a family's graphs read, declared as rows (a name, the types the
// op that reads it has CPU kernels for, the extents its hyper-parameters
// imply, whether it may be absent), and the one check every row passes
// against the file before a back end starts or a buffer is sized. The check,
// not ggml, answers a missing, mistyped, misshapen or oversized tensor: ggml
// aborts on such shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <vector>

#include "ggml.h"
#include "transcribe.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe {

// The types a family's weights may be stored in, each with a CPU kernel for
// the op that reads it: vectors (norms, biases, tables added or multiplied
// element-wise) in F32, convolution kernels in F32 or F16, matrices (products
// and row lookups) in any type a matrix product reads.
namespace weight_types {
inline constexpr int32_t kVector[] = {GGML_TYPE_F32};
inline constexpr int32_t kConv[] = {GGML_TYPE_F32, GGML_TYPE_F16};
inline constexpr int32_t kMatrix[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                      GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                      GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
}  // namespace weight_types

// Whether t's type is one of types.
template <size_t N>
bool type_is_one_of(const ggml_tensor* t, const int32_t (&types)[N]) {
    for (int32_t type : types)
        if (t != nullptr && t->type == type) return true;
    return false;
}

// The largest number of elements one declared tensor, or all of a table's
// tensors together, may come to: far above any model this engine runs, far
// below where a product of extents or a size in bytes overflows 64 bits.
// Counts read from a file are held to the number of its tensors
// (count_fits).
inline constexpr int64_t kMaxTensorElements = int64_t{1} << 40;

// One declared tensor. ne holds n_ne extents (1 to 4; the file's further
// extents must be 1); they are computed in 64 bits from the hyper-parameters,
// so an out-of-range value is a mismatch, never a wrapped product.
struct TensorRow {
    std::string name;
    const int32_t* types = nullptr;
    size_t n_types = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    size_t n_ne = 0;
    bool optional = false;
};

// What a check found: 0, or 4 with a message that names the tensor (or the
// count, or the relation) and what is wrong with it.
struct TableCheck {
    transcribe_status status = TRANSCRIBE_OK;
    std::string message;
    bool ok() const { return status == TRANSCRIBE_OK; }
};

// Checks one row against weights: present (unless optional), of an allowed
// type, with exactly the declared extents, the declared product of extents
// within kMaxTensorElements. *out (when not null) gets the tensor, or null
// when the check fails or an optional tensor is absent. Messages begin with
// who.
TableCheck check_tensor(ggml_context* weights, const TensorRow& row, const char* who, ggml_tensor** out);

// The tensor name with one of the allowed types and exactly the expected
// extents (n_ne of them, 1 to 4; the rest must be 1), or null after logging
// check_tensor's message: one row checked on its own.
ggml_tensor* require_tensor(ggml_context* weights, const char* name, const int32_t* allowed_types,
                            size_t n_types, const int64_t* expected_ne, size_t n_ne, const char* who);

// Checks every row in order and answers the first failure, so a test or a
// tool can validate a whole table without binding it.
TableCheck check_tensor_table(ggml_context* weights, const std::vector<TensorRow>& table, const char* who);

// A family's table as it declares it: each row is checked as it is declared
// and its slot pointed at the file's tensor; the first failure is kept, is
// logged once, and turns every later declaration into a no-op, so a loader
// declares all its rows and asks failed() (or status()) once. The rows stay
// for the tests and for undeclared(). Slots are written only by the table,
// so a family reaches its weights only through rows that passed.
class TensorTable {
public:
    // A null weights context fails the table at once with status 1.
    TensorTable(ggml_context* weights, const char* who);

    template <size_t N>
    void bind(ggml_tensor*& slot, const std::string& name, const int32_t (&types)[N],
              std::initializer_list<int64_t> ne) {
        declare(slot, name, types, N, ne, false);
    }
    // A tensor that may be absent: the slot stays null then; a present one
    // is checked like any other.
    template <size_t N>
    void bind_optional(ggml_tensor*& slot, const std::string& name, const int32_t (&types)[N],
                       std::initializer_list<int64_t> ne) {
        declare(slot, name, types, N, ne, true);
    }
    // One row of a per-layer pattern: format with layer in place of its one
    // %d.
    template <size_t N>
    void bind_layer(ggml_tensor*& slot, const char* format, int32_t layer, const int32_t (&types)[N],
                    std::initializer_list<int64_t> ne) {
        declare(slot, layer_name(format, layer), types, N, ne, false);
    }

    // Whether a count read from the file (of layers, blocks, ...) can be
    // true: 0 .. the number of tensors the file holds, since each of them has
    // weights of its own. A larger count fails after a message naming what,
    // before anything is sized from it.
    bool count_fits(int64_t n, const char* what);

    // The extent axis of the file's tensor name, for a shape the file sets
    // itself (a vocabulary that is an embedding's row count): -1 when the
    // tensor is absent or the table has failed. The tensor is still declared
    // and checked like any other.
    int64_t file_extent(const std::string& name, int axis) const;

    // The file's tensor name as it is described, for a check whose message
    // the family's file format fixes, made before its row is declared: null
    // when the tensor is absent or the table has failed.
    const ggml_tensor* peek(const std::string& name) const;

    // Two bound tensors that one op reads together (a gate and its up
    // projection fused into one product) must share a type. The failure is
    // message, a format given index, a's type and b's type as ints, when the
    // family's format fixes it; else one naming both tensors. Nothing happens
    // while either is null.
    void same_type(const ggml_tensor* a, const ggml_tensor* b, const char* message = nullptr,
                   int32_t index = 0);

    // The family label later messages begin with (a diariser's own rows in
    // its host model's table); answers the one before.
    const char* set_who(const char* who);

    // Fails the table with a message of the family's own (a relation between
    // bound tensors no row states); the first failure still wins.
    void fail(const std::string& message);

    bool failed() const { return !verdict_.ok(); }
    transcribe_status status() const { return verdict_.status; }
    const TableCheck& verdict() const { return verdict_; }
    const std::vector<TensorRow>& rows() const { return rows_; }

    // The file's tensors that no row names: none, for a family whose table
    // covers its file.
    std::vector<std::string> undeclared() const;

private:
    static std::string layer_name(const char* format, int32_t layer);
    void declare(ggml_tensor*& slot, const std::string& name, const int32_t* types, size_t n_types,
                 std::initializer_list<int64_t> ne, bool optional);
    void set_failure(TableCheck check);

    ggml_context* weights_;
    const char* who_;
    std::vector<TensorRow> rows_;
    std::unordered_set<std::string> counted_;  // the bound tensors in total_elements_
    int64_t total_elements_ = 0;
    int64_t file_tensors_ = -1;  // the file's tensor count, once count_fits has walked them
    TableCheck verdict_;
};

// Rules between hyper-parameters, declared beside a family's table: each
// rule that does not hold fails with a message naming the values, and the
// first failure is kept (and logged once). Names are the file's keys or the
// family's words for them.
class HParamRules {
public:
    explicit HParamRules(const char* who) : who_(who) {}

    // heads > 0 and width % heads == 0.
    void heads_divide(int64_t width, const char* width_name, int64_t heads, const char* heads_name);
    // width / heads is even, for rotary embeddings that turn pairs of a
    // head's values (heads > 0 is heads_divide's).
    void rope_head_even(int64_t width, int64_t heads, const char* what);
    // 0 <= id < vocab; ids below 0 are "none" where allow_none says so.
    void token_in_vocab(int64_t id, int64_t vocab, const char* what, bool allow_none = false);
    // lo <= value <= hi.
    void within(int64_t value, int64_t lo, int64_t hi, const char* what);
    // A relation the family states itself; message is used when it fails.
    void require(bool holds, const std::string& message);

    bool failed() const { return !verdict_.ok(); }
    transcribe_status status() const { return verdict_.status; }
    const TableCheck& verdict() const { return verdict_; }

private:
    void fail(const std::string& message);

    const char* who_;
    TableCheck verdict_;
};

}  // namespace transcribe
