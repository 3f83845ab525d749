// The exact (erf) GELU as one graph node whose loop the compiler vectorises:
// ggml's own node calls erff once per element, which made it a tenth of an
// encoder's time. The error function comes from a rational form accurate to
// about 3e-7, well inside float rounding of the products around it.
#pragma once

#include "ggml.h"

namespace transcribe {

// x·Φ(x) elementwise over a contiguous F32 tensor; other tensors take ggml's
// node. A custom node runs on the CPU back end.
ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x);

// The same over n floats (out may equal in).
void gelu_erf_rows(const float* in, float* out, int64_t n);

}  // namespace transcribe
