// A few columns through the CPU back end's dot products, row block by row block.
#include "engine/core/nn/vector_product.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/pooled_node.h"
#include "ggml-cpu.h"

namespace transcribe {
namespace {

constexpr int64_t kMaxColumns = 8;
// An item is a whole number of cache lines of each output column (16 rows)
// and at least 20 KB of weights: each item a thread takes starts a new stream
// of reads, and items of 16 Q5_K rows of 512 (5.5 KB) made the product a
// quarter to a half slower. F32 rows of 512 values make items of 16 rows, so
// that a decoder's smallest matrices (512 rows) still make 32 items: on a
// busy machine the threads that have the CPU then take over the share of one
// the kernel has set aside, where items of 64 rows made only 8, one for each
// thread.
constexpr int64_t kLineRows = 16;
constexpr int64_t kItemBytes = 20 << 10;

int64_t item_rows(size_t row_bytes) {
    const int64_t line_bytes = kLineRows * static_cast<int64_t>(row_bytes);
    return kLineRows * std::max<int64_t>(1, (kItemBytes + line_bytes - 1) / line_bytes);
}

void product_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const auto* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const int64_t k = w->ne[0], oc = w->ne[1], columns = x->ne[1];
    const int64_t rows = item_rows(w->nb[1]);
    const int64_t items = (oc + rows - 1) / rows;
    RunCounter counter(dst, nth);
    if (ith >= items) return;

    const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(w->type);
    const ggml_type dot_type = traits->vec_dot_type;
    // The columns in the dot product's type: converted by each call for
    // itself, K values against its items' rows of K.
    const char* xq = static_cast<const char*>(x->data);
    size_t x_row = x->nb[1];
    thread_local std::vector<char> converted;
    if (dot_type != GGML_TYPE_F32) {
        x_row = ggml_row_size(dot_type, k);
        converted.resize(x_row * static_cast<size_t>(columns));
        const ggml_from_float_t from_float = ggml_get_type_traits_cpu(dot_type)->from_float;
        for (int64_t c = 0; c < columns; ++c)
            from_float(reinterpret_cast<const float*>(xq + c * x->nb[1]), converted.data() + c * x_row, k);
        xq = converted.data();
    }
    const auto* wd = static_cast<const char*>(w->data);
    auto* yd = static_cast<char*>(dst->data);
    for (int64_t item = ith; item < items; item = counter.next()) {
        for (int64_t r = item * rows; r < std::min(oc, (item + 1) * rows); ++r) {
            const char* row = wd + r * w->nb[1];
            for (int64_t c = 0; c < columns; ++c) {
                float sum = 0.0f;
                traits->vec_dot(static_cast<int>(k), &sum, 0, row, 0, xq + c * x_row, 0, 1);
                reinterpret_cast<float*>(yd + c * dst->nb[1])[r] = bias != nullptr ? sum + bias[r] : sum;
            }
        }
    }
}

}  // namespace

ggml_tensor* vector_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[0] != w->ne[0] || x->ne[1] < 1 ||
        x->ne[1] > kMaxColumns || x->ne[2] != 1 || x->ne[3] != 1 || w->ne[2] != 1 || w->ne[3] != 1 ||
        w->nb[0] != ggml_type_size(w->type) || w->nb[1] < ggml_row_size(w->type, w->ne[0]))
        return nullptr;
    const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(w->type);
    if (traits == nullptr || traits->vec_dot == nullptr || traits->nrows != 1) return nullptr;
    const ggml_type dot_type = traits->vec_dot_type;
    if (w->ne[0] % ggml_blck_size(w->type) != 0 || w->ne[0] % ggml_blck_size(dot_type) != 0) return nullptr;
    if (dot_type != GGML_TYPE_F32 && ggml_get_type_traits_cpu(dot_type)->from_float == nullptr)
        return nullptr;
    if (!fits_row_bias(bias, w->ne[1])) return nullptr;
    ggml_tensor* args[] = {w, x, bias};
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], 1, 1, args, bias != nullptr ? 3 : 2,
                       &pooled_node<&product_node>, GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(y, "vector product");
    return y;
}

}  // namespace transcribe
