// Two layout steps of relative-position attention as single CPU nodes: ggml
// would take a transpose, a pad, two copies, a scale and a cast for them, each
// a pass over a head-by-position table, and its pad alone cost a conformer
// encoder more than all its normalisations.
#pragma once

#include "ggml.h"

namespace transcribe {

// p [n_heads·d_head, L] (contiguous rows) as [d_head, L + 1, n_heads] with a
// zero row in front of each head's L position rows: what a permute to heads
// and a one-row pad give. Null when p's layout does not allow it.
ggml_tensor* heads_zero_led(ggml_context* ctx, ggml_tensor* p, int64_t d_head, int64_t n_heads);

// The shifted position scores as an F16 attention mask [t_kv, T_q, H, B]:
// from scores [L + 1, T_q, H, B] whose first column is zero, read row-major
// as T_q-wide rows with the first T_q values skipped (the relative shift),
// cut to t_kv columns and times `scale`, rounded to F16 as ggml's cast
// rounds. Null when the layout does not allow it.
ggml_tensor* shifted_scores_mask(ggml_context* ctx, ggml_tensor* scores, int64_t t_kv, float scale);

}  // namespace transcribe
