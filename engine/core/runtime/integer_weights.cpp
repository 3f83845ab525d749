/*
 * Repacks Q5_K and Q8_0 weight rows, eight to a group, into interleaved arrays and ties the packed
 * tensor to its weight. The eligibility test comes first, since the size and fill functions rely
 * on its conditions without checking them again. The sizes tell how large the packed tensor must
 * be, the fill step writes whole groups and can work through a weight in slices, and attaching
 * makes the result findable through the weight's `extra`. Lookup then accepts only a tensor with
 * the right tag, data and exact size.
 */
#include "engine/core/runtime/integer_weights.h"

#include <cstring>

#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/env.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace transcribe {

namespace {

constexpr int64_t kSuper = 256;  // values per Q5_K super-block
constexpr int64_t kBlock = 32;   // values per scale
// 2 + 2 bytes for d and dmin, then 12 + 32 + 128.
constexpr size_t kSuperBytes = 176;
// A Q5_K super-block: d and dmin (F16), 12 bytes of packed 6-bit scales and
// mins, the quants' fifth bits (32 bytes), their low four bits (128).
constexpr size_t kScalesAt = 4, kHighBitsAt = 16, kLowBitsAt = 48;

// The layout's tag in the packed tensor's op_params, which a tensor holding
// data never uses otherwise.
constexpr int32_t kLayoutTag = 0x51354b38;  // "Q5K8"

// The 6-bit scale and min of block j (0..7) of a super-block.
void scale_and_min(int j, const uint8_t* q, int* sc, int* m) {
    // Blocks 0-3 keep six whole bits in bytes 0-7. Blocks 4-7 keep their low four bits in bytes
    // 8-11 and borrow the top two bits of bytes 0-7. For j = 5 with q[9] = 0x5A, q[1] = 0xC0 and
    // q[5] = 0x40, the scale is 10 + 48 = 58 and the min 5 + 16 = 21.
    if (j < 4) {
        *sc = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *sc = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        *m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

// A Q8_0 block: its scale (F16) and 32 quants.
constexpr size_t kQ8Bytes = 34;

// Whether ggml's blocks of type are the ones the layouts read.
bool blocks_as_read(ggml_type type) {
    // Any type other than Q5_K is measured as Q8_0, so the caller checks the type first.
    return type == GGML_TYPE_Q5_K ? ggml_blck_size(type) == kSuper && ggml_type_size(type) == kSuperBytes
                                  : ggml_blck_size(type) == kBlock && ggml_type_size(type) == kQ8Bytes;
}

}  // namespace

bool takes_integer_layout(const ggml_tensor* w) {
    return w != nullptr &&
           ((w->type == GGML_TYPE_Q5_K && w->ne[0] % kSuper == 0) ||
            (w->type == GGML_TYPE_Q8_0 && w->ne[0] % kBlock == 0 && !env_flag(env::kBatchedCopiesQ8_0))) &&
           blocks_as_read(w->type) && ggml_n_dims(w) <= 2 && ggml_is_contiguous(w) && w->ne[1] % 8 == 0 &&
           cpu_kernels() == CpuKernels::avx2 && !env_flag(env::kNoIntegerProducts);
}

size_t integer_group_bytes(const ggml_tensor* w) {
    return w->type == GGML_TYPE_Q8_0 ? WideGroupLayout{w->ne[0]}.bytes()
                                     : IntegerGroupLayout{w->ne[0]}.bytes();
}

// The division is exact only for row counts that takes_integer_layout accepts. For k = 256 a Q5_K
// group takes 2048 + 256 + 32 + 256 = 2592 bytes, a Q8_0 group 4096 + 256 = 4352.
size_t integer_layout_bytes(const ggml_tensor* w) {
    return static_cast<size_t>(w->ne[1] / 8) * integer_group_bytes(w);
}

namespace {

void lay_out_q8_0_rows(const ggml_tensor* w, const void* data, int64_t first_row, int64_t rows,
                       uint8_t* layout) {
    const int64_t k = w->ne[0], blocks = k / kBlock;
    const WideGroupLayout at{k};
    for (int64_t r = first_row; r < first_row + rows; ++r) {
        uint8_t* group = layout + static_cast<size_t>((r - first_row) / 8) * at.bytes();
        // Matches the row's place in its group only because first_row is a multiple of eight.
        const int64_t lane = r % 8;
        auto* quants = reinterpret_cast<int16_t*>(group + at.quants());
        auto* scales = reinterpret_cast<float*>(group + at.scales());
        const auto* row =
            static_cast<const uint8_t*>(data) + (r - first_row) * static_cast<int64_t>(w->nb[1]);
        for (int64_t b = 0; b < blocks; ++b) {
            const uint8_t* block = row + b * static_cast<int64_t>(kQ8Bytes);
            ggml_fp16_t d;
            std::memcpy(&d, block, sizeof d);
            scales[b * 8 + lane] = ggml_fp16_to_fp32(d);
            for (int64_t l = 0; l < kBlock; ++l) {
                const int64_t kk = b * kBlock + l;
                // The signed cast keeps negative quants negative when widened: byte 0xFF becomes
                // -1, not 255. Value 37 of lane 3 goes to 18 * 16 + 6 + 1 = 295.
                quants[(kk / 2) * 16 + lane * 2 + kk % 2] = static_cast<int8_t>(block[2 + l]);
            }
        }
    }
}

}  // namespace

// Both data and layout start at first_row, not at row 0, so a caller filling a weight in slices
// advances both pointers itself.
void lay_out_integer_rows(const ggml_tensor* w, const void* data, int64_t first_row, int64_t rows,
                          uint8_t* layout) {
    if (w->type == GGML_TYPE_Q8_0) return lay_out_q8_0_rows(w, data, first_row, rows, layout);
    const int64_t k = w->ne[0], supers = k / kSuper;
    const IntegerGroupLayout at{k};
    for (int64_t r = first_row; r < first_row + rows; ++r) {
        uint8_t* group = layout + static_cast<size_t>((r - first_row) / 8) * at.bytes();
        const int64_t lane = r % 8;
        auto* quants = group + at.quants();
        auto* scales = reinterpret_cast<int16_t*>(group + at.scales());
        auto* factors = reinterpret_cast<float*>(group + at.factors());
        auto* minima = reinterpret_cast<float*>(group + at.minima());
        const auto* row =
            static_cast<const uint8_t*>(data) + (r - first_row) * static_cast<int64_t>(w->nb[1]);
        for (int64_t s = 0; s < supers; ++s) {
            const uint8_t* b = row + s * static_cast<int64_t>(kSuperBytes);
            ggml_fp16_t d16, dmin16;
            std::memcpy(&d16, b, sizeof d16);
            std::memcpy(&dmin16, b + 2, sizeof dmin16);
            const float dmin = ggml_fp16_to_fp32(dmin16);
            factors[s * 8 + lane] = ggml_fp16_to_fp32(d16);
            for (int j = 0; j < 8; ++j) {
                int sc = 0, m = 0;
                scale_and_min(j, b + kScalesAt, &sc, &m);
                const int64_t block = s * 8 + j;
                // Stored twice because vpmaddwd multiplies two neighbouring 16-bit values and adds
                // the products, and both belong to this row.
                scales[block * 16 + 2 * lane] = static_cast<int16_t>(sc);
                scales[block * 16 + 2 * lane + 1] = static_cast<int16_t>(sc);
                // A value decodes as d * sc * q - dmin * m. The second term is the same for the
                // whole block, so it is worked out here, sign included.
                minima[block * 8 + lane] = -dmin * static_cast<float>(m);
                const uint8_t* low = b + kLowBitsAt + 32 * (j / 2);
                const uint8_t* high = b + kHighBitsAt;
                for (int l = 0; l < 32; ++l) {
                    // Blocks 2i and 2i + 1 share 32 low bytes, one nibble each, and bit j of the
                    // high bytes is block j's. For odd j, a low byte 0xA3 with its high bit set
                    // gives 10 + 16 = 26.
                    const int q = (j % 2 == 0 ? low[l] & 0xF : low[l] >> 4) + 16 * ((high[l] >> j) & 1);
                    const int64_t kk = block * kBlock + l;
                    // Value 37 of lane 3 goes to 9 * 32 + 12 + 1 = 301.
                    quants[(kk / 4) * 32 + lane * 4 + kk % 4] = static_cast<uint8_t>(q);
                }
            }
        }
    }
}

// Only the pointer is kept, so packed must live as long as w is looked up.
void attach_integer_layout(ggml_tensor* w, ggml_tensor* packed) {
    packed->op_params[0] = kLayoutTag;
    w->extra = packed;
}

const ggml_tensor* integer_layout_of(const ggml_tensor* w) {
    // Only a weight in host memory of its own or the CPU back end's: other
    // buffer types (and other back ends) keep their own meaning for extra.
    if (w == nullptr || w->extra == nullptr || (w->type != GGML_TYPE_Q5_K && w->type != GGML_TYPE_Q8_0) ||
        (w->buffer != nullptr && ggml_backend_buffer_get_type(w->buffer) != ggml_backend_cpu_buffer_type()))
        return nullptr;
    const auto* packed = static_cast<const ggml_tensor*>(w->extra);
    if (packed->op_params[0] != kLayoutTag || packed->data == nullptr ||
        ggml_nbytes(packed) != integer_layout_bytes(w))
        return nullptr;
    return packed;
}

}  // namespace transcribe
