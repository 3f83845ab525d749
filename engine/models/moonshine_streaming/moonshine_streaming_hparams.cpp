/*
 * Reads the model's settings from GGUF metadata, validates them, binds the named tensors to the
 * shapes those settings imply, and derives frame counts from them. read_hparams has to succeed
 * before bind_weights, which uses the dimensions without checking them again. decoder_view then
 * hands the decoder's share of settings and weights to the common moonshine code, while
 * encoder_frames and the two context functions tell callers how samples and attention windows map
 * to encoder frames.
 */
#include "engine/models/moonshine_streaming/moonshine_streaming_hparams.h"

#include <algorithm>
#include <initializer_list>

#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/moonshine/moonshine_hparams.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char* kWho = "moonshine_streaming";
// Window reaches beyond this many frames cannot matter: the positional table
// of any real model is far shorter.
constexpr int64_t kMaxReach = int64_t{1} << 20;

using gguf_kv::all_positive;
using gguf_kv::fail;

// Reads run without individual checks and the reader's status is returned once at the end, so hp
// may be partly filled when this fails.
transcribe_status read_keys(const gguf_context* ctx, MoonshineStreamingHParams& hp) {
    moonshine::KeyReader r(ctx, kWho);
    const std::string root = "stt.moonshine_streaming.";
    const std::string enc = root + "encoder.";
    r.u32(enc + "n_layers", hp.enc_n_layers);
    r.u32(enc + "d_model", hp.enc_d_model);
    r.u32(enc + "n_heads", hp.enc_n_heads);
    // The fallback is the head count read just above, so the order of these two lines matters.
    r.u32_or(enc + "n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads);
    r.u32(enc + "head_dim", hp.enc_head_dim);
    r.u32(enc + "ffn_dim", hp.enc_ffn_dim);
    r.str(enc + "activation", hp.enc_activation);
    r.f32(enc + "frame_ms", hp.frame_ms);
    r.u32(enc + "frame_len", hp.frame_len);
    // A flat list with two entries per encoder layer, left window then right window; reach depends
    // on this interleaving.
    r.int_array(enc + "sliding_windows", hp.sliding_windows);
    r.u32(root + "decoder.head_dim", hp.dec_head_dim);
    moonshine::read_decoder_keys(r, root, hp);
    r.f32_or(root + "cmvn_eps", 1e-6f, hp.cmvn_eps);
    // Falls back to the encoder's d_model, so the comparison in validate can only fail when the
    // file states a different value.
    r.u32_or(root + "encoder_hidden_size", hp.enc_d_model, hp.encoder_hidden_size);
    r.opt_bool(root + "adapter_has_proj", false, hp.adapter_has_proj);
    r.opt_bool("stt.capability.streaming", true, hp.cap_streaming);
    return r.status();
}

// The positivity checks come before the products and the size comparison that rely on them.
// Products are formed in 64 bits because two 32-bit factors could overflow.
transcribe_status validate(const MoonshineStreamingHParams& hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim, hp.enc_ffn_dim}))
        return fail("moonshine_streaming: encoder hparams must be positive");
    // The encoder's heads may be narrower in total than d_model, since its attention projections
    // are bound with their own width: 8 heads of 64 give 512, which fits a d_model of 620. The
    // decoder below needs an exact match.
    if (int64_t{hp.enc_d_model} < int64_t{hp.enc_n_heads} * hp.enc_head_dim)
        return fail("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)",
                    hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim);
    if (!all_positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim, hp.dec_ffn_dim,
                       hp.max_position_embeddings, hp.vocab_size}))
        return fail("moonshine_streaming: decoder hparams must be positive");
    if (int64_t{hp.dec_d_model} != int64_t{hp.dec_n_heads} * hp.dec_head_dim)
        return fail("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)",
                    hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim);
    // bind_weights always binds a separate output matrix, so a model that shares it with the token
    // embedding cannot be loaded here.
    if (hp.tie_word_embeddings)
        return fail(
            "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
            "separate proj_out.weight)");
    if (hp.attention_bias) return fail("moonshine_streaming: attention_bias=true is not supported");
    if (hp.frame_len < 1) return fail("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
    if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
        return fail("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                    hp.sliding_windows.size(), hp.enc_n_layers);
    // Without its projection the adapter hands the encoder's frames to the
    // decoder's cross attention as they are.
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model)
        return fail(
            "moonshine_streaming: encoder d_model (%d) != decoder d_model (%d) and no adapter projection",
            hp.enc_d_model, hp.dec_d_model);
    if (hp.encoder_hidden_size != hp.enc_d_model)
        return fail("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                    hp.encoder_hidden_size, hp.enc_d_model);
    return moonshine::check_shared(hp, kWho);
}

using weight_types::kConv;
using weight_types::kMatrix;
constexpr const auto& kF32 = weight_types::kVector;

// Adds up how far attention reaches over the whole stack on one side: which is 0 for left, 1 for
// right. A window of w frames includes the frame itself and so extends the reach by w - 1 per
// layer. Windows {16, 4, 16, 4} give 15 + 15 = 30 on the left and 3 + 3 = 6 on the right.
int32_t reach(const MoonshineStreamingHParams& hp, size_t which) {
    int64_t total = 0;
    for (size_t i = which; i < hp.sliding_windows.size(); i += 2)
        total += std::clamp<int64_t>(hp.sliding_windows[i], 1, kMaxReach) - 1;
    return static_cast<int32_t>(std::min(total, kMaxReach));
}

}  // namespace

transcribe_status read_hparams(const gguf_context* ctx, MoonshineStreamingHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const transcribe_status st = read_keys(ctx, hp);
    if (st != TRANSCRIBE_OK) return st;
    return validate(hp);
}

transcribe_status bind_weights(TensorTable& b, const MoonshineStreamingHParams& hp,
                               MoonshineStreamingWeights& w) {
    // A failure from earlier binding is passed on unchanged, before any tensor is bound here.
    if (b.failed()) return b.status();
    const int64_t d = hp.enc_d_model, dd = hp.dec_d_model;
    // Total attention width, which can be smaller than d.
    const int64_t h = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
    b.bind(w.comp_log_k, "enc.embedder.comp.log_k", kF32, {1});
    b.bind(w.linear_w, "enc.embedder.linear.weight", kMatrix, {hp.frame_len, d});
    // Kernels are 5 frames wide, matching the 4 frames of left padding in causal_conv. The first
    // convolution doubles the channels and the second returns them to d, the width the encoder
    // layers take.
    b.bind(w.conv1_w, "enc.embedder.conv1.weight", kConv, {5, d, 2 * d});
    b.bind(w.conv1_b, "enc.embedder.conv1.bias", kF32, {2 * d});
    b.bind(w.conv2_w, "enc.embedder.conv2.weight", kConv, {5, 2 * d, d});
    b.bind(w.conv2_b, "enc.embedder.conv2.bias", kF32, {d});
    b.bind(w.enc_final_norm_w, "enc.final_norm.weight", kF32, {d});
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

    moonshine::bind_encoder_layers(b, hp.enc_n_layers, d, h, hp.enc_ffn_dim, w.enc_layers);
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

    // The table has the encoder's width because positions are added before the projection. That
    // projection is bound only when the model has one, and build_adapter_graph reads it under the
    // same flag.
    b.bind(w.adapter_pos_emb, "adapter.pos_emb.weight", kMatrix, {d, hp.max_position_embeddings});
    if (hp.adapter_has_proj) b.bind(w.adapter_proj, "adapter.proj.weight", kMatrix, {d, dd});
    b.bind(w.token_embd, "dec.token_embd.weight", kMatrix, {dd, hp.vocab_size});
    b.bind(w.dec_final_norm_w, "dec.final_norm.weight", kF32, {dd});
    b.bind(w.lm_head, "dec.lm_head.weight", kMatrix, {dd, hp.vocab_size});
    moonshine::bind_decoder_layers(b, hp.dec_n_layers, dd, hp.dec_ffn_dim, w.dec_layers);
    return b.status();
}

DecoderView decoder_view(const MoonshineStreamingHParams& hp, const MoonshineStreamingWeights& w) {
    DecoderView v;
    // Assigning through the base type copies only the decoder settings shared with moonshine; the
    // other fields of v.hp keep their defaults.
    static_cast<moonshine::DecoderParams&>(v.hp) = hp;
    v.w.token_embd = w.token_embd;
    v.w.dec_final_norm_w = w.dec_final_norm_w;
    v.w.dec_layers = w.dec_layers;
    v.w.output_head = w.lm_head;
    return v;
}

// Counts the frames left after both stride-2 convolutions; a trailing partial frame is ignored. It
// returns 0 for invalid input, for less than one full frame and for a count beyond 32 bits.
int32_t encoder_frames(const MoonshineStreamingHParams& hp, int64_t n_samples) {
    if (hp.frame_len < 1 || n_samples < 1) return 0;
    const int64_t f = n_samples / hp.frame_len;
    // Each (n + 1) / 2 is a halving rounded up, as the left-padded convolutions do. With frame_len
    // = 80, 4000 samples make 50 frames, then 25, then 13.
    const int64_t t = ((f + 1) / 2 + 1) / 2;
    return t > INT32_MAX ? 0 : static_cast<int32_t>(t);
}

// Counts encoder frames, not samples, and covers attention only; the earlier input that the
// convolutions look back on is not included.
int32_t left_context(const MoonshineStreamingHParams& hp) {
    return reach(hp, 0);
}

// How many later encoder frames can still change a given output frame. The convolutions add
// nothing to this, as they see no later input.
int32_t right_context(const MoonshineStreamingHParams& hp) {
    return reach(hp, 1);
}

}  // namespace transcribe::moonshine_streaming
