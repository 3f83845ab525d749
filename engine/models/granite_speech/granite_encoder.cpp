// Stacked mel rows, the conformer encoder and the Q-Former projector of the
// granite_speech family, and running both graphs for one utterance.
#include "engine/models/granite_speech/granite_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "engine/core/nn/conformer.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/shaw_attention.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "ggml-backend.h"

namespace transcribe::granite {
namespace {

// Builds two ggml graphs, an encoder and a windowed projector, and runs them one after the other
// for a single utterance. encode_and_project drives both: it uploads the mel rows, computes the
// encoder, copies the result to the host in s.enc_out, then feeds that copy to the projector and
// leaves the embeddings in s.audio. Both graphs take their memory from the session's one
// scheduler, so the encoder output has to be read back before the projector is allocated. The two
// builders report failure through a null graph in the struct they return, which the caller tests
// before using anything else.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

bool in_list(const std::vector<int32_t>& list, int32_t value) {
    for (int32_t v : list) {
        if (v == value) return true;
    }
    return false;
}

}  // namespace

// The result can come back half filled: inputs, taps and even `out` may be set while `graph` is
// still null, so `graph` is the field that tells success.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t) {
    EncoderGraph r;
    if (ctx == nullptr || t < 1) {
        log_printf(kLogError, "granite encoder: invalid arg (T=%d)", t);
        return r;
    }
    const int32_t L = hp.enc_n_layers;
    // Only the base part of r is assigned here. It has to happen before r.attention() and r.mel_in
    // are used below, since both read what this call created.
    static_cast<granite_conformer::EncoderInputs&>(r) = granite_conformer::encoder_inputs(ctx, hp, t);
    const granite_conformer::Shape shape = granite_conformer::shape_of(hp);
    const granite_conformer::AttentionInputs in = r.attention(hp);
    ggml_tensor* x = linear(ctx, r.mel_in, w.input_linear_w, w.input_linear_b);
    r.input_linear_out = debug::keep_for_dump(name_tensor(x, "enc.input_linear.out"));
    std::vector<ggml_tensor*> kept;
    for (int32_t b = 0; b < L; ++b) {
        x = granite_conformer::block_forward(ctx, x, w.enc[static_cast<size_t>(b)], shape, in, t);
        if (x == nullptr) return r;
        // Layer numbers in the list start at 1, so an entry of 3 keeps the output of b = 2. The
        // tensor is kept before the bypass is added, so an entry equal to L / 2 selects the
        // block's plain output.
        if (in_list(hp.cat_hidden_layers, b + 1)) kept.push_back(x);
        // After the first half of the stack the CTC probabilities are projected back to the hidden
        // width and added to x, so later blocks see them. With L = 16 this follows b = 7; with L =
        // 1 the half is 0 and no bypass is built.
        if (b + 1 == L / 2) {
            ggml_tensor* p = ggml_soft_max(ctx, linear(ctx, x, w.ctc_w, w.ctc_b));
            x = ggml_add(ctx, x, linear(ctx, p, w.bypass_w, w.bypass_b));
        }
        // With L = 16 the taps are b = 0, 8 and 15. The middle one is the first block that ran on
        // the bypassed input, not the block the bypass follows.
        if (b == 0 || b == L / 2 || b == L - 1) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%d.out", b);
            // The copy gives the tap a node of its own, so naming it leaves x, which the next
            // block consumes, untouched.
            ggml_tensor* tap = ggml_cont(ctx, x);
            r.dumps.push_back(debug::keep_for_dump(name_tensor(tap, name)));
        }
    }
    ggml_tensor* out = nullptr;
    // Concatenation runs along dim 0, so widths add up while the frame count stays: two kept
    // layers of width 1024 and the final one give 3072. The order is that of the blocks, whatever
    // the order of the list, with the last block's output at the end.
    for (ggml_tensor* k : kept) out = out == nullptr ? k : ggml_concat(ctx, out, k, 0);
    out = out == nullptr ? x : ggml_concat(ctx, out, x, 0);
    r.out = name_tensor(out, "enc.out");
    // Marking it as an output keeps the allocator from reusing its memory for later nodes, so it
    // can still be read after the compute.
    ggml_set_output(r.out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log_printf(kLogError, "granite encoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(gf, r.out);
    ggml_build_forward_expand(gf, r.input_linear_out);
    // Nothing downstream of r.out reads the copied taps, so they would be missing from the graph
    // without being expanded here.
    for (ggml_tensor* d : r.dumps) ggml_build_forward_expand(gf, d);
    r.graph = gf;
    return r;
}

ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                               int32_t n_heads, int32_t head_dim) {
    const int64_t n_q = q->ne[1], n_kv = k->ne[1], batch = q->ne[2];
    // Splits the width into heads and moves the head axis outward: with 1024 features and 16
    // heads, [1024, n, B] becomes [64, 16, n, B] and then [64, n, 16, B]. The permute is only a
    // view, so it is made contiguous for the multiplications and reshapes that follow.
    auto heads = [&](ggml_tensor* y, int64_t n) {
        y = ggml_reshape_4d(ctx, ggml_cont(ctx, y), head_dim, n_heads, n, batch);
        return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [hd, n, heads, B]
    };
    ggml_tensor* qh = heads(q, n_q);
    ggml_tensor* kh = heads(k, n_kv);
    ggml_tensor* vh = heads(v, n_kv);
    // The softmax runs over dim 0, the keys, so each query's weights sum to 1. With head_dim 64
    // the scores are first scaled by 1/8.
    ggml_tensor* s =
        ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, kh, qh), nullptr,
                          1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f);  // [n_kv, n_q, ...]
    // ggml_mul_mat contracts dim 0 of both operands, so the values are turned to have n_kv first,
    // like the scores.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));          // [n_kv, hd, ...]
    ggml_tensor* o = ggml_mul_mat(ctx, vt, s);                                    // [hd, n_q, ...]
    // The heads go back next to head_dim, so that the reshape joins the parts of one query and
    // does not mix queries.
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                         // [hd, heads, n_q]
    return ggml_reshape_3d(ctx, o, static_cast<int64_t>(head_dim) * n_heads, n_q, batch);
}

ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t t) {
    ProjectorGraph r;
    const int32_t Q = hp.prj_hidden, heads = hp.prj_n_heads;
    // Guards the division against zero heads. The product test below then catches a remainder:
    // 1000 / 16 gives 62, and 62 * 16 = 992 is not 1000.
    const int32_t head_dim = heads > 0 ? Q / heads : 0;
    if (heads < 1 || head_dim * heads != Q) {
        log_printf(kLogError, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", Q, heads);
        return r;
    }
    if (ctx == nullptr || t < 1) {
        log_printf(kLogError, "granite projector: invalid arg (T=%d)", t);
        return r;
    }
    const int32_t win = hp.window_size, e = hp.window_size / hp.downsample_rate;
    const int64_t C = hp.prj_encoder_hidden;
    const float eps = hp.prj_layer_norm_eps;
    // Rounds up to whole windows. For t = 100, win = 15 and e = 3 that is 7 windows, 21 audio
    // embeddings and 5 padding frames.
    r.n_windows = (t + win - 1) / win;
    r.n_audio = r.n_windows * e;
    r.pad = r.n_windows * win - t;
    r.enc_in = graph_input(ctx, GGML_TYPE_F32, {C, t}, "proj.enc_in");
    ggml_tensor* frames = r.enc_in;
    if (r.pad > 0) {
        r.enc_pad = graph_input(ctx, GGML_TYPE_F32, {C, r.pad}, "proj.enc_pad");
        frames = ggml_concat(ctx, frames, r.enc_pad, 1);
    }
    // Each window becomes one batch entry, so the attention below stays within its own win frames
    // and never crosses into a neighbour.
    frames = ggml_reshape_3d(ctx, frames, C, win, r.n_windows);
    ggml_tensor* q = ggml_reshape_2d(ctx, w.query, Q, kQueries);
    if (q->type != GGML_TYPE_F32) q = ggml_cast(ctx, q, GGML_TYPE_F32);
    // This norm is applied to the queries ahead of the blocks, although its tensors are bound
    // under the name final_norm.
    q = norm(ctx, q, w.qformer_norm_w, w.qformer_norm_b, eps);
    // Every window starts from the same queries. The repeat needs e to be a multiple of kQueries;
    // validate() demands that they are equal.
    ggml_tensor* h = ggml_repeat_4d(ctx, q, Q, e, r.n_windows, 1);
    for (const QFormerBlock& l : w.qformer) {
        ggml_tensor* a =
            qformer_attention(ctx, linear(ctx, h, l.sa_q_w, l.sa_q_b), linear(ctx, h, l.sa_k_w, l.sa_k_b),
                              linear(ctx, h, l.sa_v_w, l.sa_v_b), heads, head_dim);
        // Normalisation comes after the residual sum, here and in the two steps below.
        h = norm(ctx, ggml_add(ctx, linear(ctx, a, l.sa_out_w, l.sa_out_b), h), l.norm_sa_w, l.norm_sa_b,
                 eps);
        // Queries come from h, keys and values from the encoder frames, whose width C the k and v
        // projections bring to Q.
        a = qformer_attention(ctx, linear(ctx, h, l.ca_q_w, l.ca_q_b),
                              linear(ctx, frames, l.ca_k_w, l.ca_k_b),
                              linear(ctx, frames, l.ca_v_w, l.ca_v_b), heads, head_dim);
        h = norm(ctx, ggml_add(ctx, linear(ctx, a, l.ca_out_w, l.ca_out_b), h), l.norm_ca_w, l.norm_ca_b,
                 eps);
        ggml_tensor* f = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, h, l.ffn_up_w, l.ffn_up_b)), l.ffn_down_w,
                                l.ffn_down_b);
        h = norm(ctx, ggml_add(ctx, f, h), l.norm_ffn_w, l.norm_ffn_b, eps);
    }
    r.qformer_out = debug::keep_for_dump(name_tensor(h, "proj.qformer.out"));
    // The windows are laid end to end in time order, [Q, e, n_windows] to [Q, n_audio], before the
    // projection to the decoder's width.
    ggml_tensor* out =
        linear(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, h), Q, r.n_audio), w.proj_linear_w, w.proj_linear_b);
    r.out = name_tensor(out, "proj.out");
    ggml_set_output(out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 4096, false);
    if (gf == nullptr) {
        log_printf(kLogError, "granite projector: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(gf, r.out);
    ggml_build_forward_expand(gf, r.qformer_out);
    r.graph = gf;
    return r;
}

// `mel` must hold t * enc_input_dim floats, the amount uploaded below. Failed allocations return
// the out-of-memory status; failed graph building or computing returns TRANSCRIBE_ERR_GGUF_LOAD.
transcribe_status encode_and_project(GraniteSession& s, const std::vector<float>& mel, int32_t t,
                                     const char* who) {
    const GraniteModel& m = model_of(s);
    const Hparams& hp = m.hparams;
    const bool dumps = debug::dump_active();
    if (causal_lm::renew_graph_ctx(s, 32) != TRANSCRIBE_OK) {
        log_printf(kLogError, "%s: compute context allocation failed — out of memory.", who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const EncoderGraph eg = build_encoder_graph(s.batch_ctx, m.weights, hp, t);
    if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m, who)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s.batch_sched, eg.graph)) {
        log_printf(kLogError, "%s: encoder graph allocation failed — out of memory.", who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (dumps) {
        const int64_t shape[2] = {t, hp.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", mel.data(), static_cast<int64_t>(mel.size()), shape, 2, "encoder");
    }
    // Inputs have no backend memory until the scheduler has allocated the graph, so uploads come
    // after that.
    ggml_backend_tensor_set(eg.mel_in, mel.data(), 0,
                            static_cast<size_t>(t) * hp.enc_input_dim * sizeof(float));
    granite_conformer::set_attention_inputs(eg, hp);
    const int64_t t0 = ggml_time_us();
    ggml_status status = s.backends.compute(s.batch_sched, eg.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "%s: encoder graph compute failed (%d)", who, static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.encoder_us = ggml_time_us() - t0;
    if (dumps) {
        debug::dump_tensor("enc.input_linear.out", eg.input_linear_out, "encoder");
        for (ggml_tensor* d : eg.dumps) debug::dump_tensor(ggml_get_name(d), d, "encoder");
        debug::dump_tensor("enc.out", eg.out, "encoder");
    }
    // Copied to the host now, because allocating the projector on the same scheduler gives up the
    // encoder's buffers.
    s.enc_out.resize(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

    ggml_init_params p{};
    p.mem_size = size_t{16} << 20;
    // The 16 MiB hold only tensor and graph descriptions; the data lives in the scheduler's
    // buffers.
    p.no_alloc = true;
    ggml_context* pctx = ggml_init(p);
    if (pctx == nullptr) {
        log_printf(kLogError, "%s: projector compute context allocation failed — out of memory.", who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Frees the context on each return below. The tensors in pg die with it, so results must be
    // copied out first.
    std::unique_ptr<ggml_context, void (*)(ggml_context*)> owner(pctx, ggml_free);
    const ProjectorGraph pg = build_projector_graph(pctx, m.weights, hp, t);
    if (pg.graph == nullptr || pg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s.batch_sched, pg.graph)) {
        log_printf(kLogError, "%s: projector graph allocation failed — out of memory.", who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Fits only if the encoder's output width equals prj_encoder_hidden, the width enc_in was
    // built with.
    ggml_backend_tensor_set(pg.enc_in, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    if (pg.enc_pad != nullptr) {
        // Graph inputs start with undefined contents, so the padding frames have to be written as
        // zeros.
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
        ggml_backend_tensor_set(pg.enc_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
    const int64_t t1 = ggml_time_us();
    status = s.backends.compute(s.batch_sched, pg.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "%s: projector graph compute failed (%d)", who, static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.encoder_us += ggml_time_us() - t1;
    if (dumps) {
        debug::dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
        debug::dump_tensor("proj.out", pg.out, "projector");
    }
    s.n_audio = pg.n_audio;
    s.audio.resize(static_cast<size_t>(ggml_nelements(pg.out)));
    ggml_backend_tensor_get(pg.out, s.audio.data(), 0, s.audio.size() * sizeof(float));
    // Done after the last read, since the reset drops the graph's allocations.
    ggml_backend_sched_reset(s.batch_sched);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
