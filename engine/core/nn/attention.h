// Scaled dot-product attention over long, non-causal sequences (an encoder's
// self-attention) as one CPU graph node: a tiled loop with an online
// soft-max whose score and value products are register-blocked, several times
// quicker than ggml's flash node on windows of a thousand frames and more.
#pragma once

#include "ggml.h"

namespace transcribe {

// What ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0, 0) with F32
// precision computes, with the same numbers whatever the thread count. ggml
// splits one query row's keys among the threads it runs on and merges the
// parts in thread order; a single query row (q [D, 1, H, 1], keys and values
// F32 or F16 of one type, an F16 mask or none) therefore takes two nodes that
// split the keys in blocks of a fixed size. Anything else takes ggml's node,
// whose rows do not depend on the thread count. The custom nodes run on the
// CPU back end.
//
// Which inner loops the custom nodes run (tests compare the two): the vector
// ones (for flash_attention AVX2 with FMA and F16C, which give the plain loops'
// bits, as cpu_kernels() allows when the node is built;
// for encoder_attention AVX-512 or AVX2 with FMA, as cpu_kernels() picks
// when the node is built, without which that call gives ggml's flash node,
// which beats plain loops), or the plain C++ ones every processor runs.
enum class AttentionKernel { best, portable };

ggml_tensor* flash_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                             ggml_tensor* mask, float scale, AttentionKernel kernel = AttentionKernel::best);

// flash_attention of a decoder step over its cache (k and v views of it) that
// first stores the step's own key and value there, as ggml_set_rows(k, k_row,
// row) and the same for v would, which spares the step's threads a wait for
// each: k_row and v_row F32 with the heads side by side (D·H_kv values), row
// an I64 [1] position (nothing is stored where it lies outside k). The mask
// must already let that position in. Null where flash_attention would take
// ggml's node, or where the cache does not lie in host memory (which this CPU
// node writes in place), for the caller to store the rows itself.
ggml_tensor* flash_attention_storing(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                     ggml_tensor* mask, float scale, ggml_tensor* k_row, ggml_tensor* v_row,
                                     ggml_tensor* row, AttentionKernel kernel = AttentionKernel::best);

// Whether t is the node that merges a single query row's blocks (the last
// of flash_attention's two nodes): a node that reads the attention's output
// may merge the blocks (t->src[0], [2 + DV, blocks, H]) itself with
// merge_query_attention, which gives t's bits into out (DV·H values, head
// after head), and spare the threads a wait.
bool is_query_attention_merge(const ggml_tensor* t);
void merge_query_attention(const ggml_tensor* parts, float* out);

// What ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0, 0) with F32
// precision computes: q [D, n_q, H, B], k and v [D, n_k, H_kv, B] (H a
// multiple of H_kv), mask null or F16 [>= n_k, >= n_q, H_m, B_m]
// broadcast over heads and batch -> [D, H, n_q, B]. F32 q, k and v whose rows
// are contiguous take the custom node; anything else takes flash_attention. A custom node runs on the CPU
// back end.
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                               ggml_tensor* mask, float scale,
                               AttentionKernel kernel = AttentionKernel::best);

// The custom node of encoder_attention (attention) again, its output
// [D, H, n_q, B] laid out as the columns of a blocked product over it, [H·D,
// n_q·B] as one batch entry (ProductColumns; blocked_product_over), with the
// same bits; attention's own node then runs only where something else reads
// it. Null when attention is no such node.
ggml_tensor* encoder_attention_columns(ggml_context* ctx, ggml_tensor* attention);

}  // namespace transcribe
