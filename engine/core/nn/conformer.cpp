#include "engine/core/nn/conformer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/conv1d_channels_first.h"
#include "engine/core/nn/depthwise_conv2d.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/rel_pos_layout.h"
#include "engine/core/nn/sigmoid_gate.h"
#include "engine/core/nn/transpose.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/weights.h"
#include "ggml-backend.h"

namespace transcribe::conformer {

void add_product_slots(LayerWeights& w, std::vector<ggml_tensor**>& slots) {
    for (ggml_tensor** slot : {&w.ff1_linear1_w, &w.ff1_linear2_w, &w.q_w, &w.k_w, &w.v_w, &w.out_w, &w.pos_w,
                               &w.ff2_linear1_w, &w.ff2_linear2_w})
        slots.push_back(slot);
}

ConvFlags conv_flags_for(const char* backend_name, bool causal_subsampling) {
    const char* name = backend_name != nullptr ? backend_name : "";
    const bool metal = std::strstr(name, "Metal") != nullptr || std::strstr(name, "metal") != nullptr;
    ConvFlags f;
    f[0] = use_direct_pointwise_conv(name) ? 1 : 0;
    f[1] = conv_direct_choice(env::kConvDirectDw, env::kConvNoDirectDw, true) ? 1 : 0;
    f[2] = conv_direct_choice(env::kConvDirectDw, env::kConvNoDirectDw, !metal) ? 1 : 0;
    f[3] = causal_subsampling ? 1 : 0;
    return f;
}

void join_attention_inputs(ggml_context* ctx, LayerWeights& w) {
    w.qkv_w = w.qkv_b = nullptr;
    const bool biased = w.q_b != nullptr || w.k_b != nullptr || w.v_b != nullptr;
    ggml_tensor* joined_w = joined_in_place(ctx, {w.q_w, w.k_w, w.v_w});
    ggml_tensor* joined_b =
        biased && joined_w != nullptr ? joined_in_place(ctx, {w.q_b, w.k_b, w.v_b}) : nullptr;
    if (joined_w == nullptr || (biased && joined_b == nullptr)) return;
    w.qkv_w = joined_w;
    w.qkv_b = joined_b;
}

bool split_position_weight(ggml_context* ctx, LayerWeights& w) {
    // Split already: rearranging pos_w again would scramble the halves.
    if (w.pos_w_halves != nullptr) return true;
    ggml_tensor* pw = w.pos_w;
    if (ctx == nullptr || pw == nullptr || pw->type != GGML_TYPE_F32 || !ggml_is_contiguous(pw) ||
        ggml_n_dims(pw) != 2 || pw->ne[0] % 2 != 0 || pw->data == nullptr ||
        (pw->buffer != nullptr && !ggml_backend_buffer_is_host(pw->buffer)))
        return false;
    const int64_t k = pw->ne[0], half = k / 2, rows = pw->ne[1];
    ggml_tensor* halves = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, half, rows, 2);
    if (halves == nullptr) return false;
    auto* data = static_cast<float*>(pw->data);
    if (pw->buffer == nullptr)  // a context's own memory
        halves->data = data;
    else if (ggml_backend_tensor_alloc(pw->buffer, halves, data) != GGML_STATUS_SUCCESS)
        return false;
    const std::vector<float> plain(data, data + k * rows);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < half; ++c) {
            data[r * half + c] = plain[static_cast<size_t>(r * k + 2 * c)];
            data[(rows + r) * half + c] = plain[static_cast<size_t>(r * k + 2 * c + 1)];
        }
    ggml_format_name(halves, "%s (halves)", ggml_get_name(pw));
    w.pos_w_halves = halves;
    return true;
}

ggml_tensor* position_halves(ggml_context* ctx, ggml_tensor* pos, int64_t centre) {
    if (centre < 0 || pos->ne[1] != 2 * centre + 1) return nullptr;
    return sine_planes(ctx, pos, centre + 1);
}

namespace {

// Plane i of a [ne0, ne1, 2] tensor.
ggml_tensor* plane(ggml_context* ctx, ggml_tensor* t, int64_t i) {
    return ggml_view_2d(ctx, t, t->ne[0], t->ne[1], t->nb[1], static_cast<size_t>(i) * t->nb[2]);
}

// W·pos for the position table pos [d, L]: one product, or with a split
// weight one product of both its halves, the sines' with the sines and the
// cosines' with the cosines as two batch entries, over the table's halves
// where the layer is given them for this very table, else over all its rows
// (their planes made once for every layer that reads the table) and the two
// summed.
ggml_tensor* project_positions(ggml_context* ctx, const LayerWeights& w, ggml_tensor* pos,
                               const LayerOptions& opt) {
    if (w.pos_w_halves == nullptr) return mul_mat_w(ctx, w.pos_w, pos);
    if (opt.pos_halves != nullptr && opt.pos_halves->src[0] == pos &&
        2 * opt.pos_halves->ne[1] - 1 == pos->ne[1]) {
        ggml_tensor* y = mul_mat_w(ctx, w.pos_w_halves, opt.pos_halves);  // [d, c + 1, 2]
        if (ggml_tensor* p = positions_from_halves(ctx, plane(ctx, y, 0), plane(ctx, y, 1))) return p;
    }
    ggml_tensor* planes = sine_planes(ctx, pos, pos->ne[1]);
    if (planes == nullptr) planes = sine_planes(ctx, ggml_cont(ctx, pos), pos->ne[1]);  // strided rows
    if (planes == nullptr) return nullptr;
    ggml_tensor* y = mul_mat_w(ctx, w.pos_w_halves, planes);  // [d, L, 2]
    return ggml_add(ctx, plane(ctx, y, 0), plane(ctx, y, 1));
}

// The bias is first spread along a row, so the add runs whole rows at a time
// instead of one broadcast value per element.
ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias) {
    if (bias == nullptr) return y;
    ggml_tensor* column = ggml_reshape_4d(ctx, bias, 1, 1, y->ne[2], 1);
    return ggml_add(ctx, y, ggml_repeat_4d(ctx, column, y->ne[0], 1, y->ne[2], 1));
}

// ggml_conv_2d gathers its patches as F16 whatever the kernel; an F32 kernel
// keeps them F32 here, so the subsampling of F32 models loses no precision.
// The patches are the product's rows and the output channels its columns, so
// the blocked kernel takes it: the first convolution's nine taps over some
// 96 000 patches ran at a tenth of its rate as one dot product per output.
// The channel bias and the ReLU, when asked for, come with the product's last
// pass instead of two more passes over the image.
ggml_tensor* conv_2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0, int p1,
                     ggml_tensor* bias, bool relu) {
    const auto finished = [&](ggml_tensor* y) {
        y = add_channel_bias(ctx, y, bias);
        return relu ? ggml_relu(ctx, y) : y;
    };
    if (kernel->type != GGML_TYPE_F32) return finished(ggml_conv_2d(ctx, kernel, x, s0, s1, p0, p1, 1, 1));
    const ColumnFinish finish{bias != nullptr && bias->type == GGML_TYPE_F32 ? bias : nullptr, relu};
    const bool fused = bias == nullptr || finish.bias != nullptr;
    // A pointwise kernel over one image needs no patches: the image read as
    // pixels by channels is already the product's rows.
    const bool pointwise =
        kernel->ne[0] == 1 && kernel->ne[1] == 1 && s0 == 1 && s1 == 1 && p0 == 0 && p1 == 0;
    ggml_tensor* channels =
        ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], kernel->ne[3]);
    if (fused && pointwise && x->ne[3] == 1 && ggml_is_contiguous(x)) {
        ggml_tensor* pixels = ggml_transpose(ctx, ggml_reshape_2d(ctx, x, x->ne[0] * x->ne[1], x->ne[2]));
        if (ggml_tensor* r = blocked_f32_product(ctx, pixels, channels, nullptr, finish))
            return ggml_reshape_4d(ctx, r, x->ne[0], x->ne[1], kernel->ne[3], 1);
    }
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, s0, s1, p0, p1, 1, 1, true, GGML_TYPE_F32);
    ggml_tensor* patches = ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[3] * cols->ne[2] * cols->ne[1]);
    ggml_tensor* r = fused ? blocked_f32_product(ctx, patches, channels, nullptr, finish) : nullptr;
    const bool done = r != nullptr;
    if (!done) r = mul_mat_w(ctx, patches, channels);
    // [OW, OH, N, OC] to [OW, OH, OC, N]: the same bytes when N is 1.
    if (cols->ne[3] == 1) {
        r = ggml_reshape_4d(ctx, r, cols->ne[1], cols->ne[2], kernel->ne[3], 1);
    } else {
        r = ggml_reshape_4d(ctx, r, cols->ne[1], cols->ne[2], cols->ne[3], kernel->ne[3]);
        r = ggml_cont(ctx, ggml_permute(ctx, r, 0, 1, 3, 2));
    }
    return done ? r : finished(r);
}

// The last `keep` entries along dim 1 of a [d, n, B] tensor.
ggml_tensor* tail_frames(ggml_context* ctx, ggml_tensor* x, int64_t keep) {
    const int64_t skip = x->ne[1] - keep;
    return ggml_view_3d(ctx, x, x->ne[0], keep, x->ne[2], x->nb[1], x->nb[2],
                        static_cast<size_t>(skip) * x->nb[1]);
}

// Writes the last dst->ne[1] frames of x [d, n, B] into dst as part of graph.
void write_tail(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, ggml_tensor* dst) {
    ggml_build_forward_expand(graph, ggml_cpy(ctx, tail_frames(ctx, x, dst->ne[1]), dst));
}

// A [n, rows...] tensor of minus infinity shaped like `like` with n columns.
ggml_tensor* neg_inf_columns(ggml_context* ctx, ggml_tensor* like, int64_t n) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, like->ne[1], like->ne[2], like->ne[3]);
    return ggml_fill(ctx, t, -INFINITY);
}

// Drops `front` columns from the start and `back` from the end (dim 0).
ggml_tensor* drop_columns(ggml_context* ctx, ggml_tensor* x, int64_t front, int64_t back) {
    return ggml_view_4d(ctx, x, x->ne[0] - front - back, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2],
                        x->nb[3], static_cast<size_t>(front) * x->nb[0]);
}

ggml_tensor* glu_channels(ggml_context* ctx, ggml_tensor* y, int64_t d, int dim) {
    // First d channels times the sigmoid of the last d, along dim (0 or 1).
    ggml_tensor* a;
    ggml_tensor* b;
    if (dim == 0) {
        a = ggml_view_3d(ctx, y, d, y->ne[1], y->ne[2], y->nb[1], y->nb[2], 0);
        b = ggml_view_3d(ctx, y, d, y->ne[1], y->ne[2], y->nb[1], y->nb[2],
                         static_cast<size_t>(d) * y->nb[0]);
    } else {
        a = ggml_view_3d(ctx, y, y->ne[0], d, y->ne[2], y->nb[1], y->nb[2], 0);
        b = ggml_view_3d(ctx, y, y->ne[0], d, y->ne[2], y->nb[1], y->nb[2],
                         static_cast<size_t>(d) * y->nb[1]);
    }
    return sigmoid_gate(ctx, a, b);
}

}  // namespace

ggml_tensor* ffn_half_step(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                           ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
    ggml_tensor* h = layer_norm(ctx, x, norm_w, norm_b);
    h = silu(ctx, linear(ctx, h, w1, b1));
    h = linear(ctx, h, w2, b2);
    return add_residual(ctx, x, ggml_scale(ctx, h, 0.5f));
}

namespace {

// The shift of scores [L + 1, T_q, H, B] whose first column is zero: read
// row-major as T_q-wide rows, the first T_q values are skipped and the rest
// fall into place.
ggml_tensor* shift_zero_led(ggml_context* ctx, ggml_tensor* padded) {
    const int64_t l = padded->ne[0] - 1, tq = padded->ne[1], h = padded->ne[2], b = padded->ne[3];
    ggml_tensor* p = ggml_reshape_4d(ctx, padded, tq, l + 1, h, b);
    ggml_tensor* skipped =
        ggml_view_4d(ctx, p, tq, l, h, b, p->nb[1], p->nb[2], p->nb[3], static_cast<size_t>(tq) * p->nb[0]);
    return ggml_reshape_4d(ctx, ggml_cont(ctx, skipped), l, tq, h, b);
}

}  // namespace

ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores) {
    return shift_zero_led(ctx, ggml_pad_ext(ctx, scores, 1, 0, 0, 0, 0, 0, 0, 0));  // a zero column in front
}

namespace {

// Bands of query rows for the position scores, the fewest rows a band
// takes (below that the products' waits outweigh the positions they skip)
// and the step its rows are rounded up to: the blocked product's columns
// are laid out twelve at a time.
constexpr int64_t kPositionBands = 4;
constexpr int64_t kMinBandRows = 48;
constexpr int64_t kBandStep = 12;

// Rows a band for t_q query rows (the last band the rest): kPositionBands
// bands where the rest still has kMinBandRows rows, fewer where it would
// not, and 0 (one product) where no split leaves every band that many.
int64_t position_band_rows(int64_t t_q) {
    for (int64_t n = kPositionBands; n >= 2; --n) {
        const int64_t rows = ((t_q + n - 1) / n + kBandStep - 1) / kBandStep * kBandStep;
        if (rows < kMinBandRows) break;
        if (t_q - (t_q - 1) / rows * rows >= kMinBandRows) return rows;
    }
    return 0;
}

}  // namespace

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const LayerWeights& w,
                          const LayerOptions& opt, ggml_tensor* query_src, ggml_tensor* k, ggml_tensor* v) {
    const int64_t d = opt.d_model;
    const int64_t n_heads = opt.n_heads;
    const int64_t d_head = d / n_heads;
    const int64_t batch = x->ne[2];

    bool square = true;
    ggml_tensor* qsrc = x;
    int64_t t_kv = x->ne[1];
    if (k != nullptr && v != nullptr) {
        square = false;
        t_kv = k->ne[1];
    } else if (query_src != nullptr && query_src != x) {
        square = false;
        qsrc = query_src;
    }
    const int64_t t_q = qsrc->ne[1];
    ggml_tensor* p_src = opt.pos_proj != nullptr ? opt.pos_proj : pos;
    if (!square && p_src->ne[1] != t_q + t_kv - 1) {
        std::fprintf(stderr,
                     "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                     static_cast<long long>(p_src->ne[1]), static_cast<long long>(t_q + t_kv - 1));
        return nullptr;
    }

    ggml_tensor* q;
    if (square && w.qkv_w != nullptr) {
        // One product over x for the three, whose threads then share one
        // node's work: three products of d rows each waited at their own
        // end for the slowest thread, and packed x's columns for fewer rows.
        ggml_tensor* qkv = linear(ctx, x, w.qkv_w, w.qkv_b);  // [3d, T, B]
        const auto third = [&](int64_t i) {
            return ggml_view_3d(ctx, qkv, d, qkv->ne[1], qkv->ne[2], qkv->nb[1], qkv->nb[2],
                                static_cast<size_t>(i * d) * qkv->nb[0]);
        };
        q = third(0);
        k = third(1);
        v = third(2);
    } else {
        q = linear(ctx, qsrc, w.q_w, w.q_b);
        if (k == nullptr || v == nullptr) {
            k = linear(ctx, x, w.k_w, w.k_b);
            v = linear(ctx, x, w.v_w, w.v_b);
        }
    }
    ggml_tensor* p = opt.pos_proj != nullptr ? opt.pos_proj : project_positions(ctx, w, pos, opt);
    if (p == nullptr) return nullptr;
    const int64_t l = p->ne[1];

    // [d, T, B] (rows contiguous) as [d_head, H, T, B].
    const auto split_heads = [&](ggml_tensor* t) {
        return ggml_view_4d(ctx, t, d_head, n_heads, t->ne[1], t->ne[2],
                            static_cast<size_t>(d_head) * t->nb[0], t->nb[1], t->nb[2], 0);
    };
    const BiasedQueries biased = biased_query_heads(ctx, q, w.pos_bias_u, w.pos_bias_v, d_head, n_heads);
    ggml_tensor* q_u = biased.u;
    ggml_tensor* q_v = biased.v;
    if (q_u == nullptr) {
        q = split_heads(q);
        q_u = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q, w.pos_bias_u), 0, 2, 1, 3));
        q_v = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q, w.pos_bias_v), 0, 2, 1, 3));
    }
    ggml_tensor* kh = ggml_permute(ctx, split_heads(k), 0, 2, 1, 3);
    ggml_tensor* vh = ggml_permute(ctx, split_heads(v), 0, 2, 1, 3);
    const auto heads = [&] {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, p, d_head, n_heads, l, 1), 0, 2, 1, 3));
    };

    const bool windowed = opt.att_mask_mode != 1 && opt.att_context_left >= 0 && opt.att_context_right >= 0;
    const bool masked = (opt.att_mask_mode == 1 && opt.att_mask != nullptr) || opt.att_bias != nullptr;
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_head));
    ggml_tensor* bd;
    ggml_tensor* flash_mask = nullptr;
    if (!windowed && square && opt.use_flash && !masked && shifted_scores_fit(l, t_q, t_kv) &&
        p->ne[0] == d) {
        // The product reads each head's position rows in place as its
        // weights, and the mask takes the shift from the scores as they are:
        // no layout of the positions and no zero column.
        ggml_tensor* ph = ggml_view_3d(ctx, p, d_head, l, n_heads, p->nb[1], d_head * p->nb[0], 0);
        // In bands of query rows, each product over the positions its rows
        // reach: parakeet's 376 frames in four bands take 62% of the scores
        // one product over all 751 positions computes.
        const int64_t band_rows = position_band_rows(t_q);
        if (opt.banded_positions && t_q >= kPositionBands * kMinBandRows && band_rows > 0)
            flash_mask = banded_shifted_scores_mask(ctx, ph, q_v, t_kv, scale, band_rows, &q_u);
        if (flash_mask == nullptr)
            if (ggml_tensor* scores = blocked_f32_product(ctx, ph, q_v))  // [L, T_q, H, B]
                flash_mask = shifted_scores_mask_unled(ctx, scores, t_kv, scale);
    }
    if (flash_mask != nullptr) {
        bd = nullptr;
    } else if (!windowed) {
        // A zero position row in front gives the scores the zero column the
        // shift needs, without a pass over all of them.
        ggml_tensor* ph = heads_zero_led(ctx, p, d_head, n_heads);
        if (ph == nullptr) ph = ggml_pad_ext(ctx, heads(), 0, 0, 1, 0, 0, 0, 0, 0);
        bd = mul_mat_w(ctx, ph, q_v);  // [L + 1, T_q, H, B]
        if (square && opt.use_flash && !masked) flash_mask = shifted_scores_mask(ctx, bd, t_kv, scale);
        if (flash_mask == nullptr) bd = shift_zero_led(ctx, bd);
    } else {
        ggml_tensor* ph = heads();
        bd = mul_mat_w(ctx, ph, q_v);  // [L, T_q, H, B]
        // Pad the window's table back to the full 2·T_q - 1 layout, minus
        // infinity outside the window, so the ordinary shift applies.
        const int64_t e_l = t_q - 1 - opt.att_context_left;
        const int64_t e_r = t_q - 1 - opt.att_context_right;
        if (e_l > 0) bd = ggml_concat(ctx, neg_inf_columns(ctx, bd, e_l), bd, 0);
        if (e_l < 0) bd = drop_columns(ctx, bd, -e_l, 0);
        if (e_r > 0) bd = ggml_concat(ctx, bd, neg_inf_columns(ctx, bd, e_r), 0);
        if (e_r < 0) bd = drop_columns(ctx, bd, 0, -e_r);
        if (!ggml_is_contiguous(bd)) bd = ggml_cont(ctx, bd);
        bd = rel_shift(ctx, bd);
    }
    if (flash_mask == nullptr) {
        bd = ggml_view_4d(ctx, bd, t_kv, t_q, n_heads, batch, bd->nb[1], bd->nb[2], bd->nb[3], 0);
        bd = ggml_cont(ctx, bd);
        if (opt.att_mask_mode == 1 && opt.att_mask != nullptr) bd = ggml_add(ctx, bd, opt.att_mask);
        if (opt.att_bias != nullptr) bd = ggml_add(ctx, bd, opt.att_bias);
    }

    ggml_tensor* o;
    if (square && opt.use_flash) {
        ggml_tensor* mask =
            flash_mask != nullptr ? flash_mask : ggml_cast(ctx, ggml_scale(ctx, bd, scale), GGML_TYPE_F16);
        int32_t kv_type = opt.flash_kv_type;
        if (kv_type == kFlashKvAuto) kv_type = auto_flash_kv_type(w.k_w);
        if (kv_type != GGML_TYPE_F32) {
            kh = ggml_cast(ctx, kh, static_cast<ggml_type>(kv_type));
            vh = ggml_cast(ctx, vh, static_cast<ggml_type>(kv_type));
        }
        o = encoder_attention(ctx, q_u, kh, vh, mask, scale);  // [d_head, H, T_q, B]
    } else {
        ggml_tensor* scores = ggml_add(ctx, ggml_mul_mat(ctx, kh, q_u), bd);  // [T_kv, T_q, H, B]
        ggml_tensor* a = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [T_kv, d_head, H, B]
        o = ggml_mul_mat(ctx, vt, a);                                         // [d_head, T_q, H, B]
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
    }
    ggml_tensor* by_head = o;
    o = ggml_reshape_3d(ctx, o, d, t_q, batch);
    ggml_tensor* out = linear(ctx, o, w.out_w, w.out_b);
    // The attention node writes its output as the output projection's
    // columns itself, where that product is the blocked one (over all of a
    // batch's frames as one, a reshape of it): no pass lays it out again.
    const bool reshaped = out->op == GGML_OP_RESHAPE;
    if (ggml_tensor* columns = encoder_attention_columns(ctx, by_head))
        if (ggml_tensor* over = blocked_product_over(ctx, reshaped ? out->src[0] : out, columns))
            return reshaped ? ggml_reshape(ctx, over, out) : over;
    return out;
}

int32_t auto_flash_kv_type(const ggml_tensor* k_w) {
    if (k_w == nullptr || k_w->type == GGML_TYPE_F32) return GGML_TYPE_F32;
    // Weights in the CPU's memory (F16 or BF16, or their copies of a
    // quantised file) leave the keys and values F32 where the CPU's own
    // attention node takes them: casting them to F16 would hand the attention
    // to ggml's flash node, several times slower on long windows, for nothing.
    // A device's host buffer (pinned memory) is readable from the CPU but the
    // attention runs on that device, so it is not the CPU's. The CPU's own
    // buffer type (and the host pool's, which copies it) names no device.
    bool cpu = k_w->data != nullptr;
    if (k_w->buffer != nullptr) {
        ggml_backend_dev_t dev = ggml_backend_buft_get_device(ggml_backend_buffer_get_type(k_w->buffer));
        cpu = ggml_backend_buffer_is_host(k_w->buffer) &&
              (dev == nullptr || ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU);
    }
    return cpu && cpu_kernels() != CpuKernels::portable ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

bool conv_padding_fits(const char* who, int32_t kernel, int32_t left, int32_t right) {
    if (kernel < 1) {
        log_printf(kLogError, "%s: conv_kernel (%d) must be positive", who, kernel);
        return false;
    }
    if (left < 0 || right < 0) {
        if (kernel % 2 == 1) return true;
        log_printf(kLogError, "%s: conv_kernel (%d) must be odd", who, kernel);
        return false;
    }
    if (int64_t{left} + right == int64_t{kernel} - 1) return true;
    log_printf(kLogError, "%s: conv_context_left (%d) + conv_context_right (%d) must be conv_kernel - 1 (%d)",
               who, left, right, kernel - 1);
    return false;
}

namespace {

// The module without leaving x's [d, T, B] layout, for the common case of
// pointwise products, a symmetric padding, no frames masked and the folded
// batch norm: ggml's depthwise node wants [T, d] and the copies there and
// back cost more than the convolution.
ggml_tensor* conv_module_channels_first(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                                        int padding) {
    const int64_t d = x->ne[0];
    ggml_tensor* y = linear(ctx, x, ggml_reshape_2d(ctx, w.pw1_w, d, 2 * d), w.pw1_b);  // [2d, T, B]
    ggml_tensor* g = gated_depthwise_silu(ctx, w.dw_w, y, padding, w.dw_b, w.bn_scale, w.bn_shift);
    if (g == nullptr) {
        g = conv1d_depthwise_channels_first(ctx, w.dw_w, glu_channels(ctx, y, d, 0), padding);  // [d, T, B]
        if (w.dw_b != nullptr) g = ggml_add(ctx, g, ggml_reshape_2d(ctx, w.dw_b, d, 1));
        g = ggml_mul(ctx, g, ggml_reshape_2d(ctx, w.bn_scale, d, 1));
        g = ggml_silu(ctx, ggml_add(ctx, g, ggml_reshape_2d(ctx, w.bn_shift, d, 1)));
    }
    ggml_tensor* out = linear(ctx, g, ggml_reshape_2d(ctx, w.pw2_w, d, d), w.pw2_b);
    // The gated node writes its output as the second product's columns
    // itself, where that product is the blocked one (over all of a batch's
    // frames as one, a reshape of it): no pass lays the output out again.
    const bool reshaped = out->op == GGML_OP_RESHAPE;
    if (ggml_tensor* columns = gated_depthwise_silu_columns(ctx, g))
        if (ggml_tensor* over = blocked_product_over(ctx, reshaped ? out->src[0] : out, columns))
            return reshaped ? ggml_reshape(ctx, over, out) : over;
    return out;
}

}  // namespace

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const LayerOptions& opt) {
    const int64_t d = x->ne[0];
    const int64_t batch = x->ne[2];
    const int64_t kernel = opt.conv_kernel;

    int64_t left = opt.conv_pad_left, right = opt.conv_pad_right;
    if (left < 0 || right < 0) left = right = (kernel - 1) / 2;
    if (opt.conv_flags[0] && opt.conv_flags[1] && left == right && opt.conv_time_mask == nullptr &&
        opt.conv_norm != 1)
        return conv_module_channels_first(ctx, x, w, static_cast<int>(left));

    ggml_tensor* g;
    if (opt.conv_flags[0]) {
        ggml_tensor* y = linear(ctx, x, ggml_reshape_2d(ctx, w.pw1_w, d, 2 * d), w.pw1_b);  // [2d, T, B]
        g = ggml_permute(ctx, glu_channels(ctx, y, d, 0), 1, 0, 2, 3);                      // [T, d, B]
    } else {
        ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, x));   // [T, d, 1]
        ggml_tensor* y = conv1d_im2col(ctx, w.pw1_w, xt, 1, 0, 1);  // [T, 2d, 1]
        if (w.pw1_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.pw1_b, 1, 2 * d));
        g = glu_channels(ctx, y, d, 1);
    }
    g = ggml_cont(ctx, g);
    if (opt.conv_time_mask != nullptr) g = ggml_mul(ctx, g, opt.conv_time_mask);

    int conv_pad = static_cast<int>(left);
    if (left != right) {
        if (opt.conv_cache != nullptr) {
            if (left > 0) g = ggml_concat(ctx, opt.conv_cache, g, 0);
            if (opt.conv_cache_dst != nullptr && opt.graph != nullptr) {
                ggml_tensor* tail = ggml_view_3d(ctx, g, left, g->ne[1], g->ne[2], g->nb[1], g->nb[2],
                                                 static_cast<size_t>(g->ne[0] - left) * g->nb[0]);
                ggml_build_forward_expand(opt.graph, ggml_cpy(ctx, tail, opt.conv_cache_dst));
            }
        } else if (left > 0) {
            g = ggml_pad_ext(ctx, g, static_cast<int>(left), 0, 0, 0, 0, 0, 0, 0);
        }
        if (right > 0) g = ggml_pad_ext(ctx, g, 0, static_cast<int>(right), 0, 0, 0, 0, 0, 0);
        conv_pad = 0;
    }

    ggml_tensor* y;
    if (opt.conv_flags[1]) {
        ggml_tensor* kf = w.dw_w->type == GGML_TYPE_F32 ? w.dw_w : ggml_cast(ctx, w.dw_w, GGML_TYPE_F32);
        kf = ggml_reshape_4d(ctx, kf, kernel, 1, 1, d);
        ggml_tensor* gv = ggml_reshape_4d(ctx, g, g->ne[0], 1, d, batch);
        y = ggml_conv_2d_dw_direct(ctx, kf, gv, 1, 1, conv_pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], d, batch);
    } else {
        y = conv1d_depthwise(ctx, w.dw_w, g, 1, conv_pad, 1);
    }
    if (w.dw_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.dw_b, 1, d));

    if (opt.conv_norm == 1) {
        y = layer_norm(ctx, ggml_cont(ctx, ggml_transpose(ctx, y)), w.conv_ln_w, w.conv_ln_b);
        y = ggml_cont(ctx, ggml_transpose(ctx, y));
    } else {
        y = channel_affine(ctx, y, w.bn_scale, w.bn_shift);
    }
    y = ggml_silu(ctx, y);

    if (opt.conv_flags[0]) {
        y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [d, T, B]
        return linear(ctx, y, ggml_reshape_2d(ctx, w.pw2_w, d, d), w.pw2_b);
    }
    y = conv1d_im2col(ctx, w.pw2_w, y, 1, 0, 1);  // [T, d, 1]
    if (w.pw2_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.pw2_b, 1, d));
    return ggml_cont(ctx, ggml_transpose(ctx, y));
}

ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const LayerWeights& w,
                   const LayerOptions& opt, const Observer* observer) {
    auto checkpoint = [&](const char* name, ggml_tensor* node) {
        if (observer != nullptr && observer->callback != nullptr)
            observer->callback(observer->user, name, node);
    };

    x = ffn_half_step(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_linear1_w, w.ff1_linear1_b, w.ff1_linear2_w,
                      w.ff1_linear2_b);
    checkpoint("after_ff1", x);

    ggml_tensor* h = layer_norm(ctx, x, w.attn_norm_w, w.attn_norm_b);
    ggml_tensor* a;
    if (opt.x_cache == nullptr) {
        a = rel_pos_mhsa(ctx, h, pos, w, opt, nullptr, nullptr, nullptr);
    } else if (opt.k_cache == nullptr || opt.v_cache == nullptr) {
        ggml_tensor* xc = ggml_concat(ctx, opt.x_cache, h, 1);
        if (opt.x_cache_dst != nullptr && opt.graph != nullptr)
            write_tail(ctx, opt.graph, xc, opt.x_cache_dst);
        a = rel_pos_mhsa(ctx, xc, pos, w, opt, h, nullptr, nullptr);
    } else {
        ggml_tensor* k = ggml_concat(ctx, opt.k_cache, linear(ctx, h, w.k_w, w.k_b), 1);
        ggml_tensor* v = ggml_concat(ctx, opt.v_cache, linear(ctx, h, w.v_w, w.v_b), 1);
        if (opt.k_cache_dst != nullptr && opt.v_cache_dst != nullptr && opt.graph != nullptr) {
            write_tail(ctx, opt.graph, k, opt.k_cache_dst);
            write_tail(ctx, opt.graph, v, opt.v_cache_dst);
        }
        a = rel_pos_mhsa(ctx, h, pos, w, opt, nullptr, k, v);
    }
    // The attention has already said why (a positional table of the wrong length).
    if (a == nullptr) return nullptr;
    x = add_residual(ctx, x, a);
    checkpoint("after_attn", x);

    x = add_residual(ctx, x, conv_module(ctx, layer_norm(ctx, x, w.conv_norm_w, w.conv_norm_b), w, opt));
    checkpoint("after_conv", x);

    x = ffn_half_step(ctx, x, w.ff2_norm_w, w.ff2_norm_b, w.ff2_linear1_w, w.ff2_linear1_b, w.ff2_linear2_w,
                      w.ff2_linear2_b);
    checkpoint("after_ff2", x);

    ggml_tensor* y = layer_norm(ctx, x, w.out_norm_w, w.out_norm_b);
    checkpoint("out", y);
    return y;
}

ggml_tensor* pad_pre_encode_input(bool causal, ggml_context* ctx, ggml_tensor* x) {
    if (!causal) return x;
    return ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0);
}

namespace {

struct PreEncodeNamer {
    const char* prefix;
    ggml_tensor* operator()(ggml_tensor* t, const char* name) const {
        if (prefix == nullptr) return t;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s.%s", prefix, name);
        return name_tensor(t, buf);
    }
};

ggml_tensor* stage_mask(ggml_context* ctx, ggml_tensor* y, const char* name, PreEncodeMasks* masks,
                        ggml_tensor* PreEncodeMasks::*slot) {
    if (masks == nullptr) return y;
    ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, y->ne[1], 1, y->ne[3]);
    ggml_set_name(m, name);
    ggml_set_input(m);
    masks->*slot = m;
    return ggml_mul(ctx, y, m);
}

}  // namespace

ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel, ConvFlags flags,
                        const char* name_prefix, const char* family, PreEncodeMasks* masks_out) {
    const PreEncodeNamer nm{name_prefix};
    const bool causal = flags[3] != 0;
    const int c = causal ? 0 : 1;

    ggml_tensor* x = nm(transposed(ctx, mel), "mel_t");  // [n_mels, T, 1, B]

    x = pad_pre_encode_input(causal, ctx, x);
    // The first layer and the next one's depthwise convolution in one node,
    // where nothing comes between them (no mask, no causal padding): the
    // first layer's output, the encoder's largest activation, is then never
    // written out whole and read back.
    ggml_tensor* front = !causal && masks_out == nullptr && flags[2] && w.conv2_w->type == GGML_TYPE_F32
                             ? subsampling_front_3x3_s2(ctx, w.conv0_w, w.conv0_b, w.conv2_w, w.conv2_b, x, c)
                             : nullptr;
    ggml_tensor* y = front;
    if (front == nullptr) {
        y = nm(conv_2d(ctx, w.conv0_w, x, 2, 2, c, c, w.conv0_b, true), "relu0");
        y = stage_mask(ctx, y, "pre_encode.valid_mask.s1", masks_out, &PreEncodeMasks::s1);
    }

    struct Stage {
        ggml_tensor* dw_w;
        ggml_tensor* dw_b;
        ggml_tensor* pw_w;
        ggml_tensor* pw_b;
        const char* dw_name;
        const char* relu_name;
        const char* mask_name;
        ggml_tensor* PreEncodeMasks::*slot;
    };
    const Stage stages[2] = {
        {w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, "conv2", "relu3", "pre_encode.valid_mask.s2",
         &PreEncodeMasks::s2},
        {w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, "conv5", "relu6", "pre_encode.valid_mask.s3",
         &PreEncodeMasks::s3},
    };
    for (const Stage& s : stages) {
        y = pad_pre_encode_input(causal, ctx, y);
        if (front != nullptr && &s == stages) {
            y = nm(front, s.dw_name);
        } else if (flags[2]) {
            ggml_tensor* kf = s.dw_w->type == GGML_TYPE_F32 ? s.dw_w : ggml_cast(ctx, s.dw_w, GGML_TYPE_F32);
            y = nm(depthwise_conv2d_3x3_s2(ctx, kf, y, c, s.dw_b), s.dw_name);
        } else {
            y = conv2d_depthwise_im2col(ctx, s.dw_w, y, 2, 2, c, c, 1, 1);
            y = nm(add_channel_bias(ctx, y, s.dw_b), s.dw_name);
        }
        y = nm(conv_2d(ctx, s.pw_w, y, 1, 1, 0, 0, s.pw_b, true), s.relu_name);
        y = stage_mask(ctx, y, s.mask_name, masks_out, s.slot);
    }

    const int64_t f = y->ne[0], t = y->ne[1], ch = y->ne[2], batch = y->ne[3];
    if (w.out_w->ne[0] != f * ch) {
        log_printf(kLogError, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                   family != nullptr ? family : "conformer", static_cast<long long>(f * ch),
                   static_cast<long long>(w.out_w->ne[0]));
        return nullptr;
    }
    y = nm(ggml_permute(ctx, y, 0, 2, 1, 3), "permuted");  // [F', C, T', B]
    y = nm(ggml_cont(ctx, y), "flat_pre");
    y = nm(ggml_reshape_3d(ctx, y, f * ch, t, batch), "flat");
    y = nm(mul_mat_w(ctx, w.out_w, y), "linear");
    if (w.out_b != nullptr) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, w.out_b, w.out_b->ne[0], 1, 1, 1));
    return nm(y, "out");
}

}  // namespace transcribe::conformer
