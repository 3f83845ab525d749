// The transpose of a tensor's first two dimensions as one CPU node that moves
// tiles through the cache: ggml's copy of a transposed view reads one element
// per cache line, which made the transpose of a 30 s mel spectrogram cost as
// much as the convolution after it.
#pragma once

#include "ggml.h"

namespace transcribe {

// x [A, B, C, D] F32, contiguous -> [B, A, C, D] F32, contiguous, the same
// values as ggml_cont(ggml_transpose(x)). Other tensors take ggml's nodes. A
// custom node runs on the CPU back end.
ggml_tensor* transposed(ggml_context* ctx, ggml_tensor* x);

}  // namespace transcribe
