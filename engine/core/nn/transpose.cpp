// The tiled transpose on the CPU.
#include "engine/core/nn/transpose.h"

#include <algorithm>
#include <cstdint>

#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"

namespace transcribe {
namespace {

// The side of a tile: 32 rows of 32 floats read and 32 written, all within
// the first-level cache.
constexpr int64_t kTile = 32;

// dst [B, A, ...] from src [A, B, ...]: an item is one tile of one plane.
void transpose_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t a = x->ne[0], b = x->ne[1], planes = x->ne[2] * x->ne[3];
    const int64_t tiles_a = (a + kTile - 1) / kTile, tiles_b = (b + kTile - 1) / kTile;
    const int64_t items = tiles_a * tiles_b * planes;
    for (int64_t item = ith; item < items; item += nth) {
        const int64_t ta = item % tiles_a, tb = (item / tiles_a) % tiles_b,
                      plane = item / (tiles_a * tiles_b);
        const auto* in = static_cast<const float*>(x->data) + plane * a * b;
        auto* out = static_cast<float*>(dst->data) + plane * a * b;
        const int64_t a0 = ta * kTile, a1 = std::min(a, a0 + kTile);
        const int64_t b0 = tb * kTile, b1 = std::min(b, b0 + kTile);
        for (int64_t i = a0; i < a1; ++i)
            for (int64_t j = b0; j < b1; ++j) out[i * b + j] = in[j * a + i];
    }
}

}  // namespace

ggml_tensor* transposed(ggml_context* ctx, ggml_tensor* x) {
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_cont(ctx, ggml_transpose(ctx, x));
    op_profile::declare_custom(&pooled_node<&transpose_node>, "transpose", nullptr);
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[1], x->ne[0], x->ne[2], x->ne[3], &x, 1,
                                    &pooled_node<&transpose_node>, GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(y, "transpose");
    return y;
}

}  // namespace transcribe
