// Reading the twins' parameters and binding their tensors: keys in a fixed
// order, the first problem ends the read with one message naming the family.
#include "engine/models/canary/canary_hparams.h"

#include <cstdio>
#include <set>
#include <utility>

#include "engine/core/api/model.h"
#include "engine/core/nn/conformer.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"

namespace transcribe::canary {
namespace {

// Reading, checking and binding all report this one status; which key, value or tensor was at
// fault is told only in the log.
constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF_LOAD;

// The initialisers are positional and many neighbours are strings, so two swapped entries would
// still compile. The object has static lifetime, which lets traits() and Reader hand out and keep
// references to it.
constexpr Traits kCanaryTraits = {
    Twin::kCanary,
    "canary",
    "canary",
    "canary",
    "stt.canary.",
    "decoder.d_model",
    "decoder.d_ff",
    "decoder.max_position",
    false,
    "dec.layer",
    "enc.proj",
    "dec.norm",
    1,
    kFeature08 | kFeaturePnc,
};
// Cohere stores the decoder's width, feed-forward size and length under other key names and also
// names its layers, projection and final norm differently. It assumes encoder biases when the key
// is absent and does not offer translation.
constexpr Traits kCohereTraits = {
    Twin::kCohere,
    "cohere",
    "cohere_asr",
    "cohere-asr",
    "stt.cohere.",
    "decoder.hidden_size",
    "decoder.inner_size",
    "decoder.max_seq_len",
    true,
    "dec.blocks",
    "enc_dec_proj",
    "dec.final_norm",
    0,
    kFeature08,
};

// Key readers bound to one family's prefix and name.
class Reader {
public:
    // Keeps the context pointer and a reference to the traits, so both must outlive the reader.
    Reader(const gguf_context* ctx, const Traits& t) : ctx_(ctx), t_(t) {}

    // Joins prefix and suffix, as in "stt.canary." plus "encoder.n_layers". The result points into
    // buf_ and lasts only until the next call, so use it at once and never take two keys in one
    // expression. Names beyond 159 characters would be cut short.
    const char* key(const char* suffix) {
        std::snprintf(buf_, sizeof buf_, "%s%s", t_.prefix, suffix);
        return buf_;
    }
    // A required uint32 in a signed field: values above INT32_MAX turn
    // negative and fail the positivity checks.
    bool u32(const char* full_key, int32_t& out) {
        uint32_t v = 0;
        // On failure out keeps its old value, and the caller is expected to stop reading.
        if (gguf_kv::require_u32(ctx_, full_key, t_.name, v) != 0) return false;
        out = static_cast<int32_t>(v);
        return true;
    }
    bool f32(const char* full_key, float& out) {
        return gguf_kv::require_f32(ctx_, full_key, t_.name, out) == 0;
    }
    bool str(const char* full_key, std::string& out) {
        return gguf_kv::require_str(ctx_, full_key, t_.name, out) == 0;
    }
    bool opt_bool(const char* full_key, bool def, bool& out) {
        return gguf_kv::optional_bool(ctx_, full_key, t_.name, def, out) == 0;
    }
    // A special token: u32 or i32. Missing optional ones keep -1.
    bool special(const char* full_key, bool required, int32_t& out) {
        int32_t v = -1;
        // try_int answers 1 for a value found and 0 for an absent key; any other result is treated
        // as a wrong type, which is an error even for an optional token.
        switch (gguf_kv::try_int(ctx_, full_key, v)) {
            case 1:
                out = v;
                return true;
            case 0:
                // out is deliberately left alone, so the field's default marks the token as
                // absent; check_ids_in_table later lets negative ids pass.
                if (!required) return true;
                log_printf(kLogError, "%s: required special-token KV missing: %s", t_.name, full_key);
                return false;
            default:
                log_printf(kLogError,
                           required ? "%s: special-token KV %s has wrong type"
                                    : "%s: optional special-token KV %s has wrong type",
                           t_.name, full_key);
                return false;
        }
    }

    const gguf_context* context() const { return ctx_; }
    const char* who() const { return t_.name; }

private:
    const gguf_context* ctx_;
    const Traits& t_;
    char buf_[160] = {};
};

// Returns false so that a check can log and leave in one statement. The arguments feed a printf
// format, so strings must be passed as c_str() and numbers must match their conversions.
bool fail(const char* fmt, auto... args) {
    log_printf(kLogError, fmt, args...);
    return false;
}

// Fills the sizes both twins share. A failure stops at that key and leaves hp partly filled, so hp
// must not be used after a false return.
bool read_encoder_decoder(Reader& r, const Traits& t, HParams& hp) {
    // Pairs each key suffix with the field it fills; the order of the table is the order of
    // reading and so decides which missing key gets reported first.
    const std::pair<const char*, int32_t*> enc[] = {
        {"encoder.n_layers", &hp.enc_n_layers},
        {"encoder.d_model", &hp.enc_d_model},
        {"encoder.n_heads", &hp.enc_n_heads},
        {"encoder.d_ff", &hp.enc_d_ff},
        {"encoder.conv_kernel", &hp.conv_kernel},
        {"encoder.subsampling_factor", &hp.subsampling_factor},
        {"encoder.subsampling_channels", &hp.subsampling_channels},
        {"encoder.pos_emb_max_len", &hp.pos_emb_max_len},
    };
    for (const auto& [suffix, field] : enc)
        if (!r.u32(r.key(suffix), *field)) return false;
    if (!r.opt_bool(r.key("encoder.use_bias"), t.enc_use_bias_default, hp.enc_use_bias)) return false;
    if (!r.u32(r.key("decoder.n_layers"), hp.dec_n_layers)) return false;
    // The twins name this key differently, "decoder.d_model" and "decoder.hidden_size", but both
    // land in one field, so the graph builders need no distinction. The feed-forward size and the
    // length work the same way.
    if (!r.u32(r.key(t.dec_width_key), hp.dec_d_model)) return false;
    if (!r.u32(r.key("decoder.n_heads"), hp.dec_n_heads)) return false;
    if (!r.u32(r.key(t.dec_ff_key), hp.dec_d_ff)) return false;
    if (!r.u32(r.key(t.dec_len_key), hp.max_position)) return false;
    // Cohere has no such key read here; bind_weights takes its vocabulary size from the rows of
    // the token embedding instead.
    if (t.twin == Twin::kCanary && !r.u32(r.key("decoder.vocab_size"), hp.vocab_size)) return false;
    return r.str(r.key("decoder.activation"), hp.activation);
}

// Front-end keys carry no family prefix, so they are passed in full and do not go through
// Reader::key.
bool read_frontend(Reader& r, HParams& hp) {
    if (!r.str("stt.frontend.type", hp.fe_type)) return false;
    const std::pair<const char*, int32_t*> sizes[] = {
        {"stt.frontend.num_mels", &hp.num_mels},     {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},           {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
    };
    for (const auto& [key, field] : sizes)
        if (!r.u32(key, *field)) return false;
    if (!r.str("stt.frontend.window", hp.window) || !r.str("stt.frontend.normalize", hp.normalize))
        return false;
    const std::pair<const char*, float*> floats[] = {
        {"stt.frontend.dither", &hp.dither},
        {"stt.frontend.pre_emphasis", &hp.pre_emphasis},
        {"stt.frontend.f_min", &hp.f_min},
        {"stt.frontend.f_max", &hp.f_max},
    };
    for (const auto& [key, field] : floats)
        if (!r.f32(key, *field)) return false;
    // The one front-end key that may be absent; "reflect" then applies, and the later checks
    // accept only that or "constant".
    return gguf_kv::optional_str(r.context(), "stt.frontend.pad_mode", r.who(), "reflect", hp.pad_mode) == 0;
}

bool read_canary_tokens(Reader& r, const gguf_context* ctx, HParams& hp) {
    SpecialIds& s = hp.special;
    // The first three tokens are required; the others may be absent, in which case their fields
    // keep the defaults.
    const struct {
        const char* suffix;
        int32_t* field;
        bool required;
    } tokens[] = {
        {"special.startoftranscript_id", &s.startoftranscript, true},
        {"special.endoftext_id", &s.endoftext, true},
        {"special.pad_id", &s.pad, true},
        {"special.startofcontext_id", &s.startofcontext, false},
        {"special.nospeech_id", &s.nospeech, false},
        {"special.pnc_id", &s.pnc, false},
        {"special.nopnc_id", &s.nopnc, false},
        {"special.itn_id", &s.itn, false},
        {"special.noitn_id", &s.noitn, false},
        {"special.timestamp_id", &s.timestamp, false},
        {"special.notimestamp_id", &s.notimestamp, false},
        {"special.diarize_id", &s.diarize, false},
        {"special.nodiarize_id", &s.nodiarize, false},
        {"special.spkchange_id", &s.spkchange, false},
        {"special.audioseparator_id", &s.audioseparator, false},
        {"special.transcribe_id", &s.transcribe, false},
        {"special.translate_id", &s.translate, false},
    };
    for (const auto& tok : tokens)
        if (!r.special(r.key(tok.suffix), tok.required, *tok.field)) return false;

    // Candidate language codes: the tokenizer's list, then general.languages;
    // each code looked up once.
    std::vector<std::string> candidates, more;
    // A missing list and one of the wrong type are treated alike here: both simply add no
    // candidates. Clearing drops whatever the failed call might have left in the vector.
    if (gguf_kv::try_str_array(ctx, "stt.canary.tokenizer.lang_codes", candidates) != 1) candidates.clear();
    if (gguf_kv::try_str_array(ctx, "general.languages", more) == 1)
        candidates.insert(candidates.end(), more.begin(), more.end());
    std::set<std::string> seen;
    hp.lang_codes.clear();
    hp.lang_ids.clear();
    for (const std::string& code : candidates) {
        // The first occurrence wins and fixes the order: ["en", "de"] followed by ["en", "fr"]
        // gives en, de, fr.
        if (!seen.insert(code).second) continue;
        // Assembled as a std::string because the code comes from the file and its length has no
        // bound, unlike the suffixes written into the reader's fixed buffer.
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int32_t id = -1;
        const int found = gguf_kv::try_int(ctx, key.c_str(), id);
        // A listed language without its own token id is dropped, since no prompt token could be
        // given for it.
        if (found == 0) continue;
        if (found != 1) return fail("%s: %s wrong type", "canary", key.c_str());
        // lang_codes and lang_ids are parallel lists: entry i of one belongs to entry i of the
        // other, and check_ids_in_table relies on that.
        hp.lang_codes.push_back(code);
        hp.lang_ids.push_back(id);
    }
    hp.translation_pairs.clear();
    // Only the result for a wrong type fails the load. An absent key is fine and leaves the list
    // empty, as it was cleared just before.
    if (gguf_kv::try_str_array(ctx, "stt.translation.pairs", hp.translation_pairs) == 2)
        return fail("%s: stt.translation.pairs wrong type", "canary");
    return true;
}

bool is_power_of_two(int32_t v) {
    // A power of two has a single set bit, which v − 1 clears: 512 & 511 is 0, while 400 & 399 is
    // 384. Zero would pass the bit test as well, hence the separate v > 0.
    return v > 0 && (v & (v - 1)) == 0;
}

// The encoder sizes both twins check alike; messages begin with who.
bool check_encoder(const HParams& hp, const char* who) {
    // Runs before anything divides by these values: the head count is a divisor just below, and
    // bind_weights divides by the subsampling factor. It also catches stored values that turned
    // negative in Reader::u32.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 ||
        hp.conv_kernel < 1 || hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
        return fail("%s: encoder hparams must be positive", who);
    if (!conformer::conv_padding_fits(who, hp.conv_kernel)) return false;
    // bind_block expects the position biases as d / h by h, so a remainder would give a shape that
    // does not cover the width.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return fail("%s: encoder d_model (%d) not divisible by n_heads (%d)", who, hp.enc_d_model,
                    hp.enc_n_heads);
    return true;
}

bool check_activation(const HParams& hp, const char* who) {
    // feed_forward treats everything other than "relu" as silu, so an unknown name that got past
    // this point would run with the wrong function and no message.
    if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish")
        return fail("%s: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)", who,
                    hp.activation.c_str());
    return true;
}

bool check_canary(const HParams& hp) {
    if (!check_encoder(hp, "canary")) return false;
    // Positivity comes first because the head count is used as a divisor in the next check.
    // vocab_size is included since canary sizes its embedding and its head from this key.
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_d_ff < 1 ||
        hp.max_position < 1 || hp.vocab_size < 1)
        return fail("canary: decoder hparams must be positive");
    // heads_of divides these two and drops any remainder, and the attention reshapes need hd · n
    // to give back the full width.
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return fail("canary: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                    hp.dec_n_heads);
    if (!check_activation(hp, "canary")) return false;
    if (hp.fe_type != "mel")
        return fail("canary: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
    if (hp.window != "hann")
        return fail("canary: unsupported frontend window \"%s\" (only \"hann\")", hp.window.c_str());
    if (hp.normalize != "per_feature")
        return fail("canary: unsupported frontend normalize \"%s\"", hp.normalize.c_str());
    if (!is_power_of_two(hp.n_fft)) return fail("canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
        return fail("canary: unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
    // The format is read from the file for canary only, so check_cohere has no counterpart to this
    // test.
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
        return fail("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                    hp.prompt_format.c_str());
    // Without the projection the encoder output feeds the cross attention
    // directly; a width mismatch would abort inside the matrix product.
    if (!hp.encoder_decoder_proj && hp.enc_d_model != hp.dec_d_model)
        return fail("canary: encoder d_model (%d) != decoder d_model (%d) and no encoder_decoder_proj",
                    hp.enc_d_model, hp.dec_d_model);
    return true;
}

// Validates the cohere fields in the same spirit as check_canary, but leaves out vocab_size, which
// is not known until the embedding is bound.
bool check_cohere(const HParams& hp) {
    if (!check_encoder(hp, "cohere")) return false;
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_d_ff < 1 ||
        hp.max_position < 1)
        return fail("cohere: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return fail("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                    hp.dec_n_heads);
    if (!check_activation(hp, "cohere")) return false;
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1)
        return fail("cohere: frontend dimensions must be positive");
    // The window has to fit inside one FFT frame: 400 samples in 512 pass, 600 in 512 are refused.
    if (hp.win_length > hp.n_fft)
        return fail("cohere: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    // Both comparisons are written negated so that NaN is refused too: every comparison with NaN
    // is false, and the negation turns that into a failure. The casts match %f, which takes a
    // double.
    if (!(hp.f_min >= 0.0f) || !(hp.f_max > hp.f_min))
        return fail("cohere: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                    static_cast<double>(hp.f_max));
    if (hp.fe_type != "mel")
        return fail("cohere: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
    if (hp.window != "hann")
        return fail("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                    hp.window.c_str());
    if (hp.normalize != "per_feature")
        return fail("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                    hp.normalize.c_str());
    if (!is_power_of_two(hp.n_fft)) return fail("cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
        return fail(
            "cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
            hp.pad_mode.c_str());
    return true;
}

using weight_types::kMatrix;
// Local names for the sets of tensor types that a bind accepts; they are references to the shared
// definitions, not copies.
constexpr const auto& kF32 = weight_types::kVector;
constexpr const auto& kF32F16 = weight_types::kConv;

// "<prefix>.<index>.<suffix>", a per-layer tensor's name.
std::string layer_tensor(const char* prefix, int32_t index, const char* suffix) {
    // For example "dec.layer", 3 and "norm1.weight" give "dec.layer.3.norm1.weight".
    return std::string(prefix) + "." + std::to_string(index) + "." + suffix;
}

// Binds one conformer block. Shapes are in ggml order, input width first, so a layer from d to f
// is {d, f}. No bind is checked on its own; the table remembers a failure and bind_weights asks
// for it after the block.
void bind_block(TensorTable& b, const HParams& hp, int32_t i, EncoderBlockTensors& bt) {
    const int64_t d = hp.enc_d_model, f = hp.enc_d_ff, h = hp.enc_n_heads, k = hp.conv_kernel;
    conformer::LayerWeights& w = bt.w;
    auto n = [&](const char* suffix) { return layer_tensor("enc.blocks", i, suffix); };
    b.bind(w.ff1_norm_w, n("norm_ff1.weight"), kF32, {d});
    b.bind(w.ff1_norm_b, n("norm_ff1.bias"), kF32, {d});
    b.bind(w.ff1_linear1_w, n("ff1.linear1.weight"), kMatrix, {d, f});
    b.bind(w.ff1_linear1_b, n("ff1.linear1.bias"), kF32, {f});
    b.bind(w.ff1_linear2_w, n("ff1.linear2.weight"), kMatrix, {f, d});
    b.bind(w.ff1_linear2_b, n("ff1.linear2.bias"), kF32, {d});
    b.bind(w.attn_norm_w, n("norm_attn.weight"), kF32, {d});
    b.bind(w.attn_norm_b, n("norm_attn.bias"), kF32, {d});
    b.bind(w.q_w, n("attn.linear_q.weight"), kMatrix, {d, d});
    b.bind(w.q_b, n("attn.linear_q.bias"), kF32, {d});
    b.bind(w.k_w, n("attn.linear_k.weight"), kMatrix, {d, d});
    b.bind(w.k_b, n("attn.linear_k.bias"), kF32, {d});
    b.bind(w.v_w, n("attn.linear_v.weight"), kMatrix, {d, d});
    b.bind(w.v_b, n("attn.linear_v.bias"), kF32, {d});
    b.bind(w.out_w, n("attn.linear_out.weight"), kMatrix, {d, d});
    b.bind(w.out_b, n("attn.linear_out.bias"), kF32, {d});
    b.bind(w.pos_w, n("attn.linear_pos.weight"), kMatrix, {d, d});
    // One bias vector per head: width 1024 with 8 heads expects {128, 8}. The division is exact
    // because check_encoder has already tested it.
    b.bind(w.pos_bias_u, n("attn.pos_bias_u"), kF32, {d / h, h});
    b.bind(w.pos_bias_v, n("attn.pos_bias_v"), kF32, {d / h, h});
    b.bind(w.conv_norm_w, n("norm_conv.weight"), kF32, {d});
    b.bind(w.conv_norm_b, n("norm_conv.bias"), kF32, {d});
    // The first pointwise convolution doubles the channels because the gated linear unit after it
    // halves them again, which is why the depthwise kernel below is sized for d channels.
    b.bind(w.pw1_w, n("conv.pointwise1.weight"), kF32F16, {1, d, 2 * d});
    b.bind(w.pw1_b, n("conv.pointwise1.bias"), kF32, {2 * d});
    // The middle extent of 1 makes the convolution depthwise: each of the d channels has its own
    // kernel of length k and sees no other channel.
    b.bind(w.dw_w, n("conv.depthwise.weight"), kF32F16, {k, 1, d});
    b.bind(w.dw_b, n("conv.depthwise.bias"), kF32, {d});
    b.bind(w.pw2_w, n("conv.pointwise2.weight"), kF32F16, {1, d, d});
    b.bind(w.pw2_b, n("conv.pointwise2.bias"), kF32, {d});
    // These four sit beside w and not inside it. build_encoder_graph passes only w to
    // conformer::block, so binding them here does not by itself make the block use them.
    b.bind(bt.bn_w, n("conv.bn.weight"), kF32, {d});
    b.bind(bt.bn_b, n("conv.bn.bias"), kF32, {d});
    b.bind(bt.bn_mean, n("conv.bn.running_mean"), kF32, {d});
    b.bind(bt.bn_var, n("conv.bn.running_var"), kF32, {d});
    b.bind(w.ff2_norm_w, n("norm_ff2.weight"), kF32, {d});
    b.bind(w.ff2_norm_b, n("norm_ff2.bias"), kF32, {d});
    b.bind(w.ff2_linear1_w, n("ff2.linear1.weight"), kMatrix, {d, f});
    b.bind(w.ff2_linear1_b, n("ff2.linear1.bias"), kF32, {f});
    b.bind(w.ff2_linear2_w, n("ff2.linear2.weight"), kMatrix, {f, d});
    b.bind(w.ff2_linear2_b, n("ff2.linear2.bias"), kF32, {d});
    b.bind(w.out_norm_w, n("norm_out.weight"), kF32, {d});
    b.bind(w.out_norm_b, n("norm_out.bias"), kF32, {d});
}

// One list of binds serves both twins: each entry gives the canary and the cohere suffix, and the
// helper n picks one. The shapes are shared, so only the names differ.
void bind_layer(TensorTable& b, const HParams& hp, int32_t i, DecoderLayerTensors& l) {
    const bool canary = hp.twin == Twin::kCanary;
    const char* p = traits(hp.twin).dec_layer_prefix;
    const int64_t D = hp.dec_d_model, F = hp.dec_d_ff;
    auto n = [&](const char* canary_suffix, const char* cohere_suffix) {
        return layer_tensor(p, i, canary ? canary_suffix : cohere_suffix);
    };
    // Binds the scale and the bias of a layer norm, both of decoder width. For layer 0 the first
    // call yields "dec.layer.0.norm1.weight" in canary and "dec.blocks.0.norm_self.weight" in
    // cohere.
    auto norm = [&](ggml_tensor*& w, ggml_tensor*& bias, const char* cn, const char* hn) {
        b.bind(w, n((std::string(cn) + ".weight").c_str(), (std::string(hn) + ".weight").c_str()), kF32, {D});
        b.bind(bias, n((std::string(cn) + ".bias").c_str(), (std::string(hn) + ".bias").c_str()), kF32, {D});
    };
    // The weight is {in, out} in ggml order, and the bias follows the output width, which matters
    // for the two feed-forward layers, where in and out differ.
    auto lin = [&](ggml_tensor*& w, ggml_tensor*& bias, const char* cn, const char* hn, int64_t in,
                   int64_t out) {
        b.bind(w, n((std::string(cn) + ".weight").c_str(), (std::string(hn) + ".weight").c_str()), kMatrix,
               {in, out});
        b.bind(bias, n((std::string(cn) + ".bias").c_str(), (std::string(hn) + ".bias").c_str()), kF32,
               {out});
    };
    norm(l.norm_self_w, l.norm_self_b, "norm1", "norm_self");
    lin(l.self_q_w, l.self_q_b, "self_attn.q", "self_attn.q", D, D);
    lin(l.self_k_w, l.self_k_b, "self_attn.k", "self_attn.k", D, D);
    lin(l.self_v_w, l.self_v_b, "self_attn.v", "self_attn.v", D, D);
    lin(l.self_out_w, l.self_out_b, "self_attn.o", "self_attn.out", D, D);
    norm(l.norm_cross_w, l.norm_cross_b, "norm2", "norm_cross");
    lin(l.cross_q_w, l.cross_q_b, "cross_attn.q", "cross_attn.q", D, D);
    lin(l.cross_k_w, l.cross_k_b, "cross_attn.k", "cross_attn.k", D, D);
    lin(l.cross_v_w, l.cross_v_b, "cross_attn.v", "cross_attn.v", D, D);
    lin(l.cross_out_w, l.cross_out_b, "cross_attn.o", "cross_attn.out", D, D);
    norm(l.norm_ffn_w, l.norm_ffn_b, "norm3", "norm_ff");
    // The feed-forward pair widens from D to F and narrows back, so its result can be added to the
    // residual of width D.
    lin(l.fc1_w, l.fc1_b, "ffn.up", "ff.dense_in", D, F);
    lin(l.fc2_w, l.fc2_b, "ffn.down", "ff.dense_out", F, D);
}

}  // namespace

const Traits& traits(Twin twin) {
    // Every value other than kCohere selects canary, so a further twin would need its own branch
    // here.
    return twin == Twin::kCohere ? kCohereTraits : kCanaryTraits;
}

// Fills hp in the order shared sizes, the twin's own keys, front end, and validates only at the
// end, when each field a check compares has been read. On any status but TRANSCRIBE_OK the
// contents of hp are incomplete or unchecked.
transcribe_status read_hparams(const gguf_context* ctx, Twin twin, HParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const Traits& t = traits(twin);
    hp.twin = twin;
    Reader r(ctx, t);
    if (!read_encoder_decoder(r, t, hp)) return kBad;
    if (twin == Twin::kCanary) {
        // The || chain stops at the first failing read, which keeps the key order fixed and leaves
        // a single message in the log.
        if (!r.opt_bool(r.key("decoder.pre_ln"), true, hp.pre_ln) ||
            !r.opt_bool(r.key("decoder.learn_positional_encodings"), false, hp.learn_positional_encodings) ||
            !r.opt_bool(r.key("decoder.encoder_decoder_proj"), false, hp.encoder_decoder_proj) ||
            !r.str(r.key("tokenizer.prompt_format"), hp.prompt_format) ||
            !r.opt_bool(r.key("tokenizer.single_sp"), false, hp.single_sp) || !read_canary_tokens(r, ctx, hp))
            return kBad;
    } else {
        if (!r.u32(r.key("decoder_start_token_id"), hp.decoder_start_token_id) ||
            !r.opt_bool(r.key("head.log_softmax"), true, hp.log_softmax) ||
            !r.opt_bool(r.key("head.tied_weights"), true, hp.tied_weights))
            return kBad;
        // Cohere has no key for this. The flag makes bind_weights load the projection, which
        // build_encoder_graph applies for this twin without asking.
        hp.encoder_decoder_proj = true;
    }
    if (!read_frontend(r, hp)) return kBad;
    return (twin == Twin::kCanary ? check_canary(hp) : check_cohere(hp)) ? TRANSCRIBE_OK : kBad;
}

transcribe_status bind_weights(TensorTable& b, const HParams& hp, Weights& w) {
    // A table that has failed before keeps its own status, which may differ from kBad.
    if (b.failed()) return b.status();
    const Traits& t = traits(hp.twin);
    const int64_t C = hp.subsampling_channels, d = hp.enc_d_model, D = hp.dec_d_model;
    // Width of one frame after the pre-encoder's convolutions: the mel axis shrinks by the
    // subsampling factor and is flattened with the channels. 128 mels, factor 8 and 256 channels
    // give 256 · 16 = 4096 inputs. hp must have passed read_hparams, since the factor is a
    // divisor.
    const int64_t flat = C * (hp.num_mels / hp.subsampling_factor);
    conformer::PreEncodeWeights& p = w.pre;
    b.bind(p.conv0_w, "enc.pre_encode.conv.0.weight", kF32F16, {3, 3, 1, C});
    b.bind(p.conv0_b, "enc.pre_encode.conv.0.bias", kF32, {C});
    // Convolutions 2 and 5 are depthwise, with one input channel per filter; the 1 × 1
    // convolutions 3 and 6 after them mix the C channels. In convolution 0 the single input
    // channel is the spectrogram itself.
    b.bind(p.conv2_w, "enc.pre_encode.conv.2.weight", kF32F16, {3, 3, 1, C});
    b.bind(p.conv2_b, "enc.pre_encode.conv.2.bias", kF32, {C});
    b.bind(p.conv3_w, "enc.pre_encode.conv.3.weight", kF32F16, {1, 1, C, C});
    b.bind(p.conv3_b, "enc.pre_encode.conv.3.bias", kF32, {C});
    b.bind(p.conv5_w, "enc.pre_encode.conv.5.weight", kF32F16, {3, 3, 1, C});
    b.bind(p.conv5_b, "enc.pre_encode.conv.5.bias", kF32, {C});
    b.bind(p.conv6_w, "enc.pre_encode.conv.6.weight", kF32F16, {1, 1, C, C});
    b.bind(p.conv6_b, "enc.pre_encode.conv.6.bias", kF32, {C});
    b.bind(p.out_w, "enc.pre_encode.out.weight", kMatrix, {flat, d});
    b.bind(p.out_b, "enc.pre_encode.out.bias", kF32, {d});

    // Block by block: a crafted count fails at its first missing block
    // instead of sizing a vector from it.
    w.blocks.clear();
    for (int32_t i = 0; i < hp.enc_n_layers && !b.failed(); ++i)
        bind_block(b, hp, i, w.blocks.emplace_back());
    // Maps encoder width d to decoder width D. When canary goes without it, check_canary has
    // already made sure that the widths are equal.
    if (hp.encoder_decoder_proj) {
        const std::string pw = std::string(t.proj_name) + ".weight", pb = std::string(t.proj_name) + ".bias";
        b.bind(w.proj_w, pw.c_str(), kMatrix, {d, D});
        b.bind(w.proj_b, pb.c_str(), kF32, {D});
    }
    if (!!b.failed()) return kBad;

    // Cohere's vocabulary is the embedding's row count; canary's is its key.
    // Either way the table is a 2-D matrix of a type the row lookup reads.
    const int64_t file_rows = b.file_extent("dec.embed.token.weight", 1);
    // A negative extent means that no row count could be had from the file; the parameter is used
    // instead, and the bind below is left to report the problem.
    const int64_t rows = hp.twin == Twin::kCohere && file_rows >= 0 ? file_rows : hp.vocab_size;
    b.bind(w.tok_emb, "dec.embed.token.weight", kMatrix, {D, rows});
    // The next line dereferences w.tok_emb, so a failed bind has to leave before it.
    if (!!b.failed()) return kBad;
    const int64_t V = w.tok_emb->ne[1];
    // One learned row per position. max_position is therefore also the limit that
    // build_decoder_graph_kv enforces before it looks positions up.
    b.bind(w.pos_enc, "dec.embed.pos_enc", kF32, {D, hp.max_position});
    b.bind(w.emb_norm_w, "dec.embed.norm.weight", kF32, {D});
    b.bind(w.emb_norm_b, "dec.embed.norm.bias", kF32, {D});
    w.layers.clear();
    for (int32_t i = 0; i < hp.dec_n_layers && !b.failed(); ++i)
        bind_layer(b, hp, i, w.layers.emplace_back());
    const std::string fw = std::string(t.final_norm_name) + ".weight",
                      fb = std::string(t.final_norm_name) + ".bias";
    b.bind(w.final_norm_w, fw.c_str(), kF32, {D});
    b.bind(w.final_norm_b, fb.c_str(), kF32, {D});
    if (hp.twin == Twin::kCanary) {
        // Canary has an output matrix of its own, sized by its vocabulary key. Cohere reuses the
        // embedding as its matrix, so only a bias with the embedding's V entries is bound.
        b.bind(w.head_w, "dec.head.weight", kMatrix, {D, hp.vocab_size});
        b.bind(w.head_b, "dec.head.bias", kF32, {hp.vocab_size});
    } else {
        b.bind(w.head_b, "head.bias", kF32, {V});
    }
    return b.failed() ? kBad : TRANSCRIBE_OK;
}

// Token ids become row numbers in the decoder's embedding lookup, so an id past the table has to
// be refused at load time, before a prompt can use it.
transcribe_status check_ids_in_table(const HParams& hp, int64_t rows) {
    const char* who = traits(hp.twin).name;
    auto check = [&](const char* what, int32_t id) {
        // Negative means absent and passes. With 1000 rows, 999 is the last valid id and 1000 is
        // refused.
        if (id < 0 || id < rows) return true;
        log_printf(kLogError, "%s: %s id %d is outside the decoder's %lld token rows", who, what, id,
                   static_cast<long long>(rows));
        return false;
    };
    const SpecialIds& s = hp.special;
    // Lists the ids of both twins together; a field that the current twin never reads passes as
    // long as its default is negative.
    const std::pair<const char*, int32_t> ids[] = {
        {"eos", hp.eos_id},
        {"decoder_start_token", hp.decoder_start_token_id},
        {"startoftranscript", s.startoftranscript},
        {"startofcontext", s.startofcontext},
        {"endoftext", s.endoftext},
        {"pad", s.pad},
        {"nospeech", s.nospeech},
        {"pnc", s.pnc},
        {"nopnc", s.nopnc},
        {"itn", s.itn},
        {"noitn", s.noitn},
        {"timestamp", s.timestamp},
        {"notimestamp", s.notimestamp},
        {"diarize", s.diarize},
        {"nodiarize", s.nodiarize},
        {"spkchange", s.spkchange},
        {"audioseparator", s.audioseparator},
        {"transcribe", s.transcribe},
        {"translate", s.translate},
    };
    for (const auto& [what, id] : ids)
        if (!check(what, id)) return kBad;
    for (size_t i = 0; i < hp.lang_ids.size(); ++i) {
        // Uses the same index for both lists, which holds because read_canary_tokens appends to
        // them in pairs.
        const std::string what = "language " + hp.lang_codes[i];
        if (!check(what.c_str(), hp.lang_ids[i])) return kBad;
    }
    return TRANSCRIBE_OK;
}

// Longest audio the encoder's position length covers: encoder frames times subsampling gives mel
// frames, times hop gives samples. 5000 frames, factor 8, hop 160 at 16000 Hz give 400000 ms.
// Returns 0 if any of the four values is missing or not positive.
int64_t max_audio_ms(const HParams& hp) {
    if (hp.pos_emb_max_len < 1 || hp.subsampling_factor < 1 || hp.hop_length < 1 || hp.sample_rate < 1)
        return 0;
    // Multiplies first and divides last, so no precision is lost before the final truncation. The
    // example's product is 6.4 billion, beyond 32 bits, hence the 64-bit operands.
    const uint64_t ms = static_cast<uint64_t>(hp.pos_emb_max_len) *
                        static_cast<uint64_t>(hp.subsampling_factor) * static_cast<uint64_t>(hp.hop_length) *
                        1000u / static_cast<uint64_t>(hp.sample_rate);
    return static_cast<int64_t>(ms);
}

// Sets what is known from the twin alone, without file parameters. Feature bits are added to those
// already present, whereas the language list is replaced by an empty one.
void set_capability_defaults(transcribe_model& model, Twin twin) {
    const Traits& t = traits(twin);
    model.caps.sample_rate = 16000;
    model.caps.translate = t.translate;
    model.caps.timestamps = 0;
    model.features |= t.features;
    model.set_languages({});
}

// Predicts the number of encoder frames from the number of mel frames without building a graph;
// empty input or a factor below 1 gives 0.
int32_t encoder_frames_for(int32_t n_frames, int32_t factor) {
    if (n_frames < 1 || factor < 1) return 0;
    if (factor < 2) return n_frames;
    if ((factor & (factor - 1)) == 0) {
        // k becomes the exponent of the factor, 3 for 8, so that the shift below divides by it.
        int k = 0;
        while ((1 << k) < factor) ++k;
        // Division rounded up: with factor 8, 801 frames give (800 >> 3) + 1 = 101 and 800 give
        // 100. Halving three times with rounding up, 801, 401, 201, 101, ends at the same number.
        return static_cast<int32_t>((static_cast<uint32_t>(n_frames - 1) >> k) + 1);
    }
    // Other factors round down, so 100 frames with factor 6 give 16, and an input shorter than the
    // factor gives 0.
    return n_frames / factor;
}

}  // namespace transcribe::canary
