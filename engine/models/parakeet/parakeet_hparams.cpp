// Reading the Parakeet parameters: keys in a fixed order, the first problem
// ends the read with one message.
#include "engine/models/parakeet/parakeet_hparams.h"

#include <cstring>

#include "engine/core/nn/conformer.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/gguf_kv.h"

namespace transcribe::parakeet {
namespace {

// Turns the key-value pairs of a GGUF file into a filled ParakeetHParams and refuses combinations
// that are inconsistent or not implemented. read_hparams is the entry point: the encoder, head,
// frontend, prompt and speaker-kernel readers fill the same hp in turn, and final_checks then
// tests the values against limits and against each other. The readers mostly check presence, type
// and spelling, so hp is not fit for use until final_checks has passed. The functions at the end
// work on their arguments alone: the subsample pair computes frame counts, and cache_aware tells
// whether the filled context settings are bounded.
constexpr const char* kWho = "parakeet";
// One status stands for every malformed or unsupported key in these readers; the log line is what
// tells the cases apart.
constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF_LOAD;

// A required uint32 stored in a signed field: values above INT32_MAX turn
// negative and then fail the positivity checks.
bool req_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    // Reading goes through a local so that out keeps its old value when the key is missing or has
    // the wrong type.
    uint32_t v = 0;
    if (gguf_kv::require_u32(ctx, key, kWho, v) != 0) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// Tells three outcomes of try_u32 apart: 0 is an absent key and yields the default, 1 is a value,
// and anything else is a wrong type, which fails rather than falling back to the default. The cast
// is the same as in req_u32, so a value above INT32_MAX arrives negative and the caller has to
// range-check it.
bool opt_u32(const gguf_context* ctx, const char* key, int32_t default_value, int32_t& out) {
    uint32_t v = 0;
    switch (gguf_kv::try_u32(ctx, key, v)) {
        case 0:
            out = default_value;
            return true;
        case 1:
            out = static_cast<int32_t>(v);
            return true;
        default:
            log_printf(kLogError, "%s: optional KV \"%s\" has wrong type", kWho, key);
            return false;
    }
}

// The gguf_kv require calls return 0 on success. This wrapper and req_f32 turn that into true, so
// that the readers can write every required key as "if not read, return kBad".
bool req_str(const gguf_context* ctx, const char* key, std::string& out) {
    return gguf_kv::require_str(ctx, key, kWho, out) == 0;
}

bool req_f32(const gguf_context* ctx, const char* key, float& out) {
    return gguf_kv::require_f32(ctx, key, kWho, out) == 0;
}

// Clearing the lowest set bit leaves zero only if there was just one: 512 & 511 is 0, while 400 &
// 399 is 384. The v > 0 test comes first because 0 would otherwise pass, and because v - 1 would
// overflow for INT32_MIN.
bool is_power_of_two(int32_t v) {
    return v > 0 && (v & (v - 1)) == 0;
}

// Fills the encoder part of hp. The order matters in two places: the default attention context is
// read before the list of choices that must agree with it, and the three chunk menus are read
// before the style that may require them. Numeric ranges are left to final_checks.
transcribe_status read_encoder(const gguf_context* ctx, ParakeetHParams& hp) {
    // Pairs each key with the address of its field, so the loop writes straight into hp. A new
    // required integer needs only a row here, plus a range test in final_checks.
    const std::pair<const char*, int32_t*> required[] = {
        {"stt.parakeet.encoder.n_layers", &hp.n_layers},
        {"stt.parakeet.encoder.d_model", &hp.d_model},
        {"stt.parakeet.encoder.n_heads", &hp.n_heads},
        {"stt.parakeet.encoder.d_ff", &hp.d_ff},
        {"stt.parakeet.encoder.conv_kernel", &hp.conv_kernel},
        {"stt.parakeet.encoder.subsampling_factor", &hp.subsampling_factor},
        {"stt.parakeet.encoder.subsampling_channels", &hp.subsampling_channels},
        {"stt.parakeet.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
    };
    for (const auto& [key, field] : required) {
        if (!req_u32(ctx, key, *field)) return kBad;
    }
    if (gguf_kv::optional_bool(ctx, "stt.parakeet.encoder.use_bias", kWho, false, hp.use_bias) != 0)
        return kBad;
    if (gguf_kv::optional_bool(ctx, "stt.parakeet.encoder.xscaling", kWho, false, hp.xscaling) != 0)
        return kBad;
    // These are read as signed values because -1 is meaningful: it is the default, and cache_aware
    // does not count a negative width as a limited context.
    if (gguf_kv::optional_i32(ctx, "stt.parakeet.encoder.att_context_left", kWho, -1, hp.att_context_left) !=
        0)
        return kBad;
    if (gguf_kv::optional_i32(ctx, "stt.parakeet.encoder.att_context_right", kWho, -1,
                              hp.att_context_right) != 0)
        return kBad;

    constexpr const char* kChoices = "stt.parakeet.encoder.att_context_size_choices";
    std::vector<int32_t> flat;
    switch (gguf_kv::try_i32_array(ctx, kChoices, flat)) {
        case 0:
            // Without a list the menu holds just the default pair, so att_context_size_choices is
            // never empty after a successful read and its first entry is always the default.
            hp.att_context_size_choices = {{hp.att_context_left, hp.att_context_right}};
            break;
        case 1:
            // The array is flat, left and right alternating, so an odd length would leave a left
            // width without its partner. The empty test also protects the access to entry 0 below.
            if (flat.empty() || flat.size() % 2 != 0) {
                log_printf(kLogError, "parakeet: %s has odd length %zu (expected pairs)", kChoices,
                           flat.size());
                return kBad;
            }
            hp.att_context_size_choices.clear();
            // For example {70, 13, 70, 6} becomes the pairs (70, 13) and (70, 6).
            for (size_t i = 0; i < flat.size(); i += 2)
                hp.att_context_size_choices.emplace_back(flat[i], flat[i + 1]);
            // The default context is stored twice in the file, as two scalars and as the first
            // pair. A mismatch is refused, since code that takes the scalars and code that takes
            // entry 0 would otherwise run with different windows.
            if (hp.att_context_size_choices[0] != std::make_pair(hp.att_context_left, hp.att_context_right)) {
                log_printf(
                    kLogError,
                    "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, "
                    "%d); GGUF is inconsistent",
                    flat[0], flat[1], hp.att_context_left, hp.att_context_right);
                return kBad;
            }
            break;
        default:
            log_printf(kLogError, "parakeet: %s has wrong type (expected int32 array)", kChoices);
            return kBad;
    }

    // A missing menu is no error at this point and leaves an empty vector. Only the
    // chunked_limited_with_rc style below insists on all three. A wrong type does end the read,
    // with the status handed on through st.
    transcribe_status st =
        read_int32_choices(ctx, "stt.parakeet.encoder.att_chunk_left_choices", hp.att_chunk_left_choices);
    if (st == TRANSCRIBE_OK)
        st = read_int32_choices(ctx, "stt.parakeet.encoder.att_chunk_chunk_choices",
                                hp.att_chunk_chunk_choices);
    if (st == TRANSCRIBE_OK)
        st = read_int32_choices(ctx, "stt.parakeet.encoder.att_chunk_right_choices",
                                hp.att_chunk_right_choices);
    if (st != TRANSCRIBE_OK) return st;

    std::string style;
    if (gguf_kv::optional_str(ctx, "stt.parakeet.encoder.att_context_style", kWho, "regular", style) != 0)
        return kBad;
    if (style == "regular") {
        hp.att_context_style = kStyleRegular;
    } else if (style == "chunked_limited") {
        hp.att_context_style = kStyleChunkedLimited;
    } else if (style == "chunked_limited_with_rc") {
        hp.att_context_style = kStyleChunkedLimitedWithRc;
        // This style takes its left, chunk and right sizes from the menus, so one empty menu makes
        // it unusable. Refusing it here is also why cache_aware holds for every model of this
        // style that loads.
        if (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
            hp.att_chunk_right_choices.empty()) {
            log_printf(kLogError,
                       "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                       "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                       hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                       hp.att_chunk_right_choices.size());
            return kBad;
        }
    } else {
        log_printf(kLogError,
                   "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                   "chunked_limited_with_rc)",
                   style.c_str());
        return kBad;
    }

    if (gguf_kv::optional_i32(ctx, "stt.parakeet.encoder.conv_context_left", kWho, -1,
                              hp.conv_context_left) != 0)
        return kBad;
    if (gguf_kv::optional_i32(ctx, "stt.parakeet.encoder.conv_context_right", kWho, -1,
                              hp.conv_context_right) != 0)
        return kBad;
    std::string norm;
    if (gguf_kv::optional_str(ctx, "stt.parakeet.encoder.conv_norm_type", kWho, "batch_norm", norm) != 0)
        return kBad;
    // An unknown name is an error instead of a fall back to batch_norm. Only an absent key selects
    // that default.
    if (norm == "batch_norm") {
        hp.conv_norm_type = kConvNormBatch;
    } else if (norm == "layer_norm") {
        hp.conv_norm_type = kConvNormLayer;
    } else {
        log_printf(kLogError, "parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
                   norm.c_str());
        return kBad;
    }
    // Files without streaming keys get 0 in these fields, which final_checks accepts as the lower
    // bound.
    const std::pair<const char*, int32_t*> streaming[] = {
        {"stt.parakeet.encoder.streaming.pre_encode_cache_size", &hp.pre_encode_cache_size},
        {"stt.parakeet.encoder.streaming.drop_extra_pre_encoded", &hp.drop_extra_pre_encoded},
        {"stt.parakeet.encoder.streaming.sampling_frames_first", &hp.sampling_frames_first},
    };
    for (const auto& [key, field] : streaming) {
        if (gguf_kv::optional_i32(ctx, key, kWho, 0, *field) != 0) return kBad;
    }
    return TRANSCRIBE_OK;
}

// Chooses the decoding head and reads only the keys that head needs, so a ctc file may lack the
// predictor and joint keys, and an rnnt file the tdt ones. Fields that do not apply are reset
// where later code could mistake them for settings: tdt_durations is emptied for ctc and rnnt.
transcribe_status read_head(const gguf_context* ctx, ParakeetHParams& hp) {
    std::string head;
    if (gguf_kv::optional_str(ctx, "stt.parakeet.head_kind", kWho, "tdt", head) != 0) return kBad;
    if (head == "tdt") {
        hp.head_kind = kHeadTdt;
    } else if (head == "rnnt") {
        hp.head_kind = kHeadRnnt;
    } else if (head == "ctc") {
        hp.head_kind = kHeadCtc;
    } else {
        log_printf(kLogError, "parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)",
                   head.c_str());
        return kBad;
    }
    // Returning here leaves the predictor and joint fields as they came in. final_checks skips
    // them for ctc for the same reason, and a new check on them must sit behind the same
    // condition.
    if (hp.head_kind == kHeadCtc) {
        hp.tdt_durations.clear();
        hp.max_symbols = 0;
        return TRANSCRIBE_OK;
    }
    const std::pair<const char*, int32_t*> ints[] = {
        {"stt.parakeet.predictor.hidden", &hp.pred_hidden},
        {"stt.parakeet.predictor.n_layers", &hp.pred_n_layers},
        {"stt.parakeet.predictor.vocab", &hp.pred_vocab},
        {"stt.parakeet.joint.hidden", &hp.joint_hidden},
        {"stt.parakeet.joint.num_extra_outputs", &hp.joint_num_extra_outputs},
    };
    for (const auto& [key, field] : ints) {
        if (!req_u32(ctx, key, *field)) return kBad;
    }
    if (!req_str(ctx, "stt.parakeet.joint.activation", hp.joint_activation)) return kBad;
    if (hp.head_kind == kHeadRnnt) {
        hp.tdt_durations.clear();
        // For rnnt the symbol limit is fixed at 10 and no key is consulted. The tdt head uses the
        // same number, but only as the default when its key is absent.
        hp.max_symbols = 10;
        return TRANSCRIBE_OK;
    }
    // Only 1 means that an array was read, so this single test covers both the missing key and the
    // wrong type. An empty array passes here and is refused in final_checks.
    if (gguf_kv::try_i32_array(ctx, "stt.parakeet.tdt.durations", hp.tdt_durations) != 1) {
        log_printf(
            kLogError,
            "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
        return kBad;
    }
    // The value 0 is accepted. One above INT32_MAX turns negative in opt_u32 and is caught by the
    // max_symbols test in final_checks.
    if (!opt_u32(ctx, "stt.parakeet.tdt.max_symbols", 10, hp.max_symbols)) return kBad;
    return TRANSCRIBE_OK;
}

// All frontend keys are required, with no defaults: features computed with other settings than the
// model was trained on would degrade the transcript without any error. Whether the values are
// supported is decided in final_checks.
transcribe_status read_frontend(const gguf_context* ctx, ParakeetHParams& hp) {
    if (!req_str(ctx, "stt.frontend.type", hp.frontend_type)) return kBad;
    const std::pair<const char*, int32_t*> ints[] = {
        {"stt.frontend.num_mels", &hp.num_mels},     {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},           {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
    };
    for (const auto& [key, field] : ints) {
        if (!req_u32(ctx, key, *field)) return kBad;
    }
    if (!req_str(ctx, "stt.frontend.window", hp.window)) return kBad;
    if (!req_str(ctx, "stt.frontend.normalize", hp.normalize)) return kBad;
    const std::pair<const char*, float*> floats[] = {
        {"stt.frontend.dither", &hp.dither},
        {"stt.frontend.pre_emphasis", &hp.pre_emphasis},
        {"stt.frontend.f_min", &hp.f_min},
        {"stt.frontend.f_max", &hp.f_max},
    };
    for (const auto& [key, field] : floats) {
        if (!req_f32(ctx, key, *field)) return kBad;
    }
    return TRANSCRIBE_OK;
}

// Reads the optional prompt block. Once num_prompts is at least 1, the sizes, names and both
// dictionary arrays become mandatory, and only auto_id may be absent. The block is validated here
// and not in final_checks, because its fields mean nothing for a model without prompts.
transcribe_status read_prompt(const gguf_context* ctx, ParakeetHParams& hp) {
    uint32_t probe = 0;
    // The probe only asks whether the key exists. A key of the wrong type does not return 0, so it
    // falls through to req_u32, which fails on it instead of treating the model as one without
    // prompts. On the early return has_prompt is not written, so hp should come in freshly
    // constructed.
    if (gguf_kv::try_u32(ctx, "stt.parakeet.prompt.num_prompts", probe) == 0) return TRANSCRIBE_OK;
    if (!req_u32(ctx, "stt.parakeet.prompt.num_prompts", hp.num_prompts)) return kBad;
    if (hp.num_prompts < 1) {
        hp.has_prompt = false;
        return TRANSCRIBE_OK;
    }
    hp.has_prompt = true;
    if (!req_u32(ctx, "stt.parakeet.prompt.hidden", hp.prompt_hidden)) return kBad;
    if (!req_str(ctx, "stt.parakeet.prompt.field", hp.prompt_field)) return kBad;
    if (!req_str(ctx, "stt.parakeet.prompt.activation", hp.prompt_activation)) return kBad;
    switch (gguf_kv::try_str_array(ctx, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales)) {
        case 1:
            break;
        case 0:
            log_printf(
                kLogError,
                "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
            return kBad;
        default:
            log_printf(
                kLogError,
                "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
            return kBad;
    }
    switch (gguf_kv::try_i32_array(ctx, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices)) {
        case 1:
            break;
        case 0:
            log_printf(
                kLogError,
                "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
            return kBad;
        default:
            log_printf(
                kLogError,
                "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
            return kBad;
    }
    // The arrays are parallel: the locale at position i belongs to the index at position i.
    // Unequal lengths would leave an entry without a partner, and reading both by one position
    // would run past the shorter one.
    if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
        log_printf(kLogError, "parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                   hp.prompt_locales.size(), hp.prompt_indices.size());
        return kBad;
    }
    uint32_t auto_probe = 0;
    // As with num_prompts, absence is told apart from a bad value: a missing auto_id becomes -1,
    // while one of the wrong type still fails through req_u32.
    if (gguf_kv::try_u32(ctx, "stt.parakeet.prompt.auto_id", auto_probe) == 0) {
        hp.prompt_auto_id = -1;
    } else if (!req_u32(ctx, "stt.parakeet.prompt.auto_id", hp.prompt_auto_id)) {
        return kBad;
    }
    if (hp.prompt_activation != "relu") {
        log_printf(kLogError, "parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                   hp.prompt_activation.c_str());
        return kBad;
    }
    if (hp.prompt_hidden < 1) {
        log_printf(kLogError, "parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
        return kBad;
    }
    // Valid indices run from 0 to num_prompts - 1, so with num_prompts 128 the index 127 passes
    // and 128 fails. Several locales may share one index, as duplicates are not checked.
    for (int32_t index : hp.prompt_indices) {
        if (index < 0 || index >= hp.num_prompts) {
            log_printf(kLogError, "parakeet: prompt dictionary index %d out of range [0, %d)", index,
                       hp.num_prompts);
            return kBad;
        }
    }
    // The first half lets -1 through, the mark for a model that has no auto prompt.
    if (hp.prompt_auto_id >= 0 && hp.prompt_auto_id >= hp.num_prompts) {
        log_printf(kLogError, "parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id,
                   hp.num_prompts);
        return kBad;
    }
    return TRANSCRIBE_OK;
}

// Reads the optional speaker kernels. An absent key and an empty layer list both mean a model
// without them, and has_spk_kernel then keeps the value it came in with. Past that point the
// kernel type is required.
transcribe_status read_speaker_kernels(const gguf_context* ctx, ParakeetHParams& hp) {
    switch (gguf_kv::try_i32_array(ctx, "stt.parakeet.encoder.spk_kernel_layers", hp.spk_kernel_layers)) {
        case 0:
            return TRANSCRIBE_OK;
        case 1:
            break;
        default:
            log_printf(
                kLogError,
                "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)");
            return kBad;
    }
    if (hp.spk_kernel_layers.empty()) return TRANSCRIBE_OK;
    hp.has_spk_kernel = true;
    if (!req_str(ctx, "stt.parakeet.encoder.spk_kernel_type", hp.spk_kernel_type)) return kBad;
    if (hp.spk_kernel_type != "ff") {
        log_printf(kLogError, "parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                   hp.spk_kernel_type.c_str());
        return kBad;
    }
    if (gguf_kv::optional_bool(ctx, "stt.parakeet.encoder.add_bg_spk_kernel", kWho, false,
                               hp.add_bg_spk_kernel) != 0)
        return kBad;
    // Every entry has to be 0. A list naming a further layer is refused as a whole, since running
    // it with the layer-0 kernel alone would silently give a different model.
    for (int32_t layer : hp.spk_kernel_layers) {
        if (layer != 0) {
            log_printf(
                kLogError,
                "parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)",
                layer);
            return kBad;
        }
    }
    return TRANSCRIBE_OK;
}

// Checks the assembled parameters and changes nothing in them. Several tests rely on earlier ones,
// so the order is part of the logic: the positivity tests come before the modulo by n_heads, and
// the width caps before the convolution padding test. A new field that sizes a buffer or enters a
// division should get its bound here.
transcribe_status final_checks(const ParakeetHParams& hp) {
    if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
        log_printf(kLogError, "parakeet: encoder hparams must be positive");
        return kBad;
    }
    // Context widths size the positional table and the convolution padding of
    // every run; no model comes near this.
    constexpr int32_t kMaxContext = 1 << 16;
    // Only the upper side is tested, since -1 is a legal width. An attention width below -1 is
    // still caught further down, because the default pair is always the first entry of
    // att_context_size_choices.
    if (hp.att_context_left > kMaxContext || hp.att_context_right > kMaxContext ||
        hp.conv_context_left > kMaxContext || hp.conv_context_right > kMaxContext) {
        log_printf(kLogError, "parakeet: context widths (%d, %d, %d, %d) beyond %d", hp.att_context_left,
                   hp.att_context_right, hp.conv_context_left, hp.conv_context_right, kMaxContext);
        return kBad;
    }
    // The streaming menus and first-chunk sizes are frame counts the window
    // and chunk arithmetic multiplies by samples per frame.
    const std::pair<const char*, const std::vector<int32_t>*> menus[] = {
        {"att_chunk_left_choices", &hp.att_chunk_left_choices},
        {"att_chunk_chunk_choices", &hp.att_chunk_chunk_choices},
        {"att_chunk_right_choices", &hp.att_chunk_right_choices},
    };
    for (const auto& [name, menu] : menus) {
        for (int32_t v : *menu) {
            if (v < -1 || v > kMaxContext) {
                log_printf(kLogError, "parakeet: %s entry %d is outside -1..%d", name, v, kMaxContext);
                return kBad;
            }
        }
    }
    // The loop covers every pair a caller could pick later, not only the default one, so choosing
    // another entry of the menu needs no new range test.
    for (const auto& [l, r] : hp.att_context_size_choices) {
        if (l < -1 || l > kMaxContext || r < -1 || r > kMaxContext) {
            log_printf(kLogError, "parakeet: att_context_size_choices entry (%d, %d) is outside -1..%d", l, r,
                       kMaxContext);
            return kBad;
        }
    }
    const std::pair<const char*, int32_t> streaming[] = {
        {"pre_encode_cache_size", hp.pre_encode_cache_size},
        {"drop_extra_pre_encoded", hp.drop_extra_pre_encoded},
        {"sampling_frames_first", hp.sampling_frames_first},
    };
    for (const auto& [name, v] : streaming) {
        // Unlike the menus, these are plain counts, so -1 is refused here.
        if (v < 0 || v > kMaxContext) {
            log_printf(kLogError, "parakeet: streaming %s %d is outside 0..%d", name, v, kMaxContext);
            return kBad;
        }
    }
    constexpr int32_t kMaxSubsampling = 64;
    // Together with the width cap this bounds the product of a context and the factor: 65536 * 64
    // = 4194304, well inside an int32.
    if (hp.subsampling_factor > kMaxSubsampling) {
        log_printf(kLogError, "parakeet: subsampling_factor %d is beyond %d", hp.subsampling_factor,
                   kMaxSubsampling);
        return kBad;
    }
    // At this point the contexts are at most 65536 and the kernel is at least 1, but a context may
    // still be negative and the kernel has no upper bound of its own here.
    if (!conformer::conv_padding_fits("parakeet", hp.conv_kernel, hp.conv_context_left,
                                      hp.conv_context_right))
        return kBad;
    // The model width is split evenly over the heads: 1024 over 8 heads gives 128 each, while 1000
    // over 16 would leave 8 over. n_heads is known to be at least 1 here, so the modulo cannot
    // divide by zero.
    if (hp.d_model % hp.n_heads != 0) {
        log_printf(kLogError, "parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model,
                   hp.n_heads);
        return kBad;
    }
    if (hp.head_kind != kHeadCtc) {
        // The vocabulary needs at least 2 entries, so a value of 1 is refused although it is
        // positive. Sizes that were too large for an int32 also end here, as they arrive negative.
        if (hp.pred_hidden < 1 || hp.pred_n_layers < 1 || hp.pred_vocab < 2) {
            log_printf(kLogError, "parakeet: predictor hparams must be positive");
            return kBad;
        }
        if (hp.joint_hidden < 1 || hp.joint_num_extra_outputs < 0) {
            log_printf(kLogError, "parakeet: joint hparams invalid");
            return kBad;
        }
        if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" &&
            hp.joint_activation != "tanh") {
            log_printf(
                kLogError,
                "parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                hp.joint_activation.c_str());
            return kBad;
        }
    }
    // Extra joint outputs stand for durations, as the tdt check below shows. An rnnt head has no
    // duration list, so it must not declare any.
    if (hp.head_kind == kHeadRnnt && hp.joint_num_extra_outputs != 0) {
        log_printf(kLogError, "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                   hp.joint_num_extra_outputs);
        return kBad;
    }
    if (hp.head_kind == kHeadTdt) {
        if (hp.tdt_durations.empty()) {
            log_printf(kLogError, "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
            return kBad;
        }
        // There is one extra joint output per duration, so the list {0, 1, 2, 3, 4} needs
        // num_extra_outputs to be 5. The cast to size_t is sound because a negative count was
        // refused above.
        if (hp.tdt_durations.size() != static_cast<size_t>(hp.joint_num_extra_outputs)) {
            log_printf(
                kLogError,
                "parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                hp.tdt_durations.size(), hp.joint_num_extra_outputs);
            return kBad;
        }
        // A duration of 0 is allowed, as is a repeated one; only a negative value, which would
        // move the decoder back in time, is refused.
        for (int32_t d : hp.tdt_durations) {
            if (d < 0) {
                log_printf(kLogError, "parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
                return kBad;
            }
        }
        if (hp.max_symbols < 0) {
            log_printf(kLogError, "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)",
                       hp.max_symbols);
            return kBad;
        }
    }
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1) {
        log_printf(kLogError, "parakeet: frontend dimensions must be positive");
        return kBad;
    }
    // A window may be shorter than the transform, as with 400 samples in an n_fft of 512, but a
    // longer one would not fit into its input.
    if (hp.win_length > hp.n_fft) {
        log_printf(kLogError, "parakeet: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
        return kBad;
    }
    // The condition is written as a negated "is valid" on purpose. Comparisons with NaN are false,
    // so a NaN in either bound is refused, whereas testing f_min < 0 or f_min >= f_max would let
    // it through. Equal bounds are refused too, as the band would be empty.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max)) {
        log_printf(kLogError, "parakeet: frontend mel band invalid: f_min=%f f_max=%f",
                   static_cast<double>(hp.f_min), static_cast<double>(hp.f_max));
        return kBad;
    }
    // Negated for the same reason as the mel band: a NaN dither fails the comparison and is
    // refused.
    if (!(hp.dither >= 0.0f)) {
        log_printf(kLogError, "parakeet: frontend dither must be >= 0 (got %f)",
                   static_cast<double>(hp.dither));
        return kBad;
    }
    if (hp.frontend_type != "mel") {
        log_printf(kLogError, "parakeet: unsupported frontend type \"%s\" (only \"mel\")",
                   hp.frontend_type.c_str());
        return kBad;
    }
    if (hp.window != "hann") {
        log_printf(kLogError, "parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                   hp.window.c_str());
        return kBad;
    }
    if (hp.normalize != "per_feature" && hp.normalize != "none") {
        log_printf(kLogError,
                   "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are "
                   "implemented)",
                   hp.normalize.c_str());
        return kBad;
    }
    if (!is_power_of_two(hp.n_fft)) {
        log_printf(kLogError, "parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)",
                   hp.n_fft);
        return kBad;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Loads an optional menu of integers. An absent key gives an empty vector and success, so the
// caller has to test for emptiness if it needs entries. The clear drops whatever out held before.
// Values are not range-checked here; for the chunk menus final_checks does that.
transcribe_status read_int32_choices(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    switch (gguf_kv::try_i32_array(ctx, key, out)) {
        case 0:
            out.clear();
            return TRANSCRIBE_OK;
        case 1:
            return TRANSCRIBE_OK;
        default:
            log_printf(kLogError, "parakeet: %s has wrong type (expected int32 array)", key);
            return kBad;
    }
}

// Runs the readers one after the other, each only if st is still OK, so the first failure is what
// the caller gets back. hp may then be partly filled and should be discarded. A null ctx is
// reported as an invalid argument, apart from the load error for bad contents.
transcribe_status read_hparams(const gguf_context* ctx, ParakeetHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    transcribe_status st = read_encoder(ctx, hp);
    if (st == TRANSCRIBE_OK) st = read_head(ctx, hp);
    if (st == TRANSCRIBE_OK) st = read_frontend(ctx, hp);
    if (st == TRANSCRIBE_OK) st = read_prompt(ctx, hp);
    if (st == TRANSCRIBE_OK) st = read_speaker_kernels(ctx, hp);
    // Has to stay last: it compares fields from different readers, such as the durations with the
    // joint outputs, and picks its checks by head_kind.
    if (st == TRANSCRIBE_OK) st = final_checks(hp);
    return st;
}

// Gives the number of frames left after one halving stage. For x of at least 1 the non-causal form
// is x / 2 rounded up, so 100 gives 50 and 51 gives 26. The causal form gives 51 for 100 and 26
// for 51: the two agree on odd lengths and differ by one on even ones. An input of 0 gives 1 in
// both forms.
int32_t subsample_stage(int32_t x, bool causal) {
    return causal ? x / 2 + 1 : (x - 1) / 2 + 1;
}

// Three stages reduce the length about eightfold. The rounding happens at each stage, so a single
// division by 8 is no substitute: 100 frames go 50, 25, 13 in the non-causal form and 51, 26, 14
// in the causal one.
int32_t subsample3(int32_t x, bool causal) {
    return subsample_stage(subsample_stage(subsample_stage(x, causal), causal), causal);
}

// True when the encoder's context is limited in a way the parameters spell out. For
// chunked_limited both widths must be set, so the default of -1 on either side gives false. For
// the style with right context the three menus must have entries. The regular style gives false
// even with limited widths.
bool cache_aware(const ParakeetHParams& hp) {
    if (hp.att_context_style == kStyleChunkedLimited)
        return hp.att_context_left >= 0 && hp.att_context_right >= 0;
    if (hp.att_context_style == kStyleChunkedLimitedWithRc)
        return !hp.att_chunk_left_choices.empty() && !hp.att_chunk_chunk_choices.empty() &&
               !hp.att_chunk_right_choices.empty();
    return false;
}

}  // namespace transcribe::parakeet
