// Graphs and passes of the Qwen3-ASR audio encoder.
#include "engine/models/qwen3_asr/qwen3_asr_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/conv_s2.h"
#include "engine/core/nn/gelu.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/head_attention.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "ggml-backend.h"

namespace transcribe::qwen3_asr {
namespace {

// Shared by encode_single and encode_all_batched, so that a token gets the same position embedding
// on both paths.
constexpr double kMaxTimescale = 10000.0;

// Three stride-2 convolutions with exact GELU, channels innermost until the
// last, whose output is flattened for conv_out: [W, M, 1, N] -> [C x M3, W', N],
// each time step listing the frequency rows of channel 0, then of channel 1,
// and so on. The hidden activations are rounded to F16 (the products read
// them so, or, in the row-pair form on the CPU, F32 columns of their
// differences).
ggml_tensor* subsample(ggml_context* ctx, const Weights& w, ggml_tensor* x) {
    // Each chunk is its own index in N, so no convolution reaches across a chunk edge. Every step
    // halves W and M, rounding up: 100 frames by 128 bands become 13 by 16, and the last step
    // folds the 16 bands into the C x M3 rows that conv_out_w takes.
    x = conv_s2_first(ctx, x, w.conv0_w, w.conv0_b, kConvActivations);
    x = conv_s2(ctx, x, w.conv1_w, w.conv1_b, kConvActivations);
    return conv_s2_by_channel(ctx, x, w.conv2_w, w.conv2_b);
}

// ln_post and the two-layer projector.
ggml_tensor* head(ggml_context* ctx, const Weights& w, ggml_tensor* x, ggml_tensor** ln_post) {
    x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
    // build_encoder asks for this tap for its dumps; build_encoder_batched passes null.
    if (ln_post != nullptr) *ln_post = x;
    x = gelu_erf(ctx, linear(ctx, x, w.proj1_w, w.proj1_b));
    return linear(ctx, x, w.proj2_w, w.proj2_b);
}

// f16 must agree with the type the mask tensor was created with, which build_encoder_batched picks
// from use_flash; otherwise the byte count would not fit the tensor. Minus infinity stays minus
// infinity in half precision, so closed columns remain closed.
void upload_mask(ggml_tensor* t, const std::vector<float>& mask, bool f16) {
    if (!f16) {
        ggml_backend_tensor_set(t, mask.data(), 0, mask.size() * sizeof(float));
        return;
    }
    std::vector<ggml_fp16_t> h(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) h[i] = ggml_fp32_to_fp16(mask[i]);
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
}

}  // namespace

// Worked example: n_window 50 and 250 frames give chunks of 100, n_chunks 3 and last_frames 50. A
// full chunk yields 13 tokens and the last one 7, so padded_tokens is 39 and t_enc is 2 x 13 + 7 =
// 33.
ChunkGeometry chunk_geometry(int32_t n_frames, const Hparams& hp) {
    ChunkGeometry g;
    g.n_frames = n_frames;
    g.chunk = 2 * hp.enc_n_window;
    // n_chunks stays 0 here, which is what the callers test to refuse an input without frames.
    if (n_frames <= 0 || hp.enc_n_window <= 0) return g;
    g.n_chunks = (n_frames + g.chunk - 1) / g.chunk;
    g.last_frames = n_frames - (g.n_chunks - 1) * g.chunk;
    // A full chunk has 2 x n_window frames, so the first halving gives exactly n_window and only
    // two rounded halvings are left: 50, 25, 13. The last chunk can have any length from 1 to
    // chunk and needs all three: 50, 25, 13, 7.
    g.per_chunk = ((hp.enc_n_window + 1) / 2 + 1) / 2;
    g.last_tokens = (((g.last_frames + 1) / 2 + 1) / 2 + 1) / 2;
    g.padded_tokens = g.n_chunks * g.per_chunk;
    g.t_enc = g.last_tokens + (g.n_chunks - 1) * g.per_chunk;
    return g;
}

// The output order is that of the mel_in tensor, whose innermost dimension is the frame, then the
// band, then the chunk. Band m of chunk k starts at (k x n_mels + m) x chunk.
void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const ChunkGeometry& g,
                     std::vector<float>& out) {
    const size_t w = static_cast<size_t>(g.chunk);
    out.assign(static_cast<size_t>(g.n_chunks) * n_mels * w, 0.0f);
    for (int32_t k = 0; k < g.n_chunks; ++k) {
        // Only the last chunk can be short; the frames after its len keep the zeros of the assign
        // above.
        const int32_t len = k == g.n_chunks - 1 ? g.last_frames : g.chunk;
        for (int32_t m = 0; m < n_mels; ++m) {
            // Bands lie n_frames apart in the source, so n_frames must be the exact row length of
            // mel, not just the number of frames wanted.
            const float* src = mel + static_cast<size_t>(m) * n_frames + static_cast<size_t>(k) * w;
            std::copy_n(src, len,
                        out.begin() + static_cast<ptrdiff_t>((static_cast<size_t>(k) * n_mels + m) * w));
        }
    }
}

std::vector<float> sinusoid_table(int32_t channels, int32_t positions, double max_timescale) {
    std::vector<float> t(static_cast<size_t>(std::max(channels, 0)) * std::max(positions, 0), 0.0f);
    if (channels <= 0 || channels % 2 != 0 || positions <= 0) return t;
    const int32_t half = channels / 2;
    // The rates fall geometrically from 1 at i = 0 to 1 / max_timescale at i = half - 1. For 4
    // channels and 10000, row p is sin(p), sin(p / 10000), cos(p), cos(p / 10000). With half = 1
    // there is no interval to divide, and the one rate is 1.
    const double step = half > 1 ? std::log(max_timescale) / (half - 1) : 0.0;
    for (int32_t p = 0; p < positions; ++p) {
        for (int32_t i = 0; i < half; ++i) {
            const double angle = p * std::exp(-step * i);
            t[static_cast<size_t>(p) * channels + i] = static_cast<float>(std::sin(angle));
            t[static_cast<size_t>(p) * channels + half + i] = static_cast<float>(std::cos(angle));
        }
    }
    return t;
}

// A pre-norm block: attention and then the feed-forward part, each reading a normalised x and
// adding its result to the unnormalised one. x is [d_model, T, B] and keeps that shape, so blocks
// can be chained. A null mask lets every token of an utterance attend to every other. d_model must
// be a multiple of n_heads, which validate ensures for loaded models.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncoderLayer& l,
                           int32_t d_model, int32_t n_heads, bool use_flash) {
    const int64_t t = x->ne[1], b = x->ne[2], hd = d_model / n_heads;
    // For the tiled node, the three projections as one product over all
    // columns: its rows are q, k and v of each column side by side, read in
    // place through their strides, one pass over the columns and one wait
    // for the threads in place of three. The norm takes the columns as one
    // 2-D input, so that the product lays them out as it normalises them.
    const WeightAndBias qkv_weights[] = {{l.q_w, l.q_b}, {l.k_w, l.k_b}, {l.v_w, l.v_b}};
    ggml_tensor* qkv = nullptr;
    // The reshape needs contiguous columns. When this branch is not taken, or the joint product
    // comes back null, qkv stays null and the three projections below are computed one by one.
    if (use_flash && ggml_is_contiguous(x)) {
        ggml_tensor* columns = ggml_reshape_2d(ctx, x, d_model, t * b);
        qkv = blocked_f32_products(ctx, qkv_weights, layer_norm(ctx, columns, l.norm_attn_w, l.norm_attn_b));
    }
    // Computed only for the separate projections, as the joint product has its own norm; heads
    // reads h only when qkv is null.
    ggml_tensor* h = qkv == nullptr ? layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b) : nullptr;
    auto heads = [&](int i, ggml_tensor* w, ggml_tensor* bias) {
        ggml_tensor* y = nullptr;
        if (qkv != nullptr) {
            // Each column of qkv holds 3 x d_model floats, so i selects q, k or v by an offset of
            // i x d_model. Stepping by nb[1] moves one token and by nb[1] x t one utterance. With
            // d_model 8 and 2 heads, k starts at float 8 and its second head at float 12.
            y = ggml_view_4d(ctx, qkv, hd, n_heads, t, b, hd * sizeof(float), qkv->nb[1], qkv->nb[1] * t,
                             static_cast<size_t>(i) * d_model * sizeof(float));
        } else {
            y = ggml_reshape_4d(ctx, linear(ctx, h, w, bias), hd, n_heads, t, b);
        }
        // The tiled node reads the heads through the projection's strides.
        y = ggml_permute(ctx, y, 0, 2, 1, 3);  // [hd, T, Nh, B]
        // The plain path gets a contiguous copy of the permuted heads instead of a strided view.
        return use_flash ? y : ggml_cont(ctx, y);
    };
    ggml_tensor* q = heads(0, l.q_w, l.q_b);
    ggml_tensor* k = heads(1, l.k_w, l.k_b);
    ggml_tensor* v = heads(2, l.v_w, l.v_b);
    ggml_tensor* a = head_attention(ctx, q, k, v, mask, hd,
                                    use_flash ? HeadAttentionPath::tiled : HeadAttentionPath::plain);
    // Joins the heads into columns of d_model again; hd x n_heads equals d_model only because the
    // division above leaves no remainder.
    a = ggml_reshape_3d(ctx, a, d_model, t, b);
    x = add_residual(ctx, x, linear(ctx, a, l.out_w, l.out_b));
    h = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
    ggml_tensor* f = gelu_erf(ctx, linear(ctx, h, l.fc1_w, l.fc1_b));
    f = linear(ctx, f, l.fc2_w, l.fc2_b);
    return add_residual(ctx, x, f);
}

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const ChunkGeometry& g,
                           bool use_flash) {
    EncoderGraph r;
    r.geometry = g;
    // On this and the other early returns graph stays null, though inputs may already be set; a
    // caller has to test graph before using the result.
    if (ctx == nullptr || g.n_chunks <= 0) {
        log_printf(kLogError, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
                   g.n_chunks);
        return r;
    }
    const int64_t E = hp.enc_d_model, T = g.t_enc;
    // The chunks take the outermost dimension, matching the layout pack_mel_chunks writes. Both
    // inputs are filled by encode_single once the graph has been allocated.
    r.mel_in = graph_input(ctx, GGML_TYPE_F32, {g.chunk, hp.enc_num_mel_bins, 1, g.n_chunks}, "enc.mel_in");
    r.pos_emb = graph_input(ctx, GGML_TYPE_F32, {E, g.per_chunk}, "enc.pos_emb.in");

    ggml_tensor* x = subsample(ctx, w, r.mel_in);
    // per_chunk comes from arithmetic in chunk_geometry, the width from the convolutions
    // themselves. The position table and the reshape below rely on the two being equal.
    if (x->ne[1] != g.per_chunk) {
        log_printf(kLogError, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                   static_cast<long long>(x->ne[1]), static_cast<long long>(g.per_chunk));
        return r;
    }
    x = mul_mat_w(ctx, w.conv_out_w, x);
    r.subsample = name_tensor(x, "enc.subsample.out");
    // pos_emb covers one chunk and is broadcast over the chunk dimension, so token 0 of every
    // chunk gets row 0.
    x = ggml_cont(ctx, ggml_add(ctx, x, r.pos_emb));
    x = ggml_reshape_2d(ctx, x, E, g.padded_tokens);
    // Only the last chunk is padded, so after the chunks are joined all padding tokens sit at the
    // end and a prefix view drops them: 33 of 39 in the case of 250 frames and n_window 50. That
    // is why the blocks need no mask.
    if (T < g.padded_tokens) x = ggml_cont(ctx, ggml_view_2d(ctx, x, E, T, x->nb[1], 0));
    r.pos_add = name_tensor(x, "enc.pos_add.out");

    // One take's tokens all attend to each other: no mask to add or read.
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        x = encoder_block(ctx, x, nullptr, w.enc_layers[static_cast<size_t>(i)], hp.enc_d_model,
                          hp.enc_n_heads, use_flash);
        if (i == 0) r.block0 = name_tensor(x, "enc.block.0.out");
        // With a single layer, block 0 is also the last one; it keeps its name, and block_last is
        // pointed at it after the loop.
        if (i == hp.enc_n_layers - 1 && i > 0) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            r.block_last = name_tensor(x, name);
        }
    }
    if (r.block_last == nullptr) r.block_last = r.block0;
    x = head(ctx, w, x, &r.ln_post);
    name_tensor(r.ln_post, "enc.ln_post.out");
    r.proj = name_tensor(x, "enc.proj.out");
    // Marking the tensor as an output keeps the graph allocator from reusing its memory, so that
    // it can still be read after the compute.
    ggml_set_output(x);
    r.out = x;

    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "qwen3_asr encoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(gf, r.out);
    // Only for the dumps: ln_post's own node is otherwise left out, the
    // projection laying its columns out from ln_post's input.
    if (debug::dump_active())
        for (ggml_tensor* t : {r.subsample, r.pos_add, r.block0, r.block_last, r.ln_post})
            ggml_build_forward_expand(gf, debug::keep_for_dump(t));
    r.graph = gf;
    return r;
}

// Every utterance gets a slot of n_chunks_max chunks, whatever its length. Padding differs between
// slots, so nothing is trimmed as in build_encoder; the mask hides it, and the caller reads only
// the valid tokens at the front of each slot.
BatchedEncoderGraph build_encoder_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          int32_t n_chunks_max, int32_t n_batch, bool use_flash) {
    BatchedEncoderGraph r;
    if (ctx == nullptr || n_chunks_max <= 0 || n_batch <= 0) {
        log_printf(kLogError, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
                   n_chunks_max, n_batch);
        return r;
    }
    // Called with one frame just for chunk and per_chunk, which do not depend on the frame count.
    const ChunkGeometry g = chunk_geometry(1, hp);
    const int64_t E = hp.enc_d_model, K = n_chunks_max, B = n_batch, P = g.per_chunk, S = K * P;
    r.n_batch = n_batch;
    r.n_chunks_max = n_chunks_max;
    r.per_chunk = g.per_chunk;
    r.slot_tokens = static_cast<int32_t>(S);
    // Chunk c of utterance b is index b x K + c. The upload in encode_all_batched uses the same
    // order, and the reshape to [E, S, B] below needs the chunks of an utterance to be neighbours.
    r.mel_in = graph_input(ctx, GGML_TYPE_F32, {g.chunk, hp.enc_num_mel_bins, 1, B * K}, "enc.mel_in");
    r.pos_emb = graph_input(ctx, GGML_TYPE_F32, {E, P}, "enc.pos_emb.in");
    // One S x S mask per utterance; the dimension of size 1 is broadcast over the heads. Its type
    // must follow use_flash, as upload_mask converts by the same flag.
    r.attn_mask =
        graph_input(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, {S, S, 1, B}, "enc.attn_mask.in");

    ggml_tensor* x = subsample(ctx, w, r.mel_in);
    if (x->ne[1] != P) {
        log_printf(kLogError, "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld",
                   static_cast<long long>(x->ne[1]), static_cast<long long>(P));
        return r;
    }
    x = mul_mat_w(ctx, w.conv_out_w, x);
    x = ggml_cont(ctx, ggml_add(ctx, x, r.pos_emb));
    // Lays the K chunks of an utterance end to end, so that attention spans the whole utterance:
    // with K = 3 and 13 tokens a chunk, S is 39.
    x = ggml_reshape_3d(ctx, x, E, S, B);
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        x = encoder_block(ctx, x, r.attn_mask, w.enc_layers[static_cast<size_t>(i)], hp.enc_d_model,
                          hp.enc_n_heads, use_flash);
    }
    x = head(ctx, w, x, nullptr);
    name_tensor(x, "enc.proj.out");
    ggml_set_output(x);
    r.out = x;
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(gf, r.out);
    r.graph = gf;
    return r;
}

// Expects session.mel to hold n_mels x n_frames band-major values, with n_mels equal to the
// encoder's bin count, since mel_in is sized from the latter. t_enc and session.enc_out are
// written only on success.
transcribe_status encode_single(QwenAsrSession& session, int32_t n_mels, int32_t n_frames, int32_t* t_enc) {
    const QwenAsrModel& m = model_of(session);
    const Hparams& hp = m.hparams;
    const ChunkGeometry g = chunk_geometry(n_frames, hp);
    if (g.n_chunks < 1) {
        log_printf(kLogError, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (new_compute_ctx(session, 16) != TRANSCRIBE_OK) {
        log_printf(kLogError, "qwen3_asr run: ggml_init for compute_ctx failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const EncoderGraph eg = build_encoder(session.batch_ctx, m.weights, hp, g, session.use_flash_enc);
    if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(session, m, "qwen3_asr run")) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Allocation has to come before the uploads: until then the input tensors have no buffer to
    // write to.
    if (!sched_alloc_fresh(session.batch_sched, eg.graph)) {
        log_printf(kLogError, "qwen3_asr run: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    std::vector<float> chunks;
    pack_mel_chunks(session.mel.data(), n_mels, n_frames, g, chunks);
    ggml_backend_tensor_set(eg.mel_in, chunks.data(), 0, chunks.size() * sizeof(float));
    const std::vector<float> pos = sinusoid_table(hp.enc_d_model, g.per_chunk, kMaxTimescale);
    ggml_backend_tensor_set(eg.pos_emb, pos.data(), 0, pos.size() * sizeof(float));

    const int64_t start = ggml_time_us();
    const ggml_status status = session.backends.compute(session.batch_sched, eg.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Assigned, while encode_all_batched adds to the counter its caller passes.
    session.encoder_us = ggml_time_us() - start;
    if (debug::dump_active()) {
        debug::dump_tensor("enc.subsample.out", eg.subsample, "enc.subsample");
        debug::dump_tensor("enc.pos_add.out", eg.pos_add, "enc.pos_add");
        debug::dump_tensor("enc.block.0.out", eg.block0, "enc.block.0");
        // The last block's name holds its layer number, so it is read back from the tensor.
        debug::dump_tensor(ggml_get_name(eg.block_last), eg.block_last, "enc.block.last");
        debug::dump_tensor("enc.ln_post.out", eg.ln_post, "enc.ln_post");
        debug::dump_tensor("enc.proj.out", eg.proj, "enc.proj");
    }
    // The padding was cut off inside the graph, so the output tensor holds exactly t_enc columns
    // and is read whole.
    session.enc_out.resize(static_cast<size_t>(hp.enc_output_dim) * g.t_enc);
    ggml_backend_tensor_get(eg.out, session.enc_out.data(), 0, session.enc_out.size() * sizeof(float));
    *t_enc = g.t_enc;
    return TRANSCRIBE_OK;
}

transcribe_status encode_all_batched(QwenAsrSession& session, const QwenAsrModel& model,
                                     const float* const* pcm, const int32_t* n_samples, int32_t n,
                                     std::vector<uint8_t>& ok, std::vector<std::vector<float>>& embeddings,
                                     std::vector<int32_t>& t_enc, int64_t& frontend_us, int64_t& encoder_us) {
    const Hparams& hp = model.hparams;
    const size_t count = static_cast<size_t>(std::max(n, 0));
    // ok starts at 0 and turns 1 only when an utterance has usable features. One bad utterance
    // therefore does not fail the batch; the returned status is about the shared graph.
    ok.assign(count, 0);
    embeddings.assign(count, {});
    t_enc.assign(count, 0);
    std::vector<std::vector<float>> mel(count);
    std::vector<int32_t> frames(count, 0);
    const int32_t threads = session.n_threads >= 1 ? session.n_threads : resolve_n_threads(8);

    int64_t start = ggml_time_us();
    // Each call writes only the elements of its own index, so no lock is needed. ok holds bytes
    // for this reason too: neighbouring elements of a vector<bool> share storage and could not be
    // written from several threads. A failed utterance also returns true and shows only as ok[k]
    // still being 0.
    parallel_for(n, threads, [&](int32_t i) {
        const size_t k = static_cast<size_t>(i);
        if (pcm[i] == nullptr || n_samples[i] <= 0) return true;
        int32_t mels = 0, f = 0;
        if (model.frontend->compute(pcm[i], static_cast<size_t>(n_samples[i]), &mel[k], &mels, &f, 1) == 0 &&
            mels == hp.enc_num_mel_bins) {
            frames[k] = f;
            ok[k] = 1;
        }
        return true;
    });
    frontend_us += ggml_time_us() - start;

    int32_t k_max = 1;
    std::vector<ChunkGeometry> geom(count);
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        if (ok[i] == 0) continue;
        geom[i] = chunk_geometry(frames[i], hp);
        // Features without a single frame: the utterance is withdrawn, and its slot is treated
        // like that of a failed front end.
        if (geom[i].n_chunks <= 0) {
            ok[i] = 0;
            continue;
        }
        t_enc[i] = geom[i].t_enc;
        // The longest utterance sets the slot size of all, so one long recording enlarges the
        // input and mask of every other.
        k_max = std::max(k_max, geom[i].n_chunks);
        any = true;
    }
    // Nothing to encode, which includes n = 0, is a success with every ok at 0. No graph is built,
    // since it would refuse an empty batch.
    if (!any) return TRANSCRIBE_OK;

    if (new_compute_ctx(session, 16) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    const BatchedEncoderGraph eg =
        build_encoder_batched(session.batch_ctx, model.weights, hp, k_max, n, session.use_flash_enc);
    if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(session, model, "qwen3_asr run_batch")) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(session.batch_sched, eg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;

    const size_t W = static_cast<size_t>(2 * hp.enc_n_window), M = static_cast<size_t>(hp.enc_num_mel_bins);
    std::vector<float> mel_in(count * static_cast<size_t>(k_max) * M * W, 0.0f);
    for (size_t b = 0; b < count; ++b) {
        if (ok[b] == 0) continue;
        const ChunkGeometry& g = geom[b];
        for (int32_t c = 0; c < g.n_chunks; ++c) {
            const size_t len = static_cast<size_t>(c == g.n_chunks - 1 ? g.last_frames : g.chunk);
            // With k_max = 3, chunk 2 of utterance 1 goes to slot 5. Chunks beyond an utterance's
            // own count, and the tail of its last chunk, keep the zeros of mel_in.
            const size_t slot = b * static_cast<size_t>(k_max) + static_cast<size_t>(c);
            for (size_t m = 0; m < M; ++m) {
                const float* src =
                    mel[b].data() + m * static_cast<size_t>(frames[b]) + static_cast<size_t>(c) * W;
                std::copy_n(src, len, mel_in.begin() + static_cast<ptrdiff_t>((slot * M + m) * W));
            }
        }
    }
    ggml_backend_tensor_set(eg.mel_in, mel_in.data(), 0, mel_in.size() * sizeof(float));
    const std::vector<float> pos = sinusoid_table(hp.enc_d_model, eg.per_chunk, kMaxTimescale);
    ggml_backend_tensor_set(eg.pos_emb, pos.data(), 0, pos.size() * sizeof(float));
    const size_t S = static_cast<size_t>(eg.slot_tokens);
    // Zero lets a column be attended to, minus infinity shuts it out of the softmax. The size
    // grows with the square of the slot length.
    std::vector<float> mask(count * S * S, -INFINITY);
    for (size_t b = 0; b < count; ++b) {
        // Every row, padding rows included, opens the same leading columns: with S = 39 and t_enc
        // = 33, columns 0 to 32. A failed utterance still opens one column, because a softmax over
        // a row of only minus infinity yields NaN.
        const size_t open = ok[b] != 0 ? static_cast<size_t>(std::max(1, t_enc[b])) : 1;
        for (size_t row = 0; row < S; ++row)
            std::fill_n(mask.begin() + static_cast<ptrdiff_t>((b * S + row) * S), open, 0.0f);
    }
    upload_mask(eg.attn_mask, mask, session.use_flash_enc);

    start = ggml_time_us();
    if (session.backends.compute(session.batch_sched, eg.graph) != GGML_STATUS_SUCCESS)
        return TRANSCRIBE_ERR_GGUF_LOAD;
    encoder_us += ggml_time_us() - start;

    const size_t O = static_cast<size_t>(hp.enc_output_dim);
    for (size_t b = 0; b < count; ++b) {
        if (ok[b] == 0) continue;
        embeddings[b].resize(O * static_cast<size_t>(t_enc[b]));
        // Utterance b starts b x S tokens into the output. Only its first t_enc tokens are copied,
        // so results of padding tokens never reach embeddings.
        ggml_backend_tensor_get(eg.out, embeddings[b].data(), b * S * O * sizeof(float),
                                embeddings[b].size() * sizeof(float));
    }
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr
