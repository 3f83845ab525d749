// Model weights: reading tensor data from a GGUF file into back-end buffers,
// and looking weights up by name with their type and shape checked. Every
// check happens here, before a value reaches ggml (which aborts on bad shapes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/tensor_table.h"
#include "ggml.h"
#include "transcribe.h"

struct gguf_context;
struct ggml_context;
struct ggml_tensor;

namespace transcribe {

// The weights of a model: a tensor context opened on the GGUF file (no data),
// one weights buffer on the primary back end, and the data read into it.
// Owns the context and buffer.
struct WeightStore {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;

    WeightStore() = default;
    ~WeightStore();
    WeightStore(const WeightStore&) = delete;
    WeightStore& operator=(const WeightStore&) = delete;
};

// Opens path's tensor descriptions, allocates them on backend and reads their
// data: 0, 4 (file or data problem) or 7 (buffer allocation). Messages begin
// with who.
transcribe_status load_weights(const std::string& path, ggml_backend_t backend, const char* who,
                               WeightStore& out);

// Copies every tensor of weights from the file into its back-end memory.
// 0 or 4 after one message.
transcribe_status load_tensor_data(const std::string& path, const gguf_context* gguf, ggml_context* weights,
                                   const char* who);

// The answers of read_f32_tensor.
enum ReadTensor : int {
    kTensorRead = 0,
    kTensorAbsent = 1,
    kTensorWrongType = 2,
    kTensorWrongSize = 3,
    kTensorFileError = 4,
};

// Reads an F32 tensor into host memory. out is emptied first.
int read_f32_tensor(const gguf_context* gguf, const std::string& path, const char* tensor_name,
                    size_t expected_count, const char* who, std::vector<float>& out);

// A weight slot and the tensor it should point at after a promotion.
using ConvPwSlot = std::pair<ggml_tensor**, ggml_tensor*>;

// On a CPU primary, replaces F16 or BF16 pointwise convolution weights by F32
// copies (each pair's slot is pointed at the copy). The new context and buffer
// go to the caller. 0 or 8.
transcribe_status promote_conv_pw_to_f32(const BackendSet& backends, const std::vector<ConvPwSlot>& pairs,
                                         const char* who, ggml_context** out_ctx,
                                         ggml_backend_buffer_t* out_buf);

// Whether a matrix of this type goes through ggml's per-row dot products
// when many rows are multiplied on the CPU (no batched kernel for it there):
// Q4_1, Q5_1 and the K-quants.
bool lacks_batched_cpu_kernel(ggml_type type);

// The type of the copies made for batched products, given how many values
// they hold, while those take at most an eighth of the machine's memory:
// BF16 where the CPU multiplies BF16 in hardware (an encoder then runs about
// a third faster than on Q8_0 copies, and BF16 keeps more of each value); F16
// where the blocked product runs without it (AVX2, or AVX-512 without BF16),
// widening F16 to F32 as it packs, which ggml's F32 and Q8_0 products are
// slower than. Q8_0 otherwise, and always under
// TRANSCRIBE_BATCHED_COPIES_Q8_0. An F16 copy holds a value past F16's range
// as the largest F16 of its sign.
ggml_type batched_copy_type(int64_t elements);

// On a CPU primary, replaces every slot's tensor whose type lacks a batched
// CPU kernel (and whose rows are whole Q8_0 blocks) by a copy of the type
// batched_copy_type picks for all of them together, so the products over
// many rows that read it (encoder matrices, projections of an encoder's
// output) take ggml's batched path. Q8_0 tensors are copied too where that
// type, picked for them with the others, is BF16 or F16: the CPU multiplies
// those copies over many columns some two times as fast as ggml's Q8_0
// product does (a Q8_0 copy of one would be itself). A Q5_K matrix that
// takes the integer layout (integer_weights.h) is not copied: it stays in
// its slot and gains the layout, made in the same context and buffer as the
// copies, which it must not outlive. Slots that share a
// tensor share its copy; null slots, other types, non-contiguous or dataless
// tensors and other primaries are left alone. The originals stay where they
// are. The copies' context and buffer go to the caller (both null when
// nothing was copied); nothing is left on failure and no slot moves. 0; 1
// for null outs; 8 when the context or buffer cannot be made. Messages begin
// with who.
transcribe_status requantize_for_batched_products(const BackendSet& backends,
                                                  const std::vector<ggml_tensor**>& slots, const char* who,
                                                  ggml_context** out_ctx, ggml_backend_buffer_t* out_buf);

// Loads a model's weights when some of them are replaced by copies for
// batched products (requantize_for_batched_products): the tensors of slots
// that will be replaced are allocated in a buffer of their own, every other
// tensor of weights in *weight_buf on the primary, read() fills them all, the
// copies are made (into *copy_ctx and *copy_buf) and the originals' buffer is
// freed, so a model holds each replaced weight once. The replaced originals
// stay in weights without data; the slots must be the only references to
// them. Where nothing is replaced this is one buffer, read() and nothing
// else. read's status; 4 after "<who>: ggml_backend_alloc_ctx_tensors
// failed"; the copies'. On a CPU primary the tensors of each group of
// side_by_side that stay (are not replaced) are placed one right after
// another in their order, so that joined_in_place can take them as one
// (the copies lie in the slots' order); elsewhere groups change nothing.
transcribe_status load_with_batched_copies(const BackendSet& backends, ggml_context* weights,
                                           const std::vector<ggml_tensor**>& slots,
                                           const std::function<transcribe_status()>& read, const char* who,
                                           ggml_backend_buffer_t* weight_buf, ggml_context** copy_ctx,
                                           ggml_backend_buffer_t* copy_buf,
                                           const std::vector<std::vector<ggml_tensor*>>& side_by_side = {});

// One tensor over the memory of parts that lie end to end in one back-end
// buffer, in their order: matrices [K, n_i] give [K, Σ n_i] (their rows one
// after another, a part of one row taken as a row), parts of one row each
// [n_i] give the vector [Σ n_i]. Made in ctx (a no_alloc
// context), holding no memory of its own: it is valid while the parts'
// buffer is. Null when the parts are not all contiguous, of one type and
// row length, in one buffer and each right after the one before. Parts with
// the integer layout (integer_weights.h) join only where all have it and
// their layouts lie end to end too; the whole then takes them as its layout
// (a second tensor in ctx).
ggml_tensor* joined_in_place(ggml_context* ctx, std::initializer_list<const ggml_tensor*> parts);

// Reads a contiguous tensor of any type ggml can convert to floats (F32, F16,
// BF16, the quantised types) from its back end or host memory into out as F32.
// False, with out emptied, for a null, non-contiguous, dataless or
// unconvertible tensor.
bool read_tensor_f32(const ggml_tensor* t, std::vector<float>& out);

// One batch normalisation to fold into a per-channel affine: the four
// statistics of the file and the slots that receive the folded tensors.
struct BatchNormFold {
    const ggml_tensor* gamma = nullptr;
    const ggml_tensor* beta = nullptr;
    const ggml_tensor* mean = nullptr;
    const ggml_tensor* var = nullptr;
    ggml_tensor** scale = nullptr;
    ggml_tensor** shift = nullptr;
};

// Folds each batch norm into scale = gamma / sqrt(var + eps) and shift =
// beta - mean * scale (single precision), both F32 of the statistics' length,
// in one buffer on backend (the CPU back end, whatever the primary is). The
// context and buffer go to the caller; nothing is left on failure. 0; 1 for a
// null back end, a missing member or statistics of unequal lengths; 8 when the
// context or buffer cannot be made. Messages begin with who.
transcribe_status fold_batch_norms(ggml_backend_t backend, const std::vector<BatchNormFold>& folds, float eps,
                                   const char* who, ggml_context** out_ctx, ggml_backend_buffer_t* out_buf);

}  // namespace transcribe
