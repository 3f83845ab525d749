// Which of a graph's nodes do any work.
#pragma once

#include "ggml.h"

namespace transcribe {

// Nodes that only relabel memory (a view, reshape, permute or transpose of
// another tensor, or a leaf): computing one costs nothing and writes nothing.
// ggml's own compute loop passes over the same ops (ggml_op_is_empty in its
// internal header), which a chain must pass over too.
inline bool relabels_memory(const ggml_tensor* t) {
    switch (t->op) {
        case GGML_OP_NONE:
        case GGML_OP_VIEW:
        case GGML_OP_RESHAPE:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

}  // namespace transcribe
