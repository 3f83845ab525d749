// The token and position rows of a decoder's input in one node.
#include "engine/core/nn/embedding_sum.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace transcribe {
namespace {

// Row `id` of table widened to F32 into out, as ggml's look-up widens it.
void row_of(const ggml_tensor* table, int32_t id, float* out) {
    // The row address below is plain pointer arithmetic, so an id outside the table would read
    // other memory; the assert aborts first.
    GGML_ASSERT(id >= 0 && id < table->ne[1]);
    const char* row = static_cast<const char*>(table->data) + static_cast<size_t>(id) * table->nb[1];
    if (table->type == GGML_TYPE_F32)
        std::memcpy(out, row, static_cast<size_t>(table->ne[0]) * sizeof(float));
    else
        ggml_get_type_traits(table->type)->to_float(row, out, table->ne[0]);
}

// dst [d, n]: row i for i = ith, ith + nth, ...
void embedding_sum_node(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    // The sources keep the order of args in embedding_sum.
    const ggml_tensor* table = dst->src[0];
    const ggml_tensor* positions = dst->src[2];
    const auto* ids = static_cast<const int32_t*>(dst->src[1]->data);
    const auto* position_ids = static_cast<const int32_t*>(dst->src[3]->data);
    const int64_t d = dst->ne[0];
    // Scratch for one widened position row, one per thread so that threads don't overwrite each
    // other, and its storage is reused by later calls.
    thread_local std::vector<float> position;
    position.resize(static_cast<size_t>(d));
    // Rows are dealt out in turn: with nth = 4, thread 1 takes rows 1, 5, 9. No row has two
    // writers, so no locking is needed.
    for (int64_t i = ith; i < dst->ne[1]; i += nth) {
        auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i * dst->nb[1]);
        row_of(table, ids[i], out);
        row_of(positions, position_ids[i], position.data());
        for (int64_t j = 0; j < d; ++j) out[j] += position[static_cast<size_t>(j)];
    }
}

// The width must be a whole number of the type's blocks: d = 100 with blocks of 32 leaves 4 over
// and is refused. nb[1] goes unchecked because row_of steps by it.
bool fits_table(const ggml_tensor* table, int64_t d) {
    return table->ne[0] == d && table->ne[2] == 1 && table->ne[3] == 1 &&
           table->nb[0] == ggml_type_size(table->type) && ggml_blck_size(table->type) <= d &&
           d % ggml_blck_size(table->type) == 0 &&
           (table->type == GGML_TYPE_F32 || ggml_get_type_traits(table->type)->to_float != nullptr);
}

// The node indexes the ids as one flat int32_t array, hence the contiguity and single dimension.
bool fits_ids(const ggml_tensor* ids, int64_t n) {
    return ids->type == GGML_TYPE_I32 && ggml_is_contiguous(ids) && ggml_nelements(ids) == n &&
           ids->ne[0] == n;
}

}  // namespace

ggml_tensor* embedding_sum(ggml_context* ctx, ggml_tensor* table, ggml_tensor* ids, ggml_tensor* positions,
                           ggml_tensor* position_ids) {
    const int64_t d = table->ne[0], n = ids->ne[0];
    // position_ids must be as long as ids; a single position broadcast over all tokens, say, is
    // left to ggml_add.
    if (!fits_table(table, d) || !fits_table(positions, d) || !fits_ids(ids, n) || !fits_ids(position_ids, n))
        return ggml_add(ctx, ggml_get_rows(ctx, table, ids), ggml_get_rows(ctx, positions, position_ids));
    ggml_tensor* args[] = {table, ids, positions, position_ids};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, d, n, 1, 1, args, 4, &embedding_sum_node,
                                    GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(y, "embedding sum");
    return y;
}

}  // namespace transcribe
