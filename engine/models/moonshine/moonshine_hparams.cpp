/*
 * Turns the key/value section of a GGUF file into checked architecture parameters, then uses those
 * parameters to work out the shape each weight tensor must have. Parameters come first:
 * read_hparams fills the record and validates it, and bind_weights afterwards takes its widths,
 * kernel sizes and layer counts from that record. Errors are sticky on both paths: the key reader
 * and the tensor table each remember a failure, so long runs of reads or binds are written without
 * a test after each one. The layer binders, the special-id check and the width helpers stand apart
 * from the moonshine record's reader so that the streaming family can share them.
 */
#include "engine/models/moonshine/moonshine_hparams.h"

#include <algorithm>
#include <initializer_list>

#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::moonshine {
namespace {

constexpr const char* kWho = "moonshine";

using gguf_kv::all_positive;
using gguf_kv::fail;

// Reads without judging: apart from type and presence, values are accepted as they stand and left
// to validate. After the first failure the remaining optional and array reads return at once, and
// the status at the end reports it.
transcribe_status read_keys(const gguf_context* ctx, MoonshineHParams& hp) {
    KeyReader r(ctx, kWho);
    const std::string enc = "stt.moonshine.encoder.";
    r.u32(enc + "n_layers", hp.enc_n_layers);
    r.u32(enc + "d_model", hp.enc_d_model);
    r.u32(enc + "n_heads", hp.enc_n_heads);
    // The default is taken from enc_n_heads at the moment of the call, so n_heads has to be read
    // first; before that it would still be 0.
    r.u32_or(enc + "n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads);
    r.u32(enc + "ffn_dim", hp.enc_ffn_dim);
    r.str(enc + "activation", hp.enc_activation);
    read_decoder_keys(r, "stt.moonshine.", hp);
    const std::string stem = "stt.moonshine.conv_stem.";
    r.int_array(stem + "channels", hp.conv_channels);
    r.int_array(stem + "kernel_sizes", hp.conv_kernel_sizes);
    r.int_array(stem + "strides", hp.conv_strides);
    r.u32_or(stem + "groupnorm_num_groups", 1, hp.groupnorm_num_groups);
    r.f32_or(stem + "groupnorm_eps", 1e-5f, hp.groupnorm_eps);
    return r.status();
}

// The order of the checks matters: counts are proved positive before they serve as divisors, and
// array lengths are proved before elements are indexed. check_shared also divides by dec_n_heads,
// so it has to stay below the decoder's positivity check.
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
    // Equal widths are also what lets bind_weights use one d for the encoder, the decoder and the
    // token embedding.
    if (hp.enc_d_model != hp.dec_d_model)
        return fail("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                    hp.enc_d_model, hp.dec_d_model);
    if (!hp.tie_word_embeddings)
        return fail(
            "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
            "tensor)");
    if (hp.attention_bias)
        return fail(
            "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3)
        return fail(
            "moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
            hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
    const std::vector<int32_t>& c = hp.conv_channels;
    // The first convolution feeds a norm of d values and the last one feeds the encoder blocks, so
    // both must be d wide. The middle width is free: with d = 288, [288, 576, 288] passes and
    // [288, 576, 576] fails.
    if (c[0] != hp.enc_d_model || c[2] != c[0])
        return fail("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1],
                    c[2], hp.enc_d_model);
    if (hp.groupnorm_num_groups != 1)
        return fail("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
    // ggml stops the process on a convolution of stride or kernel 0.
    const std::vector<int32_t>& k = hp.conv_kernel_sizes;
    const std::vector<int32_t>& s = hp.conv_strides;
    // Only the middle channel count needs testing here, since the outer two already equal the
    // positive enc_d_model.
    if (!all_positive({k[0], k[1], k[2], s[0], s[1], s[2], c[1]}))
        return fail(
            "moonshine: conv stem kernel sizes, strides and channels must be at least 1 (kernel_sizes=[%d, %d, "
            "%d], strides=[%d, %d, %d], channels[1]=%d)",
            k[0], k[1], k[2], s[0], s[1], s[2], c[1]);
    if (const transcribe_status st = check_shared(hp, kWho); st != TRANSCRIBE_OK) return st;
    // The encoder's heads take their positions through rotary embeddings too.
    const int32_t hd = hp.enc_d_model / hp.enc_n_heads;
    // This follows check_shared because that call has limited the factor to (0, 1]. With a factor
    // of 0.9, a head 2 wide gives 1.8, cut to 1 and then to 0, and is refused; a head 3 wide gives
    // 2.7, cut to 2, and passes.
    if (rotary_dims(hp, hd) < 2)
        return fail("moonshine: partial_rotary_factor=%g rotates no pair of the encoder's %d-wide heads",
                    static_cast<double>(hp.partial_rotary_factor), hd);
    return TRANSCRIBE_OK;
}

using weight_types::kConv;
using weight_types::kMatrix;
constexpr const auto& kF32 = weight_types::kVector;

}  // namespace

// The default is passed by value, so a caller may name the same field as default and destination.
// On a wrong type the destination keeps its earlier value and the reader is marked as failed.
void KeyReader::u32_or(const std::string& key, int32_t default_value, int32_t& out) {
    if (!ok()) return;
    uint32_t v = 0;
    switch (gguf_kv::try_u32(ctx(), key.c_str(), v)) {
        case 0:
            out = default_value;
            return;
        case 1:
            // A stored value of 2^31 or more comes out negative here, so callers that need a
            // positive number have to check the range themselves.
            out = static_cast<int32_t>(v);
            return;
        default:
            fail_with(fail("%s: KV %s has wrong type", who(), key.c_str()));
    }
}

void KeyReader::f32_or(const std::string& key, float default_value, float& out) {
    if (!ok()) return;
    float v = 0.0f;
    switch (gguf_kv::try_f32(ctx(), key.c_str(), v)) {
        case 0:
            out = default_value;
            return;
        case 1:
            out = v;
            return;
        default:
            fail_with(fail("%s: KV %s has wrong type", who(), key.c_str()));
    }
}

// Each test guards the gguf call after it: those accessors expect a valid key id and, for the
// element queries, an array. The destination is replaced only after all tests pass. An empty array
// is accepted and gives an empty vector; validate then rejects it by its length.
void KeyReader::int_array(const std::string& key, std::vector<int32_t>& out) {
    if (!ok()) return;
    const char* k = key.c_str();
    const int64_t id = ctx() != nullptr ? gguf_find_key(ctx(), k) : -1;
    if (id < 0) return fail_with(fail("%s: missing required KV %s", who(), k));
    if (gguf_get_kv_type(ctx(), id) != GGUF_TYPE_ARRAY)
        return fail_with(fail("%s: KV %s is not an array", who(), k));
    const gguf_type element = gguf_get_arr_type(ctx(), id);
    if (element != GGUF_TYPE_UINT32 && element != GGUF_TYPE_INT32)
        return fail_with(fail("%s: KV %s array element type is not u32/i32 (got %d)", who(), k,
                              static_cast<int>(element)));
    const size_t n = gguf_get_arr_n(ctx(), id);
    const void* data = gguf_get_arr_data(ctx(), id);
    if (data == nullptr && n != 0) return fail_with(fail("%s: KV %s is not an array", who(), k));
    out.assign(n, 0);
    // Both element types are four bytes; a u32 of 2^31 or more reads as negative.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<const int32_t*>(data)[i];
}

// Unset ids keep their default of -1, which the sign test catches before the upper bound is looked
// at. The bound is exclusive: with 32768 tokens, id 32767 passes and 32768 fails.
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

// The record is filled in place, so after a failure it may hold some or all of the file's values
// and must not be used.
transcribe_status read_hparams(const gguf_context* ctx, MoonshineHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const transcribe_status st = read_keys(ctx, hp);
    if (st != TRANSCRIBE_OK) return st;
    return validate(hp);
}

// Rounds up to the next multiple: hd 36 with multiple 8 gives (36 + 7) / 8 = 5, times 8 = 40,
// while 40 stays 40. The sum is made in 64 bits so that it cannot overflow for large arguments.
int32_t padded_head_dim(int32_t multiple, int32_t hd) {
    if (multiple < 1 || hd < 1) return hd;
    return static_cast<int32_t>((int64_t{hd} + multiple - 1) / multiple * multiple);
}

// Rotation works on pairs of values, so the truncated product is lowered to an even number: 37 ·
// 0.9 = 33.3 becomes 33, then 32. The result stays within hd only while the factor is at most 1,
// which check_shared ensures.
int32_t rotary_dims(const MoonshineHParams& hp, int32_t hd) {
    const auto n = static_cast<int32_t>(static_cast<float>(hd) * hp.partial_rotary_factor);
    return n & ~1;
}

// Shapes are in ggml order, input width first: q, k and v map d to h, and the output projection
// maps h back to d. The list is emptied at the start and sized only once the count is accepted, so
// a refused count leaves it empty. A failure inside a layer ends the loop after that layer,
// leaving later entries with null handles.
void bind_encoder_layers(TensorTable& b, int32_t n_layers, int64_t d, int64_t h, int64_t ffn,
                         std::vector<MoonshineEncoderLayer>& out) {
    out.clear();
    if (!b.count_fits(n_layers, "encoder n_layers")) return;
    out.assign(static_cast<size_t>(n_layers), MoonshineEncoderLayer{});
    for (int32_t i = 0; i < n_layers && !b.failed(); ++i) {
        MoonshineEncoderLayer& l = out[static_cast<size_t>(i)];
        b.bind_layer(l.norm_attn_w, "enc.blocks.%d.norm_attn.weight", i, kF32, {d});
        b.bind_layer(l.q_w, "enc.blocks.%d.attn.q.weight", i, kMatrix, {d, h});
        b.bind_layer(l.k_w, "enc.blocks.%d.attn.k.weight", i, kMatrix, {d, h});
        b.bind_layer(l.v_w, "enc.blocks.%d.attn.v.weight", i, kMatrix, {d, h});
        b.bind_layer(l.out_w, "enc.blocks.%d.attn.out.weight", i, kMatrix, {h, d});
        b.bind_layer(l.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", i, kF32, {d});
        b.bind_layer(l.fc1_w, "enc.blocks.%d.ffn.fc1.weight", i, kMatrix, {d, ffn});
        b.bind_layer(l.fc1_b, "enc.blocks.%d.ffn.fc1.bias", i, kF32, {ffn});
        b.bind_layer(l.fc2_w, "enc.blocks.%d.ffn.fc2.weight", i, kMatrix, {ffn, d});
        b.bind_layer(l.fc2_b, "enc.blocks.%d.ffn.fc2.bias", i, kF32, {d});
    }
}

// Works like the encoder's binder, but attention is d wide throughout and each block has a second,
// cross-attention set with its own norm.
void bind_decoder_layers(TensorTable& b, int32_t n_layers, int64_t d, int64_t ffn,
                         std::vector<MoonshineDecoderLayer>& out) {
    out.clear();
    if (!b.count_fits(n_layers, "decoder n_layers")) return;
    out.assign(static_cast<size_t>(n_layers), MoonshineDecoderLayer{});
    for (int32_t i = 0; i < n_layers && !b.failed(); ++i) {
        MoonshineDecoderLayer& l = out[static_cast<size_t>(i)];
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
        // Twice the feed-forward width, because the output is split into two halves that are
        // multiplied together; fc2 therefore takes only ffn inputs.
        b.bind_layer(l.fc1_w, "dec.blocks.%d.ffn.fc1.weight", i, kMatrix, {d, 2 * ffn});
        b.bind_layer(l.fc1_b, "dec.blocks.%d.ffn.fc1.bias", i, kF32, {2 * ffn});
        b.bind_layer(l.fc2_w, "dec.blocks.%d.ffn.fc2.weight", i, kMatrix, {ffn, d});
        b.bind_layer(l.fc2_b, "dec.blocks.%d.ffn.fc2.bias", i, kF32, {d});
    }
}

// Expects parameters that read_hparams has accepted. output_head is not bound here and stays as
// the caller left it; null makes the token embedding serve as the output head.
transcribe_status bind_weights(TensorTable& b, const MoonshineHParams& hp, MoonshineWeights& w) {
    if (b.failed()) return b.status();
    const int64_t d = hp.enc_d_model;
    const std::vector<int32_t>& c = hp.conv_channels;
    const std::vector<int32_t>& k = hp.conv_kernel_sizes;
    // Keeps the indexing below within bounds even for a record that was never validated.
    if (c.size() != 3 || k.size() != 3) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Convolution kernels are [kernel size, input channels, output channels]. The first has one
    // input channel because it runs over the raw samples, and each later one takes its
    // predecessor's output count.
    b.bind(w.conv0_w, "enc.conv.0.weight", kConv, {k[0], 1, c[0]});
    b.bind(w.conv1_w, "enc.conv.1.weight", kConv, {k[1], c[0], c[1]});
    b.bind(w.conv1_b, "enc.conv.1.bias", kF32, {c[1]});
    b.bind(w.conv2_w, "enc.conv.2.weight", kConv, {k[2], c[1], c[2]});
    b.bind(w.conv2_b, "enc.conv.2.bias", kF32, {c[2]});
    // One scale and one shift per channel of the first convolution, whose c[0] channels validate
    // has matched to d.
    b.bind(w.conv_norm_w, "enc.conv.norm.weight", kF32, {d});
    b.bind(w.conv_norm_b, "enc.conv.norm.bias", kF32, {d});
    b.bind(w.enc_final_norm_w, "enc.final_norm.weight", kF32, {d});
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

    bind_encoder_layers(b, hp.enc_n_layers, d, d, hp.enc_ffn_dim, w.enc_layers);
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

    b.bind(w.token_embd, "dec.token_embd.weight", kMatrix, {d, hp.vocab_size});
    b.bind(w.dec_final_norm_w, "dec.final_norm.weight", kF32, {d});
    bind_decoder_layers(b, hp.dec_n_layers, d, hp.dec_ffn_dim, w.dec_layers);
    return b.status();
}

}  // namespace transcribe::moonshine
