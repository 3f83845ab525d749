// The encoder attention's plain C++ inner loops, which every processor runs:
// the scores and the weighted values compiled for AVX2 too, where the
// processor has it, the soft-max with the C library's exp2.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/core/nn/attention_kernels.h"

namespace transcribe::tiled_attention {
namespace {

// GCC builds both versions and picks one when the program is loaded, so the table needs just one
// pointer.
__attribute__((target_clones("avx2", "default"))) void scores_portable(const float* qs, int ldq,
                                                                       const float* kt, int ldk, float* s,
                                                                       int lds, int rows, int cols, int depth,
                                                                       MaskRows mask, float* top) {
    // The width is rounded up to whole tiles: 100 keys become 128 columns. Rows of s and kt must
    // have that room, as the sums run over all of it.
    const int tiled = (cols + kTileCols - 1) / kTileCols * kTileCols;
    for (int r = 0; r < rows; ++r) {
        float* row = s + static_cast<int64_t>(r) * lds;
        std::fill(row, row + tiled, 0.0f);
        const float* q = qs + static_cast<int64_t>(r) * ldq;
        for (int d = 0; d < depth; ++d) {
            const float a = q[d];
            const float* k = kt + static_cast<int64_t>(d) * ldk;
            for (int j = 0; j < tiled; ++j) row[j] += a * k[j];
        }
        if (mask.f32 != nullptr) {
            const float* mr = mask.f32 + r * mask.ld;
            // The mask and the maximum stop at cols, since the columns beyond it hold no real
            // scores.
            for (int j = 0; j < cols; ++j) row[j] += mr[j] * kLog2e;
        }
        // cols must be at least 1, because an empty range has no element to read.
        top[r] = *std::max_element(row, row + cols);
    }
}

void softmax_portable(float* s, int lds, const float* top, int rows, int cols, float* m, float* l,
                      float* alpha) {
    for (int r = 0; r < rows; ++r) {
        float* row = s + static_cast<int64_t>(r) * lds;
        if (!rescale_row(row, cols, top[r], m[r], alpha[r])) continue;
        // This is the maximum after rescale_row has raised it, so the exponents below are at most
        // 0 and the weights at most 1.
        const float m_new = m[r];
        float sum = 0.0f;
        for (int j = 0; j < cols; ++j) {
            // The library's exp2 can return tiny subnormal weights below 2^-126, where the AVX-512
            // version gives 0, so the two may differ slightly there.
            row[j] = std::exp2(row[j] - m_new);
            sum += row[j];
        }
        // l and the accumulated output are scaled by the same alpha, which keeps their ratio right
        // as the maximum moves.
        l[r] = l[r] * alpha[r] + sum;
    }
}

__attribute__((target_clones("avx2", "default"))) void accumulate_portable(const float* p, int ldp,
                                                                           const float* v, int64_t ldv,
                                                                           float* o, int ldo,
                                                                           const float* alpha, int rows,
                                                                           int cols, int depth) {
    for (int r = 0; r < rows; ++r) {
        float* out = o + static_cast<int64_t>(r) * ldo;
        const float a = alpha[r];
        // Scaling comes before any of this block's values are added, as alpha applies only to what
        // earlier blocks left in out.
        for (int d = 0; d < depth; ++d) out[d] *= a;
        const float* pr = p + static_cast<int64_t>(r) * ldp;
        for (int j = 0; j < cols; ++j) {
            const float w = pr[j];
            const float* vr = v + j * ldv;
            // Taking whole value rows in the inner loop reads and writes memory in order, which
            // suits vectorising.
            for (int d = 0; d < depth; ++d) out[d] += w * vr[d];
        }
    }
}

}  // namespace

// Panel 0 and the null entries select the same plain row layout and F32 mask as the AVX-512 table,
// with scores and soft-max as separate passes.
constexpr Kernels kPortable{&scores_portable, &softmax_portable, &accumulate_portable, 0, false, nullptr,
                            nullptr};

}  // namespace transcribe::tiled_attention
