#include "engine/models/moonshine/moonshine_hparams.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <initializer_list>

#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::moonshine {
namespace {

constexpr const char* kWho = "moonshine";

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

transcribe_status require_string(const gguf_context* ctx, const char* key, std::string& out) {
    return gguf_kv::require_str(ctx, key, kWho, out) != 0 ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

transcribe_status opt_bool(const gguf_context* ctx, const char* key, bool def, bool& out) {
    return gguf_kv::optional_bool(ctx, key, kWho, def, out) != 0 ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

transcribe_status read_keys(const gguf_context* ctx, MoonshineHParams& hp) {
    using Step = std::function<transcribe_status()>;
    const Step steps[] = {
        [&] { return require_int(ctx, "stt.moonshine.encoder.n_layers", hp.enc_n_layers); },
        [&] { return require_int(ctx, "stt.moonshine.encoder.d_model", hp.enc_d_model); },
        [&] { return require_int(ctx, "stt.moonshine.encoder.n_heads", hp.enc_n_heads); },
        [&] {
            return read_u32_or(ctx, "stt.moonshine.encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads,
                               kWho);
        },
        [&] { return require_int(ctx, "stt.moonshine.encoder.ffn_dim", hp.enc_ffn_dim); },
        [&] { return require_string(ctx, "stt.moonshine.encoder.activation", hp.enc_activation); },
        [&] { return require_int(ctx, "stt.moonshine.decoder.n_layers", hp.dec_n_layers); },
        [&] { return require_int(ctx, "stt.moonshine.decoder.d_model", hp.dec_d_model); },
        [&] { return require_int(ctx, "stt.moonshine.decoder.n_heads", hp.dec_n_heads); },
        [&] {
            return read_u32_or(ctx, "stt.moonshine.decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads,
                               kWho);
        },
        [&] { return require_int(ctx, "stt.moonshine.decoder.ffn_dim", hp.dec_ffn_dim); },
        [&] { return require_string(ctx, "stt.moonshine.decoder.activation", hp.dec_activation); },
        [&] { return require_int(ctx, "stt.moonshine.decoder.vocab_size", hp.vocab_size); },
        [&] {
            return require_int(ctx, "stt.moonshine.decoder.max_position_embeddings",
                               hp.max_position_embeddings);
        },
        [&] {
            return opt_bool(ctx, "stt.moonshine.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
        },
        [&] { return require_int(ctx, "stt.moonshine.bos_token_id", hp.bos_token_id); },
        [&] { return require_int(ctx, "stt.moonshine.eos_token_id", hp.eos_token_id); },
        [&] { return require_int(ctx, "stt.moonshine.pad_token_id", hp.pad_token_id); },
        [&] { return require_int(ctx, "stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id); },
        [&] {
            return read_f32_or(ctx, "stt.moonshine.partial_rotary_factor", hp.partial_rotary_factor, 0.9f,
                               kWho);
        },
        [&] { return read_f32_or(ctx, "stt.moonshine.rope_theta", hp.rope_theta, 10000.0f, kWho); },
        [&] { return opt_bool(ctx, "stt.moonshine.attention_bias", false, hp.attention_bias); },
        [&] {
            return read_u32_or(ctx, "stt.moonshine.pad_head_dim_to_multiple_of", 0,
                               hp.pad_head_dim_to_multiple_of, kWho);
        },
        [&] { return read_int_array(ctx, "stt.moonshine.conv_stem.channels", hp.conv_channels, kWho); },
        [&] {
            return read_int_array(ctx, "stt.moonshine.conv_stem.kernel_sizes", hp.conv_kernel_sizes, kWho);
        },
        [&] { return read_int_array(ctx, "stt.moonshine.conv_stem.strides", hp.conv_strides, kWho); },
        [&] {
            return read_u32_or(ctx, "stt.moonshine.conv_stem.groupnorm_num_groups", 1,
                               hp.groupnorm_num_groups, kWho);
        },
        [&] {
            return read_f32_or(ctx, "stt.moonshine.conv_stem.groupnorm_eps", hp.groupnorm_eps, 1e-5f, kWho);
        },
        [&] { return require_string(ctx, "stt.frontend.type", hp.fe_type); },
        [&] { return require_int(ctx, "stt.frontend.sample_rate", hp.fe_sample_rate); },
        [&] { return opt_bool(ctx, "stt.capability.lang_detect", false, hp.cap_lang_detect); },
        [&] { return opt_bool(ctx, "stt.capability.translate", false, hp.cap_translate); },
        [&] { return opt_bool(ctx, "stt.capability.timestamps", false, hp.cap_timestamps); },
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

transcribe_status validate(const MoonshineHParams& hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim}))
        return fail("moonshine: encoder hparams must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return fail("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                    hp.enc_n_heads);
    if (!all_positive(
            {hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_ffn_dim, hp.max_position_embeddings}) ||
        hp.vocab_size <= 0)
        return fail("moonshine: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return fail("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                    hp.dec_n_heads);
    if (hp.enc_d_model != hp.dec_d_model)
        return fail("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                    hp.enc_d_model, hp.dec_d_model);
    if (hp.enc_activation != "gelu")
        return fail("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                    hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return fail("moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                    hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings)
        return fail(
            "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
            "tensor)");
    if (hp.attention_bias)
        return fail(
            "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        return fail("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                    static_cast<double>(hp.partial_rotary_factor));
    if (hp.fe_type != "raw")
        return fail("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.fe_type.c_str());
    if (hp.fe_sample_rate != 16000)
        return fail("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.fe_sample_rate);
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3)
        return fail(
            "moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
            hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
    const std::vector<int32_t>& c = hp.conv_channels;
    if (c[0] != hp.enc_d_model || c[2] != c[0])
        return fail("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1],
                    c[2], hp.enc_d_model);
    if (hp.groupnorm_num_groups != 1)
        return fail("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
    if (const transcribe_status st = check_special_ids(hp.bos_token_id, hp.eos_token_id, hp.pad_token_id,
                                                       hp.decoder_start_token_id, hp.vocab_size, kWho);
        st != TRANSCRIBE_OK)
        return st;
    // ggml stops the process on a convolution of stride or kernel 0.
    const std::vector<int32_t>& k = hp.conv_kernel_sizes;
    const std::vector<int32_t>& s = hp.conv_strides;
    if (!all_positive({k[0], k[1], k[2], s[0], s[1], s[2], c[1]}))
        return fail(
            "moonshine: conv stem kernel sizes, strides and channels must be at least 1 (kernel_sizes=[%d, %d, "
            "%d], strides=[%d, %d, %d], channels[1]=%d)",
            k[0], k[1], k[2], s[0], s[1], s[2], c[1]);
    if (hp.enc_n_layers > kMaxLayers || hp.dec_n_layers > kMaxLayers)
        return fail("moonshine: %d encoder and %d decoder layers; at most %d each are supported",
                    hp.enc_n_layers, hp.dec_n_layers, kMaxLayers);
    return TRANSCRIBE_OK;
}

using weight_types::kConv;
using weight_types::kMatrix;
constexpr const auto& kF32 = weight_types::kVector;

}  // namespace

transcribe_status read_u32_or(const gguf_context* ctx, const char* key, int32_t default_value, int32_t& out,
                              const char* who) {
    uint32_t v = 0;
    switch (gguf_kv::try_u32(ctx, key, v)) {
        case 0:
            out = default_value;
            return TRANSCRIBE_OK;
        case 1:
            out = static_cast<int32_t>(v);
            return TRANSCRIBE_OK;
        default:
            return fail("%s: KV %s has wrong type", who, key);
    }
}

transcribe_status read_f32_or(const gguf_context* ctx, const char* key, float& out, float default_value,
                              const char* who) {
    float v = 0.0f;
    switch (gguf_kv::try_f32(ctx, key, v)) {
        case 0:
            out = default_value;
            return TRANSCRIBE_OK;
        case 1:
            out = v;
            return TRANSCRIBE_OK;
        default:
            return fail("%s: KV %s has wrong type", who, key);
    }
}

transcribe_status read_int_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out,
                                 const char* who) {
    const int64_t id = ctx != nullptr ? gguf_find_key(ctx, key) : -1;
    if (id < 0) return fail("%s: missing required KV %s", who, key);
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return fail("%s: KV %s is not an array", who, key);
    const gguf_type element = gguf_get_arr_type(ctx, id);
    if (element != GGUF_TYPE_UINT32 && element != GGUF_TYPE_INT32)
        return fail("%s: KV %s array element type is not u32/i32 (got %d)", who, key,
                    static_cast<int>(element));
    const size_t n = gguf_get_arr_n(ctx, id);
    const void* data = gguf_get_arr_data(ctx, id);
    if (data == nullptr && n != 0) return fail("%s: KV %s is not an array", who, key);
    out.assign(n, 0);
    // Both element types are four bytes; a u32 of 2^31 or more reads as negative.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<const int32_t*>(data)[i];
    return TRANSCRIBE_OK;
}

transcribe_status check_special_ids(int32_t bos, int32_t eos, int32_t pad, int32_t start, int32_t vocab_size,
                                    const char* who) {
    if (bos < 0 || eos < 0 || pad < 0 || start < 0) return fail("%s: special token IDs must be set", who);
    const std::pair<const char*, int32_t> ids[] = {
        {"bos_token_id", bos},
        {"eos_token_id", eos},
        {"pad_token_id", pad},
        {"decoder_start_token_id", start},
    };
    for (const auto& [name, id] : ids) {
        if (id >= vocab_size)
            return fail("%s: %s=%d is outside the vocabulary of %d tokens", who, name, id, vocab_size);
    }
    return TRANSCRIBE_OK;
}

transcribe_status read_hparams(const gguf_context* ctx, MoonshineHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const transcribe_status st = read_keys(ctx, hp);
    if (st != TRANSCRIBE_OK) return st;
    return validate(hp);
}

int32_t padded_head_dim(const MoonshineHParams& hp, int32_t hd) {
    const int32_t m = hp.pad_head_dim_to_multiple_of;
    if (m < 1 || hd < 1) return hd;
    return (hd + m - 1) / m * m;
}

int32_t rotary_dims(const MoonshineHParams& hp, int32_t hd) {
    const auto n = static_cast<int32_t>(static_cast<float>(hd) * hp.partial_rotary_factor);
    return n & ~1;
}

transcribe_status bind_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    TensorBinder b(ctx, kWho);
    const int64_t d = hp.enc_d_model;
    const std::vector<int32_t>& c = hp.conv_channels;
    const std::vector<int32_t>& k = hp.conv_kernel_sizes;
    if (c.size() != 3 || k.size() != 3) return TRANSCRIBE_ERR_GGUF_LOAD;
    b.bind(w.conv0_w, "enc.conv.0.weight", kConv, {k[0], 1, c[0]});
    b.bind(w.conv1_w, "enc.conv.1.weight", kConv, {k[1], c[0], c[1]});
    b.bind(w.conv1_b, "enc.conv.1.bias", kF32, {c[1]});
    b.bind(w.conv2_w, "enc.conv.2.weight", kConv, {k[2], c[1], c[2]});
    b.bind(w.conv2_b, "enc.conv.2.bias", kF32, {c[2]});
    b.bind(w.conv_norm_w, "enc.conv.norm.weight", kF32, {d});
    b.bind(w.conv_norm_b, "enc.conv.norm.bias", kF32, {d});
    b.bind(w.enc_final_norm_w, "enc.final_norm.weight", kF32, {d});
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

    const int64_t fe = hp.enc_ffn_dim;
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), MoonshineEncoderLayer{});
    for (int32_t i = 0; i < hp.enc_n_layers && !b.failed(); ++i) {
        MoonshineEncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
        b.bind_layer(l.norm_attn_w, "enc.blocks.%d.norm_attn.weight", i, kF32, {d});
        b.bind_layer(l.attn_q_w, "enc.blocks.%d.attn.q.weight", i, kMatrix, {d, d});
        b.bind_layer(l.attn_k_w, "enc.blocks.%d.attn.k.weight", i, kMatrix, {d, d});
        b.bind_layer(l.attn_v_w, "enc.blocks.%d.attn.v.weight", i, kMatrix, {d, d});
        b.bind_layer(l.attn_out_w, "enc.blocks.%d.attn.out.weight", i, kMatrix, {d, d});
        b.bind_layer(l.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", i, kF32, {d});
        b.bind_layer(l.fc1_w, "enc.blocks.%d.ffn.fc1.weight", i, kMatrix, {d, fe});
        b.bind_layer(l.fc1_b, "enc.blocks.%d.ffn.fc1.bias", i, kF32, {fe});
        b.bind_layer(l.fc2_w, "enc.blocks.%d.ffn.fc2.weight", i, kMatrix, {fe, d});
        b.bind_layer(l.fc2_b, "enc.blocks.%d.ffn.fc2.bias", i, kF32, {d});
    }
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

    b.bind(w.token_embd, "dec.token_embd.weight", kMatrix, {d, hp.vocab_size});
    b.bind(w.dec_final_norm_w, "dec.final_norm.weight", kF32, {d});
    const int64_t fd = hp.dec_ffn_dim;
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), MoonshineDecoderLayer{});
    for (int32_t i = 0; i < hp.dec_n_layers && !b.failed(); ++i) {
        MoonshineDecoderLayer& l = w.dec_layers[static_cast<size_t>(i)];
        b.bind_layer(l.norm_self_w, "dec.blocks.%d.norm_self.weight", i, kF32, {d});
        b.bind_layer(l.self_q_w, "dec.blocks.%d.self_attn.q.weight", i, kMatrix, {d, d});
        b.bind_layer(l.self_k_w, "dec.blocks.%d.self_attn.k.weight", i, kMatrix, {d, d});
        b.bind_layer(l.self_v_w, "dec.blocks.%d.self_attn.v.weight", i, kMatrix, {d, d});
        b.bind_layer(l.self_out_w, "dec.blocks.%d.self_attn.out.weight", i, kMatrix, {d, d});
        b.bind_layer(l.norm_cross_w, "dec.blocks.%d.norm_cross.weight", i, kF32, {d});
        b.bind_layer(l.cross_q_w, "dec.blocks.%d.cross_attn.q.weight", i, kMatrix, {d, d});
        b.bind_layer(l.cross_k_w, "dec.blocks.%d.cross_attn.k.weight", i, kMatrix, {d, d});
        b.bind_layer(l.cross_v_w, "dec.blocks.%d.cross_attn.v.weight", i, kMatrix, {d, d});
        b.bind_layer(l.cross_out_w, "dec.blocks.%d.cross_attn.out.weight", i, kMatrix, {d, d});
        b.bind_layer(l.norm_ffn_w, "dec.blocks.%d.norm_ffn.weight", i, kF32, {d});
        b.bind_layer(l.fc1_w, "dec.blocks.%d.ffn.fc1.weight", i, kMatrix, {d, 2 * fd});
        b.bind_layer(l.fc1_b, "dec.blocks.%d.ffn.fc1.bias", i, kF32, {2 * fd});
        b.bind_layer(l.fc2_w, "dec.blocks.%d.ffn.fc2.weight", i, kMatrix, {fd, d});
        b.bind_layer(l.fc2_b, "dec.blocks.%d.ffn.fc2.bias", i, kF32, {d});
    }
    return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
