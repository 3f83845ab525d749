// A decoder's input, the rows of a token table and of a position table
// added, as one CPU graph node instead of ggml's three (two row look-ups,
// then the addition), which spares a step's threads two waits; the same
// bits as those three.
#pragma once

#include "ggml.h"

namespace transcribe {

// table[ids[i]] + positions[position_ids[i]] for each i: ids and
// position_ids I32 [n], the tables [d, *] of any type ggml can widen to F32
// (each with contiguous rows) -> [d, n] F32. Other shapes take ggml's
// nodes. An id outside its table stops the program, as ggml's look-up
// does. The node runs on the CPU back end.
ggml_tensor* embedding_sum(ggml_context* ctx, ggml_tensor* table, ggml_tensor* ids, ggml_tensor* positions,
                           ggml_tensor* position_ids);

}  // namespace transcribe
