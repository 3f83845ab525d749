// Weight loading and lookup.
#include "engine/core/runtime/weights.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/integer_weights.h"
#include "engine/core/runtime/threads.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe {
namespace {

// Owns one read-only stdio stream for the length of a scope. A failed open leaves f null and
// throws nothing, so users test f before they seek or read. Instances stay plain locals, since two
// copies would close the same stream.
struct File {
    std::FILE* f = nullptr;
    explicit File(const std::string& path) : f(std::fopen(path.c_str(), "rb")) {}
    ~File() {
        if (f != nullptr) std::fclose(f);
    }
    // fseeko takes an off_t where fseek takes a long, so offsets past 2 GiB work wherever off_t
    // has 64 bits. f must not be null here.
    bool seek(size_t offset) const { return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0; }
};

// Every tensor's data must lie inside the file.
transcribe_status check_tensor_extents(const std::string& path, const gguf_context* gguf, const char* who) {
    // The error_code overload turns a missing or unreadable file into a status instead of an
    // exception.
    std::error_code ec;
    const uintmax_t file_size = std::filesystem::file_size(path, ec);
    if (ec) {
        log_printf(kLogError, "%s: failed to reopen %s for tensor data", who, path.c_str());
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const uintmax_t data_offset = gguf_get_data_offset(gguf);
    for (int64_t id = 0; id < gguf_get_n_tensors(gguf); ++id) {
        const uintmax_t offset = gguf_get_tensor_offset(gguf, id);
        const uintmax_t size = gguf_get_tensor_size(gguf, id);
        // The test subtracts from the file size rather than adding offsets, because a huge offset
        // or size could wrap a sum back into range. Each subtraction is reached only once the test
        // before it has shown it cannot go below zero. With a file of 1000 bytes, data at 200 and
        // a tensor at offset 700, 800 - 700 leaves 100 bytes: size 100 passes, size 101 is
        // refused.
        if (data_offset > file_size || offset > file_size - data_offset ||
            size > file_size - data_offset - offset) {
            log_printf(kLogError, "%s: tensor \"%s\" (%ju bytes) runs past the end of %s", who,
                       gguf_get_tensor_name(gguf, id), size, path.c_str());
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// The buffer may be null here, as after a failed allocation or for a file with no tensors. The
// data goes first, then the context with the tensor descriptions that pointed into it.
WeightStore::~WeightStore() {
    safe_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
}

// Builds everything in a local store and hands it to out only at the end, so a failure leaves out
// as it was. The steps depend on each other: descriptions, extent check, allocation, then data.
// The gguf context has no owner object, so every return after it opens must free it by hand.
transcribe_status load_weights(const std::string& path, ggml_backend_t backend, const char* who,
                               WeightStore& out) {
    if (backend == nullptr) {
        log_printf(kLogError, "%s: no back end for the weights", who);
        return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_context* ctx = nullptr;
    gguf_init_params params{};
    // With no_alloc set, gguf creates the tensor descriptions in ctx without reading their data,
    // which leaves the back end free to place the data in its own buffer.
    params.no_alloc = true;
    params.ctx = &ctx;
    gguf_context* gguf = gguf_init_from_file(path.c_str(), params);
    if (gguf == nullptr) {
        log_printf(kLogError, "%s: failed to read tensor descriptions of %s", who, path.c_str());
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    WeightStore store;
    // The store takes the context at once, so that each later return frees it through the
    // destructor.
    store.ctx = ctx;
    // A damaged size field can describe gigabytes the file does not hold;
    // refuse it before the buffer allocation asks for them.
    if (transcribe_status st = check_tensor_extents(path, gguf, who); st != TRANSCRIBE_OK) {
        gguf_free(gguf);
        return st;
    }
    // ggml returns a null buffer when there is nothing to allocate, which would look the same as
    // running out of memory. A file without tensors therefore skips the allocation and loads with
    // a null buffer.
    if (gguf_get_n_tensors(gguf) > 0) {
        store.buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
        if (store.buffer == nullptr) {
            gguf_free(gguf);
            log_printf(kLogError, "%s: weight buffer allocation failed", who);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        ggml_backend_buffer_set_usage(store.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    const transcribe_status st = load_tensor_data(path, gguf, ctx, who);
    gguf_free(gguf);
    if (st != TRANSCRIBE_OK) return st;
    // Swapping passes whatever out held before to the local store, whose destructor frees it on
    // return. Loading twice into the same store therefore does not leak the first weights.
    std::swap(out.ctx, store.ctx);
    std::swap(out.buffer, store.buffer);
    return TRANSCRIBE_OK;
}

// Walks the tensors of the context, not those of the file: each one in weights must be found by
// name in gguf, while extra tensors in the file are passed over. Every tensor needs its buffer
// beforehand. The first failure stops the walk, and tensors already filled keep their data.
transcribe_status load_tensor_data(const std::string& path, const gguf_context* gguf, ggml_context* weights,
                                   const char* who) {
    File file(path);
    if (file.f == nullptr) {
        log_printf(kLogError, "%s: failed to reopen %s for tensor data", who, path.c_str());
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const size_t data_offset = gguf_get_data_offset(gguf);
    // The data passes through host memory because a back-end buffer need not be directly writable
    // by fread.
    std::vector<unsigned char> staging;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr;
         t = ggml_get_next_tensor(weights, t)) {
        const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
        if (id < 0) {
            log_printf(kLogError, "%s: tensor \"%s\" not in gguf data", who, ggml_get_name(t));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (!file.seek(data_offset + gguf_get_tensor_offset(gguf, id))) {
            log_printf(kLogError, "%s: seek failed for tensor \"%s\"", who, ggml_get_name(t));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        const size_t nbytes = ggml_nbytes(t);
        // The staging only grows, so it is reused across tensors and peaks at the largest one.
        // Tensors of 4, 1 and 6 MiB cause two resizes, to 4 and then to 6.
        if (staging.size() < nbytes) staging.resize(nbytes);
        if (std::fread(staging.data(), 1, nbytes, file.f) != nbytes) {
            log_printf(kLogError, "%s: short read for tensor \"%s\" (%zu bytes)", who, ggml_get_name(t),
                       nbytes);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (t->buffer == nullptr) {
            // A tensor without back-end memory cannot take its data.
            log_printf(kLogError, "%s: tensor \"%s\" has no buffer", who, ggml_get_name(t));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
    }
    return TRANSCRIBE_OK;
}

// Reads one F32 tensor straight from the file, so no weights need to be loaded first. An absent
// tensor gets its own code and no log line, which lets a caller treat it as optional; the other
// failures are logged. Only kTensorRead comes with a filled out; each other result leaves it
// empty.
int read_f32_tensor(const gguf_context* gguf, const std::string& path, const char* tensor_name,
                    size_t expected_count, const char* who, std::vector<float>& out) {
    out.clear();
    const int64_t id = gguf != nullptr && tensor_name != nullptr ? gguf_find_tensor(gguf, tensor_name) : -1;
    if (id < 0) return kTensorAbsent;
    const ggml_type type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        log_printf(kLogError, "%s: tensor \"%s\" has type %d, expected F32 (%d)", who, tensor_name,
                   static_cast<int>(type), static_cast<int>(GGML_TYPE_F32));
        return kTensorWrongType;
    }
    const size_t nbytes = gguf_get_tensor_size(gguf, id);
    if (nbytes == 0 || nbytes % sizeof(float) != 0) {
        log_printf(kLogError, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", who, tensor_name,
                   nbytes, sizeof(float));
        return kTensorWrongSize;
    }
    const size_t count = nbytes / sizeof(float);
    // An expected_count of 0 accepts any length. For example, 320 bytes give 320 / 4 = 80
    // elements, which passes for an expected count of 80 or 0 and fails for 81.
    if (expected_count != 0 && expected_count != count) {
        log_printf(kLogError, "%s: tensor \"%s\" has %zu elements, expected %zu", who, tensor_name, count,
                   expected_count);
        return kTensorWrongSize;
    }
    File file(path);
    if (file.f == nullptr) {
        log_printf(kLogError, "%s: failed to open %s for tensor \"%s\"", who, path.c_str(), tensor_name);
        return kTensorFileError;
    }
    if (!file.seek(gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id))) {
        log_printf(kLogError, "%s: seek failed for tensor \"%s\"", who, tensor_name);
        return kTensorFileError;
    }
    out.resize(count);
    const size_t got = std::fread(out.data(), 1, nbytes, file.f);
    if (got != nbytes) {
        log_printf(kLogError, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", who, tensor_name,
                   got, nbytes);
        // out was already resized for the read, so it is cleared to keep a partly filled vector
        // from passing for data.
        out.clear();
        return kTensorFileError;
    }
    return kTensorRead;
}

// Gives the elements of a loaded tensor as floats, whatever its type, if ggml can convert it. The
// bytes are fetched as one block and converted in one run, which matches the element order only
// for a contiguous tensor. On false, out is empty.
bool read_tensor_f32(const ggml_tensor* t, std::vector<float>& out) {
    out.clear();
    if (t == nullptr || !ggml_is_contiguous(t)) return false;
    if (t->buffer == nullptr && t->data == nullptr) return false;
    const int64_t n = ggml_nelements(t);
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    // F32 is exempt because it is copied as it is below and has no converter in ggml's table. Any
    // other type without to_float is refused here, before the call through that pointer.
    if (t->type != GGML_TYPE_F32 && (traits == nullptr || traits->to_float == nullptr)) return false;

    std::vector<unsigned char> raw(ggml_nbytes(t));
    // A tensor in a back-end buffer is read through the back end, as its data pointer need not be
    // a host address. Without a buffer, data is taken as plain host memory.
    if (t->buffer != nullptr) {
        ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    } else {
        std::memcpy(raw.data(), t->data, raw.size());
    }
    out.resize(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
    } else {
        traits->to_float(raw.data(), out.data(), n);
    }
    return true;
}

// Replaces each listed weight with an F32 copy and points its slot there. With a primary other
// than the CPU, or no pairs, it returns OK without touching out_ctx and out_buf, so the caller
// must set them beforehand. On success the caller owns both; the source tensors are neither freed
// nor changed.
transcribe_status promote_conv_pw_to_f32(const BackendSet& backends, const std::vector<ConvPwSlot>& pairs,
                                         const char* who, ggml_context** out_ctx,
                                         ggml_backend_buffer_t* out_buf) {
    if (backends.primary == nullptr || backends.primary_kind != kDeviceCpu || pairs.empty())
        return TRANSCRIBE_OK;

    ggml_init_params params{};
    // The context holds descriptions only, one per pair, because no_alloc keeps the data out of
    // it. A context too small for its tensors would make tensor creation fail, so this size must
    // grow with anything added below.
    params.mem_size = pairs.size() * ggml_tensor_overhead() + 256;
    params.no_alloc = true;
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;

    std::vector<ggml_tensor*> copies;
    for (const auto& [slot, src] : pairs) {
        // Passing all GGML_MAX_DIMS sizes keeps the shape exactly, trailing ones included. A null
        // source leads to the same error return as a failed creation.
        ggml_tensor* copy =
            src != nullptr ? ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, src->ne) : nullptr;
        if (copy == nullptr) {
            ggml_free(ctx);
            return TRANSCRIBE_ERR_BACKEND;
        }
        ggml_set_name(copy, ggml_get_name(src));
        copies.push_back(copy);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backends.primary);
    if (buf == nullptr) {
        log_printf(kLogError, "%s: conv_pw f32 promotion buffer alloc failed", who);
        ggml_free(ctx);
        return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Every source is converted before any slot moves, so a tensor that cannot
    // be read leaves the model as it was.
    std::vector<float> full;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (!read_tensor_f32(pairs[i].second, full)) {
            log_printf(kLogError, "%s: conv_pw f32 promotion cannot read \"%s\" (type %s)", who,
                       ggml_get_name(pairs[i].second), ggml_type_name(pairs[i].second->type));
            safe_buffer_free(buf);
            ggml_free(ctx);
            return TRANSCRIBE_ERR_BACKEND;
        }
        ggml_backend_tensor_set(copies[i], full.data(), 0, full.size() * sizeof(float));
    }
    // Nothing after this point can fail, so the slots move together or not at all.
    for (size_t i = 0; i < pairs.size(); ++i) *pairs[i].first = copies[i];
    *out_ctx = ctx;
    *out_buf = buf;
    log_printf(kLogInfo, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", who,
               pairs.size());
    return TRANSCRIBE_OK;
}

// Names the types that batched_copy_sources copies whatever the target type turns out to be. Q8_0
// is not among them: it is handled separately there, and copied only when a wider type is picked.
bool lacks_batched_cpu_kernel(ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}

// The share of the machine's memory that BF16 or F16 copies, or the integer
// layouts, may take: they are about twice the size of Q8_0 ones, which for a
// large encoder would burden a small machine.
constexpr double kWideCopiesShareOfMemory = 1.0 / 8;

namespace {

// Whether bytes more for the products' sake stay within their share of the
// machine's memory.
bool fits_beside_weights(double bytes) {
    // The share is taken of all physical memory, not of what is free at the moment. With 4,194,304
    // pages of 4096 bytes, 16 GiB in all, the limit is 2 GiB. The product is formed in double so
    // that it cannot overflow, and a machine that does not report its memory counts as having no
    // room.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return false;
    return bytes <= static_cast<double>(pages) * static_cast<double>(page_size) * kWideCopiesShareOfMemory;
}

}  // namespace

// Picks one type for a whole set of copies from their total element count. Q8_0 is the answer when
// the environment asks for it, when the kernels are the portable ones, or when the wide copies
// would not fit. On a 16 GiB machine, 1.0e9 elements need 2.0e9 bytes and stay under the limit of
// 2,147,483,648; 1.2e9 elements need 2.4e9 and get Q8_0.
ggml_type batched_copy_type(int64_t elements) {
    if (env_flag(env::kBatchedCopiesQ8_0)) return GGML_TYPE_Q8_0;
    const CpuKernels kernels = cpu_kernels();
    if (kernels == CpuKernels::portable) return GGML_TYPE_Q8_0;
    // BF16 needs both the AVX-512 kernels and the CPU's own BF16 instructions; otherwise the wide
    // type is F16. Both take two bytes per element, hence the factor 2.0 below.
    const ggml_type wide =
        kernels == CpuKernels::avx512 && ggml_cpu_has_avx512_bf16() != 0 ? GGML_TYPE_BF16 : GGML_TYPE_F16;
    return fits_beside_weights(2.0 * static_cast<double>(std::max<int64_t>(elements, 0))) ? wide
                                                                                          : GGML_TYPE_Q8_0;
}

namespace {

// A run of whole rows of one tensor converted by one worker: small enough that
// its float staging stays far below the tensor's own size.
struct RequantJob {
    // Indexes two lists laid end to end: a value below the number of sources names a tensor to
    // copy, and the values from there on name the tensors to lay out. With 3 sources, pair 4 is
    // the second layout.
    size_t pair = 0;
    int64_t first_row = 0;
    int64_t rows = 0;
};

// 262,144 elements make 1 MiB of float staging per job. It is a target, not a limit: a job holds
// at least one whole row, however long.
constexpr int64_t kRequantJobElements = int64_t{1} << 18;

// Converts a run of rows by way of float and writes it to the same rows of dst. Jobs for different
// runs touch different bytes of dst, so they can work at once without a lock. The row sizes come
// from the types, not from the tensors' strides, so src must be contiguous.
bool requantize_rows(const ggml_tensor* src, ggml_tensor* dst, int64_t first_row, int64_t rows) {
    const int64_t n_per_row = src->ne[0];
    const size_t src_row = ggml_row_size(src->type, n_per_row);
    const size_t dst_row = ggml_row_size(dst->type, n_per_row);
    // This runs on worker threads, so a failed staging allocation becomes a false result that the
    // caller can turn into a status, rather than an exception leaving the worker.
    try {
        std::vector<unsigned char> raw(static_cast<size_t>(rows) * src_row);
        std::vector<float> values(static_cast<size_t>(rows * n_per_row));
        std::vector<unsigned char> packed(static_cast<size_t>(rows) * dst_row);
        const size_t src_offset = static_cast<size_t>(first_row) * src_row;
        if (src->buffer != nullptr) {
            ggml_backend_tensor_get(src, raw.data(), src_offset, raw.size());
        } else {
            std::memcpy(raw.data(), static_cast<const unsigned char*>(src->data) + src_offset, raw.size());
        }
        ggml_get_type_traits(src->type)->to_float(raw.data(), values.data(), rows * n_per_row);
        // With the clamp, 70000 is stored as 65504. BF16 gets none because it shares the exponent
        // range of float.
        if (dst->type == GGML_TYPE_F16) {
            // A value past F16's range (none in a trained model's weights)
            // takes the largest finite F16 of its sign, not an infinity.
            constexpr float kF16Max = 65504.0f;
            for (float& v : values) v = std::clamp(v, -kF16Max, kF16Max);
        }
        // The start is 0 because values and packed hold only this run; its place in the tensor
        // comes in through the offset of the write below. The null argument means no importance
        // matrix, which the target types here do not need.
        ggml_quantize_chunk(dst->type, values.data(), packed.data(), 0, rows, n_per_row, nullptr);
        ggml_backend_tensor_set(dst, packed.data(), static_cast<size_t>(first_row) * dst_row, packed.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Whether the tensors of slots that take the integer layout get it: not where
// copies are switched off, nor where the layouts would not fit beside the
// weights (those tensors are then copied as any other).
bool integer_layouts_fit(const std::vector<ggml_tensor**>& slots) {
    if (env_flag(env::kNoBatchedCopies)) return false;
    // Slots may share a tensor, and its layout is made only once, so each tensor is counted once
    // towards the total.
    std::vector<const ggml_tensor*> seen;
    double bytes = 0;
    for (ggml_tensor** slot : slots) {
        const ggml_tensor* t = slot != nullptr ? *slot : nullptr;
        if (t == nullptr || !takes_integer_layout(t) || std::find(seen.begin(), seen.end(), t) != seen.end())
            continue;
        seen.push_back(t);
        bytes += static_cast<double>(integer_layout_bytes(t));
    }
    // The answer holds for all the layouts together: either every one fits or none is made. With
    // none wanted it is true, which spares a needless memory check.
    return seen.empty() || fits_beside_weights(bytes);
}

// The distinct tensors of slots that a copy would replace, in slot
// order; none unless the primary is the CPU. Whether a tensor holds data yet
// is not asked: a load plans with this before it allocates.
std::vector<ggml_tensor*> batched_copy_sources(const BackendSet& backends,
                                               const std::vector<ggml_tensor**>& slots) {
    // Q8_0 tensors are gathered apart because they are worth copying only to a wider type, which
    // is known only once everything has been counted. If they are copied, they follow the others
    // in the result.
    std::vector<ggml_tensor*> sources, q8_0;
    if (backends.primary == nullptr || backends.primary_kind != kDeviceCpu) return sources;
    if (env_flag(env::kNoBatchedCopies)) return sources;
    int64_t elements = 0;
    const bool laid_out = integer_layouts_fit(slots);
    for (ggml_tensor** slot : slots) {
        ggml_tensor* t = slot != nullptr ? *slot : nullptr;
        if (t == nullptr || (!lacks_batched_cpu_kernel(t->type) && t->type != GGML_TYPE_Q8_0)) continue;
        // The copies may end up as Q8_0, whose blocks hold 32 elements and cannot span rows, so a
        // row must be a multiple of 32 long. Rows of 1024 qualify; rows of 1000 leave a remainder
        // of 8 and the tensor is skipped. The type is not yet picked here, so the rule applies for
        // the wide types too.
        if (t->ne[0] % ggml_blck_size(GGML_TYPE_Q8_0) != 0 || !ggml_is_contiguous(t)) continue;
        if (laid_out && takes_integer_layout(t)) continue;  // kept, and laid out beside its copies
        std::vector<ggml_tensor*>& kind = t->type == GGML_TYPE_Q8_0 ? q8_0 : sources;
        if (std::find(kind.begin(), kind.end(), t) != kind.end()) continue;
        kind.push_back(t);
        // Counts both kinds, since a wide type would mean copying the Q8_0 tensors as well and the
        // memory limit must cover them all.
        elements += ggml_nelements(t);
    }
    // The copies' type is picked for all of them, the Q8_0 ones with the
    // rest; where it is Q8_0 they stay as they are and the rest are copied as
    // they would be alone.
    if (!q8_0.empty() && batched_copy_type(elements) != GGML_TYPE_Q8_0)
        sources.insert(sources.end(), q8_0.begin(), q8_0.end());
    return sources;
}

// The distinct tensors of slots, holding data, that take the integer layout
// (kept as they are, with the layout beside them); none where copies are
// switched off or the layouts would not fit.
std::vector<ggml_tensor*> integer_layout_sources(const std::vector<ggml_tensor**>& slots) {
    std::vector<ggml_tensor*> laid;
    // batched_copy_sources asks the same question of the same slots and passes over the tensors
    // that qualify. This keeps the two lists apart: no tensor is both replaced by a copy and given
    // a layout.
    if (!integer_layouts_fit(slots)) return laid;
    for (ggml_tensor** slot : slots) {
        ggml_tensor* t = slot != nullptr ? *slot : nullptr;
        // Unlike the planning of copies, this asks for data, because the layout is built from the
        // tensor's contents. It must therefore run after the weights are read.
        if (t == nullptr || t->data == nullptr || !takes_integer_layout(t)) continue;
        if (std::find(laid.begin(), laid.end(), t) == laid.end()) laid.push_back(t);
    }
    return laid;
}

// Rows first_row .. first_row + rows - 1 of w (whole groups of eight) laid
// out into their part of packed.
bool lay_out_rows(const ggml_tensor* w, ggml_tensor* packed, int64_t first_row, int64_t rows) {
    // Both first_row and rows must be multiples of eight, because the divisions by eight below
    // would drop a remainder. For first_row 16 and rows 8, one group is written at an offset of 2
    // * group bytes. As in requantize_rows, separate runs write separate bytes and a failed
    // allocation returns false.
    const size_t group = integer_group_bytes(w);
    try {
        std::vector<unsigned char> raw(static_cast<size_t>(rows) * w->nb[1]);
        std::vector<uint8_t> out(static_cast<size_t>(rows / 8) * group);
        const size_t offset = static_cast<size_t>(first_row) * w->nb[1];
        if (w->buffer != nullptr) {
            ggml_backend_tensor_get(w, raw.data(), offset, raw.size());
        } else {
            std::memcpy(raw.data(), static_cast<const unsigned char*>(w->data) + offset, raw.size());
        }
        lay_out_integer_rows(w, raw.data(), first_row, rows, out.data());
        ggml_backend_tensor_set(packed, out.data(), static_cast<size_t>(first_row / 8) * group, out.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A buffer on buft holding exactly the given tensors, which must not be
// allocated yet; null when the allocation fails.
ggml_backend_buffer_t alloc_tensors_apart(ggml_backend_buffer_type_t buft,
                                          const std::vector<ggml_tensor*>& tensors) {
    const size_t alignment = ggml_backend_buft_get_alignment(buft);
    // Each size is rounded up to the alignment before it is added, to leave room for the gaps
    // between tensors. With an alignment of 64, tensors of 100 and 64 bytes need 128 + 64 = 192
    // bytes.
    size_t size = 0;
    for (const ggml_tensor* t : tensors)
        size += GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), alignment);
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(buft, size);
    if (buf == nullptr) return nullptr;
    // A linear allocator hands out rising addresses, so the tensors lie in memory in the order of
    // the list. alloc_groups_first depends on this.
    ggml_tallocr alloc = ggml_tallocr_new(buf);
    for (ggml_tensor* t : tensors) {
        if (ggml_tallocr_alloc(&alloc, t) != GGML_STATUS_SUCCESS) {
            // Tensors placed before the failure already point into the buffer, so all are reset
            // before it is freed. They then count as unplaced again.
            for (ggml_tensor* placed : tensors) placed->data = nullptr, placed->buffer = nullptr;
            safe_buffer_free(buf);
            return nullptr;
        }
    }
    return buf;
}

// One buffer on buft for every tensor of weights not yet placed: first those
// of each group in the group's order, then the rest in the context's; views
// then take their place. Null when nothing is left to place or the buffer
// cannot be made (the caller finds the tensors without data).
ggml_backend_buffer_t alloc_groups_first(ggml_backend_buffer_type_t buft, ggml_context* weights,
                                         const std::vector<std::vector<ggml_tensor*>>& groups) {
    // The order of this list becomes the order in memory. Members of a group end up as neighbours,
    // the adjacency that joined_in_place tests for; they touch without a gap only where a tensor's
    // size is a multiple of the alignment.
    std::vector<ggml_tensor*> order;
    // Passes over null entries, tensors that already have memory, such as originals kept in their
    // own buffer, and repeats, as a tensor may stand in several groups. Views are left out because
    // they use the memory of their source.
    const auto unplaced = [&](const ggml_tensor* t) {
        return t != nullptr && t->data == nullptr && t->view_src == nullptr &&
               std::find(order.begin(), order.end(), t) == order.end();
    };
    for (const std::vector<ggml_tensor*>& group : groups)
        for (ggml_tensor* t : group)
            if (unplaced(t)) order.push_back(t);
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t))
        if (unplaced(t)) order.push_back(t);
    if (order.empty()) return nullptr;
    ggml_backend_buffer_t buf = alloc_tensors_apart(buft, order);
    if (buf == nullptr) return nullptr;
    // A view takes its address from its source, so this pass must wait until the sources are
    // placed.
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t))
        if (t->data == nullptr && t->view_src != nullptr && t->view_src->data != nullptr)
            ggml_backend_view_init(t);
    return buf;
}

// Owns the buffer of weights that are read only to be copied.
struct ReplacedOriginals {
    ggml_backend_buffer_t buffer = nullptr;
    std::vector<ggml_tensor*> tensors;
    // Covers the early returns of a load. Slots may then still name these tensors, which are left
    // with null data rather than a stale address.
    ~ReplacedOriginals() { release(); }
    // Frees the buffer; its tensors keep no pointer into it.
    void release() {
        // Also runs a second time, from the destructor after an explicit release; by then the
        // pointers and the buffer are already null, so it changes nothing.
        for (ggml_tensor* t : tensors) t->data = nullptr, t->buffer = nullptr;
        safe_buffer_free(buffer);
        buffer = nullptr;
    }
};

}  // namespace

// Makes copies of the weights that need another type and layouts for those that take one, all in
// one new buffer. Slots move and layouts are attached only after every job has succeeded, so a
// failure leaves the model as it was. The caller owns the context and buffer; both outputs stay
// null when there is nothing to do. The replaced tensors are not freed here.
transcribe_status requantize_for_batched_products(const BackendSet& backends,
                                                  const std::vector<ggml_tensor**>& slots, const char* who,
                                                  ggml_context** out_ctx, ggml_backend_buffer_t* out_buf) {
    if (out_ctx == nullptr || out_buf == nullptr) {
        log_printf(kLogError, "%s: requantisation: no output", who);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    *out_ctx = nullptr;
    *out_buf = nullptr;
    if (backends.primary == nullptr || backends.primary_kind != kDeviceCpu) return TRANSCRIBE_OK;

    std::vector<ggml_tensor*> sources = batched_copy_sources(backends, slots);
    // The plan also lists tensors that have no memory yet, since it serves loads before
    // allocation. Here the contents are read, so those are dropped.
    std::erase_if(sources, [](const ggml_tensor* t) { return t->buffer == nullptr && t->data == nullptr; });
    const std::vector<ggml_tensor*> laid = integer_layout_sources(slots);
    if (sources.empty() && laid.empty()) return TRANSCRIBE_OK;

    ggml_init_params params{};
    params.mem_size = (sources.size() + laid.size()) * ggml_tensor_overhead() + 256;
    params.no_alloc = true;
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) {
        log_printf(kLogError, "%s: requantisation: ggml_init failed", who);
        return TRANSCRIBE_ERR_BACKEND;
    }
    int64_t elements = 0;
    for (const ggml_tensor* src : sources) elements += ggml_nelements(src);
    // The total is taken again over the final list. Where the plan left the Q8_0 tensors out, the
    // total is smaller than the one it used, and the remaining tensors may still get the wide type
    // on their own.
    const ggml_type type = batched_copy_type(elements);
    std::vector<ggml_tensor*> copies;
    std::vector<RequantJob> jobs;
    for (size_t i = 0; i < sources.size(); ++i) {
        const ggml_tensor* src = sources[i];
        ggml_tensor* copy = ggml_new_tensor(ctx, type, GGML_MAX_DIMS, src->ne);
        ggml_set_name(copy, ggml_get_name(src));
        copies.push_back(copy);
        const int64_t rows = ggml_nrows(src);
        // Splits the tensor into runs of whole rows. With rows of 1024 elements a job takes 256 of
        // them, so 600 rows become jobs of 256, 256 and 88. The lower bound of 1 serves rows
        // longer than the target, for which the division gives 0.
        const int64_t per_job = std::max<int64_t>(1, kRequantJobElements / src->ne[0]);
        for (int64_t r = 0; r < rows; r += per_job) jobs.push_back({i, r, std::min(per_job, rows - r)});
    }
    std::vector<ggml_tensor*> layouts;
    for (size_t i = 0; i < laid.size(); ++i) {
        const ggml_tensor* src = laid[i];
        // The layout is opaque bytes to ggml, so it is held as a flat I8 tensor with one element
        // per byte.
        ggml_tensor* packed =
            ggml_new_tensor_1d(ctx, GGML_TYPE_I8, static_cast<int64_t>(integer_layout_bytes(src)));
        ggml_format_name(packed, "%s (integer layout)", ggml_get_name(src));
        layouts.push_back(packed);
        const int64_t rows = ggml_nrows(src);
        // Rounds the run down to a multiple of eight, because lay_out_rows works on whole groups.
        // For rows of 1000 elements, 262144 / 1000 is 262, which becomes 256. The lower bound is
        // one group.
        const int64_t per_job = std::max<int64_t>(8, kRequantJobElements / src->ne[0] / 8 * 8);
        for (int64_t r = 0; r < rows; r += per_job)
            jobs.push_back({sources.size() + i, r, std::min(per_job, rows - r)});
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backends.primary);
    if (buf == nullptr) {
        log_printf(kLogError, "%s: requantisation buffer allocation failed", who);
        ggml_free(ctx);
        return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Without a configured count it takes the hardware's threads, but no more than eight.
    const int32_t threads = backends.n_threads > 0 ? backends.n_threads : std::min(hardware_threads(), 8);
    // Called from several threads at once. It only reads the shared lists, which must not change
    // until parallel_for returns.
    auto body = [&](int32_t j) {
        const RequantJob& job = jobs[static_cast<size_t>(j)];
        if (job.pair >= sources.size())
            return lay_out_rows(laid[job.pair - sources.size()], layouts[job.pair - sources.size()],
                                job.first_row, job.rows);
        return requantize_rows(sources[job.pair], copies[job.pair], job.first_row, job.rows);
    };
    bool ok = true;
    try {
        ok = parallel_for(static_cast<int32_t>(jobs.size()), threads, body);
    } catch (const std::system_error&) {
        // parallel_for finished every index before rethrowing; a worker that
        // could not start only made it slower.
        ok = true;
        // The exception took the place of the result, so it is unknown whether a job ran out of
        // memory. All jobs are run again on this thread to find out; that is harmless, as each one
        // reads an unchanged source and overwrites the same rows.
        for (size_t j = 0; j < jobs.size() && ok; ++j) ok = body(static_cast<int32_t>(j));
    }
    if (!ok) {
        log_printf(kLogError, "%s: requantisation ran out of memory for its staging", who);
        safe_buffer_free(buf);
        ggml_free(ctx);
        return TRANSCRIBE_ERR_BACKEND;
    }

    // Counts slots, not tensors. Slots that share a weight all move to its one copy, so three
    // slots on two tensors are logged as 2 weights (3 slots).
    size_t moved = 0;
    for (ggml_tensor** slot : slots) {
        if (slot == nullptr || *slot == nullptr) continue;
        const auto it = std::find(sources.begin(), sources.end(), *slot);
        if (it == sources.end()) continue;
        *slot = copies[static_cast<size_t>(it - sources.begin())];
        ++moved;
    }
    // Attached last, so that no weight ever refers to a layout whose buffer a failure above has
    // freed. The slots of these weights stay as they are.
    for (size_t i = 0; i < laid.size(); ++i) attach_integer_layout(laid[i], layouts[i]);
    *out_ctx = ctx;
    *out_buf = buf;
    if (!sources.empty())
        log_printf(kLogInfo, "%s: requantised %zu weights (%zu slots) to %s for batched CPU products", who,
                   sources.size(), moved, ggml_type_name(type));
    for (const ggml_type type : {GGML_TYPE_Q5_K, GGML_TYPE_Q8_0}) {
        const auto n =
            std::count_if(laid.begin(), laid.end(), [&](const ggml_tensor* t) { return t->type == type; });
        if (n > 0)
            log_printf(kLogInfo, "%s: laid out %td %s weights for integer products", who, n,
                       type == GGML_TYPE_Q8_0 ? "Q8_0" : "Q5_K");
    }
    log_printf(kLogInfo, "%s: %.1f MiB of copies and layouts for batched CPU products", who,
               static_cast<double>(ggml_backend_buffer_get_size(buf)) / (1 << 20));
    return TRANSCRIBE_OK;
}

// Describes neighbouring weights as one tensor over the same bytes, without copying. Null means
// the parts cannot be joined; nothing is logged, and the parts stay usable as they are. The
// context must be a no_alloc one because the memory comes from the parts, whose buffer must
// outlive the result.
ggml_tensor* joined_in_place(ggml_context* ctx, std::initializer_list<const ggml_tensor*> parts) {
    if (ctx == nullptr || !ggml_get_no_alloc(ctx) || parts.size() == 0) return nullptr;
    const ggml_tensor* first = *parts.begin();
    if (first == nullptr || first->buffer == nullptr || first->data == nullptr) return nullptr;
    // Vectors are joined end to end along ne[0]: 512 and 512 elements give 1024. Otherwise the
    // parts are stacked along ne[1] and must agree in ne[0]: 1024 x 512 and 1024 x 256 give 1024 x
    // 768. A null part clears the flag, and the loop below then rejects it.
    bool rows = true;  // all of one row each: a vector
    for (const ggml_tensor* t : parts) rows = rows && t != nullptr && t->ne[1] == 1;
    int64_t n = 0;
    // The address at which the next part must begin. It moves on by each part's size, so the parts
    // must be given in memory order, and a padding gap between two of them prevents the join.
    const char* next = static_cast<const char*>(first->data);
    // Parts with the integer layout join where their layouts lie one after
    // the other too (rows of whole groups): the joined weight takes them as
    // one layout. A part with a layout beside one without would lose it.
    const ggml_tensor* first_layout = integer_layout_of(first);
    const char* next_layout =
        first_layout != nullptr ? static_cast<const char*>(first_layout->data) : nullptr;
    for (const ggml_tensor* t : parts) {
        const ggml_tensor* layout = t != nullptr ? integer_layout_of(t) : nullptr;
        if ((layout != nullptr) != (first_layout != nullptr)) return nullptr;
        if (layout != nullptr) {
            if (layout->data != next_layout || layout->buffer != first_layout->buffer) return nullptr;
            next_layout += ggml_nbytes(layout);
        }
        if (t == nullptr || t->type != first->type || t->buffer != first->buffer || t->data != next ||
            !ggml_is_contiguous(t) || t->ne[2] != 1 || t->ne[3] != 1 || (!rows && t->ne[0] != first->ne[0]))
            return nullptr;
        n += rows ? t->ne[0] : t->ne[1];
        next += ggml_nbytes(t);
    }
    ggml_tensor* joined = rows ? ggml_new_tensor_1d(ctx, first->type, n)
                               : ggml_new_tensor_2d(ctx, first->type, first->ne[0], n);
    if (joined == nullptr) return nullptr;
    // The parts span exactly the joined bytes, inside their one buffer.
    if (ggml_backend_tensor_alloc(first->buffer, joined, first->data) != GGML_STATUS_SUCCESS) return nullptr;
    ggml_format_name(joined, "%s (joined)", ggml_get_name(first));
    if (first_layout != nullptr) {
        // The joined weight gets a layout tensor of its own over the bytes of the parts' layouts.
        // If this fails, the joined tensor already made stays unused in ctx until that is freed.
        ggml_tensor* layout =
            ggml_new_tensor_1d(ctx, GGML_TYPE_I8, static_cast<int64_t>(integer_layout_bytes(joined)));
        if (layout == nullptr || ggml_backend_tensor_alloc(first_layout->buffer, layout,
                                                           first_layout->data) != GGML_STATUS_SUCCESS)
            return nullptr;
        ggml_format_name(layout, "%s (integer layout)", ggml_get_name(joined));
        attach_integer_layout(joined, layout);
    }
    return joined;
}

// Turns the constant statistics of each batch norm into one factor and one offset per channel,
// held in new F32 tensors. The folds' output slots are written only after all have been computed,
// so a failure leaves them as they were. The caller owns the returned context and buffer, which
// stay null for an empty list.
transcribe_status fold_batch_norms(ggml_backend_t backend, const std::vector<BatchNormFold>& folds, float eps,
                                   const char* who, ggml_context** out_ctx, ggml_backend_buffer_t* out_buf) {
    if (backend == nullptr || out_ctx == nullptr || out_buf == nullptr) {
        log_printf(kLogError, "%s: batch-norm fold: no back end or output", who);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    *out_ctx = nullptr;
    *out_buf = nullptr;
    if (folds.empty()) return TRANSCRIBE_OK;
    // Everything is checked before anything is allocated, so these returns have nothing to free.
    // Equal lengths matter because the loop over channels below runs to gamma's length and indexes
    // all four vectors with it.
    for (size_t i = 0; i < folds.size(); ++i) {
        const BatchNormFold& f = folds[i];
        if (f.gamma == nullptr || f.beta == nullptr || f.mean == nullptr || f.var == nullptr ||
            f.scale == nullptr || f.shift == nullptr) {
            log_printf(kLogError, "%s: batch-norm fold %zu has a null member", who, i);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        const int64_t c = ggml_nelements(f.gamma);
        if (ggml_nelements(f.beta) != c || ggml_nelements(f.mean) != c || ggml_nelements(f.var) != c) {
            log_printf(kLogError, "%s: batch-norm fold %zu has statistics of unequal lengths", who, i);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
    }

    ggml_init_params params{};
    // Two descriptions for each fold, one for the scale and one for the shift.
    params.mem_size = 2 * folds.size() * ggml_tensor_overhead() + 256;
    params.no_alloc = true;
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) {
        log_printf(kLogError, "%s: batch-norm fold: ggml_init failed", who);
        return TRANSCRIBE_ERR_BACKEND;
    }
    // Entry i belongs to folds[i]; the loops below rely on the two lists having the same order.
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> made;
    for (const BatchNormFold& f : folds) {
        const int64_t c = ggml_nelements(f.gamma);
        made.emplace_back(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c),
                          ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c));
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buf == nullptr) {
        log_printf(kLogError, "%s: batch-norm fold buffer alloc failed", who);
        ggml_free(ctx);
        return TRANSCRIBE_ERR_BACKEND;
    }
    std::vector<float> gamma, beta, mean, var;
    for (size_t i = 0; i < folds.size(); ++i) {
        const BatchNormFold& f = folds[i];
        // The statistics may be stored in any type read_tensor_f32 can convert, not only F32. The
        // four vectors are reused from fold to fold.
        if (!read_tensor_f32(f.gamma, gamma) || !read_tensor_f32(f.beta, beta) ||
            !read_tensor_f32(f.mean, mean) || !read_tensor_f32(f.var, var)) {
            log_printf(kLogError, "%s: batch-norm fold %zu cannot read its statistics", who, i);
            safe_buffer_free(buf);
            ggml_free(ctx);
            return TRANSCRIBE_ERR_BACKEND;
        }
        std::vector<float> scale(gamma.size()), shift(gamma.size());
        for (size_t c = 0; c < gamma.size(); ++c) {
            // (x - mean) / sqrt(var + eps) * gamma + beta is rearranged to x * scale + shift. With
            // gamma 2, beta 1, mean 3, var 4 and eps 0, the scale is 2 / 2 = 1 and the shift is 1
            // - 3 * 1 = -2; x = 5 then gives 3 either way. The shift uses the scale, so the scale
            // comes first.
            scale[c] = gamma[c] / std::sqrt(var[c] + eps);
            shift[c] = beta[c] - mean[c] * scale[c];
        }
        ggml_backend_tensor_set(made[i].first, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(made[i].second, shift.data(), 0, shift.size() * sizeof(float));
    }
    for (size_t i = 0; i < folds.size(); ++i) {
        *folds[i].scale = made[i].first;
        *folds[i].shift = made[i].second;
    }
    *out_ctx = ctx;
    *out_buf = buf;
    return TRANSCRIBE_OK;
}

// Loads the weights so that originals which are only read to be copied can be given back. They get
// a buffer of their own, the rest go to *weight_buf, read fills both, the slots move to the
// copies, and the first buffer is freed. After a failure *weight_buf may already be set; it is not
// freed here and remains with the caller.
transcribe_status load_with_batched_copies(const BackendSet& backends, ggml_context* weights,
                                           const std::vector<ggml_tensor**>& slots,
                                           const std::function<transcribe_status()>& read, const char* who,
                                           ggml_backend_buffer_t* weight_buf, ggml_context** copy_ctx,
                                           ggml_backend_buffer_t* copy_buf,
                                           const std::vector<std::vector<ggml_tensor*>>& side_by_side) {
    if (backends.primary == nullptr || weights == nullptr || weight_buf == nullptr) {
        log_printf(kLogError, "%s: no back end or weights to load", who);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    ReplacedOriginals originals;
    originals.tensors = batched_copy_sources(backends, slots);
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backends.primary);
    if (!originals.tensors.empty()) {
        // This must come before the allocation of the rest: both allocators below pass over
        // tensors that already have data, which is what keeps the originals out of *weight_buf.
        originals.buffer = alloc_tensors_apart(buft, originals.tensors);
        if (originals.buffer == nullptr) {
            log_printf(kLogError, "%s: ggml_backend_alloc_ctx_tensors failed", who);
            originals.tensors.clear();
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ggml_backend_buffer_set_usage(originals.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    // Null when every tensor is among the replaced (nothing else to hold).
    if (side_by_side.empty() || backends.primary_kind != kDeviceCpu)
        *weight_buf = ggml_backend_alloc_ctx_tensors_from_buft(weights, buft);
    else
        *weight_buf = alloc_groups_first(buft, weights, side_by_side);
    // A null *weight_buf alone does not tell a failure from having nothing left to place, so the
    // tensors themselves are checked. A view counts as placed, since it has no memory of its own.
    bool all_placed = true;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t))
        all_placed = all_placed && (t->data != nullptr || t->view_src != nullptr);
    if (!all_placed) {
        log_printf(kLogError, "%s: ggml_backend_alloc_ctx_tensors failed", who);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (*weight_buf != nullptr) ggml_backend_buffer_set_usage(*weight_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // read runs only once every weight has memory, the originals included, because the conversion
    // that follows reads their contents.
    if (transcribe_status st = read(); st != TRANSCRIBE_OK) return st;
    // This works out the sources again from the slots, so read must not repoint them: the result
    // has to match the plan made for originals above.
    if (transcribe_status st = requantize_for_batched_products(backends, slots, who, copy_ctx, copy_buf);
        st != TRANSCRIBE_OK)
        return st;
    // Every slot on a replaced tensor has moved to its copy; one that has not
    // would read freed memory, so the load fails instead.
    for (ggml_tensor** slot : slots) {
        if (slot == nullptr || *slot == nullptr) continue;
        if (std::find(originals.tensors.begin(), originals.tensors.end(), *slot) != originals.tensors.end()) {
            log_printf(kLogError, "%s: weight \"%s\" was not copied for batched products", who,
                       ggml_get_name(*slot));
            return TRANSCRIBE_ERR_BACKEND;
        }
    }
    // From here on the replaced tensors still exist in weights, but with null data. Anything that
    // must keep reading such a weight has to reach it through one of the slots.
    originals.release();
    return TRANSCRIBE_OK;
}

}  // namespace transcribe
