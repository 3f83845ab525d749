// The gate of a gated linear unit, a·σ(b), as one graph node whose loop the
// compiler vectorises: ggml's sigmoid node calls expf once per element and
// needs its input copied out of the tensor it halves first, which made the
// gate of a conformer's convolution cost more than the convolution.
#pragma once

#include <cstdint>

#include "engine/core/runtime/cpu_kernels.h"
#include "ggml.h"

namespace transcribe {

// a·σ(b) elementwise, where a and b are F32 tensors of one shape whose rows
// are contiguous (views of the two halves of one tensor, say); other tensors
// take ggml's nodes. The result is a new contiguous tensor. A custom node runs
// on the CPU back end.
ggml_tensor* sigmoid_gate(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);

// The same over n floats (out may equal a or b), eight at a time with AVX2
// where kernels allows (the bits of the plain loop either way), the kernels
// cpu_kernels() names where not given.
void sigmoid_gate_rows(const float* a, const float* b, float* out, int64_t n, CpuKernels kernels);
void sigmoid_gate_rows(const float* a, const float* b, float* out, int64_t n);

}  // namespace transcribe
