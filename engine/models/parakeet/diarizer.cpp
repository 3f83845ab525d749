// The Sortformer diariser's parameters, tensor binding, batch-norm fold,
// network graph and segment builder.
#include "engine/models/parakeet/diarizer.h"

#include <cmath>
#include <cstdio>
#include <iterator>

#include "engine/core/api/session.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::sortformer {
namespace {

// Handed to the shared helpers as the speaker's name. The log messages below spell the same prefix
// out in their own text, so renaming it means changing both.
constexpr const char* kWho = "sortformer";
// Every failure in read_hparams after the null check returns this one code; the log line tells the
// cases apart.
constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF_LOAD;

// Any result other than 1 from the lookup counts as missing, and out is then left as it was. On
// success the value is narrowed to the signed type of the parameter fields.
bool read_u32(const gguf_context* g, const char* key, int32_t& out) {
    uint32_t v = 0;
    if (gguf_kv::try_u32(g, key, v) != 1) {
        log_printf(kLogError, "sortformer: missing KV %s", key);
        return false;
    }
    // Values above INT32_MAX read as negative and fail the size checks.
    out = static_cast<int32_t>(v);
    return true;
}

// The string is read straight into out, with no local copy in between as in read_u32, so don't
// rely on its content after a false return.
bool read_str(const gguf_context* g, const char* key, std::string& out) {
    if (gguf_kv::try_str(g, key, out) != 1) {
        log_printf(kLogError, "sortformer: missing KV %s", key);
        return false;
    }
    return true;
}

bool read_f32(const gguf_context* g, const char* key, float& out) {
    if (gguf_kv::try_f32(g, key, out) != 1) {
        log_printf(kLogError, "sortformer: missing KV %s", key);
        return false;
    }
    return true;
}

// Sizes the graphs depend on: anything else would reach ggml's own asserts.
bool sizes_usable(const SortformerHParams& hp) {
    // tf_n_layers is the one count here that may be 0: the block loops then do nothing and the
    // projected encoder output goes straight to the output layers. These checks must come before
    // the divisibility tests, which divide by n_heads.
    const bool positive = hp.max_speakers >= 1 && hp.frame_hop >= 1 && hp.enc.n_layers >= 1 &&
                          hp.enc.d_model >= 2 && hp.enc.n_heads >= 1 && hp.enc.d_ff >= 1 &&
                          hp.enc.conv_kernel >= 1 && hp.enc_subsampling_channels >= 1 &&
                          hp.tf_n_layers >= 0 && hp.tf_d_ff >= 1 && hp.num_mels >= 1 && hp.sample_rate >= 1;
    if (!positive) {
        log_printf(kLogError, "sortformer: model sizes must be positive");
        return false;
    }
    // Each attention head gets d_model / n_heads values, e.g. 512 / 8 = 64, so a remainder can't
    // be shared out. The width must also be even because fill_relative_positions writes sine and
    // cosine in pairs.
    if (hp.enc.d_model % hp.enc.n_heads != 0 || hp.enc.d_model % 2 != 0) {
        log_printf(kLogError, "sortformer: encoder d_model %d not divisible by n_heads %d (or odd)",
                   hp.enc.d_model, hp.enc.n_heads);
        return false;
    }
    if (hp.enc.subsampling_factor != 8) {
        log_printf(kLogError, "sortformer: unsupported subsampling_factor=%d (only 8 implemented)",
                   hp.enc.subsampling_factor);
        return false;
    }
    // An odd kernel has a centre frame, e.g. 9 = 4 + 1 + 4, so equal padding on both sides can
    // keep the number of frames unchanged.
    if (hp.enc.conv_kernel % 2 == 0) {
        log_printf(kLogError, "sortformer: conv_kernel %d must be odd", hp.enc.conv_kernel);
        return false;
    }
    return true;
}

}  // namespace

// Fills hp from the file's metadata and then validates it. On failure hp may be partly filled, so
// it must not be used unless the result is TRANSCRIBE_OK.
transcribe_status read_hparams(const gguf_context* g, SortformerHParams& hp) {
    if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // The && chain stops at the first key that fails, so just one missing key is logged per
    // attempt. pre_ln is the exception among the keys: it may be absent and then defaults to
    // false, and its helper reports success as 0 rather than 1.
    const bool ok =
        read_u32(g, "stt.sortformer.max_speakers", hp.max_speakers) &&
        read_u32(g, "stt.sortformer.frame_hop", hp.frame_hop) &&
        read_u32(g, "stt.sortformer.encoder.n_layers", hp.enc.n_layers) &&
        read_u32(g, "stt.sortformer.encoder.d_model", hp.enc.d_model) &&
        read_u32(g, "stt.sortformer.encoder.n_heads", hp.enc.n_heads) &&
        read_u32(g, "stt.sortformer.encoder.d_ff", hp.enc.d_ff) &&
        read_u32(g, "stt.sortformer.encoder.conv_kernel", hp.enc.conv_kernel) &&
        read_u32(g, "stt.sortformer.encoder.subsampling_factor", hp.enc.subsampling_factor) &&
        read_u32(g, "stt.sortformer.encoder.subsampling_channels", hp.enc_subsampling_channels) &&
        read_u32(g, "stt.sortformer.encoder.feat_in", hp.enc_feat_in) &&
        read_u32(g, "stt.sortformer.encoder.pos_emb_max_len", hp.enc.pos_emb_max_len) &&
        read_str(g, "stt.sortformer.encoder.conv_norm_type", hp.enc_conv_norm_type) &&
        read_u32(g, "stt.sortformer.transformer.n_layers", hp.tf_n_layers) &&
        read_u32(g, "stt.sortformer.transformer.d_model", hp.tf_d_model) &&
        read_u32(g, "stt.sortformer.transformer.n_heads", hp.tf_n_heads) &&
        read_u32(g, "stt.sortformer.transformer.d_ff", hp.tf_d_ff) &&
        read_str(g, "stt.sortformer.transformer.activation", hp.tf_activation) &&
        gguf_kv::optional_bool(g, "stt.sortformer.transformer.pre_ln", kWho, false, hp.tf_pre_ln) == 0 &&
        read_u32(g, "stt.frontend.num_mels", hp.num_mels) &&
        read_u32(g, "stt.frontend.sample_rate", hp.sample_rate) &&
        read_u32(g, "stt.frontend.n_fft", hp.n_fft) &&
        read_u32(g, "stt.frontend.win_length", hp.win_length) &&
        read_u32(g, "stt.frontend.hop_length", hp.hop_length) &&
        read_str(g, "stt.frontend.window", hp.window) &&
        read_str(g, "stt.frontend.normalize", hp.normalize) &&
        read_f32(g, "stt.frontend.dither", hp.dither) &&
        read_f32(g, "stt.frontend.pre_emphasis", hp.pre_emphasis) &&
        read_u32(g, "stt.sortformer.stream.chunk_len", hp.stream_chunk_len) &&
        read_u32(g, "stt.sortformer.stream.spkcache_len", hp.stream_spkcache_len) &&
        read_u32(g, "stt.sortformer.stream.fifo_len", hp.stream_fifo_len) &&
        read_u32(g, "stt.sortformer.stream.spkcache_update_period", hp.stream_spkcache_update_period);
    if (!ok) return kBad;
    // sizes_usable does not cover these two fields, so they are checked here. The sign tests come
    // first to keep a zero head count away from the modulo.
    if (hp.tf_n_heads <= 0 || hp.tf_d_model <= 0 || hp.tf_d_model % hp.tf_n_heads != 0) {
        log_printf(kLogError, "sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model,
                   hp.tf_n_heads);
        return kBad;
    }
    // transformer_block normalises after each residual addition. Weights trained with the norm in
    // front would have the same shapes and bind without complaint, yet give wrong probabilities,
    // so they are refused here.
    if (hp.tf_pre_ln) {
        log_printf(kLogError, "sortformer: pre_ln=true transformer not supported (post-LN only)");
        return kBad;
    }
    if (!sizes_usable(hp)) return kBad;
    return TRANSCRIBE_OK;
}

// Translates the diariser's parameters into the Parakeet encoder's form, so that the Parakeet
// binding code can serve both. It must run before bind_conformer_tensors, which reads d.encoder.
void fill_encoder_settings(const SortformerHParams& hp, parakeet::ParakeetHParams& enc) {
    // Copies just the shared base part of the encoder settings. It stays first so that the
    // assignments below win for any field that lives in that base.
    static_cast<conformer::EncoderParams&>(enc) = hp.enc;
    enc.subsampling_channels = hp.enc_subsampling_channels;
    enc.use_bias = true;
    enc.xscaling = true;
    enc.att_context_left = -1;
    enc.att_context_right = -1;
    enc.att_context_style = parakeet::kStyleRegular;
    enc.conv_context_left = -1;
    enc.conv_context_right = -1;
    // The running statistics of this norm are what fuse_batch_norm later folds into a scale and a
    // shift per layer.
    enc.conv_norm_type = parakeet::kConvNormBatch;
    static_cast<MelFraming&>(enc) = hp;
    enc.dither = hp.dither;
    enc.pre_emphasis = hp.pre_emphasis;
}

// Needs d.encoder already filled by fill_encoder_settings. A null prefix means the tensor names
// are used without one.
transcribe_status bind_conformer_tensors(TensorTable& b, const char* prefix, Diarizer& d) {
    return parakeet::bind_encoder_tensors(b, d.encoder, prefix != nullptr ? prefix : "", d.conformer);
}

// Binds the projection, transformer blocks and output layers, with expected shapes taken from
// d.hparams, which must be read and validated first. Once the table has failed, the remaining head
// calls return at once, so a later tensor can't replace the first error.
transcribe_status bind_head_tensors(TensorTable& b, const char* prefix, Diarizer& d) {
    if (b.failed()) return b.status();
    const SortformerHParams& hp = d.hparams;
    const int64_t D = hp.enc.d_model, H = hp.tf_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
    const std::string p = prefix != nullptr ? prefix : "";
    // A head tensor's absence and its [ne0, ne1] (ne1 < 0 for a vector) have
    // messages of their own; its type is then the row's check: vectors are
    // added to F32 activations, matrices may be any type ggml multiplies.
    auto head = [&](ggml_tensor*& slot, const std::string& name, int64_t ne0, int64_t ne1) {
        if (b.failed()) return;
        const std::string full = p + name;
        const ggml_tensor* t = b.peek(full);
        if (t == nullptr) return b.fail("sortformer: missing tensor " + full);
        const bool vector = ne1 < 0;
        // ggml gives unused dimensions the size 1, so a vector of 192 values must read
        // [192,1,1,1]. In the message below a vector's wanted second size prints as -1, e.g. have
        // [384,1] want [192,-1].
        if (t->ne[0] != ne0 || t->ne[1] != (vector ? 1 : ne1) || t->ne[2] != 1 || t->ne[3] != 1) {
            char text[320];
            std::snprintf(text, sizeof text,
                          "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
                          full.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                          static_cast<long long>(ne0), static_cast<long long>(ne1));
            return b.fail(text);
        }
        if (vector) {
            b.bind(slot, full, weight_types::kVector, {ne0});
        } else {
            b.bind(slot, full, weight_types::kMatrix, {ne0, ne1});
        }
    };
    HeadWeights& h = d.head;
    // Matrix shapes are given in ggml order, input width first and output width second: this one
    // takes D values per frame to H.
    head(h.encoder_proj_w, "diar.encoder_proj.weight", D, H);
    head(h.encoder_proj_b, "diar.encoder_proj.bias", H, -1);
    // Binding again into the same Diarizer would otherwise append a second set of blocks, and
    // build_head runs every block it finds.
    h.blocks.clear();
    // The test for failure ends the loop early, so no further empty blocks are added after the one
    // whose tensor was rejected.
    for (int32_t i = 0; i < hp.tf_n_layers && !b.failed(); ++i) {
        TransformerBlockWeights& w = h.blocks.emplace_back();
        const std::string n = "tf.blocks." + std::to_string(i) + ".";
        head(w.norm1_w, n + "norm_1.weight", H, -1);
        head(w.norm1_b, n + "norm_1.bias", H, -1);
        head(w.q_w, n + "attn.q.weight", H, H);
        head(w.q_b, n + "attn.q.bias", H, -1);
        head(w.k_w, n + "attn.k.weight", H, H);
        head(w.k_b, n + "attn.k.bias", H, -1);
        head(w.v_w, n + "attn.v.weight", H, H);
        head(w.v_b, n + "attn.v.bias", H, -1);
        head(w.out_w, n + "attn.out.weight", H, H);
        head(w.out_b, n + "attn.out.bias", H, -1);
        head(w.norm2_w, n + "norm_2.weight", H, -1);
        head(w.norm2_b, n + "norm_2.bias", H, -1);
        head(w.ff_in_w, n + "ff.in.weight", H, F);
        head(w.ff_in_b, n + "ff.in.bias", F, -1);
        head(w.ff_out_w, n + "ff.out.weight", F, H);
        head(w.ff_out_b, n + "ff.out.bias", H, -1);
    }
    head(h.fc1_w, "diar.fc1.weight", H, H);
    head(h.fc1_b, "diar.fc1.bias", H, -1);
    head(h.single_spk_head_w, "diar.single_spk_head.weight", H, S);
    head(h.single_spk_head_b, "diar.single_spk_head.bias", S, -1);
    head(h.spk_head_w, "diar.spk_head.weight", 2 * H, S);
    head(h.spk_head_b, "diar.spk_head.bias", S, -1);
    return b.status();
}

// The order matters: the parameters give the encoder settings, and both give the shapes that
// binding checks. A failure at one step skips the later ones and its status is returned.
transcribe_status load_diarizer(const gguf_context* gguf, TensorTable& b, const char* prefix, Diarizer& d) {
    if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    transcribe_status st = read_hparams(gguf, d.hparams);
    if (st != TRANSCRIBE_OK) return st;
    fill_encoder_settings(d.hparams, d.encoder);
    // The diariser's rows speak for it, in the host model's table.
    const char* host = b.set_who(kWho);
    st = bind_conformer_tensors(b, prefix, d);
    if (st == TRANSCRIBE_OK) st = bind_head_tensors(b, prefix, d);
    // Restores the host's name on success and on failure alike. A return added between the two
    // set_who calls would leave the host's later rows reported under the diariser's name.
    b.set_who(host);
    return st;
}

// At inference, batch norm is linear in its input, so it can be replaced by scale * x + shift,
// with scale = gamma / sqrt(var) and shift = beta - mean * scale, leaving out the small epsilon.
// With gamma 2, beta 1, mean 3 and var 4, scale is 1 and shift is -2. With no layers it succeeds
// and leaves ctx and buffer untouched.
transcribe_status fuse_batch_norm(Diarizer& d, ggml_backend_t backend, ggml_context** ctx,
                                  ggml_backend_buffer_t* buffer) {
    if (d.conformer.layers.empty()) return TRANSCRIBE_OK;
    std::vector<BatchNormFold> folds;
    for (parakeet::LayerTensors& l : d.conformer.layers) {
        // The last two entries are addresses of slots inside the layers vector, so that vector
        // must not grow or move before fold_batch_norms returns.
        folds.push_back({l.bn_gamma, l.bn_beta, l.bn_mean, l.bn_var, &l.w.bn_scale, &l.w.bn_shift});
    }
    const transcribe_status st = fold_batch_norms(backend, folds, 1e-5f, kWho, ctx, buffer);
    return st == TRANSCRIBE_OK ? st : TRANSCRIBE_ERR_BACKEND;
}

transcribe_status fuse_diarizer_batch_norm(Diarizer& d, ggml_backend_t backend, ggml_context** ctx,
                                           ggml_backend_buffer_t* buffer) {
    return fuse_batch_norm(d, backend, ctx, buffer);
}

// Starts from the framing values in hp and then sets the remaining fields, so the assignments
// after the first line have the last word.
MelFrontendConfig frontend_config(const SortformerHParams& hp) {
    MelFrontendConfig c = mel_framing_config(hp);
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.window = "hann_symmetric";
    c.pad_mode = "constant";
    c.ceil_frame_count = true;
    return c;
}

// One post-norm block on x of [H, frames]: self-attention, residual, norm, feed-forward, residual,
// norm. There is no mask, so every frame attends to all the others, earlier and later. H must
// divide evenly by n_heads, which read_hparams has checked.
ggml_tensor* transformer_block(ggml_context* ctx, ggml_tensor* x, const TransformerBlockWeights& w,
                               int32_t n_heads) {
    const int64_t H = x->ne[0], f = x->ne[1];
    const int64_t d = H / n_heads;
    // Queries and keys are each scaled by the fourth root, so their product carries the usual 1 /
    // sqrt(d). For d = 16 each factor is 0.5 and the product 0.25. Scaling only one side by this
    // value would make the softmax too sharp.
    const float scale = 1.0f / std::sqrt(std::sqrt(static_cast<float>(d)));
    ggml_tensor* q = ggml_scale(ctx, linear(ctx, x, w.q_w, w.q_b), scale);
    ggml_tensor* k = ggml_scale(ctx, linear(ctx, x, w.k_w, w.k_b), scale);
    ggml_tensor* v = linear(ctx, x, w.v_w, w.v_b);
    // [d, f, heads] for queries and keys, [f, d, heads] for values.
    q = ggml_permute(ctx, ggml_reshape_3d(ctx, q, d, n_heads, f), 0, 2, 1, 3);
    k = ggml_permute(ctx, ggml_reshape_3d(ctx, k, d, n_heads, f), 0, 2, 1, 3);
    // ggml_mul_mat does not accept a transposed first operand, so the values are copied into
    // contiguous memory here. The permuted queries and keys keep d as the innermost dimension and
    // need no copy.
    v = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, d, n_heads, f), 1, 2, 0, 3));
    // The softmax runs along the first dimension, the keys, so each query frame's weights over all
    // frames sum to 1.
    ggml_tensor* scores = ggml_soft_max(ctx, ggml_mul_mat(ctx, k, q));  // [f_k, f_q, heads]
    ggml_tensor* context = ggml_mul_mat(ctx, v, scores);                // [d, f_q, heads]
    // Puts the heads next to d so that the reshape below can join them into H = d * heads.
    // Reshaping needs contiguous data, hence the copy.
    context = ggml_cont(ctx, ggml_permute(ctx, context, 0, 2, 1, 3));   // [d, heads, f_q]
    context = ggml_reshape_2d(ctx, context, H, f);
    ggml_tensor* a = ggml_add(ctx, linear(ctx, context, w.out_w, w.out_b), x);
    a = layer_norm(ctx, a, w.norm1_w, w.norm1_b);
    ggml_tensor* m =
        linear(ctx, ggml_relu(ctx, linear(ctx, a, w.ff_in_w, w.ff_in_b)), w.ff_out_w, w.ff_out_b);
    return layer_norm(ctx, ggml_add(ctx, m, a), w.norm2_w, w.norm2_b);
}

// Adds the whole network to ctx without computing anything. x is [d_model, frames] and pos the
// relative position rows of the same width. Each of the three extra outputs may be null; after a
// null return, none of them has been written.
ggml_tensor* build_network(ggml_context* ctx, const Diarizer& d, ggml_tensor* x, ggml_tensor* pos,
                           const char* backend_name, ggml_tensor** encoder_out, ggml_tensor** proj_out,
                           ggml_tensor** transformer_out) {
    const SortformerHParams& hp = d.hparams;
    // The encoder input is multiplied by the square root of its width, e.g. about 22.6 for 512,
    // before the first block. Callers must not apply this factor themselves.
    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.enc.d_model)));
    conformer::LayerOptions opt;
    opt.d_model = hp.enc.d_model;
    opt.n_heads = hp.enc.n_heads;
    opt.conv_kernel = hp.enc.conv_kernel;
    opt.flash_kv_type = GGML_TYPE_F32;
    // The helper fills two switches, but only the first matters for this network; the second is
    // received and dropped.
    bool flash = true, unused = true;
    apply_flash_attn_env(flash, unused);
    opt.use_flash = flash;
    opt.conv_flags = conformer::conv_flags_for(backend_name, false);
    for (const parakeet::LayerTensors& layer : d.conformer.layers) {
        x = conformer::block(ctx, x, pos, layer.w, opt, nullptr);
        if (x == nullptr) return nullptr;
    }
    if (encoder_out != nullptr) *encoder_out = x;
    return build_head(ctx, d, x, proj_out, transformer_out);
}

// Turns encoder output into probabilities of [speakers, frames]. Speakers vary fastest in memory,
// the layout probs_to_segments indexes.
ggml_tensor* build_head(ggml_context* ctx, const Diarizer& d, ggml_tensor* x, ggml_tensor** proj_out,
                        ggml_tensor** transformer_out) {
    const SortformerHParams& hp = d.hparams;
    const HeadWeights& h = d.head;
    ggml_tensor* y = linear(ctx, x, h.encoder_proj_w, h.encoder_proj_b);
    if (proj_out != nullptr) *proj_out = y;
    for (const TransformerBlockWeights& b : h.blocks) y = transformer_block(ctx, y, b, hp.tf_n_heads);
    if (transformer_out != nullptr) *transformer_out = y;
    // This activation works on the last block's normalised output, and transformer_out is taken
    // before it, so that output still holds negative values.
    y = ggml_relu(ctx, y);
    y = ggml_relu(ctx, linear(ctx, y, h.fc1_w, h.fc1_b));
    y = linear(ctx, y, h.single_spk_head_w, h.single_spk_head_b);
    // A sigmoid scores each speaker independently, where a softmax would make them compete.
    // Several speakers can thus be active in one frame, or none.
    return ggml_sigmoid(ctx, y);
}

// Builds one row of d values for each distance between two of f frames, from f - 1 down to -(f -
// 1). For f = 3 that makes 5 rows, for 2, 1, 0, -1 and -2.
void fill_relative_positions(int32_t d, int32_t f, std::vector<float>& rows, std::vector<float>& inv_freq) {
    const int32_t L = 2 * f - 1;
    // With f = 0, L is -1; the clamp turns that into an empty table instead of a huge unsigned
    // size.
    rows.assign(static_cast<size_t>(d) * static_cast<size_t>(std::max(L, 0)), 0.0f);
    inv_freq.assign(static_cast<size_t>(d / 2), 0.0f);
    // There is no sine and cosine pair to write below a width of 2, and leaving here also avoids
    // dividing by zero for d = 0.
    if (d < 2) return;
    // The constant is ln 10000, so inv_freq[k] is 10000^(-2k/d). For d = 4 the two frequencies are
    // 1 and 0.01.
    const float step = -9.2103405f / static_cast<float>(d);
    for (int32_t k = 0; k < d / 2; ++k)
        inv_freq[static_cast<size_t>(k)] = std::exp(static_cast<float>(2 * k) * step);
    for (int32_t j = 0; j < L; ++j) {
        const float p = static_cast<float>(f - 1 - j);
        float* row = rows.data() + static_cast<size_t>(j) * static_cast<size_t>(d);
        for (int32_t k = 0; k < d / 2; ++k) {
            // Sine goes to the even columns and cosine to the odd ones, so the middle row, for
            // distance 0, reads 0, 1, 0, 1 and so on.
            row[2 * k] = std::sin(p * inv_freq[static_cast<size_t>(k)]);
            row[2 * k + 1] = std::cos(p * inv_freq[static_cast<size_t>(k)]);
        }
    }
}

// Turns each speaker's run of frames above the threshold into one segment. Segments are appended
// to those already in the session, ordered by speaker and then by time, so a caller wanting a
// single timeline has to sort them.
void probs_to_segments(transcribe_session& session, const float* probs, int32_t n_frames, int32_t n_speakers,
                       double frame_ms, float threshold) {
    if (probs == nullptr || n_frames < 1 || n_speakers < 1) return;
    for (int32_t s = 0; s < n_speakers; ++s) {
        int32_t open = -1;
        // The loop takes one step past the last frame. That step counts as inactive and closes a
        // segment still open at the end; the t < n_frames test comes first so that probs is not
        // read there.
        for (int32_t t = 0; t <= n_frames; ++t) {
            const bool active =
                t < n_frames &&
                probs[static_cast<size_t>(t) * static_cast<size_t>(n_speakers) + static_cast<size_t>(s)] >
                    threshold;
            if (active && open < 0) {
                open = t;
            } else if (!active && open >= 0) {
                SpeakerSegment seg;
                seg.t0_ms = std::llround(frame_ms * open);
                // t is the first inactive frame, so the end is exclusive. With 80 ms frames and
                // activity in frames 3 to 5, the segment runs from 240 to 480 ms. Multiplying the
                // index before rounding keeps errors from adding up over a long recording.
                seg.t1_ms = std::llround(frame_ms * t);
                // Columns count from 0 but reported speakers from 1.
                seg.speaker = s + 1;
                // No confidence is worked out for a segment, and NaN says so. Readers must test it
                // with isnan, since NaN compares unequal even to itself.
                seg.confidence = std::nanf("");
                session.speaker_segments.push_back(seg);
                open = -1;
            }
        }
    }
}

}  // namespace transcribe::sortformer
