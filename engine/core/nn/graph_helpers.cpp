/*
 * Builds the pieces of compute graphs: inputs, products, activations, residual additions, norms
 * and convolutions. Nothing is computed here; each builder adds nodes to a ggml context and
 * returns the last one. Products, SiLU, residual additions and norms are first offered to the
 * engine's own nodes, which answer null for what they do not take, and fall back to ggml's
 * operations. Activations and residuals fuse by looking at the node they are given, so they must
 * be applied straight to the product's result. The only state that outlives a call is the list of
 * kept scales, guarded by a mutex.
 */
#include "engine/core/nn/graph_helpers.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/integer_product.h"
#include "engine/core/nn/layer_norm.h"
#include "engine/core/nn/tile_product.h"
#include "engine/core/nn/vector_product.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/env.h"
#include "ggml-backend.h"

namespace transcribe {

ggml_tensor* name_tensor(ggml_tensor* t, const char* name) {
    if (t != nullptr && name != nullptr) ggml_set_name(t, name);
    return t;
}

ggml_tensor* graph_input(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    ggml_set_input(t);
    return t;
}

// The length of ne becomes the number of dimensions, so it must hold one to four sizes, the
// fastest-varying first.
ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne,
                         const char* name) {
    return graph_input(ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.begin()), name);
}

// The input flag alone lets the graph allocator reuse the memory after the tensor's last reader.
// The output flag as well keeps it, so values uploaded once are still there for the next
// computation.
ggml_tensor* persistent_input(ggml_tensor* t, const char* name) {
    ggml_set_output(graph_input(t, name));
    return t;
}

ggml_tensor* dump_tap(ggml_tensor* t, const char* name) {
    return debug::keep_for_dump(name_tensor(t, name));
}

// Gives a scale an address that stays valid until the program ends, for nodes that carry a pointer
// to it. Equal values share one entry, so building graphs repeatedly does not grow the list. The
// comparison is by bits: 0.0 and -0.0 stay apart, and a NaN finds itself again.
const float* kept_scale(float scale) {
    static std::mutex mutex;
    static std::deque<float> all;
    std::lock_guard<std::mutex> lock(mutex);
    for (const float& kept : all)
        if (std::memcmp(&kept, &scale, sizeof scale) == 0) return &kept;
    // A deque's push_back leaves existing elements where they are; a vector would move them and
    // break the pointers already handed out.
    all.push_back(scale);
    return &all.back();
}

// Walks the context's tensors in the order they were created, from the one after x, and returns
// the first that same accepts, so that a caller can reuse a node instead of making it twice.
ggml_tensor* made_since(ggml_context* ctx, ggml_tensor* x,
                        const std::function<bool(const ggml_tensor*)>& same) {
    const auto* base = static_cast<const char*>(ggml_get_mem_buffer(ctx));
    const auto* at = reinterpret_cast<const char*>(x);
    // A leaf is refused, and so is a tensor that lies outside ctx's memory pool, since the walk
    // below is only meaningful from an object of this context.
    if (x->op == GGML_OP_NONE || at < base || at >= base + ggml_get_mem_size(ctx)) return nullptr;
    for (ggml_tensor* t = ggml_get_next_tensor(ctx, x); t != nullptr; t = ggml_get_next_tensor(ctx, t))
        if (same(t)) return t;
    return nullptr;
}

namespace {

// The tensor that holds t's memory: t itself, or the one it views.
const ggml_tensor* memory_of(const ggml_tensor* t) {
    // One step is enough: ggml makes a view of a view point at the tensor that owns the memory.
    return t->view_src != nullptr ? t->view_src : t;
}

// Whether the CPU may write t's memory: a host buffer's, or a plain
// context's (no buffer, data of its own). Memory not given yet may end up
// on a device.
bool host_memory(const ggml_tensor* t) {
    const ggml_tensor* base = memory_of(t);
    return base->buffer != nullptr ? ggml_backend_buffer_is_host(base->buffer) : base->data != nullptr;
}

// Whether one of node's sources is in dst's memory, which the node would
// overwrite while it reads it.
bool reads_memory_of(const ggml_tensor* node, const ggml_tensor* dst) {
    // Compares owners, not byte ranges, so a source in a separate part of the same cache tensor
    // also counts as an overlap and leads to the copy.
    const ggml_tensor* base = memory_of(dst);
    for (const ggml_tensor* s : node->src)
        if (s != nullptr && memory_of(s) == base) return true;
    return false;
}

}  // namespace

// Has a custom node write its result directly into dst, saving the copy. Callers must expand the
// returned tensor: it takes over node's sources without referring to node, which is then not
// computed for it.
ggml_tensor* computed_into(ggml_context* ctx, ggml_tensor* node, ggml_tensor* dst) {
    const bool custom = node->op == GGML_OP_CUSTOM || node->op == GGML_OP_MAP_CUSTOM1;
    // The shortcut needs equal type and shape and both sides contiguous, because the node's
    // function writes plain rows and converts nothing. Anything else goes through ggml_cpy, which
    // does convert.
    if (!custom || node->view_src != nullptr || node->type != dst->type || !ggml_are_same_shape(node, dst) ||
        !ggml_is_contiguous(node) || !ggml_is_contiguous(dst) || !host_memory(dst) ||
        reads_memory_of(node, dst))
        return ggml_cpy(ctx, node, dst);
    // As ggml's copy makes its own result: a view of dst that computes. The
    // node sees the strides it was made for, and its sources are node's.
    ggml_tensor* into = ggml_view_tensor(ctx, dst);
    into->op = node->op;
    // The parameters hold the custom function and its user data, along with whatever the engine's
    // nodes store in the slots after them, so the whole array is copied.
    std::memcpy(into->op_params, node->op_params, sizeof into->op_params);
    std::copy(std::begin(node->src), std::end(node->src), std::begin(into->src));
    ggml_format_name(into, "%s (into %s)", node->name, dst->name);
    return into;
}

bool f32_values(const ggml_tensor* t, int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

// No bias always fits. The check of ne[0] refuses a bias of the right count but the wrong shape:
// for 512 rows, [512] passes and [1, 512] does not.
bool fits_row_bias(const ggml_tensor* bias, int64_t rows) {
    return bias == nullptr || (f32_values(bias, rows) && bias->ne[0] == rows);
}

namespace {

// The engine's own product that takes w·x (+ b), null when none does.
ggml_tensor* own_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
    // One weight matrix over a batch of contiguous inputs: one product over
    // all their columns, each column's sums the same as alone.
    if (ggml_n_dims(w) <= 2 && x->ne[2] > 1 && x->ne[3] == 1 && ggml_is_contiguous(x)) {
        // For example x [512, 100, 4] becomes [512, 400], and the result [d, 400] is shaped back
        // to [d, 100, 4]. The reshaped input has one batch entry, so this recurses only once.
        ggml_tensor* y = own_product(ctx, w, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1] * x->ne[2]), b);
        return y != nullptr ? ggml_reshape_3d(ctx, y, y->ne[0], x->ne[1], x->ne[2]) : nullptr;
    }
    // The order is the preference: the first product that accepts the operands wins.
    if (ggml_tensor* integer = integer_product(ctx, w, x, b)) return integer;
    if (ggml_tensor* tiled = tile_bf16_product(ctx, w, x, b)) return tiled;
    if (ggml_tensor* blocked = blocked_f32_product(ctx, w, x, b)) return blocked;
    return vector_product(ctx, w, x, b);
}

}  // namespace

ggml_tensor* mul_mat_w(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    if (ggml_tensor* own = own_product(ctx, w, x, nullptr)) return own;
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    // Asks the back end to accumulate in F32, as sums in half precision can overflow or lose
    // digits.
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    // The bias is offered along with the product so that one node can do both. If none takes the
    // pair, mul_mat_w tries again without the bias, which is then added by a node of its own.
    if (b != nullptr)
        if (ggml_tensor* own = own_product(ctx, w, x, b)) return own;
    ggml_tensor* y = mul_mat_w(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* silu(ggml_context* ctx, ggml_tensor* x) {
    if (ggml_tensor* fused = blocked_product_then(ctx, x, Activation::silu)) return fused;
    if (ggml_tensor* fused = integer_product_then(ctx, x, Activation::silu)) return fused;
    return ggml_silu(ctx, x);
}

// Computes x + y, folded into the product that made y where possible. It looks through a scale and
// then a reshape, in that order: for x + 0.5·reshape(p), p is the product and 0.5 the scale.
ggml_tensor* add_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y) {
    ggml_tensor* p = y;
    float scale = 1.0f;
    if (p->op == GGML_OP_SCALE) {
        float params[2];
        std::memcpy(params, p->op_params, sizeof params);
        // ggml's scale node also carries an offset, which the fused forms have no place for.
        if (params[1] != 0.0f) return ggml_add(ctx, x, y);
        scale = params[0];
        p = p->src[0];
    }
    // A batch of inputs went through one product over all their columns.
    const bool reshaped = p->op == GGML_OP_RESHAPE;
    if (reshaped) p = p->src[0];
    // Equal shapes rule out a broadcast addition, which a fused product could not express, and the
    // reshape below needs x contiguous.
    if (ggml_are_same_shape(x, y) && ggml_nelements(x) == ggml_nelements(p) && ggml_is_contiguous(x)) {
        ggml_tensor* residual = reshaped ? ggml_reshape(ctx, x, p) : x;
        // Only the blocked product takes a scale; the other two are tried just when it is 1.
        ggml_tensor* fused = blocked_product_plus(ctx, p, residual, scale);
        if (fused == nullptr && scale == 1.0f) fused = integer_product_plus(ctx, p, residual);
        if (fused == nullptr && scale == 1.0f) fused = vector_product_plus(ctx, p, residual);
        if (fused != nullptr) return reshaped ? ggml_reshape(ctx, fused, y) : fused;
    }
    return ggml_add(ctx, x, y);
}

namespace {

ggml_tensor* norm_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias,
                         float eps) {
    // The fallback is up to three nodes: the normalisation along ne[0], then the weight and the
    // bias, each skipped when null.
    if (ggml_tensor* fused = fused_layer_norm(ctx, x, weight, bias, eps)) return fused;
    ggml_tensor* y = ggml_norm(ctx, x, eps);
    if (weight != nullptr) y = ggml_mul(ctx, y, weight);
    if (bias != nullptr) y = ggml_add(ctx, y, bias);
    return y;
}

}  // namespace

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
    return norm_affine(ctx, x, weight, bias, 1e-5f);
}

ggml_tensor* layer_norm_eps12(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
    return norm_affine(ctx, x, weight, bias, 1e-12f);
}

// Convolution as a matrix product: im2col lays out each output step's window as a column, and the
// kernel [K, IC, OC] is flattened to OC rows to multiply them. With T = 100, K = 3, stride 2,
// padding 1 and dilation 1, T_out is (100 + 2 - 2 - 1) / 2 + 1 = 50.
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                           int dilation) {
    const int64_t k_ic = kernel->ne[0] * kernel->ne[1];
    const int64_t oc = kernel->ne[2];
    // columns [K·IC, T_out, N]
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, k_ic, oc);
    const int64_t t_out = cols->ne[1];
    const int64_t n = cols->ne[2];
    if (n == 1) {
        // With the columns as first operand the result already has time along its rows, so no
        // transpose is needed.
        ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, k_ic, t_out), k2);  // [T_out, OC]
        if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, y, t_out, oc, 1);
    }
    // ggml repeats only the first operand over a batch, so here the kernel must come first.
    // Channels then run along the rows, and the permute and copy below restore [T_out, OC, N].
    ggml_tensor* y = ggml_mul_mat(ctx, k2, cols);  // [OC, T_out, N]
    if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

ggml_tensor* conv2d_depthwise_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride_w,
                                     int stride_h, int pad_w, int pad_h, int dilation_w, int dilation_h) {
    const int64_t kw = kernel->ne[0], kh = kernel->ne[1];
    const int64_t c = x->ne[2], n = x->ne[3];
    ggml_tensor* k4 = ggml_reshape_4d(ctx, kernel, kw, kh, 1, ggml_nelements(kernel) / (kw * kh));
    // Channels move into the batch dimension, so im2col cuts windows from each plane alone instead
    // of joining all channels in one column.
    ggml_tensor* xv = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, c * n);
    // [KW·KH, W_out, H_out, C·N]
    ggml_tensor* cols = ggml_im2col(ctx, k4, xv, stride_w, stride_h, pad_w, pad_h, dilation_w, dilation_h,
                                    true, kernel->type);
    const int64_t w_out = cols->ne[1], h_out = cols->ne[2];
    cols = ggml_reshape_4d(ctx, cols, kw * kh, w_out * h_out, c, n);
    // With C in the third dimension, the product pairs each channel's kernel with that channel's
    // windows and repeats the kernels over N. For x [80, 100, 256, 1], a 3x3 kernel, stride 2 and
    // padding 1, the columns are [9, 2000, 256, 1] and the result is shaped to [40, 50, 256, 1].
    ggml_tensor* kk = ggml_reshape_4d(ctx, kernel, kw * kh, 1, c, 1);
    ggml_tensor* y = ggml_mul_mat(ctx, kk, cols);  // [1, W_out·H_out, C, N]
    if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return ggml_reshape_4d(ctx, y, w_out, h_out, c, n);
}

ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                              int dilation) {
    const int64_t t = x->ne[0], c = x->ne[1], n = x->ne[2];
    const int64_t k = kernel->ne[0];
    // A single input goes through im2col with the channels as batch; a real batch takes ggml's
    // direct depthwise node, as a 2D convolution of height 1, with the kernel widened to F32.
    if (n < 2) {
        ggml_tensor* xv = ggml_reshape_4d(ctx, x, t, 1, c, 1);
        ggml_tensor* kv = ggml_reshape_4d(ctx, kernel, k, 1, c, 1);
        // [K, T_out, C, 1]
        ggml_tensor* cols = ggml_im2col(ctx, kv, xv, stride, 0, padding, 0, dilation, 0, false, kernel->type);
        const int64_t t_out = cols->ne[1];
        ggml_tensor* y = ggml_mul_mat(ctx, cols, kv);  // [T_out, 1, C, 1]
        if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, y, t_out, c, 1);
    }
    ggml_tensor* kf = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    kf = ggml_reshape_4d(ctx, kf, k, 1, 1, c);
    ggml_tensor* xv = ggml_reshape_4d(ctx, x, t, 1, c, n);
    ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, kf, xv, stride, 1, padding, 0, dilation, 1);
    return ggml_reshape_3d(ctx, y, y->ne[0], c, n);
}

// scale and shift hold one value per channel. Shaped [1, C, 1, 1] they broadcast over time and
// batch; left as [C] they would be matched against the time axis.
ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
    const int64_t c = x->ne[1];
    ggml_tensor* y = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, c, 1, 1));
    return ggml_add(ctx, y, ggml_reshape_4d(ctx, shift, 1, c, 1, 1));
}

// The on switch wins when both are set, and a null name skips its switch.
bool conv_direct_choice(const char* on_switch, const char* off_switch, bool default_value) {
    if (on_switch != nullptr && env_flag(on_switch)) return true;
    if (off_switch != nullptr && env_flag(off_switch)) return false;
    return default_value;
}

bool use_direct_pointwise_conv(const char* backend_name) {
    if (env_flag("TRANSCRIBE_CONV_DIRECT_PW")) return true;
    if (env_flag("TRANSCRIBE_CONV_NO_DIRECT_PW")) return false;
    // Matches any device name containing the word, such as "Vulkan0". An unknown (null) name gets
    // the direct form, and the two switches above override either choice.
    if (backend_name != nullptr && std::strstr(backend_name, "Vulkan") != nullptr) return false;
    return true;
}

}  // namespace transcribe
