// The sum of two tensors of one shape as a CPU node that runs on the helper
// pool as the engine's other nodes do: a graph of such nodes alone runs as a
// chain on a busy machine, where one node of ggml's makes the calling thread
// open every node. The same bits as ggml's addition.
#pragma once

#include "ggml.h"

namespace transcribe {

// x + y: both F32 of one shape, each with contiguous rows -> F32, contiguous.
// Other tensors take ggml's addition.
ggml_tensor* tensor_sum(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y);

}  // namespace transcribe
