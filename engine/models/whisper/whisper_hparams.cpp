/*
 * Turns the metadata of a GGUF file into checked whisper parameters, and the file's tensors into
 * typed handles. read_hparams runs a fixed list of key readers, then hands the filled record to
 * validate_hparams, which refuses settings the graphs or the front end cannot compute.
 * bind_weights comes afterwards: it derives the shape it expects of a tensor from the same record,
 * so it needs values that have passed the checks. Failures travel back as a status, and the first
 * one ends the work.
 */
#include "engine/models/whisper/whisper_hparams.h"

#include <cstdio>
#include <functional>
#include <utility>

#include "engine/core/features/mel_frontend.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/weights.h"
#include "ggml.h"

namespace transcribe::whisper {
namespace {

constexpr const char* kWho = "whisper";

// Reads into a local first, so a failed read leaves out as it was.
transcribe_status require_i32(const gguf_context* ctx, const char* key, int32_t& out) {
    uint32_t v = 0;
    if (gguf_kv::require_u32(ctx, key, kWho, v) != 0) return TRANSCRIBE_ERR_GGUF_LOAD;
    out = static_cast<int32_t>(v);  // 2^31 and above read as negative, and fail the checks
    return TRANSCRIBE_OK;
}

transcribe_status require_string(const gguf_context* ctx, const char* key, std::string& out) {
    return gguf_kv::require_str(ctx, key, kWho, out) != 0 ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

// An absent key yields def. The caller's choice of def therefore decides whether a file that omits
// the key can pass validate_hparams.
transcribe_status opt_bool(const gguf_context* ctx, const char* key, bool def, bool& out) {
    return gguf_kv::optional_bool(ctx, key, kWho, def, out) != 0 ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

transcribe_status opt_string(const gguf_context* ctx, const char* key, const char* def, std::string& out) {
    return gguf_kv::optional_str(ctx, key, kWho, def, out) != 0 ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

// Reads the keys in file-table order; the first failure ends the read.
transcribe_status read_keys(const gguf_context* ctx, WhisperHParams& hp) {
    using Step = std::function<transcribe_status()>;
    // Each entry reads one key and captures ctx and hp by reference, so the table must not outlive
    // this call. Order matters where one entry relies on another: the start-of-transcript fallback
    // below needs decoder_start_token_id and sot_token_id to have been read already. Optional
    // integer and array readers leave an absent field alone, so hp should arrive freshly
    // constructed, or values of an earlier read would survive.
    const Step steps[] = {
        [&] { return require_i32(ctx, "stt.whisper.encoder.n_layers", hp.enc_n_layers); },
        [&] { return require_i32(ctx, "stt.whisper.encoder.d_model", hp.enc_d_model); },
        [&] { return require_i32(ctx, "stt.whisper.encoder.n_heads", hp.enc_n_heads); },
        [&] { return require_i32(ctx, "stt.whisper.encoder.ffn_dim", hp.enc_ffn_dim); },
        [&] { return require_i32(ctx, "stt.whisper.encoder.num_mel_bins", hp.num_mel_bins); },
        [&] { return require_i32(ctx, "stt.whisper.encoder.max_source_positions", hp.max_source_positions); },
        [&] { return require_string(ctx, "stt.whisper.encoder.activation", hp.enc_activation); },
        [&] { return require_i32(ctx, "stt.whisper.decoder.n_layers", hp.dec_n_layers); },
        [&] { return require_i32(ctx, "stt.whisper.decoder.d_model", hp.dec_d_model); },
        [&] { return require_i32(ctx, "stt.whisper.decoder.n_heads", hp.dec_n_heads); },
        [&] { return require_i32(ctx, "stt.whisper.decoder.ffn_dim", hp.dec_ffn_dim); },
        [&] { return require_i32(ctx, "stt.whisper.decoder.max_target_positions", hp.max_target_positions); },
        [&] { return require_i32(ctx, "stt.whisper.decoder.vocab_size", hp.vocab_size); },
        [&] { return require_string(ctx, "stt.whisper.decoder.activation", hp.dec_activation); },
        [&] {
            // The default must be true: validate_hparams rejects false, so a file without this key
            // would otherwise fail to load.
            return opt_bool(ctx, "stt.whisper.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
        },
        [&] { return opt_bool(ctx, "stt.whisper.decoder.scale_embedding", false, hp.scale_embedding); },
        [&] { return require_i32(ctx, "stt.whisper.decoder_start_token_id", hp.decoder_start_token_id); },
        [&] { return require_i32(ctx, "stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id); },
        [&] { return optional_u32(ctx, "stt.whisper.sot_token_id", hp.sot_token_id); },
        [&] { return optional_u32(ctx, "stt.whisper.transcribe_token_id", hp.transcribe_token_id); },
        [&] { return optional_u32(ctx, "stt.whisper.translate_token_id", hp.translate_token_id); },
        [&] {
            // The status is kept aside so that the fallback below can run before it is returned; a
            // failed read still ends the loop in read_keys.
            const transcribe_status st =
                optional_u32(ctx, "stt.whisper.prev_sot_token_id", hp.prev_sot_token_id);
            // A negative id means the key was absent. With decoder_start_token_id 50258 and no
            // sot_token_id in the file, sot_token_id goes from -1 to 50258. Moving this ahead of
            // either read would copy -1 or be overwritten.
            if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
            return st;
        },
        [&] { return optional_i32_array(ctx, "stt.whisper.suppress_tokens", hp.suppress_tokens); },
        [&] {
            return optional_i32_array(ctx, "stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens);
        },
        [&] { return require_string(ctx, "stt.frontend.type", hp.fe_type); },
        [&] { return require_i32(ctx, "stt.frontend.num_mels", hp.fe_num_mels); },
        [&] { return require_i32(ctx, "stt.frontend.sample_rate", hp.fe_sample_rate); },
        [&] { return require_i32(ctx, "stt.frontend.n_fft", hp.fe_n_fft); },
        [&] { return require_i32(ctx, "stt.frontend.win_length", hp.fe_win_length); },
        [&] { return require_i32(ctx, "stt.frontend.hop_length", hp.fe_hop_length); },
        [&] { return require_string(ctx, "stt.frontend.window", hp.fe_window); },
        [&] { return require_string(ctx, "stt.frontend.normalize", hp.fe_normalize); },
        [&] { return optional_f32(ctx, "stt.frontend.dither", 0.0f, hp.fe_dither); },
        [&] { return optional_f32(ctx, "stt.frontend.pre_emphasis", 0.0f, hp.fe_pre_emphasis); },
        [&] { return optional_f32(ctx, "stt.frontend.f_min", 0.0f, hp.fe_f_min); },
        [&] { return optional_f32(ctx, "stt.frontend.f_max", 8000.0f, hp.fe_f_max); },
        [&] { return opt_string(ctx, "stt.frontend.pad_mode", "reflect", hp.fe_pad_mode); },
        [&] { return opt_bool(ctx, "stt.frontend.center", true, hp.fe_center); },
        [&] { return opt_string(ctx, "stt.frontend.mel_norm", "slaney", hp.fe_mel_norm); },
        [&] { return optional_u32(ctx, "stt.frontend.chunk_length", hp.chunk_length); },
        [&] { return optional_u32(ctx, "stt.frontend.n_samples", hp.n_samples); },
        [&] { return optional_u32(ctx, "stt.frontend.nb_max_frames", hp.nb_max_frames); },
        [&] { return opt_bool(ctx, "stt.capability.lang_detect", false, hp.cap_lang_detect); },
        [&] { return opt_bool(ctx, "stt.capability.translate", false, hp.cap_translate); },
        [&] { return opt_bool(ctx, "stt.capability.timestamps", false, hp.cap_timestamps); },
    };
    // Fields after the failing entry keep their previous values, so a record from a failed read is
    // incomplete and must not be used.
    for (const Step& step : steps) {
        const transcribe_status st = step();
        if (st != TRANSCRIBE_OK) return st;
    }
    return TRANSCRIBE_OK;
}

using gguf_kv::all_positive;
using gguf_kv::fail;

// Every run pads its audio to the window and sizes its buffers from these
// values, so a model's own bounds are checked here, before anything else
// reads them.
transcribe_status check_frontend_bounds(const WhisperHParams& hp) {
    // Only the sizes are copied, as these are what the shared bounds check needs here; the other
    // members of mel keep their defaults.
    MelFrontendConfig mel;
    mel.sample_rate = hp.fe_sample_rate;
    mel.num_mels = hp.fe_num_mels;
    mel.n_fft = hp.fe_n_fft;
    mel.win_length = hp.fe_win_length;
    mel.hop_length = hp.fe_hop_length;
    // An empty string means the sizes are within bounds; otherwise the text goes into the log
    // line.
    if (const std::string error = mel_config_bounds_error(mel); !error.empty())
        return fail("whisper: frontend %s", error.c_str());
    // Computed in 64 bits so that the product cannot overflow for a large sample rate. At 16000 Hz
    // the limit is 300 * 16000 = 4800000 samples.
    const int64_t max_samples = int64_t{kMaxWindowSeconds} * hp.fe_sample_rate;
    // A file value of 2^31 or more has become negative by now, hence the lower bound. The message
    // casts back to unsigned to show what the file stated: 4294967295 is stored as -1 and printed
    // as 4294967295 again. Zero passes, since it selects the default window.
    if (hp.n_samples < 0 || hp.n_samples > max_samples)
        return fail("whisper: frontend n_samples %u is outside 0..%lld (%d s of audio a window)",
                    static_cast<uint32_t>(hp.n_samples), static_cast<long long>(max_samples),
                    kMaxWindowSeconds);
    // Zero is accepted here too and leaves the frame count to the run.
    if (hp.nb_max_frames < 0 || hp.nb_max_frames > kMaxWindowFrames)
        return fail("whisper: frontend nb_max_frames %u is outside 0..%d",
                    static_cast<uint32_t>(hp.nb_max_frames), kMaxWindowFrames);
    // The frame count has to be checked for the window that will really be used, so an unset
    // n_samples is replaced by the default first. A very small hop can make even the default
    // window too long.
    const int32_t samples = hp.n_samples > 0 ? hp.n_samples : kDefaultWindowSamples;
    // Relies on validate_hparams having refused a hop of zero before the call. The default window
    // at hop 160 gives 480000 / 160 = 3000 frames, while at hop 10 it gives 48000 and is refused
    // below.
    const int64_t frames = samples / hp.fe_hop_length;
    if (frames > kMaxWindowFrames)
        return fail("whisper: frontend window of %d samples at hop %d makes %lld frames, more than %d",
                    samples, hp.fe_hop_length, static_cast<long long>(frames), kMaxWindowFrames);
    return TRANSCRIBE_OK;
}

}  // namespace

// Checks run in an order that lets later ones rely on earlier ones: positive values come before
// the divisions, and the front-end sizes before the bounds derived from them. Returning at the
// first failure is therefore part of the logic, and a new check that divides or multiplies belongs
// after the one that bounds its operands.
transcribe_status validate_hparams(const WhisperHParams& hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.num_mel_bins,
                       hp.max_source_positions}))
        return fail("whisper: encoder hparams must be positive");
    // The graphs hold a fixed number of nodes; real models have at most 32 blocks a stack.
    constexpr int32_t kMaxLayers = 128;
    // The decoder count has not been tested for its sign yet. A zero or negative one passes here
    // and is caught by the decoder check below.
    if (hp.enc_n_layers > kMaxLayers || hp.dec_n_layers > kMaxLayers)
        return fail("whisper: %d encoder and %d decoder layers; at most %d each are supported",
                    hp.enc_n_layers, hp.dec_n_layers, kMaxLayers);
    // The width is split evenly among the heads, for example 384 / 6 = 64 values a head; a
    // remainder would leave values that belong to no head. The positive check above keeps the
    // divisor from being zero.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return fail("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                    hp.enc_n_heads);
    if (!all_positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_ffn_dim,
                       hp.max_target_positions, hp.vocab_size}))
        return fail("whisper: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return fail("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                    hp.dec_n_heads);
    // Cross-attention multiplies the encoder's output by the decoder's key and value matrices,
    // which bind_weights expects as square in the decoder width. Unequal widths could not be
    // multiplied.
    if (hp.enc_d_model != hp.dec_d_model)
        return fail("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                    hp.enc_d_model, hp.dec_d_model);
    if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu")
        return fail("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                    hp.enc_activation.c_str(), hp.dec_activation.c_str());
    // The token embedding doubles as the output projection, so a model with a projection of its
    // own would yield wrong logits if it were let through.
    if (!hp.tie_word_embeddings)
        return fail(
            "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
            "tensor in "
            "the catalog)");
    // Refused rather than ignored, because the model would run without the scale and give wrong
    // results with no error.
    if (hp.scale_embedding)
        return fail(
            "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not "
            "apply the "
            "sqrt(d_model) embed scale)");
    // These two are required keys, so a negative value here means the file held 2^31 or more, or
    // that the record came from a source that never set them. The other special ids may stay at
    // -1.
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0)
        return fail("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    if (!all_positive({hp.fe_num_mels, hp.fe_sample_rate, hp.fe_n_fft, hp.fe_win_length, hp.fe_hop_length}))
        return fail("whisper: frontend dimensions must be positive");
    // Must follow the positive check above, since it divides by the hop length.
    if (transcribe_status st = check_frontend_bounds(hp); st != TRANSCRIBE_OK) return st;
    // bind_weights expects a window table of n_fft values, so a shorter window would not match it.
    if (hp.fe_win_length != hp.fe_n_fft)
        return fail("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                    hp.fe_win_length, hp.fe_n_fft);
    // The filterbank writes as many mel rows as the encoder's first convolution reads as input
    // channels; bind_weights sizes both from num_mel_bins.
    if (hp.fe_num_mels != hp.num_mel_bins)
        return fail("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels,
                    hp.num_mel_bins);
    if (hp.fe_type != "mel")
        return fail("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
    // Both names are accepted alike; nothing here tells them apart.
    if (hp.fe_window != "hann" && hp.fe_window != "hann_periodic")
        return fail(
            "whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
            hp.fe_window.c_str());
    if (hp.fe_normalize != "whisper_logmel")
        return fail("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                    hp.fe_normalize.c_str());
    if (hp.fe_mel_norm != "slaney")
        return fail("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                    hp.fe_mel_norm.c_str());
    if (hp.fe_pad_mode != "reflect")
        return fail("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                    hp.fe_pad_mode.c_str());
    if (!hp.fe_center) return fail("whisper: non-centered STFT is not supported");
    // An exact comparison is enough, because an absent key was given exactly 0.0.
    if (hp.fe_dither != 0.0f)
        return fail(
            "whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
            static_cast<double>(hp.fe_dither));
    return TRANSCRIBE_OK;
}

// The reader's result has three cases: 0 for an absent key, 1 for a value, and anything else for a
// wrong type. A value of 2^31 or more becomes negative, which for a token id looks the same as one
// that was never set.
transcribe_status optional_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    uint32_t v = 0;
    switch (gguf_kv::try_u32(ctx, key, v)) {
        case 0:
            return TRANSCRIBE_OK;
        case 1:
            out = static_cast<int32_t>(v);
            return TRANSCRIBE_OK;
        default:
            log_printf(kLogError, "%s: KV %s has wrong type", kWho, key);
            return TRANSCRIBE_ERR_GGUF_LOAD;
    }
}

// Unlike optional_u32, this overwrites the field when the key is absent, so a value left by an
// earlier read does not survive. A wrong type leaves the field untouched.
transcribe_status optional_f32(const gguf_context* ctx, const char* key, float default_value, float& out) {
    float v = 0.0f;
    switch (gguf_kv::try_f32(ctx, key, v)) {
        case 0:
            out = default_value;
            return TRANSCRIBE_OK;
        case 1:
            out = v;
            return TRANSCRIBE_OK;
        default:
            log_printf(kLogError, "%s: KV %s has wrong type", kWho, key);
            return TRANSCRIBE_ERR_GGUF_LOAD;
    }
}

// The array is read into a local and moved into out on success, so it replaces the old list
// instead of adding to it, and a failed read leaves the old list whole.
transcribe_status optional_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    std::vector<int32_t> v;
    switch (gguf_kv::try_i32_array(ctx, key, v)) {
        case 0:
            return TRANSCRIBE_OK;
        case 1:
            out = std::move(v);
            return TRANSCRIBE_OK;
        default:
            log_printf(kLogError, "%s: KV %s has wrong type (expected int32 array)", kWho, key);
            return TRANSCRIBE_ERR_GGUF_LOAD;
    }
}

// Validation runs once the whole record is read, because several checks compare keys that come
// from different sections of the file. hp is already filled when validation fails, so callers must
// go by the status and not by the contents.
transcribe_status read_hparams(const gguf_context* ctx, WhisperHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const transcribe_status st = read_keys(ctx, hp);
    if (st != TRANSCRIBE_OK) return st;
    return validate_hparams(hp);
}

namespace {

using weight_types::kConv;
using weight_types::kMatrix;
// A reference to the shared type set, used below for norms, biases, position tables and the
// front-end tables.
constexpr const auto& kF32 = weight_types::kVector;

// Shapes of the per-layer tensors, with d the model width and f the
// feed-forward width.
enum class Shape { kVecD, kVecF, kMatDD, kMatDF, kMatFD };

// One row of a binding table: which field of a layer receives the tensor, the end of its name, and
// its shape in terms of the two widths. A pointer to member rather than an address lets the same
// row serve every layer of the stack.
template <typename Layer>
struct LayerTensor {
    ggml_tensor* Layer::*slot;
    const char* suffix;
    Shape shape;
};

// Adding a tensor to the encoder layer takes one row here; bind_layers gets the row count from the
// array type. The key projection has no bias row, and binding one would make files without that
// tensor fail.
constexpr LayerTensor<WhisperEncoderLayer> kEncoderTensors[] = {
    {&WhisperEncoderLayer::norm_attn_w, "norm_attn.weight", Shape::kVecD},
    {&WhisperEncoderLayer::norm_attn_b, "norm_attn.bias", Shape::kVecD},
    {&WhisperEncoderLayer::q_w, "attn.q.weight", Shape::kMatDD},
    {&WhisperEncoderLayer::q_b, "attn.q.bias", Shape::kVecD},
    {&WhisperEncoderLayer::k_w, "attn.k.weight", Shape::kMatDD},
    {&WhisperEncoderLayer::v_w, "attn.v.weight", Shape::kMatDD},
    {&WhisperEncoderLayer::v_b, "attn.v.bias", Shape::kVecD},
    {&WhisperEncoderLayer::out_w, "attn.out.weight", Shape::kMatDD},
    {&WhisperEncoderLayer::out_b, "attn.out.bias", Shape::kVecD},
    {&WhisperEncoderLayer::norm_ffn_w, "norm_ffn.weight", Shape::kVecD},
    {&WhisperEncoderLayer::norm_ffn_b, "norm_ffn.bias", Shape::kVecD},
    {&WhisperEncoderLayer::fc1_w, "ffn.fc1.weight", Shape::kMatDF},
    {&WhisperEncoderLayer::fc1_b, "ffn.fc1.bias", Shape::kVecF},
    {&WhisperEncoderLayer::fc2_w, "ffn.fc2.weight", Shape::kMatFD},
    {&WhisperEncoderLayer::fc2_b, "ffn.fc2.bias", Shape::kVecD},
};

// Both attentions follow the encoder's pattern, with weights for four projections and no key bias.
// The suffixes are part of the file format, so renaming one breaks loading of existing files.
constexpr LayerTensor<WhisperDecoderLayer> kDecoderTensors[] = {
    {&WhisperDecoderLayer::norm_self_w, "norm_self.weight", Shape::kVecD},
    {&WhisperDecoderLayer::norm_self_b, "norm_self.bias", Shape::kVecD},
    {&WhisperDecoderLayer::self_q_w, "self_attn.q.weight", Shape::kMatDD},
    {&WhisperDecoderLayer::self_q_b, "self_attn.q.bias", Shape::kVecD},
    {&WhisperDecoderLayer::self_k_w, "self_attn.k.weight", Shape::kMatDD},
    {&WhisperDecoderLayer::self_v_w, "self_attn.v.weight", Shape::kMatDD},
    {&WhisperDecoderLayer::self_v_b, "self_attn.v.bias", Shape::kVecD},
    {&WhisperDecoderLayer::self_out_w, "self_attn.out.weight", Shape::kMatDD},
    {&WhisperDecoderLayer::self_out_b, "self_attn.out.bias", Shape::kVecD},
    {&WhisperDecoderLayer::norm_cross_w, "norm_cross.weight", Shape::kVecD},
    {&WhisperDecoderLayer::norm_cross_b, "norm_cross.bias", Shape::kVecD},
    {&WhisperDecoderLayer::cross_q_w, "cross_attn.q.weight", Shape::kMatDD},
    {&WhisperDecoderLayer::cross_q_b, "cross_attn.q.bias", Shape::kVecD},
    {&WhisperDecoderLayer::cross_k_w, "cross_attn.k.weight", Shape::kMatDD},
    {&WhisperDecoderLayer::cross_v_w, "cross_attn.v.weight", Shape::kMatDD},
    {&WhisperDecoderLayer::cross_v_b, "cross_attn.v.bias", Shape::kVecD},
    {&WhisperDecoderLayer::cross_out_w, "cross_attn.out.weight", Shape::kMatDD},
    {&WhisperDecoderLayer::cross_out_b, "cross_attn.out.bias", Shape::kVecD},
    {&WhisperDecoderLayer::norm_ffn_w, "norm_ffn.weight", Shape::kVecD},
    {&WhisperDecoderLayer::norm_ffn_b, "norm_ffn.bias", Shape::kVecD},
    {&WhisperDecoderLayer::fc1_w, "ffn.fc1.weight", Shape::kMatDF},
    {&WhisperDecoderLayer::fc1_b, "ffn.fc1.bias", Shape::kVecF},
    {&WhisperDecoderLayer::fc2_w, "ffn.fc2.weight", Shape::kMatFD},
    {&WhisperDecoderLayer::fc2_b, "ffn.fc2.bias", Shape::kVecD},
};

// Sizes the layer vector (entries value-initialised) once the count can be
// true, and binds each layer's tensors in field order, named
// "<prefix>.<i>.<suffix>".
template <typename Layer, size_t N>
void bind_layers(TensorTable& b, const char* prefix, int32_t n_layers, const LayerTensor<Layer> (&table)[N],
                 int64_t d, int64_t f, std::vector<Layer>& layers) {
    // Cleared before the count is checked, so an early return leaves an empty list and not the
    // handles of an earlier bind.
    layers.clear();
    // The count comes from the file, so it is tested before memory is reserved for it.
    if (!b.count_fits(n_layers, (std::string(prefix) + " layers").c_str())) return;
    // The vector gets its final size before binding starts, so the slot references taken below
    // stay valid.
    layers.assign(static_cast<size_t>(n_layers), Layer{});
    // The failure test sits between layers, so a bad tensor stops the loop before the next layer
    // is begun.
    for (int32_t i = 0; i < n_layers && !b.failed(); ++i) {
        Layer& layer = layers[static_cast<size_t>(i)];
        for (const LayerTensor<Layer>& t : table) {
            const std::string name = std::string(prefix) + "." + std::to_string(i) + "." + t.suffix;
            // A reference to the pointer field itself, so bind writes the handle straight into the
            // layer.
            ggml_tensor*& slot = layer.*t.slot;
            // ggml lists the input width of a matrix first. kMatDF therefore widens from d to f,
            // as fc1 does, and kMatFD narrows back from f to d, as fc2 does.
            switch (t.shape) {
                case Shape::kVecD:
                    b.bind(slot, name, kF32, {d});
                    break;
                case Shape::kVecF:
                    b.bind(slot, name, kF32, {f});
                    break;
                case Shape::kMatDD:
                    b.bind(slot, name, kMatrix, {d, d});
                    break;
                case Shape::kMatDF:
                    b.bind(slot, name, kMatrix, {d, f});
                    break;
                case Shape::kMatFD:
                    b.bind(slot, name, kMatrix, {f, d});
                    break;
            }
        }
    }
}

}  // namespace

// Works in groups, fixed tensors before the layers of each stack, and stops after a group that
// failed. On failure w is partly bound and must not be used. A table that had already failed on
// entry gives back its own status, not the load error used further down.
transcribe_status bind_weights(TensorTable& b, const WhisperHParams& hp, WhisperWeights& w) {
    if (b.failed()) return b.status();
    // A real transform of n_fft points has n_fft / 2 + 1 distinct bins: 400 points give 201. The
    // filterbank holds one weight per bin for each mel band.
    const int64_t n_freq = hp.fe_n_fft / 2 + 1;
    const int64_t mels = hp.num_mel_bins;
    const int64_t d = hp.enc_d_model;
    b.bind(w.mel_filterbank, "frontend.mel_filterbank", kF32, {n_freq, mels});
    b.bind(w.window, "frontend.window", kF32, {hp.fe_n_fft});
    // ggml orders a 1-D convolution kernel as width, input channels, output channels. The first
    // layer takes mel bands to the model width, and the second keeps that width.
    b.bind(w.conv0_w, "enc.conv.0.weight", kConv, {3, mels, d});
    b.bind(w.conv0_b, "enc.conv.0.bias", kF32, {d});
    b.bind(w.conv1_w, "enc.conv.1.weight", kConv, {3, d, d});
    b.bind(w.conv1_b, "enc.conv.1.bias", kF32, {d});
    b.bind(w.enc_pos_emb, "enc.pos_emb.weight", kF32, {d, hp.max_source_positions});
    b.bind(w.enc_final_norm_w, "enc.final_norm.weight", kF32, {d});
    b.bind(w.enc_final_norm_b, "enc.final_norm.bias", kF32, {d});
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
    bind_layers(b, "enc.blocks", hp.enc_n_layers, kEncoderTensors, d, hp.enc_ffn_dim, w.enc_layers);
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

    // Equal to d once validate_hparams has passed; kept apart so that the decoder's shapes follow
    // the decoder's own parameter.
    const int64_t dd = hp.dec_d_model;
    b.bind(w.token_embd, "dec.token_embd.weight", kMatrix, {dd, hp.vocab_size});
    b.bind(w.dec_pos_emb, "dec.pos_emb.weight", kF32, {dd, hp.max_target_positions});
    b.bind(w.dec_final_norm_w, "dec.final_norm.weight", kF32, {dd});
    b.bind(w.dec_final_norm_b, "dec.final_norm.bias", kF32, {dd});
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
    bind_layers(b, "dec.blocks", hp.dec_n_layers, kDecoderTensors, dd, hp.dec_ffn_dim, w.dec_layers);
    return b.status();
}

}  // namespace transcribe::whisper
