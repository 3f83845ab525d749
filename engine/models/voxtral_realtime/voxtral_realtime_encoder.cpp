// Encoder graphs of the Voxtral Realtime family and its chunked encoder.
#include "engine/models/voxtral_realtime/voxtral_realtime_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "ggml-backend.h"

namespace transcribe::voxtral_realtime {
namespace {

// Builds the graphs that turn mel frames into audio tokens for the decoder, for whole clips and
// for chunks, and runs the chunked ones. Both forms share the layer code: rotary attention, a
// gated feed-forward part and a projector that joins neighbouring frames into one token. Where the
// whole-clip graph pads the start with zeros, the chunked one takes the tail of the previous
// chunk, and its attention reads earlier keys and values from a cache. ChunkEncoder carries that
// state, so reset comes before the first push and pushes must follow in time order.
ggml_tensor* bias_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
    return ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, b, 1, b->ne[0])));
}

// Time-major mel [n, M, B] -> [d, T_enc, B] through both causal convolutions.
ggml_tensor* embed(ggml_context* ctx, const Weights& w, ggml_tensor* x) {
    const int64_t B = x->ne[2];
    // Two zeros in front and none behind keep the length at n under a kernel of three, and no
    // output sees a later frame.
    x = ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0);
    x = bias_gelu(ctx, conv1d_im2col(ctx, w.conv0_w, x, 1, 0, 1), w.conv0_b);
    // One zero in front of a stride of two: 16 frames become 17 and give 8 outputs, the count
    // encoder_frames works out.
    x = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);
    x = bias_gelu(ctx, conv1d_im2col(ctx, w.conv1_w, x, 2, 0, 1), w.conv1_b);
    x = ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], B);
    return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
}

// The tensors keep the layout [h, nH, T, B], in which a frame's heads lie side by side. The
// chunked encoder stores k and v like this, one cache row of h * nH values per frame; attention
// wants the two middle dimensions swapped.
struct Qkv {
    ggml_tensor* q;
    ggml_tensor* k;
    ggml_tensor* v;
};

// Norm, projections and rotation of x [d, T, B]: each [h, nH, T, B].
Qkv project(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const Hparams& hp,
            ggml_tensor* positions) {
    const int64_t h = hp.enc_head_dim, nh = hp.enc_n_heads, T = x->ne[1], B = x->ne[2];
    ggml_tensor* a = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), l.norm_attn);
    auto shape = [&](ggml_tensor* y) { return ggml_reshape_4d(ctx, y, h, nh, T, B); };
    auto rope = [&](ggml_tensor* y) {
        return ggml_rope_ext(ctx, y, positions, nullptr, static_cast<int>(h), GGML_ROPE_TYPE_NEOX,
                             hp.enc_max_position_embeddings, hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f,
                             1.0f);
    };
    Qkv r;
    r.q = rope(shape(linear(ctx, a, l.q_w, l.q_b)));
    // Keys are rotated before the chunked encoder caches them, so a cached key keeps the rotation
    // of its absolute position and is not rotated again when read. Values carry no rotation.
    r.k = rope(shape(linear(ctx, a, l.k_w, nullptr)));
    r.v = shape(linear(ctx, a, l.v_w, l.v_b));
    return r;
}

// q [h, Tq, nH, B] over k, v [h, Tk, nH, B] -> [A, Tq, B].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                       const Hparams& hp, bool flash) {
    const int64_t h = hp.enc_head_dim, nh = hp.enc_n_heads, T = q->ne[1], B = q->ne[3];
    const float s = 1.0f / std::sqrt(static_cast<float>(h));
    ggml_tensor* o = nullptr;
    if (flash) {
        o = ggml_flash_attn_ext(ctx, q, k, v, mask, s, 0.0f, 0.0f);  // [h, nH, T, B]
        ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
    } else {
        // The chunked encoder passes k as a view with gaps between its rows, so it is made
        // contiguous first. The mask is added to the scores: 0 leaves a pair alone and minus
        // infinity removes it.
        ggml_tensor* p = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, ggml_cont(ctx, k), q), mask, s, 0.0f);
        // With the key dimension first, the product with the weights sums over the keys and gives
        // [h, Tq, nH, B]. The permute after it restores [h, nH, Tq, B], the layout flash attention
        // returns, so one reshape serves both branches.
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
        o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, p), 0, 2, 1, 3));
    }
    return ggml_reshape_3d(ctx, o, h * nh, T, B);
}

// Adds both residuals. x must be the layer's input from before the norm in project; the sum with
// the attention output is then normed again for the gated feed-forward part, whose result is added
// to the unnormed sum.
ggml_tensor* finish_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attn, const EncoderLayer& l,
                          const Hparams& hp) {
    x = ggml_add(ctx, x, linear(ctx, attn, l.out_w, l.out_b));
    ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), l.norm_ffn);
    ggml_tensor* g = ggml_mul(ctx, ggml_silu(ctx, mul_mat_w(ctx, l.gate, f)), mul_mat_w(ctx, l.up, f));
    return ggml_add(ctx, x, linear(ctx, g, l.down, l.down_b));
}

// Final norm, the frames that make whole tokens, and the projector.
ggml_tensor* project_tokens(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* y,
                            int64_t n_audio, ggml_tensor** enc_out) {
    const int64_t D = hp.proj_downsample_factor, d = hp.enc_d_model, B = y->ne[2];
    y = ggml_cont(ctx, ggml_mul(ctx, ggml_rms_norm(ctx, y, hp.enc_rms_norm_eps), w.final_norm));
    *enc_out = y;
    // Frames that do not fill a token are cut from the end. With a factor of 2 and 33 frames,
    // n_audio is 16 and 32 frames go on, while enc_out still holds all 33.
    if (y->ne[1] != n_audio * D)
        y = ggml_cont(ctx, ggml_view_3d(ctx, y, d, n_audio * D, B, y->nb[1], y->nb[2], 0));
    // D neighbouring frames lie end to end in memory, so a reshape is enough to join them. It
    // needs proj_input_dim to equal enc_d_model * D.
    y = ggml_reshape_3d(ctx, y, hp.proj_input_dim, n_audio, B);
    return mul_mat_w(ctx, w.proj2, ggml_gelu_erf(ctx, mul_mat_w(ctx, w.proj1, y)));
}

// A batch of 0 selects the single form, with its own tensor names, the dump taps and an output
// without a batch dimension; a batch of 1 is still the batched form. On failure the result comes
// back with a null graph, which is what callers have to test.
EncoderGraph whole(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n, int32_t batch,
                   bool flash, const char* who) {
    EncoderGraph r;
    const bool batched = batch != 0;
    const int32_t B = batched ? batch : 1;
    if (ctx == nullptr || n <= 4 || B < 1) {
        if (batched) {
            log_printf(kLogError, "%s: invalid arg (n_mel_frames=%d, n_batch=%d)", who, n, batch);
        } else {
            log_printf(kLogError, "%s: invalid n_mel_frames=%d", who, n);
        }
        return r;
    }
    r.t_enc = encoder_frames(n);
    r.n_audio = r.t_enc / hp.proj_downsample_factor;
    r.n_batch = B;
    // Five mel frames, the fewest let through above, give two encoder frames and so one token at a
    // factor of 2. A larger factor could leave none.
    if (r.n_audio < 1) {
        log_printf(kLogError, "%s: T_enc=%d too small", who, r.t_enc);
        return r;
    }
    const int64_t M = hp.enc_num_mel_bins;
    r.mel_in = graph_input(ctx, GGML_TYPE_F32, {M, n, B}, batched ? "enc.mel.in.batched" : "enc.mel.in");
    r.positions =
        graph_input(ctx, GGML_TYPE_I32, {r.t_enc}, batched ? "enc.positions.batched" : "enc.positions");
    // One mask and one row of positions serve the whole batch, so the clips must be brought to the
    // same n before they are set as input. The mask does not tell one clip's padding from its
    // audio.
    r.mask = graph_input(ctx, GGML_TYPE_F16, {r.t_enc, r.t_enc},
                         batched ? "enc.attn_mask.batched" : "enc.attn_mask");
    // The input is frame-major, with the bins of a frame together; the convolutions want time
    // first.
    ggml_tensor* x = embed(ctx, w, ggml_cont(ctx, ggml_permute(ctx, r.mel_in, 1, 0, 2, 3)));
    if (!batched) r.embedder_out = debug::keep_for_dump(name_tensor(x, "enc.embedder.out"));
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        const EncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
        Qkv p = project(ctx, x, l, hp, r.positions);
        auto heads = [&](ggml_tensor* y) { return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3)); };
        x = finish_layer(ctx, x, attention(ctx, heads(p.q), heads(p.k), heads(p.v), r.mask, hp, flash), l,
                         hp);
        if (!batched) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            r.blocks.push_back(debug::keep_for_dump(name_tensor(x, name)));
        }
    }
    ggml_tensor* enc_out = nullptr;
    ggml_tensor* out = project_tokens(ctx, w, hp, x, r.n_audio, &enc_out);
    if (!batched) {
        r.enc_out = debug::keep_for_dump(name_tensor(enc_out, "enc.out"));
        out = ggml_reshape_2d(ctx, out, hp.dec_hidden_size, r.n_audio);
    }
    r.proj_out = name_tensor(out, batched ? "proj.out.batched" : "proj.out");
    ggml_set_output(r.proj_out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "%s: ggml_new_graph_custom failed", who);
        return r;
    }
    ggml_build_forward_expand(gf, r.proj_out);
    for (ggml_tensor* t : r.blocks) ggml_build_forward_expand(gf, t);
    if (r.embedder_out != nullptr) ggml_build_forward_expand(gf, r.embedder_out);
    if (r.enc_out != nullptr) ggml_build_forward_expand(gf, r.enc_out);
    r.graph = gf;
    return r;
}

}  // namespace

// Frames left after the convolution of stride two: 16 and 17 mel frames give 8, 18 give 9. The
// test for 2 matters for a single frame, where -1 / 2 truncates to 0 and the formula would give 1.
int32_t encoder_frames(int32_t n_mel_frames) {
    return n_mel_frames >= 2 ? (n_mel_frames - 2) / 2 + 1 : 0;
}

std::vector<ggml_fp16_t> sliding_mask(int32_t t, int32_t window) {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * static_cast<size_t>(t), shut);
    for (int32_t i = 0; i < t; ++i) {
        // Row i is the query and sees itself and the window - 1 frames before it: with a window of
        // 3, frame 5 sees 3, 4 and 5. Near the start the range is cut at frame 0.
        for (int32_t j = std::max(0, i - window + 1); j <= i; ++j)
            mask[static_cast<size_t>(i) * t + j] = open;
    }
    return mask;
}

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                           bool flash) {
    return whole(ctx, w, hp, n_mel_frames, 0, flash, "voxtral_realtime encoder");
}

EncoderGraph build_encoder_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   int32_t n_mel_frames, int32_t n_batch, bool flash) {
    // A count of 0 has to be caught here, because whole would take it as the request for the
    // single form.
    if (n_batch <= 0) {
        log_printf(kLogError, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
                   n_mel_frames, n_batch);
        return {};
    }
    return whole(ctx, w, hp, n_mel_frames, n_batch, flash, "voxtral_realtime encoder(batched)");
}

// The same two convolutions as embed, with the padding zeros replaced by what the previous chunk
// left: its last two mel frames and its last output of the first convolution. With zeros in both
// caches it computes the start of a clip.
EmbedderChunkGraph build_embedder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t m) {
    EmbedderChunkGraph r;
    // An odd chunk would shift the stride of two, and the frames after it would no longer match
    // those of the whole clip.
    if (ctx == nullptr || m < 2 || m % 2 != 0) {
        log_printf(kLogError, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", m);
        return r;
    }
    const int64_t M = hp.enc_num_mel_bins, d = hp.enc_d_model;
    r.mel_in = graph_input(ctx, GGML_TYPE_F32, {M, m}, "enc.mel.chunk.in");
    r.conv0_cache = graph_input(ctx, GGML_TYPE_F32, {M, 2}, "enc.conv0.cache");
    r.conv1_cache = graph_input(ctx, GGML_TYPE_F32, {d, 1}, "enc.conv1.cache");
    ggml_tensor* x =
        ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, r.conv0_cache, r.mel_in, 1)));   // [m+2, M]
    ggml_tensor* c0 = bias_gelu(ctx, conv1d_im2col(ctx, w.conv0_w, x, 1, 0, 1), w.conv0_b);  // [m, d]
    c0 = ggml_reshape_2d(ctx, c0, m, d);
    // c0 has time first, so the last time step is a strided view of one value per channel. It
    // becomes the next chunk's conv1 cache.
    ggml_tensor* last = ggml_view_2d(ctx, c0, 1, d, c0->nb[1], static_cast<size_t>(m - 1) * c0->nb[0]);
    r.conv1_next = name_tensor(ggml_reshape_2d(ctx, ggml_cont(ctx, last), d, 1), "enc.conv1.cache.next");
    // Marked as an output so that the allocator does not reuse its memory before push reads it
    // back.
    ggml_set_output(r.conv1_next);
    // The cached step makes m + 1 inputs, so a chunk of 8 gives 4 frames and no step is used up as
    // padding.
    ggml_tensor* y = ggml_concat(ctx, ggml_reshape_2d(ctx, r.conv1_cache, 1, d), c0, 0);  // [m+1, d]
    y = bias_gelu(ctx, conv1d_im2col(ctx, w.conv1_w, y, 2, 0, 1), w.conv1_b);             // [m/2, d]
    r.frames = m / 2;
    r.out = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, r.frames, d))),
                        "enc.embedder.chunk.out");
    ggml_set_output(r.out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 2048, false);
    if (gf == nullptr) {
        log_printf(kLogError, "voxtral_realtime embedder chunk: graph alloc failed");
        return r;
    }
    ggml_build_forward_expand(gf, r.out);
    // The tail is not an ancestor of the output and would be left out of the graph without this.
    ggml_build_forward_expand(gf, r.conv1_next);
    r.graph = gf;
    return r;
}

// Encodes k new frames against the cache: their keys and values go to the slots from write_slot
// on, and attention reads read_len slots from read_start. The span read has to take in the slots
// just written, or the new frames could not see themselves. Positions and mask are inputs, so the
// graph knows nothing of absolute time.
EncoderChunkGraph build_encoder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                      const KvCache& cache, int32_t k, int32_t write_slot, int32_t read_start,
                                      int32_t read_len, bool flash) {
    EncoderChunkGraph r;
    const int32_t C = cache.n_ctx;
    const int32_t D = hp.proj_downsample_factor;
    // k must make whole tokens, since no leftover frames are carried to the next piece. The sums
    // are taken in 64 bits so that large arguments cannot overflow past the check.
    if (ctx == nullptr || k <= 0 || read_len <= 0 || write_slot < 0 || read_start < 0 || k % D != 0 ||
        static_cast<int64_t>(read_start) + read_len > C || static_cast<int64_t>(write_slot) + k > C ||
        cache.k == nullptr || cache.v == nullptr) {
        log_printf(
            kLogError,
            "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d "
            "n_ctx=%d)",
            k, write_slot, read_start, read_len, C);
        return r;
    }
    const int64_t h = hp.enc_head_dim, nh = hp.enc_n_heads, A = h * nh;
    r.k = k;
    r.read_len = read_len;
    r.tokens = k / D;
    r.embed_in = graph_input(ctx, GGML_TYPE_F32, {hp.enc_d_model, k}, "enc.chunk.embed_in");
    r.positions = graph_input(ctx, GGML_TYPE_I32, {k}, "enc.chunk.positions");
    r.mask = graph_input(ctx, GGML_TYPE_F16, {read_len, k}, "enc.chunk.mask");
    // The graph is made before the layers, because each layer puts its cache writes into it while
    // it is being built.
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "voxtral_realtime enc-chunk: graph alloc failed");
        return r;
    }
    const size_t es = ggml_element_size(cache.k), row = static_cast<size_t>(A) * es;
    ggml_tensor* x = ggml_reshape_3d(ctx, r.embed_in, hp.enc_d_model, k, 1);
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        const EncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
        Qkv p = project(ctx, x, l, hp, r.positions);
        // The layers' regions follow one another with C slots each. With 1536 slots, slot 5 of
        // layer 2 is row 2 * 1536 + 5 = 3077.
        const size_t base = static_cast<size_t>(i) * static_cast<size_t>(C);
        auto store = [&](ggml_tensor* src, ggml_tensor* dst) {
            ggml_tensor* view =
                ggml_view_2d(ctx, dst, A, k, row, (base + static_cast<size_t>(write_slot)) * row);
            // The attention reads the cache through views that do not depend on this copy.
            // Expanding the copy now places it ahead of the reads in the graph; added later, the
            // attention would see the old contents of these slots.
            ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_2d(ctx, src, A, k), view));
        };
        store(p.k, cache.k);
        store(p.v, cache.v);
        auto span = [&](ggml_tensor* src) {
            // Stepping by a row per slot and by h values per head gives [h, read_len, nH] straight
            // from the cache, without a permute.
            return ggml_view_3d(ctx, src, h, read_len, nh, row, static_cast<size_t>(h) * es,
                                (base + static_cast<size_t>(read_start)) * row);
        };
        ggml_tensor* q = ggml_cont(ctx, ggml_permute(ctx, p.q, 0, 2, 1, 3));
        x = finish_layer(ctx, x, attention(ctx, q, span(cache.k), span(cache.v), r.mask, hp, flash), l, hp);
    }
    ggml_tensor* enc_out = nullptr;
    ggml_tensor* out = project_tokens(ctx, w, hp, x, r.tokens, &enc_out);
    r.enc_out = name_tensor(ggml_reshape_2d(ctx, enc_out, hp.enc_d_model, k), "enc.chunk.enc_out");
    r.proj_out = name_tensor(ggml_reshape_2d(ctx, out, hp.dec_hidden_size, r.tokens), "enc.chunk.proj_out");
    ggml_set_output(r.proj_out);
    ggml_set_output(r.enc_out);
    ggml_build_forward_expand(gf, r.proj_out);
    ggml_build_forward_expand(gf, r.enc_out);
    r.graph = gf;
    return r;
}

// Starts a new stream; it has to run before the first push. The convolution tails become zeros,
// the same as the padding in embed, so the first chunk begins like a whole clip.
transcribe_status ChunkEncoder::reset() {
    const Hparams& hp = m_.hparams;
    st_.conv0.assign(static_cast<size_t>(hp.enc_num_mel_bins) * 2, 0.0f);
    st_.conv1.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
    st_.write_slot = 0;
    st_.slot0_frame = 0;
    st_.total = 0;
    st_.conv_us = st_.enc_us = st_.enc_compute_us = 0;
    // The old cache goes first, so a reset in the middle of a stream does not hold two at once.
    causal_lm::kv_free(st_.kv);
    if (!causal_lm::kv_init(st_.kv, m_.backends.primary, kEncoderCacheSlots, hp.enc_n_heads, hp.enc_head_dim,
                            hp.enc_n_layers, 0)) {
        log_printf(kLogError,
                   "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_clear(st_.kv.buffer, 0);
    return TRANSCRIBE_OK;
}

// Takes m frame-major mel frames and appends their tokens to out. After a failure the convolution
// tails may already have moved on and out may hold the tokens of earlier pieces, so the same chunk
// cannot simply be pushed again; reset gives a consistent state.
transcribe_status ChunkEncoder::push(const float* mel, int32_t m, std::vector<float>& out) {
    const Hparams& hp = m_.hparams;
    const size_t M = static_cast<size_t>(hp.enc_num_mel_bins), d = static_cast<size_t>(hp.enc_d_model);
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    const int64_t t0 = ggml_time_us();
    if (transcribe_status st = new_compute_ctx(s_, 64); st != TRANSCRIBE_OK) return st;
    const EmbedderChunkGraph g = build_embedder_chunk(s_.batch_ctx, m_.weights, hp, m);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = ensure_scheduler(s_, m_); st != TRANSCRIBE_OK) return st;
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError, "voxtral_realtime: stream graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(g.mel_in, mel, 0, static_cast<size_t>(m) * M * sizeof(float));
    ggml_backend_tensor_set(g.conv0_cache, st_.conv0.data(), 0, st_.conv0.size() * sizeof(float));
    ggml_backend_tensor_set(g.conv1_cache, st_.conv1.data(), 0, st_.conv1.size() * sizeof(float));
    if (s_.backends.compute(s_.batch_sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The frames are copied out here because encode_piece asks for a new compute context and
    // allocates its own graph on the same scheduler.
    std::vector<float> frames(static_cast<size_t>(g.frames) * d);
    ggml_backend_tensor_get(g.out, frames.data(), 0, frames.size() * sizeof(float));
    ggml_backend_tensor_get(g.conv1_next, st_.conv1.data(), 0, st_.conv1.size() * sizeof(float));
    // The last two mel frames become the next chunk's conv0 tail: frames 6 and 7 of a chunk of 8.
    // The graph builder has refused m below 2, so the offset is not negative.
    std::copy_n(mel + static_cast<size_t>(m - 2) * M, 2 * M, st_.conv0.begin());
    st_.conv_us += ggml_time_us() - t0;
    // 1200 mel frames give 600 frames, run as 512 and 88. The last piece has to divide by the
    // projector's factor as well, so with a factor of 2 m must be a multiple of 4.
    for (int32_t first = 0; first < g.frames; first += 512) {
        const int32_t k = std::min(512, g.frames - first);
        if (transcribe_status st = encode_piece(frames.data() + static_cast<size_t>(first) * d, k, out);
            st != TRANSCRIBE_OK) {
            return st;
        }
    }
    return TRANSCRIBE_OK;
}

transcribe_status ChunkEncoder::encode_piece(const float* frames, int32_t k, std::vector<float>& out) {
    const Hparams& hp = m_.hparams;
    KvCache& cache = st_.kv;
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    const int64_t t0 = ggml_time_us();
    const int32_t C = cache.n_ctx, window = hp.enc_sliding_window;
    // With 1536 slots, 1112 of them filled, a piece of 488 does not fit and the cache is moved
    // first. The window and the piece together must fit into C, or the graph builder refuses the
    // piece even after the move.
    if (st_.write_slot + k > C) {
        // Keep what the window can still see, moved to the front of every
        // layer's region.
        const int32_t kept = std::min(window, st_.write_slot);
        const int32_t dropped = st_.write_slot - kept;
        const size_t row = static_cast<size_t>(hp.enc_n_heads) * hp.enc_head_dim * ggml_element_size(cache.k);
        // The rows travel through host memory, so it does no harm when the old and the new range
        // overlap.
        std::vector<uint8_t> buf(static_cast<size_t>(kept) * row);
        for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
            for (ggml_tensor* t : {cache.k, cache.v}) {
                const size_t base = static_cast<size_t>(i) * static_cast<size_t>(C) * row;
                ggml_backend_tensor_get(t, buf.data(), base + static_cast<size_t>(dropped) * row, buf.size());
                ggml_backend_tensor_set(t, buf.data(), base, buf.size());
            }
        }
        // slot0_frame is the absolute number of the frame in slot 0. It grows by as much as
        // write_slot shrinks, which keeps slot0_frame + write_slot equal to total.
        st_.slot0_frame += dropped;
        st_.write_slot = kept;
    }
    // The oldest slot that the first new frame can see. With a window of 4, 10 slots filled and 2
    // new frames, slots 7 to 11 are read; the second frame may see only 8 to 11, and the mask
    // closes slot 7 for it.
    const int32_t read_start = std::max(st_.write_slot - window + 1, 0);
    const int32_t read_len = st_.write_slot + k - read_start;
    if (transcribe_status st = new_compute_ctx(s_, 256); st != TRANSCRIBE_OK) return st;
    const EncoderChunkGraph g = build_encoder_chunk(s_.batch_ctx, m_.weights, hp, cache, k, st_.write_slot,
                                                    read_start, read_len, s_.use_flash_enc);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // There is no ensure_scheduler here: push has already called it before the first piece.
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError, "voxtral_realtime: stream graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<int32_t> pos(static_cast<size_t>(k));
    // Positions count from the start of the stream, not from slot 0, so they still fit the
    // rotation of the cached keys after the cache has moved.
    for (int32_t i = 0; i < k; ++i) pos[static_cast<size_t>(i)] = static_cast<int32_t>(st_.total + i);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(read_len) * k, shut);
    for (int32_t i = 0; i < k; ++i) {
        const int64_t query = st_.total + i;
        for (int32_t j = 0; j < read_len; ++j) {
            // Slots are turned into absolute frame numbers before the comparison. This gives the
            // same rule as sliding_mask: no later frame, and none that is a whole window or more
            // behind.
            const int64_t key = st_.slot0_frame + read_start + j;
            if (key <= query && query - key < window) mask[static_cast<size_t>(i) * read_len + j] = open;
        }
    }
    ggml_backend_tensor_set(g.embed_in, frames, 0, static_cast<size_t>(k) * hp.enc_d_model * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const int64_t t1 = ggml_time_us();
    if (s_.backends.compute(s_.batch_sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    st_.enc_compute_us += ggml_time_us() - t1;
    const size_t H = static_cast<size_t>(hp.dec_hidden_size), before = out.size();
    // Tokens are appended, so the pieces of a push, and pushes into the same vector, line up in
    // time order.
    out.resize(before + static_cast<size_t>(g.tokens) * H);
    ggml_backend_tensor_get(g.proj_out, out.data() + before, 0,
                            static_cast<size_t>(g.tokens) * H * sizeof(float));
    // Both counters move only once the piece has succeeded. Slots written by a failed piece lie
    // beyond write_slot and count as free.
    st_.write_slot += k;
    st_.total += k;
    st_.enc_us += ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
