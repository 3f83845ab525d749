// Two tensors added as one pooled node.
#include "engine/core/nn/tensor_sum.h"

#include <algorithm>
#include <cstdint>

#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"

namespace transcribe {
namespace {

// Splits the flat row number r into indices over dimensions 1 to 3 and applies the tensor's own
// strides, so views with gaps between rows read correctly. With ne[1] = 4 and ne[2] = 3, row 17 is
// i1 = 1, i2 = 1, i3 = 1.
const float* row_of(const ggml_tensor* t, int64_t r) {
    const int64_t i1 = r % t->ne[1], i2 = r / t->ne[1] % t->ne[2], i3 = r / (t->ne[1] * t->ne[2]);
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                          i3 * t->nb[3]);
}

// dst contiguous, of the sources' shape: part ith of nth takes a run of rows.
void sum_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* y = dst->src[1];
    const int64_t n = dst->ne[0], rows = ggml_nrows(dst);
    // Rounded up so that nth runs cover every row: 5 rows in 4 parts give runs of 2, 2, 1 and 0,
    // the last part's start clamped from 6 to 5.
    const int64_t per = (rows + nth - 1) / nth;
    const int64_t end = std::min(rows, (ith + 1) * per);
    for (int64_t r = std::min(rows, ith * per); r < end; ++r) {
        const float* a = row_of(x, r);
        const float* b = row_of(y, r);
        float* out = static_cast<float*>(dst->data) + r * n;
        for (int64_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
    }
}

// Only the element stride matters here, since row_of follows the higher ones.
bool fits(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float);
}

}  // namespace

ggml_tensor* tensor_sum(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y) {
    // sum_node reads both sources at the same row and length, so shapes that need broadcasting go
    // to ggml_add.
    if (!fits(x) || !fits(y) || !ggml_are_same_shape(x, y)) return ggml_add(ctx, x, y);
    ggml_tensor* args[] = {x, y};
    op_profile::declare_custom(&pooled_node<&sum_node>, "sum", nullptr);
    ggml_tensor* sum = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 2,
                                      &pooled_node<&sum_node>, GGML_N_TASKS_MAX, nullptr);
    ggml_set_name(sum, "sum");
    return sum;
}

}  // namespace transcribe
