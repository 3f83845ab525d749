#include "engine/models/moonshine_streaming/moonshine_streaming_hparams.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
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

transcribe_status fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
transcribe_status fail(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    log_printf(kLogError, "%s", buf);
    return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status require_int(const gguf_context* ctx, const char* key, int32_t& out) {
    uint32_t v = 0;
    if (gguf_kv::require_u32(ctx, key, kWho, v) != 0) return TRANSCRIBE_ERR_GGUF_LOAD;
    out = static_cast<int32_t>(v);  // 2^31 and above read as negative, and fail the checks
    return TRANSCRIBE_OK;
}

transcribe_status require_float(const gguf_context* ctx, const char* key, float& out) {
    return gguf_kv::require_f32(ctx, key, kWho, out) != 0 ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

transcribe_status require_string(const gguf_context* ctx, const char* key, std::string& out) {
    return gguf_kv::require_str(ctx, key, kWho, out) != 0 ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

transcribe_status opt_bool(const gguf_context* ctx, const char* key, bool def, bool& out) {
    return gguf_kv::optional_bool(ctx, key, kWho, def, out) != 0 ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

transcribe_status read_keys(const gguf_context* ctx, MoonshineStreamingHParams& hp) {
    using Step = std::function<transcribe_status()>;
    const char* const e = "stt.moonshine_streaming.encoder.";
    const char* const d = "stt.moonshine_streaming.decoder.";
    auto key = [](const char* prefix, const char* name) { return std::string(prefix) + name; };
    const Step steps[] = {
        [&] { return require_int(ctx, key(e, "n_layers").c_str(), hp.enc_n_layers); },
        [&] { return require_int(ctx, key(e, "d_model").c_str(), hp.enc_d_model); },
        [&] { return require_int(ctx, key(e, "n_heads").c_str(), hp.enc_n_heads); },
        [&] {
            return moonshine::read_u32_or(ctx, key(e, "n_kv_heads").c_str(), hp.enc_n_heads,
                                          hp.enc_n_kv_heads, kWho);
        },
        [&] { return require_int(ctx, key(e, "head_dim").c_str(), hp.enc_head_dim); },
        [&] { return require_int(ctx, key(e, "ffn_dim").c_str(), hp.enc_ffn_dim); },
        [&] { return require_string(ctx, key(e, "activation").c_str(), hp.enc_activation); },
        [&] { return require_float(ctx, key(e, "frame_ms").c_str(), hp.frame_ms); },
        [&] { return require_int(ctx, key(e, "frame_len").c_str(), hp.frame_len); },
        [&] {
            return moonshine::read_int_array(ctx, key(e, "sliding_windows").c_str(), hp.sliding_windows,
                                             kWho);
        },
        [&] { return require_int(ctx, key(d, "n_layers").c_str(), hp.dec_n_layers); },
        [&] { return require_int(ctx, key(d, "d_model").c_str(), hp.dec_d_model); },
        [&] { return require_int(ctx, key(d, "n_heads").c_str(), hp.dec_n_heads); },
        [&] {
            return moonshine::read_u32_or(ctx, key(d, "n_kv_heads").c_str(), hp.dec_n_heads,
                                          hp.dec_n_kv_heads, kWho);
        },
        [&] { return require_int(ctx, key(d, "head_dim").c_str(), hp.dec_head_dim); },
        [&] { return require_int(ctx, key(d, "ffn_dim").c_str(), hp.dec_ffn_dim); },
        [&] { return require_string(ctx, key(d, "activation").c_str(), hp.dec_activation); },
        [&] { return require_int(ctx, key(d, "vocab_size").c_str(), hp.vocab_size); },
        [&] {
            return require_int(ctx, key(d, "max_position_embeddings").c_str(), hp.max_position_embeddings);
        },
        [&] { return opt_bool(ctx, key(d, "tie_word_embeddings").c_str(), false, hp.tie_word_embeddings); },
        [&] { return require_int(ctx, "stt.moonshine_streaming.bos_token_id", hp.bos_token_id); },
        [&] { return require_int(ctx, "stt.moonshine_streaming.eos_token_id", hp.eos_token_id); },
        [&] { return require_int(ctx, "stt.moonshine_streaming.pad_token_id", hp.pad_token_id); },
        [&] {
            return require_int(ctx, "stt.moonshine_streaming.decoder_start_token_id",
                               hp.decoder_start_token_id);
        },
        [&] {
            return moonshine::read_f32_or(ctx, "stt.moonshine_streaming.partial_rotary_factor",
                                          hp.partial_rotary_factor, 0.8f, kWho);
        },
        [&] {
            return moonshine::read_f32_or(ctx, "stt.moonshine_streaming.rope_theta", hp.rope_theta, 10000.0f,
                                          kWho);
        },
        [&] { return opt_bool(ctx, "stt.moonshine_streaming.attention_bias", false, hp.attention_bias); },
        [&] {
            return moonshine::read_u32_or(ctx, "stt.moonshine_streaming.pad_head_dim_to_multiple_of", 0,
                                          hp.pad_head_dim_to_multiple_of, kWho);
        },
        [&] {
            return moonshine::read_f32_or(ctx, "stt.moonshine_streaming.cmvn_eps", hp.cmvn_eps, 1e-6f, kWho);
        },
        [&] {
            return moonshine::read_u32_or(ctx, "stt.moonshine_streaming.encoder_hidden_size", hp.enc_d_model,
                                          hp.encoder_hidden_size, kWho);
        },
        [&] { return opt_bool(ctx, "stt.moonshine_streaming.adapter_has_proj", false, hp.adapter_has_proj); },
        [&] { return require_string(ctx, "stt.frontend.type", hp.fe_type); },
        [&] { return require_int(ctx, "stt.frontend.sample_rate", hp.fe_sample_rate); },
        [&] { return opt_bool(ctx, "stt.capability.lang_detect", false, hp.cap_lang_detect); },
        [&] { return opt_bool(ctx, "stt.capability.translate", false, hp.cap_translate); },
        [&] { return opt_bool(ctx, "stt.capability.timestamps", false, hp.cap_timestamps); },
        [&] { return opt_bool(ctx, "stt.capability.streaming", true, hp.cap_streaming); },
    };
    for (const Step& step : steps) {
        const transcribe_status st = step();
        if (st != TRANSCRIBE_OK) return st;
    }
    return TRANSCRIBE_OK;
}

bool all_positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values)
        if (v < 1) return false;
    return true;
}

transcribe_status validate(const MoonshineStreamingHParams& hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim, hp.enc_ffn_dim}))
        return fail("moonshine_streaming: encoder hparams must be positive");
    if (int64_t{hp.enc_d_model} < int64_t{hp.enc_n_heads} * hp.enc_head_dim)
        return fail("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)",
                    hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim);
    if (!all_positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim, hp.dec_ffn_dim,
                       hp.max_position_embeddings, hp.vocab_size}))
        return fail("moonshine_streaming: decoder hparams must be positive");
    if (int64_t{hp.dec_d_model} != int64_t{hp.dec_n_heads} * hp.dec_head_dim)
        return fail("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)",
                    hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim);
    if (hp.enc_activation != "gelu")
        return fail("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                    hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return fail("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                    hp.dec_activation.c_str());
    if (hp.tie_word_embeddings)
        return fail(
            "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
            "separate proj_out.weight)");
    if (hp.attention_bias) return fail("moonshine_streaming: attention_bias=true is not supported");
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        return fail("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                    static_cast<double>(hp.partial_rotary_factor));
    if (hp.fe_type != "raw")
        return fail("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")",
                    hp.fe_type.c_str());
    if (hp.fe_sample_rate != 16000)
        return fail("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.fe_sample_rate);
    if (hp.frame_len < 1) return fail("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
    if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
        return fail("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                    hp.sliding_windows.size(), hp.enc_n_layers);
    if (hp.enc_n_layers > moonshine::kMaxLayers || hp.dec_n_layers > moonshine::kMaxLayers)
        return fail("moonshine_streaming: %d encoder and %d decoder layers; at most %d each are supported",
                    hp.enc_n_layers, hp.dec_n_layers, moonshine::kMaxLayers);
    // Without its projection the adapter hands the encoder's frames to the
    // decoder's cross attention as they are.
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model)
        return fail(
            "moonshine_streaming: encoder d_model (%d) != decoder d_model (%d) and no adapter projection",
            hp.enc_d_model, hp.dec_d_model);
    if (hp.encoder_hidden_size != hp.enc_d_model)
        return fail("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                    hp.encoder_hidden_size, hp.enc_d_model);
    return moonshine::check_special_ids(hp.bos_token_id, hp.eos_token_id, hp.pad_token_id,
                                        hp.decoder_start_token_id, hp.vocab_size, kWho);
}

using weight_types::kConv;
using weight_types::kMatrix;
constexpr const auto& kF32 = weight_types::kVector;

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

transcribe_status bind_weights(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                               MoonshineStreamingWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    TensorBinder b(ctx, kWho);
    const int64_t d = hp.enc_d_model, dd = hp.dec_d_model;
    const int64_t h = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
    b.bind(w.comp_log_k, "enc.embedder.comp.log_k", kF32, {1});
    b.bind(w.linear_w, "enc.embedder.linear.weight", kMatrix, {hp.frame_len, d});
    b.bind(w.conv1_w, "enc.embedder.conv1.weight", kConv, {5, d, 2 * d});
    b.bind(w.conv1_b, "enc.embedder.conv1.bias", kF32, {2 * d});
    b.bind(w.conv2_w, "enc.embedder.conv2.weight", kConv, {5, 2 * d, d});
    b.bind(w.conv2_b, "enc.embedder.conv2.bias", kF32, {d});
    b.bind(w.enc_final_norm_w, "enc.final_norm.weight", kF32, {d});
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

    const int64_t fe = hp.enc_ffn_dim;
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), MoonshineStreamingEncoderLayer{});
    for (int32_t i = 0; i < hp.enc_n_layers && !b.failed(); ++i) {
        MoonshineStreamingEncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
        b.bind_layer(l.norm_attn_w, "enc.blocks.%d.norm_attn.weight", i, kF32, {d});
        b.bind_layer(l.q_w, "enc.blocks.%d.attn.q.weight", i, kMatrix, {d, h});
        b.bind_layer(l.k_w, "enc.blocks.%d.attn.k.weight", i, kMatrix, {d, h});
        b.bind_layer(l.v_w, "enc.blocks.%d.attn.v.weight", i, kMatrix, {d, h});
        b.bind_layer(l.out_w, "enc.blocks.%d.attn.out.weight", i, kMatrix, {h, d});
        b.bind_layer(l.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", i, kF32, {d});
        b.bind_layer(l.fc1_w, "enc.blocks.%d.ffn.fc1.weight", i, kMatrix, {d, fe});
        b.bind_layer(l.fc1_b, "enc.blocks.%d.ffn.fc1.bias", i, kF32, {fe});
        b.bind_layer(l.fc2_w, "enc.blocks.%d.ffn.fc2.weight", i, kMatrix, {fe, d});
        b.bind_layer(l.fc2_b, "enc.blocks.%d.ffn.fc2.bias", i, kF32, {d});
    }
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

    b.bind(w.adapter_pos_emb, "adapter.pos_emb.weight", kMatrix, {d, hp.max_position_embeddings});
    if (hp.adapter_has_proj) b.bind(w.adapter_proj, "adapter.proj.weight", kMatrix, {d, dd});
    b.bind(w.token_embd, "dec.token_embd.weight", kMatrix, {dd, hp.vocab_size});
    b.bind(w.dec_final_norm_w, "dec.final_norm.weight", kF32, {dd});
    b.bind(w.lm_head, "dec.lm_head.weight", kMatrix, {dd, hp.vocab_size});
    const int64_t fd = hp.dec_ffn_dim;
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), MoonshineStreamingDecoderLayer{});
    for (int32_t i = 0; i < hp.dec_n_layers && !b.failed(); ++i) {
        MoonshineStreamingDecoderLayer& l = w.dec_layers[static_cast<size_t>(i)];
        b.bind_layer(l.norm_self_w, "dec.blocks.%d.norm_self.weight", i, kF32, {dd});
        b.bind_layer(l.self_q_w, "dec.blocks.%d.self_attn.q.weight", i, kMatrix, {dd, dd});
        b.bind_layer(l.self_k_w, "dec.blocks.%d.self_attn.k.weight", i, kMatrix, {dd, dd});
        b.bind_layer(l.self_v_w, "dec.blocks.%d.self_attn.v.weight", i, kMatrix, {dd, dd});
        b.bind_layer(l.self_out_w, "dec.blocks.%d.self_attn.out.weight", i, kMatrix, {dd, dd});
        b.bind_layer(l.norm_cross_w, "dec.blocks.%d.norm_cross.weight", i, kF32, {dd});
        b.bind_layer(l.cross_q_w, "dec.blocks.%d.cross_attn.q.weight", i, kMatrix, {dd, dd});
        b.bind_layer(l.cross_k_w, "dec.blocks.%d.cross_attn.k.weight", i, kMatrix, {dd, dd});
        b.bind_layer(l.cross_v_w, "dec.blocks.%d.cross_attn.v.weight", i, kMatrix, {dd, dd});
        b.bind_layer(l.cross_out_w, "dec.blocks.%d.cross_attn.out.weight", i, kMatrix, {dd, dd});
        b.bind_layer(l.norm_ffn_w, "dec.blocks.%d.norm_ffn.weight", i, kF32, {dd});
        b.bind_layer(l.fc1_w, "dec.blocks.%d.ffn.fc1.weight", i, kMatrix, {dd, 2 * fd});
        b.bind_layer(l.fc1_b, "dec.blocks.%d.ffn.fc1.bias", i, kF32, {2 * fd});
        b.bind_layer(l.fc2_w, "dec.blocks.%d.ffn.fc2.weight", i, kMatrix, {fd, dd});
        b.bind_layer(l.fc2_b, "dec.blocks.%d.ffn.fc2.bias", i, kF32, {dd});
    }
    return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

DecoderView decoder_view(const MoonshineStreamingHParams& hp, const MoonshineStreamingWeights& w) {
    DecoderView v;
    moonshine::MoonshineHParams& m = v.hp;
    m.dec_n_layers = hp.dec_n_layers;
    m.dec_d_model = hp.dec_d_model;
    m.dec_n_heads = hp.dec_n_heads;
    m.dec_n_kv_heads = hp.dec_n_kv_heads;
    m.dec_ffn_dim = hp.dec_ffn_dim;
    m.max_position_embeddings = hp.max_position_embeddings;
    m.vocab_size = hp.vocab_size;
    m.bos_token_id = hp.bos_token_id;
    m.eos_token_id = hp.eos_token_id;
    m.pad_token_id = hp.pad_token_id;
    m.decoder_start_token_id = hp.decoder_start_token_id;
    m.partial_rotary_factor = hp.partial_rotary_factor;
    m.rope_theta = hp.rope_theta;
    m.pad_head_dim_to_multiple_of = hp.pad_head_dim_to_multiple_of;
    v.w.token_embd = w.token_embd;
    v.w.dec_final_norm_w = w.dec_final_norm_w;
    v.w.dec_layers = w.dec_layers;
    v.w.output_head = w.lm_head;
    return v;
}

int32_t encoder_frames(const MoonshineStreamingHParams& hp, int64_t n_samples) {
    if (hp.frame_len < 1 || n_samples < 1) return 0;
    const int64_t f = n_samples / hp.frame_len;
    const int64_t t = ((f + 1) / 2 + 1) / 2;
    return t > INT32_MAX ? 0 : static_cast<int32_t>(t);
}

int32_t padded_head_dim(const MoonshineStreamingHParams& hp, int32_t hd) {
    const int32_t m = hp.pad_head_dim_to_multiple_of;
    if (m < 1 || hd < 1) return hd;
    return static_cast<int32_t>((int64_t{hd} + m - 1) / m * m);
}

int32_t left_context(const MoonshineStreamingHParams& hp) {
    return reach(hp, 0);
}

int32_t right_context(const MoonshineStreamingHParams& hp) {
    return reach(hp, 1);
}

}  // namespace transcribe::moonshine_streaming
