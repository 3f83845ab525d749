// What the few-column product's files share: the sizes of the quantised
// blocks its four-row kernels read, and those kernels themselves (Q8_0 and
// Q5_K rows four at a time with AVX2, vector_product_avx2.cpp), which the
// node in vector_product.cpp calls for each group of four rows and each
// column through a pointer it picks from its kernel slot. Internal to the
// folder.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define KELO_VECTOR_X86 1
#define KELO_VP_AVX2 __attribute__((target("avx2,fma,f16c")))
#endif

namespace transcribe::vector_kernels {

// A Q8_0 block: its F16 scale, then 32 signed bytes.
constexpr int64_t kQ8Bytes = 34;

// A Q5_K block of 256 weights: F16 scale and minimum scale, 12 bytes of
// 6-bit scales and minimums for its eight sub-blocks, 32 bytes of fifth bits,
// 128 bytes of low nibbles. A Q8_K block of the columns: an F32 scale, 256
// signed bytes, then sixteen 16-bit sums of 16 bytes each.
constexpr int64_t kQ5KBytes = 176;
constexpr int64_t kQ8KBytes = 292;

#ifdef KELO_VECTOR_X86

// out[i] = row i · y over blocks Q8_0 blocks, for four rows row_bytes apart,
// y a column in Q8_0: each row's sum in the bits of the CPU back end's AVX2
// dot product. blocks is at least 1. The rows two groups on are fetched
// ahead (a prefetch past the tensor's end does not fault); the node fetches
// an item's first two groups itself. Only for a processor with AVX2, FMA
// and F16C, which the node's builder checks.
KELO_VP_AVX2 void q8_0_dot4(const char* rows, size_t row_bytes, const char* y, int64_t blocks, float* out);

// The same for Q5_K rows, y a column in Q8_K.
KELO_VP_AVX2 void q5_k_dot4(const char* rows, size_t row_bytes, const char* y, int64_t blocks, float* out);

#endif  // KELO_VECTOR_X86

}  // namespace transcribe::vector_kernels
